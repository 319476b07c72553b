#include "models/level_file.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace varnock::sim {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool parseLevel(std::string_view token, Level& level) {
  const std::string t = lower(token);
  if (t == "0" || t == "low") level = Level::Low;
  else if (t == "1" || t == "high") level = Level::High;
  else if (t == "z" || t == "float" || t == "floating") level = Level::Floating;
  else return false;
  return true;
}

}  // namespace

Ticks parseTime(std::string_view text) {
  const std::string_view s = trim(text);
  std::size_t i = 0;
  unsigned __int128 mantissa = 0;
  unsigned digits = 0;
  unsigned fractionDigits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.' && !point) {
      point = true;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      if (++digits > 30) throw std::invalid_argument("too many digits in '" + std::string(s) + "'");
      mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
      if (point) ++fractionDigits;
    } else {
      break;
    }
  }
  if (digits == 0) throw std::invalid_argument("'" + std::string(s) + "' is not a time (expected e.g. 1.5ms)");
  const std::string unit = lower(trim(s.substr(i)));
  unsigned __int128 divisor = 1;
  if (unit.empty() || unit == "s") divisor = 1;
  else if (unit == "ms") divisor = 1'000;
  else if (unit == "us") divisor = 1'000'000;
  else if (unit == "ns") divisor = 1'000'000'000;
  else throw std::invalid_argument("unknown time unit '" + unit + "' in '" + std::string(s) + "' (use s, ms, us or ns)");
  for (unsigned k = 0; k < fractionDigits; ++k) divisor *= 10;
  // ticks = mantissa / divisor seconds, rounded to the nearest tick.
  const unsigned __int128 ticks = (mantissa * kTicksPerSecond + divisor / 2) / divisor;
  if (ticks >= kNever) throw std::invalid_argument("time '" + std::string(s) + "' is too large");
  return static_cast<Ticks>(ticks);
}

std::vector<LevelChange> parseLevelFile(std::istream& in, const std::string& sourceName) {
  std::vector<LevelChange> changes;
  std::string line;
  unsigned number = 0;
  auto fail = [&](const std::string& problem) {
    throw LevelFileError(sourceName + ":" + std::to_string(number) + ": " + problem);
  };
  while (std::getline(in, line)) {
    ++number;
    std::string_view content = line;
    if (auto hash = content.find('#'); hash != std::string_view::npos) content = content.substr(0, hash);
    content = trim(content);
    if (content.empty()) continue;
    // The level is the last word; the time is everything before it ("1.5 ms 1" is allowed).
    const std::size_t split = content.find_last_of(" \t");
    if (split == std::string_view::npos) fail("expected '<time> <level>', got '" + std::string(content) + "'");
    LevelChange change{};
    if (!parseLevel(trim(content.substr(split + 1)), change.level))
      fail("unknown level '" + std::string(trim(content.substr(split + 1))) + "' (use 0, 1 or z)");
    try {
      change.when = parseTime(content.substr(0, split));
    } catch (const std::invalid_argument& e) {
      fail(e.what());
    }
    if (!changes.empty() && change.when < changes.back().when) fail("time goes backwards");
    changes.push_back(change);
  }
  return changes;
}

}  // namespace varnock::sim
