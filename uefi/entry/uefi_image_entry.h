// The image's PE/COFF entry point (AddressOfEntryPoint), called by UEFI
// firmware with the image handle and the system table.
#pragma once

#include "uefi/efi.h"

// Runs the boot flow (boot_flow.h). Returns only when the boot cannot go on:
// EFI_INVALID_PARAMETER for a system table with another signature,
// EFI_LOAD_ERROR when the pages after the image that the start-up path's
// arena needs are taken, EFI_OUT_OF_RESOURCES without a command line, else
// the status of the step that failed. On success control passes to the
// start-up path, which never returns.
extern "C" EFI_STATUS EFIAPI uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);
