// NVIC priorities and enables.
#include "stm32f1xx_hal.h"
#include "nvic_priority.h"

extern "C" {

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup)
{
  // AIRCR ignores a write without the key; the key field reads back as 0xFA05, so replace it.
  uint32_t aircr = SCB->AIRCR;
  aircr &= ~(SCB_AIRCR_VECTKEY | SCB_AIRCR_PRIGROUP);
  aircr |= SCB_AIRCR_VECTKEY_VALUE | ((PriorityGroup << SCB_AIRCR_PRIGROUP_Pos) & SCB_AIRCR_PRIGROUP);
  SCB->AIRCR = aircr;
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority)
{
  const uint32_t prigroup = (SCB->AIRCR & SCB_AIRCR_PRIGROUP) >> SCB_AIRCR_PRIGROUP_Pos;
  const uint32_t field = nvic_encode_priority(prigroup, PreemptPriority, SubPriority, __NVIC_PRIO_BITS)
                         << (8U - __NVIC_PRIO_BITS);
  // One priority byte per source, four to a word.
  const int32_t irq = IRQn;
  const uint32_t exception = static_cast<uint32_t>(irq + 16);
  volatile uint32_t &word = irq >= 0 ? NVIC->IPR[static_cast<uint32_t>(irq) / 4U]
                                     : SCB->SHPR[(exception - SCB_SHPR_FIRST_EXCEPTION) / 4U];
  const uint32_t shift = (exception % 4U) * 8U;
  reg_modify(word, 0xFFU << shift, field << shift);
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn)
{
  const int32_t irq = IRQn;
  if (irq < 0) {
    return; // system exceptions are always enabled
  }
  // ISER is write-one-to-set: a single write, no read-modify-write.
  NVIC->ISER[static_cast<uint32_t>(irq) >> 5U] = 1U << (static_cast<uint32_t>(irq) & 0x1FU);
}

} // extern "C"
