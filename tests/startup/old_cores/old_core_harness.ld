/* The old-core harness: linked for address 0, where RAM lies on the QEMU
   boards it runs on. The exception vectors come first, at 0 (cores without
   VBAR take exceptions there); everything stays in the first MiB, so that
   the code runs in the section the flat map makes cacheable and executable
   as the running code's. The harness's own code (.text) and the start-up
   code under test (.startup, built as the image builds it) lie in output
   sections of their own, so that each can be checked for its architecture. */
OUTPUT_FORMAT("elf32-littlearm")
ENTRY(old_core_entry)
SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.orvik_arm_test_vectors))
    *(.text.old_core_entry)
    *(EXCLUDE_FILE(*old_core_startup.dir/*) .text EXCLUDE_FILE(*old_core_startup.dir/*) .text.*)
  }
  .startup : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss (NOLOAD) : {
    old_core_bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    old_core_bss_end = .;
  }
  . = ALIGN(8) + 0x4000;
  old_core_stack_top = .;
  ASSERT(old_core_stack_top < 0x100000, "the harness must stay in the first MiB")

  /* The image's layout symbols, which the start-up code names outside the
     processor table; the harness never reaches that code. */
  zi_start = 0;
  zi_end = 0;
  stack_top = 0;
  image_end = 0;
  unpacked_size_word = 0;
  image_address_table = 0;
  image_address_table_end = 0;

  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}
