// The start-up path as seen from C++: the one routine that other code calls.
// Everything else in startup/ is entered by the boot header's branch or by
// the start-up path itself, with registers as its interface.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The UEFI front-end's last call, after boot services have been left:
// r0 = the kernel destination (the 2 MiB-aligned base + 0x8000), r1 = the
// device tree for the kernel, r2 = its total size. In the firmware's mode
// (SVC or HYP, a mode with an SPSR), MMU and caches as the firmware left
// them. Corrects the image's address table, clears its zero-initialised
// data, unpacks the kernel and enters it with r0 = 0, r1 = 0xffffffff,
// r2 = tree. Never returns.
[[noreturn]] void uefi_boot_continue(uint32_t kernel_destination, const void *device_tree,
                                     uint32_t device_tree_size);

// Writes [start, end) back from the data cache to memory and invalidates the
// instruction cache, through the processor table's clean routine
// (cpu_variant_clean): for code that was written at run time, before it runs.
void clean_range_for_execution(uint32_t start, uint32_t end);

#ifdef __cplusplus
}
#endif
