#include "host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace varnock::bench {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Closes what it holds on every exit path.
struct Descriptor {
  int fd = -1;
  ~Descriptor() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Milliseconds poll() may wait for output before the deadline passes; -1 without one.
int pollWait(Clock::time_point start, std::optional<double> deadlineSeconds) {
  if (!deadlineSeconds) return -1;
  const double left = *deadlineSeconds - secondsSince(start);
  return left <= 0 ? 0 : static_cast<int>(std::ceil(left * 1000));
}

}  // namespace

std::optional<std::string> findOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream directories(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    const std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

ProcessRun runProcess(const std::string& path, const std::vector<std::string>& arguments,
                      std::optional<double> deadlineSeconds) {
  ProcessRun run;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return run;
  Descriptor readEnd{ends[0]}, writeEnd{ends[1]};

  // The child's descriptors: 0 from /dev/null, 1 and 2 into the pipe; the pipe's own ends close
  // at exec (O_CLOEXEC), the duplicates stay.
  SpawnActions spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.fd, STDERR_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const Clock::time_point start = Clock::now();
  pid_t child = 0;
  if (posix_spawn(&child, path.c_str(), &spawn.actions, nullptr, argv.data(), environ) != 0) return run;
  run.started = true;
  writeEnd.reset();  // so that the read sees end-of-file when the child's copies close

  // Read until the child closes its output (it exits), killing it when the deadline passes.
  char buffer[4096];
  for (;;) {
    pollfd ready{readEnd.fd, POLLIN, 0};
    const int n = poll(&ready, 1, pollWait(start, deadlineSeconds));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      kill(child, SIGKILL);
      run.killed = true;
      break;
    }
    const ssize_t got = read(readEnd.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(got));
  }

  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  run.hostSeconds = secondsSince(start);
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace varnock::bench
