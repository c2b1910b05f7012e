@ The old-core harness's assembly: its entry, the semihosting call and the
@ call shim through which the C++ side runs an entry point of the processor
@ table with every register set to a chosen value and records every register
@ on the way back. Built for ARMv4 like the oldest core the harness runs on:
@ ARM state only, and no bx (returns are "mov pc, lr").
        .syntax unified
        .arm

        .section .text.old_core_entry, "ax"
@ old_core_entry: QEMU enters here in SVC mode with the MMU off. The
@ exception vectors (tests/support/arm_vectors.S) lie at address 0 and need
@ no stack.
        .global old_core_entry
old_core_entry:
        ldr     sp, =old_core_stack_top
        ldr     r0, =old_core_bss_start
        ldr     r1, =old_core_bss_end
        mov     r2, #0
1:      cmp     r0, r1
        strlo   r2, [r0], #4
        blo     1b
        bl      old_core_main           @ never returns
        b       .
        .ltorg

@ uint32_t semihost_call(uint32_t op, const void *arg)
        .text
        .global semihost_call
semihost_call:
        svc     0x123456
        mov     pc, lr

@ void old_core_call(void (*entry)(), const uint32_t *in, uint32_t *out)
@ Runs entry with r0-r12, sp and the SPSR from in[0..14] and lr pointing back
@ here, as the start-up path calls the processor table: no stack is needed
@ (sp may hold anything). out[0..16] receives r0-r12, sp, lr, CPSR and SPSR
@ as the entry left them, out[17..18] the CPSR and SPSR just before the call.
@ The words the shim keeps for itself lie in this code (PC-relative): after
@ the call no register can be trusted to address memory.
        .global old_core_call
old_core_call:
        stmfd   sp!, {r4-r11, lr}
        str     sp, saved_sp
        str     r2, saved_out
        str     r0, saved_entry
        ldr     r3, [r1, #56]
        msr     spsr_cxsf, r3
        mrs     r3, cpsr
        str     r3, [r2, #68]
        mrs     r3, spsr
        str     r3, [r2, #72]
        ldr     sp, [r1, #52]
        ldmia   r1, {r0-r12}
        mov     lr, pc                  @ the instruction after the next
        ldr     pc, saved_entry
        str     r0, saved_r0
        ldr     r0, saved_out
        stmib   r0, {r1-r12}
        ldr     r1, saved_r0
        str     r1, [r0]
        str     sp, [r0, #52]
        str     lr, [r0, #56]
        mrs     r1, cpsr
        str     r1, [r0, #60]
        mrs     r1, spsr
        str     r1, [r0, #64]
        ldr     sp, saved_sp
        ldmfd   sp!, {r4-r11, pc}
saved_sp:       .word   0
saved_out:      .word   0
saved_entry:    .word   0
saved_r0:       .word   0
