// Pin configuration and output.
#include "stm32f1xx_hal.h"

extern "C" {

// The 4-bit CNF:MODE field for a pin record. Offered: a floating input, and push-pull outputs
// (general-purpose or alternate-function) at one of the three output speeds, whose pull setting
// means nothing. Anything else (another mode, a pull resistor, an output without a speed, which
// would read as MODE 00, an input) stops in HAL_AssertionFailed rather than becoming something
// else.
static uint32_t pin_config(const GPIO_InitTypeDef &init)
{
  if (init.Mode == GPIO_MODE_INPUT) {
    hal_require(init.Pull == GPIO_NOPULL);
    return GPIO_CRL_CNF0_0; // MODE 00 input, CNF 01 floating
  }
  hal_require((init.Mode == GPIO_MODE_OUTPUT_PP || init.Mode == GPIO_MODE_AF_PP) &&
              init.Speed != 0U && init.Speed <= GPIO_CRL_MODE0);
  // CNF 00 general-purpose push-pull, 10 alternate-function push-pull; MODE is the speed.
  return (init.Mode == GPIO_MODE_AF_PP ? GPIO_CRL_CNF0_1 : 0U) | init.Speed;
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
