#pragma once

// The wall time of the whole test suite, as `make test` runs it: ctest over the build directory.

#include <optional>
#include <string>

namespace varnock::bench {

struct SuiteTimeFigures {
  double wallSeconds = 0;
  int tests = 0;
  int failed = 0;
  bool ran = false;        // ctest started and reported a summary
  std::string logPath;     // its output
};

SuiteTimeFigures measureSuiteTime(const std::string& buildDir, unsigned jobs);

}  // namespace varnock::bench
