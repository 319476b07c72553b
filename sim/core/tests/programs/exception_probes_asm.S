// The parts of the exception probes that need exact instructions: the handlers' common entry,
// the triggers (each makes one exception, then returns) and the semihosting that writes the log.
    .syntax unified
    .thumb

    .global exception_entry
    .type exception_entry, %function
exception_entry:
    mrs r0, ipsr
    mov r1, lr
    mov r2, sp              // the frame: every probe runs on the main stack
    push {r3, lr}           // (8 bytes: the stack stays as aligned as the frame)
    bl on_exception         // returns the EXC_RETURN value to leave with
    add sp, sp, #8
    bx r0

    .global reset_handler
    .type reset_handler, %function
reset_handler:
    ldr r0, =bss_start
    ldr r1, =bss_end
    movs r2, #0
1:  cmp r0, r1
    bhs 2f
    str r2, [r0], #4
    b 1b
2:  bl run_probes
    b .

    .global undefined_instruction, branch_to_even_address, coprocessor_instruction, unaligned_load_dual
    .global unaligned_load, divide, load_from, store_to, branch_to, supervisor_call, pend_pendsv
    .type undefined_instruction, %function
undefined_instruction:
    udf #7
    bx lr

    .type branch_to_even_address, %function
branch_to_even_address:
    adr r0, 1f              // (ADR gives the address with bit 0 clear)
    bx r0
    .align 2
1:  nop                     // INVSTATE here, before it executes
    bx lr

    .type coprocessor_instruction, %function
coprocessor_instruction:
    cdp p10, 0, c0, c0, c0, 0
    bx lr

    .type unaligned_load_dual, %function
unaligned_load_dual:
    ldrd r2, r3, [r0]
    bx lr

    .type unaligned_load, %function
unaligned_load:
    ldr r2, [r0]
    bx lr

    .type divide, %function
divide:
    udiv r0, r0, r1
    bx lr

    .type load_from, %function
load_from:
    ldr r0, [r0]
    bx lr

    .type store_to, %function
store_to:
    movs r1, #0x5A
    str r1, [r0]
    nop                     // (an imprecise fault may be taken here)
    bx lr

    .type branch_to, %function
branch_to:
    bx r0

    .type supervisor_call, %function
supervisor_call:
    svc #0x42
    bx lr

    .type pend_pendsv, %function
pend_pendsv:
    ldr r1, =0xE000ED04     // ICSR
    mov r2, #0x10000000     // PENDSVSET
    cpsid i
    str r2, [r1]
    cpsie i                 // PendSV taken here
    bx lr

    .global pend
    .type pend, %function
pend:
    ldr r1, =0xE000E200     // NVIC_ISPR0
    cpsid i
    str r0, [r1]
    cpsie i                 // what may pre-empt is taken here
    bx lr

// ---- the log out: one line of 16 words a record through SYS_WRITE0, then SYS_EXIT
    .global probes_done
    .type probes_done, %function
probes_done:
    ldr r4, =probe_log
    ldr r5, =probe_records
    ldr r5, [r5]
    movs r6, #0             // records written
3:  cmp r6, r5
    bhs 6f
    ldr r7, =line
    movs r8, #0             // words of this record
4:  ldr r9, [r4], #4
    movs r10, #28           // the nibbles of a word, highest first
5:  lsr r11, r9, r10
    and r11, r11, #0xF
    cmp r11, #10
    ite lo
    addlo r11, r11, #'0'
    addhs r11, r11, #('a' - 10)
    strb r11, [r7], #1
    subs r10, r10, #4
    bpl 5b
    movs r11, #' '
    strb r11, [r7], #1
    adds r8, #1
    cmp r8, #16
    blo 4b
    movs r11, #'\n'
    strb r11, [r7, #-1]
    movs r11, #0
    strb r11, [r7]
    movs r0, #0x04          // SYS_WRITE0
    ldr r1, =line
    bkpt #0xAB
    adds r6, #1
    b 3b
6:  movs r0, #0x18          // SYS_EXIT
    ldr r1, =0x20026        // ADP_Stopped_ApplicationExit
    bkpt #0xAB
    b .

    .bss
    .align 2
line:
    .space 16 * 9 + 4
