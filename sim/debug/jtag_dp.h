#pragma once

#include <cstdint>
#include <functional>

#include "debug/ahb_ap.h"
#include "debug/jtag_tap.h"

namespace varnock::sim::debug {

// The Cortex-M3's JTAG-DP TAP (ADIv5 chapter 3, Cortex-M3 TRM 8.1): a 4-bit IR capturing 0001,
// IDCODE 0x3BA00477.
//   IR 1000 ABORT, 1010 DPACC, 1011 APACC: 35-bit scans. Shifted in: RnW (0), A[3:2] (2:1),
//        DATAIN (34:3). Captured: ACK (2:0), 010 OK/FAULT or 001 WAIT, and in 34:3 the result of
//        the previous DPACC or APACC read. The transaction starts at Update-DR.
//   IR 1110 IDCODE (32 bits); IR 1111 BYPASS, and every other instruction, 1 bit.
// The DP's registers (DPACC):
//   0x0  reserved: reads 0 (a JTAG-DP of ADIv5.0 has no DPIDR)
//   CTRL/STAT 0x4  CSYSPWRUPREQ (30) and CDBGPWRUPREQ (28) with their ACKs (31, 29) following at
//        once, CDBGRSTREQ (26)/ACK (27), TRNCNT, MASKLANE, TRNMODE and ORUNDETECT held; READOK (6);
//        STICKYERR (5), STICKYCMP (4), STICKYORUN (1), cleared by writing 1
//   SELECT 0x8  APSEL (31:24), APBANKSEL (7:4)
//   RDBUFF 0xC  reads 0 and starts nothing: the scan that follows captures the result of the
//        read before it
// AP 0 is the AHB-AP; every other APSEL selects no AP, whose registers read 0 (IDR 0 says that
// none is there) and ignore writes. An AP access made without debug power, or that the bus
// answers with an error, sets STICKYERR. Every access completes within its scan, so the ACK is
// always OK.
class JtagDpTap final : public JtagTap {
 public:
  static constexpr std::uint32_t kIdcode = 0x3BA0'0477;
  static constexpr std::uint64_t kAbort = 0b1000, kDpacc = 0b1010, kApacc = 0b1011, kIdcodeInstruction = 0b1110,
                                 kBypass = 0b1111;
  static constexpr std::uint64_t kAckOk = 0b010, kAckWait = 0b001;
  static constexpr std::uint32_t kCtrlStat = 0x4, kSelect = 0x8, kRdBuff = 0xC;
  // CTRL/STAT
  static constexpr std::uint32_t kCsysPwrUpAck = 1u << 31, kCsysPwrUpReq = 1u << 30, kCdbgPwrUpAck = 1u << 29,
                                 kCdbgPwrUpReq = 1u << 28, kCdbgRstAck = 1u << 27, kCdbgRstReq = 1u << 26,
                                 kReadOk = 1u << 6, kStickyErr = 1u << 5, kStickyCmp = 1u << 4,
                                 kStickyOrun = 1u << 1;

  explicit JtagDpTap(AhbAp& ap) : ap_(ap) {}

  unsigned irLength() const override { return 4; }
  std::uint64_t irCapture() const override { return 0b0001; }
  std::uint64_t idcodeInstruction() const override { return kIdcodeInstruction; }
  unsigned drLength() const override;
  std::uint64_t captureDr() override;
  void updateDr(std::uint64_t value) override;

  std::uint32_t ctrlStat() const { return ctrlStat_; }

 private:
  std::uint32_t readDp(std::uint32_t address);
  void writeDp(std::uint32_t address, std::uint32_t value);
  std::uint32_t accessAp(std::uint32_t address, bool read, std::uint32_t value);

  AhbAp& ap_;
  std::uint32_t ctrlStat_ = 0;
  std::uint32_t select_ = 0;
  std::uint32_t readResult_ = 0;  // captured by the next DPACC or APACC scan
};

}  // namespace varnock::sim::debug
