#include "suite_time.h"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "firmware_on_board.h"

namespace varnock::bench {
namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

SuiteTimeFigures measureSuiteTime(const std::string& buildDir, unsigned jobs) {
  SuiteTimeFigures f;
  f.logPath = buildDir + "/bench/suite.log";
  const std::string command = "ctest --test-dir " + quoted(buildDir) + " -j " + std::to_string(jobs) + " > " +
                              quoted(f.logPath) + " 2>&1";
  const double start = hostSecondsNow();
  (void)std::system(command.c_str());  // a failing test still gives a time; the summary says how many
  f.wallSeconds = hostSecondsNow() - start;

  std::ifstream log(f.logPath);
  std::stringstream text;
  text << log.rdbuf();
  // "100% tests passed, 0 tests failed out of 57"
  static const std::regex summary(R"((\d+)% tests passed, (\d+) tests? failed out of (\d+))");
  std::smatch m;
  const std::string all = text.str();
  if (std::regex_search(all, m, summary)) {
    f.ran = true;
    f.failed = std::stoi(m[2]);
    f.tests = std::stoi(m[3]);
  }
  return f;
}

}  // namespace varnock::bench
