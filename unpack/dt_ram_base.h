// The RAM base of a conventional start, from the device tree that the boot
// loader passed.
//
// Runs before the image's address table is corrected, before the
// zero-initialised data is cleared and with the caches off, on the start-up
// stack: it uses no global or static data at all, only its arguments, its
// stack frame, constant strings reached relative to the program counter and
// read-only libfdt calls. It follows the procedure-call standard (guess in
// r0, tree in r1, result in r0, r4-r11 and sp preserved), on which the
// start-up assembly relies.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The root node's cell count named by the property ("#address-cells" or
// "#size-cells"); 1 when the root or the property is missing or the value
// is shorter than 4 bytes. No range test.
uint32_t dt_root_cell_count(const void *tree, const char *property_name);

// guess: the running address rounded down to 128 MiB. Returns the guess when
// it lies inside one of the tree's memory ranges, else the lowest start of
// those ranges raised to a multiple of 2 MiB; the guess when tree is NULL or
// no device tree, or when no usable range exists.
uint32_t dt_select_ram_base(uint32_t guess, const void *tree);

#ifdef __cplusplus
}
#endif
