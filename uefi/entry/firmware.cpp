#include "uefi/entry/firmware.h"

#include "lib/runtime/runtime.h"

// Zero-initialised data: the firmware's loader clears it with the rest of the
// image's zero-initialised data, before the entry runs.
EFI_SYSTEM_TABLE *firmware_system_table;

void *find_configuration_table(EFI_GUID guid) {
  const int32_t count = static_cast<int32_t>(firmware_system_table->NumberOfTableEntries);
  const EFI_CONFIGURATION_TABLE *tables = firmware_system_table->ConfigurationTable;
  for (int32_t i = 0; i < count; ++i) {
    if (ORVIK_RT(memcmp)(&tables[i].VendorGuid, &guid, sizeof guid) == 0) return tables[i].VendorTable;
  }
  return nullptr;
}
