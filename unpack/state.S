@ The unpack driver's variables, in the image's zero-initialised data. Defined
@ here, in one section, so that their order is fixed: arena_end, arena_start,
@ kernel_out, machine_number, crc32_lut, arena_live_blocks, arena_next.
@ The decompression code reaches them only through image_address_table.
        .section .bss.unpack_state, "aw", %nobits
        .balign 4
        .global arena_end, arena_start, kernel_out, machine_number
        .global crc32_lut, arena_live_blocks, arena_next
        .hidden arena_end, arena_start, kernel_out, machine_number
        .hidden crc32_lut, arena_live_blocks, arena_next
arena_end:          .space 4
arena_start:        .space 4
kernel_out:         .space 4
machine_number:     .space 4
crc32_lut:          .space 256 * 4
arena_live_blocks:  .space 4
arena_next:         .space 4
