// The bounded formatter. One pass over the format; each directive is parsed
// into a small state (flags, width, precision, length modifier), its argument
// is fetched through the va_list and its output is produced in the order
// blanks, sign, prefix, zeros, body, blanks. Every byte is counted; a byte is
// stored only while its position is below the buffer size.
//
// Arguments: every value takes one 32-bit slot except a 64-bit one (ll),
// which va_arg takes from the next 8-byte-aligned pair of slots on ARM, as
// the procedure-call standard places it.
//
// Choices made here where the format's text leaves room:
// - Width and precision digits accumulate in 32-bit unsigned arithmetic
//   (wrapping); a negative width, however obtained, means left-justify and is
//   made positive, the most negative value becoming the largest one.
// - The count saturates at 0xFFFFFFFF instead of wrapping, so a position is
//   never revisited and no store can fall outside the buffer, even for
//   absurd widths; a result that does not fit a signed 32-bit value is not
//   meaningful (the system's formats produce at most a few kilobytes).
// - Padding is stored only as far as the buffer reaches and counted in one
//   step, so a huge width costs no time beyond the buffer.
// - %ls reads a UTF-16 unit only while byte budget remains, so "%.*ls" with a
//   precision measured over n units never reads past those n units (load
//   options need not end with a 0 unit).
#include "uefi/console/format.h"

namespace {

constexpr uint8_t zero_pad_flag = 0x01;
constexpr uint8_t signed_flag = 0x02;
constexpr uint8_t plus_flag = 0x04;
constexpr uint8_t blank_flag = 0x08;
constexpr uint8_t left_justify_flag = 0x10;
constexpr uint8_t lower_case_flag = 0x20;
constexpr uint8_t alternate_flag = 0x40;
constexpr uint8_t utf16_body_flag = 0x80;

enum class length_modifier : uint8_t { none, h, hh, l, ll };

constexpr int32_t no_precision = -1;
constexpr uint32_t unlimited_budget = 0x7FFFFFFF;
// The longest body: a 64-bit value in octal has 22 digits.
constexpr uint32_t scratch_size = 22;
constexpr uint32_t decimal_digit_count = 20;
constexpr uint32_t replacement_character = 0xFFFD;

struct output_state {
  char *buffer;
  uint32_t size;
  uint32_t count;
};

void advance(output_state &out, uint32_t n) {
  uint32_t next = out.count + n;
  out.count = next < out.count ? 0xFFFFFFFFu : next;
}

void put_byte(output_state &out, char byte) {
  if (out.count < out.size) out.buffer[out.count] = byte;
  advance(out, 1);
}

void put_repeated(output_state &out, char byte, int32_t n) {
  if (n <= 0) return;
  uint32_t wanted = static_cast<uint32_t>(n);
  uint32_t room = out.count < out.size ? out.size - out.count : 0;
  uint32_t stored = wanted < room ? wanted : room;
  for (uint32_t i = 0; i < stored; ++i) out.buffer[out.count + i] = byte;
  advance(out, wanted);
}

// Columns of width left after used ones, 0 when none; computed wide so that
// no width or precision of the signed 32-bit range overflows.
int32_t shortfall(int32_t width, int32_t used) {
  int64_t left = static_cast<int64_t>(width) - used;
  return left > 0 ? static_cast<int32_t>(left) : 0;
}

void put_bytes(output_state &out, const char *bytes, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) put_byte(out, bytes[i]);
}

// One character of UTF-16 text: its code point, the units it takes and the
// bytes of its UTF-8 form.
struct utf16_character {
  uint32_t code_point;
  uint32_t units;
  uint32_t bytes;
};

constexpr bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
constexpr bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit < 0xE000; }

// The character at text when it fits the remaining byte budget; false at a 0
// unit, when the budget is spent, or when the character's bytes do not fit.
bool next_utf16_character(const char16_t *text, uint32_t budget, utf16_character &c) {
  if (budget == 0) return false;
  uint32_t unit = text[0];
  if (unit == 0) return false;
  if (unit < 0x80) {
    c = {unit, 1, 1};
  } else if (unit < 0x800) {
    c = {unit, 1, 2};
  } else if (is_high_surrogate(unit)) {
    // Taken only with room for a whole pair, even when it proves unpaired.
    if (budget < 4) return false;
    uint32_t next = text[1];
    if (is_low_surrogate(next)) {
      c = {0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00), 2, 4};
    } else {
      c = {replacement_character, 1, 3};
    }
    return true;
  } else {
    c = {is_low_surrogate(unit) ? replacement_character : unit, 1, 3};
  }
  return c.bytes <= budget;
}

// Stores the UTF-8 form of one character. A sequence of two or more bytes is
// stored whole only with room for all of it and the closing NUL; otherwise
// the buffer ends before it.
void put_utf8(output_state &out, const utf16_character &c) {
  if (c.bytes == 1) {
    put_byte(out, static_cast<char>(c.code_point));
    return;
  }
  uint8_t seq[4];
  uint32_t cp = c.code_point;
  if (c.bytes == 2) {
    seq[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
  } else if (c.bytes == 3) {
    seq[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
    seq[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  } else {
    seq[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
    seq[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    seq[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  }
  seq[c.bytes - 1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));

  uint32_t at = out.count;
  if (at < out.size && out.size - at > c.bytes) {
    for (uint32_t i = 0; i < c.bytes; ++i) out.buffer[at + i] = static_cast<char>(seq[i]);
  } else if (at < out.size) {
    out.buffer[at] = 0;
  }
  advance(out, c.bytes);
}

// UTF-8 length of the UTF-16 text within the byte budget.
uint32_t utf16_text_length(const char16_t *text, uint32_t budget) {
  uint32_t length = 0;
  utf16_character c;
  while (next_utf16_character(text, budget - length, c)) {
    length += c.bytes;
    text += c.units;
  }
  return length;
}

void put_utf16_text(output_state &out, const char16_t *text, uint32_t budget) {
  utf16_character c;
  while (next_utf16_character(text, budget, c)) {
    put_utf8(out, c);
    budget -= c.bytes;
    text += c.units;
  }
}

// Digits of v at the end of the scratch area; returns how many (0 for v = 0).
uint32_t decimal_digits(uint64_t v, char *end) {
  if (v == 0) return 0;
  uint32_t d0 = static_cast<uint32_t>(v) & 0xFFFF;
  uint32_t d1 = static_cast<uint32_t>(v >> 16) & 0xFFFF;
  uint32_t d2 = static_cast<uint32_t>(v >> 32) & 0xFFFF;
  uint32_t d3 = static_cast<uint32_t>(v >> 48);
  // Base-10000 groups: 2^16 = 6'5536, 2^32 = 42'9496'7296,
  // 2^48 = 281'4749'7671'0656.
  char *p = end;
  uint32_t carry = emit_low_four_digits(p, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
  p -= 4;
  carry = emit_low_four_digits(p, 6 * d1 + 9496 * d2 + 7671 * d3 + carry);
  p -= 4;
  carry = emit_low_four_digits(p, 42 * d2 + 4749 * d3 + carry);
  p -= 4;
  carry = emit_low_four_digits(p, 281 * d3 + carry);
  p -= 4;
  emit_four_digits(p, carry);
  p -= 4;
  uint32_t n = decimal_digit_count;
  while (*p == '0') {
    ++p;
    --n;
  }
  return n;
}

uint32_t power_of_two_digits(uint64_t v, char *end, uint32_t bits, uint8_t lower) {
  constexpr char digit_characters[] = "0123456789ABCDEF";
  const uint32_t mask = (1u << bits) - 1;
  uint32_t n = 0;
  while (v != 0) {
    *--end = static_cast<char>(digit_characters[static_cast<uint32_t>(v) & mask] | lower);
    v >>= bits;
    ++n;
  }
  return n;
}

struct directive {
  uint8_t flags;
  int32_t width;
  int32_t precision;
  length_modifier length;
};

void put_character_or_string(output_state &out, const directive &d, char letter, va_list &args) {
  bool wide = (d.flags & utf16_body_flag) != 0;
  int32_t width = d.width;
  bool left = (d.flags & left_justify_flag) != 0;

  const char *bytes = nullptr;
  const char16_t *units = nullptr;
  char16_t single_unit[2] = {0, 0};
  char single_byte = 0;
  uint32_t budget = unlimited_budget;
  uint32_t length;

  if (letter == 'c') {
    int value = va_arg(args, int);
    if (wide) {
      single_unit[0] = static_cast<char16_t>(value & 0xFFFF);
      units = single_unit;
    } else {
      single_byte = static_cast<char>(value);
      bytes = &single_byte;
    }
  } else if (wide) {
    units = va_arg(args, const char16_t *);
  } else {
    bytes = va_arg(args, const char *);
  }

  if (letter == 'c' && !wide) {
    length = 1;
  } else if (bytes == nullptr && units == nullptr) {
    // A null string: "(null)" unless the precision leaves no room for it.
    bytes = "(null)";
    units = nullptr;
    length = (d.precision < 0 || d.precision > 5) ? 6 : 0;
  } else {
    if (letter == 's' && d.precision >= 0) budget = static_cast<uint32_t>(d.precision);
    if (units != nullptr) {
      length = utf16_text_length(units, budget);
    } else {
      length = 0;
      while (length < budget && bytes[length] != 0) ++length;
    }
  }

  if (!left) put_repeated(out, ' ', shortfall(width, static_cast<int32_t>(length)));
  if (units != nullptr) {
    put_utf16_text(out, units, budget);
  } else {
    put_bytes(out, bytes, length);
  }
  if (left) put_repeated(out, ' ', shortfall(width, static_cast<int32_t>(length)));
}

void put_number(output_state &out, directive d, char letter, va_list &args) {
  uint64_t magnitude;
  char sign = 0;
  if (letter == 'p') {
    magnitude = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(args, void *)));
  } else if (d.length == length_modifier::ll) {
    magnitude = va_arg(args, unsigned long long);
  } else {
    uint32_t slot = va_arg(args, unsigned int);
    if (d.length == length_modifier::h) slot &= 0xFFFF;
    if (d.length == length_modifier::hh) slot &= 0xFF;
    magnitude = slot;
  }

  if (d.flags & signed_flag) {
    int64_t value;
    if (d.length == length_modifier::ll) {
      value = static_cast<int64_t>(magnitude);
    } else if (d.length == length_modifier::h) {
      value = static_cast<int16_t>(magnitude);
    } else if (d.length == length_modifier::hh) {
      value = static_cast<int8_t>(magnitude);
    } else {
      value = static_cast<int32_t>(magnitude);
    }
    if (value < 0) {
      // Negated in 64 bits: the most negative value keeps all its digits.
      sign = '-';
      magnitude = 0 - static_cast<uint64_t>(value);
    } else {
      magnitude = static_cast<uint64_t>(value);
      if (d.flags & plus_flag) {
        sign = '+';
      } else if (d.flags & blank_flag) {
        sign = ' ';
      }
    }
  }

  char scratch[scratch_size];
  char *end = scratch + scratch_size;
  uint32_t digits;
  if (letter == 'o') {
    digits = power_of_two_digits(magnitude, end, 3, 0);
  } else if (letter == 'x' || letter == 'X' || letter == 'p') {
    digits = power_of_two_digits(magnitude, end, 4, d.flags & lower_case_flag);
  } else {
    digits = decimal_digits(magnitude, end);
  }

  int32_t width = d.width;
  if (sign) --width;
  int32_t precision = d.precision;
  if (precision < 0) precision = letter == 'p' ? 8 : 1;
  if (precision < static_cast<int32_t>(digits)) precision = static_cast<int32_t>(digits);

  bool prefix = false;
  if (d.flags & alternate_flag) {
    if (letter == 'o') {
      if (static_cast<int32_t>(digits) == precision) ++precision;
    } else if (precision > 0) {
      prefix = true;
      width -= 2;
    }
  }
  if ((d.flags & zero_pad_flag) && width > precision) precision = width;

  bool left = (d.flags & left_justify_flag) != 0;
  if (!left) put_repeated(out, ' ', shortfall(width, precision));
  if (sign) put_byte(out, sign);
  if (prefix) {
    put_byte(out, '0');
    put_byte(out, letter == 'X' ? 'X' : 'x');
  }
  put_repeated(out, '0', precision - static_cast<int32_t>(digits));
  put_bytes(out, end - digits, digits);
  if (left) put_repeated(out, ' ', shortfall(width, precision));
}

// The flags that each conversion keeps (besides those it sets itself).
constexpr uint8_t kept_flags(char letter) {
  switch (letter) {
    case 'c':
    case 's':
      return left_justify_flag;
    case 'd':
    case 'i':
      return zero_pad_flag | plus_flag | blank_flag | left_justify_flag;
    default:  // u, o, x, X, p
      return zero_pad_flag | left_justify_flag | (letter == 'u' ? 0 : alternate_flag);
  }
}

constexpr bool is_conversion(char letter) {
  switch (letter) {
    case 'c':
    case 's':
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
    case 'p':
      return true;
    default:
      return false;
  }
}

constexpr uint8_t flag_of(char c) {
  switch (c) {
    case '0':
      return zero_pad_flag;
    case '-':
      return left_justify_flag;
    case '+':
      return plus_flag;
    case ' ':
      return blank_flag;
    case '#':
      return alternate_flag;
    default:
      return 0;
  }
}

}  // namespace

uint32_t emit_low_four_digits(char *end, uint32_t n) {
  // n / 10000 as (n * 0x346DC5D7) >> 43, exact below 1,128,869,999.
  uint32_t quotient = static_cast<uint32_t>((static_cast<uint64_t>(n) * 0x346DC5D7u) >> 43);
  emit_four_digits(end, n - quotient * 10000);
  return quotient;
}

void emit_four_digits(char *end, uint32_t n) {
  // n / 10 as (n * 0xCCD) >> 15, exact up to 16,388.
  for (int i = 1; i <= 3; ++i) {
    uint32_t quotient = (n * 0xCCD) >> 15;
    end[-i] = static_cast<char>('0' + (n - 10 * quotient));
    n = quotient;
  }
  end[-4] = static_cast<char>('0' + n);
}

int32_t read_field_number(const char *&format, va_list &args) {
  if (*format == '*') {
    ++format;
    return va_arg(args, int);
  }
  uint32_t value = 0;
  while (*format >= '0' && *format <= '9') {
    value = value * 10 + static_cast<uint32_t>(*format - '0');
    ++format;
  }
  return static_cast<int32_t>(value);
}

int32_t format_bounded_va(char *buffer, uint32_t size, const char *format, va_list args) {
  output_state out{buffer, size, 0};
  va_list cursor;
  va_copy(cursor, args);

  while (*format != 0) {
    if (*format != '%') {
      put_byte(out, *format++);
      continue;
    }
    ++format;
    if (*format == '%') {
      put_byte(out, *format++);
      continue;
    }

    directive d{0, 0, no_precision, length_modifier::none};
    while (uint8_t flag = flag_of(*format)) {
      d.flags |= flag;
      ++format;
    }

    d.width = read_field_number(format, cursor);
    if (d.width < 0) {
      d.flags |= left_justify_flag;
      uint32_t magnitude = 0 - static_cast<uint32_t>(d.width);
      d.width = magnitude > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(magnitude);
    }
    if (d.flags & left_justify_flag) d.flags &= static_cast<uint8_t>(~zero_pad_flag);

    if (*format == '.') {
      ++format;
      d.precision = read_field_number(format, cursor);
      if (d.precision >= 0) {
        d.flags &= static_cast<uint8_t>(~zero_pad_flag);
      } else {
        d.precision = no_precision;
      }
    }

    if (*format == 'h' || *format == 'l') {
      char letter = *format++;
      bool doubled = *format == letter;
      if (doubled) ++format;
      if (letter == 'h') {
        d.length = doubled ? length_modifier::hh : length_modifier::h;
      } else {
        d.length = doubled ? length_modifier::ll : length_modifier::l;
      }
    }

    char letter = *format;
    if (!is_conversion(letter)) break;
    ++format;

    d.flags &= kept_flags(letter);
    if (letter == 'd' || letter == 'i') d.flags |= signed_flag;
    if (letter == 'x' || letter == 'p') d.flags |= lower_case_flag;
    if ((letter == 'c' || letter == 's') && d.length == length_modifier::l) d.flags |= utf16_body_flag;

    if (letter == 'c' || letter == 's') {
      put_character_or_string(out, d, letter, cursor);
    } else {
      put_number(out, d, letter, cursor);
    }
  }

  va_end(cursor);
  if (size > 0) buffer[out.count < size - 1 ? out.count : size - 1] = 0;
  return static_cast<int32_t>(out.count);
}

int32_t format_bounded(char *buffer, uint32_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int32_t result = format_bounded_va(buffer, size, format, args);
  va_end(args);
  return result;
}
