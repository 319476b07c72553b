/* The floor image's vector table and reset sequence: the device's 16 core words and 43 interrupt
   words, every handler but reset one endless loop; then RAM set up word by word and main called. */

  .syntax unified
  .cpu cortex-m3
  .thumb

  .section .vectors,"a",%progbits
  .word floor_stack_top         /* initial main stack pointer */
  .word floor_reset             /* reset entry */
  .rept 16 + 43 - 2
  .word floor_unexpected
  .endr

  .section .text.floor_reset,"ax",%progbits
  .global floor_reset
  .type floor_reset, %function
floor_reset:
  ldr r0, =floor_data_start
  ldr r1, =floor_data_end
  ldr r2, =floor_data_image
1:
  cmp r0, r1
  bhs 2f
  ldr r3, [r2], #4
  str r3, [r0], #4
  b 1b
2:
  ldr r0, =floor_bss_start
  ldr r1, =floor_bss_end
  movs r3, #0
3:
  cmp r0, r1
  bhs 4f
  str r3, [r0], #4
  b 3b
4:
  bl __libc_init_array
  bl main
floor_unexpected:
  b floor_unexpected
  .size floor_reset, .-floor_reset
