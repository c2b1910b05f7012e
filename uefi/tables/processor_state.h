// The processor state at the front-end's entry and at its hand-over, kept for
// the kernel in a configuration table, and the refusal of a processor without
// the Large Physical Address Extension.
#pragma once

#include <stdint.h>

#include "uefi/efi.h"

// The table's GUID, ef79e4aa-3c3d-4989-b902-07a943e550d2.
constexpr EFI_GUID ORVIK_MODE_REGISTERS_TABLE_GUID = {
    0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};

// The configuration table, 16 bytes of EfiLoaderData pool. Each control
// register word is HSCTLR when the CPSR beside it shows HYP mode, else SCTLR.
struct mode_registers_record {
  uint32_t psr_at_entry;
  uint32_t sctlr_at_entry;
  uint32_t psr_at_exit;
  uint32_t sctlr_at_exit;
};
static_assert(sizeof(mode_registers_record) == 16);

// The installed record, from probe_cpu_at_entry's success on.
extern mode_registers_record *mode_registers_table;

// Prints the entry mode ("Entering in HYP|SVC mode with MMU en|disabled",
// level 6), installs the record with the entry half filled, and accepts the
// processor only when ID_MMFR0 bits [3:0] are 5, 6 or 7. Returns 0 to go on;
// otherwise the failing status (EFI_UNSUPPORTED for a refused processor),
// with nothing left allocated or installed; only when the firmware refuses to
// uninstall the table of a refused processor does the record stay, installed
// and allocated.
EFI_STATUS probe_cpu_at_entry();

// Fills the exit half of the record. Runs after ExitBootServices: it calls
// nothing of the firmware.
void record_mode_registers_at_exit();
