@ The UEFI re-entry pre-stage: stands in for the UEFI front-end's last act.
@ QEMU starts it with -kernel (r2 = QEMU's device tree); the image lies where
@ the generic loader put it. It brings the processor into one of the four
@ entry states of uefi_boot_continue and calls it with r0 = the kernel
@ destination, r1 = the tree, r2 = the tree's total size:
@   way 0  SVC, MMU off (as QEMU started it)
@   way 1  SVC, MMU and caches on through an identity map of 1 MiB sections
@   way 2  HYP (virtualization=on), HYP MMU off
@   way 3  HYP, HYP MMU and caches on through an identity map in the
@          long-descriptor format (1 GiB blocks)
@   way 4  not a way into uefi_boot_continue: the HYP-mode stub's request
@          protocol. image_entry is then hyp_mode_prepare; the pre-stage
@          installs the stub, leaves HYP mode and reports through
@          semihosting what each request answers.
@   way 5  a conventional start in a state that QEMU's loader never makes:
@          image_entry is the image's first byte, entered with QEMU's r1
@          and r2 in entry_mode (0: the mode QEMU started us in), with the
@          loader's r8-r12 holding 0x1a (the HYP mode number), and in HYP
@          mode with the HYP configuration that a loader may leave: HDCR,
@          HCR, HCPTR, HSTR and HSCTLR preset to the hyp_* words, VPIDR and
@          VMPIDR too unless their word is 0, the bits of hyp_sctlr_set set
@          in SCTLR, and, where the GIC system registers exist, ICH_HCR.
@          All but HSCTLR act only outside HYP mode, where the pre-stage
@          never runs.
@          With HCR.VM (stage 2 on) the pre-stage also gives stage 2 an
@          identity map, so that an image that kept it would still run and
@          the kernel could show what was left.
@ Every way first clears the CPSR bits of unmask (A 0x100, I 0x80, F 0x40)
@ that QEMU leaves set, and writes ttbcr to TTBCR: 0, QEMU's reset value,
@ unless the case stands for a loader or firmware that ran with LPAE's
@ long descriptors (bit 31, EAE); way 1 then writes its own. Way 3 also sets
@ HSCTLR.TE (exceptions taken to HYP mode in Thumb state), as firmware may
@ leave it.
@ The boot test writes the parameter words below into the file.
#include "tests/support/hex_digits.h"
        .syntax unified
        .arch   armv7-a
        .arch_extension virt
        .arch_extension sec
        .arm
        .section .text, "ax"
        .global _start
_start:
        b       start
params:
way:            .word   0
image_entry:    .word   0       @ run-time address of uefi_boot_continue
destination:    .word   0
table:          .word   0       @ 16 KiB-aligned free memory for the map
unmask:         .word   0       @ CPSR mask bits to clear first
entry_mode:     .word   0       @ way 5: the mode to enter the image in
hyp_hdcr:       .word   0       @ way 5 in HYP mode: HDCR for the image to find
hyp_ich_hcr:    .word   0       @ way 5 in HYP mode: ICH_HCR for the image to find
hyp_hcr:        .word   0       @ way 5 in HYP mode: HCR for the image to find
hyp_hcptr:      .word   0       @ way 5 in HYP mode: HCPTR
hyp_hstr:       .word   0       @ way 5 in HYP mode: HSTR
hyp_hsctlr:     .word   0       @ way 5 in HYP mode: HSCTLR, its MMU and TE bits clear
hyp_vpidr:      .word   0       @ way 5 in HYP mode: VPIDR, VMPIDR (0: as QEMU made them)
hyp_vmpidr:     .word   0
hyp_sctlr_set:  .word   0       @ way 5 in HYP mode: bits to set in SCTLR (MMU bit clear)
ttbcr:          .word   0       @ every way: TTBCR for the image to find

        .equ    RAM_START, 0x40000000
        .equ    RAM_END, 0x80000000
        .equ    MODE_MASK, 0x1f
        .equ    MODE_HYP, 0x1a
        .equ    HSCTLR_TE, 1 << 30
        .equ    ICC_HSRE_SRE, 1         @ system-register access, lower modes not enabled
        .equ    HCR_VM, 1               @ stage 2 translation of PL1 and PL0
        @ VTCR: 32-bit input (T0SZ 0), walks from level 1, write-back
        @ inner shareable walks; bit 31 reads as one.
        .equ    VTCR_IDENTITY, 0x80000000 | (1 << 6) | (1 << 8) | (1 << 10) | (3 << 12)
        .equ    VTTBR_VMID, 1 << 16     @ high word: VMID 1, a guest's

start:
        mov     r7, r1                  @ QEMU's machine number
        mov     r9, r2                  @ the tree
        ldr     r10, [r9, #4]
        rev     r10, r10                @ its total size (big-endian header word)
        ldr     r0, unmask
        mrs     r1, cpsr
        bic     r1, r1, r0
        msr     cpsr_cx, r1
        ldr     r0, ttbcr
        mcr     p15, 0, r0, c2, c0, 2   @ TTBCR
        isb
        ldr     r0, way
        cmp     r0, #1
        beq     svc_mmu_on
        cmp     r0, #3
        beq     hyp_mmu_on
        cmp     r0, #4
        beq     stub_protocol
        cmp     r0, #5
        beq     conventional
        b       enter                   @ ways 0 and 2: as QEMU started us

@ Short descriptors: RAM normal write-back (C, B), everything else strongly
@ ordered; full access, domain 0 manager.
svc_mmu_on:
        ldr     r3, table
        mov     r0, #0
        mov     r1, r3
1:      orr     r2, r0, #0xc00
        orr     r2, r2, #0x2
        cmp     r0, #RAM_START
        blo     2f
        cmp     r0, #RAM_END
        orrlo   r2, r2, #0xc            @ cacheable, bufferable
2:      str     r2, [r1], #4
        adds    r0, r0, #0x100000
        bcc     1b
        mov     r0, #0
        mcr     p15, 0, r0, c2, c0, 2   @ TTBCR: short descriptors, TTBR0 only
        mcr     p15, 0, r3, c2, c0, 0   @ TTBR0
        mvn     r0, #0
        mcr     p15, 0, r0, c3, c0, 0   @ DACR: all manager
        mov     r0, #0
        mcr     p15, 0, r0, c8, c7, 0   @ TLBIALL
        dsb
        isb
        mrc     p15, 0, r0, c1, c0, 0
        orr     r0, r0, #0x1000         @ I
        orr     r0, r0, #0x5            @ C, M
        mcr     p15, 0, r0, c1, c0, 0
        isb
        b       enter

@ An identity map of the 4 GiB in four 1 GiB long-descriptor blocks at r3:
@ the second (RAM) with the lower attributes ram, the others with device.
@ Changes r0 and r1.
        .macro  gib_identity_blocks ram, device
        mov     r1, #0
        movw    r0, #\device
        strd    r0, r1, [r3]
        movw    r0, #\ram
        orr     r0, r0, #RAM_START
        strd    r0, r1, [r3, #8]
        movw    r0, #\device
        orr     r0, r0, #0x80000000
        strd    r0, r1, [r3, #16]
        movw    r0, #\device
        orr     r0, r0, #0xc0000000
        strd    r0, r1, [r3, #24]
        .endm

@ Long descriptors for HYP mode: RAM normal write-back inner shareable
@ (HMAIR0 attribute 0 = 0xff), the rest device (attribute 1 = 0x00).
hyp_mmu_on:
        ldr     r3, table
        gib_identity_blocks 0x0701, 0x0405     @ block, AttrIndx, SH, AF
        mov     r0, #0xff
        mcr     p15, 4, r0, c10, c2, 0  @ HMAIR0
        ldr     r0, =0x80003500         @ HTCR: T0SZ 0, walks write-back inner shareable
        mcr     p15, 4, r0, c2, c0, 2
        mov     r1, #0
        mcrr    p15, 4, r3, r1, c2      @ HTTBR
        mov     r0, #0
        mcr     p15, 4, r0, c8, c7, 0   @ TLBIALLH
        dsb
        isb
        mrc     p15, 4, r0, c1, c0, 0   @ HSCTLR
        orr     r0, r0, #0x1000         @ I
        orr     r0, r0, #0x5            @ C, M
        orr     r0, r0, #HSCTLR_TE
        mcr     p15, 4, r0, c1, c0, 0
        isb

enter:
        ldr     r0, destination
        mov     r1, r9
        mov     r2, r10
        ldr     r3, image_entry
        blx     r3
        b       .                       @ never reached

@ Way 5: the image's first byte, as a boot loader would jump to it.
conventional:
        mrs     r0, cpsr
        and     r0, r0, #MODE_MASK
        teq     r0, #MODE_HYP
        bne     2f
        ldr     r0, hyp_hdcr
        mcr     p15, 4, r0, c1, c1, 1   @ HDCR
        ldr     r0, hyp_hcr
        tst     r0, #HCR_VM
        beq     1f
        @ Stage 2 as a hypervisor might leave it after running a guest:
        @ identity, RAM normal write-back inner shareable (MemAttr 0xf), the
        @ rest device (MemAttr 0x1); read and write (S2AP 11), AF.
        ldr     r3, table
        gib_identity_blocks 0x07fd, 0x04c5
        ldr     r0, =VTCR_IDENTITY
        mcr     p15, 4, r0, c2, c1, 2   @ VTCR
        mov     r1, #VTTBR_VMID
        mcrr    p15, 6, r3, r1, c2      @ VTTBR
        ldr     r0, hyp_hcr
1:      mcr     p15, 4, r0, c1, c1, 0   @ HCR
        ldr     r0, hyp_hcptr
        mcr     p15, 4, r0, c1, c1, 2   @ HCPTR
        ldr     r0, hyp_hstr
        mcr     p15, 4, r0, c1, c1, 3   @ HSTR
        ldr     r0, hyp_hsctlr
        mcr     p15, 4, r0, c1, c0, 0   @ HSCTLR
        ldr     r0, hyp_vpidr
        teq     r0, #0
        mcrne   p15, 4, r0, c0, c0, 0   @ VPIDR
        ldr     r0, hyp_vmpidr
        teq     r0, #0
        mcrne   p15, 4, r0, c0, c0, 5   @ VMPIDR
        ldr     r0, hyp_sctlr_set
        mrc     p15, 0, r1, c1, c0, 0
        orr     r1, r1, r0
        mcr     p15, 0, r1, c1, c0, 0   @ SCTLR
        mov     r0, #0
        mcr     p15, 0, r0, c8, c7, 0   @ TLBIALL: stage 2 changed
        dsb
        isb
        mrc     p15, 0, r0, c0, c1, 1   @ ID_PFR1: GIC system registers?
        tst     r0, #0xf0000000
        beq     2f
        mov     r0, #ICC_HSRE_SRE
        mcr     p15, 4, r0, c12, c9, 5  @ ICC_HSRE
        isb
        ldr     r0, hyp_ich_hcr
        mcr     p15, 4, r0, c12, c11, 0 @ ICH_HCR
        isb
2:      ldr     r0, entry_mode
        mrs     r3, cpsr
        teq     r0, #0
        bicne   r3, r3, #MODE_MASK
        orrne   r3, r3, r0
        ldr     r4, image_entry         @ r0-r7: the same in every mode
        mov     r1, r7
        mov     r2, r9
        mov     r8, #MODE_HYP           @ what a loader may leave there
        mov     r9, #MODE_HYP
        mov     r10, #MODE_HYP
        mov     r11, #MODE_HYP
        mov     r12, #MODE_HYP
        msr     cpsr_c, r3              @ into the entry mode
        mov     r0, #0
        bx      r4

@ The stub's requests, from SVC mode.
        .macro  to_svc
        mrs     r0, cpsr
        bic     r0, r0, #0x1f
        orr     r0, r0, #0xd3
        orr     r0, r0, #0x100
        msr     spsr_cxsf, r0
        adr     lr, 9f
        msr     ELR_hyp, lr
        eret
9:
        .endm
stub_protocol:
        ldr     r3, image_entry
        blx     r3                      @ hyp_mode_prepare
        to_svc
        mov     r0, #2                  @ an unknown request
        mov     r1, #0
        hvc     #0
        mov     r5, r0                  @ expect 0x0badca11
        mov     r0, #1                  @ request 1: continue in HYP mode
        adr     r1, jumped
        mov     r8, #0
        hvc     #0
        mov     r8, #1                  @ came back: must not happen
        b       report
jumped: mrs     r6, cpsr                @ expect HYP
        and     r6, r6, #0x1f
        to_svc
        mov     r0, #0                  @ request 0: new vector base
        adrl    r1, other_vectors
        hvc     #0
        mov     r7, r0                  @ expect 0
        mov     r10, #0
        mov     r0, #7
        hvc     #0                      @ taken by other_vectors now
report:
        ldr     sp, table
        add     sp, sp, #0x8000         @ a stack for the report, in SVC mode
        adrl    r0, text_bad
        mov     r1, r5
        bl      print_word
        adrl    r0, text_jump
        mov     r1, r6
        bl      print_word
        adrl    r0, text_set
        mov     r1, r7
        bl      print_word
        adrl    r0, text_new
        mov     r1, r10
        bl      print_word
        adrl    r0, text_back
        mov     r1, r8
        bl      print_word
        adrl    r1, exit_block
        mov     r0, #0x20               @ SYS_EXIT_EXTENDED
        svc     0x123456
        b       .

@ print_word(r0 = label text, r1 = value): "label=0x........\n" through SYS_WRITE0.
print_word:
        push    {r4, lr}
        mov     r4, r1
        mov     r1, r0
        mov     r0, #4
        svc     0x123456
        sub     sp, sp, #16
        mov     r2, sp
        hex_digits r4, r2, r3, r0
        mov     r0, #0
        strb    r0, [r2]
        mov     r1, sp
        mov     r0, #4
        svc     0x123456
        add     sp, sp, #16
        pop     {r4, pc}

@ Vectors that request 0 installs: a hypervisor call from SVC records the
@ mode it runs in (r10) and returns.
        .balign 32
other_vectors:
        .rept   5
        b       .
        .endr
        b       other_hvc
        b       .
        b       .
other_hvc:
        mrs     r10, cpsr
        and     r10, r10, #0x1f
        eret

exit_block:
        .word   0x20026, 0
text_bad:  .asciz "stub bad-request=0x"
text_jump: .asciz "stub jump-mode=0x"
text_set:  .asciz "stub set-answer=0x"
text_new:  .asciz "stub new-vectors-mode=0x"
text_back: .asciz "stub jump-returned=0x"
        .balign 4
        .ltorg
