// The front-end's bounded formatter: printf-like output into a caller's
// buffer of fixed size, returning the length that the complete output has.
//
// Conversions: c, s, d, i, u, o, x, X, p with the flags 0 - + blank #, a
// width and a precision (digits or an asterisk) and the length modifiers h,
// hh, l and ll. %lc and %ls read UTF-16 and emit UTF-8. There is no floating
// point and no %n; any other conversion ends the output where it stands.
//
// The buffer receives the first size - 1 bytes of the output and a NUL (all
// of it and a NUL when it fits); size 0 writes nothing and the buffer may
// then be null. A result of size or more means that the output was cut. A
// UTF-8 sequence made from UTF-16 text is never split at the cut.
//
// Nothing here keeps state or uses static data holding pointers, so the
// formatter runs before the image's address table is corrected and is
// re-entrant. Decimal conversion uses no division.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// Formats into buffer (size bytes) from the argument list args. The result is
// the number of bytes of the complete output without its terminating NUL,
// whatever the size.
int32_t format_bounded_va(char *buffer, uint32_t size, const char *format, va_list args);

// The same with the arguments given directly.
int32_t format_bounded(char *buffer, uint32_t size, const char *format, ...);

// A width or precision at the format cursor: decimal digits (read up to the
// first non-digit, 32-bit, no overflow check), or an asterisk that takes the
// next argument as a signed 32-bit integer. Anything else gives 0 and leaves
// the cursor where it is. args must be an argument list object of the caller
// (a va_copy), not a va_list parameter.
int32_t read_field_number(const char *&format, va_list &args);

// Writes n mod 10000 as four ASCII digits into the four bytes before end and
// returns n / 10000, computed without division (exact for n below
// 1,128,869,999).
uint32_t emit_low_four_digits(char *end, uint32_t n);

// Writes n (0 to 9999) as four ASCII digits, leading zeros included, into the
// four bytes before end, without division.
void emit_four_digits(char *end, uint32_t n);
