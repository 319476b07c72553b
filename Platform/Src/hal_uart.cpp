// Asynchronous serial port: set-up and the polled transmit.
#include "stm32f1xx_hal.h"
#include "uart_baud.h"

extern "C" {

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart)
{
  if (huart == nullptr) {
    return HAL_ERROR;
  }
  if (huart->gState == HAL_UART_STATE_RESET) {
    huart->Lock = HAL_UNLOCKED;
    HAL_UART_MspInit(huart); // clocks, pins and interrupt line before the first register access
  }
  huart->gState = HAL_UART_STATE_BUSY;
  USART_TypeDef *const port = huart->Instance;
  const UART_InitTypeDef &init = huart->Init;
  // Frame and rate are programmed with the port off.
  reg_clear(port->CR1, USART_CR1_UE);
  reg_modify(port->CR2, USART_CR2_STOP, init.StopBits);
  reg_modify(port->CR1, USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE,
             init.WordLength | init.Parity | init.Mode);
  reg_modify(port->CR3, USART_CR3_RTSE | USART_CR3_CTSE, init.HwFlowCtl);
  // USART1 sits on APB2, every other USART on APB1.
  const uint32_t pclk_hz = port == USART1 ? HAL_RCC_GetPCLK2Freq() : HAL_RCC_GetPCLK1Freq();
  port->BRR = uart_brr_sampling16(pclk_hz, init.BaudRate);
  // Plain asynchronous mode: no LIN, clock output, smartcard, half-duplex or IrDA.
  reg_clear(port->CR2, USART_CR2_LINEN | USART_CR2_CLKEN);
  reg_clear(port->CR3, USART_CR3_SCEN | USART_CR3_HDSEL | USART_CR3_IREN);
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
  for (uint16_t i = 0; i < Size; ++i) {
    if (!hal_wait_bits(port->SR, USART_SR_TXE, USART_SR_TXE, start, Timeout)) {
      return abandon_transmit(huart);
    }
    port->DR = pData[i];
  }
  // TC: the last stop bit has left the pin, not merely the data register.
  if (!hal_wait_bits(port->SR, USART_SR_TC, USART_SR_TC, start, Timeout)) {
    return abandon_transmit(huart);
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
