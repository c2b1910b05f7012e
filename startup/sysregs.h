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

@ The clean log (test builds of the image only) -------------------------------
@ With ORVIK_STARTUP_CLEAN_LOG defined (a physical address), every cache and
@ branch-predictor maintenance operation below, and every call of
@ cpu_variant_clean, first appends an entry to a log there, so that a boot
@ test sees, in order, what the cache maintenance did (QEMU models no caches).
@ The log: a count word (it keeps counting when the log is full), then up
@ to ORVIK_STARTUP_CLEAN_LOG_ENTRIES entries of four words:
@   operation  (CRm << 4) | opc2 of the (c7, CRm, opc2) operation, or
@              CLEAN_LOG_REQUEST for a call of cpu_variant_clean
@   start, end the range: of a request, r0 and r1 as passed; of an operation
@              by address (opc2 = 1 among those logged), the data-cache line
@              from that address, a run of lines one after another merged
@              into one entry; 0 and 0 for an operation on a whole cache
@   issued at  the address of the logging call (which copy of the code ran)
@ The 36 bytes below the log hold the logging routine's saved registers.
@ No stack: the caller's lr and the address pass through the thread ID
@ registers TPIDRURW and TPIDRURO, and the routine keeps r12 in TPIDRPRW, so
@ that every register and the flags are as they were afterwards; the
@ thread ID registers are the logging build's to use (ARMv6K and later, as
@ the cores of the boot tests). The real image assembles none of this.
#ifdef ORVIK_STARTUP_CLEAN_LOG
        .equ    CLEAN_LOG_REQUEST, 0x100
        .equ    CLEAN_LOG_ENTRY_SHIFT, 4            @ 16 bytes an entry
        .equ    CLEAN_LOG_SAVE_AREA, 36
        .hidden startup_clean_log_append

@ One entry for the operation word \op; \rt holds the address of an
@ operation by address. With \cond, only when the condition holds.
        .macro  clean_log_entry op, rt=, cond=
        .ifnb   \cond
        b\cond  9991f
        b       9990f
9991:
        .endif
        mcr     p15, 0, lr, c13, c0, 2          @ TPIDRURW: the caller's lr
        .ifnb   \rt
        mcr     p15, 0, \rt, c13, c0, 3         @ TPIDRURO: the address
        .endif
        bl      startup_clean_log_append
        .word   \op
        mrc     p15, 0, lr, c13, c0, 2
9990:
        .endm

        .macro  clean_log_op crm, opc2, rt, cond=
        .if     \opc2 == 1
        clean_log_entry (\crm << 4) | \opc2, \rt, \cond
        .else
        clean_log_entry (\crm << 4) | \opc2, , \cond
        .endif
        .endm

        .macro  clean_log_request
        clean_log_entry CLEAN_LOG_REQUEST
        .endm
#else
        .macro  clean_log_op crm, opc2, rt, cond=
        .endm
        .macro  clean_log_request
        .endm
#endif

@ Cache, branch-predictor and TLB maintenance; barriers -----------------------
        .macro  cache_invalidate_all_v3 rt, cond=       @ (c7, c0, 0) the whole (unified) cache
        clean_log_op 0, 0, \rt, \cond
        mcr\cond p15, 0, \rt, c7, c0, 0
        .endm
        .macro  icache_invalidate_all rt, cond=         @ (c7, c5, 0)
        clean_log_op 5, 0, \rt, \cond
        mcr\cond p15, 0, \rt, c7, c5, 0
        .endm
        .macro  cp15_isb rt, cond=                      @ (c7, c5, 4) instruction synchronization barrier
        mcr\cond p15, 0, \rt, c7, c5, 4
        .endm
        .macro  branch_predictor_invalidate_all rt, cond=   @ (c7, c5, 6)
        clean_log_op 5, 6, \rt, \cond
        mcr\cond p15, 0, \rt, c7, c5, 6
        .endm
        .macro  dcache_invalidate_all rt, cond=         @ (c7, c6, 0)
        clean_log_op 6, 0, \rt, \cond
        mcr\cond p15, 0, \rt, c7, c6, 0
        .endm
        .macro  caches_invalidate_all rt, cond=         @ (c7, c7, 0) instruction and data caches
        clean_log_op 7, 0, \rt, \cond
        mcr\cond p15, 0, \rt, c7, c7, 0
        .endm
        .macro  cp15_dsb rt, cond=                      @ (c7, c10, 4) drain write buffer / data synchronization barrier
        mcr\cond p15, 0, \rt, c7, c10, 4
        .endm
        .macro  dcache_clean_inv_all rt, cond=          @ (c7, c14, 0) clean and invalidate the whole data cache
        clean_log_op 14, 0, \rt, \cond
        mcr\cond p15, 0, \rt, c7, c14, 0
        .endm
        .macro  dcache_clean_inv_line rt, cond=         @ (c7, c14, 1) clean and invalidate a line by address
        clean_log_op 14, 1, \rt, \cond
#ifdef ORVIK_STARTUP_CACHE_LINE_LOG
        @ Test builds only: the line operation also appends its address to
        @ startup_cache_line_log (a count word, then the addresses), so that
        @ a unit test sees exactly which lines a clean covers. Uses the stack.
        push    {r10, r11}
        ldr     r10, =startup_cache_line_log
        ldr     r11, [r10]
        add     r11, r11, #1
        str     r11, [r10]
        str     \rt, [r10, r11, lsl #2]
        pop     {r10, r11}
#endif
        mcr\cond p15, 0, \rt, c7, c14, 1
        .endm
        .macro  dcache_clean_inv_entry_arm940 rt, cond= @ (c7, c14, 2) clean and invalidate by index and segment
        clean_log_op 14, 2, \rt, \cond
        mcr\cond p15, 0, \rt, c7, c14, 2
        .endm
        .macro  dcache_test_clean_inv cond=             @ (c7, c14, 3) test, clean and invalidate: Z set when no dirty line is left
        clean_log_op 14, 3, , \cond
        mrc\cond p15, 0, APSR_nzcv, c7, c14, 3
        .endm
        .macro  cache_clean_inv_all_unified_v6 rt, cond=    @ (c7, c15, 0)
        clean_log_op 15, 0, \rt, \cond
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
