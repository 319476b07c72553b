#include "gdb/server.h"

namespace varnock::sim::gdb {

namespace {

using namespace std::chrono_literals;

const char* describe(SessionEnd end) {
  switch (end) {
    case SessionEnd::Detached: return "debugger detached; the board runs on";
    case SessionEnd::Killed: return "debugger killed the session; the board stays halted";
    case SessionEnd::Disconnected: return "debugger connection dropped; the board stays halted";
    case SessionEnd::Stopped: return "stopped while a debugger was attached";
  }
  return "";
}

}  // namespace

unsigned serveDebuggers(DebugTarget& target, TcpListener& listener, const ServerOptions& options) {
  bool running = false;
  unsigned served = 0;
  while (!options.sessions || served < *options.sessions) {
    // A free-running target runs slice by slice, with a look for a new debugger after each.
    auto [client, interrupted] = listener.accept(running ? std::optional(0ms) : std::nullopt);
    if (interrupted) break;
    if (!client) {
      if (!running) continue;  // a connection that failed while being accepted
      const StopEvent e = target.resume();
      if (e.reason == StopEvent::Reason::Interrupted) break;
      if (e.reason != StopEvent::Reason::None) running = false;  // it cannot go on by itself
      continue;
    }
    ++served;
    if (options.log) *options.log << "varnock-sim: gdb connected\n" << std::flush;
    const SessionEnd end = GdbSession(target, *client, options.session).run();
    if (options.log) *options.log << "varnock-sim: " << describe(end) << '\n' << std::flush;
    if (end == SessionEnd::Stopped) break;
    running = end == SessionEnd::Detached;
  }
  return served;
}

}  // namespace varnock::sim::gdb
