// The state that the option words write, back at its initial values: for
// tests that run the boot flow more than once in one program.
#pragma once

#include "uefi/console/console.h"
#include "uefi/options/option_words.h"

inline void reset_option_words_state() {
  skip_initrd = 0;
  skip_virtual_map = 0;
  quiesce_pci_before_exit = 0;
  efi_option_cleared_flag = 0;
  log_threshold = 7;
}
