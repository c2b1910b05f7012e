// The initial RAM disk, obtained from the firmware through the Load File 2
// protocol on a fixed vendor media device path.
#pragma once

#include <stdint.h>

#include "uefi/efi.h"

// 5568e427-68fc-4f3d-ac74-ca555231cc68: the vendor GUID of the device path
// behind which the firmware offers the disk.
constexpr EFI_GUID ORVIK_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// The path looked up: one vendor media node with that GUID and no vendor
// data, then the end node; 24 bytes.
struct initrd_device_path {
  EFI_DEVICE_PATH_PROTOCOL vendor;
  EFI_GUID vendor_guid;
  EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(initrd_device_path) == 24);

extern const initrd_device_path loadfile2_lookup_path;

// Loads the disk into EfiLoaderData pages below `ceiling` and stores its
// address and size (the bytes the transfer reported) and the bytes for which
// its pages were allocated (the size the firmware asked for); the pages then
// belong to the caller, which gives them back by that allocated size: a disk
// reported shorter than its block, even as 0 bytes, still holds every page.
// When the firmware offers no disk there, or has no pages below the ceiling
// (EFI_NOT_FOUND from the lookups or the allocation), all three places
// receive 0 and the result is EFI_SUCCESS. A size query that does not answer
// EFI_BUFFER_TOO_SMALL, a failed transfer, or a transfer that reports more
// bytes than the block it was given (the firmware wrote past it or misstates
// the disk) gives EFI_LOAD_ERROR (the pages given back); other failures come
// back as they are. On failure no place is written. NULL places give
// EFI_INVALID_PARAMETER. Prints "Loaded initrd from
// ORVIK_EFI_INITRD_MEDIA_GUID device path\n" (level 6) on success with a
// disk; nothing otherwise.
EFI_STATUS request_initrd_from_firmware(uint32_t *address, uint32_t *size, uint32_t ceiling,
                                        uint32_t *block_bytes);
