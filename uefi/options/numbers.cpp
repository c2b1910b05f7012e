/*
 * Turns option text into numbers, with one unsigned parser at the bottom that detects the base and
 * stops at the first byte it cannot use. The signed, list and size readers call it and use the end
 * position it reports to decide what follows. Character classes come from a constant table, and
 * progress is kept in the caller's pointers, so no state survives a call.
 */
#include "uefi/options/numbers.h"

constexpr std::array<uint8_t, 256> char_class_table = char_class_detail::build();

namespace {

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
uint8_t class_of(char c) { return char_class_table[static_cast<uint8_t>(c)]; }

// The value of a byte that can be a digit ('0'-'9', 'a'-'f', 'A'-'F').
constexpr uint32_t digit_value(char c) {
  uint32_t b = static_cast<uint8_t>(c);
  // Setting bit 0x20 folds upper case into lower: 'F' is 0x46, becomes 0x66, and less 0x57 gives
  // 15.
  return (b >= '0' && b <= '9') ? b - '0' : (b | 0x20) - 0x57;
}

constexpr bool is_hex_mark(char c) { return c == 'x' || c == 'X'; }

// Low 32 bits of the number after a '-', negated.
int32_t negated_low_word(uint64_t value) { return static_cast<int32_t>(0u - static_cast<uint32_t>(value)); }

}  // namespace

uint64_t parse_unsigned_number(const char *text, const char **end_out, uint32_t base) {
  if (base == 0) {
    // Each byte is read only if the one before it matched, so the test never passes the NUL. A
    // bare "0x" falls to base 8, gives 0 and ends at the 'x'.
    if (text[0] == '0' && is_hex_mark(text[1]) && (class_of(text[2]) & char_class_hex_digit)) {
      text += 2;
      base = 16;
    } else if (text[0] == '0') {
      base = 8;
    } else {
      base = 10;
    }
  } else if (base == 16 && text[0] == '0' && is_hex_mark(text[1])) {
    text += 2;
  }

  uint64_t value = 0;
  while (class_of(*text) & char_class_hex_digit) {
    uint32_t digit = digit_value(*text);
    // The class test admits hexadecimal letters in every base, so the base itself must end the
    // number: "09" in base 8 gives 0 and stops at the '9'.
    if (digit >= base) break;
    value = value * base + digit;
    ++text;
  }
  if (end_out != nullptr) *end_out = text;
  return value;
}

int32_t parse_signed_number(const char *text, const char **end_out, uint32_t base) {
  if (*text == '-') return negated_low_word(parse_unsigned_number(text + 1, end_out, base));
  return static_cast<int32_t>(parse_unsigned_number(text, end_out, base));
}

uint32_t next_list_integer(const char *&cursor, int32_t *value_out) {
  if (cursor == nullptr || *cursor == 0) return list_end;
  const char *digits = cursor;
  bool negative = *digits == '-';
  if (negative) ++digits;
  const char *end;
  uint64_t magnitude = parse_unsigned_number(digits, &end, 0);
  int32_t value = negative ? negated_low_word(magnitude) : static_cast<int32_t>(magnitude);
  cursor = end;
  if (value_out != nullptr) *value_out = value;
  // Tested after the cursor and value are stored, so a lone "-" is consumed and gives 0 although
  // no integer was found.
  if (end == digits) return list_end;
  if (*cursor == ',') {
    ++cursor;
    return list_comma;
  }
  if (*cursor == '-') return list_range;
  return list_last;
}

// For "1,3-5,7" the range stores 3 and 4, the next pass reads 5 as a plain integer, and values[0]
// ends as 5.
const char *collect_integer_list(const char *text, uint32_t capacity, int32_t *values) {
  uint32_t next = 1;  // the next entry to fill
  while (capacity == 0 || next < capacity) {
    // With no room at all, values[0] serves as scratch and only the count
    // survives.
    int32_t *slot = capacity == 0 ? &values[0] : &values[next];
    uint32_t found = next_list_integer(text, slot);
    if (found == list_end) break;
    if (found == list_range) {
      int32_t first = *slot;
      ++text;  // past the '-': the next pass reads the range end again
      int32_t last = parse_signed_number(text, nullptr, 0);
      // A descending range ends the list without counting its first number: "5-3" gives a count of
      // 0.
      if (last < first) break;
      // Values first .. last - 1 here; last itself comes from the next pass.
      uint32_t span = static_cast<uint32_t>(static_cast<int64_t>(last) - first);
      for (uint32_t k = 0; k < span && capacity != 0 && next + k < capacity; ++k)
        values[next + k] = static_cast<int32_t>(static_cast<uint32_t>(first) + k);
      next += span;
      continue;
    }
    ++next;
    if (found == list_last) break;
  }
  values[0] = static_cast<int32_t>(next - 1);
  return text;
}

uint64_t parse_size_with_suffix(const char *text, const char **end_out) {
  static constexpr char suffixes[] = "kmgtpe";  // 2^10 to 2^60
  const char *end;
  uint64_t size = parse_unsigned_number(text, &end, 0);
  // A NUL becomes a space here and matches no suffix. For "4M" the match at index 1 shifts by 20
  // bits, giving 4194304.
  char lower = static_cast<char>(*end | 0x20);
  for (uint32_t i = 0; suffixes[i] != 0; ++i) {
    if (lower == suffixes[i]) {
      size <<= 10 * (i + 1);
      ++end;
      break;
    }
  }
  if (end_out != nullptr) *end_out = end;
  return size;
}
