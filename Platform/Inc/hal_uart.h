// Asynchronous serial port: set-up and the blocking, polled transmit.
#pragma once

#include <cstdint>

#include "hal_def.h"
#include "stm32f1xx.h"

extern "C" {

constexpr uint32_t UART_WORDLENGTH_8B = 0x00000000U;
constexpr uint32_t UART_STOPBITS_1 = 0x00000000U;
constexpr uint32_t UART_PARITY_NONE = 0x00000000U;
constexpr uint32_t UART_MODE_TX_RX = USART_CR1_TE | USART_CR1_RE;
constexpr uint32_t UART_HWCONTROL_NONE = 0x00000000U;
constexpr uint32_t UART_OVERSAMPLING_16 = 0x00000000U; // the only mode of this device's USART

constexpr uint32_t HAL_UART_ERROR_NONE = 0x00000000U;

enum HAL_UART_StateTypeDef : uint32_t {
  HAL_UART_STATE_RESET = 0x00U, // not yet initialised: HAL_UART_Init calls the low-level hook
  HAL_UART_STATE_READY = 0x20U,
  HAL_UART_STATE_BUSY = 0x24U,    // being configured
  HAL_UART_STATE_BUSY_TX = 0x21U, // transmitting
};

struct UART_InitTypeDef {
  uint32_t BaudRate;   // bit/s
  uint32_t WordLength; // CR1.M
  uint32_t StopBits;   // CR2.STOP
  uint32_t Parity;     // CR1.PCE and PS
  uint32_t Mode;       // CR1.TE and RE
  uint32_t HwFlowCtl;  // CR3.RTSE and CTSE
  uint32_t OverSampling;
};

struct UART_HandleTypeDef {
  USART_TypeDef *Instance;
  UART_InitTypeDef Init;
  HAL_LockTypeDef Lock;
  HAL_UART_StateTypeDef gState;  // transmit side and overall state
  HAL_UART_StateTypeDef RxState; // receive side
  uint32_t ErrorCode;
};

// Programs the handle's frame and rate into USART1 and enables it. HAL_ERROR for a null handle or
// any other instance: USART1 is the only port offered.
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart);
// Sends `Size` bytes and returns once the last stop bit has left, or gives up when more than
// `Timeout` ticks have passed since the call began (with `Timeout` 0, at the first wait that
// finds the port not ready). The budget covers the whole call, not each byte.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size,
                                    uint32_t Timeout);
void HAL_UART_IRQHandler(UART_HandleTypeDef *huart);

// Low-level hook, called by HAL_UART_Init while the handle is at reset; the weak default does
// nothing.
void HAL_UART_MspInit(UART_HandleTypeDef *huart);

} // extern "C"
