// Character classes, number readers, integer lists and sizes of the option
// text.
#include <gtest/gtest.h>

#include <ctype.h>

#include <climits>
#include <string>
#include <vector>

#include "uefi/options/numbers.h"

namespace {

// The ASCII half against the C library's own classification.
TEST(CharClassTable, AsciiHalfMatchesTheCLibrary) {
  for (int b = 0; b < 0x80; ++b) {
    // Classes are bits that add up, so the whole mask is compared: 'A' must be upper plus hex
    // letter, a tab control plus space. A missing or a surplus bit fails the byte.
    uint8_t want = 0;
    if (isupper(b)) want |= char_class_upper;
    if (islower(b)) want |= char_class_lower;
    if (isdigit(b)) want |= char_class_digit;
    if (iscntrl(b)) want |= char_class_control;
    if (ispunct(b)) want |= char_class_punctuation;
    if (isspace(b)) want |= char_class_space;
    // isxdigit also accepts 0-9, which already have the digit bit. Taking them out leaves the
    // letter bit to A-F and a-f, so '5' expects the digit class alone.
    if (isxdigit(b) && !isdigit(b)) want |= char_class_hex_letter;
    if (b == ' ') want |= char_class_hard_space;
    EXPECT_EQ(char_class_table[b], want) << "byte " << b;
  }
}

// The Latin-1 half: no class for 0x80-0x9F, the no-break space, punctuation
// 0xA1-0xBF, the two arithmetic signs, and letters whose case pairs sit 0x20
// apart.
TEST(CharClassTable, Latin1HalfFollowsTheCharacterSet) {
  for (int b = 0x80; b <= 0x9F; ++b) EXPECT_EQ(char_class_table[b], 0) << b;
  EXPECT_EQ(char_class_table[0xA0], char_class_space | char_class_hard_space);
  for (int b = 0xA1; b <= 0xBF; ++b) EXPECT_EQ(char_class_table[b], char_class_punctuation) << b;
  EXPECT_EQ(char_class_table[0xD7], char_class_punctuation);  // multiplication sign
  EXPECT_EQ(char_class_table[0xF7], char_class_punctuation);  // division sign
  for (int b = 0xC0; b <= 0xDE; ++b) {
    // 0xD7 and its partner 0xD7 + 0x20 = 0xF7 are the two signs checked above; as a case pair they
    // would fail here.
    if (b == 0xD7) continue;
    EXPECT_EQ(char_class_table[b], char_class_upper) << b;
    EXPECT_EQ(char_class_table[b + 0x20], char_class_lower) << b + 0x20;
  }
  EXPECT_EQ(char_class_table[0xDF], char_class_lower);  // sharp s, no upper case
  // 0xFF is 0xDF + 0x20, but both are lower case, so the loop over the case pairs ends at 0xDE and
  // they are checked apart.
  EXPECT_EQ(char_class_table[0xFF], char_class_lower);
}

// The two tests the front-end makes: white space, and digit-or-hex-letter.
TEST(CharClassTable, WhiteSpaceAndHexDigitSets) {
  for (int b = 0; b < 256; ++b) {
    bool space = (b >= 0x09 && b <= 0x0D) || b == 0x20 || b == 0xA0;
    bool hex = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
    EXPECT_EQ(is_white_space(static_cast<uint8_t>(b)), space) << b;
    EXPECT_EQ((char_class_table[b] & char_class_hex_digit) != 0, hex) << b;
  }
}

struct unsigned_case {
  const char *text;
  uint32_t base;
  uint64_t value;
  ptrdiff_t end;  // bytes consumed
};

TEST(ParseUnsignedNumber, BaseDetectionDigitsAndEnd) {
  // With base 0 the 0x prefix counts only if a hex digit follows: "0xg" is the number 0 with one
  // byte read. With base 16 the prefix is skipped regardless, so the same text ends at 2. A digit
  // too large for the base ends the number, as in "09", where the leading 0 selects octal and the
  // 9 stays unread. Blanks and signs are not skipped.
  const unsigned_case cases[] = {
      {"0x1F", 0, 31, 4},
      {"0X10", 0, 16, 4},
      {"0xfF,", 0, 255, 4},
      {"010", 0, 8, 3},
      {"09", 0, 0, 1},
      {"0xg", 0, 0, 1},
      {"0x", 0, 0, 1},
      {"0", 0, 0, 1},
      {" 5", 0, 0, 0},
      {"", 0, 0, 0},
      {"123x", 0, 123, 3},
      {"-1", 0, 0, 0},
      {"12abc", 10, 12, 2},
      {"0x10", 10, 0, 1},
      {"0xg", 16, 0, 2},
      {"0Xff", 16, 255, 4},
      {"ffz", 16, 255, 2},
      {"FFFFFFFFFFFFFFFF", 16, ~0ull, 16},
      {"089", 8, 0, 1},
      {"0777", 8, 511, 4},
      {"1012", 2, 5, 3},
      {"18446744073709551615", 10, ~0ull, 20},
      {"18446744073709551616", 10, 0, 20},  // 2^64 wraps to 0
      {"18446744073709551617", 0, 1, 20},
      {"4294967296", 10, 1ull << 32, 10},
  };
  for (const unsigned_case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
    const char *end = nullptr;
    EXPECT_EQ(parse_unsigned_number(c.text, &end, c.base), c.value);
    EXPECT_EQ(end - c.text, c.end);
    EXPECT_EQ(parse_unsigned_number(c.text, nullptr, c.base), c.value);
  }
}

TEST(ParseSignedNumber, SignAndLowWord) {
  // The sign is read before the base is detected, so "-0x10" is -16 over five bytes, and a lone
  // "-" is consumed although no digit follows. Only the low 32 bits of the number survive:
  // 4294967297 is 2^32 + 1, which leaves 1 before the negation.
  struct {
    const char *text;
    uint32_t base;
    int32_t value;
    ptrdiff_t end;
  } const cases[] = {
      {"-5", 0, -5, 2},
      {"-0x10", 0, -16, 5},
      {"-", 0, 0, 1},
      {"--5", 0, 0, 1},
      {"17", 10, 17, 2},
      {"4294967295", 0, -1, 10},
      {"-2147483648", 0, INT_MIN, 11},
      {"-4294967297", 10, -1, 11},  // low word 1, negated
      {"0x7fffffff", 16, INT_MAX, 10},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const char *end = nullptr;
    EXPECT_EQ(parse_signed_number(c.text, &end, c.base), c.value);
    EXPECT_EQ(end - c.text, c.end);
  }
}

TEST(NextListInteger, ResultValueAndCursor) {
  // A comma is stepped over, so the cursor stands on the next number, while the '-' of a range
  // stays under the cursor: "7,8" ends at 2, "7-9" at 1. Another byte after the number, such as a
  // blank, gives list_last and is left unread.
  struct {
    const char *text;
    uint32_t result;
    int32_t value;
    ptrdiff_t cursor;
  } const cases[] = {
      {"7,8", list_comma, 7, 2},
      {"7-9", list_range, 7, 1},
      {"7", list_last, 7, 1},
      {"7 8", list_last, 7, 1},
      {",1", list_end, 0, 0},
      {"-3,1", list_comma, -3, 3},
      {"-x", list_end, 0, 1},  // past the '-' although no digit follows
      {"0x10,", list_comma, 16, 5},
      {"010-", list_range, 8, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const char *cursor = c.text;
    // A preset that no row expects: ",1" and "-x" must overwrite it with 0 although they return
    // list_end.
    int32_t value = 12345;
    EXPECT_EQ(next_list_integer(cursor, &value), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(cursor - c.text, c.cursor);
    const char *again = c.text;
    EXPECT_EQ(next_list_integer(again, nullptr), c.result);
  }
}

TEST(NextListInteger, EndOrAbsentTextChangesNothing) {
  const char *empty = "";
  const char *cursor = empty;
  int32_t value = 99;
  EXPECT_EQ(next_list_integer(cursor, &value), list_end);
  EXPECT_EQ(cursor, empty);
  EXPECT_EQ(value, 99);
  const char *absent = nullptr;
  EXPECT_EQ(next_list_integer(absent, &value), list_end);
  EXPECT_EQ(absent, nullptr);
  EXPECT_EQ(value, 99);
}

TEST(CollectIntegerList, CountsEntriesRangesAndCapacity) {
  constexpr int32_t untouched = 0x5A5A5A5A;
  // values[0] holds the count and is included in the capacity, so capacity 3 has room for two
  // entries. Capacity 0 only counts: "1,3-5,7" gives 5 with no entry stored. When "1,2,3,4" runs
  // out of room at capacity 3, the end stays at offset 4, on the 3 that did not fit.
  struct {
    const char *text;
    uint32_t capacity;
    int32_t count;
    std::vector<int32_t> entries;  // what values[1..] holds afterwards
    ptrdiff_t end;
  } const cases[] = {
      {"1,3-5,7", 10, 5, {1, 3, 4, 5, 7}, 7},
      {"1,3-5,7", 0, 5, {}, 7},
      {"5-5", 10, 1, {5}, 3},
      {"5-3", 10, 0, {}, 2},  // stops on the range end
      {"1-10", 3, 9, {1, 2}, 2},
      {"1-10", 0, 10, {}, 4},
      {"1,2,3,4", 3, 2, {1, 2}, 4},
      {"-5--3,0", 10, 4, {-5, -4, -3, 0}, 7},
      {"1,,2", 10, 1, {1}, 2},
      {"", 10, 0, {}, 0},
      {"9 1", 10, 1, {9}, 1},
      {"0x10,010", 10, 2, {16, 8}, 8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " capacity " + std::to_string(c.capacity));
    std::vector<int32_t> values(16, untouched);
    const char *end = collect_integer_list(c.text, c.capacity, values.data());
    EXPECT_EQ(end - c.text, c.end);
    EXPECT_EQ(values[0], c.count);
    for (size_t i = 0; i < c.entries.size(); ++i) EXPECT_EQ(values[1 + i], c.entries[i]) << "entry " << i;
    // Nothing past the entries that the list filled, and never past capacity.
    size_t limit = c.capacity == 0 ? 1 : c.capacity;
    // Slots after the entries but below the capacity are not checked. For "1,3-5,7" with capacity
    // 10, slots 1 to 5 are compared, 6 to 9 skipped, and 10 to 15 must be intact.
    for (size_t i = 1 + c.entries.size(); i < values.size(); ++i) {
      if (i >= limit) {
        EXPECT_EQ(values[i], untouched) << "index " << i;
      }
    }
  }
}

TEST(ParseSizeWithSuffix, PowerOfTwoSuffixes) {
  // Each step from K to E adds ten bits to the shift, in either letter case, so "3t" is 3 << 40.
  // An unknown letter is left unread ("3X" ends at 1), but a known one is consumed even without a
  // number before it, as in "K".
  struct {
    const char *text;
    uint64_t size;
    ptrdiff_t end;
  } const cases[] = {
      {"4K", 4096, 2},
      {"4k,", 4096, 2},
      {"1g", 1ull << 30, 2},
      {"2M", 2ull << 20, 2},
      {"3t", 3ull << 40, 2},
      {"1P", 1ull << 50, 2},
      {"1e", 1ull << 60, 2},
      {"3X", 3, 1},
      {"16E", 0, 3},  // 2^64 wraps to 0, the suffix still consumed
      {"0x10k", 16384, 5},
      {"7", 7, 1},
      {"K", 0, 1},
      {"", 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const char *end = nullptr;
    EXPECT_EQ(parse_size_with_suffix(c.text, &end), c.size);
    EXPECT_EQ(end - c.text, c.end);
    EXPECT_EQ(parse_size_with_suffix(c.text, nullptr), c.size);
  }
}

}  // namespace
