// A copy of the firmware's TPM event log in a configuration table of the
// image's own, for the kernel, which runs after the firmware's boot services
// are gone and can no longer ask the TPM driver for it.
#pragma once

#include <stdint.h>

#include "uefi/efi.h"

// The table's GUID, b7799cb0-eca2-4943-9667-1fae07b747fa.
constexpr EFI_GUID ORVIK_EVENT_LOG_COPY_GUID = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

// The table, in EfiACPIReclaimMemory pool of log_length + 12 bytes, zeroed
// first: the copied log starts unaligned at offset 9 and is followed by three
// zero bytes.
constexpr uint32_t event_log_copy_log_length_offset = 0;
constexpr uint32_t event_log_copy_final_overlap_offset = 4;  // bytes of events already in the final-events table
constexpr uint32_t event_log_copy_format_offset = 8;          // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 or _TCG_2
constexpr uint32_t event_log_copy_data_offset = 9;
constexpr uint32_t event_log_copy_overhead = 12;

// The size in bytes of the crypto-agile event (TCG_PCR_EVENT2) at `event`,
// with its digest sizes taken from the TCG_EfiSpecIDEvent at
// `header` (the log's first event), or 0 when the header is not such an
// event (its EventSize too short for the fields up to the algorithm count,
// or for the algorithm table that count claims, included), when the event's
// digest count differs from the header's algorithm count, when a digest's algorithm is not in the header's table, or when
// the event's type and data size are both 0. Reads byte by byte: events need
// not be aligned.
uint32_t crypto_agile_event_size(const uint8_t *event, const uint8_t *header);

// Asks the TCG2 protocol for the log (crypto-agile format first, TCG 1.2
// second) and installs a copy under ORVIK_EVENT_LOG_COPY_GUID. Never stops
// the boot: without a protocol or a log nothing happens; a failed allocation
// prints "ERROR: Unable to allocate memory for event log\n" (level 3); a
// failed installation frees the copy silently.
void publish_tpm_event_log();
