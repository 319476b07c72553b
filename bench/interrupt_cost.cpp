#include "interrupt_cost.h"

#include <algorithm>
#include <stdexcept>

#include "firmware_on_board.h"
#include "function_profiles.h"

namespace varnock::bench {
namespace {

struct Instruction {
  std::uint32_t address;
  unsigned bytes;
};

// The word stores (STR, every encoding except SP-relative) in the code of one
// function at `base` (Armv7-M A5.2, A5.3): the callback's stores into the capture record are among
// them. Words that a literal load (LDR Rt, [PC, #imm]) reads are data, not code, and are skipped.
std::vector<Instruction> wordStores(const std::vector<std::uint8_t>& code, std::uint32_t base) {
  const auto halfword = [&](std::size_t at) { return static_cast<std::uint16_t>(code[at] | code[at + 1] << 8); };
  std::vector<Instruction> stores;
  std::vector<std::uint32_t> literals;
  for (std::size_t at = 0; at + 1 < code.size();) {
    const std::uint16_t first = halfword(at);
    const std::uint32_t address = base + static_cast<std::uint32_t>(at);
    if (std::find(literals.begin(), literals.end(), address) != literals.end()) {
      at += 4;
      continue;
    }
    const bool wide = (first >> 11) >= 0b11101;
    if (wide && at + 3 < code.size()) {
      const std::uint16_t second = halfword(at + 2);
      const bool strImm12 = (first & 0xFFF0) == 0xF8C0;                          // STR.W Rt, [Rn, #imm12]
      const bool strImm8 = (first & 0xFFF0) == 0xF840 && (second & 0x0800) != 0;  // STR Rt, [Rn, #+-imm8]{!}
      const bool strReg = (first & 0xFFF0) == 0xF840 && (second & 0x0FC0) == 0;   // STR.W Rt, [Rn, Rm, LSL #n]
      if (strImm12 || strImm8 || strReg) stores.push_back({address, 4});
      if ((first & 0xFF7F) == 0xF85F) {  // LDR.W Rt, [PC, #+-imm12]
        const std::uint32_t offset = second & 0x0FFF;
        const std::uint32_t pc = (address + 4) & ~3u;
        literals.push_back((first & 0x0080) ? pc + offset : pc - offset);
      }
      at += 4;
    } else {
      const bool strImm5 = (first & 0xF800) == 0x6000;  // STR Rt, [Rn, #imm5]
      const bool strReg = (first & 0xFE00) == 0x5000;   // STR Rt, [Rn, Rm]
      if (strImm5 || strReg) stores.push_back({address, 2});
      if ((first & 0xF800) == 0x4800) literals.push_back(((address + 4) & ~3u) + (first & 0xFFu) * 4);  // LDR Rt, [PC, #imm8]
      at += 2;
    }
  }
  return stores;
}

void runUntilOrThrow(sim::Board& board, const std::function<bool()>& done, const char* what) {
  if (board.runUntil(done, sim::milliseconds(1)).reason != sim::StopReason::Condition)
    throw std::runtime_error(std::string(what) + ": " + board.where().describe());
}

}  // namespace

InterruptCostFigures measureInterruptCost(const std::string& elf) {
  sim::Board board(elf);
  runUntilArmed(board);
  FunctionProfiles profiles(board);
  const sim::ExceptionCost& cost = board.exceptionCost(kTim2Exception);
  auto& tim2 = board.chip().tim2();
  InterruptCostFigures f;

  const auto callback = board.symbol("HAL_TIM_IC_CaptureCallback");
  std::vector<Instruction> stores;
  if (callback) {
    std::vector<std::uint8_t> code(callback->size);
    if (board.readMemory(callback->address, code)) stores = wordStores(code, callback->address);
  }

  // Channel 1: a rising edge while the loop waits.
  board.chip().pa0().risingEdgeAt(board.now() + sim::microseconds(100));
  runUntilOrThrow(board, [&] { return (tim2.peek(sim::Tim2::kSr) & kTimSrCc1if) != 0; }, "no channel-1 capture");
  const std::uint64_t atFlag = board.instructionsExecuted(), atFlagCycles = board.cycles();
  const std::uint64_t activationsBefore = cost.activations, instructionsBefore = cost.instructions,
                      cyclesBefore = cost.cycles;
  runUntilOrThrow(board, [&] { return board.active(kTim2Exception); }, "TIM2 not entered after a capture");
  f.flagToEntry = board.instructionsExecuted() - atFlag;
  profiles.reset();
  if (!stores.empty()) {
    // The count store comes last: period, pulseWidth, count. Stopping before it and then before the
    // next instruction shows it executed, and that it is the one that stores count.
    const Instruction store = stores.back();
    const std::uint32_t countBefore = captureCount(board);
    if (board.runToAddress(store.address, sim::milliseconds(1)).reason == sim::StopReason::AddressReached &&
        captureCount(board) == countBefore &&
        board.runToAddress(store.address + store.bytes, sim::milliseconds(1)).reason == sim::StopReason::AddressReached &&
        captureCount(board) == countBefore + 1) {
      f.flagToCountStore = board.instructionsExecuted() - atFlag;
      f.flagToCountStoreCycles = board.cycles() - atFlagCycles;
      f.countStoreAddress = store.address;
    }
  }
  runUntilOrThrow(board, [&] { return cost.activations > activationsBefore; }, "TIM2 did not return");
  f.channelOne.instructions = (cost.instructions - instructionsBefore) / (cost.activations - activationsBefore);
  f.channelOne.cycles = (cost.cycles - cyclesBefore) / (cost.activations - activationsBefore);
  f.channelOne.byFunction = profiles.shares();

  // Channel 2: the falling edge of the same input.
  board.chip().pa0().fallingEdgeAt(board.now() + sim::microseconds(100));
  runUntilOrThrow(board, [&] { return (tim2.peek(sim::Tim2::kSr) & kTimSrCc2if) != 0; }, "no channel-2 capture");
  const std::uint64_t activationsBefore2 = cost.activations, instructionsBefore2 = cost.instructions,
                      cyclesBefore2 = cost.cycles;
  runUntilOrThrow(board, [&] { return board.active(kTim2Exception); }, "TIM2 not entered after a capture");
  profiles.reset();
  runUntilOrThrow(board, [&] { return cost.activations > activationsBefore2; }, "TIM2 did not return");
  f.channelTwo.instructions = (cost.instructions - instructionsBefore2) / (cost.activations - activationsBefore2);
  f.channelTwo.cycles = (cost.cycles - cyclesBefore2) / (cost.activations - activationsBefore2);
  f.channelTwo.byFunction = profiles.shares();
  return f;
}

}  // namespace varnock::bench
