// General-purpose timers TIM2 to TIM5 (RM0008 section 15.4). The bits that only the
// advanced-control timers implement (break, commutation, complementary outputs) are named too,
// because the common interrupt dispatch tests them; on TIM2 they read as 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "registers/memory_map.h"

extern "C" {

struct TIM_TypeDef {
  volatile uint32_t CR1;   // control 1
  volatile uint32_t CR2;   // control 2
  volatile uint32_t SMCR;  // slave mode control
  volatile uint32_t DIER;  // DMA/interrupt enable
  volatile uint32_t SR;    // status; flags are rc_w0: write 0 to clear, 1 leaves a flag alone
  volatile uint32_t EGR;   // event generation, write-only
  volatile uint32_t CCMR1; // capture/compare mode, channels 1 and 2
  volatile uint32_t CCMR2; // capture/compare mode, channels 3 and 4
  volatile uint32_t CCER;  // capture/compare enable
  volatile uint32_t CNT;   // counter
  volatile uint32_t PSC;   // prescaler: counter clock = kernel clock / (PSC + 1)
  volatile uint32_t ARR;   // auto-reload
  volatile uint32_t RCR;   // repetition counter (advanced-control timers)
  volatile uint32_t CCR1;  // capture/compare 1; reading it clears CC1IF
  volatile uint32_t CCR2;  // capture/compare 2; reading it clears CC2IF
  volatile uint32_t CCR3;  // capture/compare 3
  volatile uint32_t CCR4;  // capture/compare 4
  volatile uint32_t BDTR;  // break and dead-time (advanced-control timers)
  volatile uint32_t DCR;   // DMA control
  volatile uint32_t DMAR;  // DMA address for full transfer
};

} // extern "C"

static_assert(offsetof(TIM_TypeDef, DIER) == 0x0C);
static_assert(offsetof(TIM_TypeDef, SR) == 0x10);
static_assert(offsetof(TIM_TypeDef, EGR) == 0x14);
static_assert(offsetof(TIM_TypeDef, CCMR1) == 0x18);
static_assert(offsetof(TIM_TypeDef, CCER) == 0x20);
static_assert(offsetof(TIM_TypeDef, PSC) == 0x28);
static_assert(offsetof(TIM_TypeDef, ARR) == 0x2C);
static_assert(offsetof(TIM_TypeDef, CCR1) == 0x34);
static_assert(offsetof(TIM_TypeDef, CCR4) == 0x40);
static_assert(offsetof(TIM_TypeDef, DMAR) == 0x4C);

constexpr uint32_t TIM2_BASE = APB1PERIPH_BASE + 0x0000U;
inline TIM_TypeDef *const TIM2 = reinterpret_cast<TIM_TypeDef *>(TIM2_BASE);

// CR1
constexpr uint32_t TIM_CR1_CEN = 1U << 0; // counter enable
constexpr uint32_t TIM_CR1_DIR = 1U << 4; // direction: 0 up, 1 down
constexpr uint32_t TIM_CR1_CMS_Pos = 5;   // centre-aligned mode; 00 edge-aligned
constexpr uint32_t TIM_CR1_CMS = 0x3U << TIM_CR1_CMS_Pos;
constexpr uint32_t TIM_CR1_ARPE = 1U << 7; // ARR is buffered
constexpr uint32_t TIM_CR1_CKD_Pos = 8;    // filter sampling clock division
constexpr uint32_t TIM_CR1_CKD = 0x3U << TIM_CR1_CKD_Pos;

// CR2
constexpr uint32_t TIM_CR2_MMS_Pos = 4; // master mode: what drives TRGO; 000 the UG bit
constexpr uint32_t TIM_CR2_MMS = 0x7U << TIM_CR2_MMS_Pos;

// SMCR
constexpr uint32_t TIM_SMCR_SMS_Pos = 0; // slave mode; 000 off, the prescaler runs from CK_INT
constexpr uint32_t TIM_SMCR_SMS = 0x7U << TIM_SMCR_SMS_Pos;
constexpr uint32_t TIM_SMCR_SMS_TRIGGER = 0x6U << TIM_SMCR_SMS_Pos; // counter started by a trigger
constexpr uint32_t TIM_SMCR_TS_Pos = 4; // trigger selection
constexpr uint32_t TIM_SMCR_TS = 0x7U << TIM_SMCR_TS_Pos;
constexpr uint32_t TIM_SMCR_MSM = 1U << 7; // master/slave: delay TRGI to synchronise timers
constexpr uint32_t TIM_SMCR_ETF_Pos = 8;   // external trigger filter
constexpr uint32_t TIM_SMCR_ETF = 0xFU << TIM_SMCR_ETF_Pos;
constexpr uint32_t TIM_SMCR_ETPS_Pos = 12; // external trigger prescaler
constexpr uint32_t TIM_SMCR_ETPS = 0x3U << TIM_SMCR_ETPS_Pos;
constexpr uint32_t TIM_SMCR_ETPS_0 = 0x1U << TIM_SMCR_ETPS_Pos;
constexpr uint32_t TIM_SMCR_ECE = 1U << 14; // external clock mode 2
constexpr uint32_t TIM_SMCR_ETP = 1U << 15; // external trigger inverted

// DIER: each interrupt enable sits at the bit position of its flag in SR.
constexpr uint32_t TIM_DIER_UIE = 1U << 0;   // update interrupt
constexpr uint32_t TIM_DIER_CC1IE = 1U << 1; // capture/compare 1 interrupt; CCxIE = CC1IE << (x - 1)
constexpr uint32_t TIM_DIER_CC2IE = 1U << 2; // capture/compare 2 interrupt
constexpr uint32_t TIM_DIER_COMIE = 1U << 5; // commutation interrupt (advanced-control timers)
constexpr uint32_t TIM_DIER_TIE = 1U << 6;   // trigger interrupt
constexpr uint32_t TIM_DIER_BIE = 1U << 7;   // break interrupt (advanced-control timers)

// SR
constexpr uint32_t TIM_SR_UIF = 1U << 0;   // update: overflow or UG
constexpr uint32_t TIM_SR_CC1IF = 1U << 1; // capture 1 latched; CCxIF = CC1IF << (x - 1)
constexpr uint32_t TIM_SR_CC2IF = 1U << 2; // capture 2 latched
constexpr uint32_t TIM_SR_COMIF = 1U << 5; // commutation (advanced-control timers)
constexpr uint32_t TIM_SR_TIF = 1U << 6;   // trigger
constexpr uint32_t TIM_SR_BIF = 1U << 7;   // break (advanced-control timers)
constexpr uint32_t TIM_SR_CC1OF = 1U << 9; // capture 1 overwritten before CC1IF was cleared

static_assert(TIM_DIER_UIE == TIM_SR_UIF && TIM_DIER_CC1IE == TIM_SR_CC1IF &&
              TIM_DIER_COMIE == TIM_SR_COMIF && TIM_DIER_TIE == TIM_SR_TIF &&
              TIM_DIER_BIE == TIM_SR_BIF);

// EGR
constexpr uint32_t TIM_EGR_UG = 1U << 0; // update generation: reload PSC, clear the counter

// CCMR1, input-capture layout; channel 2 uses the same fields 8 bits higher (CCMR2: channels 3, 4).
constexpr uint32_t TIM_CCMR1_CC1S_Pos = 0; // 00 output, 01 IC1 on TI1, 10 IC1 on TI2, 11 on TRC
constexpr uint32_t TIM_CCMR1_CC1S = 0x3U << TIM_CCMR1_CC1S_Pos;
constexpr uint32_t TIM_CCMR1_IC1PSC_Pos = 2; // capture every 1st, 2nd, 4th, 8th event
constexpr uint32_t TIM_CCMR1_IC1PSC = 0x3U << TIM_CCMR1_IC1PSC_Pos;
constexpr uint32_t TIM_CCMR1_IC1F_Pos = 4; // input filter
constexpr uint32_t TIM_CCMR1_IC1F = 0xFU << TIM_CCMR1_IC1F_Pos;
constexpr uint32_t TIM_CCMR1_CC2S_Pos = 8; // 00 output, 01 IC2 on TI2, 10 IC2 on TI1, 11 on TRC
constexpr uint32_t TIM_CCMR1_CC2S = 0x3U << TIM_CCMR1_CC2S_Pos;
constexpr uint32_t TIM_CCMR_CHANNEL_SHIFT = 8; // from an odd channel's fields to the even one's

// CCER: channel x uses the same bits 4 * (x - 1) higher.
constexpr uint32_t TIM_CCER_CC1E = 1U << 0;  // capture enabled
constexpr uint32_t TIM_CCER_CC1P = 1U << 1;  // capture on the falling edge
constexpr uint32_t TIM_CCER_CC1NP = 1U << 3; // complementary polarity (advanced-control timers)
constexpr uint32_t TIM_CCER_CC2E = 1U << 4;
constexpr uint32_t TIM_CCER_CC2P = 1U << 5;
