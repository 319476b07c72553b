// Universal synchronous/asynchronous receiver-transmitter (RM0008 section 27.6).
#pragma once

#include <cstddef>
#include <cstdint>

#include "registers/memory_map.h"

extern "C" {

struct USART_TypeDef {
  volatile uint32_t SR;   // status
  volatile uint32_t DR;   // data: a write queues a character, a read takes the received one
  volatile uint32_t BRR;  // baud rate: USARTDIV in 12.4 fixed point
  volatile uint32_t CR1;  // control 1
  volatile uint32_t CR2;  // control 2
  volatile uint32_t CR3;  // control 3
  volatile uint32_t GTPR; // guard time and prescaler
};

} // extern "C"

static_assert(offsetof(USART_TypeDef, DR) == 0x04);
static_assert(offsetof(USART_TypeDef, BRR) == 0x08);
static_assert(offsetof(USART_TypeDef, CR1) == 0x0C);
static_assert(offsetof(USART_TypeDef, CR3) == 0x14);
static_assert(offsetof(USART_TypeDef, GTPR) == 0x18);

constexpr uint32_t USART1_BASE = APB2PERIPH_BASE + 0x3800U;
inline USART_TypeDef *const USART1 = reinterpret_cast<USART_TypeDef *>(USART1_BASE);

// SR
constexpr uint32_t USART_SR_RXNE = 1U << 5; // a received character waits in DR
constexpr uint32_t USART_SR_TC = 1U << 6;   // the last frame, stop bit included, has left
constexpr uint32_t USART_SR_TXE = 1U << 7;  // DR may take the next character

// BRR
constexpr uint32_t USART_BRR_DIV_Fraction_Pos = 0; // sixteenths of USARTDIV
constexpr uint32_t USART_BRR_DIV_Fraction = 0xFU << USART_BRR_DIV_Fraction_Pos;
constexpr uint32_t USART_BRR_DIV_Mantissa_Pos = 4; // integer part of USARTDIV
constexpr uint32_t USART_BRR_DIV_Mantissa = 0xFFFU << USART_BRR_DIV_Mantissa_Pos;

// CR1
constexpr uint32_t USART_CR1_RE = 1U << 2;     // receiver enable
constexpr uint32_t USART_CR1_TE = 1U << 3;     // transmitter enable
constexpr uint32_t USART_CR1_RXNEIE = 1U << 5; // interrupt on RXNE
constexpr uint32_t USART_CR1_TCIE = 1U << 6;   // interrupt on TC
constexpr uint32_t USART_CR1_TXEIE = 1U << 7;  // interrupt on TXE
constexpr uint32_t USART_CR1_PEIE = 1U << 8;   // interrupt on parity error
constexpr uint32_t USART_CR1_PS = 1U << 9;     // odd parity
constexpr uint32_t USART_CR1_PCE = 1U << 10;   // parity control enable
constexpr uint32_t USART_CR1_M = 1U << 12;     // 9 data bits
constexpr uint32_t USART_CR1_UE = 1U << 13;    // USART enable

// CR2
constexpr uint32_t USART_CR2_CLKEN = 1U << 11; // synchronous clock output on CK
constexpr uint32_t USART_CR2_STOP_Pos = 12;    // stop bits: 00 1, 01 0.5, 10 2, 11 1.5
constexpr uint32_t USART_CR2_STOP = 0x3U << USART_CR2_STOP_Pos;
constexpr uint32_t USART_CR2_LINEN = 1U << 14; // LIN mode

// CR3
constexpr uint32_t USART_CR3_EIE = 1U << 0;   // interrupt on framing, overrun or noise error
constexpr uint32_t USART_CR3_IREN = 1U << 1;  // IrDA mode
constexpr uint32_t USART_CR3_HDSEL = 1U << 3; // half-duplex
constexpr uint32_t USART_CR3_SCEN = 1U << 5;  // smartcard mode
constexpr uint32_t USART_CR3_RTSE = 1U << 8;  // RTS flow control
constexpr uint32_t USART_CR3_CTSE = 1U << 9;  // CTS flow control
