#include "uefi/console/console.h"

#include <stdarg.h>

#include "uefi/console/format.h"
#include "uefi/entry/firmware/firmware.h"

// Initialised data: the loader copies the 7 with the rest of the image.
int32_t log_threshold = 7;

namespace {

// A chunk holds at most 127 units and its closing 0; the last character
// added to a chunk of 125 units may bring two (a carriage return and its line
// feed, or a surrogate pair).
constexpr uint32_t chunk_units = 130;
constexpr uint32_t chunk_flush_above = 125;
constexpr uint32_t message_bytes = 256;

// The leading one bits of a byte, 0 to 8.
uint32_t leading_ones(uint8_t c) {
  uint32_t k = 0;
  while (k < 8 && (c & (0x80u >> k)) != 0) ++k;
  return k;
}

// Decodes the UTF-8 sequence that starts at p; 0 when it is not a valid,
// shortest-form sequence of 2 to 4 bytes outside the surrogates and at most
// U+10FFFF, else its length (code point in *cp). A NUL among the following
// bytes rejects the sequence, so nothing past the text is read. Surrogates
// exist only in the basic plane: U+1D800 and the like are ordinary
// characters, though their low 16 bits look like one.
uint32_t decode_sequence(const uint8_t *p, uint32_t *cp) {
  const uint32_t k = leading_ones(p[0]);
  if (k < 2 || k > 4) return 0;
  uint32_t value = p[0] & ((1u << (7 - k)) - 1);
  for (uint32_t i = 1; i < k; ++i) {
    if ((p[i] ^ 0x80u) > 0x3fu) return 0;
    value = (value << 6) | (p[i] & 0x3fu);
  }
  const uint32_t continuation_bytes_needed = (value > 0x7f) + (value >= 0x800) + (value >= 0x10000);
  const bool surrogate = value < 0x10000 && (value & 0xf800) == 0xd800;
  if (value >= 0x110000 || surrogate || k - 1 != continuation_bytes_needed) return 0;
  *cp = value;
  return k;
}

}  // namespace

// Left open whether to guard against a system table without ConOut: a
// missing console output writes nothing and answers EFI_UNSUPPORTED instead
// of calling through a null pointer.
EFI_STATUS console_write_utf16(const CHAR16 *text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = firmware_system_table->ConOut;
  if (out == nullptr) return EFI_UNSUPPORTED;
  return out->OutputString(out, text);
}

void console_write_utf8(const char *text) {
  CHAR16 chunk[chunk_units];
  uint32_t n = 0;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
  while (*p != 0) {
    if (*p == 0x0a) chunk[n++] = 0x000d;
    uint32_t cp;
    const uint32_t length = decode_sequence(p, &cp);
    if (length == 0) {
      // Not a valid sequence: this byte alone, as its Latin-1 character.
      chunk[n++] = *p++;
    } else {
      p += length;
      if (cp < 0x10000) {
        chunk[n++] = static_cast<CHAR16>(cp);
      } else {
        chunk[n++] = static_cast<CHAR16>(0xd800 + ((cp - 0x10000) >> 10));
        chunk[n++] = static_cast<CHAR16>(0xdc00 + (cp & 0x3ff));
      }
    }
    if (n > chunk_flush_above || *p == 0) {
      chunk[n] = 0;
      console_write_utf16(chunk);
      n = 0;
    }
  }
}

int32_t log_message(const char *format, ...) {
  const int32_t threshold = log_threshold;
  const char *text = format;
  if (text[0] == 0x01 && text[1] >= '0' && text[1] <= '7') {
    if (text[1] - '0' >= threshold) return 0;
    console_write_utf8("EFI stub: ");
    text += 2;
  } else if (text[0] == 0x01 && text[1] == 'c') {
    if (threshold < 0) return 0;
    text += 2;
  } else if (threshold < 0) {
    return 0;
  }

  char message[message_bytes];
  va_list args;
  va_start(args, format);
  const int32_t length = format_bounded_va(message, message_bytes, text, args);
  va_end(args);

  console_write_utf8(message);
  if (static_cast<uint32_t>(length) > message_bytes - 1) {
    console_write_utf8("[Message truncated]\n");
    return -1;
  }
  return length;
}

EFI_STATUS keystroke_with_deadline(uint32_t microseconds, EFI_INPUT_KEY *key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = firmware_system_table->ConIn;
  if (in == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *bs = boot_services();

  EFI_EVENT timer;
  EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (status != EFI_SUCCESS) return status;

  // 100-nanosecond units, as a 64-bit product: no 32-bit overflow.
  status = bs->SetTimer(timer, TimerRelative, static_cast<uint64_t>(microseconds) * 10);
  if (status == EFI_SUCCESS) {
    EFI_EVENT events[2];
    events[0] = in->WaitForKey;
    events[1] = timer;
    UINTN index;
    status = bs->WaitForEvent(2, events, &index);
    if (status == EFI_SUCCESS) status = index != 0 ? EFI_TIMEOUT : in->ReadKeyStroke(in, key);
  }
  bs->CloseEvent(timer);
  return status;
}
