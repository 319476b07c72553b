// An interrupt-bound program: SysTick every 80 core cycles (10 us at the reset clock, HSI 8 MHz:
// 100 kHz), a handler that counts, and a thread that sleeps in WFI between the interrupts. What
// the board spends on an interrupt shows here with little else around it:
//   valgrind --tool=callgrind build/sim/varnock-sim --for 100ms build/sim/core/tests/systick_wakeups.elf
    .syntax unified
    .thumb

    .section .vectors, "a"
    .word stack_top
    .word reset_handler
    .rept 13
    .word fault_handler
    .endr
    .word systick_handler

    .text
    .global reset_handler, sleep_loop, systick_handler, fault_handler
    .type reset_handler, %function
reset_handler:
    ldr r0, =0xE000E010     // SYST_CSR
    movs r1, #79            // SYST_RVR: a wrap every 80 cycles
    str r1, [r0, #4]
    movs r1, #0             // SYST_CVR: cleared, the count starts at the next clock
    str r1, [r0, #8]
    movs r1, #7             // ENABLE, TICKINT, CLKSOURCE: the core clock
    str r1, [r0]
sleep_loop:
    wfi
    b sleep_loop

    .type systick_handler, %function
systick_handler:
    ldr r0, =ticks
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bx lr

    .type fault_handler, %function
fault_handler:
    b .

    .bss
    .align 2
    .global ticks
ticks:
    .space 4
