// Link-time hooks of the XZ decoder: plain functions that the program linking
// the decoder defines (in the image, unpack/xz_glue_hooks.cpp routes them to
// the arena and image_address_table; tests define their own). They are not
// function-pointer variables, which would need relocating.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A block of at least size bytes on a 4-byte boundary, or null when refused.
void *xz_hook_alloc(uint32_t size);

// Gives back a block from xz_hook_alloc.
void xz_hook_release(void *block);

// The 256-word CRC-32 table that xz_crc32_init fills and the decoder reads.
uint32_t *xz_hook_crc32_lut(void);

#ifdef __cplusplus
}
#endif
