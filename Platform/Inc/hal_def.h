// Types shared by every platform module: call status and the handle lock.
#pragma once

#include <cstdint>

extern "C" {

enum HAL_StatusTypeDef : uint32_t {
  HAL_OK = 0x00U,
  HAL_ERROR = 0x01U,
  HAL_BUSY = 0x02U,
  HAL_TIMEOUT = 0x03U,
};

// Without a real-time kernel a handle's lock is a plain flag: it keeps a second caller from
// reconfiguring a peripheral while a call on the same handle is under way.
enum HAL_LockTypeDef : uint8_t {
  HAL_UNLOCKED = 0x00U,
  HAL_LOCKED = 0x01U,
};

// Takes the lock; false when it is already held.
static inline bool hal_lock(HAL_LockTypeDef &lock)
{
  if (lock == HAL_LOCKED) {
    return false;
  }
  lock = HAL_LOCKED;
  return true;
}

static inline void hal_unlock(HAL_LockTypeDef &lock) { lock = HAL_UNLOCKED; }

// A call that returns no status stops here when it is asked for something it does not offer,
// instead of configuring the device into something nobody asked for. It masks interrupts and
// loops for good, as Error_Handler does; a debugger halted here finds the call one frame up.
// Never inlined, so one breakpoint catches every refused request.
[[noreturn, gnu::noinline]] void HAL_AssertionFailed(void);

// Stops in HAL_AssertionFailed unless `offered` holds.
static inline void hal_require(bool offered)
{
  if (!offered) {
    HAL_AssertionFailed();
  }
}

} // extern "C"
