#include "uefi/options/option_words.h"

#include "uefi/console/console.h"
#include "uefi/display/display_request.h"
#include "uefi/entry/firmware/firmware.h"
#include "uefi/entry/firmware/front_end_data.h"
#include "uefi/options/numbers.h"

FRONT_END_DATA uint8_t skip_initrd = 0;
FRONT_END_DATA uint8_t skip_virtual_map = 0;
FRONT_END_DATA uint8_t quiesce_pci_before_exit = 0;
FRONT_END_DATA uint8_t efi_option_cleared_flag = 0;

namespace {

// The longest command line read, in bytes.
constexpr uint32_t longest_command_line = 1023;

// Only a needs the NUL test: if b ends first the bytes differ and the loop stops.
bool same_text(const char *a, const char *b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

void apply_efi_items(const char *list) {
  // An assignment: a later "efi" word without "novamap" clears it again.
  skip_virtual_map = list_contains_word(list, "novamap") ? 1 : 0;
  efi_option_cleared_flag = 0;
  // Unlike skip_virtual_map, this flag keeps its earlier value when neither item is present.
  if (list_contains_word(list, "disable_early_pci_dma")) quiesce_pci_before_exit = 1;
  // Tested second, so it wins when both items are present.
  if (list_contains_word(list, "no_disable_early_pci_dma")) quiesce_pci_before_exit = 0;
  if (list_contains_word(list, "debug")) log_threshold = debug_log_threshold;
}

}  // namespace

const char *advance_past_blanks(const char *text) {
  while (is_white_space(static_cast<uint8_t>(*text))) ++text;
  // The loop ends at the terminator, since NUL is classed as control and not as space.
  return text;
}

// Cuts one word off the text in place and returns the start of the next. The text
// efi="debug,novamap" quiet gives the parameter efi, the value debug,novamap and a return at
// quiet. The value is null without a '=', but an empty string after a trailing one.
char *split_param_and_value(char *text, char **param_out, char **value_out) {
  bool leading_quote = false;
  bool quoted = false;
  if (*text == '"') {
    ++text;
    leading_quote = true;
    quoted = true;
  }
  char *const start = text;
  char *split = nullptr;
  char *stop = start;
  for (; *stop != 0; ++stop) {
    if (!quoted && is_white_space(static_cast<uint8_t>(*stop))) break;
    if (*stop == '"') quoted = !quoted;
    // The first '=' past the first byte splits, inside quotes too.
    if (*stop == '=' && stop != start && split == nullptr) split = stop;
  }

  *param_out = start;
  *value_out = nullptr;
  if (split != nullptr) {
    *split = 0;
    char *value = split + 1;
    if (*value == '"') {
      ++value;
      // The closing quote is the last byte of the word, so it is removed through stop, before stop
      // itself is overwritten.
      if (stop[-1] == '"') stop[-1] = 0;
    }
    *value_out = value;
  }
  // With a leading quote, stop[-1] is at worst that quote itself.
  if (leading_quote && stop[-1] == '"') stop[-1] = 0;

  char *next = stop;
  if (*stop != 0) {
    *stop = 0;
    // Steps over the new NUL; at the end of the text next stays on the terminator, which ends the
    // caller's loop.
    next = stop + 1;
  }
  return advance_past_blanks(next);
}

int list_contains_word(const char *list, const char *word) {
  uint32_t length = 0;
  while (word[length] != 0) ++length;
  while (*list != 0) {
    // The byte after the prefix must end the item: "debug" does not match "debugger". Matching
    // starts only at item starts, so "disable_early_pci_dma" is not found inside its "no_" form.
    if (text_has_prefix(list, word) && (list[length] == ',' || list[length] == 0)) return 1;
    while (*list != 0 && *list != ',') ++list;
    if (*list == ',') ++list;
  }
  return 0;
}

int efi_option_flag_is_clear() { return efi_option_cleared_flag == 0 ? 1 : 0; }

EFI_STATUS apply_command_line_options(const char *text) {
  if (text == nullptr) return EFI_SUCCESS;

  uint32_t length = 0;
  while (length < longest_command_line && text[length] != 0) ++length;
  void *pool = nullptr;
  EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, length + 1, &pool);
  if (EFI_ERROR(status)) return status;
  char *copy = static_cast<char *>(pool);
  for (uint32_t i = 0; i < length; ++i) copy[i] = text[i];
  copy[length] = 0;

  char *position = advance_past_blanks(copy);
  while (*position != 0) {
    char *param;
    char *value;
    position = split_param_and_value(position, &param, &value);
    if (same_text(param, "--")) {
      // Only a bare "--" ends the reading; "--=x" has a value and is passed over.
      if (value == nullptr) break;  // the end of the words that are read
    } else if (same_text(param, "quiet")) {
      log_threshold = quiet_log_threshold;
    } else if (same_text(param, "noinitrd")) {
      skip_initrd = 1;
    } else if (same_text(param, "efi")) {
      if (value != nullptr) apply_efi_items(value);
    } else if (same_text(param, "video")) {
      // The 6 skips "efifb:". The pointer leads into the copy, which is valid only until the
      // FreePool below.
      if (value != nullptr && text_has_prefix(value, "efifb:")) decode_video_request(value + 6);
    }
  }

  boot_services()->FreePool(copy);
  return EFI_SUCCESS;
}
