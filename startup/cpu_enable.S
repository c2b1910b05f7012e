@ The enable routines of the processor table: caches and address translation
@ (or the protection unit) on, and the two pieces the MMU enables share,
@ build_flat_section_map and mmu_enable_finish.
@
@ Reached by a branch from a slot of cpu_variant_table, they return straight
@ to the caller of cpu_variant_enable (lr). Registers only, no stack, no
@ data. Input: r4 = kernel destination, bit 0 clear. They may change r0-r3,
@ r6, r9-r12 and lr; r4, r5, r7, r8 and sp are never written. The enables
@ that build a translation table keep their return address in r12 while
@ they call build_flat_section_map.
#include "startup/sysregs.h"

        .section .text.boot.cpu_enable, "ax"

        .equ    SECTION_SIZE, 0x100000
        .equ    SECTION_FULL_ACCESS, 0xc00          @ AP bits 11-10 = 11
        .equ    SECTION_DESCRIPTOR, 0x2
        .equ    SECTION_UNCACHED_BITS, 0x10         @ bit 4 (execute-never on ARMv7)
        .equ    SECTION_RUNNING_CODE_BITS, 0x4      @ bufferable, added for the running code
        .equ    V4_CACHEABLE_BITS, 0x1e             @ section, bufferable, cacheable, bit 4
        .equ    V7_CACHEABLE_BITS, 0x0e             @ section, bufferable, cacheable (executable)
        .equ    FLAT_MAP_TABLE_SIZE, 0x4000
        .equ    CACHEABLE_WINDOW, 0x10000000        @ 256 MiB

@ build_flat_section_map: an identity map of 4096 1 MiB sections in the 16 KiB
@ block that ends at or below the kernel destination (r4). The 256 MiB from
@ W (the table address with its low 18 bits cleared) get the cacheable bits
@ in r6, every other section 0x10 (uncached; execute-never on ARMv7). Then
@ the section that holds this code and the one after it are made cacheable
@ and executable wherever they lie.
@ In: r4, r6. Out: r3 = table base. Changes r0, r1, r2, r9, r10.
        .global build_flat_section_map
        .hidden build_flat_section_map
        .type   build_flat_section_map, %function
build_flat_section_map:
        sub     r3, r4, #FLAT_MAP_TABLE_SIZE
        mov     r3, r3, lsr #14
        mov     r3, r3, lsl #14         @ table: 16 KiB aligned, ends at or below r4
        mov     r9, r3, lsr #18
        mov     r9, r9, lsl #18         @ W: window start
        mov     r0, #0                  @ address of section i
        mov     r1, r3                  @ entry i
1:      orr     r2, r0, #SECTION_FULL_ACCESS
        orr     r2, r2, #SECTION_DESCRIPTOR
        @ In the window when W <= address and address - W < 256 MiB: the
        @ window is clipped at 4 GiB instead of wrapping to address 0.
        subs    r10, r0, r9
        bcc     2f                      @ below W
        cmp     r10, #CACHEABLE_WINDOW
        orrlo   r2, r2, r6
        blo     3f
2:      orr     r2, r2, #SECTION_UNCACHED_BITS
3:      str     r2, [r1], #4
        adds    r0, r0, #SECTION_SIZE
        bcc     1b                      @ until the address wraps past 4 GiB

        @ The running code's section s and s + 1. In the last section of
        @ the address space there is no s + 1 inside the table: the second
        @ entry is skipped there rather than written past the table's end.
        mov     r0, pc, lsr #20
        mov     r0, r0, lsl #20
        orr     r2, r0, r6
        orr     r2, r2, #SECTION_FULL_ACCESS
        orr     r2, r2, #SECTION_RUNNING_CODE_BITS
        str     r2, [r3, r0, lsr #18]
        adds    r0, r0, #SECTION_SIZE
        bcs     4f
        orr     r2, r0, r6
        orr     r2, r2, #SECTION_FULL_ACCESS
        orr     r2, r2, #SECTION_RUNNING_CODE_BITS
        str     r2, [r3, r0, lsr #18]
4:      mov     pc, lr
        .size   build_flat_section_map, . - build_flat_section_map

@ mmu_enable_finish: r0 = control value built from SCTLR, r3 = table base.
@ Loads TTBR0 and DACR (all domains manager), then writes SCTLR, reads it
@ back and returns through a value that depends on the read, so that the
@ return waits for it. The write, the read and the return share one 32-byte
@ block. Changes r0 and r1.
        .global mmu_enable_finish
        .hidden mmu_enable_finish
        .type   mmu_enable_finish, %function
mmu_enable_finish:
        orr     r0, r0, #0x0d           @ MMU, data cache, write buffer
        write_ttbr0 r3
        mvn     r1, #0
        write_dacr r1
        b       1f
        .p2alignl 5, 0xe1a00000         @ no-ops up to the 32-byte block
1:      write_sctlr r0
        read_sctlr r0
        sub     pc, lr, r0, lsr #32     @ lr, after the read has completed
        .size   mmu_enable_finish, . - mmu_enable_finish

@ mmu_enable_v4: ARMv4-style MMU on with the flat map.
        .global mmu_enable_v4
        .hidden mmu_enable_v4
        .type   mmu_enable_v4, %function
mmu_enable_v4:
        mov     r12, lr
        mov     r6, #V4_CACHEABLE_BITS
        bl      build_flat_section_map
        mov     r0, #0
        cp15_dsb r0                     @ drain the write buffer
        tlb_invalidate_all r0
        read_sctlr r0
        orr     r0, r0, #0x5000         @ instruction cache, round-robin replacement
        orr     r0, r0, #0x30           @ bits 4 and 5
        bl      mmu_enable_finish
        mov     r0, #0
        tlb_invalidate_all r0
        mov     pc, r12
        .size   mmu_enable_v4, . - mmu_enable_v4

@ mmu_enable_v6 (ARM11): alignment checking off and unaligned access support
@ on at once, then the ARMv4-style enable.
        .global mmu_enable_v6
        .hidden mmu_enable_v6
        .type   mmu_enable_v6, %function
mmu_enable_v6:
        read_sctlr r0
        bic     r0, r0, #(1 << 1)
        orr     r0, r0, #(1 << 22)
        write_sctlr r0
        b       mmu_enable_v4
        .size   mmu_enable_v6, . - mmu_enable_v6

@ mmu_enable_fa526 (Faraday FA526).
        .global mmu_enable_fa526
        .hidden mmu_enable_fa526
        .type   mmu_enable_fa526, %function
mmu_enable_fa526:
        mov     r12, lr
        mov     r6, #V4_CACHEABLE_BITS
        bl      build_flat_section_map
        mov     r0, #0
        caches_invalidate_all r0
        cp15_dsb r0
        tlb_invalidate_all r0
        read_sctlr r0
        orr     r0, r0, #0x1000         @ instruction cache
        bl      mmu_enable_finish
        mov     r0, #0
        tlb_invalidate_all r0
        mov     pc, r12
        .size   mmu_enable_fa526, . - mmu_enable_fa526

@ mmu_enable_v7: processors identified through the CPUID scheme. With a VMSA
@ (ID_MMFR0 bits 3-0 not 0) the flat map with short descriptors through
@ TTBR0, domain 0 client; without one only the caches come on.
        .global mmu_enable_v7
        .hidden mmu_enable_v7
        .type   mmu_enable_v7, %function
mmu_enable_v7:
        mov     r12, lr
        v7_ensure_cp15_barriers r0, r1
        read_id_mmfr0 r11
        ands    r11, r11, #0xf          @ r11 != 0: the processor has a VMSA
        movne   r6, #V7_CACHEABLE_BITS
        blne    build_flat_section_map
        mov     r0, #0
        cp15_dsb r0
        teq     r11, #0
        tlb_invalidate_all r0, ne
        read_sctlr r0
        bic     r0, r0, #0x10000000     @ TEX remap off
        bic     r0, r0, #0x2            @ alignment checking off
        orr     r0, r0, #0x00400000     @ unaligned access
        orr     r0, r0, #0x5000         @ round-robin, instruction cache
        orr     r0, r0, #0x3c           @ bits 5-2, bit 2 the data cache
        teq     r11, #0
        beq     1f
        orr     r0, r0, #0x1            @ MMU
        write_ttbr0 r3
        mvn     r1, #2                  @ 0xfffffffd: domain 0 client, 1-15 manager
        write_dacr r1
        read_ttbcr r1
        bic     r1, r1, #0x80000000     @ short descriptors
        bic     r1, r1, #0x17           @ walks through TTBR0, which covers everything
        write_ttbcr r1
1:      mov     r1, #0
        cp15_isb r1
        write_sctlr r0
        read_sctlr r0
        cp15_isb r1
        mov     pc, r12
        .size   mmu_enable_v7, . - mmu_enable_v7

@ mpu_enable_arm940: region 7 covers 4 GiB, cacheable, bufferable, full
@ access, on both sides.
        .global mpu_enable_arm940
        .hidden mpu_enable_arm940
        .type   mpu_enable_arm940, %function
mpu_enable_arm940:
        mov     r0, #0x3f               @ base 0, size 4 GiB, enabled
        write_mpu_region7_data r0
        write_mpu_region7_insn r0
        mov     r0, #0x80               @ region 7
        write_mpu_dcacheable r0
        write_mpu_icacheable r0
        write_mpu_bufferable r0
        mov     r0, #0xc000             @ region 7 full access
        write_mpu_iaccess r0
        write_mpu_daccess r0
        mov     r0, #0
        cp15_dsb r0
        icache_invalidate_all r0
        dcache_invalidate_all r0
        read_sctlr r0
        orr     r0, r0, #0x1000
        orr     r0, r0, #0x2d           @ protection unit, data cache, bits 3 and 5
        write_sctlr r0
        mov     r0, #0
        icache_invalidate_all r0
        dcache_invalidate_all r0
        mov     pc, lr
        .size   mpu_enable_arm940, . - mpu_enable_arm940

@ mpu_enable_arm740: the same with one unified cache.
        .global mpu_enable_arm740
        .hidden mpu_enable_arm740
        .type   mpu_enable_arm740, %function
mpu_enable_arm740:
        mov     r0, #0x3f
        write_mpu_region7_data r0
        mov     r0, #0x80
        write_mpu_dcacheable r0
        write_mpu_bufferable r0
        mov     r0, #0xc000
        write_mpu_daccess r0
        mov     r0, #0
        cache_invalidate_all_v3 r0
        read_sctlr r0
        orr     r0, r0, #0x0d           @ protection unit, cache, write buffer
        write_sctlr r0
        mov     r0, #0
        cache_invalidate_all_v3 r0
        mov     pc, lr
        .size   mpu_enable_arm740, . - mpu_enable_arm740
