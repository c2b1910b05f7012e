// Processor state record at entry and exit, and the LPAE check.
#include <cstring>
#include <string>

#include "tests/fake_firmware/fixture.h"
#include "uefi/console/console.h"
#include "uefi/tables/cpu_registers.h"
#include "uefi/tables/processor_state.h"

namespace {

constexpr uint32_t svc_cpsr = 0x600001d3;  // SVC, IRQ/FIQ masked, flags set
constexpr uint32_t sys_cpsr = 0x0000001f;
constexpr uint32_t hyp_cpsr = 0x000001da;
constexpr uint32_t hyp_thumb_cpsr = 0x0000003a;  // HYP with the T bit: only bits [4:0] are the mode

// Control registers with distinct patterns, so that a mix-up of SCTLR and
// HSCTLR shows.
constexpr uint32_t sctlr_on = 0x00c5187d;
constexpr uint32_t sctlr_off = 0x00c50078;
constexpr uint32_t hsctlr_on = 0x30c51835;
constexpr uint32_t hsctlr_off = 0x30c50830;

class ProcessorState : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    log_threshold = 7;
    mode_registers_table = nullptr;
  }
  void TearDown() override {
    log_threshold = 7;
    cpu_register_values = {svc_cpsr, sctlr_off, 0, 5};
    FirmwareTest::TearDown();
  }

  const mode_registers_record *installed() {
    return static_cast<const mode_registers_record *>(fw.configuration_table(ORVIK_MODE_REGISTERS_TABLE_GUID));
  }
};

struct EntryCase {
  const char *name;
  cpu_register_set registers;
  const char *message;
  uint32_t recorded_control;
};

TEST_F(ProcessorState, EntryModeMessageAndRecord) {
  const EntryCase cases[] = {
      {"SVC, MMU off", {svc_cpsr, sctlr_off, hsctlr_on, 5}, "EFI stub: Entering in SVC mode with MMU disabled\r\n",
       sctlr_off},
      {"SVC, MMU on", {svc_cpsr, sctlr_on, hsctlr_off, 5}, "EFI stub: Entering in SVC mode with MMU enabled\r\n",
       sctlr_on},
      {"HYP, HYP MMU on", {hyp_cpsr, sctlr_off, hsctlr_on, 6}, "EFI stub: Entering in HYP mode with MMU enabled\r\n",
       hsctlr_on},
      {"HYP, HYP MMU off", {hyp_cpsr, sctlr_on, hsctlr_off, 7},
       "EFI stub: Entering in HYP mode with MMU disabled\r\n", hsctlr_off},
      {"SYS is named SVC", {sys_cpsr, sctlr_on, hsctlr_off, 5}, "EFI stub: Entering in SVC mode with MMU enabled\r\n",
       sctlr_on},
      {"only bits [4:0] are the mode", {hyp_thumb_cpsr, sctlr_on, hsctlr_off, 5},
       "EFI stub: Entering in HYP mode with MMU disabled\r\n", hsctlr_off},
  };
  for (const EntryCase &c : cases) {
    renew_firmware();
    cpu_register_values = c.registers;
    ASSERT_EQ(probe_cpu_at_entry(), EFI_SUCCESS) << c.name;
    EXPECT_EQ(fw.console_text(), c.message) << c.name;
    const mode_registers_record *record = installed();
    ASSERT_NE(record, nullptr) << c.name;
    EXPECT_EQ(record, mode_registers_table) << c.name;
    EXPECT_EQ(record->psr_at_entry, c.registers.cpsr) << c.name;
    EXPECT_EQ(record->sctlr_at_entry, c.recorded_control) << c.name;
    const fake::Ledger ledger = fw.ledger();
    ASSERT_EQ(ledger.pool.size(), 1u) << c.name;
    EXPECT_EQ(ledger.pool[0], (fake::PoolBlock{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record)), 16, EfiLoaderData})) << c.name;
    EXPECT_TRUE(ledger.pages.empty()) << c.name;
  }
}

// The mode message is printed under any threshold that lets level 6 through
// and goes with "quiet"; the entry prints it before the options are read, so
// the threshold is the initial one there.
TEST_F(ProcessorState, ModeMessageIsLevelSix) {
  cpu_register_values = {svc_cpsr, sctlr_off, 0, 5};
  log_threshold = 6;
  ASSERT_EQ(probe_cpu_at_entry(), EFI_SUCCESS);
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(ProcessorState, LpaeLevels) {
  for (uint32_t vmsa = 0; vmsa < 16; ++vmsa) {
    renew_firmware();
    // Bits above [3:0] do not take part.
    cpu_register_values = {svc_cpsr, sctlr_off, 0, 0x10101100u | vmsa};
    const bool accepted = vmsa >= 5 && vmsa <= 7;
    const EFI_STATUS status = probe_cpu_at_entry();
    if (accepted) {
      EXPECT_EQ(status, EFI_SUCCESS) << vmsa;
      EXPECT_NE(installed(), nullptr) << vmsa;
      EXPECT_EQ(fw.ledger().pool.size(), 1u) << vmsa;
      continue;
    }
    EXPECT_EQ(status, EFI_UNSUPPORTED) << vmsa;
    EXPECT_EQ(fw.console_text(),
              "EFI stub: Entering in SVC mode with MMU disabled\r\n"
              "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n")
        << vmsa;
    EXPECT_EQ(installed(), nullptr) << vmsa;
    EXPECT_TRUE(fw.ledger().empty()) << vmsa << fake::describe(fw.ledger());
    // Installed, then removed with a NULL table under the same GUID.
    const auto installs = fw.calls_of("InstallConfigurationTable");
    ASSERT_EQ(installs.size(), 2u) << vmsa;
    EXPECT_NE(installs[0].args[1], 0u);
    EXPECT_EQ(installs[1].args[1], 0u);
  }
}

TEST_F(ProcessorState, CallOrder) {
  cpu_register_values = {svc_cpsr, sctlr_off, 0, 5};
  ASSERT_EQ(probe_cpu_at_entry(), EFI_SUCCESS);
  EXPECT_EQ(fw.service_sequence(), (std::vector<std::string>{"AllocatePool", "InstallConfigurationTable"}));
  const fake::Call install = fw.calls_of("InstallConfigurationTable")[0];
  EXPECT_EQ(fake::guid_text(*reinterpret_cast<const EFI_GUID *>(install.args[0])),
            "ef79e4aa-3c3d-4989-b902-07a943e550d2");
}

// Every firmware call of the probe failed in turn, for an accepted and a
// refused processor: the status comes back, the message names the failing
// service, and nothing stays allocated or installed, except a record whose
// table could not be uninstalled: it stays installed and allocated, since
// the firmware's table still names it.
TEST_F(ProcessorState, FailureSweep) {
  const std::string mode = "EFI stub: Entering in SVC mode with MMU disabled\r\n";
  const std::string refused = "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n";
  for (uint32_t vmsa : {5u, 4u}) {
    SCOPED_TRACE(vmsa);
    renew_firmware();
    cpu_register_values = {svc_cpsr, sctlr_off, 0, vmsa};
    probe_cpu_at_entry();
    const std::vector<fake::Call> first_run = fw.calls();
    size_t installs = 0;
    for (size_t n = 0; n < first_run.size(); ++n) {
      const std::string service = first_run[n].service;
      if (service == "OutputString") continue;
      const bool uninstall = service == "InstallConfigurationTable" && installs++ == 1;
      SCOPED_TRACE(n);
      renew_firmware();
      fw.fail_call(n, EFI_DEVICE_ERROR);
      const EFI_STATUS status = probe_cpu_at_entry();
      const mode_registers_record *record = installed();
      if (uninstall) {
        EXPECT_EQ(status, EFI_UNSUPPORTED);
        EXPECT_EQ(fw.console_text(), mode + refused);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(fw.ledger().pool, (std::vector<fake::PoolBlock>{{address_of(record), 16, EfiLoaderData}}));
        EXPECT_EQ(fw.count_of("FreePool"), 0u);
      } else if (service == "FreePool") {
        // The firmware kept the block; the table is gone all the same.
        EXPECT_EQ(status, EFI_UNSUPPORTED);
        EXPECT_EQ(record, nullptr);
        fw.clear_violations();
      } else {
        EXPECT_EQ(status, EFI_DEVICE_ERROR);
        const std::string error = service == "AllocatePool" ? "EFI stub: ERROR: allocate_pool() failed\r\n"
                                                            : "EFI stub: ERROR: install_configuration_table() failed\r\n";
        EXPECT_EQ(fw.console_text(), mode + error);
        EXPECT_TRUE(fw.ledger().empty()) << fake::describe(fw.ledger());
        EXPECT_EQ(record, nullptr);
      }
    }
  }
}

TEST_F(ProcessorState, ExitHalfFromItsOwnReading) {
  struct Case {
    const char *name;
    cpu_register_set entry, exit;
    uint32_t entry_control, exit_control;
  };
  const Case cases[] = {
      {"HYP at entry, SVC at exit", {hyp_cpsr, sctlr_off, hsctlr_on, 5}, {svc_cpsr, sctlr_on, hsctlr_off, 5},
       hsctlr_on, sctlr_on},
      {"SVC at entry, HYP at exit", {svc_cpsr, sctlr_on, hsctlr_off, 5}, {hyp_cpsr, sctlr_off, hsctlr_on, 5},
       sctlr_on, hsctlr_on},
      {"SVC, MMU switched off between", {svc_cpsr, sctlr_on, 0, 5}, {sys_cpsr, sctlr_off, 0, 5}, sctlr_on,
       sctlr_off},
  };
  for (const Case &c : cases) {
    renew_firmware();
    cpu_register_values = c.entry;
    ASSERT_EQ(probe_cpu_at_entry(), EFI_SUCCESS) << c.name;
    const size_t calls_before = fw.calls().size();
    cpu_register_values = c.exit;
    record_mode_registers_at_exit();
    EXPECT_EQ(fw.calls().size(), calls_before) << c.name;  // no firmware call after the exit
    const mode_registers_record *record = installed();
    EXPECT_EQ(record->psr_at_entry, c.entry.cpsr) << c.name;
    EXPECT_EQ(record->sctlr_at_entry, c.entry_control) << c.name;
    EXPECT_EQ(record->psr_at_exit, c.exit.cpsr) << c.name;
    EXPECT_EQ(record->sctlr_at_exit, c.exit_control) << c.name;
  }
}

}  // namespace
