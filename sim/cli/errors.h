#pragma once

// The two kinds of failure varnock-sim reports in one line on stderr, besides an expectation.

#include <stdexcept>

namespace varnock::sim::cli {

// Bad input (an option, a file, a port that cannot be had): exit 2.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The simulator could not do its job (a write that failed, a full disk): exit 3.
class InternalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace varnock::sim::cli
