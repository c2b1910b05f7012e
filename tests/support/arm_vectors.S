@ Fault vectors for the bare-metal unit tests. Each one prints what was taken
@ and where through semihosting, then ends QEMU with exit status 3. They use
@ no stack: the exception modes have none set up.
#include "tests/support/hex_digits.h"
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

@ fault NAME, TEXT, ARM, THUMB: the instruction that was taken is ARM (or
@ THUMB) bytes before the return address in lr, as the SPSR's T bit says.
.macro fault name, text, arm, thumb
\name:
        mrs     r0, spsr
        tst     r0, #0x20
        subeq   r2, lr, #\arm
        subne   r2, lr, #\thumb
        adr     r1, 1f
        b       report
1:      .asciz  "\n*** test program took \text at 0x"
        .balign 4
.endm
        fault undef_taken, "an undefined-instruction exception", 4, 2
        fault svc_taken, "an unexpected SVC exception", 4, 2
        fault pabort_taken, "a prefetch abort", 4, 4
        fault dabort_taken, "a data abort", 8, 8
        fault irq_taken, "an IRQ", 4, 4
        fault fiq_taken, "an FIQ", 4, 4

@ r1 = the text, r2 = the address: both printed, then the exit. ARM code of
@ every architecture from ARMv4 on.
report:
        mov     r0, #0x04               @ SYS_WRITE0
        svc     0x123456
        ldr     r1, =fault_address_text
        hex_digits r2, r1, r3, r0
        mov     r0, #0
        strb    r0, [r1]
        ldr     r1, =fault_address_text
        mov     r0, #0x04
        svc     0x123456
        adr     r1, exit_block
        mov     r0, #0x20               @ SYS_EXIT_EXTENDED
        svc     0x123456
        b       .
        .balign 4
exit_block:
        .word   0x20026                 @ ADP_Stopped_ApplicationExit
        .word   3
        .ltorg

        .section .bss.orvik_arm_test_fault, "aw", %nobits
fault_address_text:
        .space  12
