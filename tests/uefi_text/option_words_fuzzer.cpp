// Fuzzes the option words with arbitrary command lines through the fake
// firmware, and the argument splitter on its own. Checks: success, the
// caller's text untouched, the private copy given back, every flag 0 or 1
// and the threshold one of the values the words store; each split makes
// progress and stays inside the text.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"
#include "uefi/console/console.h"
#include "uefi/display/display_request.h"
#include "uefi/entry/firmware/firmware.h"
#include "uefi/options/numbers.h"
#include "uefi/options/option_words.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

bool is_flag(uint8_t value) { return value == 0 || value == 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fake::FakeFirmware *firmware = new fake::FakeFirmware();
  firmware_system_table = firmware->system_table();
  firmware->clear_calls();

  std::vector<char> text(data, data + size);
  text.push_back(0);
  const std::vector<char> before = text;

  log_threshold = 7;
  skip_initrd = skip_virtual_map = quiesce_pci_before_exit = efi_option_cleared_flag = 0;
  display_request = {};
  check(apply_command_line_options(text.data()) == EFI_SUCCESS);
  check(text == before);
  check(firmware->ledger().empty());
  check(firmware->violations().empty());
  check(log_threshold == 7 || log_threshold == 4 || log_threshold == 10);
  check(is_flag(skip_initrd) && is_flag(skip_virtual_map) && is_flag(quiesce_pci_before_exit));
  check(efi_option_cleared_flag == 0);
  check(display_request.request_kind <= request_kind_list);

  // The splitter over the whole text, in place.
  char *const start = text.data();
  char *const end = start + strlen(start);
  char *position = advance_past_blanks(start);
  while (*position != 0) {
    char *param = nullptr;
    char *value = nullptr;
    char *next = split_param_and_value(position, &param, &value);
    check(next > position && next <= end);
    check(param >= start && param <= end);
    check(value == nullptr || (value > param && value <= end));
    check(*next == 0 || !is_white_space(static_cast<uint8_t>(*next)));
    list_contains_word(param, "debug");
    if (value != nullptr) list_contains_word(value, "novamap");
    position = next;
  }
  return 0;
}
