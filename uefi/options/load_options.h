// The boot's UTF-8 command line, made from the UTF-16 load options of the
// running image.
#pragma once

#include <stdint.h>

#include "uefi/efi.h"

// The command line is held below this many bytes, its NUL not counted.
constexpr uint32_t command_line_limit = 1024;

// Converts LoadOptions (LoadOptionsSize / 2 whole units, NULL allowed, no
// terminator needed; nothing past the last whole unit is read) up to the
// first NUL or line feed into NUL-terminated UTF-8 in EfiLoaderData pool
// memory, which belongs to the caller. A text that would reach 1024 bytes is
// cut before the last white space outside double quotes (to nothing when
// there is none), with the level-3 message "ERROR: Command line is too long:
// truncated to %d bytes\n". *size_out receives the measured bytes + 1.
// Returns NULL (size_out untouched, nothing printed) when the pool
// allocation fails.
char *load_options_to_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *size_out);

// The step run on the load options before they are searched for a file
// option: leaves the text and its size in bytes as they are.
void load_options_noop(const CHAR16 **text_ref, uint32_t *size_ref);

// The whole UTF-16 units of load options of `bytes` bytes at `text`: none
// when the text is NULL, whatever size the firmware states beside it.
constexpr uint32_t load_option_units(const CHAR16 *text, uint32_t bytes) {
  return text != nullptr ? bytes / sizeof(CHAR16) : 0;
}
