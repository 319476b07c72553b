#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/violations.h"
#include "core/exceptions.h"

namespace varnock::sim {

// The system control block and the other system registers of the SCS (ARMv7-M B3.2), at their
// offsets in the system control space (0xE000E000). The core is a Cortex-M3 r1p1, as on the
// STM32F103: CPUID 0x411FC231, and CCR resets to 0 (STKALIGN clear: exception frames are only
// 4-byte aligned until software sets it; r2p0 and later reset it to 1).
//   ICTR   0x004  INTLINESNUM = 1 (up to 64 lines), read-only
//   ACTLR  0x008  DISMCYCINT, DISDEFWBUF, DISFOLD: held, no effect
//   CPUID  0xD00  0x411FC231
//   ICSR   0xD04  VECTACTIVE, RETTOBASE, VECTPENDING, ISRPENDING; PENDSTSET/CLR, PENDSVSET/CLR,
//                 NMIPENDSET
//   VTOR   0xD08  TBLOFF, bits 29:7
//   AIRCR  0xD0C  writes need VECTKEY 0x05FA in bits 31:16, reads show 0xFA05; PRIGROUP (10:8);
//                 SYSRESETREQ (2) asks for a system reset, VECTRESET (0) for a core reset
//   SCR    0xD10  SLEEPONEXIT, SLEEPDEEP, SEVONPEND
//   CCR    0xD14  NONBASETHRDENA, USERSETMPEND, UNALIGN_TRP, DIV_0_TRP, BFHFNMIGN, STKALIGN
//   SHPR1-3 0xD18-0xD20  a priority byte per system exception 4-15 (top 4 bits implemented;
//                 the bytes of reserved numbers and of the fixed priorities read 0)
//   SHCSR  0xD24  active and pended bits of the system exceptions, MEMFAULTENA, BUSFAULTENA,
//                 USGFAULTENA
//   CFSR   0xD28  MMFSR, BFSR, UFSR: write 1 to clear
//   HFSR   0xD2C  VECTTBL, FORCED, DEBUGEVT: write 1 to clear
//   DFSR   0xD30  write 1 to clear (no debug events are raised)
//   MMFAR  0xD34, BFAR 0xD38: the fault addresses; AFSR 0xD3C: held
// Not modelled: the feature registers (0xD40-0xD7C), CPACR, the MPU (the device has none) and
// the debug registers. UNALIGN_TRP and DIV_0_TRP reach the core, which traps on them.
class Scb {
 public:
  static constexpr std::uint32_t kIctr = 0x004, kActlr = 0x008, kCpuid = 0xD00, kIcsr = 0xD04, kVtor = 0xD08,
                                 kAircr = 0xD0C, kScr = 0xD10, kCcr = 0xD14, kShpr1 = 0xD18, kShpr2 = 0xD1C,
                                 kShpr3 = 0xD20, kShcsr = 0xD24, kCfsr = 0xD28, kHfsr = 0xD2C, kDfsr = 0xD30,
                                 kMmfar = 0xD34, kBfar = 0xD38, kAfsr = 0xD3C;
  static constexpr std::uint32_t kCpuidValue = 0x411F'C231;
  static constexpr std::uint32_t kVectKey = 0x05FA, kVectKeyRead = 0xFA05;
  static constexpr std::uint32_t kScrSleepOnExit = 1u << 1;
  static constexpr std::uint32_t kCcrStkAlign = 1u << 9, kCcrNonBaseThreadEnable = 1u << 0,
                                 kCcrUnalignTrap = 1u << 3, kCcrDivideByZeroTrap = 1u << 4;
  static constexpr std::uint32_t kScrSevOnPend = 1u << 4;

  struct Hooks {
    std::function<void()> systemResetRequested;  // AIRCR.SYSRESETREQ
    std::function<void()> coreResetRequested;    // AIRCR.VECTRESET
  };

  Scb(ExceptionModel& exceptions, Violations& violations) : exceptions_(exceptions), violations_(violations) {}
  void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  void reset();

  static bool covers(std::uint32_t offset);
  std::uint32_t readWord(std::uint32_t offset) const;
  void writeWord(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);

  bool sleepOnExit() const { return scr_ & kScrSleepOnExit; }
  bool sevOnPend() const { return scr_ & kScrSevOnPend; }
  bool unalignedTrap() const { return ccr_ & kCcrUnalignTrap; }
  bool divideByZeroTrap() const { return ccr_ & kCcrDivideByZeroTrap; }

 private:
  std::uint32_t shpr(std::uint32_t offset) const;
  std::uint32_t shcsr() const;
  void writeShcsr(std::uint32_t value, std::uint32_t lanes);

  ExceptionModel& exceptions_;
  Violations& violations_;
  Hooks hooks_;
  std::uint32_t actlr_ = 0;
  std::uint32_t scr_ = 0;
  std::uint32_t ccr_ = 0;
  std::uint32_t dfsr_ = 0;
  std::uint32_t afsr_ = 0;
};

}  // namespace varnock::sim
