// The image's string and division routines against their standard meaning.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "lib/runtime/runtime.h"

namespace {

// orvik_strnlen must stop at the bound by itself: buf holds four bytes and no terminator, so
// looking at a fifth would read outside the array. With a bound of 0 the answer is 0 whatever the
// first byte is.
TEST(StringRoutines, LengthsStopAtNulOrBound) {
  EXPECT_EQ(orvik_strlen(""), 0u);
  EXPECT_EQ(orvik_strlen("abc"), 3u);
  const char buf[4] = {'a', 'b', 'c', 'd'};  // no NUL inside the bound
  EXPECT_EQ(orvik_strnlen(buf, 4), 4u);
  EXPECT_EQ(orvik_strnlen("ab", 8), 2u);
  EXPECT_EQ(orvik_strnlen("abc", 0), 0u);
}

TEST(StringRoutines, MemsetAndMemcpyTouchExactlyTheRange) {
  // The 0xee fill serves as guard bytes. Setting 5 bytes from index 3 may change indexes 3 to 7
  // only, and the loop checks all 16, so a write one byte short or long shows.
  std::vector<unsigned char> buf(16, 0xee);
  EXPECT_EQ(orvik_memset(buf.data() + 3, 0x1ab, 5), buf.data() + 3);  // c taken as a byte
  for (size_t i = 0; i < buf.size(); ++i) EXPECT_EQ(buf[i], (i >= 3 && i < 8) ? 0xab : 0xee) << i;
  const char src[] = "0123456789";
  char dst[12];
  std::memset(dst, 'x', sizeof dst);
  EXPECT_EQ(orvik_memcpy(dst + 1, src, 10), dst + 1);
  // The 'x' at each end shows that the copy stayed in indexes 1 to 10. src also has a terminator
  // as its eleventh byte, which a length of 10 must leave behind.
  EXPECT_EQ(std::string(dst, 12), "x0123456789x");
  EXPECT_EQ(orvik_memcpy(dst, src, 0), dst);
}

// Overlapping moves in both directions, at every distance and length, against
// a reference computed through a separate buffer.
TEST(StringRoutines, MemmoveOverlapsBothWays) {
  // The highest index touched is 6 + 9 - 1 = 14, so the 20-byte buffers keep untouched bytes after
  // each move. When to is above from and the ranges overlap, a plain forward copy destroys its
  // source: moving "abc" from 0 to 1 must give "aabc", but byte by byte from the front it gives
  // "aaaa".
  for (int len = 0; len <= 9; ++len) {
    for (int from = 0; from <= 6; ++from) {
      for (int to = 0; to <= 6; ++to) {
        char buf[20], want[20];
        for (int i = 0; i < 20; ++i) buf[i] = want[i] = static_cast<char>('a' + i);
        char tmp[20];
        // The reference goes through tmp because std::memcpy is undefined on overlapping ranges.
        std::memcpy(tmp, want + from, len);
        std::memcpy(want + to, tmp, len);
        EXPECT_EQ(orvik_memmove(buf + to, buf + from, len), buf + to);
        EXPECT_EQ(std::string(buf, 20), std::string(want, 20)) << len << " " << from << " " << to;
      }
    }
  }
}

// Only the sign of an unequal result is checked, so the routines may return any magnitude.
TEST(StringRoutines, ComparisonsAreUnsignedBytes) {
  EXPECT_EQ(orvik_memcmp("abc", "abd", 2), 0);
  EXPECT_LT(orvik_memcmp("abc", "abd", 3), 0);
  // As unsigned bytes this is 128 against 127. Compared as signed char it would be -128 against
  // 127 and the sign would flip.
  EXPECT_GT(orvik_memcmp("\x80", "\x7f", 1), 0);
  EXPECT_EQ(orvik_memcmp("x", "y", 0), 0);
  EXPECT_EQ(orvik_strcmp("", ""), 0);
  EXPECT_EQ(orvik_strcmp("memory", "memory"), 0);
  // The shorter string sorts first because its terminator, 0, meets 'o' at index 3.
  EXPECT_LT(orvik_strcmp("mem", "memory"), 0);
  EXPECT_GT(orvik_strcmp("memory", "mem"), 0);
  EXPECT_GT(orvik_strcmp("\xa0", "a"), 0);
  EXPECT_EQ(orvik_strncmp("abcx", "abcy", 3), 0);
  EXPECT_LT(orvik_strncmp("abcx", "abcy", 4), 0);
  EXPECT_EQ(orvik_strncmp("ab", "ab\0zz", 5), 0);  // stops at the common NUL
  EXPECT_GT(orvik_strncmp("abc", "ab", 5), 0);
  EXPECT_EQ(orvik_strncmp("a", "b", 0), 0);
}

TEST(StringRoutines, SearchRoutines) {
  const char text[] = "a/b/c";
  EXPECT_EQ(orvik_memchr(text, '/', 5), text + 1);
  // The first slash is at index 1, just outside a bound of 1.
  EXPECT_EQ(orvik_memchr(text, '/', 1), nullptr);
  EXPECT_EQ(orvik_memchr(text, 0x100 + 'b', 5), text + 2);  // c taken as a byte
  EXPECT_EQ(orvik_strrchr(text, '/'), text + 3);
  EXPECT_EQ(orvik_strrchr(text, 'z'), nullptr);
  EXPECT_EQ(orvik_strrchr(text, '\0'), text + 5);  // the terminator is found
}

TEST(StringRoutines, StrstrEdgeCases) {
  const char hay[] = "aaab-abab";
  EXPECT_EQ(orvik_strstr(hay, ""), hay);            // empty needle: the haystack
  const char empty[] = "";
  EXPECT_EQ(orvik_strstr(empty, ""), empty);
  EXPECT_EQ(orvik_strstr("", "a"), nullptr);
  // At index 0 two characters match before 'a' meets 'b'. The search has to resume at index 1,
  // since skipping the matched characters would miss the answer.
  EXPECT_EQ(orvik_strstr(hay, "aab"), hay + 1);      // after a partial match
  EXPECT_EQ(orvik_strstr(hay, "abab"), hay + 5);     // at the very end
  EXPECT_EQ(orvik_strstr(hay, "ababa"), nullptr);    // runs past the end
  EXPECT_EQ(orvik_strstr(hay, "aaab-abab"), hay);    // the whole text
  EXPECT_EQ(orvik_strstr("ab", "abc"), nullptr);     // longer than the text
}

// q is the quotient truncated toward zero and r takes the sign of the dividend, so n == q * d + r:
// -7 / 2 gives -3 and -1. A row needs a quotient that fits an int, which rules out INT_MIN / -1.
struct SignedCase {
  int n, d, q, r;
};

TEST(Division, EverySignAndTheExtremes) {
  const SignedCase cases[] = {
      {7, 2, 3, 1},   {-7, 2, -3, -1}, {7, -2, -3, 1},  {-7, -2, 3, -1},
      {0, 5, 0, 0},   {6, 3, 2, 0},    {-6, 3, -2, 0},  {1, 7, 0, 1},
      {INT_MAX, 1, INT_MAX, 0}, {INT_MIN, 1, INT_MIN, 0}, {INT_MIN, 2, INT_MIN / 2, 0},
      {INT_MIN, INT_MAX, -1, -1}, {INT_MAX, INT_MIN, 0, INT_MAX}, {INT_MIN, INT_MIN, 1, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(orvik___aeabi_idiv(c.n, c.d), c.q) << c.n << "/" << c.d;
    // Quotient and remainder come back packed in one value, the quotient in the low 32 bits. For
    // -7 / 2 the halves are 0xfffffffd and 0xffffffff, and each is cut out as uint32_t before
    // being read as signed.
    const uint64_t qr = orvik___aeabi_idivmod(c.n, c.d);
    EXPECT_EQ(static_cast<int>(static_cast<uint32_t>(qr)), c.q) << c.n << "/" << c.d;
    EXPECT_EQ(static_cast<int>(static_cast<uint32_t>(qr >> 32)), c.r) << c.n << "%" << c.d;
  }
}

TEST(Division, UnsignedAgainstTheCompiler) {
  const unsigned values[] = {0u, 1u, 2u, 3u, 7u, 10u, 0xffu, 0x1000u, 0x7fffffffu,
                             0x80000000u, 0x80000001u, 0xfffffffeu, 0xffffffffu, 123456789u};
  for (unsigned n : values) {
    for (unsigned d : values) {
      // Zero stays in the list as a dividend. As a divisor it would make the expected n / d
      // undefined.
      if (d == 0) continue;
      EXPECT_EQ(orvik___aeabi_uidiv(n, d), n / d) << n << "/" << d;
      const uint64_t qr = orvik___aeabi_uidivmod(n, d);
      EXPECT_EQ(static_cast<uint32_t>(qr), n / d);
      EXPECT_EQ(static_cast<uint32_t>(qr >> 32), n % d);
    }
  }
}

}  // namespace
