#include "debug/jtag_dp.h"

namespace varnock::sim::debug {
namespace {
constexpr std::uint32_t kCtrlStatWritable = JtagDpTap::kCsysPwrUpReq | JtagDpTap::kCdbgPwrUpReq |
                                            JtagDpTap::kCdbgRstReq | 0x00FF'FF0D;  // TRNCNT, MASKLANE, TRNMODE, ORUNDETECT
constexpr std::uint32_t kStickyFlags = JtagDpTap::kStickyErr | JtagDpTap::kStickyCmp | JtagDpTap::kStickyOrun;
}  // namespace

unsigned JtagDpTap::drLength() const {
  switch (instruction()) {
    case kAbort:
    case kDpacc:
    case kApacc: return 35;
    case kIdcodeInstruction: return 32;
    default: return 1;
  }
}

std::uint64_t JtagDpTap::captureDr() {
  switch (instruction()) {
    case kDpacc:
    case kApacc: return (std::uint64_t{readResult_} << 3) | kAckOk;
    case kAbort: return kAckOk;
    case kIdcodeInstruction: return kIdcode;
    default: return 0;
  }
}

void JtagDpTap::updateDr(std::uint64_t value) {
  const bool read = value & 1u;
  const auto address = static_cast<std::uint32_t>((value >> 1) & 0x3) << 2;
  const auto data = static_cast<std::uint32_t>(value >> 3);
  switch (instruction()) {
    case kDpacc:
      if (read) readResult_ = readDp(address);
      else writeDp(address, data);
      break;
    case kApacc: {
      const std::uint32_t apAddress = (select_ & 0xF0) | address;
      const std::uint32_t result = accessAp(apAddress, read, data);
      if (read) readResult_ = result;
      break;
    }
    default: break;  // ABORT: no access is ever left in progress to abort
  }
}

std::uint32_t JtagDpTap::readDp(std::uint32_t address) {
  switch (address) {
    case kCtrlStat: return ctrlStat_;
    case kSelect: return select_;
    default: return 0;  // the reserved register and RDBUFF
  }
}

void JtagDpTap::writeDp(std::uint32_t address, std::uint32_t value) {
  switch (address) {
    case kCtrlStat: {
      const std::uint32_t sticky = (ctrlStat_ & kStickyFlags) & ~(value & kStickyFlags);
      ctrlStat_ = (value & kCtrlStatWritable) | sticky | (ctrlStat_ & kReadOk);
      // The power and reset controllers acknowledge at once.
      if (ctrlStat_ & kCsysPwrUpReq) ctrlStat_ |= kCsysPwrUpAck;
      if (ctrlStat_ & kCdbgPwrUpReq) ctrlStat_ |= kCdbgPwrUpAck;
      if (ctrlStat_ & kCdbgRstReq) ctrlStat_ |= kCdbgRstAck;
      break;
    }
    case kSelect: select_ = value & 0xFF00'00F0; break;
    default: break;  // writes to the reserved register and RDBUFF are ignored
  }
}

std::uint32_t JtagDpTap::accessAp(std::uint32_t address, bool read, std::uint32_t value) {
  if (!(ctrlStat_ & kCdbgPwrUpAck) || !(ctrlStat_ & kCsysPwrUpAck)) {
    ctrlStat_ = (ctrlStat_ | kStickyErr) & ~kReadOk;
    return 0;
  }
  if ((select_ >> 24) != 0) {
    ctrlStat_ |= kReadOk;
    return 0;  // no AP at this APSEL
  }
  std::uint32_t result = 0;
  const bool ok = read ? ap_.read(address, result) : ap_.write(address, value);
  if (ok) {
    ctrlStat_ |= kReadOk;
  } else {
    ctrlStat_ = (ctrlStat_ | kStickyErr) & ~kReadOk;
  }
  return result;
}

}  // namespace varnock::sim::debug
