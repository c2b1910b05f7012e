#include "uefi/tables/processor_state.h"

#include "uefi/console/console.h"
#include "uefi/entry/firmware/firmware.h"
#include "uefi/entry/firmware/front_end_data.h"
#include "uefi/tables/cpu_registers.h"

FRONT_END_DATA mode_registers_record *mode_registers_table = nullptr;

#if !defined(ORVIK_IMAGE)
// An SVC-mode processor with the MMU off and LPAE, until a test says otherwise.
cpu_register_set cpu_register_values = {0x1d3, 0, 0, 5};
#endif

namespace {

// VMSA levels with the long-descriptor translation tables that the kernel
// needs.
constexpr uint32_t lpae_lowest_vmsa = 5;
constexpr uint32_t lpae_highest_vmsa = 7;

bool in_hyp_mode(uint32_t cpsr) { return (cpsr & cpsr_mode_mask) == cpsr_mode_hyp; }

// The control register of the mode that `cpsr` shows. HSCTLR is read only in
// HYP mode, where it exists.
uint32_t control_register_of(uint32_t cpsr) { return in_hyp_mode(cpsr) ? read_hsctlr() : read_sctlr(); }

}  // namespace

EFI_STATUS probe_cpu_at_entry() {
  const uint32_t cpsr = read_cpsr();
  const uint32_t control = control_register_of(cpsr);
  log_message(LOG_INFO "Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
              (control & sctlr_mmu_enable) ? "en" : "dis");

  void *record = nullptr;
  EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, sizeof(mode_registers_record), &record);
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "ERROR: allocate_pool() failed\n");
    return status;
  }
  mode_registers_table = static_cast<mode_registers_record *>(record);
  mode_registers_table->psr_at_entry = cpsr;
  mode_registers_table->sctlr_at_entry = control;

  status = boot_services()->InstallConfigurationTable(&ORVIK_MODE_REGISTERS_TABLE_GUID, record);
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "ERROR: install_configuration_table() failed\n");
    boot_services()->FreePool(record);
    return status;
  }

  const uint32_t vmsa = read_id_mmfr0() & id_mmfr0_vmsa_mask;
  if (vmsa >= lpae_lowest_vmsa && vmsa <= lpae_highest_vmsa) return EFI_SUCCESS;

  log_message(LOG_ERROR "ERROR: This LPAE kernel is not supported by your CPU\n");
  // While the firmware's table still names the record, it must stay valid:
  // it is given back only once the table is gone.
  if (boot_services()->InstallConfigurationTable(&ORVIK_MODE_REGISTERS_TABLE_GUID, nullptr) == EFI_SUCCESS)
    boot_services()->FreePool(record);
  return EFI_UNSUPPORTED;
}

void record_mode_registers_at_exit() {
  const uint32_t cpsr = read_cpsr();
  mode_registers_table->psr_at_exit = cpsr;
  mode_registers_table->sctlr_at_exit = control_register_of(cpsr);
}
