/* The boot block runs from the top of SRAM, where the boot ROM copies it. */
MEMORY { SRAM (rwx) : ORIGIN = 0x20041f00, LENGTH = 252 }
SECTIONS { .text : { *(.text.boot2) } > SRAM }
