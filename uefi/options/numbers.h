// Numbers, integer lists, sizes and character classes read from the
// front-end's UTF-8 option text. Nothing here writes into the text; no
// static data holds pointers.
#pragma once

#include <array>
#include <stdint.h>

// Class bits of char_class_table.
constexpr uint8_t char_class_upper = 0x01;
constexpr uint8_t char_class_lower = 0x02;
constexpr uint8_t char_class_digit = 0x04;
constexpr uint8_t char_class_control = 0x08;
constexpr uint8_t char_class_punctuation = 0x10;
constexpr uint8_t char_class_space = 0x20;
constexpr uint8_t char_class_hex_letter = 0x40;
constexpr uint8_t char_class_hard_space = 0x80;
// A byte that can be a digit of some base up to 16.
constexpr uint8_t char_class_hex_digit = char_class_digit | char_class_hex_letter;

namespace char_class_detail {
// The classes of the ISO 8859-1 (Latin-1) character set; 0x80 to 0x9F have
// none.
constexpr std::array<uint8_t, 256> build() {
  std::array<uint8_t, 256> table{};
  struct span {
    uint8_t first, last, classes;
  };
  constexpr span spans[] = {
      {0x00, 0x08, char_class_control},
      {0x09, 0x0D, char_class_control | char_class_space},
      {0x0E, 0x1F, char_class_control},
      {0x20, 0x20, char_class_space | char_class_hard_space},
      {0x21, 0x2F, char_class_punctuation},
      {0x30, 0x39, char_class_digit},
      {0x3A, 0x40, char_class_punctuation},
      {0x41, 0x46, char_class_upper | char_class_hex_letter},
      {0x47, 0x5A, char_class_upper},
      {0x5B, 0x60, char_class_punctuation},
      {0x61, 0x66, char_class_lower | char_class_hex_letter},
      {0x67, 0x7A, char_class_lower},
      {0x7B, 0x7E, char_class_punctuation},
      {0x7F, 0x7F, char_class_control},
      {0xA0, 0xA0, char_class_space | char_class_hard_space},
      {0xA1, 0xBF, char_class_punctuation},
      {0xC0, 0xD6, char_class_upper},
      {0xD7, 0xD7, char_class_punctuation},
      {0xD8, 0xDE, char_class_upper},
      {0xDF, 0xF6, char_class_lower},
      {0xF7, 0xF7, char_class_punctuation},
      {0xF8, 0xFF, char_class_lower},
  };
  for (const span &s : spans)
    for (unsigned b = s.first; b <= s.last; ++b) table[b] = s.classes;
  return table;
}
}  // namespace char_class_detail

// One byte of class bits for each byte value. Defined once, in numbers.cpp
// (an inline variable would be a weak symbol, which the image reaches only
// through a GOT).
extern const std::array<uint8_t, 256> char_class_table;

inline bool is_white_space(uint8_t byte) { return (char_class_table[byte] & char_class_space) != 0; }

// An unsigned number at text. base 0 detects it: "0x" or "0X" followed by a
// hexadecimal digit selects 16 (the two bytes are skipped), a leading "0"
// selects 8, anything else 10. base 16 skips a leading "0x" or "0X" whatever
// follows; other bases are used as given. Digits are read up to the first
// byte that is no digit of the base; the value wraps modulo 2^64. No sign,
// no white space. end_out (may be null) receives the first byte not read.
uint64_t parse_unsigned_number(const char *text, const char **end_out, uint32_t base);

// As parse_unsigned_number, with an optional leading '-' that negates the
// low 32 bits of the value.
int32_t parse_signed_number(const char *text, const char **end_out, uint32_t base);

// What next_list_integer found.
constexpr uint32_t list_end = 0;        // no integer
constexpr uint32_t list_last = 1;       // an integer, and the list goes no further
constexpr uint32_t list_comma = 2;      // an integer and a ',' (consumed)
constexpr uint32_t list_range = 3;      // an integer and a '-' range mark (not consumed)

// Reads one integer of a comma-separated list at cursor (base detected, an
// optional leading '-') and advances cursor past what it read. value_out
// (may be null) receives the value, 0 when no digit was read.
uint32_t next_list_integer(const char *&cursor, int32_t *value_out);

// Reads a list such as "1,3-5,7" into values[1] onward and its count into
// values[0]; ranges a-b give a through b. At most capacity entries are
// written (values[0] included); capacity 0 stores only the count. A range
// that runs past the array ends the list with a count of capacity - 1 or
// more, of which only the entries that fit were stored. Returns the first
// byte not read.
const char *collect_integer_list(const char *text, uint32_t capacity, int32_t *values);

// A number (base detected) with an optional suffix K, M, G, T, P or E in
// either case, which shifts it left by 10 to 60 bits (high bits lost).
uint64_t parse_size_with_suffix(const char *text, const char **end_out);
