// Timer time base, input capture, master/slave configuration and the timer interrupt dispatch.
#pragma once

#include <cstdint>

#include "hal_def.h"
#include "stm32f1xx.h"

extern "C" {

// Channel numbers are 4 * (x - 1), the offset of channel x's bits in CCER.
constexpr uint32_t TIM_CHANNEL_1 = 0x00000000U;
constexpr uint32_t TIM_CHANNEL_2 = 0x00000004U;
constexpr uint32_t TIM_CHANNEL_3 = 0x00000008U;
constexpr uint32_t TIM_CHANNEL_4 = 0x0000000CU;

constexpr uint32_t TIM_COUNTERMODE_UP = 0x00000000U;
constexpr uint32_t TIM_CLOCKDIVISION_DIV1 = 0x00000000U;
constexpr uint32_t TIM_AUTORELOAD_PRELOAD_DISABLE = 0x00000000U;
constexpr uint32_t TIM_CLOCKSOURCE_INTERNAL = TIM_SMCR_ETPS_0;
constexpr uint32_t TIM_TRGO_RESET = 0x00000000U;
constexpr uint32_t TIM_MASTERSLAVEMODE_DISABLE = 0x00000000U;
constexpr uint32_t TIM_SLAVEMODE_TRIGGER = TIM_SMCR_SMS_TRIGGER;

constexpr uint32_t TIM_INPUTCHANNELPOLARITY_RISING = 0x00000000U;
constexpr uint32_t TIM_INPUTCHANNELPOLARITY_FALLING = TIM_CCER_CC1P;
constexpr uint32_t TIM_ICSELECTION_DIRECTTI = 0x00000001U;   // ICx on its own input TIx
constexpr uint32_t TIM_ICSELECTION_INDIRECTTI = 0x00000002U; // ICx on the paired input
constexpr uint32_t TIM_ICPSC_DIV1 = 0x00000000U;

enum HAL_TIM_StateTypeDef : uint8_t {
  HAL_TIM_STATE_RESET = 0x00U, // not yet initialised: the next init calls the low-level hook
  HAL_TIM_STATE_READY = 0x01U,
  HAL_TIM_STATE_BUSY = 0x02U,
};

enum HAL_TIM_ChannelStateTypeDef : uint8_t {
  HAL_TIM_CHANNEL_STATE_RESET = 0x00U,
  HAL_TIM_CHANNEL_STATE_READY = 0x01U,
  HAL_TIM_CHANNEL_STATE_BUSY = 0x02U,
};

// The channel whose event a callback is serving.
enum HAL_TIM_ActiveChannel : uint8_t {
  HAL_TIM_ACTIVE_CHANNEL_CLEARED = 0x00U,
  HAL_TIM_ACTIVE_CHANNEL_1 = 0x01U,
  HAL_TIM_ACTIVE_CHANNEL_2 = 0x02U,
  HAL_TIM_ACTIVE_CHANNEL_3 = 0x04U,
  HAL_TIM_ACTIVE_CHANNEL_4 = 0x08U,
};

struct TIM_Base_InitTypeDef {
  uint32_t Prescaler; // PSC: the counter runs at the kernel clock / (Prescaler + 1)
  uint32_t CounterMode;
  uint32_t Period; // ARR
  uint32_t ClockDivision;
  uint32_t AutoReloadPreload;
};

struct TIM_ClockConfigTypeDef {
  uint32_t ClockSource;
  uint32_t ClockPolarity;  // external sources only
  uint32_t ClockPrescaler; // external sources only
  uint32_t ClockFilter;    // external sources only
};

struct TIM_MasterConfigTypeDef {
  uint32_t MasterOutputTrigger; // CR2.MMS
  uint32_t MasterSlaveMode;     // SMCR.MSM
};

struct TIM_IC_InitTypeDef {
  uint32_t ICPolarity;
  uint32_t ICSelection; // CCxS
  uint32_t ICPrescaler; // ICxPSC
  uint32_t ICFilter;    // ICxF, 0 to 15
};

constexpr uint32_t TIM_CHANNELS = 4;

struct TIM_HandleTypeDef {
  TIM_TypeDef *Instance;
  TIM_Base_InitTypeDef Init;
  HAL_TIM_ActiveChannel Channel; // set only while a capture/compare callback runs
  HAL_LockTypeDef Lock;
  HAL_TIM_StateTypeDef State;
  HAL_TIM_ChannelStateTypeDef ChannelState[TIM_CHANNELS];
  HAL_TIM_ChannelStateTypeDef ChannelNState[TIM_CHANNELS]; // complementary outputs
};

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef *htim);
// Only TIM_CLOCKSOURCE_INTERNAL is offered: any other source returns HAL_ERROR with nothing changed.
HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef *htim,
                                            TIM_ClockConfigTypeDef *sClockSourceConfig);
HAL_StatusTypeDef HAL_TIM_IC_Init(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef *htim,
                                                        TIM_MasterConfigTypeDef *sMasterConfig);
// Capture set-up and start are offered for TIM_CHANNEL_1 and TIM_CHANNEL_2; any other channel
// returns HAL_ERROR with nothing changed.
HAL_StatusTypeDef HAL_TIM_IC_ConfigChannel(TIM_HandleTypeDef *htim, TIM_IC_InitTypeDef *sConfig,
                                           uint32_t Channel);
HAL_StatusTypeDef HAL_TIM_IC_Start_IT(TIM_HandleTypeDef *htim, uint32_t Channel);
// The value latched in channel `Channel`'s capture/compare register; 0 for a number that names no
// channel. Defined here, so that a capture callback reads the register itself instead of calling;
// still one function with C linkage, which a caller that does not inline it calls by name.
inline uint32_t HAL_TIM_ReadCapturedValue(TIM_HandleTypeDef *htim, uint32_t Channel)
{
  if (Channel > TIM_CHANNEL_4 || Channel % 4U != 0U) {
    return 0U;
  }
  // CCR1 to CCR4 are consecutive words.
  return (&htim->Instance->CCR1)[Channel / 4U];
}
void HAL_TIM_IRQHandler(TIM_HandleTypeDef *htim);

// Low-level hooks, called by the inits while the handle is at reset; weak defaults do nothing.
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *htim);
void HAL_TIM_IC_MspInit(TIM_HandleTypeDef *htim);

// Event callbacks of HAL_TIM_IRQHandler; weak defaults do nothing.
void HAL_TIM_IC_CaptureCallback(TIM_HandleTypeDef *htim);
void HAL_TIM_OC_DelayElapsedCallback(TIM_HandleTypeDef *htim);
void HAL_TIM_PWM_PulseFinishedCallback(TIM_HandleTypeDef *htim);
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef *htim);
void HAL_TIM_TriggerCallback(TIM_HandleTypeDef *htim);

} // extern "C"
