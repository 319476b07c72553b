// NVIC priorities and enables.
#include "stm32f1xx_hal.h"
#include "nvic_priority.h"

extern "C" {

// Grouping 4 is the only one offered: every implemented priority bit is pre-emption priority.
void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup)
{
  hal_require(PriorityGroup == NVIC_PRIORITYGROUP_4);
  // AIRCR ignores a write without the key; the key field reads back as 0xFA05, so replace it.
  uint32_t aircr = SCB->AIRCR;
  aircr &= ~(SCB_AIRCR_VECTKEY | SCB_AIRCR_PRIGROUP);
  aircr |= SCB_AIRCR_VECTKEY_VALUE | ((PriorityGroup << SCB_AIRCR_PRIGROUP_Pos) & SCB_AIRCR_PRIGROUP);
  SCB->AIRCR = aircr;
}

// Offered: the device's interrupt lines, and SysTick among the system exceptions. NMI and HardFault
// have fixed priorities, and no other system exception's priority is set by anything here.
static bool has_offered_priority(int32_t irq)
{
  return irq == SysTick_IRQn || (irq >= 0 && irq < DEVICE_IRQ_LINES);
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority)
{
  const int32_t irq = IRQn;
  // Under grouping 4, as HAL_Init sets it, a pair encodes as 16 pre-emption levels and no
  // sub-priority: a pair outside them would be cut down to another priority, so it is refused.
  // (Until HAL_Init sets it, the reset grouping splits these four bits the same way.)
  hal_require(has_offered_priority(irq) && PreemptPriority < (1U << __NVIC_PRIO_BITS) && SubPriority == 0U);
  const uint32_t field = nvic_encode_priority(NVIC_PRIORITYGROUP_4, PreemptPriority, SubPriority, __NVIC_PRIO_BITS)
                         << (8U - __NVIC_PRIO_BITS);
  // Exception numbers are IRQ numbers plus 16: SysTick is exception 15, in SHPR3 bits 31:24.
  volatile uint8_t &priority = irq < 0 ? scb_priority_byte(static_cast<uint32_t>(irq + 16))
                                       : nvic_priority_byte(static_cast<uint32_t>(irq));
  priority = static_cast<uint8_t>(field);
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn)
{
  const int32_t irq = IRQn;
  hal_require(irq >= 0 && irq < DEVICE_IRQ_LINES);
  // ISER is write-one-to-set: a single write, no read-modify-write.
  NVIC->ISER[static_cast<uint32_t>(irq) >> 5U] = 1U << (static_cast<uint32_t>(irq) & 0x1FU);
}

} // extern "C"
