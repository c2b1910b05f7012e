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

// A32 code gets the bit-tree and direct bits in assembly (below).
#if defined(__arm__) && !defined(__thumb__)
#define XZ_RANGE_ARM 1
#else
#define XZ_RANGE_ARM 0
#endif

#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__ARM_FEATURE_UNALIGNED)
#define XZ_UNALIGNED_WORDS 1
#else
#define XZ_UNALIGNED_WORDS 0
#endif

// A condition the compiler is told to evaluate without a branch (clang
// otherwise may turn a select into one).
#if defined(__has_builtin)
#if __has_builtin(__builtin_unpredictable)
#define XZ_UNPREDICTABLE(c) __builtin_unpredictable(c)
#endif
#endif
#ifndef XZ_UNPREDICTABLE
#define XZ_UNPREDICTABLE(c) (c)
#endif

namespace xz {
namespace {

constexpr unsigned kModelBits = 11;
constexpr uint32_t kModelOne = 1u << kModelBits;
constexpr unsigned kMoveBits = 5;
constexpr prob kProbInit = kModelOne / 2;
constexpr uint32_t kLiteralStates = 7;   // states 0-6 follow a literal
constexpr uint32_t kMatchLenMin = 2;
constexpr uint8_t kStateAfterLiteral[kStates] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};
constexpr size_t kRangeInitBytes = 5;
// A matched literal's probabilities while the match byte still predicts:
// 0x100 entries past the plain coder's, 0x100 more for a predicted 1.
constexpr uint32_t kLiteralMatched = 0x100;

// The most input one symbol can take: each of its bits (at most 48, for a
// match with a 26-bit direct part) takes at most one byte, and so does the
// closing normalisation. Decoding reads no byte without this much margin.
constexpr size_t kSymbolInputMax = 64;

// Length trees as one coder: the choice bits select a tree of 3, 3 or 8 bits
// and the value its symbols start from.
constexpr uint32_t kLenLowSymbols = 1u << kLenLowBits;
constexpr uint32_t kLenMidSymbols = 1u << kLenMidBits;
constexpr uint32_t kLenHighSymbols = 1u << kLenHighBits;

constexpr uint32_t kRangeTop = 1u << 24;  // the range is kept at least this

// The range decoder: three values that the chunk loop keeps in registers.
// The input pointer is never tested against a bound here; see
// decode_lzma_chunk for why that is safe.
struct range_decoder {
  uint32_t range;
  uint32_t code;
  const uint8_t *in;
};

#if XZ_RANGE_ARM
// Why assembly: booting is decoding (over 99 % of the instructions from the
// image's first to the kernel's), and the compiler cannot hand the carry of
// a compare to the next instruction, nor move the rare path of an inlined
// function out of the way, nor enter straight code in the middle. Here the
// compare of code with the bound sets the carry once, and it drives
// everything that follows: the conditional subtracts and moves that pick the
// new range and code, the conditional adaptation of the probability, and the
// add-with-carry that shifts the bit into the symbol. The normalisation,
// needed before about one bit in ten, is a compare and a branch not taken;
// its three instructions lie out of line, in the function's second
// subsection. A tree bit is 14 instructions with no branch on the bit where
// the compiler's best from C++ is about 20, moving the range decoder between
// registers (bench/README.md has the figures). The compiler still allocates
// the registers and places the code around each block. This is the one
// implementation of these paths for A32; the C++ below them serves the
// other targets (the host's tests and fuzzers), and the ARM unit tests run
// this one against streams made by xz.
//
// GCC hands inline assembly to the assembler in divided syntax; these blocks
// are written in unified syntax and say so (GCC restores its own after them).
#define XZ_ARM_NORMALIZE(range, code, in, t)                                 \
  "cmp    %[" range "], %[top]\n\t"                                          \
  "bcc    3f\n"                                                              \
  "2:\n\t"                                                                   \
  ".subsection 1\n"                                                          \
  "3:\n\t"                                                                   \
  "lsl    %[" range "], %[" range "], #8\n\t"                                \
  "ldrb   %[" t "], [%[" in "]], #1\n\t"                                     \
  "orr    %[" code "], %[" t "], %[" code "], lsl #8\n\t"                    \
  "b      2b\n\t"                                                            \
  ".subsection 0\n\t"

// The bit itself, once v holds the probability at p and the range is
// normalised: the carry of the compare selects everything that follows.
#define XZ_ARM_BIT                                                           \
  "lsr    %[t], %[range], %[model_bits]\n\t"                                 \
  "mul    %[bound], %[t], %[v]\n\t"                                          \
  "cmp    %[code], %[bound]\n\t"                                             \
  "subcs  %[code], %[code], %[bound]\n\t"                                    \
  "subcs  %[range], %[range], %[bound]\n\t"                                  \
  "movcc  %[range], %[bound]\n\t"                                            \
  "subcs  %[v], %[v], %[v], lsr %[move_bits]\n\t"                            \
  "rsbcc  %[t], %[v], %[one]\n\t"                                            \
  "addcc  %[v], %[v], %[t], lsr %[move_bits]\n\t"                            \
  "adc    %[sym], %[sym], %[sym]\n\t"                                        \
  "strh   %[v], [%[p]]\n\t"
#define XZ_ARM_BIT_CONSTANTS                                                 \
  [top] "I"(kRangeTop), [model_bits] "I"(kModelBits), [move_bits] "I"(kMoveBits), [one] "I"(kModelOne)

// p is the probability's address (sym's entry of its tree); it is named as a
// memory operand too, so that the compiler orders its own accesses around
// this one.
XZ_INLINE void arm_tree_bit(uint32_t &range, uint32_t &code, const uint8_t *&in, prob *p, uint32_t &sym) {
  uint32_t v, bound, t;
  asm(".syntax unified\n\t"
      "ldrh   %[v], [%[p]]\n\t"
      XZ_ARM_NORMALIZE("range", "code", "in", "t")
      XZ_ARM_BIT
      : [range] "+r"(range), [code] "+r"(code), [in] "+r"(in), [sym] "+r"(sym), [v] "=&r"(v),
        [bound] "=&r"(bound), [t] "=&r"(t), "+m"(*p)
      : [p] "r"(p), "m"(*in), XZ_ARM_BIT_CONSTANTS
      : "cc");
}

// A bit of the plain coder whose probabilities are at base, 15
// instructions.
#define XZ_ARM_PLAIN_LITERAL_BIT(base)                                       \
  "add    %[p], %[" base "], %[sym], lsl #1\n\t"                             \
  "ldrh   %[v], [%[p]]\n\t"                                                  \
  XZ_ARM_NORMALIZE("range", "code", "in", "t")                               \
  XZ_ARM_BIT

// A literal after a literal: the plain coder's eight bits in a row.
XZ_INLINE uint32_t arm_plain_literal(uint32_t &range, uint32_t &code, const uint8_t *&in, prob *lit) {
  uint32_t sym = 1, v, bound, t;
  prob *p;
  asm(".syntax unified\n\t"
      XZ_ARM_PLAIN_LITERAL_BIT("lit") XZ_ARM_PLAIN_LITERAL_BIT("lit") XZ_ARM_PLAIN_LITERAL_BIT("lit")
      XZ_ARM_PLAIN_LITERAL_BIT("lit") XZ_ARM_PLAIN_LITERAL_BIT("lit") XZ_ARM_PLAIN_LITERAL_BIT("lit")
      XZ_ARM_PLAIN_LITERAL_BIT("lit") XZ_ARM_PLAIN_LITERAL_BIT("lit")
      : [range] "+r"(range), [code] "+r"(code), [in] "+r"(in), [sym] "+r"(sym), [p] "=&r"(p), [v] "=&r"(v),
        [bound] "=&r"(bound), [t] "=&r"(t), "+m"(*reinterpret_cast<prob(*)[kLiteralCoderSize / 3]>(lit))
      : [lit] "r"(lit), "m"(*in), XZ_ARM_BIT_CONSTANTS
      : "cc");
  return sym;
}

// Bit number n (0 to 7) of a literal after a match, predicted by the top bit
// of match: 21 instructions. A bit that differs leaves for the plain coder's
// bit n + 1 (label .Lxz_plain<n + 1>); the plain coder's probabilities are
// at lit, those of a predicted 0 at predicted (0x100 entries on) and of a
// predicted 1 0x100 entries further.
#define XZ_ARM_MATCHED_LITERAL_BIT(next)                                     \
  "add    %[p], %[predicted], %[sym], lsl #1\n\t"                            \
  "tst    %[match], #0x80000000\n\t"                                         \
  "addne  %[p], %[p], #0x200\n\t" /* the probabilities of a predicted 1 */   \
  "ldrh   %[v], [%[p]]\n\t"                                                  \
  XZ_ARM_NORMALIZE("range", "code", "in", "t")                               \
  XZ_ARM_BIT                                                                 \
  "eor    %[t], %[sym], %[match], lsr #31\n\t"                               \
  "lsrs   %[t], %[t], #1\n\t" /* carry: the bit differs */                   \
  "lsl    %[match], %[match], #1\n\t"                                        \
  "bcs    .Lxz_plain" #next "_%=\n\t"
#define XZ_ARM_PLAIN_LITERAL_ENTRY(n) ".Lxz_plain" #n "_%=:\n\t" XZ_ARM_PLAIN_LITERAL_BIT("lit")

// A literal after a match: lit is its coder, match the byte at rep0, whose
// bits, from the top, select the second or third 0x100 probabilities while
// the decoded bits agree with them; from the first that differs the plain
// coder's first 0x100 take over. All of it is straight code: eight blocks of
// predicted bits, each leaving at the first bit that differs straight into
// the one of seven blocks of plain bits that decodes the next bit, with no
// loop test and no computed entry. 21 instructions a predicted bit and 15 a
// plain one, where the compiler's best is 26 and 17. The coder's whole
// 0x300 probabilities may be read and written.
XZ_INLINE uint32_t arm_matched_literal(uint32_t &range, uint32_t &code, const uint8_t *&in, prob *lit,
                                       uint32_t match) {
  uint32_t sym = 1, v, bound, t;
  prob *p;
  asm(".syntax unified\n\t"
      "lsl    %[match], %[match], #24\n\t"  // the predicting bit at the top
      XZ_ARM_MATCHED_LITERAL_BIT(1) XZ_ARM_MATCHED_LITERAL_BIT(2) XZ_ARM_MATCHED_LITERAL_BIT(3)
      XZ_ARM_MATCHED_LITERAL_BIT(4) XZ_ARM_MATCHED_LITERAL_BIT(5) XZ_ARM_MATCHED_LITERAL_BIT(6)
      XZ_ARM_MATCHED_LITERAL_BIT(7) XZ_ARM_MATCHED_LITERAL_BIT(8)
      ".Lxz_plain8_%=:\n\t"                  // all eight decoded
      "b      .Lxz_done_%=\n\t"
      XZ_ARM_PLAIN_LITERAL_ENTRY(1) XZ_ARM_PLAIN_LITERAL_ENTRY(2) XZ_ARM_PLAIN_LITERAL_ENTRY(3)
      XZ_ARM_PLAIN_LITERAL_ENTRY(4) XZ_ARM_PLAIN_LITERAL_ENTRY(5) XZ_ARM_PLAIN_LITERAL_ENTRY(6)
      XZ_ARM_PLAIN_LITERAL_ENTRY(7)
      ".Lxz_done_%=:"
      : [range] "+r"(range), [code] "+r"(code), [in] "+r"(in), [sym] "+r"(sym), [match] "+r"(match),
        [p] "=&r"(p), [v] "=&r"(v), [bound] "=&r"(bound), [t] "=&r"(t),
        "+m"(*reinterpret_cast<prob(*)[kLiteralCoderSize]>(lit))
      : [lit] "r"(lit), [predicted] "r"(lit + kLiteralMatched), "m"(*in), XZ_ARM_BIT_CONSTANTS
      : "cc");
  return sym;
}

// count (at least 1) direct bits, shifted into value. A direct bit halves
// the range, compares, subtracts on carry and shifts the carry into value:
// four instructions. The range needs no normalisation for as many bits as
// it can be halved and stay at least 2^24, 8 - clz(range) once normalised,
// so the bits go in runs of that many (at most the count left), each run
// entered by a computed branch into eight such blocks in a row: 4
// instructions a bit and 11 a run, where a loop of normalised bits costs 8
// a bit.
#define XZ_ARM_DIRECT_BIT                                                    \
  "lsr    %[range], %[range], #1\n\t"                                        \
  "cmp    %[code], %[range]\n\t"                                             \
  "subcs  %[code], %[code], %[range]\n\t"                                    \
  "adc    %[value], %[value], %[value]\n\t"

XZ_INLINE uint32_t arm_direct_bits(uint32_t &range, uint32_t &code, const uint8_t *&in, uint32_t value,
                                   uint32_t count) {
  uint32_t t, run;
  asm(".syntax unified\n"
      "4:\n\t"
      XZ_ARM_NORMALIZE("range", "code", "in", "t")
      "clz    %[t], %[range]\n\t"
      "rsb    %[run], %[t], #8\n\t"          // bits before the range needs normalising
      "cmp    %[run], %[count]\n\t"
      "movhi  %[run], %[count]\n\t"
      "sub    %[count], %[count], %[run]\n\t"
      "rsb    %[t], %[run], #8\n\t"          // blocks to skip, 16 bytes each
      "add    pc, pc, %[t], lsl #4\n\t"
      "nop\n\t"                              // never run: pc reads 8 bytes ahead
      XZ_ARM_DIRECT_BIT XZ_ARM_DIRECT_BIT XZ_ARM_DIRECT_BIT XZ_ARM_DIRECT_BIT
      XZ_ARM_DIRECT_BIT XZ_ARM_DIRECT_BIT XZ_ARM_DIRECT_BIT XZ_ARM_DIRECT_BIT
      "cmp    %[count], #0\n\t"
      "bne    4b"
      : [range] "+r"(range), [code] "+r"(code), [in] "+r"(in), [value] "+r"(value), [count] "+r"(count),
        [t] "=&r"(t), [run] "=&r"(run)
      : "m"(*in), [top] "I"(kRangeTop)
      : "cc");
  return value;
}

// The normalisation alone, before a bit that decides a branch.
XZ_INLINE void arm_normalize(uint32_t &range, uint32_t &code, const uint8_t *&in) {
  uint32_t t;
  asm(".syntax unified\n\t"
      XZ_ARM_NORMALIZE("range", "code", "in", "t")
      : [range] "+r"(range), [code] "+r"(code), [in] "+r"(in), [t] "=&r"(t)
      : "m"(*in), [top] "I"(kRangeTop)
      : "cc");
}

#endif

XZ_INLINE void normalize(range_decoder &rc) {
#if XZ_RANGE_ARM
  arm_normalize(rc.range, rc.code, rc.in);
#else
  if (rc.range < kRangeTop) {
    rc.range <<= 8;
    rc.code = (rc.code << 8) | *rc.in++;
  }
#endif
}

// A bit that decides a branch (match or literal, which repeat): the caller
// branches on it anyway, so both outcomes are written out.
XZ_INLINE bool decode_bit(range_decoder &rc, prob &p) {
  normalize(rc);
  const uint32_t pv = p;
  const uint32_t bound = (rc.range >> kModelBits) * pv;
  if (rc.code < bound) {
    rc.range = bound;
    p = static_cast<prob>(pv + ((kModelOne - pv) >> kMoveBits));
    return false;
  }
  rc.range -= bound;
  rc.code -= bound;
  p = static_cast<prob>(pv - (pv >> kMoveBits));
  return true;
}

// One bit of a bit tree: probs[sym] is its probability, and the bit is
// shifted into sym. On ARM the compare's carry drives conditional arithmetic
// and an add-with-carry (above), with no branch on the bit. Elsewhere the
// bit is a select that becomes conditional moves: a tree's bits, of literals
// as of lengths and distances, go either way too often for a branch to be
// predicted, and a branch on them costs as many instructions.
#if !XZ_RANGE_ARM
XZ_INLINE uint32_t decode_select_bit(range_decoder &rc, prob &p) {
  normalize(rc);
  const uint32_t pv = p;
  const uint32_t bound = (rc.range >> kModelBits) * pv;
  const uint32_t range_if_one = rc.range - bound;
  const uint32_t code_if_one = rc.code - bound;
  const bool bit = XZ_UNPREDICTABLE(rc.code >= bound);
  rc.range = bit ? range_if_one : bound;
  rc.code = bit ? code_if_one : rc.code;
  // Both adaptations in one expression: for a 1, p -= p >> 5; for a 0,
  // p += (2048 - p) >> 5, which equals p -= (p - 2017) >> 5 with an
  // arithmetic shift, since floor((31 - x) / 32) = -floor(x / 32) for x >= 0.
  const int32_t toward = static_cast<int32_t>(pv) - static_cast<int32_t>(bit ? 0 : kModelOne - 31);
  p = static_cast<prob>(pv - (toward >> kMoveBits));
  return bit;
}
#endif

XZ_INLINE void decode_tree_bit(range_decoder &rc, prob *probs, uint32_t &sym) {
#if XZ_RANGE_ARM
  arm_tree_bit(rc.range, rc.code, rc.in, probs + sym, sym);
#else
  sym = (sym << 1) | decode_select_bit(rc, probs[sym]);
#endif
}

// count (at least 1) bits of probability one half, most significant first,
// shifted into value.
XZ_INLINE uint32_t decode_direct(range_decoder &rc, uint32_t value, unsigned count) {
#if XZ_RANGE_ARM
  return arm_direct_bits(rc.range, rc.code, rc.in, value, count);
#else
  // code is below the range before the halving, so code - range, as a
  // signed number, is negative exactly when the bit is 0: its sign is the
  // bit, and selects the code kept.
  do {
    normalize(rc);
    rc.range >>= 1;
    const uint32_t less = rc.code - rc.range;
    const bool one = static_cast<int32_t>(less) >= 0;
    rc.code = XZ_UNPREDICTABLE(one) ? less : rc.code;
    value = (value << 1) | one;
  } while (--count != 0);
  return value;
#endif
}

// A reverse bit tree's first bit decoded is its value's least significant:
// the symbol is decoded as in a plain tree (count bits after the leading 1)
// and its bits are reversed at the end, on ARM with one instruction,
// elsewhere through a table of the 32 values of five bits reversed.
#if !XZ_RANGE_ARM
constexpr uint8_t kReversed5[32] = {0, 16, 8, 24, 4, 20, 12, 28, 2, 18, 10, 26, 6, 22, 14, 30,
                                    1, 17, 9, 25, 5, 21, 13, 29, 3, 19, 11, 27, 7, 23, 15, 31};
#endif

XZ_INLINE uint32_t reverse_tree_value(uint32_t sym, unsigned count) {
#if XZ_RANGE_ARM
  uint32_t reversed;
  asm("rbit %0, %1" : "=r"(reversed) : "r"(sym));
  return reversed >> (32 - count);
#else
  // For fewer than five bits the leading 1 lands below them and is shifted
  // out with the rest.
  return kReversed5[sym & 31] >> (5 - count);
#endif
}

// count (1 to 5) bits of the reverse tree at probs.
XZ_INLINE uint32_t decode_reverse_tree(range_decoder &rc, prob *probs, unsigned count) {
  uint32_t sym = 1;
  for (unsigned i = 0; i < count; ++i) decode_tree_bit(rc, probs, sym);
  return reverse_tree_value(sym, count);
}

// The align tree's four bits, unrolled.
XZ_INLINE uint32_t decode_align(range_decoder &rc, prob *probs) {
  uint32_t sym = 1;
#pragma GCC unroll 4
  for (unsigned i = 0; i < kAlignBits; ++i) decode_tree_bit(rc, probs, sym);
  return reverse_tree_value(sym, kAlignBits);
}

// Copies len (at least 2) bytes from dist + 1 bytes back. room is what the
// chunk may still write from op on; len <= room.
XZ_INLINE uint8_t *copy_match(uint8_t *op, size_t dist, size_t len, size_t room) {
  const uint8_t *src = op - dist - 1;
#if XZ_UNALIGNED_WORDS
  // Eight bytes at a time when source and destination are at least eight
  // apart (every word read is already final) and the chunk has room for the
  // last word's overshoot, which later symbols overwrite.
  if (dist >= 7 && room >= len + 7) {
    uint8_t *d = op;
    const uint8_t *const stop = op + len;
    // Most matches take one or two turns: no vectorised loop, whose set-up
    // costs more than it saves.
#if defined(__clang__)
#pragma clang loop vectorize(disable) interleave(disable)
#endif
    do {
      uint64_t w;
      __builtin_memcpy(&w, src, 8);
      __builtin_memcpy(d, &w, 8);
      src += 8;
      d += 8;
    } while (d < stop);
    return op + len;
  }
#else
  (void)room;
#endif
  uint8_t *const stop = op + len;
#if !XZ_UNALIGNED_WORDS
  // No unaligned access (ARM with the MMU off): words only where source and
  // destination share their alignment, as they often do in machine code of
  // 4-byte instructions, and are at least a word apart.
  if (len >= 8 && (dist & 3) == 3) {
    while ((reinterpret_cast<uintptr_t>(op) & 3) != 0) *op++ = *src++;
    uint8_t *const words_end = stop - 3;
    do {
      uint32_t w;
      __builtin_memcpy(&w, __builtin_assume_aligned(src, 4), 4);
      __builtin_memcpy(__builtin_assume_aligned(op, 4), &w, 4);
      src += 4;
      op += 4;
    } while (op < words_end);
    while (op != stop) *op++ = *src++;
    return op;
  }
#endif
  // Byte by byte otherwise, four a turn after the odd ones. The bytes are
  // stored in order: for distances below 3 a later one reads an earlier one.
  for (size_t odd = len & 3; odd != 0; --odd) *op++ = *src++;
  while (op != stop) {
    op[0] = src[0];
    op[1] = src[1];
    op[2] = src[2];
    op[3] = src[3];
    src += 4;
    op += 4;
  }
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
//
// No symbol tests the input bound byte by byte. A symbol is started straight
// from the input only while at least kSymbolInputMax bytes are left, which it
// cannot use up; the last bytes are copied into a zero-padded buffer, and the
// symbols go on from there, each started only while the copy is not yet
// overrun. A chunk that needed more than its bytes is refused, as it would
// be had the missing bytes been read as zeros.
bool decode_lzma_chunk(lzma2_state &s, const uint8_t *in, size_t csize, uint8_t *dict,
                       uint8_t *op, size_t usize) {
  if (csize < kRangeInitBytes || in[0] != 0) return false;
  range_decoder rc{0xFFFFFFFFu,
                   static_cast<uint32_t>(in[1]) << 24 | static_cast<uint32_t>(in[2]) << 16 |
                       static_cast<uint32_t>(in[3]) << 8 | in[4],
                   in + kRangeInitBytes};
  const uint8_t *in_end = in + csize;
  const uint8_t *in_limit = csize - kRangeInitBytes > kSymbolInputMax ? in_end - kSymbolInputMax : rc.in;
  uint8_t tail[2 * kSymbolInputMax];
  bool in_tail = false;

  lzma_probs &pr = s.probs;
  uint32_t state = s.state;
  uint32_t rep0 = s.rep0, rep1 = s.rep1, rep2 = s.rep2, rep3 = s.rep3;
  const uint32_t pb_mask = (1u << s.pb) - 1;
  // The literal coder: the low lp bits of the position and the high lc bits
  // of the previous byte, taken in one shift and mask of position * 256 +
  // that byte.
  const uint32_t literal_shift = 8 - s.lc;
  const uint32_t literal_mask = (1u << (s.lc + s.lp)) - 1;
  const size_t dict_size = s.dict_size;
  uint8_t *const end = op + usize;

  while (op != end) {
    if (rc.in >= in_limit) {
      if (in_tail) return false;  // read past the chunk's bytes
      const size_t left = static_cast<size_t>(in_end - rc.in);
      for (size_t i = 0; i < sizeof tail; ++i) tail[i] = i < left ? rc.in[i] : 0;
      rc.in = tail;
      in_end = tail + left;
      in_limit = in_end + 1;
      in_tail = true;
      // The ARM bit decoders read the copy through their own loads.
      asm volatile("" ::: "memory");
    }
    const size_t pos = static_cast<size_t>(op - dict);
    const uint32_t pos_state = static_cast<uint32_t>(pos) & pb_mask;

    // Matches are the more frequent symbol in machine code: the compiler
    // lays the match path out straight.
    if (__builtin_expect(!decode_bit(rc, pr.is_match[state][pos_state]), 0)) {
      const uint32_t prev = pos != 0 ? op[-1] : 0;
      prob *lit = pr.literal[((static_cast<uint32_t>(pos) << 8 | prev) >> literal_shift) & literal_mask];
      uint32_t sym = 1;
      if (state < kLiteralStates) {
#if XZ_RANGE_ARM
        sym = arm_plain_literal(rc.range, rc.code, rc.in, lit);
#else
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) decode_tree_bit(rc, lit, sym);
#endif
      } else {
        // After a match the byte at rep0 predicts this one: its bits select
        // the probabilities up to the first bit that differs, and the plain
        // coder below decodes the rest. rep0 is below pos here: it was
        // checked when that match was taken, and every dictionary reset
        // also resets the state.
        uint32_t match = op[-static_cast<ptrdiff_t>(rep0) - 1];
#if XZ_RANGE_ARM
        sym = arm_matched_literal(rc.range, rc.code, rc.in, lit, match);
#else
        do {
          match <<= 1;
          decode_tree_bit(rc, lit + kLiteralMatched + (match & kLiteralMatched), sym);
          if (((sym << 8) ^ match) & kLiteralMatched) break;
        } while (sym < 0x100);
        while (sym < 0x100) decode_tree_bit(rc, lit, sym);
#endif
      }
      *op++ = static_cast<uint8_t>(sym);
      state = kStateAfterLiteral[state];
      continue;
    }

    // A match with a new distance, or one of the four last distances again;
    // both then read a length, through one length coder.
    const bool new_distance = !decode_bit(rc, pr.is_rep[state]);
    len_probs *lens = &pr.match_len;
    if (new_distance) {
      state = state < kLiteralStates ? 7 : 10;
    } else {
      if (!decode_bit(rc, pr.is_rep0[state])) {
        if (!decode_bit(rc, pr.is_rep0_long[state][pos_state])) {
          // One byte from rep0.
          if (rep0 >= pos || rep0 >= dict_size) return false;
          state = state < kLiteralStates ? 9 : 11;
          *op = op[-static_cast<ptrdiff_t>(rep0) - 1];
          ++op;
          continue;
        }
      } else {
        uint32_t dist;
        if (!decode_bit(rc, pr.is_rep1[state])) {
          dist = rep1;
        } else {
          if (!decode_bit(rc, pr.is_rep2[state])) {
            dist = rep2;
          } else {
            dist = rep3;
            rep3 = rep2;
          }
          rep2 = rep1;
        }
        rep1 = rep0;
        rep0 = dist;
      }
      lens = &pr.rep_len;
      state = state < kLiteralStates ? 8 : 11;
    }

    prob *tree;
    uint32_t symbols;
    uint32_t len = 0;  // the tree's first length, minus kMatchLenMin
    if (__builtin_expect(!decode_bit(rc, lens->choice), 1)) {  // short lengths are the most frequent
      tree = lens->low[pos_state];
      symbols = kLenLowSymbols;
    } else if (!decode_bit(rc, lens->choice2)) {
      tree = lens->mid[pos_state];
      symbols = kLenMidSymbols;
      len = kLenLowSymbols;
    } else {
      tree = lens->high;
      symbols = kLenHighSymbols;
      len = kLenLowSymbols + kLenMidSymbols;
    }
    // Three bits for every tree, five more for the high one.
    uint32_t sym = 1;
#pragma GCC unroll 3
    for (unsigned i = 0; i < kLenLowBits; ++i) decode_tree_bit(rc, tree, sym);
    while (sym < symbols) decode_tree_bit(rc, tree, sym);
    len += sym - symbols;

    if (new_distance) {
      prob *const slots = pr.dist_slot[len < kDistStates ? len : kDistStates - 1];
      uint32_t slot = 1;
#pragma GCC unroll 6
      for (unsigned i = 0; i < kDistSlotBits; ++i) decode_tree_bit(rc, slots, slot);
      slot -= 1u << kDistSlotBits;
      uint32_t dist = slot;
      if (slot >= 4) {
        // The slot gives the top two bits and the count of the rest: those of
        // slots below kDistModelEnd come from a reverse tree of their own;
        // the others are direct bits followed by the four of the align tree.
        const unsigned bits = (slot >> 1) - 1;
        dist = (2 | (slot & 1)) << bits;
        if (slot < kDistModelEnd) {
          dist += decode_reverse_tree(rc, pr.dist_special + dist - slot - 1, bits);
        } else {
          dist = decode_direct(rc, 2 | (slot & 1), bits - kAlignBits) << kAlignBits;
          dist += decode_align(rc, pr.dist_align);
        }
      }
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      rep0 = dist;  // 0xFFFFFFFF, the end marker, fails the test below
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
  return rc.in == in_end && rc.code == 0;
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
