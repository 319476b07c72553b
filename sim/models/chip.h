#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <vector>

#include "base/clock_tree.h"
#include "base/peripheral.h"
#include "base/scheduler.h"
#include "base/violations.h"
#include "models/afio.h"
#include "models/dbgmcu.h"
#include "models/flash.h"
#include "models/gpio.h"
#include "models/level_stimulus.h"
#include "models/pin_history.h"
#include "models/pwr.h"
#include "models/rcc.h"
#include "models/serial_source.h"
#include "models/system_memory.h"
#include "models/tim2.h"
#include "models/uart_decoder.h"
#include "models/unmodelled_block.h"
#include "models/usart.h"
#include "models/vcd_writer.h"

namespace varnock::sim {

// The STM32F103C6's peripherals outside the core, wired as on the board: USART1 TX drives PA9's
// alternate-function output, PA0's input stage is TIM2's TI1, and the serial source on PA10 feeds
// USART1's receiver. Also owns the stimulus and probes of the board's pins. Besides the modelled
// blocks, every other block of the C6's memory map answers (unmodelled_block.h), and so do the
// system memory (flash size, unique id, option bytes) and DBGMCU.
//
// Time: every register access happens at the scheduler's present time. The board advances the
// scheduler to the core's time before each access (so every event due by then has fired); models
// derive counters and flags from that time.
class ChipPeripherals {
 public:
  static constexpr unsigned kFlashIrq = 4;
  static constexpr unsigned kTim2Irq = 28;
  static constexpr unsigned kUsart1Irq = 37;

  static constexpr std::uint32_t kTim2Base = 0x4000'0000;
  static constexpr std::uint32_t kPwrBase = 0x4000'7000;
  static constexpr std::uint32_t kAfioBase = 0x4001'0000;
  static constexpr std::uint32_t kGpioaBase = 0x4001'0800;
  static constexpr std::uint32_t kGpiodBase = 0x4001'1400;
  static constexpr std::uint32_t kUsart1Base = 0x4001'3800;
  static constexpr std::uint32_t kRccBase = 0x4002'1000;
  static constexpr std::uint32_t kFlashBase = 0x4002'2000;
  static constexpr std::uint32_t kBlockSize = 0x400;

  // The board's pins with a role.
  static constexpr unsigned kCapturePin = 0;   // PA0, TIM2 TI1
  static constexpr unsigned kLedPin = 5;       // PA5
  static constexpr unsigned kTxPin = 9;        // PA9, USART1 TX
  static constexpr unsigned kRxPin = 10;       // PA10, USART1 RX

  // `nvicLine(irq)` gives the NVIC input an interrupt request drives.
  ChipPeripherals(Scheduler& scheduler, Violations& violations, std::function<IrqLine(unsigned irq)> nvicLine);
  ~ChipPeripherals();
  ChipPeripherals(const ChipPeripherals&) = delete;
  ChipPeripherals& operator=(const ChipPeripherals&) = delete;

  Clocks& clocks() { return clocks_; }

  // The blocks with their base, size and RCC clock gate (nullptr: always clocked). Every device
  // but the system memory is a RegisterBlock, whose peek() reads without read side effects.
  std::vector<MappedBlock> blocks();

  // A system reset: every register to its reset value (the clock tree back to HSI 8 MHz). The
  // outside world (stimulus, serial source, probes) and the faults stay as they are.
  void reset();

  Rcc& rcc() { return rcc_; }
  FlashInterface& flash() { return flash_; }
  GpioPort& gpioa() { return gpioa_; }
  GpioPort& gpiod() { return gpiod_; }
  Afio& afio() { return afio_; }
  Pwr& pwr() { return pwr_; }
  Tim2& tim2() { return tim2_; }
  Usart& usart1() { return usart1_; }
  DebugMcu& dbgmcu() { return dbgmcu_; }
  SystemMemory& systemMemory() { return systemMemory_; }

  // Stimulus: levels on PA0 over time; bytes into PA10.
  LevelStimulus& pa0() { return pa0_; }
  SerialSource& pa10() { return pa10_; }
  // Probe: PA9 decoded as serial bytes and lines (115200 8N1 unless set otherwise).
  UartDecoder& pa9Decoder() { return pa9Decoder_; }
  // The history of a pin of port A or D, recorded from the first call on.
  PinHistory& history(GpioPort& port, unsigned pin);
  // Dumps PA0, PA5, PA9 and PA10 as VCD into `out` from now on (replacing an earlier dump).
  VcdWriter& startVcd(std::ostream& out, VcdWriter::Timescale timescale = VcdWriter::Timescale::Nanoseconds);
  // Finishes and closes the dump.
  void stopVcd();

 private:
  Scheduler& scheduler_;
  Clocks clocks_;
  Rcc rcc_;
  FlashInterface flash_;
  GpioPort gpioa_;
  GpioPort gpiod_;
  Afio afio_;
  Pwr pwr_;
  Tim2 tim2_;
  Usart usart1_;
  DebugMcu dbgmcu_;
  SystemMemory systemMemory_;
  std::vector<std::unique_ptr<UnmodelledBlock>> unmodelled_;
  LevelStimulus pa0_;
  SerialSource pa10_;
  UartDecoder pa9Decoder_;
  std::map<std::pair<const GpioPort*, unsigned>, std::unique_ptr<PinHistory>> histories_;
  std::unique_ptr<VcdWriter> vcd_;
};

}  // namespace varnock::sim
