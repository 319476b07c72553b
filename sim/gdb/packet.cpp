#include "gdb/packet.h"

#include "gdb/hex.h"

namespace varnock::sim::gdb {

namespace {
constexpr char kEscape = '}';
constexpr char kRunLength = '*';
constexpr std::uint8_t kEscapeXor = 0x20;
constexpr int kRunLengthBias = 29;  // '*' followed by n repeats the previous byte n - 29 more times
}  // namespace

std::uint8_t checksum(std::string_view payload) {
  std::uint8_t sum = 0;
  for (char c : payload) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  return sum;
}

std::string framePacket(std::string_view payload) {
  const std::uint8_t sum = checksum(payload);
  std::string out;
  out.reserve(payload.size() + 4);
  out.push_back('$');
  out.append(payload);
  out.push_back('#');
  out.push_back(kHexDigits[sum >> 4]);
  out.push_back(kHexDigits[sum & 0xF]);
  return out;
}

std::string escapeBinary(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == '$' || c == '#' || c == kEscape || c == kRunLength) {
      out.push_back(kEscape);
      out.push_back(static_cast<char>(c ^ kEscapeXor));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> decodePayload(std::string_view received) {
  std::string out;
  out.reserve(received.size());
  for (std::size_t i = 0; i < received.size(); ++i) {
    const char c = received[i];
    if (c == kEscape) {
      if (++i == received.size()) return std::nullopt;
      out.push_back(static_cast<char>(received[i] ^ kEscapeXor));
    } else if (c == kRunLength) {
      if (out.empty() || ++i == received.size()) return std::nullopt;
      const int count = static_cast<unsigned char>(received[i]) - kRunLengthBias;
      if (count < 0 || received[i] > '~') return std::nullopt;
      out.append(static_cast<std::size_t>(count), out.back());
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void PacketDecoder::feed(std::string_view bytes, std::vector<Event>& out) {
  for (char c : bytes) {
    switch (state_) {
      case State::Idle:
        if (c == '+') out.push_back({Kind::Ack, {}});
        else if (c == '-') out.push_back({Kind::Nack, {}});
        else if (c == kInterruptByte) out.push_back({Kind::Interrupt, {}});
        else if (c == '$') {
          state_ = State::Payload;
          payload_.clear();
          sum_ = 0;
          overlong_ = false;
        }
        break;
      case State::Payload:
        if (c == '#') {
          state_ = State::ChecksumHigh;
        } else if (c == '$') {
          // A new packet starts before this one ended: this one is lost.
          out.push_back({Kind::Corrupt, {}});
          payload_.clear();
          sum_ = 0;
          overlong_ = false;
        } else {
          sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
          if (payload_.size() < maxPayload_) payload_.push_back(c);
          else overlong_ = true;
        }
        break;
      case State::ChecksumHigh:
        checksumDigits_ = hexDigitValue(c);
        state_ = State::ChecksumLow;
        break;
      case State::ChecksumLow: {
        const int low = hexDigitValue(c);
        checksumDigits_ = (checksumDigits_ < 0 || low < 0) ? -1 : checksumDigits_ << 4 | low;
        finish(out);
        break;
      }
    }
  }
}

void PacketDecoder::finish(std::vector<Event>& out) {
  state_ = State::Idle;
  const bool checksumHolds = checksumDigits_ == sum_;
  if (!checksumHolds) {
    out.push_back({Kind::Corrupt, {}});
  } else if (overlong_) {
    out.push_back({Kind::Overlong, {}});
  } else if (auto decoded = decodePayload(payload_)) {
    out.push_back({Kind::Packet, std::move(*decoded)});
  } else {
    out.push_back({Kind::Corrupt, {}});
  }
  payload_.clear();
}

}  // namespace varnock::sim::gdb
