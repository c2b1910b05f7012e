// The unpack driver's variables, in the image's zero-initialised data. They
// share one section and this file is compiled without top-level reordering,
// so their order is fixed: arena_end, arena_start, kernel_out, machine_number,
// crc32_lut, arena_live_blocks, arena_next. The decompression code reaches
// them only through image_address_table.
#include <stdint.h>

#define UNPACK_STATE __attribute__((section(".bss.unpack_state"), used))

extern "C" {
UNPACK_STATE uint32_t arena_end;
UNPACK_STATE uint32_t arena_start;
UNPACK_STATE uint32_t kernel_out;
UNPACK_STATE uint32_t machine_number;
UNPACK_STATE uint32_t crc32_lut[256];
UNPACK_STATE int32_t arena_live_blocks;
UNPACK_STATE uint32_t arena_next;
}
