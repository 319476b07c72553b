// A tiny firmware for the core's tests: a vector table whose handlers log what they see, an idle
// loop, and routines the tests call or run to. Tests drive it by writing the variables below
// (through the board) and by pending interrupts through the NVIC's registers.
#include <stdint.h>

#define REG(address) (*(volatile uint32_t*)(address))
#define NVIC_ISPR0 REG(0xE000E200)
#define SCB_CFSR REG(0xE000ED28)
#define SCB_HFSR REG(0xE000ED2C)
#define SCB_MMFAR REG(0xE000ED34)
#define SCB_BFAR REG(0xE000ED38)
#define FAKE_LINE REG(0x40000000)  // the tests' fake device: 1 asserts its interrupt line

enum { kLogSize = 64, kExceptions = 80, kLeave = 0x100 };

// The handlers' log: an entry is the exception number, or it plus kLeave when the handler ends.
volatile uint32_t event_log[kLogSize];
volatile uint32_t event_count;
// What each handler saw on entry: EXC_RETURN in LR, the frame's address and its stacked xPSR
// and r0 (the frame is read from the main stack only).
volatile uint32_t seen_exc_return[kExceptions];
volatile uint32_t seen_frame[kExceptions];
volatile uint32_t seen_xpsr[kExceptions];
volatile uint32_t seen_r0[kExceptions];
volatile uint32_t seen_pc[kExceptions];
volatile uint32_t seen_cfsr[kExceptions];
// Set by the tests: NVIC_ISPR0 bits a handler pends when it starts; entries of a handler after
// which it releases the fake device's line (0: never).
volatile uint32_t pend_on_entry[kExceptions];
volatile uint32_t release_line_after;
volatile uint32_t entries[kExceptions];
// Set by the tests: the EXC_RETURN value a handler leaves with (0: the one it came with), and
// whether it clears EPSR.T in its frame before it returns.
volatile uint32_t exit_with[kExceptions];
volatile uint32_t clear_thumb_in_frame[kExceptions];
// Set by the tests: a word a handler tries a STREX to when it starts (0: none), and its status.
volatile uint32_t* volatile strex_on_entry;
volatile uint32_t seen_strex_status;

volatile uint32_t fault_cfsr, fault_hfsr, fault_bfar, fault_mmfar, fault_pc;
volatile uint32_t fault_again;  // the HardFault handler makes a bad access of its own
volatile uint32_t idle_count;
volatile uint32_t sp_before, sp_after;

extern uint32_t stack_top, bss_start, bss_end;
void reset_handler(void);
void handler_entry(void);
void hardfault_entry(void);

__attribute__((section(".vectors"), used)) void (*const vector_table[kExceptions])(void) = {
    [0] = (void (*)(void))&stack_top,
    [1] = reset_handler,
    [2] = handler_entry,
    [3] = hardfault_entry,
    [4 ... 6] = handler_entry,
    [11] = handler_entry,
    [14 ... 15] = handler_entry,
    [16 ... kExceptions - 1] = handler_entry,
};

static void log_event(uint32_t value) {
  uint32_t i = event_count;
  if (i < kLogSize) event_log[i] = value;
  event_count = i + 1;
}

// Every handler but HardFault's: `handler_entry` passes IPSR, LR and the frame, and returns with
// the EXC_RETURN value this gives back.
uint32_t handler_body(uint32_t exc, uint32_t exc_return, uint32_t* frame) {
  log_event(exc);
  seen_cfsr[exc] = SCB_CFSR;
  if (strex_on_entry) {
    uint32_t status;
    __asm volatile("strex %0, %1, [%2]" : "=&r"(status) : "r"(0x5555u), "r"(strex_on_entry) : "memory");
    seen_strex_status = status;
  }
  // A precise bus error stacks the load that failed: go on after it instead of retrying it.
  if (exc == 5 && (SCB_CFSR & (1u << 9))) {
    const uint16_t first = *(const volatile uint16_t*)frame[6];
    frame[6] += (first >> 11) >= 0x1D ? 4 : 2;
    SCB_CFSR = 0x8200;  // PRECISERR and BFARVALID: write 1 to clear
  }
  entries[exc]++;
  seen_exc_return[exc] = exc_return;
  seen_frame[exc] = (uint32_t)frame;
  if ((exc_return & 0x4) == 0) {
    seen_r0[exc] = frame[0];
    seen_pc[exc] = frame[6];
    seen_xpsr[exc] = frame[7];
    if (clear_thumb_in_frame[exc]) frame[7] &= ~(1u << 24);
    // INVSTATE from a frame with T clear: set it again and go back to where the frame says.
    if (exc == 6 && (SCB_CFSR & (1u << 17))) {
      frame[7] |= 1u << 24;
      SCB_CFSR = 1u << 17;
    }
  }
  if (pend_on_entry[exc]) NVIC_ISPR0 = pend_on_entry[exc];
  if (release_line_after && entries[exc] >= release_line_after) FAKE_LINE = 0;
  log_event(exc | kLeave);
  return exit_with[exc] ? exit_with[exc] : exc_return;
}

void hardfault_body(const uint32_t* frame) {
  log_event(3);
  fault_cfsr = SCB_CFSR;
  fault_hfsr = SCB_HFSR;
  fault_bfar = SCB_BFAR;
  fault_mmfar = SCB_MMFAR;
  fault_pc = frame[6];
  if (fault_again) (void)REG(0x60000000);
  for (;;) {
  }
}

void reset_handler(void) {
  for (uint32_t* p = &bss_start; p < &bss_end; ++p) *p = 0;
  for (;;) idle_count++;
}

// ---- routines the tests call

int weighted_sum(int a, int b, int c, int d) { return a + 2 * b + 3 * c + 4 * d; }

void read_nowhere(void) { (void)REG(0x60000000); }

void write_flash(void) { REG(0x08000100) = 0x12345678; }

void pend_irq(uint32_t irq) { NVIC_ISPR0 = 1u << irq; }

uint32_t touch_fake(uint32_t value) {
  FAKE_LINE = value;
  return FAKE_LINE;
}

volatile uint32_t bit_band_target;
void bit_band_write(uint32_t alias, uint32_t value) { REG(alias) = value; }
uint32_t bit_band_read(uint32_t alias) { return REG(alias); }

// Pends `irq` with the stack pointer 4 bytes off 8-byte alignment, records SP before and after.
void pend_with_odd_stack(uint32_t irq);

// Pends `irq` from Thread mode on the process stack, then goes back to the main stack.
void pend_on_process_stack(uint32_t irq, uint32_t* process_stack_top);

// Pends `irq` with PRIMASK set, then clears PRIMASK: the interrupt is taken right after the CPSIE,
// at `unmasked_here`.
void unmask_with_pending(uint32_t irq);

void spin_forever(void);
void wait_for_interrupt(void);
void undefined_instruction(void);
void marked_sequence(void);
void branch_to_even_address(void);
void execute_never(void);
void pend_pendsv(void);
uint32_t exclusive_across_interrupt(uint32_t irq, volatile uint32_t* word);
// Writes `value` to the fake device's LINE register; `after_line_write` marks the next instruction.
void write_line(uint32_t value);
void supervisor_call(void);
