// Timer time base, input capture and interrupt dispatch.
#include "stm32f1xx_hal.h"

extern "C" {

// Channel numbers are 4 * (x - 1): the offset of channel x's bits in CCER. Channels 1 and 2 are
// the ones offered for capture set-up and start; 3 and 4 are refused with HAL_ERROR.
static bool is_offered_channel(uint32_t channel) { return channel == TIM_CHANNEL_1 || channel == TIM_CHANNEL_2; }

static uint32_t channel_index(uint32_t channel) { return channel / 4U; }

// Channels 1 and 2 share CCMR1, 3 and 4 share CCMR2; the second of a pair sits 8 bits higher.
static volatile uint32_t &mode_register(TIM_TypeDef *tim, uint32_t index)
{
  return index < 2U ? tim->CCMR1 : tim->CCMR2;
}

static uint32_t mode_shift(uint32_t index) { return (index % 2U) * TIM_CCMR_CHANNEL_SHIFT; }

static void set_channel_states(TIM_HandleTypeDef *htim, HAL_TIM_ChannelStateTypeDef state)
{
  for (uint32_t i = 0; i < TIM_CHANNELS; ++i) {
    htim->ChannelState[i] = state;
    htim->ChannelNState[i] = state;
  }
}

static void write_time_base(TIM_TypeDef *tim, const TIM_Base_InitTypeDef &init)
{
  reg_modify(tim->CR1, TIM_CR1_DIR | TIM_CR1_CMS | TIM_CR1_CKD | TIM_CR1_ARPE,
             init.CounterMode | init.ClockDivision | init.AutoReloadPreload);
  tim->ARR = init.Period;
  tim->PSC = init.Prescaler;
  // PSC is buffered: the update event loads it now, and clears the counter.
  tim->EGR = TIM_EGR_UG;
}

static HAL_StatusTypeDef init_time_base(TIM_HandleTypeDef *htim, void (*msp_init)(TIM_HandleTypeDef *))
{
  if (htim == nullptr) {
    return HAL_ERROR;
  }
  if (htim->State == HAL_TIM_STATE_RESET) {
    htim->Lock = HAL_UNLOCKED;
    msp_init(htim); // clocks, pins and interrupt line before the first register access
  }
  htim->State = HAL_TIM_STATE_BUSY;
  write_time_base(htim->Instance, htim->Init);
  set_channel_states(htim, HAL_TIM_CHANNEL_STATE_READY);
  htim->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef *htim) { return init_time_base(htim, HAL_TIM_Base_MspInit); }

HAL_StatusTypeDef HAL_TIM_IC_Init(TIM_HandleTypeDef *htim) { return init_time_base(htim, HAL_TIM_IC_MspInit); }

HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef *htim, TIM_ClockConfigTypeDef *sClockSourceConfig)
{
  // The internal clock is the only source offered; any other is refused before anything changes.
  if (sClockSourceConfig->ClockSource != TIM_CLOCKSOURCE_INTERNAL) {
    return HAL_ERROR;
  }
  if (!hal_lock(htim->Lock)) {
    return HAL_BUSY;
  }
  // Slave mode off and no external trigger: the prescaler runs from the internal clock.
  reg_clear(htim->Instance->SMCR, TIM_SMCR_SMS | TIM_SMCR_TS | TIM_SMCR_ETF | TIM_SMCR_ETPS |
                                      TIM_SMCR_ECE | TIM_SMCR_ETP);
  hal_unlock(htim->Lock);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef *htim,
                                                        TIM_MasterConfigTypeDef *sMasterConfig)
{
  if (!hal_lock(htim->Lock)) {
    return HAL_BUSY;
  }
  reg_modify(htim->Instance->CR2, TIM_CR2_MMS, sMasterConfig->MasterOutputTrigger);
  reg_modify(htim->Instance->SMCR, TIM_SMCR_MSM, sMasterConfig->MasterSlaveMode);
  hal_unlock(htim->Lock);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_IC_ConfigChannel(TIM_HandleTypeDef *htim, TIM_IC_InitTypeDef *sConfig, uint32_t Channel)
{
  if (!is_offered_channel(Channel)) {
    return HAL_ERROR;
  }
  if (!hal_lock(htim->Lock)) {
    return HAL_BUSY;
  }
  TIM_TypeDef *const tim = htim->Instance;
  const uint32_t index = channel_index(Channel);
  // Both offered channels are in CCMR1, channel 2 eight bits above channel 1.
  const uint32_t shift = mode_shift(index);
  // CCxS is writable only while the channel is off: one write switches it off and sets its
  // polarity, the next sets its input, filter and prescaler together.
  reg_modify(tim->CCER, (TIM_CCER_CC1E | TIM_CCER_CC1P | TIM_CCER_CC1NP) << Channel, sConfig->ICPolarity << Channel);
  reg_modify(tim->CCMR1, (TIM_CCMR1_CC1S | TIM_CCMR1_IC1F | TIM_CCMR1_IC1PSC) << shift,
             (sConfig->ICSelection | (sConfig->ICFilter << TIM_CCMR1_IC1F_Pos) | sConfig->ICPrescaler) << shift);
  hal_unlock(htim->Lock);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_IC_Start_IT(TIM_HandleTypeDef *htim, uint32_t Channel)
{
  if (!is_offered_channel(Channel)) {
    return HAL_ERROR;
  }
  const uint32_t index = channel_index(Channel);
  if (htim->ChannelState[index] != HAL_TIM_CHANNEL_STATE_READY ||
      htim->ChannelNState[index] != HAL_TIM_CHANNEL_STATE_READY) {
    return HAL_ERROR;
  }
  htim->ChannelState[index] = HAL_TIM_CHANNEL_STATE_BUSY;
  htim->ChannelNState[index] = HAL_TIM_CHANNEL_STATE_BUSY;
  TIM_TypeDef *const tim = htim->Instance;
  reg_set(tim->DIER, TIM_DIER_CC1IE << index);
  reg_set(tim->CCER, TIM_CCER_CC1E << Channel);
  // In trigger mode the slave controller starts the counter; otherwise start it here. Setting
  // CEN again on a running counter leaves the count undisturbed.
  if ((tim->SMCR & TIM_SMCR_SMS) != TIM_SLAVEMODE_TRIGGER) {
    reg_set(tim->CR1, TIM_CR1_CEN);
  }
  return HAL_OK;
}

// The interrupt sources that are both flagged in SR and enabled in DIER: each enable sits at its
// flag's bit.
static inline uint32_t pending_events(const TIM_TypeDef *tim) { return tim->SR & tim->DIER; }

// SR flags are rc_w0: writing the complement clears exactly `flag` and leaves every other flag as
// it is, including one raised after SR was read. Never `SR |=` or `SR &=`: the read-back would
// clear such a flag unseen.
static inline void clear_flag(TIM_TypeDef *tim, uint32_t flag) { tim->SR = ~flag; }

// An output channel's compare event: both of its callbacks. Out of line: nothing in this firmware
// compares, and the dispatcher keeps one call per channel for it. noipa, not just noinline: the
// callbacks are weak aliases of the empty body below, and the compiler would otherwise take this
// helper for one without effect and drop its calls, overriding definitions or not.
[[gnu::noipa]] static void serve_compare_event(TIM_HandleTypeDef *htim)
{
  HAL_TIM_OC_DelayElapsedCallback(htim);
  HAL_TIM_PWM_PulseFinishedCallback(htim);
}

// Capture/compare channel `index` (0 for channel 1). Inlined, so that its callback is called from
// the dispatcher itself (a debugger's `finish` lands there) and the register and shift are constants.
[[gnu::always_inline]] static inline void serve_channel(TIM_HandleTypeDef *htim, TIM_TypeDef *tim, uint32_t index)
{
  // Cleared before the callback, so an edge during the callback raises a new interrupt.
  clear_flag(tim, TIM_SR_CC1IF << index);
  htim->Channel = static_cast<HAL_TIM_ActiveChannel>(HAL_TIM_ACTIVE_CHANNEL_1 << index);
  if ((mode_register(tim, index) & (TIM_CCMR1_CC1S << mode_shift(index))) == 0U) {
    serve_compare_event(htim); // CCxS = 00: the channel is an output
  } else {
    HAL_TIM_IC_CaptureCallback(htim);
  }
  htim->Channel = HAL_TIM_ACTIVE_CHANNEL_CLEARED;
}

// Sources in this order: channels 1 to 4, update, trigger. SR and DIER are read once, and again
// after each callback, the only thing here that changes them: a callback may have cleared a later
// flag (reading CCRx clears CCxIF), and that event must then not be served. Break and commutation
// are advanced-control timer events (TIM1): general-purpose timers such as TIM2 have neither flag,
// so they are not served.
void HAL_TIM_IRQHandler(TIM_HandleTypeDef *htim)
{
  TIM_TypeDef *const tim = htim->Instance;
  uint32_t pending = pending_events(tim);
  // Unrolled: a channel with nothing pending then costs one bit test.
#pragma GCC unroll 4
  for (uint32_t index = 0; index < TIM_CHANNELS; ++index) {
    if (pending == 0U) {
      return; // the usual end: one capture served, nothing left
    }
    if ((pending & (TIM_SR_CC1IF << index)) != 0U) {
      serve_channel(htim, tim, index);
      pending = pending_events(tim);
    }
  }
  if ((pending & TIM_SR_UIF) != 0U) {
    clear_flag(tim, TIM_SR_UIF);
    HAL_TIM_PeriodElapsedCallback(htim);
    pending = pending_events(tim);
  }
  if ((pending & TIM_SR_TIF) != 0U) {
    clear_flag(tim, TIM_SR_TIF);
    HAL_TIM_TriggerCallback(htim);
  }
}

// Weak defaults: one empty body serves every hook and callback the application leaves out.
static void ignore_timer_event(TIM_HandleTypeDef *) {}

#define WEAK_DEFAULT __attribute__((weak, alias("ignore_timer_event")))
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *htim) WEAK_DEFAULT;
void HAL_TIM_IC_MspInit(TIM_HandleTypeDef *htim) WEAK_DEFAULT;
void HAL_TIM_IC_CaptureCallback(TIM_HandleTypeDef *htim) WEAK_DEFAULT;
void HAL_TIM_OC_DelayElapsedCallback(TIM_HandleTypeDef *htim) WEAK_DEFAULT;
void HAL_TIM_PWM_PulseFinishedCallback(TIM_HandleTypeDef *htim) WEAK_DEFAULT;
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef *htim) WEAK_DEFAULT;
void HAL_TIM_TriggerCallback(TIM_HandleTypeDef *htim) WEAK_DEFAULT;
#undef WEAK_DEFAULT

} // extern "C"
