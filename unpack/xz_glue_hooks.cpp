// The XZ decoder's hooks in the image: its memory comes from the arena and
// its CRC-32 table is crc32_lut, located through image_address_table.
#include "lib/xz/xz_hooks.h"
#include "unpack/address_table.h"
#include "unpack/arena.h"

extern "C" void *xz_hook_alloc(uint32_t size) {
  // The arena takes a signed size; anything above 2 GiB is refused there.
  return reinterpret_cast<void *>(static_cast<uintptr_t>(arena_alloc(static_cast<int32_t>(size))));
}

extern "C" void xz_hook_release(void *block) {
  arena_release(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)));
}

extern "C" uint32_t *xz_hook_crc32_lut(void) { return image_address_table.crc32_lut; }
