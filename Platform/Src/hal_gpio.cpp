// Pin configuration and output.
#include "stm32f1xx_hal.h"

extern "C" {

// The 4-bit CNF:MODE field for a pin record; the pull setting has no field of its own here, since
// only floating inputs are offered.
static uint32_t pin_config(const GPIO_InitTypeDef &init)
{
  switch (init.Mode) {
  case GPIO_MODE_OUTPUT_PP:
    return init.Speed & GPIO_CRL_MODE0; // CNF 00: general-purpose push-pull
  case GPIO_MODE_AF_PP:
    return GPIO_CRL_CNF0_1 | (init.Speed & GPIO_CRL_MODE0);
  default: // GPIO_MODE_INPUT
    return GPIO_CRL_CNF0_0; // MODE 00 input, CNF 01 floating
  }
}

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init)
{
  const uint32_t config = pin_config(*GPIO_Init);
  for (uint32_t pin = 0; pin < 2U * GPIO_CR_PINS; ++pin) {
    if ((GPIO_Init->Pin & (1U << pin)) == 0U) {
      continue;
    }
    volatile uint32_t &cr = pin < GPIO_CR_PINS ? GPIOx->CRL : GPIOx->CRH;
    const uint32_t shift = (pin % GPIO_CR_PINS) * GPIO_CR_FIELD_WIDTH;
    reg_modify(cr, GPIO_CR_FIELD << shift, config << shift);
  }
}

void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState)
{
  GPIOx->BSRR = PinState != GPIO_PIN_RESET ? GPIO_Pin : static_cast<uint32_t>(GPIO_Pin) << GPIO_BSRR_BR_Pos;
}

} // extern "C"
