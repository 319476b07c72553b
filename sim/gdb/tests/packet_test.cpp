#include "gdb/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnock::sim::gdb {
namespace {

using Kind = PacketDecoder::Kind;
using Event = PacketDecoder::Event;

// `$payload#cs` with the checksum computed independently of the code under test.
std::string framed(const std::string& payload) {
  unsigned sum = 0;
  for (unsigned char c : payload) sum += c;
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02x", sum % 256);
  return "$" + payload + "#" + digits;
}

std::vector<Event> decodeAll(const std::string& bytes, std::size_t limit = 64) {
  PacketDecoder decoder(limit);
  std::vector<Event> events;
  decoder.feed(bytes, events);
  return events;
}

Event packet(std::string payload) { return {Kind::Packet, std::move(payload)}; }
Event only(Kind kind) { return {kind, {}}; }

TEST(PacketFraming, FramesPayloadWithItsTwoDigitChecksum) {
  EXPECT_EQ(framePacket("OK"), "$OK#9a");  // 'O' 0x4f + 'K' 0x4b
  EXPECT_EQ(framePacket(""), "$#00");
  EXPECT_EQ(framePacket("\xff\x02"), "$\xff\x02#01");  // the sum wraps at 256
}

TEST(PacketFraming, EscapedBinaryCarriesEveryByteValueThroughTheDecoder) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string escaped = escapeBinary(all);
  for (char reserved : {'$', '#', '*'}) {
    EXPECT_EQ(escaped.find(reserved), std::string::npos) << "raw '" << reserved << "' in escaped data";
  }
  EXPECT_EQ(decodePayload(escaped), all);
  EXPECT_EQ(decodeAll(framed(escaped), 1024), std::vector{packet(all)});
}

TEST(PacketFraming, DecodesRunLengthsAndRejectsMalformedOnes) {
  struct Case {
    std::string received;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"0* ", "0000"},            // ' ' is 32: three more
      {"ab*\"c", "abbbbbbc"},     // '"' is 34: five more
      {"}]*!", "}}}}}"},          // the repeated byte is the unescaped one; '!' is 33: four more
      {"a*\x1d", "a"},            // 29: no more
      {"*a", std::nullopt},       // nothing to repeat
      {"a*", std::nullopt},       // no count
      {"a*\x10", std::nullopt},   // a count below 29
      {"ab}", std::nullopt},      // an escape with nothing after it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    EXPECT_EQ(decodePayload(c.received), c.decoded);
  }
}

TEST(PacketDecoding, TellsAcknowledgementsInterruptsPacketsAndDamage) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<Event> events;
  };
  const std::vector<Case> cases = {
      {"ack", "+", {only(Kind::Ack)}},
      {"nack", "-", {only(Kind::Nack)}},
      {"interrupt", "\x03", {only(Kind::Interrupt)}},
      {"packet", "$OK#9a", {packet("OK")}},
      {"upper-case checksum digits", "$OK#9A", {packet("OK")}},
      {"empty packet", "$#00", {packet("")}},
      {"checksum mismatch", "$OK#9b", {only(Kind::Corrupt)}},
      {"checksum not hex", "$OK#g0", {only(Kind::Corrupt)}},
      {"second checksum digit not hex", "$OK#9x", {only(Kind::Corrupt)}},
      {"checksum not yet complete", "$OK#9", {}},
      {"line noise before a packet is dropped", "xyz\r\n$OK#9a", {packet("OK")}},
      {"a '$' restarts a packet cut short", "$O$OK#9a", {only(Kind::Corrupt), packet("OK")}},
      {"escaped '#' inside the payload", framed("}\x03"), {packet("#")}},
      {"malformed escape with a good checksum", framed("a}"), {only(Kind::Corrupt)}},
      {"run length expanded", framed("0* "), {packet("0000")}},
      {"exchange in a row", "+$g#67-\x03", {only(Kind::Ack), packet("g"), only(Kind::Nack), only(Kind::Interrupt)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decodeAll(c.bytes), c.events);
  }
}

TEST(PacketDecoding, RefusesPayloadsPastTheLimitButKeepsInStep) {
  constexpr std::size_t kLimit = 4;
  EXPECT_EQ(decodeAll(framed("1234"), kLimit), std::vector{packet("1234")});
  EXPECT_EQ(decodeAll(framed("12345") + framed("ok"), kLimit),
            (std::vector{only(Kind::Overlong), packet("ok")}));
  // Damaged and too long: resending is the remedy, so it is corrupt rather than refused.
  EXPECT_EQ(decodeAll("$12345#00", kLimit), std::vector{only(Kind::Corrupt)});
}

TEST(PacketDecoding, PacketsSplitAcrossReadsDecodeTheSame) {
  const std::string stream = "+" + framed("m20000000,4") + framed("0* ") + "\x03";
  PacketDecoder decoder(64);
  std::vector<Event> events;
  for (char c : stream) decoder.feed(std::string(1, c), events);
  EXPECT_EQ(events, decodeAll(stream));
  EXPECT_EQ(events.size(), 4u);
}

}  // namespace
}  // namespace varnock::sim::gdb
