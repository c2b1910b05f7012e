/* Wraps the start-up path's coprocessor 15 and HYP register accesses, mostly one instruction to a
   macro, so the calling code names an operation instead of its encoding. A condition argument is
   pasted onto the mnemonic, and left empty it makes the access unconditional. One encoding can
   serve two names, as write_ttbr0 and write_mpu_dcacheable do, so the caller must know which kind
   of processor it runs on first. In runtime_address pc reads as label 9997 plus 8: linked at 0x100
   with sym at 0x500 the word is 0x3f8, and loaded 0x40000000 higher the sum is 0x40000500.
   v7_ensure_cp15_barriers changes the flags; runtime_address keeps them. */
@ System-register accesses of the start-up path, each written once as a
@ named assembler macro. Coprocessor 15 operations are (CRn, CRm, opc2)
@ with opc1 = 0 unless noted; the HYP registers use opc1 = 4.
@
@ Every macro takes the general register and, optionally, a condition
@ suffix (e.g. "write_sctlr r0, eq"). For the maintenance operations the
@ register carries an address where the operation takes one, and is
@ otherwise "should be zero": callers pass a register holding 0.
@
@ Included by the start-up assembly sources only (preprocessed .S files).

        .syntax unified
        .arch   armv7-a
        .arch_extension virt
        .arch_extension sec
        .arm

@ Identification ------------------------------------------------------------
        .macro  read_midr rt, cond=
        mrc\cond p15, 0, \rt, c0, c0, 0
        .endm
        .macro  read_ctr rt, cond=          @ cache type
        mrc\cond p15, 0, \rt, c0, c0, 1
        .endm
        .macro  read_mpidr rt, cond=
        mrc\cond p15, 0, \rt, c0, c0, 5
        .endm
        .macro  read_id_pfr1 rt, cond=
        mrc\cond p15, 0, \rt, c0, c1, 1
        .endm
        .macro  read_id_mmfr0 rt, cond=
        mrc\cond p15, 0, \rt, c0, c1, 4
        .endm
        .macro  read_id_mmfr1 rt, cond=
        mrc\cond p15, 0, \rt, c0, c1, 5
        .endm

@ Control, translation and domains (PL1) --------------------------------------
        .macro  read_sctlr rt, cond=
        mrc\cond p15, 0, \rt, c1, c0, 0
        .endm
        .macro  write_sctlr rt, cond=
        mcr\cond p15, 0, \rt, c1, c0, 0
        .endm
        .macro  write_ttbr0 rt, cond=
        mcr\cond p15, 0, \rt, c2, c0, 0
        .endm
        .macro  read_ttbcr rt, cond=
        mrc\cond p15, 0, \rt, c2, c0, 2
        .endm
        .macro  write_ttbcr rt, cond=
        mcr\cond p15, 0, \rt, c2, c0, 2
        .endm
        .macro  write_dacr rt, cond=
        mcr\cond p15, 0, \rt, c3, c0, 0
        .endm

@ Protection unit (ARM740T, ARM940T): region 7 and its attribute bits ---------
        .macro  write_mpu_region7_data rt, cond=        @ region 7 (data side, or unified)
        mcr\cond p15, 0, \rt, c6, c7, 0
        .endm
        .macro  write_mpu_region7_insn rt, cond=        @ region 7, instruction side
        mcr\cond p15, 0, \rt, c6, c7, 1
        .endm
        .macro  write_mpu_dcacheable rt, cond=          @ cacheable bits (data side, or unified)
        mcr\cond p15, 0, \rt, c2, c0, 0
        .endm
        .macro  write_mpu_icacheable rt, cond=          @ cacheable bits, instruction side
        mcr\cond p15, 0, \rt, c2, c0, 1
        .endm
        .macro  write_mpu_bufferable rt, cond=          @ write-buffer bits
        mcr\cond p15, 0, \rt, c3, c0, 0
        .endm
        .macro  write_mpu_daccess rt, cond=             @ access permissions (data side, or unified)
        mcr\cond p15, 0, \rt, c5, c0, 0
        .endm
        .macro  write_mpu_iaccess rt, cond=             @ access permissions, instruction side
        mcr\cond p15, 0, \rt, c5, c0, 1
        .endm

@ Cache, branch-predictor and TLB maintenance; barriers -----------------------
        .macro  cache_invalidate_all_v3 rt, cond=       @ (c7, c0, 0) the whole (unified) cache
        mcr\cond p15, 0, \rt, c7, c0, 0
        .endm
        .macro  icache_invalidate_all rt, cond=         @ (c7, c5, 0)
        mcr\cond p15, 0, \rt, c7, c5, 0
        .endm
        .macro  cp15_isb rt, cond=                      @ (c7, c5, 4) instruction synchronization barrier
        mcr\cond p15, 0, \rt, c7, c5, 4
        .endm
        .macro  branch_predictor_invalidate_all rt, cond=   @ (c7, c5, 6)
        mcr\cond p15, 0, \rt, c7, c5, 6
        .endm
        .macro  dcache_invalidate_all rt, cond=         @ (c7, c6, 0)
        mcr\cond p15, 0, \rt, c7, c6, 0
        .endm
        .macro  caches_invalidate_all rt, cond=         @ (c7, c7, 0) instruction and data caches
        mcr\cond p15, 0, \rt, c7, c7, 0
        .endm
        .macro  cp15_dsb rt, cond=                      @ (c7, c10, 4) drain write buffer / data synchronization barrier
        mcr\cond p15, 0, \rt, c7, c10, 4
        .endm
        .macro  dcache_clean_inv_all rt, cond=          @ (c7, c14, 0) clean and invalidate the whole data cache
        mcr\cond p15, 0, \rt, c7, c14, 0
        .endm
#ifndef ORVIK_STARTUP_CACHE_LINE_LOG
        .macro  dcache_clean_inv_line rt, cond=         @ (c7, c14, 1) clean and invalidate a line by address
        mcr\cond p15, 0, \rt, c7, c14, 1
        .endm
#else
@ Test builds only: the line operation also appends its address to
@ startup_cache_line_log (a count word, then the addresses), so that a test
@ sees exactly which lines a clean covers. Uses the stack.
        .macro  dcache_clean_inv_line rt, cond=
        push    {r10, r11}
        /* The count is raised before it serves as the index, so word 0 stays the count and the
           addresses start at word 1: with a count of 0 the first address lands at offset 4, the
           third at offset 12. The operand register has to be one other than r10 and r11, which by
           the time of the store hold the log's address and the new count. The log's address is an
           absolute word from the literal pool, not a distance as in runtime_address. The plain
           add, without the s suffix, leaves the flags as the surrounding loop set them. */
        ldr     r10, =startup_cache_line_log
        ldr     r11, [r10]
        add     r11, r11, #1
        str     r11, [r10]
        str     \rt, [r10, r11, lsl #2]
        pop     {r10, r11}
        /* By now r10 and r11 have their old values back and the stack pointer is where it was, so
           to the surrounding code this variant differs from the plain one only in the stack words
           and the log it writes. The stack pointer must therefore be valid wherever the macro is
           used in such a build. The address is logged before the line is cleaned, so the log's own
           store can be among the data that this operation writes back. */
        mcr\cond p15, 0, \rt, c7, c14, 1
        .endm
#endif
        .macro  dcache_clean_inv_entry_arm940 rt, cond= @ (c7, c14, 2) clean and invalidate by index and segment
        mcr\cond p15, 0, \rt, c7, c14, 2
        .endm
        .macro  dcache_test_clean_inv cond=             @ (c7, c14, 3) test, clean and invalidate: Z set when no dirty line is left
        mrc\cond p15, 0, APSR_nzcv, c7, c14, 3
        .endm
        .macro  cache_clean_inv_all_unified_v6 rt, cond=    @ (c7, c15, 0)
        mcr\cond p15, 0, \rt, c7, c15, 0
        .endm
        .macro  tlb_invalidate_all rt, cond=            @ (c8, c7, 0)
        mcr\cond p15, 0, \rt, c8, c7, 0
        .endm

@ HYP-mode registers ----------------------------------------------------------
        .macro  write_hvbar rt, cond=
        mcr\cond p15, 4, \rt, c12, c0, 0
        .endm
        .macro  read_hsctlr rt, cond=
        mrc\cond p15, 4, \rt, c1, c0, 0
        .endm
        .macro  write_hsctlr rt, cond=
        mcr\cond p15, 4, \rt, c1, c0, 0
        .endm
        .macro  write_hcr rt, cond=
        mcr\cond p15, 4, \rt, c1, c1, 0
        .endm
        .macro  read_hdcr rt, cond=
        mrc\cond p15, 4, \rt, c1, c1, 1
        .endm
        .macro  write_hdcr rt, cond=
        mcr\cond p15, 4, \rt, c1, c1, 1
        .endm
        .macro  write_hcptr rt, cond=
        mcr\cond p15, 4, \rt, c1, c1, 2
        .endm
        .macro  write_hstr rt, cond=
        mcr\cond p15, 4, \rt, c1, c1, 3
        .endm
        .macro  write_vpidr rt, cond=
        mcr\cond p15, 4, \rt, c0, c0, 0
        .endm
        .macro  write_vmpidr rt, cond=
        mcr\cond p15, 4, \rt, c0, c0, 5
        .endm
        .macro  read_icc_hsre rt, cond=             @ GIC system-register enable for HYP mode
        mrc\cond p15, 4, \rt, c12, c9, 5
        .endm
        .macro  write_icc_hsre rt, cond=
        mcr\cond p15, 4, \rt, c12, c9, 5
        .endm
        .macro  write_ich_hcr rt, cond=             @ GIC virtual-interface control
        mcr\cond p15, 4, \rt, c12, c11, 0
        .endm

@ Program status and exception return -----------------------------------------
        .macro  write_elr_hyp rt
        msr     ELR_hyp, \rt
        .endm

@ Processor modes and status bits used by the path.
        .equ    PSR_MODE_MASK,  0x1f
        .equ    PSR_MODE_USR,   0x10
        .equ    PSR_MODE_SVC,   0x13
        .equ    PSR_MODE_HYP,   0x1a
        .equ    PSR_SVC_MASKED, 0xd3        @ SVC, IRQ and FIQ masked, ARM state
        .equ    PSR_ASYNC_ABORT_MASK, 0x100

@ rd := run-time address of sym, from a distance held beside the code (sym
@ may lie in another section or be defined by the linker script). One data
@ read and no relocation that survives the link.
        .macro  runtime_address rd, sym
        ldr     \rd, 9998f
9997:   add     \rd, pc, \rd
        b       9996f
9998:   .word   \sym - (9997b + 8)
9996:
        .endm

@ Make sure SCTLR bit 5 (CP15 barrier operations enabled) is set; writes
@ SCTLR and executes an instruction barrier only when it was clear. Shared
@ by the ARMv7 enable and clean routines. Uses \tmp; \zero is set to 0.
        .macro  v7_ensure_cp15_barriers tmp, zero
        read_sctlr \tmp
        tst     \tmp, #(1 << 5)
        bne     9995f
        orr     \tmp, \tmp, #(1 << 5)
        write_sctlr \tmp
        isb
9995:   mov     \zero, #0
        .endm
