@ The HYP-mode stub. A processor that starts the image in HYP mode is taken
@ to SVC mode for the start-up path; the stub installed here lets that path
@ still reach HYP mode: a hypervisor call from SVC mode (r0 = request,
@ r1 = argument, "hvc #0") lands in hyp_call_dispatch, which either points
@ HVBAR somewhere else and returns (request 0), continues at an address in
@ HYP mode (request 1), or answers 0x0badca11 (any other request).
@
@ No stack and no data: registers only, everything relative to the program
@ counter. This code must lie in the part of the image that a move copies
@ (after overlap_check_stage): the copy's vectors answer after a move.
#include "startup/sysregs.h"

        .section .text.boot.hyp, "ax"

        .equ    hyp_bad_request_code, 0x0badca11
        .equ    SCTLR_CP15BEN, 1 << 5
        .equ    SCTLR_ITD_SED, (1 << 7) | (1 << 8)
        .equ    SCTLR_WXN_UWXN, (1 << 19) | (1 << 20)
        .equ    HDCR_HPMN_MASK, 0x1f
        .equ    ICC_HSRE_SRE_ENABLE, 0x9    @ bit 0 system-register access, bit 3 lower-mode access

@ hyp_vector_table: HVBAR needs 32-byte alignment (the image keeps its load
@ address's remainder modulo 32 when it moves). Only a hypervisor call from
@ SVC mode (slot 0x14) is served; everything else stops here.
        .balign 32
        .global hyp_vector_table
        .hidden hyp_vector_table
hyp_vector_table:
        b       .                       @ 0x00 not used
        b       .                       @ 0x04 undefined instruction in HYP mode
        b       .                       @ 0x08 hypervisor call in HYP mode
        b       .                       @ 0x0c prefetch abort in HYP mode
        b       .                       @ 0x10 data abort in HYP mode
        b       hyp_call_dispatch       @ 0x14 trap into HYP mode (hvc from SVC)
        b       .                       @ 0x18 IRQ
        b       .                       @ 0x1c FIQ

@ hyp_mode_prepare: outside HYP mode returns at once with r4 = the mode
@ number. In HYP mode installs hyp_vector_table and resets the HYP
@ configuration so that SVC-mode code runs without traps. Changes only r4
@ and r7 (and the flags): r0-r3 keep what the boot loader passed.
        .global hyp_mode_prepare
        .hidden hyp_mode_prepare
        .type   hyp_mode_prepare, %function
hyp_mode_prepare:
        mrs     r4, cpsr
        and     r4, r4, #PSR_MODE_MASK
        teq     r4, #PSR_MODE_HYP
        bxne    lr

        adr     r7, hyp_vector_table
        write_hvbar r7
        mov     r7, #0
        write_hcr r7                    @ no traps to HYP mode
        write_hcptr r7
        write_hstr r7
        write_hsctlr r7                 @ HYP MMU and caches off
        read_hdcr r7
        and     r7, r7, #HDCR_HPMN_MASK @ keep the counters left to lower modes
        write_hdcr r7

        read_sctlr r7
        orr     r7, r7, #SCTLR_CP15BEN
        bic     r7, r7, #SCTLR_ITD_SED
        bic     r7, r7, #SCTLR_WXN_UWXN
        write_sctlr r7

        read_midr r7                    @ lower modes see the real identification
        write_vpidr r7
        read_mpidr r7
        write_vmpidr r7

        read_id_pfr1 r7                 @ GIC system-register interface present?
        tst     r7, #0xf0000000
        beq     1f
        read_icc_hsre r7
        orr     r7, r7, #ICC_HSRE_SRE_ENABLE
        write_icc_hsre r7
        isb
        read_icc_hsre r7
        tst     r7, #1
        beq     1f                      @ the enable did not stick: leave ICH_HCR alone
        mov     r7, #0
        write_ich_hcr r7
1:      bx      lr
        .size   hyp_mode_prepare, . - hyp_mode_prepare

@ hyp_call_dispatch: reached through slot 0x14 with the caller's r0 and r1.
        .type   hyp_call_dispatch, %function
hyp_call_dispatch:
        teq     r0, #0
        bne     1f
        write_hvbar r1                  @ request 0: new vector base
        mov     r0, #0
        eret
1:      teq     r0, #1
        bxeq    r1                      @ request 1: continue there, in HYP mode
        movw    r0, #:lower16:hyp_bad_request_code
        movt    r0, #:upper16:hyp_bad_request_code
        eret
        .size   hyp_call_dispatch, . - hyp_call_dispatch

@ hyp_call_set_hvbar(r0 = new HYP vector base): request 0. Changes r0 (0 on
@ return) and r1. Run in HYP mode itself, the hvc is taken by the current
@ vector table's slot 0x08 instead.
        .global hyp_call_set_hvbar
        .hidden hyp_call_set_hvbar
        .type   hyp_call_set_hvbar, %function
hyp_call_set_hvbar:
        mov     r1, r0
        mov     r0, #0
        hvc     #0
        bx      lr
        .size   hyp_call_set_hvbar, . - hyp_call_set_hvbar

@ hyp_call_jump(r0 = address): request 1, continues at r0 in HYP mode and
@ does not come back. Not used by the boot flow.
        .global hyp_call_jump
        .hidden hyp_call_jump
        .type   hyp_call_jump, %function
hyp_call_jump:
        mov     r1, r0
        mov     r0, #1
        hvc     #0
        bx      lr
        .size   hyp_call_jump, . - hyp_call_jump
