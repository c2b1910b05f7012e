// Internals shared by the decoder's parts: the three state blocks and the
// routines of the container, LZMA2 and ARM-converter layers.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "lib/xz/xz.h"

#define XZ_INLINE inline __attribute__((always_inline))

namespace xz {

// LZMA probabilities: 11-bit fixed-point estimates that the next bit is 0.
using prob = uint16_t;

constexpr unsigned kStates = 12;
constexpr unsigned kPosStatesMax = 16;  // pb <= 4
constexpr unsigned kLiteralCoderSize = 0x300;
constexpr unsigned kLiteralCodersMax = 16;  // LZMA2 keeps lc + lp <= 4
constexpr unsigned kLenLowBits = 3, kLenMidBits = 3, kLenHighBits = 8;
constexpr unsigned kDistSlotBits = 6;
constexpr unsigned kDistStates = 4;
constexpr unsigned kDistModelEnd = 14;      // first slot coded with direct bits
constexpr unsigned kFullDistances = 128;    // distances below use dist_special
constexpr unsigned kAlignBits = 4;

struct len_probs {
  prob choice;
  prob choice2;
  prob low[kPosStatesMax][1u << kLenLowBits];
  prob mid[kPosStatesMax][1u << kLenMidBits];
  prob high[1u << kLenHighBits];
};

// Every probability of one LZMA coder, contiguous so that a state reset is one
// loop.
struct lzma_probs {
  prob is_match[kStates][kPosStatesMax];
  prob is_rep[kStates];
  prob is_rep0[kStates];
  prob is_rep1[kStates];
  prob is_rep2[kStates];
  prob is_rep0_long[kStates][kPosStatesMax];
  prob dist_slot[kDistStates][1u << kDistSlotBits];
  prob dist_special[kFullDistances - kDistModelEnd];
  prob dist_align[1u << kAlignBits];
  len_probs match_len;
  len_probs rep_len;
  prob literal[kLiteralCodersMax][kLiteralCoderSize];
};

// Third block: the LZMA2 layer and its LZMA coder.
struct lzma2_state {
  lzma_probs probs;
  uint32_t dict_size;  // as declared by the filter's property byte
  uint32_t state;      // LZMA state machine, 0..11
  uint32_t rep0, rep1, rep2, rep3;  // the last four distances, minus one
  uint8_t lc, lp, pb;
  bool need_dict_reset;
  bool need_props;
};

// Second block: the ARM branch converter for the block being decoded.
struct arm_state {
  uint32_t enabled;
  uint32_t start_offset;  // always 0: the filter is accepted without properties
};

// First block: the container layer.
struct main_state {
  lzma2_state *lzma2;
  arm_state *arm;
  const uint32_t *crc32_lut;
  uint32_t check_type;
  uint8_t stream_flags[2];
  // What the blocks said, to compare with the index.
  uint64_t blocks;
  uint64_t unpadded_sum;
  uint64_t uncompressed_sum;
  uint32_t record_crc;
};

constexpr uint32_t round_up4(size_t n) { return static_cast<uint32_t>((n + 3) & ~size_t{3}); }

// Targets that read words at any address and where the decoder's size does
// not count (all but the image's 32-bit ARM): the CRC-32 takes sixteen bytes
// a step through sixteen tables of its own, made by the compiler, so that
// the step's loads are independent of each other; the byte table alone
// makes every load wait for the one before. The image keeps the one table
// that the hooks locate.
#if defined(__x86_64__) || defined(__aarch64__)
#define XZ_CRC32_SLICED 1
#else
#define XZ_CRC32_SLICED 0
#endif

// crc is the running value without the final inversion (start with 0). lut
// is the table that xz_crc32_init filled (not read where XZ_CRC32_SLICED).
uint32_t crc32_update(const uint32_t *lut, uint32_t crc, const uint8_t *p, size_t n);

#if XZ_CRC32_SLICED
constexpr size_t kCrc32Step = 16;

// slice[k][b]: the CRC-32 step of byte b followed by k zero bytes.
struct crc32_slices {
  uint32_t slice[kCrc32Step][256];
};
constexpr crc32_slices make_crc32_slices() {
  crc32_slices t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0u);
    t.slice[0][i] = c;
  }
  for (size_t k = 1; k < kCrc32Step; ++k) {
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t c = t.slice[k - 1][i];
      t.slice[k][i] = t.slice[0][c & 0xFF] ^ (c >> 8);
    }
  }
  return t;
}
inline constexpr crc32_slices kCrc32Slices = make_crc32_slices();

// The kCrc32Step bytes at p (any address) folded into crc (the inverted
// running value). Only the first four meet crc: the others are looked up as
// they lie in memory, a load and an exclusive or each.
inline uint32_t crc32_step(uint32_t crc, const uint8_t *p) {
  const auto &t = kCrc32Slices.slice;
  uint32_t w;
  __builtin_memcpy(&w, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap32(w);
#endif
  w ^= crc;
  uint32_t c = t[15][w & 0xFF] ^ t[14][(w >> 8) & 0xFF] ^ t[13][(w >> 16) & 0xFF] ^ t[12][w >> 24];
#pragma GCC unroll 12
  for (size_t i = 4; i < kCrc32Step; ++i) c ^= t[kCrc32Step - 1 - i][p[i]];
  return c;
}
#endif

// Four table steps over a little-endian word already folded into crc (the
// inverted running value).
inline uint32_t crc32_word(const uint32_t *lut, uint32_t crc) {
  crc = lut[crc & 0xFF] ^ (crc >> 8);
  crc = lut[crc & 0xFF] ^ (crc >> 8);
  crc = lut[crc & 0xFF] ^ (crc >> 8);
  return lut[crc & 0xFF] ^ (crc >> 8);
}

// A little-endian word at a 4-byte boundary, read and written as one (no
// unaligned access: the image runs with the MMU off).
inline uint32_t load_le32_aligned(const uint8_t *p) {
  uint32_t w;
  __builtin_memcpy(&w, __builtin_assume_aligned(p, 4), 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap32(w);
#endif
  return w;
}
inline void store_le32_aligned(uint8_t *p, uint32_t w) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap32(w);
#endif
  __builtin_memcpy(__builtin_assume_aligned(p, 4), &w, 4);
}

// Decodes the LZMA2 data of one block from in[0, in_size) into
// out[0, out_avail). On XZ_STREAM_END (end of the LZMA2 data) *in_used and
// *out_used tell how much was consumed and produced.
xz_ret lzma2_decode(lzma2_state *s, uint8_t prop_byte, const uint8_t *in, size_t in_size,
                    size_t *in_used, uint8_t *out, size_t out_avail, size_t *out_used);

// Undoes the ARM branch conversion over one block's output, in place. With
// a CRC-32 table, returns the CRC-32 of the converted output too, computed
// in the same pass where buf lies on a 4-byte boundary (0 without a table).
uint32_t arm_decode(uint8_t *buf, size_t size, uint32_t start_offset, const uint32_t *crc_lut);

}  // namespace xz
