/* The floor image's memory layout: the STM32F103C6's 32 KB of flash and 10 KB of RAM, and only the
   sections a program formatting one line with newlib-nano needs. */

ENTRY(floor_reset)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 32K
  RAM   (xrw) : ORIGIN = 0x20000000, LENGTH = 10K
}

floor_stack_top = ORIGIN(RAM) + LENGTH(RAM);

SECTIONS
{
  .vectors :
  {
    KEEP(*(.vectors))
  } >FLASH

  .text : ALIGN(4)
  {
    *(.text .text*)
    KEEP(*(.init))
    KEEP(*(.fini))
  } >FLASH

  .rodata : ALIGN(4)
  {
    *(.rodata .rodata*)
  } >FLASH

  .ARM.exidx (READONLY) :
  {
    *(.ARM.exidx*)
  } >FLASH

  /* Walked by __libc_init_array; nothing names them. */
  .init_array (READONLY) : ALIGN(4)
  {
    PROVIDE_HIDDEN(__preinit_array_start = .);
    KEEP(*(.preinit_array*))
    PROVIDE_HIDDEN(__preinit_array_end = .);
    PROVIDE_HIDDEN(__init_array_start = .);
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    PROVIDE_HIDDEN(__init_array_end = .);
  } >FLASH

  .data : ALIGN(4)
  {
    floor_data_start = .;
    *(.data .data*)
    . = ALIGN(4);
    floor_data_end = .;
  } >RAM AT> FLASH
  floor_data_image = LOADADDR(.data);

  .bss (NOLOAD) : ALIGN(4)
  {
    floor_bss_start = .;
    *(.bss .bss*)
    *(COMMON)
    . = ALIGN(4);
    floor_bss_end = .;
  } >RAM

  .ARM.attributes 0 : { *(.ARM.attributes) }
}
