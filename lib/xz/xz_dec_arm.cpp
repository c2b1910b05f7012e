// The ARM branch converter (filter ID 0x07), decoding direction. The encoder
// turned the 24-bit word offset of every BL instruction (condition "always",
// bits 24-27 = 0xB, so the top byte of the little-endian word is 0xEB) into an
// absolute target; here the instruction's own position is subtracted again.
// Positions count from the start of the block's data plus the start offset,
// in 4-byte steps; a tail shorter than 4 bytes is left as it is.
//
// In single-call mode the output buffer is the LZMA2 dictionary, and later
// matches must copy the bytes as LZMA2 produced them. The conversion therefore
// runs once over the whole block, after its LZMA2 data has ended.
#include "lib/xz/xz_private.h"

namespace xz {

void arm_decode(uint8_t *buf, size_t size, uint32_t start_offset) {
  // The program counter reads 8 bytes ahead of the instruction in ARM state.
  const uint32_t pc_bias = start_offset + 8;
  uint8_t *const end = buf + (size & ~size_t{3});
  // Most words are not BL: the test is a byte load and a compare, and the
  // rest lies off the straight path.
#pragma GCC unroll 4
  for (uint8_t *insn = buf; insn != end; insn += 4) {
    if (__builtin_expect(insn[3] != 0xEB, 1)) continue;
    const uint32_t pc = static_cast<uint32_t>(insn - buf) + pc_bias;
    const uint32_t target = (static_cast<uint32_t>(insn[2]) << 16 | static_cast<uint32_t>(insn[1]) << 8 |
                             insn[0]) << 2;
    const uint32_t offset = (target - pc) >> 2;
    insn[0] = static_cast<uint8_t>(offset);
    insn[1] = static_cast<uint8_t>(offset >> 8);
    insn[2] = static_cast<uint8_t>(offset >> 16);
  }
}

}  // namespace xz
