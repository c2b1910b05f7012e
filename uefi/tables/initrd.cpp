#include "uefi/tables/initrd.h"

#include "uefi/console/console.h"
#include "uefi/entry/firmware/firmware.h"
#include "uefi/memory/memory.h"

// Plain bytes, no pointers: valid wherever the image runs.
const initrd_device_path loadfile2_lookup_path = {
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID), 0}},
    ORVIK_EFI_INITRD_MEDIA_GUID,
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

namespace {

// EFI_NOT_FOUND from the lookups or the allocation means that there is no
// disk to be had: the boot goes on without one.
EFI_STATUS no_disk_or(EFI_STATUS status, uint32_t *address, uint32_t *size, uint32_t *block_bytes) {
  if (status != EFI_NOT_FOUND) return status;
  *address = 0;
  *size = 0;
  *block_bytes = 0;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS request_initrd_from_firmware(uint32_t *address, uint32_t *size, uint32_t ceiling,
                                        uint32_t *block_bytes) {
  if (!address || !size || !block_bytes) return EFI_INVALID_PARAMETER;

  // LocateDevicePath moves the cursor past the part of the path that the
  // handle's own path matches; the protocol is handed that remainder.
  EFI_DEVICE_PATH_PROTOCOL *remaining =
      const_cast<EFI_DEVICE_PATH_PROTOCOL *>(&loadfile2_lookup_path.vendor);
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = boot_services()->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &remaining, &handle);
  if (status != EFI_SUCCESS) return no_disk_or(status, address, size, block_bytes);

  void *interface = nullptr;
  status = boot_services()->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &interface);
  if (status != EFI_SUCCESS) return no_disk_or(status, address, size, block_bytes);
  EFI_LOAD_FILE2_PROTOCOL *load_file = static_cast<EFI_LOAD_FILE2_PROTOCOL *>(interface);

  UINTN bytes = 0;
  if (load_file->LoadFile(load_file, remaining, 0, &bytes, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;

  const uint32_t allocated = bytes;
  uint32_t block = 0;
  status = allocate_below_ceiling(allocated, &block, ceiling);
  if (status != EFI_SUCCESS) return no_disk_or(status, address, size, block_bytes);

  // A transfer that claims more bytes than the block holds has written past
  // it or misstates the disk: the kernel must not be told of memory nobody
  // reserved, so it counts as failed.
  if (load_file->LoadFile(load_file, remaining, 0, &bytes, pointer_to(block)) != EFI_SUCCESS ||
      bytes > allocated) {
    // By the size asked for: the failed call may have changed `bytes`.
    release_page_span(allocated, block);
    return EFI_LOAD_ERROR;
  }

  *address = block;
  *size = bytes;
  *block_bytes = allocated;
  log_message(LOG_INFO "Loaded initrd from ORVIK_EFI_INITRD_MEDIA_GUID device path\n");
  return EFI_SUCCESS;
}
