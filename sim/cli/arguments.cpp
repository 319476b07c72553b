#include "cli/arguments.h"

#include <cctype>
#include <cstdio>
#include <limits>

namespace varnock::sim::cli {
namespace {

using u128 = unsigned __int128;

struct Decimal {
  u128 digits = 0;    // all the digits, the point removed
  unsigned scale = 0; // digits after the point
  std::string_view unit;
};

// A non-negative decimal number followed by its unit (optional spaces between).
Decimal splitNumber(std::string_view text, std::string_view what) {
  Decimal d;
  std::size_t i = 0;
  bool any = false, point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      if (d.digits > (u128{1} << 100)) throw ArgumentError("malformed " + std::string(what) + " '" + std::string(text) + "': too large");
      d.digits = d.digits * 10 + static_cast<unsigned>(c - '0');
      if (point) ++d.scale;
      any = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any) throw ArgumentError("malformed " + std::string(what) + " '" + std::string(text) + "': expected a number first");
  while (i < text.size() && text[i] == ' ') ++i;
  d.unit = text.substr(i);
  return d;
}

u128 powerOfTen(unsigned n) {
  u128 p = 1;
  while (n--) p *= 10;
  return p;
}

// numerator / denominator rounded to the nearest integer, as Ticks.
Ticks roundedTicks(u128 numerator, u128 denominator, std::string_view text, std::string_view what) {
  const u128 value = (numerator + denominator / 2) / denominator;
  if (value > std::numeric_limits<Ticks>::max() / 2)
    throw ArgumentError("malformed " + std::string(what) + " '" + std::string(text) + "': too large");
  return static_cast<Ticks>(value);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

Ticks parseTime(std::string_view text) {
  const Decimal d = splitNumber(trim(text), "time");
  std::uint64_t perUnit = 0;
  u128 divisor = 1;
  if (d.unit == "s") perUnit = kTicksPerSecond;
  else if (d.unit == "ms") perUnit = kTicksPerMillisecond;
  else if (d.unit == "us") perUnit = kTicksPerMicrosecond;
  else if (d.unit == "ns") perUnit = kTicksPerMicrosecond, divisor = 1000;  // 5765.76 ticks: not whole
  else if (d.unit.empty())
    throw ArgumentError("malformed time '" + std::string(text) + "': needs a unit (s, ms, us or ns)");
  else
    throw ArgumentError("malformed time '" + std::string(text) + "': unknown unit '" + std::string(d.unit) +
                        "' (s, ms, us or ns)");
  return roundedTicks(d.digits * perUnit, powerOfTen(d.scale) * divisor, text, "time");
}

Ticks parsePeriod(std::string_view text) {
  const Decimal d = splitNumber(trim(text), "frequency");
  std::uint64_t multiplier = 0;
  if (d.unit == "Hz") multiplier = 1;
  else if (d.unit == "kHz") multiplier = 1'000;
  else if (d.unit == "MHz") multiplier = 1'000'000;
  else
    throw ArgumentError("malformed frequency '" + std::string(text) + "': " +
                        (d.unit.empty() ? std::string("needs a unit") : "unknown unit '" + std::string(d.unit) + "'") +
                        " (Hz, kHz or MHz)");
  if (d.digits == 0) throw ArgumentError("malformed frequency '" + std::string(text) + "': must be above 0");
  // period = 1 / (digits / 10^scale * multiplier) s
  return roundedTicks(u128{kTicksPerSecond} * powerOfTen(d.scale), d.digits * multiplier, text, "frequency");
}

std::vector<Pa0Event> parsePa0Events(std::string_view text) {
  std::vector<Pa0Event> events;
  std::size_t start = 0;
  unsigned item = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string_view raw = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    const std::string_view part = trim(raw);
    ++item;
    auto bad = [&](const std::string& why) {
      return ArgumentError("malformed event '" + std::string(part) + "' (item " + std::to_string(item) + "): " + why);
    };
    try {
      if (part.starts_with("rise@") || part.starts_with("fall@")) {
        Pa0Event e;
        e.kind = part.starts_with("rise@") ? Pa0Event::Kind::Rise : Pa0Event::Kind::Fall;
        e.at = parseTime(part.substr(5));
        events.push_back(e);
      } else if (part.starts_with("square:")) {
        const std::string_view wave = part.substr(7);
        const std::size_t colon = wave.find(':');
        Pa0Event e;
        e.kind = Pa0Event::Kind::Square;
        e.period = parsePeriod(wave.substr(0, colon));
        e.high = e.period / 2;  // 50% unless given
        if (colon != std::string_view::npos) {
          std::string_view dutyText = trim(wave.substr(colon + 1));
          if (!dutyText.ends_with('%')) throw bad("the duty cycle needs a % sign");
          dutyText.remove_suffix(1);
          const Decimal d = splitNumber(dutyText, "duty cycle");
          if (!d.unit.empty()) throw bad("malformed duty cycle");
          const u128 percentScaled = d.digits;  // percent * 10^scale
          if (percentScaled == 0 || percentScaled >= 100 * powerOfTen(d.scale))
            throw bad("the duty cycle must lie between 0% and 100%");
          e.high = roundedTicks(u128{e.period} * percentScaled, 100 * powerOfTen(d.scale), part, "duty cycle");
        }
        if (e.high == 0 || e.high >= e.period) throw bad("the wave is too fast for the board's time");
        events.push_back(e);
      } else {
        throw bad("expected rise@TIME, fall@TIME or square:FREQ[:DUTY%]");
      }
    } catch (const ArgumentError& e) {
      const std::string message = e.what();
      if (message.starts_with("malformed event")) throw;
      throw bad(message);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return events;
}

RxBytes parseRx(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos)
    throw ArgumentError("malformed receive '" + std::string(text) + "': expected TEXT@TIME");
  RxBytes rx;
  rx.at = parseTime(text.substr(at + 1));
  const std::string_view body = text.substr(0, at);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      rx.bytes += body[i];
      continue;
    }
    if (++i == body.size()) throw ArgumentError("malformed receive '" + std::string(text) + "': a lone \\ at the end");
    switch (body[i]) {
      case 'n': rx.bytes += '\n'; break;
      case 'r': rx.bytes += '\r'; break;
      case 't': rx.bytes += '\t'; break;
      case '\\': rx.bytes += '\\'; break;
      case 'x': {
        auto hexDigit = [](char c) -> int {
          if (c >= '0' && c <= '9') return c - '0';
          if (c >= 'a' && c <= 'f') return c - 'a' + 10;
          if (c >= 'A' && c <= 'F') return c - 'A' + 10;
          return -1;
        };
        if (i + 2 >= body.size() || hexDigit(body[i + 1]) < 0 || hexDigit(body[i + 2]) < 0)
          throw ArgumentError("malformed receive '" + std::string(text) + "': \\x needs two hex digits");
        rx.bytes += static_cast<char>(hexDigit(body[i + 1]) * 16 + hexDigit(body[i + 2]));
        i += 2;
        break;
      }
      default:
        throw ArgumentError("malformed receive '" + std::string(text) + "': unknown escape \\" + std::string(1, body[i]));
    }
  }
  return rx;
}

std::string formatTime(Ticks t) {
  // Microseconds, exactly: whole milliseconds and the three digits after.
  const Ticks us = (t + kTicksPerMicrosecond / 2) / kTicksPerMicrosecond;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%llu.%03llu ms", static_cast<unsigned long long>(us / 1000),
                static_cast<unsigned long long>(us % 1000));
  return buffer;
}

}  // namespace varnock::sim::cli
