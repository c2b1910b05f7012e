// LZMA2 and its LZMA coder, decoding straight into the output buffer, which is
// the dictionary: a match copies from bytes already written there.
//
// LZMA2 data is a sequence of chunks, each opened by a control byte:
//   0x00         end of the data
//   0x01, 0x02   uncompressed chunk (0x01 also resets the dictionary)
//   0x80-0xFF    LZMA chunk; bits 5-6 say what is reset first (0: nothing,
//                1: coder state, 2: state and new properties, 3: dictionary
//                too), bits 0-4 are the top of the uncompressed size
// Every LZMA chunk starts a fresh range decoder over exactly its compressed
// bytes and must end with them used up, the code at 0 and no match left over.
#include "lib/xz/xz_private.h"

#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__ARM_FEATURE_UNALIGNED)
#define XZ_UNALIGNED_WORDS 1
#else
#define XZ_UNALIGNED_WORDS 0
#endif

#define XZ_INLINE inline __attribute__((always_inline))

namespace xz {
namespace {

constexpr uint32_t kTopValue = 1u << 24;
constexpr unsigned kModelBits = 11;
constexpr uint32_t kModelOne = 1u << kModelBits;
constexpr unsigned kMoveBits = 5;
constexpr prob kProbInit = kModelOne / 2;
constexpr uint32_t kLiteralStates = 7;   // states 0-6 follow a literal
constexpr uint32_t kMatchLenMin = 2;
constexpr uint8_t kStateAfterLiteral[kStates] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};
constexpr size_t kRangeInitBytes = 5;

// The range decoder lives in locals of the chunk loop. Reads past the chunk's
// end give 0 and are counted in overrun, and the chunk then fails its end
// test, so the hot path never stops for a bound.
struct range_decoder {
  uint32_t range;
  uint32_t code;
  const uint8_t *in;
  const uint8_t *in_end;
  uint32_t overrun;
};

XZ_INLINE void normalize(range_decoder &rc) {
  if (rc.range < kTopValue) {
    rc.range <<= 8;
    rc.code <<= 8;
    if (rc.in != rc.in_end) {
      rc.code |= *rc.in++;
    } else {
      ++rc.overrun;
    }
  }
}

XZ_INLINE uint32_t decode_bit(range_decoder &rc, prob &p) {
  normalize(rc);
  const uint32_t bound = (rc.range >> kModelBits) * p;
  if (rc.code < bound) {
    rc.range = bound;
    p = static_cast<prob>(p + ((kModelOne - p) >> kMoveBits));
    return 0;
  }
  rc.range -= bound;
  rc.code -= bound;
  p = static_cast<prob>(p - (p >> kMoveBits));
  return 1;
}

// The same without a branch on the bit, for the literal coder, whose bits a
// branch predictor cannot guess: the selects become conditional moves.
XZ_INLINE uint32_t decode_bit_select(range_decoder &rc, prob &p) {
  normalize(rc);
  const uint32_t bound = (rc.range >> kModelBits) * p;
  const uint32_t bit = rc.code >= bound;
  const uint32_t mask = 0u - bit;
  rc.code -= bound & mask;
  rc.range = bit ? rc.range - bound : bound;
  // Both adaptations in one expression: for a 1, p -= p >> 5; for a 0,
  // p += (2048 - p) >> 5, which equals p -= (p - 2017) >> 5 with an
  // arithmetic shift, since floor((31 - x) / 32) = -floor(x / 32) for x >= 0.
  const int32_t toward = static_cast<int32_t>(p) - static_cast<int32_t>((bit - 1) & (kModelOne - 31));
  p = static_cast<prob>(p - (toward >> kMoveBits));
  return bit;
}

template <unsigned Bits>
XZ_INLINE uint32_t decode_tree(range_decoder &rc, prob *probs) {
  uint32_t sym = 1;
#pragma GCC unroll 8
  for (unsigned i = 0; i < Bits; ++i) sym = (sym << 1) | decode_bit(rc, probs[sym]);
  return sym - (1u << Bits);
}

XZ_INLINE uint32_t decode_reverse_tree(range_decoder &rc, prob *probs, unsigned bits) {
  uint32_t sym = 1;
  uint32_t result = 0;
  for (unsigned i = 0; i < bits; ++i) {
    const uint32_t b = decode_bit(rc, probs[sym]);
    sym = (sym << 1) | b;
    result |= b << i;
  }
  return result;
}

// Bits of probability one half, most significant first.
XZ_INLINE uint32_t decode_direct(range_decoder &rc, unsigned count) {
  uint32_t result = 0;
  do {
    normalize(rc);
    rc.range >>= 1;
    const uint32_t b = rc.code >= rc.range;
    rc.code -= rc.range & (0u - b);
    result = (result << 1) | b;
  } while (--count != 0);
  return result;
}

// Match length minus kMatchLenMin.
XZ_INLINE uint32_t decode_len(range_decoder &rc, len_probs &lp, uint32_t pos_state) {
  if (decode_bit(rc, lp.choice) == 0) return decode_tree<kLenLowBits>(rc, lp.low[pos_state]);
  if (decode_bit(rc, lp.choice2) == 0)
    return (1u << kLenLowBits) + decode_tree<kLenMidBits>(rc, lp.mid[pos_state]);
  return (1u << kLenLowBits) + (1u << kLenMidBits) + decode_tree<kLenHighBits>(rc, lp.high);
}

// Copies len bytes from dist + 1 bytes back. room is what the chunk may still
// write from op on; len <= room.
XZ_INLINE uint8_t *copy_match(uint8_t *op, size_t dist, size_t len, size_t room) {
  const uint8_t *src = op - dist - 1;
#if XZ_UNALIGNED_WORDS
  // Eight bytes at a time when source and destination are at least eight
  // apart (every word read is already final) and the chunk has room for the
  // last word's overshoot, which later symbols overwrite.
  if (dist >= 7 && room >= len + 7) {
    uint8_t *d = op;
    const uint8_t *const stop = op + len;
    do {
      uint64_t w;
      __builtin_memcpy(&w, src, 8);
      __builtin_memcpy(d, &w, 8);
      src += 8;
      d += 8;
    } while (d < stop);
    return op + len;
  }
#endif
  uint8_t *const stop = op + len;
  do {
    *op++ = *src++;
  } while (op != stop);
  return op;
}

void reset_state(lzma2_state &s) {
  prob *p = &s.probs.is_match[0][0];
  const size_t n = sizeof(lzma_probs) / sizeof(prob);
  for (size_t i = 0; i < n; ++i) p[i] = kProbInit;
  s.state = 0;
  s.rep0 = s.rep1 = s.rep2 = s.rep3 = 0;
}

// The properties byte (pb * 5 + lp) * 9 + lc, with lc + lp <= 4 in LZMA2.
bool set_props(lzma2_state &s, uint32_t props) {
  if (props >= 9 * 5 * 5) return false;
  uint32_t pb = 0, lp = 0;
  while (props >= 9 * 5) { props -= 9 * 5; ++pb; }
  while (props >= 9) { props -= 9; ++lp; }
  if (props + lp > 4) return false;
  s.lc = static_cast<uint8_t>(props);
  s.lp = static_cast<uint8_t>(lp);
  s.pb = static_cast<uint8_t>(pb);
  return true;
}

// One LZMA chunk: csize bytes at in (all present) decode to exactly usize
// bytes at op (all writable). dict is where the dictionary starts.
bool decode_lzma_chunk(lzma2_state &s, const uint8_t *in, size_t csize, uint8_t *dict,
                       uint8_t *op, size_t usize) {
  if (csize < kRangeInitBytes || in[0] != 0) return false;
  range_decoder rc{0xFFFFFFFFu,
                   static_cast<uint32_t>(in[1]) << 24 | static_cast<uint32_t>(in[2]) << 16 |
                       static_cast<uint32_t>(in[3]) << 8 | in[4],
                   in + kRangeInitBytes, in + csize, 0};

  lzma_probs &pr = s.probs;
  uint32_t state = s.state;
  uint32_t rep0 = s.rep0, rep1 = s.rep1, rep2 = s.rep2, rep3 = s.rep3;
  const uint32_t pb_mask = (1u << s.pb) - 1;
  const uint32_t lp_mask = (1u << s.lp) - 1;
  const uint32_t lc = s.lc;
  const size_t dict_size = s.dict_size;
  uint8_t *const end = op + usize;

  while (op != end) {
    const size_t pos = static_cast<size_t>(op - dict);
    const uint32_t pos_state = static_cast<uint32_t>(pos) & pb_mask;

    if (decode_bit(rc, pr.is_match[state][pos_state]) == 0) {
      const uint32_t prev = pos != 0 ? op[-1] : 0;
      prob *lit = pr.literal[((static_cast<uint32_t>(pos) & lp_mask) << lc) + (prev >> (8 - lc))];
      uint32_t sym = 1;
      if (state < kLiteralStates) {
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) sym = (sym << 1) | decode_bit_select(rc, lit[sym]);
      } else {
        // After a match the byte at rep0 predicts this one: its bits select
        // the probabilities until the first bit that differs, from where on
        // offset is 0 and the coder is the plain one. rep0 is below pos
        // here: it was checked when that match was taken, and every
        // dictionary reset also resets the state.
        uint32_t match = op[-static_cast<ptrdiff_t>(rep0) - 1];
        uint32_t offset = 0x100;
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
          match <<= 1;
          const uint32_t match_bit = match & offset;
          const uint32_t b = decode_bit_select(rc, lit[offset + match_bit + sym]);
          sym = (sym << 1) | b;
          offset &= ~(match_bit ^ (b << 8));
        }
      }
      *op++ = static_cast<uint8_t>(sym);
      state = kStateAfterLiteral[state];
      continue;
    }

    uint32_t len;
    if (decode_bit(rc, pr.is_rep[state]) == 0) {
      len = decode_len(rc, pr.match_len, pos_state);
      state = state < kLiteralStates ? 7 : 10;
      const uint32_t slot = decode_tree<kDistSlotBits>(rc, pr.dist_slot[len < kDistStates ? len : kDistStates - 1]);
      uint32_t dist;
      if (slot < 4) {
        dist = slot;
      } else {
        const unsigned direct = (slot >> 1) - 1;
        dist = (2 | (slot & 1)) << direct;
        if (slot < kDistModelEnd) {
          dist += decode_reverse_tree(rc, pr.dist_special + dist - slot - 1, direct);
        } else {
          dist += decode_direct(rc, direct - kAlignBits) << kAlignBits;
          dist += decode_reverse_tree(rc, pr.dist_align, kAlignBits);
        }
      }
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      rep0 = dist;  // 0xFFFFFFFF, the end marker, fails the test below
    } else if (decode_bit(rc, pr.is_rep0[state]) == 0) {
      if (decode_bit(rc, pr.is_rep0_long[state][pos_state]) == 0) {
        // One byte from rep0.
        if (rep0 >= pos || rep0 >= dict_size) return false;
        state = state < kLiteralStates ? 9 : 11;
        *op = op[-static_cast<ptrdiff_t>(rep0) - 1];
        ++op;
        continue;
      }
      len = decode_len(rc, pr.rep_len, pos_state);
      state = state < kLiteralStates ? 8 : 11;
    } else {
      uint32_t dist;
      if (decode_bit(rc, pr.is_rep1[state]) == 0) {
        dist = rep1;
      } else {
        if (decode_bit(rc, pr.is_rep2[state]) == 0) {
          dist = rep2;
        } else {
          dist = rep3;
          rep3 = rep2;
        }
        rep2 = rep1;
      }
      rep1 = rep0;
      rep0 = dist;
      len = decode_len(rc, pr.rep_len, pos_state);
      state = state < kLiteralStates ? 8 : 11;
    }

    // The distance must reach no further back than the bytes decoded since
    // the dictionary reset, nor beyond the dictionary the stream declared; the
    // match must end inside the chunk.
    if (rep0 >= pos || rep0 >= dict_size) return false;
    len += kMatchLenMin;
    const size_t room = static_cast<size_t>(end - op);
    if (len > room) return false;
    op = copy_match(op, rep0, len, room);
  }

  // The encoder renormalises after its last bit: so must the decoder, to use
  // up exactly the chunk's bytes.
  normalize(rc);
  s.state = state;
  s.rep0 = rep0;
  s.rep1 = rep1;
  s.rep2 = rep2;
  s.rep3 = rep3;
  return rc.in == rc.in_end && rc.overrun == 0 && rc.code == 0;
}

}  // namespace

xz_ret lzma2_decode(lzma2_state *s, uint8_t prop_byte, const uint8_t *in, size_t in_size,
                    size_t *in_used, uint8_t *out, size_t out_avail, size_t *out_used) {
  // Property byte at most 39 (checked by the caller): 4 KiB to 3 GiB.
  s->dict_size = (2u | (prop_byte & 1u)) << (prop_byte / 2 + 11);
  s->need_dict_reset = true;
  s->need_props = true;

  uint8_t *dict = out;
  size_t ip = 0;
  size_t produced = 0;
  for (;;) {
    *in_used = ip;
    *out_used = produced;
    if (ip >= in_size) return XZ_DATA_ERROR;
    const uint32_t control = in[ip++];
    if (control == 0x00) {
      *in_used = ip;
      return XZ_STREAM_END;
    }
    if (control >= 0xE0 || control == 0x01) {
      // A new dictionary; the next LZMA chunk must bring new properties.
      s->need_dict_reset = false;
      s->need_props = true;
      dict = out + produced;
    } else if (s->need_dict_reset) {
      return XZ_DATA_ERROR;
    }

    if (control >= 0x80) {
      if (in_size - ip < 4) return XZ_DATA_ERROR;
      const size_t usize = ((control & 0x1Fu) << 16 | static_cast<uint32_t>(in[ip]) << 8 | in[ip + 1]) + 1u;
      const size_t csize = (static_cast<uint32_t>(in[ip + 2]) << 8 | in[ip + 3]) + 1u;
      ip += 4;
      if (control >= 0xC0) {
        if (ip >= in_size) return XZ_DATA_ERROR;
        if (!set_props(*s, in[ip++])) return XZ_DATA_ERROR;
        s->need_props = false;
      } else if (s->need_props) {
        return XZ_DATA_ERROR;
      }
      if (control >= 0xA0) reset_state(*s);
      if (csize > in_size - ip) return XZ_DATA_ERROR;
      if (usize > out_avail - produced) return XZ_BUF_ERROR;
      if (!decode_lzma_chunk(*s, in + ip, csize, dict, out + produced, usize)) return XZ_DATA_ERROR;
      ip += csize;
      produced += usize;
    } else if (control <= 0x02) {
      if (in_size - ip < 2) return XZ_DATA_ERROR;
      const size_t size = (static_cast<uint32_t>(in[ip]) << 8 | in[ip + 1]) + 1u;
      ip += 2;
      if (size > in_size - ip) return XZ_DATA_ERROR;
      if (size > out_avail - produced) return XZ_BUF_ERROR;
      __builtin_memcpy(out + produced, in + ip, size);
      ip += size;
      produced += size;
    } else {
      return XZ_DATA_ERROR;
    }
  }
}

}  // namespace xz
