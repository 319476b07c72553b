// Probes of the exception model, run from reset one after another on the board and on QEMU's
// M-profile model alike: faults of every kind, with and without their own handlers, escalation,
// SVC, tail-chaining, nesting and priorities, BASEPRI, illegal exception returns and a frame with
// EPSR.T clear. Every exception handler appends a record of what the architecture lets it see
// (probe_log); the thread appends markers between the steps. At the end (probes_done) the log is
// written out through semihosting (QEMU) and the program exits; the board reads it from memory.
//
// A record is 16 words: the exception number (0xE000 | IPSR) or a marker (0x7000 | step), LR at
// entry (EXC_RETURN), the frame's address, the frame (r0-r3, r12, lr, return address, xPSR),
// CFSR, HFSR, MMFAR and BFAR (0 unless their VALID bits are set) and the active exceptions
// (SHCSR's active bits, IABR0 in bits 31:16).
#include <stdint.h>

#define REG(address) (*(volatile uint32_t*)(address))
#define NVIC_ISER0 REG(0xE000E100)
#define NVIC_ICER0 REG(0xE000E180)
#define NVIC_ISPR0 REG(0xE000E200)
#define NVIC_ICPR0 REG(0xE000E280)
#define NVIC_IABR0 REG(0xE000E300)
#define NVIC_IPR(n) (*(volatile uint8_t*)(0xE000E400 + (n)))
#define SCB_ICSR REG(0xE000ED04)
#define SCB_AIRCR REG(0xE000ED0C)
#define SCB_CCR REG(0xE000ED14)
#define SCB_SHPR3 REG(0xE000ED20)
#define SCB_SHCSR REG(0xE000ED24)
#define SCB_CFSR REG(0xE000ED28)
#define SCB_HFSR REG(0xE000ED2C)
#define SCB_MMFAR REG(0xE000ED34)
#define SCB_BFAR REG(0xE000ED38)

enum {
  kWords = 16,
  kRecords = 96,
  kExceptions = 32,
  kThumb = 1u << 24,
  kItOrIci = 0x0600FC00u,
  kInvPc = 1u << 18,
  kImprecise = 1u << 10,
  kMmarValid = 1u << 7,
  kBfarValid = 1u << 15,
  kFaultsEnabled = 0x70000u,  // SHCSR MEMFAULTENA, BUSFAULTENA, USGFAULTENA
  kPendSvSet = 1u << 28,
};

volatile uint32_t probe_log[kRecords][kWords];
volatile uint32_t probe_records;
// What a handler does besides recording, per exception: the NVIC_ISPR0 bits it pends, the
// EXC_RETURN it leaves with (0: its own), whether it clears T in its frame.
volatile uint32_t pend_on_entry[kExceptions];
volatile uint32_t exit_with[kExceptions];
volatile uint32_t clear_thumb[kExceptions];

extern uint32_t stack_top;
void reset_handler(void);
void exception_entry(void);
void probes_done(void);

__attribute__((section(".vectors"), used)) void (*const vector_table[kExceptions])(void) = {
    [0] = (void (*)(void))&stack_top,
    [1] = reset_handler,
    [2 ... kExceptions - 1] = exception_entry,
};

static volatile uint32_t* next_record(uint32_t tag) {
  uint32_t i = probe_records;
  if (i >= kRecords) i = kRecords - 1;  // (the last one is overwritten rather than run past)
  probe_records = i + 1;
  volatile uint32_t* r = probe_log[i];
  for (unsigned w = 0; w < kWords; ++w) r[w] = 0;
  r[0] = tag;
  return r;
}

static void mark(uint32_t step, uint32_t value) {
  volatile uint32_t* r = next_record(0x7000 | step);
  r[1] = value;
}

// Pends the NVIC_ISPR0 bits with PRIMASK set, then clears it: whatever may pre-empt is taken
// right after the CPSIE, on the board and on QEMU alike (QEMU takes an interrupt pended by a
// store at the end of its translation block, which the architecture allows: only a context
// synchronizing change of the masks says where).
void pend(uint32_t bits);

uint32_t on_exception(uint32_t ipsr, uint32_t exc_return, uint32_t* frame) {
  const uint32_t cfsr = SCB_CFSR;
  volatile uint32_t* r = next_record(0xE000 | ipsr);
  r[1] = exc_return;
  r[2] = (uint32_t)frame;
  for (unsigned w = 0; w < 8; ++w) r[3 + w] = frame[w];
  r[11] = cfsr;
  r[12] = SCB_HFSR;
  r[13] = (cfsr & kMmarValid) ? SCB_MMFAR : 0;
  r[14] = (cfsr & kBfarValid) ? SCB_BFAR : 0;
  r[15] = (SCB_SHCSR & 0xFFF) | NVIC_IABR0 << 16;

  if (ipsr >= 3 && ipsr <= 6) {
    // A fault: back to where the probe goes on, in Thumb state, out of any IT block; its status
    // cleared (write 1 to clear). A fault that stacks the faulting instruction's own address (a
    // precise one) resumes at the return address of the probe's trigger, a leaf function whose
    // LR the frame holds; INVPC and an imprecise bus error return where the frame says.
    if (!(cfsr & kInvPc) && (cfsr & ~kImprecise)) frame[6] = frame[5] & ~1u;
    frame[7] = (frame[7] | kThumb) & ~kItOrIci;
    SCB_CFSR = cfsr;
    SCB_HFSR = SCB_HFSR;
  }
  if (ipsr < kExceptions) {
    if (pend_on_entry[ipsr]) pend(pend_on_entry[ipsr]);
    if (clear_thumb[ipsr]) frame[7] &= ~kThumb;
    if (exit_with[ipsr]) return exit_with[ipsr];
  }
  // An illegal EXC_RETURN brought us here (INVPC, LR that value): leave for the thread through the
  // frame that is there, the probes' only context.
  if (ipsr >= 3 && ipsr <= 6 && (cfsr & kInvPc)) return 0xFFFFFFF9u;
  return exc_return;
}

// ---- triggers (exception_probes_asm.S): each makes one exception and returns
void undefined_instruction(void);
void branch_to_even_address(void);
void coprocessor_instruction(void);
void unaligned_load_dual(uint32_t address);
void unaligned_load(uint32_t address);
uint32_t divide(uint32_t a, uint32_t b);
uint32_t load_from(uint32_t address);
void store_to(uint32_t address);
void branch_to(uint32_t address);
void supervisor_call(void);
void pend_pendsv(void);

static void reset_state(void) {
  for (unsigned n = 0; n < kExceptions; ++n) pend_on_entry[n] = exit_with[n] = clear_thumb[n] = 0;
  SCB_AIRCR = 0x05FA0000;  // PRIGROUP 0
  NVIC_ICER0 = 0xF;
  NVIC_ICPR0 = 0xF;
  for (unsigned n = 0; n < 4; ++n) NVIC_IPR(n) = 0;
  SCB_SHPR3 = 0;
  __asm volatile("msr basepri, %0" ::"r"(0));
}

void run_probes(void) {
  SCB_CCR |= 1u << 9;  // STKALIGN: 8-byte aligned frames, whatever the reset value
  SCB_CFSR = 0xFFFFFFFF;
  SCB_HFSR = 0xFFFFFFFF;
  reset_state();

  // 1. Faults with their own handlers disabled: escalated to HardFault (FORCED).
  mark(1, 0);
  undefined_instruction();
  load_from(0x60000000);

  // 2. Each fault with its own handler.
  SCB_SHCSR = kFaultsEnabled;
  mark(2, 0);
  undefined_instruction();       // UNDEFINSTR
  branch_to_even_address();      // INVSTATE at the target
  coprocessor_instruction();     // NOCP
  unaligned_load_dual(0x20000102);  // UNALIGNED, whatever UNALIGN_TRP
  SCB_CCR |= 1u << 3;            // UNALIGN_TRP
  unaligned_load(0x20000102);
  SCB_CCR &= ~(1u << 3);
  SCB_CCR |= 1u << 4;            // DIV_0_TRP
  mark(3, divide(7, 0));         // DIVBYZERO
  SCB_CCR &= ~(1u << 4);
  mark(4, divide(7, 0));         // no trap: 0
  mark(5, load_from(0x60000000));  // PRECISERR, BFAR
  store_to(0x60000000);          // a buffered store's bus error
  branch_to(0x60000001);         // IBUSERR: a fetch where nothing answers
  branch_to(0xE0000001);         // IACCVIOL: a fetch from the execute-never system region
  SCB_SHCSR = 0;

  // 3. SVC.
  mark(6, 0);
  supervisor_call();

  // 4. Two interrupts of one priority pending at once: the second tail-chains on the first's frame.
  mark(7, 0);
  NVIC_IPR(0) = 0x80;
  NVIC_IPR(1) = 0x80;
  NVIC_ISER0 = 0x3;
  pend(0x3);
  mark(8, 0);

  // 5. Nesting: IRQ 0 (0x80) pends IRQ 1 (0x40), which pre-empts it; then IRQ 1 (0x40) pends IRQ 2
  //    (0xC0), which waits for both.
  reset_state();
  NVIC_IPR(0) = 0x80;
  NVIC_IPR(1) = 0x40;
  NVIC_IPR(2) = 0xC0;
  NVIC_ISER0 = 0x7;
  pend_on_entry[16] = 1u << 1;
  pend_on_entry[17] = 1u << 2;
  pend(0x1);
  mark(9, 0);

  // 6. PRIGROUP 5 (groups of 0x40): IRQ 1 at 0x40 pended by IRQ 0 at 0x60, the same group, waits.
  reset_state();
  SCB_AIRCR = 0x05FA0500;
  NVIC_IPR(0) = 0x60;
  NVIC_IPR(1) = 0x40;
  NVIC_ISER0 = 0x3;
  pend_on_entry[16] = 1u << 1;
  pend(0x1);
  mark(10, 0);

  // 7. BASEPRI 0x60 under PRIGROUP 5 holds back IRQ 0 at 0x50 (its group, 0x40, is not higher);
  //    0x80 does not.
  reset_state();
  SCB_AIRCR = 0x05FA0500;
  NVIC_IPR(0) = 0x50;
  NVIC_ISER0 = 0x1;
  __asm volatile("msr basepri, %0" ::"r"(0x60) : "memory");
  pend(0x1);  // (held back by BASEPRI after the CPSIE too)
  mark(11, 0);
  __asm volatile("msr basepri, %0" ::"r"(0x80) : "memory");
  mark(12, 0);

  // 8. Illegal exception returns from PendSV, taken by the UsageFault, and a frame with T clear.
  reset_state();
  SCB_SHCSR = kFaultsEnabled;
  SCB_SHPR3 = 0x00F00000;  // PendSV 0xF0
  exit_with[14] = 0xFFFFFFF5;
  pend_pendsv();
  mark(13, 0);
  exit_with[14] = 0xFFFFFFF1;  // Handler mode with nothing else active
  pend_pendsv();
  mark(14, 0);
  exit_with[14] = 0;
  clear_thumb[14] = 1;
  pend_pendsv();
  mark(15, 0);
  reset_state();
  SCB_SHCSR = 0;

  probes_done();
}
