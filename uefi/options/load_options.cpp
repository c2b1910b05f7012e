#include "uefi/options/load_options.h"

#include "uefi/console/console.h"
#include "uefi/console/format.h"
#include "uefi/entry/firmware/firmware.h"
#include "uefi/options/numbers.h"

namespace {

constexpr CHAR16 double_quote = 0x22;
constexpr CHAR16 line_feed = 0x0a;

bool is_high_surrogate(CHAR16 u) { return u >= 0xd800 && u < 0xdc00; }
bool is_low_surrogate(CHAR16 u) { return u >= 0xdc00 && u <= 0xdfff; }

// The UTF-8 bytes of the text up to its first NUL or line feed, measured by
// the formatter's rules, and held below the limit by a cut before the last
// white space outside quotes.
uint32_t measure_command_line(const CHAR16 *units, uint32_t unit_count) {
  uint32_t count = 0;
  uint32_t safe = 0;
  bool quoted = false;
  for (uint32_t i = 0; i < unit_count; ++i) {
    const CHAR16 u = units[i];
    uint32_t bytes;
    if (u == 0 || u == line_feed) break;
    if (u < 0x80) {
      bytes = 1;
      if (u == double_quote) {
        quoted = !quoted;
      } else if (!quoted && is_white_space(static_cast<uint8_t>(u))) {
        safe = count;
      }
    } else if (u < 0x800) {
      bytes = 2;
    } else if (is_high_surrogate(u)) {
      if (i + 1 == unit_count) break;  // a last high surrogate is dropped
      if (is_low_surrogate(units[i + 1])) {
        bytes = 4;
        ++i;
      } else {
        bytes = 3;  // written as U+FFFD
      }
    } else {
      bytes = 3;
    }
    count += bytes;
    if (count >= command_line_limit) {
      log_message(LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", static_cast<int32_t>(safe));
      return safe;
    }
  }
  return count;
}

}  // namespace

char *load_options_to_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *size_out) {
  const CHAR16 *units = static_cast<const CHAR16 *>(loaded_image->LoadOptions);
  const uint32_t unit_count = load_option_units(units, loaded_image->LoadOptionsSize);
  const uint32_t count = measure_command_line(units, unit_count);

  void *buffer;
  if (boot_services()->AllocatePool(EfiLoaderData, count + 1, &buffer) != EFI_SUCCESS) return nullptr;
  // The precision is the measured byte count: the formatter reads units only
  // while that budget lasts, so it stops where the measurement stopped and
  // never reads past the load options.
  format_bounded(static_cast<char *>(buffer), count + 1, "%.*ls", static_cast<int32_t>(count), units);
  *size_out = count + 1;
  return static_cast<char *>(buffer);
}

void load_options_noop(const CHAR16 **text_ref, uint32_t *size_ref) {
  (void)text_ref;
  (void)size_ref;
}
