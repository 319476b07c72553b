#pragma once

// A program run as a child process of the benchmark, started directly (posix_spawn, no shell) and
// timed on the monotonic clock from the spawn to its exit.

#include <optional>
#include <string>
#include <vector>

namespace varnock::bench {

struct ProcessRun {
  bool started = false;      // false: the program could not be spawned (the rest is empty)
  int exitStatus = -1;       // its exit status; -1 when a signal ended it
  bool killed = false;       // it outlived its deadline and was killed
  double hostSeconds = 0;    // from the spawn to the exit
  std::string output;        // what it wrote on stdout and stderr, interleaved
  bool exitedWith(int status) const { return started && !killed && exitStatus == status; }
};

// The first executable named `program` in a directory of $PATH, as execvp would find it.
std::optional<std::string> findOnPath(const std::string& program);

// Runs `path` with `arguments` (argv[1] on), stdin from /dev/null, stdout and stderr captured.
// With a deadline, a child still running that many host seconds after the spawn is killed: a
// guard for the benchmark against a child that hangs, not a measure.
ProcessRun runProcess(const std::string& path, const std::vector<std::string>& arguments,
                      std::optional<double> deadlineSeconds = std::nullopt);

}  // namespace varnock::bench
