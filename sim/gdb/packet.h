#pragma once

// Framing of the GDB remote protocol: `$payload#cs`, where cs is the sum of the payload's bytes
// modulo 256 in two hex digits. Inside a payload `}` escapes the next byte (sent XOR 0x20) and
// `X*n` repeats X another n - 29 times. Outside packets travel one-byte acknowledgements
// ('+' received, '-' resend) and the interrupt request 0x03.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnock::sim::gdb {

inline constexpr char kInterruptByte = '\x03';

std::uint8_t checksum(std::string_view payload);

// `$payload#cs`. The payload must already be escaped where it carries binary data.
std::string framePacket(std::string_view payload);

// Escapes the bytes that cannot travel raw inside a packet: '$', '#', '}' and '*'.
std::string escapeBinary(std::string_view raw);

// Undoes escapes and run lengths of a received payload; nullopt when they are malformed
// (a trailing '}', a '*' with nothing to repeat or without its count).
std::optional<std::string> decodePayload(std::string_view received);

// Turns the bytes of the connection into acknowledgements, interrupt requests and packets.
// Bytes outside a packet other than '+', '-', 0x03 and '$' are line noise and are dropped.
class PacketDecoder {
 public:
  enum class Kind {
    Ack,        // '+'
    Nack,       // '-': resend the last packet
    Interrupt,  // 0x03: stop the running target
    Packet,     // a whole packet whose checksum holds; payload decoded
    Corrupt,    // checksum mismatch, a non-hex checksum, malformed escapes, or cut short by '$'
    Overlong,   // checksum holds but the payload exceeds the limit; its contents are dropped
  };
  struct Event {
    Kind kind;
    std::string payload;  // Packet only
    bool operator==(const Event&) const = default;
  };

  explicit PacketDecoder(std::size_t maxPayload) : maxPayload_(maxPayload) {}

  // Decodes `bytes`, appending what they complete to `out`. A packet may span several calls.
  void feed(std::string_view bytes, std::vector<Event>& out);

 private:
  enum class State { Idle, Payload, ChecksumHigh, ChecksumLow };

  void finish(std::vector<Event>& out);

  std::size_t maxPayload_;
  State state_ = State::Idle;
  std::string payload_;
  std::uint8_t sum_ = 0;
  bool overlong_ = false;
  int checksumDigits_ = 0;  // value of the checksum digits read so far, -1 once one is not a hex digit
};

}  // namespace varnock::sim::gdb
