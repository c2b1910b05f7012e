#include "uefi/entry/firmware/firmware.h"

#include "lib/runtime/runtime.h"
#include "uefi/entry/firmware/front_end_data.h"

// In the initialised data with the front-end's other variables, 0 at load.
FRONT_END_DATA EFI_SYSTEM_TABLE *firmware_system_table = nullptr;

EFI_BOOT_SERVICES *boot_services() { return firmware_system_table->BootServices; }

void *find_configuration_table(EFI_GUID guid) {
  // A count of 0 skips the loop, so the table pointer is never dereferenced.
  const int32_t count = static_cast<int32_t>(firmware_system_table->NumberOfTableEntries);
  const EFI_CONFIGURATION_TABLE *tables = firmware_system_table->ConfigurationTable;
  for (int32_t i = 0; i < count; ++i) {
    if (ORVIK_RT(memcmp)(&tables[i].VendorGuid, &guid, sizeof guid) == 0) return tables[i].VendorTable;
  }
  return nullptr;
}

EFI_STATUS locate_handles_into(const EFI_GUID *protocol, uint32_t capacity, EFI_HANDLE *buffer, uint32_t *count) {
  UINTN size = capacity;
  const EFI_STATUS status = boot_services()->LocateHandle(ByProtocol, protocol, nullptr, &size, buffer);
  if (status != EFI_SUCCESS) return status;
  if (size > capacity) return EFI_UNSUPPORTED;
  *count = static_cast<uint32_t>(size / sizeof(EFI_HANDLE));
  return EFI_SUCCESS;
}
