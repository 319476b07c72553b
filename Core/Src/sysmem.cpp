// Heap growth for the run-time library's allocator.
#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {

// Link-time symbols; only their addresses carry meaning.
extern uint8_t _end;            // first heap byte, past .bss
extern uint8_t _estack;         // top of RAM, initial main stack pointer
extern uint8_t _Min_Stack_Size; // size of the stack region the heap must not reach

// Current end of the heap; null until the first call.
// Named explicitly: a static variable would otherwise get a C++-mangled symbol.
static uint8_t *__sbrk_heap_end __asm__("__sbrk_heap_end");

// Moves the heap end by `incr` and returns the old end. The new end must stay within _end and the
// heap limit, the bottom of the reserved stack region; the bounds are compared as distances, so a
// request that would wrap the address space is refused rather than granted.
void *_sbrk(ptrdiff_t incr)
{
  const uintptr_t heap_start = reinterpret_cast<uintptr_t>(&_end);
  const uintptr_t heap_limit =
      reinterpret_cast<uintptr_t>(&_estack) - reinterpret_cast<uintptr_t>(&_Min_Stack_Size);
  if (__sbrk_heap_end == nullptr) {
    __sbrk_heap_end = &_end;
  }
  const uintptr_t end = reinterpret_cast<uintptr_t>(__sbrk_heap_end);
  // 0 - incr as unsigned is the magnitude of a negative incr, PTRDIFF_MIN included.
  const bool fits = incr >= 0 ? static_cast<uintptr_t>(incr) <= heap_limit - end
                              : 0U - static_cast<uintptr_t>(incr) <= end - heap_start;
  if (!fits) {
    errno = ENOMEM;
    return reinterpret_cast<void *>(-1);
  }
  uint8_t *const previous_end = __sbrk_heap_end;
  __sbrk_heap_end += incr;
  return previous_end;
}

} // extern "C"
