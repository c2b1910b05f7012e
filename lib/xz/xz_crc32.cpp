// CRC-32 as the .xz format uses it (reflected, polynomial 0xEDB88320), with
// the one 256-word table that the image keeps in its zero-initialised data.
#include "lib/xz/xz.h"
#include "lib/xz/xz_hooks.h"
#include "lib/xz/xz_private.h"

extern "C" void xz_crc32_init(void) {
  uint32_t *lut = xz_hook_crc32_lut();
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0u);
    lut[i] = c;
  }
}

namespace xz {

// crc is the running value without the final inversion (start with 0).
// Bytes are taken one table step each; on a 4-byte boundary four bytes are
// loaded as one little-endian word, so a step costs a mask, a load and an
// exclusive or (no unaligned access: the image runs with the MMU off).
uint32_t crc32_update(const uint32_t *lut, uint32_t crc, const uint8_t *p, size_t n) {
  crc = ~crc;
  while (n != 0 && (reinterpret_cast<uintptr_t>(p) & 3) != 0) {
    crc = lut[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    --n;
  }
  while (n >= 8) {
    const uint8_t *aligned = static_cast<const uint8_t *>(__builtin_assume_aligned(p, 4));
    uint32_t w0, w1;
    __builtin_memcpy(&w0, aligned, 4);
    __builtin_memcpy(&w1, aligned + 4, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w0 = __builtin_bswap32(w0);
    w1 = __builtin_bswap32(w1);
#endif
    crc ^= w0;
    crc = lut[crc & 0xFF] ^ (crc >> 8);
    crc = lut[crc & 0xFF] ^ (crc >> 8);
    crc = lut[crc & 0xFF] ^ (crc >> 8);
    crc = lut[crc & 0xFF] ^ (crc >> 8);
    crc ^= w1;
    crc = lut[crc & 0xFF] ^ (crc >> 8);
    crc = lut[crc & 0xFF] ^ (crc >> 8);
    crc = lut[crc & 0xFF] ^ (crc >> 8);
    crc = lut[crc & 0xFF] ^ (crc >> 8);
    p += 8;
    n -= 8;
  }
  while (n != 0) {
    crc = lut[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    --n;
  }
  return ~crc;
}

}  // namespace xz
