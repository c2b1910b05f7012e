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

namespace {

// A BL instruction whose offset field the encoder made absolute, with its
// offset made relative to pc, the address the instruction reads as PC.
inline uint32_t bl_relative(uint32_t insn, uint32_t pc) {
  const uint32_t target = (insn & 0x00FFFFFF) << 2;
  return (insn & 0xFF000000) | (((target - pc) >> 2) & 0x00FFFFFF);
}

#if !XZ_CRC32_SLICED
constexpr uint32_t kBlMask = 0xFF000000;
#endif
constexpr uint32_t kBl = 0xEB000000;  // condition "always", BL

// Whether the little-endian word at insn (any address) is a BL, by its top
// byte; if so, made relative to pc in place.
inline void convert_at(uint8_t *insn, uint32_t pc) {
  if (__builtin_expect(insn[3] != kBl >> 24, 1)) return;
  const uint32_t w =
      bl_relative(static_cast<uint32_t>(insn[2]) << 16 | static_cast<uint32_t>(insn[1]) << 8 | insn[0] | kBl, pc);
  insn[0] = static_cast<uint8_t>(w);
  insn[1] = static_cast<uint8_t>(w >> 8);
  insn[2] = static_cast<uint8_t>(w >> 16);
}

}  // namespace

uint32_t arm_decode(uint8_t *buf, size_t size, uint32_t start_offset, const uint32_t *crc_lut) {
  // The program counter reads 8 bytes ahead of the instruction in ARM state.
  const uint32_t pc_bias = start_offset + 8;
  uint8_t *const end = buf + (size & ~size_t{3});
  uint8_t *insn = buf;
  uint32_t crc = 0;  // the CRC-32 of buf up to insn
#if XZ_CRC32_SLICED
  if (crc_lut != nullptr) {
    // One pass, a CRC-32 step at a time at any address: its words converted
    // where they are BL, then its bytes (as stored) folded into the CRC-32.
    // The last words are left to the loop below.
    uint32_t running = ~0u;
    for (; static_cast<size_t>(end - insn) >= kCrc32Step; insn += kCrc32Step) {
      const uint32_t pc = static_cast<uint32_t>(insn - buf) + pc_bias;
#pragma GCC unroll 4
      for (uint32_t i = 0; i < kCrc32Step; i += 4) convert_at(insn + i, pc + i);
      running = crc32_step(running, insn);
    }
    crc = ~running;
  }
#else
  if (crc_lut != nullptr && (reinterpret_cast<uintptr_t>(buf) & 3) == 0) {
    // One pass: each word is loaded once, converted when it is a BL, and
    // folded into the CRC-32.
    uint32_t running = ~0u;
#pragma GCC unroll 4
    for (; insn != end; insn += 4) {
      uint32_t w = load_le32_aligned(insn);
      if (__builtin_expect((w & kBlMask) == kBl, 0)) {
        w = bl_relative(w, static_cast<uint32_t>(insn - buf) + pc_bias);
        store_le32_aligned(insn, w);
      }
      running = crc32_word(crc_lut, running ^ w);
    }
    return crc32_update(crc_lut, ~running, end, size & 3);
  }
#endif
  // Byte by byte (what is left, or all of it when the output is off a word
  // boundary or there is no check to compute): most words are not BL, so the
  // test is a byte load and a compare, and the rest lies off the straight
  // path.
  const uint8_t *const crc_from = insn;
  for (; insn != end; insn += 4) convert_at(insn, static_cast<uint32_t>(insn - buf) + pc_bias);
  return crc_lut != nullptr ? crc32_update(crc_lut, crc, crc_from, static_cast<size_t>(buf + size - crc_from)) : 0;
}

}  // namespace xz
