// A program that goes wrong at once, for the outcome checks of varnock-sim: its first load reads
// where nothing is mapped (a violation; the BusFault escalates to HardFault), and the HardFault
// handler does the same, which the core cannot take: it locks up.
    .syntax unified
    .thumb

    .section .vectors, "a"
    .word stack_top
    .word reset_handler
    .word spin                  // NMI
    .word hardfault_handler
    .rept 12
    .word spin                  // MemManage .. SysTick
    .endr

    .text
    .global reset_handler
    .type reset_handler, %function
reset_handler:
    ldr r0, =0x60000000         // FSMC's bank: not on the C6
    ldr r1, [r0]
    b .

    .global hardfault_handler
    .type hardfault_handler, %function
hardfault_handler:
    ldr r0, =0x60000000
    ldr r1, [r0]
    b .

    .type spin, %function
spin:
    b .
