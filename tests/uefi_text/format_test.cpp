// The bounded formatter: one table of format, arguments, buffer size,
// expected stored bytes and result, then a differential sweep of the integer
// conversions against the C library's snprintf, and the digit helpers.
#include <gtest/gtest.h>

#include <stdio.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/console/format.h"

namespace {

constexpr char canary = static_cast<char>(0xA5);
constexpr uint32_t guard = 16;
constexpr uint32_t roomy = 64;

struct format_case {
  const char *call;  // the format and its arguments as written
  uint32_t size;
  std::string_view stored;  // the bytes before the terminating NUL
  int32_t result;
  int32_t (*run)(char *buffer, uint32_t size);
};

// A row with a buffer of `size` bytes.
#define SIZED(size, stored, result, ...)                                              \
  format_case {                                                                       \
    #__VA_ARGS__, size, std::string_view(stored, sizeof(stored) - 1), result,         \
        [](char *b, uint32_t n) -> int32_t { return format_bounded(b, n, __VA_ARGS__); } \
  }
// A row whose whole output fits: the result is the length of the stored bytes.
#define FITS(stored, ...) SIZED(roomy, stored, static_cast<int32_t>(sizeof(stored) - 1), __VA_ARGS__)

const char16_t *const no_units = nullptr;
const char *const no_bytes = nullptr;

const format_case format_cases[] = {
    // Sizes: cut to size - 1 bytes and a NUL; size 0 writes nothing.
    SIZED(4, "abc", 6, "abcdef"),
    SIZED(1, "", 6, "abcdef"),
    SIZED(0, "", 6, "abcdef"),
    SIZED(7, "abcdef", 6, "abcdef"),
    SIZED(6, "abcde", 6, "abc%s", "def"),
    SIZED(3, "  ", 5, "%5d", 1),
    // Widths and precisions at the top of the signed range cost no time past
    // the buffer.
    SIZED(4, "   ", 2147483647, "%2147483647d", 5),
    SIZED(4, "-5 ", 2147483647, "%-2147483647d", -5),
    SIZED(8, "0x00000", 2147483647, "%#.2147483645x", 0xFF),
    SIZED(6, "(null", 2147483647, "%-2147483647s", no_bytes),

    // Flags, width and precision of signed conversions.
    FITS("00042", "%05d", 42),
    FITS("42   ", "%-5d", 42),
    FITS("+42", "%+d", 42),
    FITS(" 42", "% d", 42),
    FITS("+42", "%+ d", 42),
    FITS("+42", "% +d", 42),
    FITS(" -007", "%5.3d", -7),
    FITS("-0007", "%05d", -7),
    FITS("-7   ", "%-05d", -7),
    FITS("   07", "%05.2d", 7),
    FITS("-7", "%+d", -7),
    FITS("-5", "%i", -5),
    FITS("0", "%d", 0),
    FITS("", "%.0d", 0),
    FITS("+", "%+.0d", 0),
    FITS("     ", "%5.0d", 0),
    FITS("", "%.d", 0),
    FITS("42", "%#d", 42),

    // Value ranges and 64-bit values.
    FITS("4294967295", "%u", 0xFFFFFFFFu),
    FITS("-2147483648", "%d", 0x80000000u),
    FITS("18446744073709551615", "%llu", ~0ull),
    FITS("-9223372036854775808", "%lld", static_cast<long long>(1ull << 63)),
    FITS("4294967296", "%llu", 1ull << 32),
    FITS("1777777777777777777777", "%llo", ~0ull),
    FITS("ffffffffffffffff", "%llx", ~0ull),
    FITS("1 -5", "%d %lld", 1, -5ll),
    FITS("-5 1 -6", "%lld %d %lld", -5ll, 1, -6ll),
    FITS("7 12345678901 x", "%u %llu %c", 7u, 12345678901ull, 'x'),
    FITS("4294967295", "%lu", 0xFFFFFFFFu),
    FITS("-1", "%ld", -1),

    // Length modifiers h and hh.
    FITS("-32768", "%hd", 0x18000),
    FITS("-1", "%hhd", 0x1FF),
    FITS("255", "%hhu", 0x1FF),
    FITS("9029", "%hu", 0x12345),
    FITS("ffff", "%hx", -1),
    FITS("377", "%hho", -1),
    FITS("", "%.0hhu", 0),
    FITS("16", "%.0hhu", 16),

    // Hexadecimal and octal with the alternate form.
    FITS("ff", "%x", 255),
    FITS("FF", "%X", 255),
    FITS("0xff", "%#x", 255),
    FITS("0XFF", "%#X", 255),
    FITS("0x0000ff", "%#08x", 255),
    FITS("    0xff", "%#8x", 255),
    FITS("0x0", "%#x", 0),
    FITS("", "%#.0x", 0),
    FITS("0x00ff", "%#.4x", 255),
    FITS("0xff    ", "%-#8x", 255),
    FITS("ff", "%+x", 255),
    FITS("ff", "% x", 255),
    FITS("10", "%o", 8),
    FITS("010", "%#o", 8),
    FITS("010", "%#.3o", 8),
    FITS("0010", "%#.4o", 8),
    FITS("0", "%#o", 0),
    FITS("0", "%#.0o", 0),
    FITS("42", "%+u", 42),
    FITS("42", "% u", 42),
    FITS("  3", "%3u", 3),
    FITS("1234", "%3u", 1234),
    FITS("deadbeef", "%lx", 0xDEADBEEFu),

    // Pointers: always one 32-bit slot, precision 8 by default.
    FITS("00001234", "%p", reinterpret_cast<void *>(0x1234)),
    FITS("0x00001234", "%#p", reinterpret_cast<void *>(0x1234)),
    FITS("1234", "%.2p", reinterpret_cast<void *>(0x1234)),
    FITS("00001234", "%+p", reinterpret_cast<void *>(0x1234)),
    FITS("00000000", "%p", static_cast<void *>(nullptr)),
    FITS("", "%.0p", static_cast<void *>(nullptr)),
    FITS("abcdef12", "%p", reinterpret_cast<void *>(0xABCDEF12u)),
    FITS("00001234 7", "%llp %d", reinterpret_cast<void *>(0x1234), 7),

    // Characters.
    FITS("A", "%c", 0x141),
    FITS("\0", "%c", 0),
    FITS("  A", "%03c", 'A'),
    FITS("A  ", "%-3c", 'A'),
    FITS("A", "%.0c", 'A'),
    FITS("A", "%hhc", 'A'),
    FITS("A", "%llc", 'A'),
    FITS("\xE2\x82\xAC", "%lc", 0x20AC),
    FITS("\xE2\x82\xAC", "%.1lc", 0x20AC),
    FITS("", "%lc", 0),
    FITS("\xEF\x98\x80", "%lc", 0x1F600),
    FITS("\xEF\xBF\xBD", "%lc", 0xD800),
    FITS("\xEF\xBF\xBD", "%lc", 0xDC00),
    FITS("  \xC3\xA9", "%4lc", 0xE9),

    // Byte strings.
    FITS("(null)", "%s", no_bytes),
    FITS("", "%.5s", no_bytes),
    FITS("(null)", "%.6s", no_bytes),
    FITS("  (null)", "%8s", no_bytes),
    FITS("       abc", "%010s", "abc"),
    FITS("abc   |", "%-6s|", "abc"),
    FITS("abcdefgh", "%5s", "abcdefgh"),
    FITS("abc", "%.*s", -3, "abc"),
    FITS("ab", "%.*s", 2, "abc"),
    FITS("", "%.0s", "abc"),
    FITS("abc", "%hs", "abc"),
    FITS("abc", "%lls", "abc"),
    FITS("\xC3", "%.1s", "\xC3\xA9"),  // byte text is cut by bytes

    // UTF-16 strings.
    FITS("\x41\xC3\xA9\xE2\x82\xAC", "%ls", u"A\u00e9\u20ac"),
    FITS("\xF0\x9F\x98\x80", "%ls", u"\xD83D\xDE00"),
    FITS("\xEF\xBF\xBD", "%ls", u"\xDC00"),
    FITS("\xEF\xBF\xBDx", "%ls", u"\xD800x"),
    FITS("\xEF\xBF\xBD", "%ls", u"\xD800"),
    FITS("\xDF\xBF\xE0\xA0\x80\x7F\xC2\x80", "%ls", u"\u07ff\u0800\u007f\u0080"),
    FITS("\xF4\x8F\xBF\xBF", "%ls", u"\xDBFF\xDFFF"),
    FITS("(null)", "%ls", no_units),
    FITS("", "%.5ls", no_units),
    FITS("\xE2\x82\xAC", "%.3ls", u"\u20ac\u20ac"),
    FITS("\xE2\x82\xAC", "%.5ls", u"\u20ac\u20ac"),
    FITS("A", "%.2ls", u"A\u20ac"),
    FITS("A", "%.4ls", u"A\xD83D\xDE00"),
    FITS("A\xF0\x9F\x98\x80", "%.5ls", u"A\xD83D\xDE00"),
    FITS("A", "%.4ls", u"A\xD800" u"B"),
    FITS("A\xEF\xBF\xBD" "B", "%.5ls", u"A\xD800" u"B"),
    FITS("A\xEF\xBF\xBD", "%.4ls", u"A\xDC00" u"B"),
    FITS("     \xE2\x82\xAC", "%8ls", u"\u20ac"),
    FITS("\xE2\x82\xAC     |", "%-8ls|", u"\u20ac"),
    FITS("ab", "%.*ls", 2, u"abc"),
    FITS("abc", "%.*ls", -1, u"abc"),
    FITS("abc", "%lls", "abc"),  // only a single l reads UTF-16
    // The cut never splits a sequence made from UTF-16 text.
    SIZED(5, "a\xE2\x82\xAC", 4, "%ls", u"a\u20ac"),
    SIZED(4, "a", 4, "%ls", u"a\u20ac"),
    SIZED(6, "ab", 6, "%ls", u"ab\xD83D\xDE00"),
    SIZED(7, "ab\xF0\x9F\x98\x80", 6, "%ls", u"ab\xD83D\xDE00"),
    SIZED(3, "a", 4, "%lc%lcz", 'a', 0xE9),

    // Asterisks.
    FITS("   42", "%*d", 5, 42),
    FITS("42   ", "%*d", -5, 42),
    FITS("0042", "%.*d", 4, 42),
    FITS("42", "%.*d", -1, 42),
    FITS("00000042", "%08.*d", -1, 42),
    FITS("     042", "%08.3d", 42),
    FITS("  0042", "%*.*d", 6, 4, 42),
    FITS("42    |", "%0*d|", -6, 42),

    // Unsupported directives end the whole output.
    FITS("ab", "ab%qcd"),
    FITS("ab", "ab%"),
    FITS("ab", "ab%5%cd"),
    FITS("a%b", "a%%b"),
    FITS("ab", "ab%n", static_cast<int *>(nullptr)),
    FITS("ab", "ab%zu", 1u),
    FITS("ab", "ab%e", 1.0),
    FITS("ab", "ab%-"),
    FITS("ab", "ab%Lu", 1u),
    FITS("1:", "%d:%j%d", 1, 2),
};

class FormatTable : public ::testing::TestWithParam<format_case> {};

TEST_P(FormatTable, StoresBoundedTextAndCountsTheWhole) {
  const format_case &c = GetParam();
  SCOPED_TRACE(c.call);
  std::vector<char> buffer(c.size + guard, canary);
  int32_t result = c.run(buffer.data(), c.size);
  EXPECT_EQ(result, c.result);
  if (c.size == 0) {
    for (uint32_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], canary) << "byte " << i;
    return;
  }
  const size_t stored = c.stored.size();
  ASSERT_LT(stored, c.size);
  EXPECT_EQ(std::string_view(buffer.data(), stored), c.stored);
  EXPECT_EQ(buffer[stored], 0);
  // The final NUL stands at min(result, size - 1); nothing else is written
  // past the stored text (a cut UTF-8 sequence leaves no bytes behind).
  const uint32_t end = static_cast<uint32_t>(result) < c.size - 1 ? static_cast<uint32_t>(result) : c.size - 1;
  EXPECT_EQ(buffer[end], 0);
  for (uint32_t i = stored + 1; i < buffer.size(); ++i) {
    if (i != end) {
      ASSERT_EQ(buffer[i], canary) << "byte " << i;
    }
  }
}

std::string case_name(const ::testing::TestParamInfo<format_case> &info) {
  return "row" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatTable, ::testing::ValuesIn(format_cases), case_name);

TEST(FormatBounded, SizeZeroAcceptsNoBuffer) {
  EXPECT_EQ(format_bounded(nullptr, 0, "%s=%d", "abc", 12345), 9);
}

int32_t through_va(char *buffer, uint32_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int32_t result = format_bounded_va(buffer, size, format, args);
  va_end(args);
  return result;
}

TEST(FormatBounded, VaFormLeavesTheCallersListUsable) {
  // format_bounded_va works on a copy: the caller can format the same list twice.
  char first[32], second[32];
  auto twice = [&](const char *format, ...) {
    va_list args;
    va_start(args, format);
    format_bounded_va(first, sizeof first, format, args);
    format_bounded_va(second, sizeof second, format, args);
    va_end(args);
  };
  twice("%d %lld %s", 3, -4ll, "x");
  EXPECT_STREQ(first, "3 -4 x");
  EXPECT_STREQ(second, "3 -4 x");
  EXPECT_EQ(through_va(first, sizeof first, "%u%c", 9u, '!'), 2);
  EXPECT_STREQ(first, "9!");
}

// Every size from 0 to past the end for a text mixing one-, two-, three- and
// four-byte characters: the buffer holds the longest run of whole characters
// that leaves room for the NUL.
TEST(FormatBounded, EverySizeCutsAtACharacterBoundary) {
  const char16_t text[] = u"a\u00e9\u20ac\xD83D\xDE00z";
  const std::string whole = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  const size_t boundaries[] = {0, 1, 3, 6, 10, 11};
  for (uint32_t size = 0; size <= whole.size() + 2; ++size) {
    std::vector<char> buffer(size + guard, canary);
    ASSERT_EQ(format_bounded(buffer.data(), size, "%ls", text), static_cast<int32_t>(whole.size()));
    if (size == 0) continue;
    size_t keep = 0;
    for (size_t b : boundaries)
      if (b <= size - 1) keep = b;
    EXPECT_EQ(std::string(buffer.data()), whole.substr(0, keep)) << "size " << size;
    for (uint32_t i = size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], canary) << "size " << size;
  }
}

// The precision bounds what is read: text without a terminator, exactly as
// long as the precision, is not read past its end (the host build's
// AddressSanitizer sees any such read in these exact-size allocations).
TEST(FormatBounded, PrecisionBoundsTheTextRead) {
  const std::vector<char16_t> units = {u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00};
  char out[32];
  EXPECT_EQ(format_bounded(out, sizeof out, "%.*ls", 10, units.data()), 10);
  EXPECT_STREQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  const std::vector<char> bytes = {'x', 'y', 'z'};
  EXPECT_EQ(format_bounded(out, sizeof out, "%.3s|", bytes.data()), 4);
  EXPECT_STREQ(out, "xyz|");
}

// An output longer than the signed result can say is still stored safely;
// its result is not meaningful.
TEST(FormatBounded, OutputPastTheResultRangeStaysInTheBuffer) {
  std::vector<char> buffer(8 + guard, canary);
  format_bounded(buffer.data(), 8, "%#.2147483647x%2147483647d", 0xFF, 1);
  EXPECT_EQ(std::string(buffer.data()), "0x00000");
  for (size_t i = 8; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], canary);
}

// read_field_number on its own: digits, an asterisk, anything else.
int32_t field(const char *text, ptrdiff_t *moved, ...) {
  va_list args;
  va_start(args, moved);
  va_list cursor;
  va_copy(cursor, args);
  const char *p = text;
  int32_t value = read_field_number(p, cursor);
  *moved = p - text;
  va_end(cursor);
  va_end(args);
  return value;
}

TEST(ReadFieldNumber, DigitsAsteriskOrNothing) {
  ptrdiff_t moved = -1;
  EXPECT_EQ(field("0123x", &moved), 123);
  EXPECT_EQ(moved, 4);
  EXPECT_EQ(field("*d", &moved, -17), -17);
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(field("*5", &moved, 9), 9);  // the asterisk alone is read
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(field(".5", &moved), 0);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(field("", &moved), 0);
  EXPECT_EQ(moved, 0);
}

TEST(DigitHelpers, FourDigitsForEveryValue) {
  char out[5] = {};
  char want[8];
  for (uint32_t n = 0; n <= 9999; ++n) {
    emit_four_digits(out + 4, n);
    snprintf(want, sizeof want, "%04u", static_cast<unsigned>(n));
    ASSERT_EQ(std::string(out, 4), want) << n;
  }
}

TEST(DigitHelpers, LowFourDigitsAndQuotientOverTheGroupRange) {
  std::mt19937 random(12345);
  std::vector<uint32_t> values = {0, 1, 9999, 10000, 10001, 99999999, 1125520955u, 1128869998u};
  for (int i = 0; i < 20000; ++i) values.push_back(random() % 1128869999u);
  char out[5] = {};
  char want[8];
  for (uint32_t n : values) {
    ASSERT_EQ(emit_low_four_digits(out + 4, n), n / 10000) << n;
    snprintf(want, sizeof want, "%04u", static_cast<unsigned>(n % 10000));
    ASSERT_EQ(std::string(out, 4), want) << n;
  }
}

// The integer conversions against snprintf over flags, widths, precisions,
// modifiers and values, where the C library gives the same meaning. (The one
// place where this formatter differs, the prefix of %#x for 0, is in the
// table above.)
TEST(FormatBounded, IntegerConversionsMatchTheCLibrary) {
  std::mt19937_64 random(99);
  std::vector<unsigned long long> values = {0, 1, 7, 8, 9, 10, 15, 16, 99, 100, 255, 256,
                                            0x7FFF, 0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF,
                                            0x80000000ull, 0xFFFFFFFFull, 0x100000000ull,
                                            9999999999999999999ull, 10000000000000000000ull,
                                            0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, ~0ull};
  for (int i = 0; i < 60; ++i) values.push_back(random() >> (random() % 64));
  for (unsigned long long p = 1; p != 0 && p < 10000000000000000000ull; p *= 10) {
    values.push_back(p - 1);
    values.push_back(p);
  }
  const char *const flag_sets[] = {"", "0", "-", "+", " ", "#", "+0", "-+", " 0", "#0", "-#"};
  const char *const widths[] = {"", "1", "6", "23"};
  const char *const precisions[] = {"", ".", ".0", ".1", ".4", ".21"};
  const char *const modifiers[] = {"", "hh", "h", "ll"};
  const char letters[] = {'d', 'i', 'u', 'o', 'x', 'X'};
  char format[32], reference[32], ours[96], theirs[96];
  for (const char *flags : flag_sets)
    for (const char *width : widths)
      for (const char *precision : precisions)
        for (const char *modifier : modifiers)
          for (char letter : letters) {
            snprintf(format, sizeof format, "[%%%s%s%s%s%c]", flags, width, precision, modifier, letter);
            // The reference narrows h and hh values itself: not every C
            // library used here knows hh.
            const bool wide = modifier[0] == 'l';
            const bool is_signed = letter == 'd' || letter == 'i';
            snprintf(reference, sizeof reference, "[%%%s%s%s%s%c]", flags, width, precision, wide ? "ll" : "",
                     letter);
            const bool prefix_of_zero = std::strchr(flags, '#') && (letter == 'x' || letter == 'X');
            for (unsigned long long v : values) {
              if (!wide && v > 0xFFFFFFFFull) continue;
              const unsigned slot = static_cast<unsigned>(v);
              int32_t n;
              int m;
              if (wide) {
                if (prefix_of_zero && v == 0) continue;
                n = format_bounded(ours, sizeof ours, format, v);
                m = snprintf(theirs, sizeof theirs, reference, v);
              } else {
                unsigned narrowed = slot;
                if (modifier[0] == 'h' && modifier[1] == 'h') {
                  narrowed = is_signed ? static_cast<unsigned>(static_cast<int8_t>(slot)) : slot & 0xFF;
                } else if (modifier[0] == 'h') {
                  narrowed = is_signed ? static_cast<unsigned>(static_cast<int16_t>(slot)) : slot & 0xFFFF;
                }
                if (prefix_of_zero && narrowed == 0) continue;
                n = format_bounded(ours, sizeof ours, format, slot);
                m = snprintf(theirs, sizeof theirs, reference, narrowed);
              }
              ASSERT_EQ(std::string(ours), std::string(theirs)) << format << " of " << v;
              ASSERT_EQ(n, m) << format << " of " << v;
            }
          }
}

}  // namespace
