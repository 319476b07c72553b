// Exception return, seen from the code an exception interrupts. check_return fills r0-r3, r12, LR
// and the APSR flags from thread_values, pends an exception (the register and value it is given)
// and, once the handler has returned, stores what it finds in those registers to seen_after. The
// handler loads handler_values into the same registers before it returns, so a register that the
// return does not restore from the frame shows the handler's value.
    .syntax unified
    .thumb

    .section .vectors, "a"
    .word stack_top
    .word reset_handler
    .rept 12
    .word unexpected_exception   // NMI .. exception 13
    .endr
    .word clobbering_handler     // PendSV
    .word unexpected_exception   // SysTick
    .word clobbering_handler     // IRQ 0
    .rept 15
    .word unexpected_exception   // IRQ 1-15
    .endr

// The registers in the order of the frame: r0, r1, r2, r3, r12, LR; then APSR.
    .equ R12_AT, 16
    .equ LR_AT, 20
    .equ APSR_AT, 24
// seen_after only: handler entries counted when the registers were read, IPSR after the return,
// SP before the exception was pended and after its return.
    .equ ENTRIES_AT, 28
    .equ IPSR_AT, 32
    .equ SP_BEFORE_AT, 36
    .equ SP_AFTER_AT, 40

    .bss
    .align 2
    .global thread_values, handler_values, seen_after, handler_entries
thread_values:   .space 28
handler_values:  .space 28
seen_after:      .space 44
handler_entries: .space 4

#include "waiting_reset.inc"

// check_return(pend_register, pend_value)
    .global check_return
    .type check_return, %function
check_return:
    push {r4-r7, lr}
    mov r6, r0
    mov r7, r1
    ldr r4, =seen_after
    mov r5, sp
    str r5, [r4, #SP_BEFORE_AT]
    ldr r4, =thread_values
    ldr r5, [r4, #APSR_AT]
    msr APSR_nzcvq, r5
    ldr r5, [r4, #LR_AT]
    mov lr, r5
    ldr r12, [r4, #R12_AT]
    ldr r3, [r4, #12]
    ldr r2, [r4, #8]
    ldr r1, [r4, #4]
    ldr r0, [r4, #0]
    str r7, [r6]                 // pend the exception
    dsb
    isb                          // taken here at the latest
    b 1f                         // and a block ends here, for a core that takes it between blocks
1:  ldr r4, =seen_after
    ldr r6, =handler_entries
    ldr r6, [r6]
    str r6, [r4, #ENTRIES_AT]
    mrs r5, APSR
    str r5, [r4, #APSR_AT]
    mov r5, lr
    str r5, [r4, #LR_AT]
    str r12, [r4, #R12_AT]
    str r3, [r4, #12]
    str r2, [r4, #8]
    str r1, [r4, #4]
    str r0, [r4, #0]
    mrs r5, IPSR
    str r5, [r4, #IPSR_AT]
    mov r5, sp
    str r5, [r4, #SP_AFTER_AT]
    pop {r4-r7, pc}

    .type clobbering_handler, %function
clobbering_handler:
    push {r4, lr}                // LR holds EXC_RETURN; it comes back as the PC
    ldr r4, =handler_entries
    ldr r0, [r4]
    adds r0, r0, #1
    str r0, [r4]
    ldr r4, =handler_values
    ldr r0, [r4, #APSR_AT]
    msr APSR_nzcvq, r0
    ldr r0, [r4, #LR_AT]
    mov lr, r0
    ldr r12, [r4, #R12_AT]
    ldr r3, [r4, #12]
    ldr r2, [r4, #8]
    ldr r1, [r4, #4]
    ldr r0, [r4, #0]
    pop {r4, pc}
    .ltorg
