// The option words of the command line: blank-separated arguments of the
// form word or word=value, read once into the option state. Double quotes
// group blanks into an argument; the value of "efi" is a comma-separated
// list of items; "video=efifb:..." records a display request. Words, items
// and prefixes are compared byte for byte, case-sensitive. Nothing here
// prints.
#pragma once

#include <stdint.h>

#include "uefi/efi.h"

// The option state, each flag 0 or 1, all 0 before the words are read. The
// log threshold (console.h) and the display request (display_request.h)
// belong to it too.
extern uint8_t skip_initrd;              // "noinitrd": no initial RAM disk
extern uint8_t skip_virtual_map;         // item "novamap" of each "efi" word
extern uint8_t quiesce_pci_before_exit;  // items "disable_early_pci_dma" / "no_disable_early_pci_dma"
extern uint8_t efi_option_cleared_flag;  // 0 after any "efi" word with a value

// The log thresholds that the words store: "quiet" (only errors print) and
// the item "debug" of "efi" (everything prints).
constexpr int32_t quiet_log_threshold = 4;
constexpr int32_t debug_log_threshold = 10;

// Reads the words of a NUL-terminated UTF-8 command line (at most its first
// 1023 bytes) from a private copy in pool memory, so the text itself is never
// written. NULL: nothing to do. Returns EFI_SUCCESS, or the status of a
// failed AllocatePool, in which case the option state is left alone.
EFI_STATUS apply_command_line_options(const char *text);

// Splits the argument at text (neither white space nor NUL) in place:
// *param_out receives the parameter, *value_out the value after the first
// '=' past the parameter's first byte, or NULL without one. A double quote
// that opens the argument or its value is dropped with one just before the
// argument's end. Returns the next argument, white space skipped.
char *split_param_and_value(char *text, char **param_out, char **value_out);

// 1 when the comma-separated list holds an item equal to word, else 0.
int list_contains_word(const char *list, const char *word);

// The first position at or after text whose byte is not white space.
const char *advance_past_blanks(const char *text);
inline char *advance_past_blanks(char *text) {
  return const_cast<char *>(advance_past_blanks(static_cast<const char *>(text)));
}

// 1 when efi_option_cleared_flag is 0, else 0.
int efi_option_flag_is_clear();
