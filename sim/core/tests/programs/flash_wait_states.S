// Two count-down loops, with FLASH_ACR's LATENCY raised to two wait states between them: the new
// wait states count from the instruction after the store, as on the chip (RM0008 3.3.3).
    .syntax unified
    .thumb

#include "fault_vectors.inc"

    .text
    .global reset_handler, loops_done
    .type reset_handler, %function
reset_handler:
    ldr r1, =0x40022000    // FLASH_ACR
    ldr r0, =1000
1:  subs r0, r0, #1
    bne 1b
    movs r2, #0x12         // PRFTBE, LATENCY = 2
    str r2, [r1]
    ldr r0, =1000
2:  subs r0, r0, #1
    bne 2b                 // taken: 1 + P + 2 wait states
loops_done:
    bkpt #1
    b .
