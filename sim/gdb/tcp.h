#pragma once

// Loopback TCP for the GDB server: a listening socket on 127.0.0.1 and the connection it accepts.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gdb/connection.h"

namespace varnock::sim::gdb {

class TcpConnection final : public Connection {
 public:
  explicit TcpConnection(int fd) : fd_(fd) {}
  ~TcpConnection() override;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  Received receive(std::optional<std::chrono::milliseconds> timeout) override;
  bool send(std::string_view bytes) override;

 private:
  int fd_;
};

class TcpListener {
 public:
  // Listens on 127.0.0.1:port (0: a free port the system picks). Throws std::system_error.
  explicit TcpListener(std::uint16_t port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  struct Accepted {
    std::unique_ptr<TcpConnection> connection;  // nullptr if none came
    bool interrupted = false;                   // a signal handler ran while waiting
  };
  // The next client, waiting at most `timeout` (nullopt: without limit).
  Accepted accept(std::optional<std::chrono::milliseconds> timeout);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Ctrl-C on the simulator. The handler's halt request can arrive while a packet is being served,
// outside any wait: it is kept here until cleared, and every wait of this file (a debugger's next
// packet, the next connection) returns at once as interrupted while it is set.
void signalInterrupt();  // async-signal-safe
void clearInterrupt();
bool interruptSignalled();

// Connects to 127.0.0.1:port, for tests and tools; nullptr on failure.
std::unique_ptr<TcpConnection> connectToLoopback(std::uint16_t port);

}  // namespace varnock::sim::gdb
