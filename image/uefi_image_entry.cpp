// The PE entry point that UEFI firmware calls. The UEFI road does not boot
// yet: the entry refuses at once with EFI_LOAD_ERROR, so the firmware regains
// control and reports the failure.
#include <stdint.h>

namespace {
constexpr uint32_t EFI_LOAD_ERROR = 0x80000001u;
}

extern "C" uint32_t uefi_image_entry(void *image_handle, void *system_table) {
  (void)image_handle;
  (void)system_table;
  return EFI_LOAD_ERROR;
}
