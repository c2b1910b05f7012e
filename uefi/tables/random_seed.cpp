#include "uefi/tables/random_seed.h"

#include "lib/runtime/runtime.h"
#include "uefi/console/console.h"
#include "uefi/entry/firmware/firmware.h"

namespace {

EFI_STATUS locate_rng(EFI_RNG_PROTOCOL **rng) {
  void *interface = nullptr;
  const EFI_STATUS status = boot_services()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface);
  *rng = static_cast<EFI_RNG_PROTOCOL *>(interface);
  return status;
}

}  // namespace

EFI_STATUS rng_fill(uint32_t size, uint8_t *buffer) {
  EFI_RNG_PROTOCOL *rng;
  const EFI_STATUS status = locate_rng(&rng);
  if (status != EFI_SUCCESS) return status;
  return rng->GetRNG(rng, nullptr, size, buffer);
}

EFI_STATUS install_rng_seed() {
  EFI_RNG_PROTOCOL *rng;
  EFI_STATUS status = locate_rng(&rng);
  if (status != EFI_SUCCESS) return status;

  rng_seed_record *earlier = static_cast<rng_seed_record *>(find_configuration_table(ORVIK_RNG_SEED_GUID));
  uint32_t taken_over = 0;
  if (earlier && earlier->seed_length <= rng_seed_most_taken_over) taken_over = earlier->seed_length;

  const uint32_t record_size = sizeof(rng_seed_record) + rng_seed_fresh_bytes + taken_over;
  void *block = nullptr;
  status = boot_services()->AllocatePool(EfiACPIReclaimMemory, record_size, &block);
  if (status != EFI_SUCCESS) {
    log_message(LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
  } else {
    rng_seed_record *record = static_cast<rng_seed_record *>(block);
    // A driver without the raw algorithm still gives its default one.
    status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, rng_seed_fresh_bytes, record->seed_bytes);
    if (status == EFI_UNSUPPORTED) status = rng->GetRNG(rng, nullptr, rng_seed_fresh_bytes, record->seed_bytes);
    if (status == EFI_SUCCESS) {
      record->seed_length = rng_seed_fresh_bytes + taken_over;
      if (taken_over != 0)
        ORVIK_RT(memcpy)(record->seed_bytes + rng_seed_fresh_bytes, earlier->seed_bytes, taken_over);
      status = boot_services()->InstallConfigurationTable(&ORVIK_RNG_SEED_GUID, record);
    }
    if (status == EFI_SUCCESS) {
      // The earlier seed now lives on in the new record only.
      if (taken_over != 0) {
        ORVIK_RT(memset)(earlier->seed_bytes, 0, taken_over);
        boot_services()->FreePool(earlier);
      }
      return EFI_SUCCESS;
    }
    // No seed bytes stay behind in freed memory.
    ORVIK_RT(memset)(record, 0, record_size);
    boot_services()->FreePool(record);
    log_message(LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n");
  }
  // Without a line feed: the next message continues this line.
  if (earlier) log_message(LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
  return status;
}
