// A count-down loop of known length, then a BKPT with no debugger to halt the core: the board's
// clock and the time it records for the BKPT can be checked against the Cortex-M3's cycle costs.
    .syntax unified
    .thumb

#include "fault_vectors.inc"

    .text
    .global reset_handler, count_down_done, breakpoint
    .type reset_handler, %function
reset_handler:
    ldr r0, =40000
1:  subs r0, r0, #1        // 1 cycle
    bne 1b                 // taken: 1 + P = 2 cycles
count_down_done:
breakpoint:
    bkpt #1
    b .
