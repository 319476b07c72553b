// Asynchronous serial port: set-up and the polled transmit.
#include "stm32f1xx_hal.h"
#include "uart_baud.h"

extern "C" {

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart)
{
  // USART1 is the only port offered: its clock is the APB2 clock.
  if (huart == nullptr || huart->Instance != USART1) {
    return HAL_ERROR;
  }
  if (huart->gState == HAL_UART_STATE_RESET) {
    huart->Lock = HAL_UNLOCKED;
    HAL_UART_MspInit(huart); // clocks, pins and interrupt line before the first register access
  }
  huart->gState = HAL_UART_STATE_BUSY;
  USART_TypeDef *const port = huart->Instance;
  const UART_InitTypeDef &init = huart->Init;
  // Frame and rate are programmed with the port off: one write to each control register, in
  // plain asynchronous mode (no LIN, clock output, smartcard, half-duplex or IrDA).
  reg_modify(port->CR1, USART_CR1_UE | USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE,
             init.WordLength | init.Parity | init.Mode);
  reg_modify(port->CR2, USART_CR2_STOP | USART_CR2_LINEN | USART_CR2_CLKEN, init.StopBits);
  reg_modify(port->CR3, USART_CR3_RTSE | USART_CR3_CTSE | USART_CR3_SCEN | USART_CR3_HDSEL | USART_CR3_IREN,
             init.HwFlowCtl);
  port->BRR = uart_brr_sampling16(HAL_RCC_GetPCLK2Freq(), init.BaudRate);
  reg_set(port->CR1, USART_CR1_UE);
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  return HAL_OK;
}

// Gives the port back after a transmit that ran out of time: the bytes already written stay
// sent, the rest is dropped.
static HAL_StatusTypeDef abandon_transmit(UART_HandleTypeDef *huart)
{
  reg_clear(huart->Instance->CR1, USART_CR1_RXNEIE | USART_CR1_PEIE | USART_CR1_TXEIE);
  reg_clear(huart->Instance->CR3, USART_CR3_EIE);
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  hal_unlock(huart->Lock);
  return HAL_TIMEOUT;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size, uint32_t Timeout)
{
  if (huart->gState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0U) {
    return HAL_ERROR;
  }
  if (!hal_lock(huart->Lock)) {
    return HAL_BUSY;
  }
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_BUSY_TX;
  // One budget for the whole call, not one per byte.
  const uint32_t start = HAL_GetTick();
  USART_TypeDef *const port = huart->Instance;
  // TXE before each byte; after the last, TC: the last stop bit has left the pin, not merely the
  // data register.
  for (uint32_t i = 0;; ++i) {
    const uint32_t ready = i < Size ? USART_SR_TXE : USART_SR_TC;
    if (!hal_wait_bits(port->SR, ready, ready, start, Timeout)) {
      return abandon_transmit(huart);
    }
    if (i == Size) {
      break;
    }
    port->DR = pData[i];
  }
  huart->gState = HAL_UART_STATE_READY;
  hal_unlock(huart->Lock);
  return HAL_OK;
}

// The platform offers only the polled transmit and never enables a USART interrupt source, so
// this line is never raised by the port and there is nothing to serve.
void HAL_UART_IRQHandler(UART_HandleTypeDef *) {}

__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef *) {}

} // extern "C"
