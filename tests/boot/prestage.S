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
@ The boot test writes the four parameter words below into the file.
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

        .equ    RAM_START, 0x40000000
        .equ    RAM_END, 0x80000000

start:
        mov     r9, r2                  @ the tree
        ldr     r10, [r9, #4]
        rev     r10, r10                @ its total size (big-endian header word)
        ldr     r0, way
        cmp     r0, #1
        beq     svc_mmu_on
        cmp     r0, #3
        beq     hyp_mmu_on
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

@ Long descriptors for HYP mode: four 1 GiB blocks, the second (RAM) normal
@ write-back inner shareable (HMAIR0 attribute 0 = 0xff), the others device
@ (attribute 1 = 0x00).
hyp_mmu_on:
        ldr     r3, table
        mov     r1, #0
        movw    r0, #0x0405             @ block, AttrIndx 1, AF: device
        strd    r0, r1, [r3]
        movw    r0, #0x0701             @ block, AttrIndx 0, SH inner, AF
        orr     r0, r0, #RAM_START
        strd    r0, r1, [r3, #8]
        movw    r0, #0x0405
        orr     r0, r0, #0x80000000
        strd    r0, r1, [r3, #16]
        movw    r0, #0x0405
        orr     r0, r0, #0xc0000000
        strd    r0, r1, [r3, #24]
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
        mcr     p15, 4, r0, c1, c0, 0
        isb

enter:
        ldr     r0, destination
        mov     r1, r9
        mov     r2, r10
        ldr     r3, image_entry
        blx     r3
        b       .                       @ never reached
        .ltorg
