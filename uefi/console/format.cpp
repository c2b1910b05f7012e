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
// The code is laid out for size (it is part of the boot image): one routine
// stores bytes, one pads, one walks UTF-16 text both to measure it and to
// emit it, and every integer is fetched as 64 bits and cut to its width.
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

#include "lib/runtime/runtime.h"

namespace {

constexpr uint8_t zero_pad_flag = 0x01;
constexpr uint8_t signed_flag = 0x02;
constexpr uint8_t plus_flag = 0x04;
constexpr uint8_t blank_flag = 0x08;
constexpr uint8_t left_justify_flag = 0x10;
constexpr uint8_t lower_case_flag = 0x20;
constexpr uint8_t alternate_flag = 0x40;
constexpr uint8_t utf16_body_flag = 0x80;

// Length modifiers, numbered so that value_bits gives the width of each one
// that takes a single 32-bit slot.
enum class length_modifier : uint8_t { none, h, hh, l, ll };
constexpr uint8_t value_bits[] = {32, 16, 8, 32};

constexpr int32_t no_precision = -1;
constexpr uint32_t unlimited_budget = 0x7FFFFFFF;
// The longest body: a 64-bit value in octal has 22 digits.
constexpr uint32_t scratch_size = 22;
constexpr uint32_t decimal_digit_count = 20;
constexpr uint32_t replacement_character = 0xFFFD;

// The flag characters and their bits, in the same order.
constexpr char flag_characters[] = "0-+ #";
constexpr uint8_t flag_bits[] = {zero_pad_flag, left_justify_flag, plus_flag, blank_flag, alternate_flag};

// Each conversion letter with the flags it keeps from the directive and the
// flags it sets itself.
struct conversion {
  char letter;
  uint8_t kept;
  uint8_t set;
};
constexpr uint8_t padding_flags = zero_pad_flag | left_justify_flag;
constexpr conversion conversions[] = {
    {'c', left_justify_flag, 0},
    {'s', left_justify_flag, 0},
    {'d', padding_flags | plus_flag | blank_flag, signed_flag},
    {'i', padding_flags | plus_flag | blank_flag, signed_flag},
    {'u', padding_flags, 0},
    {'o', padding_flags | alternate_flag, 0},
    {'x', padding_flags | alternate_flag, lower_case_flag},
    {'X', padding_flags | alternate_flag, 0},
    {'p', padding_flags | alternate_flag, lower_case_flag},
};

const conversion *find_conversion(char letter) {
  for (const conversion &c : conversions)
    if (c.letter == letter) return &c;
  return nullptr;
}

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

void put_bytes(output_state &out, const char *bytes, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) put_byte(out, bytes[i]);
}

// `byte` for each column of `width` beyond the `used` ones (none when used
// fills it). Both are at most 0x7FFFFFFF, so the difference cannot overflow
// once width is known to be the larger.
void put_padding(output_state &out, char byte, int32_t width, int32_t used) {
  if (width <= used) return;
  uint32_t wanted = static_cast<uint32_t>(width - used);
  uint32_t room = out.count < out.size ? out.size - out.count : 0;
  uint32_t stored = wanted < room ? wanted : room;
  for (uint32_t i = 0; i < stored; ++i) out.buffer[out.count + i] = byte;
  advance(out, wanted);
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
  c = {unit, 1, unit < 0x80 ? 1u : unit < 0x800 ? 2u : 3u};
  if (is_high_surrogate(unit)) {
    // Taken only with room for a whole pair, even when it proves unpaired.
    if (budget < 4) return false;
    uint32_t next = text[1];
    if (is_low_surrogate(next)) {
      c = {0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00), 2, 4};
    } else {
      c.code_point = replacement_character;
    }
  } else if (is_low_surrogate(unit)) {
    c.code_point = replacement_character;
  }
  return c.bytes <= budget;
}

// Stores the UTF-8 form of one character. A sequence of two or more bytes is
// stored whole only with room for all of it and the closing NUL; otherwise
// the buffer ends before it.
void put_utf8(output_state &out, const utf16_character &c) {
  uint32_t n = c.bytes;
  uint32_t cp = c.code_point;
  if (n == 1) {
    put_byte(out, static_cast<char>(cp));
    return;
  }
  uint32_t at = out.count;
  if (at < out.size && out.size - at > n) {
    // Continuation bytes carry six bits each from the low end; the lead
    // byte has n high one bits and the rest.
    for (uint32_t i = n - 1; i > 0; --i, cp >>= 6) out.buffer[at + i] = static_cast<char>(0x80 | (cp & 0x3F));
    out.buffer[at] = static_cast<char>((0xFF << (8 - n)) | cp);
  } else if (at < out.size) {
    out.buffer[at] = 0;
  }
  advance(out, n);
}

// Walks the UTF-16 text within the byte budget and returns its UTF-8
// length; with an output, also emits it.
uint32_t walk_utf16_text(output_state *out, const char16_t *text, uint32_t budget) {
  uint32_t length = 0;
  utf16_character c;
  while (next_utf16_character(text, budget - length, c)) {
    if (out) put_utf8(*out, c);
    length += c.bytes;
    text += c.units;
  }
  return length;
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
  static constexpr char digit_characters[] = "0123456789ABCDEF";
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

// What one directive puts out: blanks up to `width`, a sign, a prefix (the
// digit 0 and `prefix`), zeros up to `columns`, then the body, and blanks
// after it instead when left-justified. The body is `length` bytes, or UTF-16
// text of that UTF-8 length within `budget`. The scratch area and the single
// unit of %lc hold what a body points to.
struct field {
  int32_t width;
  int32_t columns;
  char sign = 0;
  char prefix = 0;
  const char *bytes;
  const char16_t *units = nullptr;
  uint32_t length;
  uint32_t budget;
  char scratch[scratch_size];
  char16_t single_unit[2];
};

void put_field(output_state &out, const field &f, bool left) {
  if (!left) put_padding(out, ' ', f.width, f.columns);
  if (f.sign) put_byte(out, f.sign);
  if (f.prefix) {
    put_byte(out, '0');
    put_byte(out, f.prefix);
  }
  put_padding(out, '0', f.columns, static_cast<int32_t>(f.length));
  if (f.units) {
    walk_utf16_text(&out, f.units, f.budget);
  } else {
    put_bytes(out, f.bytes, f.length);
  }
  if (left) put_padding(out, ' ', f.width, f.columns);
}

// %c and %s: the argument's text, or the character itself.
void character_or_string_field(field &f, const directive &d, char letter, va_list &args) {
  const bool wide = (d.flags & utf16_body_flag) != 0;
  f.budget = unlimited_budget;
  const void *text;
  if (letter == 'c') {
    int value = va_arg(args, int);
    f.single_unit[0] = static_cast<char16_t>(value);
    f.single_unit[1] = 0;
    f.scratch[0] = static_cast<char>(value);
    text = wide ? static_cast<const void *>(f.single_unit) : f.scratch;
  } else {
    text = va_arg(args, const void *);
    if (d.precision >= 0) f.budget = static_cast<uint32_t>(d.precision);
  }

  if (text == nullptr) {
    // A null string: "(null)" unless the precision leaves no room for it.
    f.bytes = "(null)";
    f.length = (d.precision < 0 || d.precision > 5) ? 6 : 0;
  } else if (wide) {
    f.units = static_cast<const char16_t *>(text);
    f.length = walk_utf16_text(nullptr, f.units, f.budget);
  } else {
    f.bytes = static_cast<const char *>(text);
    // %c: the byte itself, a 0 byte too.
    f.length = letter == 'c' ? 1 : static_cast<uint32_t>(ORVIK_RT(strnlen)(f.bytes, f.budget));
  }
  f.width = d.width;
  f.columns = static_cast<int32_t>(f.length);
}

// The integer conversions d, i, u, o, x, X and p.
void number_field(field &f, const directive &d, char letter, va_list &args) {
  // A value of up to 32 bits is cut to the modifier's width by shifting it
  // to the top of the slot and back, arithmetically for a signed conversion
  // (sign extension to 64 bits).
  uint64_t magnitude;
  const bool is_signed = (d.flags & signed_flag) != 0;
  if (d.length == length_modifier::ll) {
    magnitude = va_arg(args, unsigned long long);
  } else {
    const uint32_t unused_bits = 32 - value_bits[static_cast<uint8_t>(d.length)];
    const uint32_t slot = va_arg(args, unsigned int) << unused_bits;
    magnitude = is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(slot) >> unused_bits))
                          : slot >> unused_bits;
  }
  if (is_signed) {
    if (static_cast<int64_t>(magnitude) < 0) {
      // Negated in 64 bits: the most negative value keeps all its digits.
      f.sign = '-';
      magnitude = 0 - magnitude;
    } else if (d.flags & plus_flag) {
      f.sign = '+';
    } else if (d.flags & blank_flag) {
      f.sign = ' ';
    }
  }

  char *end = f.scratch + scratch_size;
  uint32_t digits;
  if (letter == 'o' || letter == 'x' || letter == 'X' || letter == 'p') {
    digits = power_of_two_digits(magnitude, end, letter == 'o' ? 3 : 4, d.flags & lower_case_flag);
  } else {
    digits = decimal_digits(magnitude, end);
  }
  f.bytes = end - digits;
  f.length = digits;

  int32_t width = d.width;
  if (f.sign) --width;
  int32_t precision = d.precision;
  if (precision < 0) precision = letter == 'p' ? 8 : 1;
  if (precision < static_cast<int32_t>(digits)) precision = static_cast<int32_t>(digits);

  if (d.flags & alternate_flag) {
    if (letter == 'o') {
      if (static_cast<int32_t>(digits) == precision) ++precision;
    } else if (precision > 0) {
      f.prefix = letter == 'X' ? 'X' : 'x';
      width -= 2;
    }
  }
  if ((d.flags & zero_pad_flag) && width > precision) precision = width;
  f.width = width;
  f.columns = precision;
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
    for (;;) {
      uint32_t i = 0;
      while (flag_characters[i] != 0 && flag_characters[i] != *format) ++i;
      if (flag_characters[i] == 0) break;
      d.flags |= flag_bits[i];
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

    const char letter = *format;
    const conversion *c = find_conversion(letter);
    if (c == nullptr) break;  // not a conversion: the output ends here
    ++format;

    d.flags = static_cast<uint8_t>((d.flags & c->kept) | c->set);
    field f;
    if (letter == 'c' || letter == 's') {
      if (d.length == length_modifier::l) d.flags |= utf16_body_flag;
      character_or_string_field(f, d, letter, cursor);
    } else {
      // %p takes one 32-bit slot whatever the modifier.
      if (letter == 'p') d.length = length_modifier::none;
      number_field(f, d, letter, cursor);
    }
    put_field(out, f, (d.flags & left_justify_flag) != 0);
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
