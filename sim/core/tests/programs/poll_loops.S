// Loops for the tests of the idle-loop fast-forward: each polls a register or a word in RAM the
// way firmware waits for a flag. The board calls them one at a time.
    .syntax unified
    .thumb

    .section .vectors, "a"
    .word stack_top
    .word reset_handler
    .rept 13
    .word unexpected_exception   // NMI .. PendSV
    .endr
    .word systick_handler
    .rept 16
    .word unexpected_exception   // IRQ 0-15
    .endr

#include "waiting_reset.inc"

// ticks += 1, as the firmware's SysTick handler counts milliseconds; at tick `flag_tick` (0:
// never) it also sets `flag` to that tick.
    .global systick_handler
    .type systick_handler, %function
systick_handler:
    ldr r0, =ticks
    ldr r1, [r0]
    adds r1, r1, #1
    str r1, [r0]
    ldr r0, =flag_tick
    ldr r0, [r0]
    cmp r0, r1
    bne 1f
    ldr r0, =flag
    str r1, [r0]
1:  bx lr

// Returns *r0 once (*r0 & r1) != 0: one block a round (load, test, branch).
    .global poll_register, poll_register_end
    .type poll_register, %function
poll_register:
1:  ldr r2, [r0]
    tst r2, r1
    beq 1b
    mov r0, r2
    bx lr
poll_register_end:

// poll_register over three 64-bit flash lines: with the prefetch buffer on, each round's branch
// back refills the first line and the prefetch reads the second again (the third took its block),
// so a read of flash is under way where the round begins, and the second line waits for it.
    .global poll_register_long
    .type poll_register_long, %function
    .balign 8
poll_register_long:
1:  nop.w
    nop.w
    ldr r2, [r0]
    .rept 5
    nop
    .endr
    tst r2, r1
    beq 1b
    mov r0, r2
    bx lr

// The same, but each round also stores a word that never changes.
    .global poll_register_storing
    .type poll_register_storing, %function
poll_register_storing:
    ldr r3, =scratch
1:  ldr r2, [r0]
    str r1, [r3]
    tst r2, r1
    beq 1b
    mov r0, r2
    bx lr

// The same, with the store in the round's second block: the head's block only reads.
    .global poll_register_storing_later
    .type poll_register_storing_later, %function
poll_register_storing_later:
    ldr r3, =scratch
1:  ldr r2, [r0]
    tst r2, r1
    bne 2f
    str r1, [r3]
    b 1b
2:  mov r0, r2
    bx lr

// Returns *r0 once (*r0 & r1) != 0, or 0 once r2 ticks have passed: two blocks a round, as a
// transmit waits for TXE with a time-out.
    .global poll_with_timeout, poll_with_timeout_end
    .type poll_with_timeout, %function
poll_with_timeout:
    push {r4, r5, lr}
    ldr r4, =ticks
    ldr r5, [r4]
1:  ldr r3, [r0]
    tst r3, r1
    bne 2f
    ldr r3, [r4]
    subs r3, r3, r5
    cmp r3, r2
    bcc 1b
    movs r3, #0
2:  mov r0, r3
    pop {r4, r5, pc}
poll_with_timeout_end:

// Returns once r0 ticks have passed: a poll of RAM that only the SysTick handler changes.
    .global wait_ticks
    .type wait_ticks, %function
wait_ticks:
    ldr r1, =ticks
    ldr r2, [r1]
1:  ldr r3, [r1]
    subs r3, r3, r2
    cmp r3, r0
    bcc 1b
    bx lr

// Returns `flag` once it is set: a poll of RAM whose registers stay the same from round to round,
// so that only the word it reads tells a round after the handler that sets it from one before.
    .global wait_flag
    .type wait_flag, %function
wait_flag:
    ldr r1, =flag
1:  ldr r0, [r1]
    cmp r0, #0
    beq 1b
    bx lr

// Counts r0 down to 0: a loop whose registers change every round.
    .global count_down
    .type count_down, %function
count_down:
1:  subs r0, r0, #1
    bne 1b
    bx lr

    .bss
    .align 2
    .global ticks, scratch, flag, flag_tick
ticks:
    .space 4
scratch:
    .space 4
flag:
    .space 4
flag_tick:
    .space 4
