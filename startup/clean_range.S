@ clean_range_for_execution: the processor table's clean routine for C++
@ callers. The UEFI front-end writes a copy of the image with the firmware's
@ MMU and caches on and then runs it; before that the copy must be in memory
@ and the instruction cache must not hold what was there before.
@
@ cpu_variant_clean (boot_main.S) takes r0 = start, r1 = end (exclusive),
@ writes back only while r4 bit 0 is clear, keeps r4-r8 and sp, and may
@ change r0-r3, r9-r12 and lr. So this routine saves what the procedure
@ call standard wants kept (r4-r11; r12 too, so that ten words keep the
@ stack 8-byte aligned), clears r4 so that the clean writes back, and
@ returns. No other state is touched.
#include "startup/sysregs.h"

        .section .text.clean_range_for_execution, "ax"
        .global clean_range_for_execution
        .hidden clean_range_for_execution
        .hidden cpu_variant_clean
        .type   clean_range_for_execution, %function
clean_range_for_execution:
        push    {r4-r12, lr}
        mov     r4, #0
        bl      cpu_variant_clean
        pop     {r4-r12, pc}
        .size   clean_range_for_execution, . - clean_range_for_execution
