// The parts of the core's test firmware that need exact instructions.
    .syntax unified
    .thumb

    .global handler_entry
    .type handler_entry, %function
handler_entry:
    push {r3, lr}           // (8 bytes, so that the stack stays as aligned as the frame)
    mrs r0, ipsr
    mov r1, lr
    add r2, sp, #8          // the frame
    bl handler_body         // returns the EXC_RETURN value to leave with
    add sp, sp, #8
    bx r0

    .global hardfault_entry
    .type hardfault_entry, %function
hardfault_entry:
    mov r0, sp
    b hardfault_body

    .global pend_with_odd_stack
    .type pend_with_odd_stack, %function
pend_with_odd_stack:
    mov r3, sp
    ldr r2, =sp_before
    str r3, [r2]
    sub sp, sp, #4          // the caller's 8-byte aligned SP now sits at 4 mod 8
    movs r1, #1
    lsls r1, r1, r0
    ldr r2, =0xE000E200     // NVIC_ISPR0
    str r1, [r2]
    b 1f                    // end the block: the board takes the interrupt between blocks
1:  add sp, sp, #4
    mov r3, sp
    ldr r2, =sp_after
    str r3, [r2]
    bx lr

    .global pend_on_process_stack
    .type pend_on_process_stack, %function
pend_on_process_stack:
    msr psp, r1
    movs r3, #2             // CONTROL.SPSEL: Thread mode on the process stack
    msr control, r3
    isb
    movs r1, #1
    lsls r1, r1, r0
    ldr r2, =0xE000E200
    str r1, [r2]
    b 1f
1:  movs r3, #0
    msr control, r3
    isb
    bx lr

    .global unmask_with_pending, unmasked_here
    .type unmask_with_pending, %function
unmask_with_pending:
    cpsid i
    movs r1, #1
    lsls r1, r1, r0
    ldr r2, =0xE000E200
    str r1, [r2]
    b 1f
1:  nop                     // pending, held back by PRIMASK
    cpsie i
unmasked_here:              // the interrupt is taken before this instruction
    b 2f
2:  bx lr

    .global wait_for_interrupt
    .type wait_for_interrupt, %function
wait_for_interrupt:
    wfi
    bx lr

    .global spin_forever
    .type spin_forever, %function
spin_forever:
    b .

    .global undefined_instruction
    .type undefined_instruction, %function
undefined_instruction:
    nop
    udf #0
    bx lr

    .global branch_to_even_address
    .type branch_to_even_address, %function
branch_to_even_address:
    ldr r0, =spin_forever
    bic r0, r0, #1
    bx r0

    .global execute_never
    .type execute_never, %function
execute_never:
    ldr r0, =0xE0000001     // the system region: execute-never
    bx r0

    .global pend_pendsv
    .type pend_pendsv, %function
pend_pendsv:
    ldr r1, =0xE000ED04     // ICSR
    mov r2, #0x10000000     // PENDSVSET
    str r2, [r1]
    b 1f                    // taken before the next instruction
1:  bx lr

// LDREX of r1's word, IRQ r0 pended (taken right after the store), then STREX of the same
// word: returns STREX's status, 1 when the exception entry closed the monitor.
    .global exclusive_across_interrupt
    .type exclusive_across_interrupt, %function
exclusive_across_interrupt:
    ldrex r2, [r1]
    movs r3, #1
    lsls r3, r3, r0
    ldr r12, =0xE000E200    // NVIC_ISPR0
    str r3, [r12]
    strex r0, r2, [r1]
    bx lr

    .global write_line, after_line_write
    .type write_line, %function
write_line:
    mov r1, #0x40000000     // the fake device's LINE
    str r0, [r1]
after_line_write:           // an interrupt the write asserts is taken before this instruction
    nop
    bx lr

    .global supervisor_call
    .type supervisor_call, %function
supervisor_call:
    svc #0
    bx lr

// One straight block that stores, loads, and stores again inside an IT block; the labels mark
// where a watchpoint on watched_word stops.
    .global watched_accesses, after_store, after_load, after_conditional_store, after_it_block
    .type watched_accesses, %function
watched_accesses:
    ldr r1, =watched_word
    movs r0, #1
    str r0, [r1]
after_store:
    adds r0, r0, #1
    ldr r2, [r1]
after_load:
    adds r0, r0, #1
    cmp r0, r0
    itt eq
    streq r0, [r1]          // a stop here is inside the IT block; the addeq still runs after it
after_conditional_store:
    addeq r0, r0, #1
after_it_block:
    adds r0, r0, #1
    b .

    .bss
    .align 2
    .global watched_word
watched_word:
    .space 4
    .text

// Adds 2 to r0 in two instructions; the tests write other code over them.
    .global add_two
    .type add_two, %function
add_two:
    adds r0, r0, #1
    adds r0, r0, #1
    bx lr

// Three adds with a label before each of the last two: runToAddress stops before them.
    .global marked_sequence, mark_second, mark_third
    .type marked_sequence, %function
marked_sequence:
    movs r0, #0
    adds r0, r0, #1
mark_second:
    adds r0, r0, #2
mark_third:
    adds r0, r0, #4
    b .
    .ltorg
