#include "uefi/tables/secure_boot.h"

#include "uefi/console/console.h"
#include "uefi/entry/firmware/firmware.h"

secure_boot_state query_secure_boot_state() {
  EFI_GET_VARIABLE get_variable = runtime_services()->GetVariable;

  // An existing "SecureBoot" that delivers no byte counts as on: the byte
  // starts at 1 so that only a read value of 0 turns Secure Boot off.
  uint8_t secure_boot = 1;
  UINTN size = 1;
  EFI_STATUS status = get_variable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &size, &secure_boot);
  if (status == EFI_NOT_FOUND) return secure_boot_disabled;
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return secure_boot_undetermined;
  }

  // A failed read leaves 0: not in setup mode.
  uint8_t setup_mode = 0;
  size = 1;
  get_variable(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &size, &setup_mode);

  if (secure_boot == 0 || setup_mode == 1) return secure_boot_disabled;

  // The shim switches validation off for one boot with a volatile
  // "MokSBStateRT" of 1; a non-volatile one could have been planted.
  uint8_t mok_state = 0;
  UINT32 attributes = 0;
  size = 1;
  status = get_variable(u"MokSBStateRT", &MOK_STATE_VENDOR_GUID, &attributes, &size, &mok_state);
  if (status == EFI_SUCCESS && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && mok_state == 1)
    return secure_boot_disabled;

  log_message(LOG_INFO "UEFI Secure Boot is enabled.\n");
  return secure_boot_enabled;
}
