// Pin configuration and output, and the debug-port remap of the AFIO block.
#pragma once

#include <cstdint>

#include "registers/register_access.h"
#include "stm32f1xx.h"

extern "C" {

constexpr uint16_t GPIO_PIN_0 = 0x0001U;
constexpr uint16_t GPIO_PIN_5 = 0x0020U;
constexpr uint16_t GPIO_PIN_9 = 0x0200U;
constexpr uint16_t GPIO_PIN_10 = 0x0400U;

constexpr uint32_t GPIO_MODE_INPUT = 0x00000000U;     // floating input
constexpr uint32_t GPIO_MODE_OUTPUT_PP = 0x00000001U; // general-purpose push-pull output
constexpr uint32_t GPIO_MODE_AF_PP = 0x00000002U;     // alternate-function push-pull output

constexpr uint32_t GPIO_NOPULL = 0x00000000U;

// Output speeds are the MODEy encodings themselves.
constexpr uint32_t GPIO_SPEED_FREQ_LOW = GPIO_CRL_MODE0_1;    // 2 MHz
constexpr uint32_t GPIO_SPEED_FREQ_HIGH = GPIO_CRL_MODE0;     // 50 MHz

enum GPIO_PinState : uint32_t {
  GPIO_PIN_RESET = 0U,
  GPIO_PIN_SET = 1U,
};

struct GPIO_InitTypeDef {
  uint32_t Pin;   // GPIO_PIN_* mask of the pins to configure
  uint32_t Mode;  // GPIO_MODE_*
  uint32_t Pull;  // GPIO_NOPULL
  uint32_t Speed; // GPIO_SPEED_FREQ_*; outputs only
};

// Rewrites the configuration field of each pin in `Pin`; nothing else of the port changes.
// Offered: GPIO_MODE_INPUT with GPIO_NOPULL, and GPIO_MODE_OUTPUT_PP or GPIO_MODE_AF_PP with a
// GPIO_SPEED_FREQ_* speed (their Pull is ignored). Any other record stops in HAL_AssertionFailed
// with the port unchanged.
void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init);
// One write to BSRR: only the named pins change, with no read-modify-write of the port.
void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);

// JTAG-DP off, SW-DP on. SWJ_CFG reads back undefined, so the other remap bits are written back
// as read and the field itself is always written whole.
static inline void __HAL_AFIO_REMAP_SWJ_NOJTAG(void)
{
  reg_modify(AFIO->MAPR, AFIO_MAPR_SWJ_CFG, AFIO_MAPR_SWJ_CFG_JTAGDISABLE);
}

} // extern "C"
