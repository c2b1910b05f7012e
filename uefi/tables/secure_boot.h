// Whether UEFI Secure Boot is in force, read from the firmware's variables.
#pragma once

#include <stdint.h>

enum secure_boot_state : uint32_t {
  // Reading "SecureBoot" failed with a status other than EFI_NOT_FOUND.
  secure_boot_undetermined = 1,
  // Off, not set up (setup mode), or switched off for this boot by the shim.
  secure_boot_disabled = 2,
  // In force.
  secure_boot_enabled = 3,
};

// Reads "SecureBoot" and "SetupMode" (global variable GUID) and
// "MokSBStateRT" (the shim's GUID), one byte each, through GetVariable.
// Prints "ERROR: Could not determine UEFI Secure Boot status.\n" (level 3)
// for secure_boot_undetermined and "UEFI Secure Boot is enabled.\n"
// (level 6) for secure_boot_enabled.
secure_boot_state query_secure_boot_state();
