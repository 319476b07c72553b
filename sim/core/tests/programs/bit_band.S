// Word loads and stores at an address the tests give: the core's own accesses to the bit-band
// aliases of SRAM and of the peripherals. bit_band_word is a word of SRAM to address through them.
    .syntax unified
    .thumb

    .section .vectors, "a"
    .word stack_top
    .word reset_handler
    .rept 14
    .word unexpected_exception   // NMI .. SysTick
    .endr

    .bss
    .align 2
    .global bit_band_word
bit_band_word: .space 4

#include "waiting_reset.inc"

// store_word(address, value)
    .global store_word
    .type store_word, %function
store_word:
    str r1, [r0]
    bx lr

// load_word(address): the word there
    .global load_word
    .type load_word, %function
load_word:
    ldr r0, [r0]
    bx lr
