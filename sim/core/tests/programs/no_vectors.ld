/* Code in flash, but nothing at its first byte: an image without a vector table. */
MEMORY
{
  FLASH (rx) : ORIGIN = 0x08001000, LENGTH = 28K
}
ENTRY(start)
SECTIONS
{
  .text : { *(.text*) } > FLASH
}
