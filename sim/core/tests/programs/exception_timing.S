// Programs that time the board's exception paths from the inside, as one checks a chip: with
// SysTick's current value (VAL) and DWT_CYCCNT. The board calls one probe at a time; each leaves
// its figures in the variables at the end.
//
//   time_ldm, time_push_pop, time_udiv, time_umlal, time_adds (r0: SysTick's RELOAD)
//       a long run of one instruction with SysTick set to wrap RELOAD + 1 cycles after its
//       start; SysTick's handler reads VAL at its first instruction (r12 holds VAL's address),
//       so that the cycles from the pend to the handler follow; it records the stacked PC and
//       xPSR. Calling with RELOAD, RELOAD + 1, ... moves the pend over every cycle of one of
//       the instructions. Before SysTick starts, the probe times 8 of its instructions with
//       CYCCNT (instruction_cycles: eight times the cost of one).
//   pend_then_time (r0: 1 for IRQ 0 enabled, 0 for not), enable_then_time,
//   unmask_then_time, lower_basepri_then_time
//       reads CYCCNT, makes IRQ 0 due with one instruction (a store to ISPR, a store to ISER,
//       CPSIE, MSR BASEPRI), reads CYCCNT again at the next instruction; IRQ 0's handler reads
//       it at its first: before_cycles, after_cycles, handler_cycles.
//   return_then_time, tail_chain_then_time
//       IRQ 0 taken; it reads CYCCNT into r4 at its last instruction before BX LR. Then either
//       the thread reads it at the instruction returned to, or IRQ 1 (pending, same priority)
//       reads it at its first: before_cycles, after_cycles or handler_cycles.
//   late_arrival (r0: SysTick's RELOAD)
//       pends PendSV (priority 0xF0) and has SysTick (priority 0) wrap about then; SysTick's
//       handler reads VAL as above; order records the handlers in the order they ran. (A RELOAD
//       below 14 wraps again before the handler has switched SysTick off.)
    .syntax unified
    .thumb

    .equ SYST_CSR, 0xE000E010
    .equ SYST_CVR, 0xE000E018
    .equ NVIC_ISER0, 0xE000E100
    .equ NVIC_ICER0, 0xE000E180
    .equ NVIC_ISPR0, 0xE000E200
    .equ NVIC_ICPR0, 0xE000E280
    .equ NVIC_IPR0, 0xE000E400
    .equ SCB_ICSR, 0xE000ED04
    .equ SCB_SHPR3, 0xE000ED20
    .equ DEMCR, 0xE000EDFC
    .equ DWT_CTRL, 0xE0001000
    .equ DWT_CYCCNT, 0xE0001004

    .section .vectors, "a"
    .word stack_top
    .word reset_handler
    .rept 12                // NMI to 13
    .word unexpected
    .endr
    .word pendsv_handler    // 14
    .word systick_handler   // 15
    .word irq0_handler      // IRQ 0
    .word irq1_handler      // IRQ 1

    .text
    .global reset_handler, unexpected
    .type reset_handler, %function
reset_handler:
    b .
    .type unexpected, %function
unexpected:
    b .

// Appends exception number r0 to `order` (a byte each, the first in the lowest byte).
    .type log_order, %function
log_order:
    ldr r1, =order
    ldr r2, [r1, #4]        // bytes so far
    strb r0, [r1, r2]
    adds r2, #1
    str r2, [r1, #4]
    bx lr

// DWT_CYCCNT on: DEMCR.TRCENA, DWT_CTRL.CYCCNTENA. r11 = &DWT_CYCCNT afterwards.
    .macro cycle_counter_on
    ldr r1, =DEMCR
    ldr r2, [r1]
    orr r2, r2, #0x01000000
    str r2, [r1]
    ldr r1, =DWT_CTRL
    ldr r2, [r1]
    orr r2, r2, #1
    str r2, [r1]
    ldr r11, =DWT_CYCCNT
    .endm

// ---- SysTick in the middle of a run of one instruction

// SysTick on with RELOAD r0, counting the core clock, its VAL cleared: it wraps (reaches 0 and
// pends) RELOAD + 1 cycles after the store that enables it. r12 = &VAL for the handler.
    .macro start_systick
    ldr r12, =SYST_CVR
    ldr r3, =SYST_CSR
    str r0, [r3, #4]        // RELOAD
    movs r2, #0
    str r2, [r12]           // VAL: cleared
    movs r2, #7             // ENABLE, TICKINT, CLKSOURCE
    str r2, [r3]
    .endm

// The cycles of 8 of `insn` into instruction_cycles: CYCCNT over 16 of them less CYCCNT over 8
// (what the readings cost themselves drops out). Then SysTick, and 48 more.
    .macro timed_run insn:vararg
    nop                     // (each reading follows the same kind of instruction)
    ldr r12, [r11]
    .rept 8
    \insn
    .endr
    ldr r3, [r11]
    subs r3, r3, r12
    ldr r2, =instruction_cycles
    str r3, [r2]
    nop
    ldr r12, [r11]
    .rept 16
    \insn
    .endr
    ldr r3, [r11]
    subs r3, r3, r12
    ldr r2, =instruction_cycles
    ldr r12, [r2]
    subs r3, r3, r12
    str r3, [r2]
    start_systick
    .rept 48
    \insn
    .endr
    .endm

    .global time_ldm
    .type time_ldm, %function
time_ldm:
    push {r4-r11, lr}
    cycle_counter_on
    ldr r1, =block
    timed_run ldmia.w r1, {r2-r9}   // 1 + 8 cycles
    pop {r4-r11, pc}

    .macro push_then_pop
    push.w {r2-r10}         // 1 + 9 cycles
    pop.w {r2-r10}          // 1 + 9 cycles
    .endm

    .global time_push_pop
    .type time_push_pop, %function
time_push_pop:
    push {r4-r11, lr}
    cycle_counter_on
    timed_run push_then_pop
    pop {r4-r11, pc}

    .global time_udiv
    .type time_udiv, %function
time_udiv:
    push {r4-r11, lr}
    cycle_counter_on
    mvn r5, #0
    movs r6, #1
    timed_run udiv r4, r5, r6   // a 32-bit quotient
    pop {r4-r11, pc}

    .global time_umlal
    .type time_umlal, %function
time_umlal:
    push {r4-r11, lr}
    cycle_counter_on
    movs r6, #3
    mvn r7, #0              // a multiplier of 32 significant bits: the longest
    timed_run umlal r4, r5, r6, r7
    pop {r4-r11, pc}

    .global time_adds
    .type time_adds, %function
time_adds:
    push {r4-r11, lr}
    cycle_counter_on
    timed_run adds r4, r4, #1
    pop {r4-r11, pc}

    .type systick_handler, %function
systick_handler:
    ldr r0, [r12]           // VAL, at the handler's first instruction
    movs r1, #0
    str r1, [r12, #-8]      // CSR: off before the next wrap, one interrupt a probe
    ldr r1, =sampled_value
    str r0, [r1]
    ldr r0, [sp, #24]       // the stacked return address
    str r0, [r1, #4]
    ldr r0, [sp, #28]       // the stacked xPSR
    str r0, [r1, #8]
    push {r4, lr}
    movs r0, #15
    bl log_order
    pop {r4, pc}

    .type pendsv_handler, %function
pendsv_handler:
    push {r4, lr}
    movs r0, #14
    bl log_order
    pop {r4, pc}

// ---- IRQ 0 made due by one instruction

// IRQ 0 at priority 0x80, pending cleared; enabled if r0 is 1.
    .macro irq0_ready
    ldr r1, =NVIC_IPR0
    movs r2, #0x80
    strb r2, [r1]
    ldr r1, =NVIC_ICPR0
    movs r2, #3
    str r2, [r1]            // IRQ 0 and 1 not pending
    ldr r1, =NVIC_ICER0
    str r2, [r1]
    cbz r0, 1f
    ldr r1, =NVIC_ISER0
    movs r2, #1
    str r2, [r1]
1:
    .endm

// Stores the CYCCNT values r5 (before) and r6 (after) and returns.
    .macro store_times
    ldr r1, =before_cycles
    str r5, [r1]
    str r6, [r1, #4]
    pop {r4-r11, pc}
    .endm

// r0 1: IRQ 0 becomes due at the timed instruction; 0: the same instructions, and it never does.
    .global pend_then_time
    .type pend_then_time, %function
pend_then_time:
    push {r4-r11, lr}
    cycle_counter_on
    irq0_ready              // enabled only with r0 1
    ldr r1, =NVIC_ISPR0
    movs r2, #1
    ldr r5, [r11]
    str r2, [r1]            // IRQ 0 pending
    ldr r6, [r11]
    store_times

    .global enable_then_time
    .type enable_then_time, %function
enable_then_time:
    push {r4-r11, lr}
    cycle_counter_on
    mov r7, r0
    movs r0, #0
    irq0_ready
    ldr r1, =NVIC_ISPR0
    str r7, [r1]            // pending only with r0 1
    ldr r1, =NVIC_ISER0
    movs r2, #1
    ldr r5, [r11]
    str r2, [r1]            // IRQ 0 enabled
    ldr r6, [r11]
    store_times

    .global unmask_then_time
    .type unmask_then_time, %function
unmask_then_time:
    push {r4-r11, lr}
    cycle_counter_on
    mov r7, r0
    movs r0, #1
    irq0_ready
    cpsid i
    ldr r1, =NVIC_ISPR0
    str r7, [r1]            // pending only with r0 1, held back by PRIMASK
    ldr r5, [r11]
    cpsie i
    ldr r6, [r11]
    store_times

    .global lower_basepri_then_time
    .type lower_basepri_then_time, %function
lower_basepri_then_time:
    push {r4-r11, lr}
    cycle_counter_on
    mov r7, r0
    movs r0, #1
    irq0_ready
    movs r2, #0x40
    msr basepri, r2         // IRQ 0 (0x80) held back
    ldr r1, =NVIC_ISPR0
    str r7, [r1]            // pending only with r0 1
    movs r2, #0
    ldr r5, [r11]
    msr basepri, r2         // BASEPRI 0: masks nothing
    ldr r6, [r11]
    store_times

    .type irq0_handler, %function
irq0_handler:
    ldr r0, [r11]           // CYCCNT at the handler's first instruction
    ldr r1, =handler_cycles
    str r0, [r1]
    ldr r4, [r11]           // CYCCNT at its last instruction before the return
    bx lr

    .type irq1_handler, %function
irq1_handler:
    ldr r0, [r11]           // CYCCNT at the handler's first instruction
    ldr r1, =handler_cycles
    str r0, [r1]
    bx lr

// ---- return and tail-chain

// IRQ 0 and 1 at the same priority; IRQ 0 taken at once, IRQ 1 pending too when r0 is 1.
    .global return_then_time
    .type return_then_time, %function
return_then_time:
    push {r4-r11, lr}
    cycle_counter_on
    mov r7, r0
    movs r0, #1
    irq0_ready
    ldr r1, =NVIC_IPR0
    movs r2, #0x80
    strb r2, [r1, #1]       // IRQ 1 at IRQ 0's priority
    ldr r1, =NVIC_ISER0
    movs r2, #3
    str r2, [r1]
    cpsid i
    ldr r1, =NVIC_ISPR0
    movs r2, #1             // IRQ 0
    cmp r7, #0
    it ne
    movne r2, #3            // IRQ 0 and 1
    str r2, [r1]
    cpsie i                 // IRQ 0 taken here (and IRQ 1 tail-chained after it)
    ldr r6, [r11]           // the instruction returned to
    mov r5, r4              // IRQ 0's last reading
    store_times

// ---- late arrival

    .global late_arrival
    .type late_arrival, %function
late_arrival:
    push {r4-r11, lr}
    ldr r1, =SCB_SHPR3
    mov r2, #0x00F00000     // SysTick 0, PendSV 0xF0
    str r2, [r1]
    ldr r1, =order
    movs r2, #0
    str r2, [r1]
    str r2, [r1, #4]
    ldr r4, =SCB_ICSR
    mov r5, #0x10000000     // PENDSVSET
    start_systick
    .rept 16
    nop
    .endr
    str r5, [r4]            // PendSV pending: its entry starts right after this store
    .rept 48
    nop
    .endr
    pop {r4-r11, pc}

    .ltorg

    .bss
    .align 3
    .global block, instruction_cycles, sampled_value, sampled_pc, sampled_xpsr, order, order_bytes
    .global before_cycles, after_cycles, handler_cycles
block:
    .space 64
instruction_cycles:
    .space 4
sampled_value:
    .space 4
sampled_pc:
    .space 4
sampled_xpsr:
    .space 4
order:
    .space 4
order_bytes:
    .space 4
before_cycles:
    .space 4
after_cycles:
    .space 4
handler_cycles:
    .space 4
