@ The test kernel's first instructions. It records the hand-off state before
@ anything else can change it: the virtual counter, r0-r2 (into r10-r12), then the CPSR and
@ the control register of the mode it runs in (HSCTLR in HYP mode, SCTLR
@ otherwise), its own address, and in HYP mode SPSR_hyp (the state of the
@ code that the image's last exception into HYP mode came from). Then it sets up its stack and hands everything
@ to kernel_main. The kernel keeps no static data: all of it lives on the
@ stack, so it runs wherever it is placed.
        .syntax unified
        .arch   armv7-a
        .arch_extension virt
        .arm
        .equ    KERNEL_STACK_TOP_DISTANCE, 0x800000
        .section .text.entry, "ax"
        .global _start
_start:
        @ The virtual counter first: under QEMU's -icount shift=0 it counts
        @ the instructions run before this one (bench/run-boot-bench.sh).
        mrrc    p15, 1, r6, r7, c14     @ CNTVCT
        mov     r10, r0
        mov     r11, r1
        mov     r12, r2
        b       1f
@ Header, filled in by make_kernel.py after the link.
        .global kernel_header
kernel_header:
        .ascii  "OTKH"                  @ magic
        .word   0                       @ total size of the kernel file in bytes
        .word   0                       @ CRC-32 of the file with this word read as 0
1:      mrs     r3, cpsr
        and     r4, r3, #0x1f
        teq     r4, #0x1a
        mrceq   p15, 4, r4, c1, c0, 0   @ HSCTLR
        mrcne   p15, 0, r4, c1, c0, 0   @ SCTLR
        mrseq   r8, spsr                @ SPSR_hyp
        movne   r8, #0
        adr     r5, _start
        @ The stack: 16 KiB ending 8 MiB past the file's end (the file may
        @ carry filler past the linked code, so its size comes from the
        @ header), clear of what a boot test inspects right above the kernel:
        @ the image's moved copy.
        ldr     r0, kernel_header + 4
        add     r0, r0, r5
        add     r0, r0, #7
        bic     r0, r0, #7
        add     sp, r0, #KERNEL_STACK_TOP_DISTANCE
        push    {r3, r4, r5, r6, r7, r8}        @ cpsr, control register, own address, counter, SPSR_hyp
        push    {r10, r11, r12}         @ r0, r1, r2
        mov     r0, sp
        bl      kernel_main
        b       .

@ Semihosting: r0 = operation, r1 = argument; the result in r0.
        .section .text.semihost, "ax"
        .global semihost_call
semihost_call:
        svc     0x123456
        bx      lr
