@ The start of the data section: image_address_table, the ten words through
@ which the decompression code reaches its data. They hold link-time
@ addresses; the start-up path adds the load offset to every word, first to
@ last, before that code first runs. These are the only words of the image
@ that need relocating, and the build checks that nothing else does.
        .section .data.image_address_table, "aw"
        .balign 4
        .global image_address_table
        .hidden image_address_table
image_address_table:
        .word   payload_end             @ 0: end of the stream plus its size word
        .word   arena_next              @ 1
        .word   payload_start           @ 2: first byte of the XZ stream
        .word   arena_live_blocks       @ 3
        .word   crc32_lut               @ 4
        .word   arena_end               @ 5
        .word   halt_with_message       @ 6
        .word   kernel_out              @ 7
        .word   machine_number          @ 8
        .word   arena_start             @ 9
