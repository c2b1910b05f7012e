// Fuzzes the bounded formatter with arbitrary format bytes and a fixed list
// of arguments that are valid under every conversion (each is a pointer to
// text that ends both as bytes and as UTF-16). Checks, for a size taken from
// the input: the result does not depend on the size, nothing is written at
// or past the size, the text is terminated at min(result, size - 1), and the
// stored bytes are the complete output's, cut early only before a UTF-8
// sequence that did not fit.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "uefi/console/format.h"

namespace {

constexpr size_t longest_format = 256;
constexpr size_t argument_count = 48;
constexpr uint32_t full_size = 8192;
constexpr uint32_t guard = 32;
constexpr char canary = static_cast<char>(0xA5);

#define ARG4(n) a + (n), a + (n) + 1, a + (n) + 2, a + (n) + 3
#define ARG16(n) ARG4(n), ARG4((n) + 4), ARG4((n) + 8), ARG4((n) + 12)

int32_t run(char *buffer, uint32_t size, const char *format, const char16_t *a) {
  return format_bounded(buffer, size, format, ARG16(0), ARG16(16), ARG16(32));
}
static_assert(argument_count == 48, "run passes 48 arguments");

uint32_t utf8_sequence_length(uint8_t lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint32_t buffer_size = (data[0] | (data[1] << 8)) % 600;
  data += 2;
  size -= 2;

  // The format: bytes up to the first 0 (at most longest_format); the rest
  // becomes the argument text, as UTF-16 units.
  size_t format_length = 0;
  while (format_length < size && format_length < longest_format && data[format_length] != 0) ++format_length;
  std::vector<char> format(data, data + format_length);
  format.push_back(0);
  size_t consuming = 0;  // arguments the format may take at most
  for (char c : format) consuming += (c == '%' || c == '*');
  if (consuming > argument_count) return 0;

  const uint8_t *rest = data + format_length;
  size_t rest_size = size - format_length;
  std::vector<char16_t> text(rest_size / 2 + argument_count + 1, 0);
  for (size_t i = 0; i + 1 < rest_size; i += 2) text[i / 2] = static_cast<char16_t>(rest[i] | (rest[i + 1] << 8));
  // Every argument points into text, which ends in argument_count + 1 zero units.
  const char16_t *a = text.data();

  std::vector<char> full(full_size, canary);
  const int32_t whole = run(full.data(), full_size, format.data(), a);
  check(run(nullptr, 0, format.data(), a) == whole);

  std::vector<char> buffer(buffer_size + guard, canary);
  check(run(buffer.data(), buffer_size, format.data(), a) == whole);
  for (uint32_t i = buffer_size; i < buffer.size(); ++i) check(buffer[i] == canary);
  if (buffer_size == 0) return 0;

  const uint32_t count = static_cast<uint32_t>(whole);
  const uint32_t end = count < buffer_size - 1 ? count : buffer_size - 1;
  check(buffer[end] == 0);
  if (count >= full_size) return 0;  // no complete output to compare with
  check(full[count] == 0);

  uint32_t same = 0;
  while (same < end && buffer[same] == full[same]) ++same;
  if (same < end) {
    // Cut before a sequence from UTF-16 text that had no room with its NUL.
    check(buffer[same] == 0);
    const uint8_t lead = static_cast<uint8_t>(full[same]);
    check(lead >= 0xC0);
    check(same + utf8_sequence_length(lead) >= buffer_size);
  }
  return 0;
}
