// The output that an .xz stream declares: the uncompressed sizes of its
// LZMA2 chunks, block after block, as far as their headers can be read. A
// decoder writes nothing outside the chunks it has accepted, whatever else is
// wrong with the stream, so an output buffer of exactly this size shows a
// write past a chunk's end, even in a stream that is refused.
#pragma once
#include <stddef.h>
#include <stdint.h>

inline size_t declared_output_size(const uint8_t *in, size_t size) {
  constexpr size_t kStreamHeaderSize = 12;
  if (size < kStreamHeaderSize) return 0;
  // Check sizes by type: none, then 4, 8, 16, 32 and 64 bytes for each three.
  const unsigned check = in[7] & 0x0Fu;
  const size_t check_size = check == 0 ? 0 : size_t{4} << ((check - 1) / 3);
  size_t pos = kStreamHeaderSize, total = 0;
  while (pos < size && in[pos] != 0x00) {  // a block header (0x00 opens the index)
    const size_t block = pos;
    pos += (static_cast<size_t>(in[pos]) + 1) * 4;
    for (;;) {
      if (pos >= size) return total;
      const uint8_t control = in[pos++];
      if (control == 0x00) break;
      if (control >= 0x80) {  // LZMA: sizes of output and input, maybe properties
        if (size - pos < 4) return total;
        total += ((control & 0x1Fu) << 16 | static_cast<uint32_t>(in[pos]) << 8 | in[pos + 1]) + 1u;
        pos += 4 + (control >= 0xC0 ? 1 : 0) + ((static_cast<uint32_t>(in[pos + 2]) << 8 | in[pos + 3]) + 1u);
      } else if (control <= 0x02) {  // stored bytes
        if (size - pos < 2) return total;
        const size_t stored = (static_cast<uint32_t>(in[pos]) << 8 | in[pos + 1]) + 1u;
        total += stored;
        pos += 2 + stored;
      } else {
        return total;
      }
    }
    pos += ((block - pos) & 3) + check_size;  // block padding, check
  }
  return total;
}
