// The image's PE/COFF entry point (AddressOfEntryPoint), called by UEFI
// firmware with the image handle and the system table.
#pragma once

#include <stdint.h>

#include "uefi/efi.h"

// Runs the boot flow (boot_flow.h). Returns only when the boot cannot go on:
// EFI_INVALID_PARAMETER for a system table with another signature,
// EFI_LOAD_ERROR for a kernel larger than the room kept for it, or when the
// start-up path's arena has no room (neither the pages after the image nor
// pages for a copy of it are to be had),
// EFI_OUT_OF_RESOURCES without a command line, else
// the status of the step that failed. On success control passes to the
// start-up path, which never returns.
extern "C" EFI_STATUS EFIAPI uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);

#if !defined(ORVIK_IMAGE)
// Test builds have neither the image's layout nor the start-up path. There
// the entry takes the things that depend on them from this seam, which a
// test fills: where the image lies, how far the start-up arena reaches past
// it and the kernel's unpacked size, the clean of a copy of the image, and
// the last call, which in the image never returns (run_offset: 0, or the
// copy's distance from the image). Everything else the entry runs is the
// image's own code.
struct loaded_image_span;
struct uefi_entry_seam {
  void (*image_span)(loaded_image_span *span);
  void (*clean_for_execution)(uint32_t start, uint32_t end);
  void (*boot_continue)(uint32_t run_offset, uint32_t kernel_destination, const void *device_tree,
                        uint32_t device_tree_size);
};
extern uefi_entry_seam uefi_entry_test_seam;
#endif
