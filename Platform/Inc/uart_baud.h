// USART baud-rate divisor for 16-times oversampling (RM0008 "Fractional baud rate generation").
// Pure arithmetic, shared with host tests.
#pragma once

#include <cstdint>

#include "registers/usart.h"

extern "C" {

// BRR for bus clock `pclk_hz` and `baud`: USARTDIV = pclk / (16 * baud) in 12.4 fixed point, the
// fraction rounded to the nearest sixteenth. All in 32 bits: pclk * 25 stays below 2^32 for every
// bus clock this device allows (72 MHz * 25 = 1.8e9).
constexpr uint32_t uart_brr_sampling16(uint32_t pclk_hz, uint32_t baud)
{
  const uint32_t hundredths = (pclk_hz * 25U) / (4U * baud);
  const uint32_t mantissa = hundredths / 100U;
  const uint32_t sixteenths = ((hundredths - mantissa * 100U) * 16U + 50U) / 100U;
  // A fraction that rounds up to 16 carries into the mantissa: add it whole rather than masking it.
  return (mantissa << USART_BRR_DIV_Mantissa_Pos) + sixteenths;
}

} // extern "C"
