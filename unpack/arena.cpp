#include "unpack/arena.h"

#include "unpack/address_table.h"

extern "C" uint32_t arena_alloc(int32_t size) {
  if (size < 0) return 0;
  const image_address_words &t = image_address_table;
  const uint32_t next = *t.arena_next;
  // 64-bit sums: a block that would run past the top of the 32-bit address
  // space is refused, and arena_next then stays at the top, so nothing is
  // handed out from a wrapped-around address either.
  uint64_t p = next != 0 ? next : *t.arena_start;
  p = (p + 3) & ~uint64_t{3};
  const uint64_t end = p + static_cast<uint32_t>(size);
  if (end > UINT32_MAX) {
    *t.arena_next = UINT32_MAX;
    return 0;
  }
  *t.arena_next = static_cast<uint32_t>(end);
  // The end must stay below arena_end; with arena_end 0 the bound is the top.
  if (static_cast<uint32_t>(end) > *t.arena_end - 1u) return 0;
  *t.arena_live_blocks += 1;
  return static_cast<uint32_t>(p);
}

extern "C" void arena_release(uint32_t block) {
  (void)block;
  const image_address_words &t = image_address_table;
  *t.arena_live_blocks -= 1;
  if (*t.arena_live_blocks == 0) *t.arena_next = *t.arena_start;
}
