#include "models/level_file.h"

#include <cctype>

namespace varnock::sim {

bool parseLevel(std::string_view token, Level& level) {
  std::string t(trimmed(token));
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "0" || t == "low") level = Level::Low;
  else if (t == "1" || t == "high") level = Level::High;
  else if (t == "z" || t == "float" || t == "floating") level = Level::Floating;
  else return false;
  return true;
}

std::vector<LevelChange> parseLevelFile(std::istream& in, const std::string& sourceName) {
  std::vector<LevelChange> changes;
  std::string line;
  std::size_t number = 0;
  std::size_t total = 0;
  auto fail = [&](const std::string& problem) {
    throw LevelFileError(sourceName + ":" + std::to_string(number) + ": " + problem);
  };
  // Reads one line without ever holding more than the longest allowed one.
  auto nextLine = [&]() -> bool {
    line.clear();
    std::streambuf* buffer = in.rdbuf();
    for (;;) {
      const int c = buffer->sbumpc();
      if (c == std::char_traits<char>::eof()) return !line.empty();
      if (++total > kLevelFileMaxBytes)
        throw LevelFileError(sourceName + ": larger than " + std::to_string(kLevelFileMaxBytes >> 20) + " MiB");
      if (c == '\n') return true;
      if (line.size() == kLevelFileMaxLine) {
        ++number;
        fail("line longer than " + std::to_string(kLevelFileMaxLine) + " bytes");
      }
      line.push_back(static_cast<char>(c));
    }
  };
  while (nextLine()) {
    ++number;
    std::string_view content = line;
    if (auto hash = content.find('#'); hash != std::string_view::npos) content = content.substr(0, hash);
    content = trimmed(content);
    if (content.empty()) continue;
    // The level is the last word; the time is everything before it ("1.5 ms 1" is allowed).
    const std::size_t split = content.find_last_of(" \t");
    if (split == std::string_view::npos) fail("expected '<time> <level>', got " + quote(content));
    LevelChange change{};
    const std::string_view levelText = trimmed(content.substr(split + 1));
    if (!parseLevel(levelText, change.level)) fail("unknown level " + quote(levelText) + " (use 0, 1 or z)");
    const std::string_view timeText = trimmed(content.substr(0, split));
    try {
      change.when = parseTime(timeText);
    } catch (const TimeSyntaxError& e) {
      fail("malformed time " + quote(timeText) + ": " + e.what());
    }
    if (!changes.empty() && change.when < changes.back().when) fail("time goes backwards");
    changes.push_back(change);
  }
  return changes;
}

}  // namespace varnock::sim
