/*
 * Layout of the boot image. Everything is linked for address 0, so a file
 * offset is also the image-relative address of the same byte at run time,
 * and every PE section's virtual address equals its file offset.
 *
 *   0x0      boot header, PE/COFF headers (.head), zeros to 0x1000
 *   0x1000   code: the start-up path first (boot_main at 0x1000), the rest
 *            of the code, extension_table, read-only data, the XZ payload
 *            and its size word, zeros to the next 4 KiB boundary
 *   code_end data section: image_address_table, initialised data, padded to
 *            a multiple of 0x200; the file ends here (image_end)
 *   image_end zero-initialised data (zi_start..zi_end), then the 4 KiB
 *            stack (stack_top); the 64 KiB arena lies above stack_top
 *
 * Assembly that needs a link-time address without a dynamic relocation
 * writes "sym - label + <label's link address>" with the label in its own
 * section, e.g. ".word zi_start - boot_main + 0x1000" from the section of
 * boot_main, or "sym - __image_base" from .head. A plain ".word sym" is a
 * dynamic relocation, and the build allows those only in
 * image_address_table.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(__image_base)

/* The fatal halt and its three traps stay in the image whether or not
   anything calls them: nothing in the boot flow checks a stack guard or calls
   the string-list routines whose bound check ends in trap_buffer_overflow.
   A symbol named here is pulled from its library, and its section survives
   the section garbage collection, and with it the routine's texts. */
EXTERN(halt_with_message trap_divide_by_zero trap_stack_corruption trap_buffer_overflow)

/* What the boot header and the PE headers say about the payload's kernel:
   word 3 of the extension table (set by the wrap step). */
PROVIDE(__kernel_extra_size = 0);

SECTIONS
{
  . = 0;
  .head : {
    KEEP(*(.head))
    . = 0x1000;
  }

  .text 0x1000 : {
    code_start = .;
    KEEP(*(.text.boot.entry))
    KEEP(*(.text.boot .text.boot.*))
    *(.text .text.*)
    /* extension_table: one "KLSZ" record and a closing word, for boot
       loaders. Word 3 is the memory the kernel needs past its unpacked
       bytes (its zero-initialised data): the wrap step takes it from the
       kernel file or from its command line, and the image never reads it. */
    . = ALIGN(4);
    extension_table = .;
    LONG(6)
    LONG(0x5a534c4b)            /* "KLSZ" */
    LONG(unpacked_size_word)
    LONG(__kernel_extra_size)
    LONG(0x8000)                /* kernel text offset */
    LONG(0x10000)               /* the start-up path's arena */
    LONG(0)
    *(.rodata .rodata.*)
    /* The XZ stream and its size word follow the last read-only byte on no
       particular boundary. */
    KEEP(*(.payload))
    . = ALIGN(0x1000);
    code_end = .;
  }

  .data : {
    KEEP(*(.data.image_address_table))
    image_address_table_end = .;
    *(.data .data.*)
    . = ALIGN(0x200);
    image_end = .;
  }

  .bss (NOLOAD) : {
    zi_start = .;
    *(.bss.unpack_state)
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    zi_end = .;
  }

  .stack (NOLOAD) : {
    . += 0x1000;
    stack_top = .;
    /* The end of what the firmware loads (SizeOfImage), for code that needs
       it at run time: the UEFI front-end copies this much of the image. */
    . = ALIGN(0x200);
    size_of_image_end = .;
  }

  /* What a position-independent link produces besides the image; it lies
     past the image and never reaches the file. */
  .dynamic : { *(.dynamic) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  .rel.dyn : { *(.rel.dyn) *(.rel.*) }
  .got : { *(.got) *(.got.plt) }
  .plt : { *(.plt) }
  /* Nothing runs constructors in the image: there must be none. */
  .init_array : { *(.init_array*) *(.fini_array*) *(.ctors*) *(.dtors*) }

  /DISCARD/ : {
    *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.interp)
  }
}

/* PE/COFF values computed from the layout. */
__pe_code_size = code_end - code_start;
__pe_data_file_size = image_end - code_end;
__pe_data_vsize = ALIGN(stack_top - code_end, 0x200);
__pe_image_size = code_end + __pe_data_vsize;

ASSERT(code_start == 0x1000, "the code must start at 0x1000")
ASSERT(boot_main == 0x1000, "boot_main must be the first instruction of the code")
ASSERT(SIZEOF(.head) == 0x1000, "the headers must fill exactly 0x1000 bytes")
ASSERT(image_address_table == code_end, "image_address_table must open the data section")
ASSERT(image_address_table_end - image_address_table == 40, "image_address_table has ten words")
ASSERT(payload_end == unpacked_size_word + 4, "the size word must follow the stream")
ASSERT(SIZEOF(.got) <= 12, "nothing may be reached through a GOT (only its three reserved words)")
ASSERT(SIZEOF(.plt) == 0, "no PLT")
ASSERT(SIZEOF(.init_array) == 0, "no global constructors or destructors in the image")
ASSERT(stack_top % 8 == 0, "the stack top must be 8-byte aligned")
ASSERT(size_of_image_end == __pe_image_size, "size_of_image_end must be where SizeOfImage ends")
