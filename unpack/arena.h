// The arena of the start-up path: a bump allocator over the 64 KiB above the
// stack, serving every memory request of the XZ decoder. Its state lives in
// arena_start, arena_end, arena_next and arena_live_blocks, reached through
// image_address_table.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A block of size bytes on a 4-byte boundary, or 0 when refused. A refused
// request still moves arena_next (later requests are refused too until every
// block has been released); a block must end below arena_end, and an
// arena_end of 0 sets no bound.
uint32_t arena_alloc(int32_t size);

// Counts a block as released; when none is left the whole arena is free again.
// The address is not used.
void arena_release(uint32_t block);

#ifdef __cplusplus
}
#endif
