@ The start-up path: from the image's first instruction (file offset 0x1000,
@ reached through the branch in the boot header) to the kernel, and the door
@ through which the UEFI front-end joins it (uefi_boot_continue).
@
@ The path keeps its state in registers for its whole life:
@   r4  kernel destination; bit 0 set while the caches are not on yet
@   r7  machine number (the kernel's r1)
@   r8  boot-data address (the kernel's r2)
@   sp  stack top (4 KiB after the zero-initialised data)
@   SPSR of the mode it runs in: the boot mode, the CPSR it was entered with
@       (only its mode field is read, to test for HYP)
@ Until the zero-initialised data is cleared nothing is stored in memory.
@
@ Everything from boot_main to the end of uefi_boot_continue is one section
@ of this one file, so that the linker keeps its order:
@   boot_main, overlap_check_stage, fixup_stage and their constants; then
@   cpu_variant_dispatch, cpu_variant_table, the disable and clean routines,
@   hyp_kernel_vectors, kernel_handoff, hyp_mmu_off_handoff and
@   uefi_boot_continue one after another, so that uefi_boot_continue can
@   clean them from the data cache as one range.
@ A move leaves the old image running from overlap_check_stage until it
@ branches into the copy. The copy starts at least 0x801 bytes past
@ fixup_stage, so everything the old image still executes after the copy
@ (the copy loop, cpu_variant_clean, the dispatch, the table and every clean
@ routine) lies within 0x800 bytes of fixup_stage; an assembly-time check at
@ the end of the clean routines makes sure of it.
#include "startup/sysregs.h"

        .equ    KERNEL_TEXT_OFFSET, 0x8000
        .equ    RAM_GUESS_MASK, 0xf8000000          @ 128 MiB
        .equ    ARENA_SIZE, 0x10000                 @ 64 KiB above the stack top
        .equ    PAGE_TABLE_ROOM, 0x4000             @ 16 KiB below the destination
        .equ    CACHE_DEFER_DISTANCE, 0x100000 + 0x4000 - 8    @ past zi_end
        .equ    MOVE_SLACK, 0x900
        .equ    MOVED_COPY_ALIGN, 0xff              @ the copy starts on 256 bytes
        .equ    COPY_GRANULE, 31                    @ 32-byte blocks
        .equ    SLOT_ENABLE, 8
        .equ    SLOT_DISABLE, 12
        .equ    SLOT_CLEAN, 16
        .equ    UEFI_MACHINE_NUMBER, 0xffffffff
        .equ    SEMIHOSTING_ENTER_SVC, 0x17
        .equ    HSCTLR_TE, 1 << 30

        .hidden zi_start, zi_end, stack_top, image_end
        .hidden image_address_table, image_address_table_end
        .hidden unpacked_size_word
        .hidden hyp_vector_table, hyp_mode_prepare, hyp_call_set_hvbar
        .hidden dt_select_ram_base, unpack_payload
        .hidden mmu_enable_v4, mmu_enable_v6, mmu_enable_fa526, mmu_enable_v7
        .hidden mpu_enable_arm940, mpu_enable_arm740

@ rd := the little-endian word at the run-time address in ra, read byte by
@ byte (the size word lies on no particular boundary). Changes \ra, \tmp.
        .macro  read_unaligned_word rd, ra, tmp
        ldrb    \rd, [\ra]
        ldrb    \tmp, [\ra, #1]
        orr     \rd, \rd, \tmp, lsl #8
        ldrb    \tmp, [\ra, #2]
        orr     \rd, \rd, \tmp, lsl #16
        ldrb    \tmp, [\ra, #3]
        orr     \rd, \rd, \tmp, lsl #24
        .endm

@ Leave HYP mode for SVC mode with IRQ, FIQ and asynchronous aborts masked:
@ the current CPSR with its mode field replaced goes to SPSR_hyp, the next
@ instruction's address to ELR_hyp, and eret switches. Changes \tmp and lr.
        .macro  leave_hyp_for_svc tmp
        mrs     \tmp, cpsr
        bic     \tmp, \tmp, #PSR_MODE_MASK
        orr     \tmp, \tmp, #PSR_SVC_MASKED
        orr     \tmp, \tmp, #PSR_ASYNC_ABORT_MASK
        msr     spsr_cxsf, \tmp
        adr     lr, 9994f
        write_elr_hyp lr
        eret
9994:
        .endm

        .section .text.boot.entry, "ax"

@ boot_main: the conventional entry. r1 = machine number, r2 = boot data;
@ any processor mode; MMU off.
        .global boot_main
        .hidden boot_main
        .type   boot_main, %function
boot_main:
        @ Until the switch to SVC mode the entry state and the boot data are
        @ held in r5 and r6: r0-r7 are the same registers in every mode,
        @ while FIQ mode has r8-r12 of its own, and the loader's (user-mode)
        @ r8 and r9 are what SVC mode sees after the switch.
        mrs     r5, cpsr                @ the entry state, kept until step 5
        bl      hyp_mode_prepare        @ changes only r4 and r7
        mov     r7, r1
        mov     r6, r2

        tst     r5, #3                  @ user mode: ask the debugger for SVC
        moveq   r0, #SEMIHOSTING_ENTER_SVC
        svceq   0x123456

        mrs     r0, cpsr
        and     r0, r0, #PSR_MODE_MASK
        teq     r0, #PSR_MODE_HYP
        bne     1f
        leave_hyp_for_svc r0
        b       2f
1:      msr     cpsr_c, #PSR_SVC_MASKED
2:      msr     spsr_cxsf, r5           @ the boot mode
        mov     r8, r6

        @ RAM base: the running address rounded down to 128 MiB, kept or
        @ replaced by the boot data's device tree.
        mov     r0, pc
        and     r0, r0, #RAM_GUESS_MASK
        mov     r1, r8
        runtime_address sp, stack_top
        bl      dt_select_ram_base      @ r4-r11 kept
        add     r4, r0, #KERNEL_TEXT_OFFSET

        @ Caches now, unless the destination lies above the running code and
        @ below the deferral bound, where the page table below it could meet
        @ the image: then after the fix-up.
        adr     r0, .
        cmp     r0, r4
        bhs     3f
        runtime_address r1, (zi_end + CACHE_DEFER_DISTANCE)
        cmp     r4, r1
        orrlo   r4, r4, #1
        blo     overlap_check_stage
3:      bl      cpu_variant_enable

@ overlap_check_stage: a moved copy re-enters here and always falls through
@ to fixup_stage, since it lies above the kernel's end.
        .global overlap_check_stage
        .hidden overlap_check_stage
overlap_check_stage:
        runtime_address sp, stack_top
        runtime_address r6, image_end
        runtime_address r0, unpacked_size_word
        read_unaligned_word r10, r0, r1         @ r10 = unpacked size

        add     r1, sp, #(ARENA_SIZE + PAGE_TABLE_ROOM)
        cmp     r4, r1                  @ r4 with its bit 0, as it stands
        bhs     fixup_stage             @ the kernel clears stack, arena and table room
        add     r1, r4, r10
        adr     r2, fixup_stage
        cmp     r1, r2
        bls     fixup_stage             @ the kernel ends in code that has already run

        @ Move the image from overlap_check_stage (down to 32 bytes) to the
        @ image end above the kernel's end.
        add     r12, r1, #MOVE_SLACK
        bic     r12, r12, #MOVED_COPY_ALIGN     @ destination start
        adr     r10, overlap_check_stage
        bic     r10, r10, #COPY_GRANULE         @ source start

        mrs     r0, spsr
        and     r0, r0, #PSR_MODE_MASK
        teq     r0, #PSR_MODE_HYP
        bne     4f
        @ Boot mode HYP: point HVBAR at the stub's vectors in the copy
        @ before the copy is made; no hypervisor call happens until the
        @ path runs in the copy.
        runtime_address r0, hyp_vector_table
        sub     r0, r0, r10
        add     r0, r0, r12
        bl      hyp_call_set_hvbar      @ changes r0, r1
4:
        sub     r11, r6, r10
        add     r11, r11, #COPY_GRANULE
        bic     r11, r11, #COPY_GRANULE         @ length, whole 32-byte blocks
        add     r12, r12, r11           @ destination cursor (end)
        add     r11, r10, r11           @ source cursor (end)
        @ From the highest block down: the copy lies above the source, so a
        @ downward copy is right where the two overlap.
5:      ldmdb   r11!, {r0-r3, r5, r6, r9, lr}
        cmp     r11, r10
        stmdb   r12!, {r0-r3, r5, r6, r9, lr}
        bhi     5b

        sub     r6, r12, r10            @ offset of the copy (kept by the clean)
        mov     r0, r12
        add     r1, sp, r6              @ the copy and the room for its data and stack
        bl      cpu_variant_clean
        adr     r0, overlap_check_stage
        add     pc, r0, r6              @ into the copy

@ fixup_stage: from here both roads run alike (r4, r7, r8, sp and the boot
@ mode set). Corrects image_address_table by the load offset, clears the
@ zero-initialised data, turns the caches on if that was deferred, unpacks
@ the kernel, cleans it to memory, turns the MMU and data cache off and
@ enters the kernel.
        .global fixup_stage
        .hidden fixup_stage
fixup_stage:
        adr     r0, startup_layout_table
        ldmia   r0, {r1, r2, r3, r9, r10}
        subs    r0, r0, r1              @ load offset
        beq     7f                      @ at the link address: nothing to correct
        add     r2, r2, r0
        add     r3, r3, r0
        add     r9, r9, r0
        add     r10, r10, r0
6:      ldr     r1, [r9]
        add     r1, r1, r0
        str     r1, [r9], #4
        cmp     r9, r10
        blo     6b

7:      mov     r0, #0                  @ 16 bytes per step; the last step may
        mov     r1, #0                  @ pass the end by up to 12 bytes, into
        mov     r9, #0                  @ the empty bottom of the stack
        mov     r10, #0
8:      cmp     r2, r3
        stmialo r2!, {r0, r1, r9, r10}
        blo     8b

        tst     r4, #1
        beq     9f
        bic     r4, r4, #1
        bl      cpu_variant_enable

9:      mov     r0, r4
        mov     r1, sp                  @ arena: 64 KiB above the stack top
        add     r2, sp, #ARENA_SIZE
        mov     r3, r7
        bl      unpack_payload          @ returns only on success

        runtime_address r0, unpacked_size_word
        read_unaligned_word r2, r0, r1
        mov     r0, r4
        add     r1, r4, r2
        bl      cpu_variant_clean
        bl      cpu_variant_disable

        @ From here on the MMU and data cache are off: no data reads.
        mrs     r0, spsr
        and     r0, r0, #PSR_MODE_MASK
        teq     r0, #PSR_MODE_HYP
        bne     kernel_handoff
        adrl    r0, hyp_kernel_vectors
        bl      hyp_call_set_hvbar      @ in HYP mode already: taken at slot 0x08
        hvc     #0                      @ from SVC: slot 0x14, kernel_handoff in HYP mode
        b       .

@ startup_layout_table: link-time addresses (link address = file offset; the
@ linker resolves each word, none is relocated): the table itself, the
@ zero-initialised data, image_address_table.
        .global startup_layout_table
        .hidden startup_layout_table
startup_layout_table:
        .word   startup_layout_table - boot_main + 0x1000
        .word   zi_start - boot_main + 0x1000
        .word   zi_end - boot_main + 0x1000
        .word   image_address_table - boot_main + 0x1000
        .word   image_address_table_end - boot_main + 0x1000

@ The processor table's entry points --------------------------------------
@ Register contract (r3 = slot offset on the way to the dispatch):
@   cpu_variant_enable   r4 = destination, bit 0 clear. Keeps r4, r5, r7, r8,
@                        sp, SPSR.
@   cpu_variant_disable  keeps r4-r8, r10, r11, sp, SPSR.
@   cpu_variant_clean    r0 = start, r1 = end (exclusive); r4 bit 0 set: the
@                        data cache is not on yet. Keeps r4-r8, sp, SPSR.
        .global cpu_variant_enable, cpu_variant_disable, cpu_variant_clean
        .hidden cpu_variant_enable, cpu_variant_disable, cpu_variant_clean
        .type   cpu_variant_enable, %function
cpu_variant_enable:
        mov     r3, #SLOT_ENABLE
        b       cpu_variant_dispatch
        .type   cpu_variant_disable, %function
cpu_variant_disable:
        mov     r3, #SLOT_DISABLE
        b       cpu_variant_dispatch
        .type   cpu_variant_clean, %function
cpu_variant_clean:
        clean_log_request               @ test builds only: the range to the log
        mov     r3, #SLOT_CLEAN
        mov     r11, r1                 @ the range's end, for the clean routines

@ cpu_variant_dispatch: finds the first record whose id_value equals MIDR
@ under its id_mask and executes its slot at offset r3. Hands over r0, r11
@ unchanged; r1 = id_value XOR MIDR, r2 = id_mask, r9 = MIDR, r12 = the
@ record; lr = the entry's caller. The last record matches every processor.
        .global cpu_variant_dispatch
        .hidden cpu_variant_dispatch
cpu_variant_dispatch:
        read_midr r9
        adr     r12, cpu_variant_table
1:      ldmia   r12, {r1, r2}
        eor     r1, r1, r9
        tst     r1, r2
        addeq   pc, r12, r3
        add     r12, r12, #20
        b       1b

@ cpu_variant_table: 19 records of five words: id_value, id_mask, and one
@ instruction each for enable, disable and clean (a branch without link to
@ the routine, or a return).
        .macro  cpu_variant_slot routine
        .ifc    \routine, return
        mov     pc, lr
        .else
        b       \routine
        .endif
        .endm
        .macro  cpu_variant_record id_value, id_mask, enable, disable, clean
        .word   \id_value
        .word   \id_mask
        cpu_variant_slot \enable
        cpu_variant_slot \disable
        cpu_variant_slot \clean
        .endm

        .global cpu_variant_table, cpu_variant_table_end
        .hidden cpu_variant_table, cpu_variant_table_end
cpu_variant_table:
        @ 1: ARM, pre-ARM7 identification format
        cpu_variant_record 0x41000000, 0xff00f000, return, return, return
        @ 2: ARM7 format without Thumb, parts 0x700-0x71f
        cpu_variant_record 0x41007000, 0xfff8fe00, return, return, return
        @ 3: ARM720T
        cpu_variant_record 0x41807200, 0xffffff00, mmu_enable_v4, mmu_disable_v4, return
        @ 4: ARM740T
        cpu_variant_record 0x41007400, 0xff00ff00, mpu_enable_arm740, mpu_disable_arm740, cache_invalidate_v3
        @ 5: ARM940T
        cpu_variant_record 0x41009400, 0xff00ff00, mpu_enable_arm940, mpu_disable_arm940, dcache_clean_arm940
        @ 6: ARM926EJ-S
        cpu_variant_record 0x41069260, 0xff0ffff0, mmu_enable_v4, mmu_disable_v4, dcache_clean_v5tej
        @ 7: any implementer, ARM7 format
        cpu_variant_record 0x00007000, 0x0000f000, return, return, return
        @ 8: SA-110, SA-1100
        cpu_variant_record 0x4401a100, 0xffffffe0, mmu_enable_v4, mmu_disable_v4, dcache_clean_v4
        @ 9: SA-1110
        cpu_variant_record 0x6901b110, 0xfffffff0, mmu_enable_v4, mmu_disable_v4, dcache_clean_v4
        @ 10: Marvell, architecture 5, parts 0x690-0x69f
        cpu_variant_record 0x56056900, 0xffffff00, mmu_enable_v4, mmu_disable_v4, dcache_clean_v4
        @ 11: Marvell, variant 1, architecture 5, parts 0x800-0x8ff
        cpu_variant_record 0x56158000, 0xfffff000, mmu_enable_v4, mmu_disable_v4, dcache_clean_v5tej
        @ 12: Marvell, architecture 5, any variant and part
        cpu_variant_record 0x56050000, 0xff0f0000, mmu_enable_v4, mmu_disable_v4, dcache_clean_v5tej
        @ 13: Faraday FA526
        cpu_variant_record 0x66015261, 0xff01fff1, mmu_enable_fa526, mmu_disable_v4, dcache_clean_fa526
        @ 14: architecture 2 (ARMv4T)
        cpu_variant_record 0x00020000, 0x000f0000, mmu_enable_v4, mmu_disable_v4, dcache_clean_v4
        @ 15: architecture 5 (ARMv5TE)
        cpu_variant_record 0x00050000, 0x000f0000, mmu_enable_v4, mmu_disable_v4, dcache_clean_v4
        @ 16: architecture 6 (ARMv5TEJ)
        cpu_variant_record 0x00060000, 0x000f0000, mmu_enable_v4, mmu_disable_v4, dcache_clean_v5tej
        @ 17: architecture 7 (ARMv6), parts 0xb00-0xbff (ARM11)
        cpu_variant_record 0x0007b000, 0x000ff000, mmu_enable_v6, mmu_disable_v4, dcache_clean_v6
        @ 18: CPUID scheme (ARMv7 and later)
        cpu_variant_record 0x000f0000, 0x000f0000, mmu_enable_v7, mmu_disable_v7, dcache_clean_v7
        @ 19: every other processor: no caches
        cpu_variant_record 0x00000000, 0x00000000, return, return, return
cpu_variant_table_end:

@ Disable routines: MMU (or protection unit) and data cache off; the
@ instruction-cache enable (SCTLR bit 12) is left as it is. Change r0 only.
        .global mmu_disable_v4
        .hidden mmu_disable_v4
        .type   mmu_disable_v4, %function
mmu_disable_v4:
        read_sctlr r0
        bic     r0, r0, #0x0d           @ MMU, data cache, write buffer
        write_sctlr r0
        mov     r0, #0
        caches_invalidate_all r0
        tlb_invalidate_all r0
        mov     pc, lr
        .size   mmu_disable_v4, . - mmu_disable_v4

        .global mmu_disable_v7
        .hidden mmu_disable_v7
        .type   mmu_disable_v7, %function
mmu_disable_v7:
        read_sctlr r0
        bic     r0, r0, #0x05           @ MMU, data cache
        write_sctlr r0
        mov     r0, #0
        tlb_invalidate_all r0
        branch_predictor_invalidate_all r0
        cp15_dsb r0
        cp15_isb r0
        mov     pc, lr
        .size   mmu_disable_v7, . - mmu_disable_v7

        .global mpu_disable_arm940
        .hidden mpu_disable_arm940
        .type   mpu_disable_arm940, %function
mpu_disable_arm940:
        read_sctlr r0
        bic     r0, r0, #0x0d
        write_sctlr r0
        mov     r0, #0
        cp15_dsb r0
        dcache_invalidate_all r0
        icache_invalidate_all r0
        mov     pc, lr
        .size   mpu_disable_arm940, . - mpu_disable_arm940

        .global mpu_disable_arm740
        .hidden mpu_disable_arm740
        .type   mpu_disable_arm740, %function
mpu_disable_arm740:
        read_sctlr r0
        bic     r0, r0, #0x0d
        write_sctlr r0
        mov     r0, #0
        cache_invalidate_all_v3 r0
        mov     pc, lr
        .size   mpu_disable_arm740, . - mpu_disable_arm740

@ Clean routines: memory receives what the data cache holds (the whole cache
@ except for dcache_clean_v7, which works on the range r0 .. r11 where the
@ processor has no whole-cache operation) and the instruction cache is
@ invalidated. r4 bit 0 set: the data cache is not on yet, and only the
@ ARMv6 and ARMv7 routines do anything (their instruction-cache part).
@ They may change r0-r3 and r9-r12.

@ dcache_clean_v7. The line loop counts lines instead of comparing
@ addresses: count = (last - first) / line + 1 when last >= first
@ (unsigned), so a range crossing 0x80000000 is cleaned in full, a range
@ whose last line is the top of the address space ends (an end of 0 means
@ the range reaches 4 GiB), and first > last cleans nothing.
        .global dcache_clean_v7
        .hidden dcache_clean_v7
        .type   dcache_clean_v7, %function
dcache_clean_v7:
        v7_ensure_cp15_barriers r1, r2
        tst     r4, #1
        bne     3f
        read_id_mmfr1 r1
        tst     r1, #0xf0000            @ whole-cache maintenance operations?
        beq     1f
        dcache_clean_inv_all r2
        b       3f
1:      read_ctr r1
        ubfx    r1, r1, #16, #4         @ log2 of the smallest data line, in words
        mov     r2, #4
        mov     r2, r2, lsl r1          @ line size in bytes
        sub     r3, r2, #1
        bic     r0, r0, r3              @ first line
        sub     r9, r11, #1
        bic     r9, r9, r3              @ last line
        subs    r9, r9, r0
        bcc     3f                      @ first above last: nothing
        add     r1, r1, #2
        mov     r9, r9, lsr r1
        add     r9, r9, #1              @ number of lines
2:      dcache_clean_inv_line r0
        add     r0, r0, r2
        subs    r9, r9, #1
        bne     2b
3:      mov     r1, #0
        cp15_dsb r1
        icache_invalidate_all r1
        cp15_dsb r1
        cp15_isb r1
        mov     pc, lr
        .size   dcache_clean_v7, . - dcache_clean_v7

        .global dcache_clean_v6
        .hidden dcache_clean_v6
        .type   dcache_clean_v6, %function
dcache_clean_v6:
        mov     r1, #0
        tst     r4, #1
        dcache_clean_inv_all r1, eq
        icache_invalidate_all r1
        cache_clean_inv_all_unified_v6 r1, eq
        cp15_dsb r1
        mov     pc, lr
        .size   dcache_clean_v6, . - dcache_clean_v6

        .global dcache_clean_v5tej
        .hidden dcache_clean_v5tej
        .type   dcache_clean_v5tej, %function
dcache_clean_v5tej:
        tst     r4, #1
        movne   pc, lr
1:      dcache_test_clean_inv
        bne     1b                      @ until no dirty line is left
        mov     r1, #0
        icache_invalidate_all r1
        cp15_dsb r1
        mov     pc, lr
        .size   dcache_clean_v5tej, . - dcache_clean_v5tej

@ dcache_clean_v4: evicts dirty lines by reading twice the data-cache size
@ (64 KiB in 32-byte steps without a cache type register) from this
@ routine's own code, which is certainly mapped and readable.
        .global dcache_clean_v4
        .hidden dcache_clean_v4
        .type   dcache_clean_v4, %function
dcache_clean_v4:
        tst     r4, #1
        movne   pc, lr
        mov     r1, #0x10000            @ length
        mov     r2, #32                 @ step
        read_ctr r3
        teq     r3, r9                  @ no cache type register: reads MIDR
        beq     1f
        mov     r0, r3, lsr #18
        and     r0, r0, #7
        mov     r1, #1024
        mov     r1, r1, lsl r0          @ 1 KiB << size field
        tst     r3, #(1 << 14)
        addne   r1, r1, r1, lsr #1      @ multiplier bit: half as much again
        mov     r0, r3, lsr #12
        and     r0, r0, #3
        mov     r2, #8
        mov     r2, r2, lsl r0          @ 8 << line-length field
1:      adr     r0, dcache_clean_v4
        bic     r0, r0, #63
        add     r1, r0, r1
2:      ldr     r3, [r0], r2
        teq     r0, r1
        bne     2b
        mov     r0, #0
        icache_invalidate_all r0
        dcache_invalidate_all r0
        cp15_dsb r0
        mov     pc, lr
        .size   dcache_clean_v4, . - dcache_clean_v4

        .global dcache_clean_fa526
        .hidden dcache_clean_fa526
        .type   dcache_clean_fa526, %function
dcache_clean_fa526:
        tst     r4, #1
        movne   pc, lr
        mov     r0, #0
        dcache_clean_inv_all r0
        icache_invalidate_all r0
        cp15_dsb r0
        mov     pc, lr
        .size   dcache_clean_fa526, . - dcache_clean_fa526

@ dcache_clean_arm940: every entry by segment (7 down to 0) and index (63
@ down to 0), cleaned and invalidated in one operation.
        .global dcache_clean_arm940
        .hidden dcache_clean_arm940
        .type   dcache_clean_arm940, %function
dcache_clean_arm940:
        tst     r4, #1
        movne   pc, lr
        mov     r1, #(7 << 5)           @ segment 7
1:      orr     r3, r1, #(63 << 26)     @ index 63
2:      dcache_clean_inv_entry_arm940 r3
        subs    r3, r3, #(1 << 26)
        bcs     2b                      @ down to index 0
        subs    r1, r1, #(1 << 5)
        bpl     1b                      @ down to segment 0
        mov     r0, #0
        icache_invalidate_all r0
        cp15_dsb r0
        mov     pc, lr
        .size   dcache_clean_arm940, . - dcache_clean_arm940

        .global cache_invalidate_v3
        .hidden cache_invalidate_v3
        .type   cache_invalidate_v3, %function
cache_invalidate_v3:
        tst     r4, #1
        movne   pc, lr
        mov     r0, #0
        cache_invalidate_all_v3 r0
        mov     pc, lr
        .size   cache_invalidate_v3, . - cache_invalidate_v3

#ifdef ORVIK_STARTUP_CLEAN_LOG
@ startup_clean_log_append: test builds only (sysregs.h describes the log).
@ Called by clean_log_entry with lr at the operation word that follows the
@ call, the caller's lr in TPIDRURW and, for an operation by address, the
@ address in TPIDRURO; returns past the word with every register but lr,
@ and the flags, as they were. It lies with the clean routines, which the
@ old image still runs after a move.
        .global startup_clean_log_append
        .hidden startup_clean_log_append
        .type   startup_clean_log_append, %function
startup_clean_log_append:
        mcr     p15, 0, r12, c13, c0, 4         @ TPIDRPRW: r12
        movw    r12, #:lower16:ORVIK_STARTUP_CLEAN_LOG
        movt    r12, #:upper16:ORVIK_STARTUP_CLEAN_LOG
        stmdb   r12, {r0-r3, r9-r11, lr}
        mrs     r9, apsr
        str     r9, [r12, #-CLEAN_LOG_SAVE_AREA]
        mov     r2, r1                          @ a request: r0 .. r1
        mov     r1, r0
        ldr     r0, [lr]                        @ the operation
        sub     r3, lr, #4                      @ issued at
        ldr     r9, [r12]                       @ entries so far
        teq     r0, #CLEAN_LOG_REQUEST
        beq     2f
        and     r2, r0, #0xf
        teq     r2, #1                          @ by address: one data-cache line
        movne   r1, #0
        movne   r2, #0
        bne     2f
        mrc     p15, 0, r1, c13, c0, 3
        read_ctr r2
        ubfx    r2, r2, #16, #4                 @ log2 of the line in words
        add     r2, r2, #2
        mov     r10, #1
        add     r2, r1, r10, lsl r2             @ the line's end
        @ The line right after the last entry's run of the same operation
        @ extends that run.
        subs    r10, r9, #1
        bmi     2f
        cmp     r9, #ORVIK_STARTUP_CLEAN_LOG_ENTRIES
        bhi     3f                              @ full: only counted
        add     r10, r12, r10, lsl #CLEAN_LOG_ENTRY_SHIFT
        ldr     r11, [r10, #4]
        teq     r11, r0
        ldreq   r11, [r10, #12]
        teqeq   r11, r1
        streq   r2, [r10, #12]
        beq     4f
2:      cmp     r9, #ORVIK_STARTUP_CLEAN_LOG_ENTRIES
        addlo   r10, r12, r9, lsl #CLEAN_LOG_ENTRY_SHIFT
        stmiblo r10, {r0-r3}                    @ operation, start, end, issued at
3:      add     r9, r9, #1
        str     r9, [r12]
4:      ldr     r9, [r12, #-CLEAN_LOG_SAVE_AREA]
        msr     APSR_nzcvq, r9
        ldmdb   r12, {r0-r3, r9-r11, lr}
        mrc     p15, 0, r12, c13, c0, 4
        add     pc, lr, #4
        .size   startup_clean_log_append, . - startup_clean_log_append
#endif
clean_routines_end:

        @ What the old image runs after a move must not be overwritten by the
        @ copy, which starts more than 0x800 bytes past fixup_stage.
        .if     clean_routines_end - fixup_stage > 0x800
        .error  "the clean routines must end within 0x800 bytes of fixup_stage"
        .endif

@ The kernel hand-off ------------------------------------------------------
@ hyp_kernel_vectors: the HYP vectors through which the kernel is entered in
@ HYP mode. Slot 0x08 (hvc taken in HYP mode, on the UEFI road with the HYP
@ MMU on) turns the HYP MMU off first; slot 0x14 (hvc from SVC mode) enters
@ the kernel directly.
        .balign 32
        .global hyp_kernel_vectors
        .hidden hyp_kernel_vectors
hyp_kernel_vectors:
        b       .                       @ 0x00
        b       .                       @ 0x04
        b       hyp_mmu_off_handoff     @ 0x08
        b       .                       @ 0x0c
        b       .                       @ 0x10
        b       kernel_handoff          @ 0x14
        b       .                       @ 0x18
        b       .                       @ 0x1c

@ kernel_handoff: r0 = 0, r1 = machine number, r2 = boot data, into the
@ kernel's first byte in ARM state (r4 bit 0 is clear).
        .global kernel_handoff
        .hidden kernel_handoff
kernel_handoff:
        mov     r0, #0
        mov     r1, r7
        mov     r2, r8
        mov     pc, r4

@ hyp_mmu_off_handoff: HYP MMU and HYP data cache off, then the hand-off.
        .global hyp_mmu_off_handoff
        .hidden hyp_mmu_off_handoff
hyp_mmu_off_handoff:
        read_hsctlr r0
        bic     r0, r0, #0x5
        write_hsctlr r0
        isb
        b       kernel_handoff

@ uefi_boot_continue(r0 = kernel destination, r1 = device tree, r2 = its
@ size): the UEFI front-end's last call, after boot services are left. No
@ RAM query and no move: the destination is chosen. Joins fixup_stage in
@ the firmware's mode (SVC outside HYP; leaves HYP for SVC only when the
@ HYP MMU is off) and never returns.
        .global uefi_boot_continue
        .hidden uefi_boot_continue
        .type   uefi_boot_continue, %function
uefi_boot_continue:
        mov     r4, r0
        mov     r8, r1
        mov     r5, r2                  @ the tree size survives the cleans
        adrl    r0, cpu_variant_dispatch
        adrl    r1, uefi_boot_continue_end
        bl      cpu_variant_clean       @ r4 bit 0 clear: writes back

        mrs     r0, cpsr
        msr     spsr_cxsf, r0           @ the boot mode
        and     r0, r0, #PSR_MODE_MASK
        teq     r0, #PSR_MODE_HYP
        bne     2f
        read_hsctlr r0
        tst     r0, #1
        beq     1f
        @ HYP with the HYP MMU on: stay on the firmware's translation and
        @ caches; exceptions to HYP run the hand-off vectors in ARM state.
        bic     r0, r0, #HSCTLR_TE
        write_hsctlr r0
        adrl    r0, hyp_kernel_vectors
        write_hvbar r0
        isb
        b       3f
1:      @ HYP with the HYP MMU off: install the stub and run in SVC mode.
        mov     r6, r4
        bl      hyp_mode_prepare        @ changes only r4 and r7
        leave_hyp_for_svc r0
        mov     r0, #PSR_MODE_HYP
        msr     spsr_cxsf, r0           @ boot mode: only the mode field is read
        orr     r4, r6, #1              @ caches to come at fixup_stage
        b       3f
2:      @ Not HYP: mode and masks stay as the firmware left them.
        read_sctlr r0
        tst     r0, #1
        orreq   r4, r4, #1              @ MMU off: caches to come at fixup_stage
3:      mov     r0, r8
        add     r1, r8, r5
        bl      cpu_variant_clean       @ the whole tree to memory
        runtime_address sp, stack_top
        mov     r7, #UEFI_MACHINE_NUMBER
        b       fixup_stage
uefi_boot_continue_end:
        .size   uefi_boot_continue, . - uefi_boot_continue
