#include "uefi/tables/tpm_event_log.h"

#include "lib/runtime/runtime.h"
#include "uefi/console/console.h"
#include "uefi/entry/firmware/firmware.h"

namespace {

// TCG_PCR_EVENT: the format of every event of a TCG 1.2 log and of the
// first event of a crypto-agile log.
constexpr uint32_t pcr_event_pcr_index = 0;
constexpr uint32_t pcr_event_type = 4;
constexpr uint32_t pcr_event_digest = 8;
constexpr uint32_t pcr_event_digest_size = 20;
constexpr uint32_t pcr_event_data_size = 28;
constexpr uint32_t pcr_event_header_size = 32;

// TCG_EfiSpecIDEventStruct inside the first event, at offsets from the
// event's start.
constexpr uint32_t spec_id_signature = 32;
constexpr uint32_t spec_id_algorithm_count = 56;
constexpr uint32_t spec_id_algorithms = 60;
constexpr uint32_t spec_id_algorithm_entry_size = 4;  // algorithmId, digestSize
// Bytes of the event data before the algorithm table: signature,
// platformClass, versions, uintnSize, numberOfAlgorithms.
constexpr uint32_t spec_id_fixed_bytes = spec_id_algorithms - pcr_event_header_size;
constexpr char spec_id_signature_text[16] = "Spec ID Event03";
constexpr uint32_t ev_no_action = 3;

// TCG_PCR_EVENT2.
constexpr uint32_t pcr_event2_type = 4;
constexpr uint32_t pcr_event2_digest_count = 8;
constexpr uint32_t pcr_event2_digests = 12;
constexpr uint32_t pcr_event2_algorithm_id_size = 2;
constexpr uint32_t pcr_event2_data_size_size = 4;

// EFI_TCG2_FINAL_EVENTS_TABLE.
constexpr uint32_t final_events_count = 8;
constexpr uint32_t final_events_first = 16;

uint32_t read_u16(const uint8_t *p) { return p[0] | (uint32_t{p[1]} << 8); }

uint32_t read_u32(const uint8_t *p) { return load_le32(p); }

uint64_t read_u64(const uint8_t *p) { return read_u32(p) | (uint64_t{read_u32(p + 4)} << 32); }

// The header event's own EventSize bounds what is read of it: an event too
// short for the fields up to the algorithm count is no Spec ID event.
bool is_spec_id_event(const uint8_t *header) {
  if (read_u32(header + pcr_event_data_size) < spec_id_fixed_bytes) return false;
  if (read_u32(header + pcr_event_pcr_index) != 0 || read_u32(header + pcr_event_type) != ev_no_action) return false;
  for (uint32_t i = 0; i < pcr_event_digest_size; ++i)
    if (header[pcr_event_digest + i] != 0) return false;
  return ORVIK_RT(memcmp)(header + spec_id_signature, spec_id_signature_text, sizeof spec_id_signature_text) == 0;
}

const uint8_t *bytes_at(uint32_t address) { return static_cast<const uint8_t *>(pointer_to(address)); }

}  // namespace

uint32_t crypto_agile_event_size(const uint8_t *event, const uint8_t *header) {
  if (!is_spec_id_event(header)) return 0;
  const uint32_t algorithms = read_u32(header + spec_id_algorithm_count);
  // A header claiming more algorithms than its event data holds cannot be
  // trusted for any of them: the table would be read past the event.
  const uint32_t algorithms_held =
      (read_u32(header + pcr_event_data_size) - spec_id_fixed_bytes) / spec_id_algorithm_entry_size;
  if (algorithms == 0 || algorithms > algorithms_held) return 0;
  if (read_u32(event + pcr_event2_digest_count) != algorithms) return 0;

  uint32_t offset = pcr_event2_digests;
  for (uint32_t d = 0; d < algorithms; ++d) {
    const uint32_t algorithm = read_u16(event + offset);
    const uint8_t *entry = header + spec_id_algorithms;
    uint32_t a = 0;
    while (a < algorithms && read_u16(entry) != algorithm) {
      ++a;
      entry += spec_id_algorithm_entry_size;
    }
    if (a == algorithms) return 0;
    offset += pcr_event2_algorithm_id_size + read_u16(entry + 2);
  }

  const uint32_t data_size = read_u32(event + offset);
  if (read_u32(event + pcr_event2_type) == 0 && data_size == 0) return 0;
  return offset + pcr_event2_data_size_size + data_size;
}

void publish_tpm_event_log() {
  void *interface = nullptr;
  if (boot_services()->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &interface) != EFI_SUCCESS) return;
  EFI_TCG2_PROTOCOL *tcg2 = static_cast<EFI_TCG2_PROTOCOL *>(interface);

  EFI_PHYSICAL_ADDRESS first = 0, last = 0;
  BOOLEAN truncated = 0;  // not consulted: the copy holds what the log holds
  EFI_TCG2_EVENT_LOG_FORMAT format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  EFI_STATUS status = tcg2->GetEventLog(tcg2, format, &first, &last, &truncated);
  if (status != EFI_SUCCESS || low_word(first) == 0) {
    format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    status = tcg2->GetEventLog(tcg2, format, &first, &last, &truncated);
    if (status != EFI_SUCCESS || low_word(first) == 0) return;
  }
  const uint8_t *log = bytes_at(low_word(first));
  const uint8_t *last_event = bytes_at(low_word(last));

  // Up to the end of the last event; a last event that cannot be sized is
  // left out.
  uint32_t log_length = 0;
  if (low_word(last) != 0) {
    log_length = low_word(last) - low_word(first);
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2)
      log_length += pcr_event_header_size + read_u32(last_event + pcr_event_data_size);
    else
      log_length += crypto_agile_event_size(last_event, log);
  }

  // A length whose block size does not fit 32 bits (a last address before
  // the first one, say) would wrap the allocation below the copy; it is
  // refused like an allocation that the firmware cannot satisfy.
  void *block = nullptr;
  if (log_length > UINT32_MAX - event_log_copy_overhead ||
      boot_services()->AllocatePool(EfiACPIReclaimMemory, log_length + event_log_copy_overhead, &block) !=
          EFI_SUCCESS) {
    log_message(LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }

  // Events that the firmware logged after the log was handed out live in
  // the final-events table; its first ones overlap the copy.
  uint32_t final_overlap = 0;
  if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
    const uint8_t *final_events = static_cast<const uint8_t *>(find_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    if (final_events && read_u64(final_events + final_events_count) != 0) {
      const int32_t count = static_cast<int32_t>(read_u32(final_events + final_events_count));
      const uint8_t *event = final_events + final_events_first;
      for (int32_t i = 0; i < count; ++i) {
        const uint32_t size = crypto_agile_event_size(event, log);
        if (size == 0) break;
        final_overlap += size;
        event += size;
      }
    }
  }

  uint8_t *copy = static_cast<uint8_t *>(block);
  ORVIK_RT(memset)(copy, 0, log_length + event_log_copy_overhead);
  ORVIK_RT(memcpy)(copy + event_log_copy_log_length_offset, &log_length, sizeof log_length);
  ORVIK_RT(memcpy)(copy + event_log_copy_final_overlap_offset, &final_overlap, sizeof final_overlap);
  copy[event_log_copy_format_offset] = static_cast<uint8_t>(format);
  ORVIK_RT(memcpy)(copy + event_log_copy_data_offset, log, log_length);

  if (boot_services()->InstallConfigurationTable(&ORVIK_EVENT_LOG_COPY_GUID, block) != EFI_SUCCESS)
    boot_services()->FreePool(block);
}
