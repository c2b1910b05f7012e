@ Placeholder for the start-up path: stops at once. Replaced by the start-up
@ sequence.
        .syntax unified
        .arm
        .section .text.boot.entry, "ax"
        .global boot_main
        .hidden boot_main
boot_main:
        b       .
