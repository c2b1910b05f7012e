@ Calls into the start-up assembly from C++ for the ARM unit test, with the
@ start-up registers set up as the path has them, and checks of the register
@ contract on the way back. Also the image symbols that the start-up code
@ refers to and that a test program does not otherwise have.
        .syntax unified
        .arm
        .text

        .equ    CANARY5, 0x55555555
        .equ    CANARY6, 0x66666666
        .equ    CANARY7, 0x77777777
        .equ    CANARY8, 0x88888888

@ uint32_t startup_test_clean(uint32_t start, uint32_t end, uint32_t r4)
@ cpu_variant_clean(start, end) with r4 as given. Returns a bit mask of the
@ registers the clean kept: bit 4 r4, bits 5-8 r5-r8, bit 13 sp.
        .global startup_test_clean
startup_test_clean:
        push    {r4-r11, lr}
        mov     r4, r2
        ldr     r5, =CANARY5
        ldr     r6, =CANARY6
        ldr     r7, =CANARY7
        ldr     r8, =CANARY8
        mov     r9, sp
        push    {r2, r9}
        bl      cpu_variant_clean
        pop     {r2, r9}
        mov     r0, #0
        cmp     r4, r2
        orreq   r0, r0, #(1 << 4)
        ldr     r1, =CANARY5
        cmp     r5, r1
        orreq   r0, r0, #(1 << 5)
        ldr     r1, =CANARY6
        cmp     r6, r1
        orreq   r0, r0, #(1 << 6)
        ldr     r1, =CANARY7
        cmp     r7, r1
        orreq   r0, r0, #(1 << 7)
        ldr     r1, =CANARY8
        cmp     r8, r1
        orreq   r0, r0, #(1 << 8)
        cmp     sp, r9
        orreq   r0, r0, #(1 << 13)
        pop     {r4-r11, pc}

@ uint32_t startup_test_flat_map(uint32_t destination, uint32_t bits, uint32_t *kept)
@ build_flat_section_map with r4 = destination, r6 = bits. Returns the table
@ base (r3); *kept receives the mask of kept registers (bits 4-8, 11, 12).
        .global startup_test_flat_map
startup_test_flat_map:
        push    {r4-r11, lr}
        push    {r2}
        mov     r4, r0
        mov     r6, r1
        ldr     r5, =CANARY5
        ldr     r7, =CANARY7
        ldr     r8, =CANARY8
        ldr     r11, =0xbbbbbbbb
        ldr     r12, =0xcccccccc
        push    {r4, r6}
        bl      build_flat_section_map
        pop     {r0, r1}
        mov     r2, #0
        cmp     r4, r0
        orreq   r2, r2, #(1 << 4)
        ldr     r0, =CANARY5
        cmp     r5, r0
        orreq   r2, r2, #(1 << 5)
        cmp     r6, r1
        orreq   r2, r2, #(1 << 6)
        ldr     r0, =CANARY7
        cmp     r7, r0
        orreq   r2, r2, #(1 << 7)
        ldr     r0, =CANARY8
        cmp     r8, r0
        orreq   r2, r2, #(1 << 8)
        ldr     r0, =0xbbbbbbbb
        cmp     r11, r0
        orreq   r2, r2, #(1 << 11)
        ldr     r0, =0xcccccccc
        cmp     r12, r0
        orreq   r2, r2, #(1 << 12)
        pop     {r1}
        str     r2, [r1]
        mov     r0, r3
        pop     {r4-r11, pc}
        .ltorg

@ The image's layout symbols, which the start-up code names but this test
@ never reaches.
        .data
        .balign 8
        .global zi_start, zi_end, stack_top, image_end, unpacked_size_word
        .global image_address_table_end
zi_start:
zi_end:
stack_top:
image_end:
unpacked_size_word:
image_address_table_end:
        .word   0
