@ Fault vectors for the bare-metal unit tests. Each one prints what was taken
@ and where through semihosting, then ends QEMU with exit status 3. They use
@ no stack: the exception modes have none set up.
        .syntax unified
        .arm
        .section .text.orvik_arm_test_vectors, "ax"
        .balign 32
        .global orvik_arm_test_vectors
orvik_arm_test_vectors:
        b       .                       @ reset: not taken
        b       undef_taken
        b       svc_taken
        b       pabort_taken
        b       dabort_taken
        b       .
        b       irq_taken
        b       fiq_taken

.macro fault name, text
\name:
        adr     r1, 1f
        b       report
1:      .asciz  "\n*** test program took \text\n"
        .balign 4
.endm
        fault undef_taken, "an undefined-instruction exception"
        fault svc_taken, "an unexpected SVC exception"
        fault pabort_taken, "a prefetch abort"
        fault dabort_taken, "a data abort"
        fault irq_taken, "an IRQ"
        fault fiq_taken, "an FIQ"

report:
        mov     r0, #0x04               @ SYS_WRITE0
        svc     0x123456
        adr     r1, exit_block
        mov     r0, #0x20               @ SYS_EXIT_EXTENDED
        svc     0x123456
        b       .
        .balign 4
exit_block:
        .word   0x20026                 @ ADP_Stopped_ApplicationExit
        .word   3
