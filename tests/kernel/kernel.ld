/* The test kernel: one position-independent blob linked for 0 and entered at
   its first byte wherever it lies. It has no static data of its own; its
   stack follows the file's bytes. */
OUTPUT_FORMAT("elf32-littlearm")
ENTRY(_start)
SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
    *(.rodata .rodata.*)
    *(.data .data.*)
    . = ALIGN(4);
  }
  .bss (NOLOAD) : { *(.bss .bss.* COMMON) }
  .dynamic : { *(.dynamic) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .rel.dyn : { *(.rel.dyn) *(.rel.*) }
  .got : { *(.got) *(.got.plt) }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.interp) }
}
ASSERT(SIZEOF(.rel.dyn) == 0, "the test kernel must need no relocation")
ASSERT(SIZEOF(.bss) == 0, "the test kernel keeps no zero-initialised data")
