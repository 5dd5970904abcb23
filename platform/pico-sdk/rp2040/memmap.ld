/* The board image: 2 MiB of XIP flash (boot block, then the vector table at
   0x10000100), 264 KiB of SRAM. The stack sits at the top of SRAM and the
   heap between the static data and the stack; both are reserved by symbols,
   not by sections, so that the static RAM figure is .data and .bss alone. */
ENTRY(zarvik_reset_handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x10000000, LENGTH = 2048K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 264K
}

__stack_size = DEFINED(__stack_size) ? __stack_size : 8K;

SECTIONS
{
  .boot2 : {
    __boot2_start__ = .;
    KEEP(*(.boot2))
    __boot2_end__ = .;
  } > FLASH
  ASSERT(__boot2_end__ - __boot2_start__ == 256, "the boot block must be 256 bytes")

  .text : {
    __vectors_start__ = .;
    KEEP(*(.vectors))
    *(.text*)
    *(.rodata*)
    . = ALIGN(4);
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
    . = ALIGN(4);
  } > FLASH
  ASSERT(__vectors_start__ == 0x10000100, "the vector table must follow the boot block")

  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > FLASH

  .data : {
    __data_start__ = .;
    *(.data*)
    . = ALIGN(4);
    __data_end__ = .;
  } > RAM AT > FLASH
  __data_load__ = LOADADDR(.data);
  __flash_end__ = LOADADDR(.data) + SIZEOF(.data);

  .bss (NOLOAD) : {
    __bss_start__ = .;
    *(.bss*)
    *(COMMON)
    . = ALIGN(8);
    __bss_end__ = .;
  } > RAM
  end = __bss_end__;

  __StackTop = ORIGIN(RAM) + LENGTH(RAM);
  __StackLimit = __StackTop - __stack_size;
  __HeapLimit = __StackLimit;
  ASSERT(__bss_end__ <= __StackLimit, "static data overlaps the stack")

  /DISCARD/ : { *(.ARM.attributes) *(.comment) *(.note*) }
}
