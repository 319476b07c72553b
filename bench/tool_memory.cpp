#include "tool_memory.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <vector>

namespace varnock::bench {

namespace {

// The child's peak resident size in MiB (ru_maxrss of wait4, in KiB on Linux), nullopt when it
// did not run to a clean end.
std::optional<double> peakOfRun(const std::string& program, const std::string& elf, double seconds) {
  const std::string duration = std::to_string(static_cast<long long>(seconds * 1000)) + "ms";
  std::vector<std::string> args = {program, "--pa0", "rise@50ms", "--for", duration, "--no-progress", elf};
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

ToolMemoryFigures measureToolMemory(const std::string& varnockSim, const std::string& elf, double shortSeconds,
                                    double longSeconds, double targetSeconds) {
  ToolMemoryFigures f;
  f.shortSeconds = shortSeconds;
  f.longSeconds = longSeconds;
  f.targetSeconds = targetSeconds;
  const auto a = peakOfRun(varnockSim, elf, shortSeconds);
  const auto b = peakOfRun(varnockSim, elf, longSeconds);
  if (!a || !b) {
    f.problem = varnockSim + " did not complete a reporting run";
    return f;
  }
  f.shortPeakMiB = *a;
  f.longPeakMiB = *b;
  return f;
}

}  // namespace varnock::bench
