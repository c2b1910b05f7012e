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

#if XZ_CRC32_SLICED
uint32_t crc32_update(const uint32_t *lut, uint32_t crc, const uint8_t *p, size_t n) {
  (void)lut;
  const auto &t = kCrc32Slices.slice;
  crc = ~crc;
  for (; n >= kCrc32Step; n -= kCrc32Step, p += kCrc32Step) crc = crc32_step(crc, p);
  for (; n != 0; --n) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}
#else
// Bytes are taken one table step each; on a 4-byte boundary four words are
// loaded at a time, so a step costs a mask, a load and an exclusive or (no
// unaligned access: the image runs with the MMU off).
uint32_t crc32_update(const uint32_t *lut, uint32_t crc, const uint8_t *p, size_t n) {
  crc = ~crc;
  while (n != 0 && (reinterpret_cast<uintptr_t>(p) & 3) != 0) {
    crc = lut[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    --n;
  }
  for (; n >= 16; n -= 16, p += 16) {
    const uint32_t w0 = load_le32_aligned(p), w1 = load_le32_aligned(p + 4);
    const uint32_t w2 = load_le32_aligned(p + 8), w3 = load_le32_aligned(p + 12);
    crc = crc32_word(lut, crc ^ w0);
    crc = crc32_word(lut, crc ^ w1);
    crc = crc32_word(lut, crc ^ w2);
    crc = crc32_word(lut, crc ^ w3);
  }
  for (; n >= 4; n -= 4, p += 4) crc = crc32_word(lut, crc ^ load_le32_aligned(p));
  while (n != 0) {
    crc = lut[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    --n;
  }
  return ~crc;
}
#endif

}  // namespace xz
