// PCI bus-master disable against fake PCI devices: which devices lose their
// drivers, which bridges lose Bus Master Enable, the order of the two
// passes, the early failures with their messages, and that the handle array
// is given back on every path.
#include <memory>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_devices.h"
#include "tests/fake_firmware/front_end_test.h"
#include "uefi/console/console.h"
#include "uefi/tables/pci_bus_master.h"

namespace {

using fake::PciDevice;

// Class codes as a 16-bit read at configuration offset 0x0a returns them: base class in the high
// byte, subclass in the low byte. So 0x0300 and 0x0380 are both displays and differ only in the
// subclass.
constexpr uint16_t vga = 0x0300;
constexpr uint16_t other_display = 0x0380;
constexpr uint16_t bridge = 0x0604;
constexpr uint16_t network = 0x0200;
constexpr uint16_t storage = 0x0106;
// Bit 2 of the Command register. Clearing it turns 0x0007 into 0x0003 and leaves I/O and memory
// decoding on.
constexpr uint16_t bus_master = 0x0004;

const std::string locate_error = "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";
const std::string allocate_error = "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n";
const std::string write_error = "EFI stub: ERROR: Failed to disable PCI busmastering\r\n";

// `devices` and `handles` run in parallel: index i names the same device in both, and the tests
// state their expectations as such indices. Anything pushed to one must be pushed to the other.
class PciBusMaster : public FrontEndTest {
 protected:
  std::vector<std::unique_ptr<PciDevice>> devices;
  std::vector<EFI_HANDLE> handles;


  // The returned reference outlives later calls of add(), because the vector holds pointers and
  // growing it does not move the devices. It ends with reset().
  PciDevice &add(uint32_t bus, uint16_t class_code, uint16_t command) {
    devices.push_back(std::make_unique<PciDevice>(bus, class_code, command));
    EFI_HANDLE h = fw.new_handle();
    fw.install_protocol(h, EFI_PCI_IO_PROTOCOL_GUID, devices.back()->interface());
    handles.push_back(h);
    return *devices.back();
  }

  // Needed before each case of a loop, since handles and recorded calls would otherwise carry
  // over. The firmware is replaced before the devices its handles refer to are destroyed.
  void reset() {
    renew_firmware();
    devices.clear();
    handles.clear();
  }

  // Translates recorded handles to indices, in call order. A handle disconnected twice appears
  // twice, so comparing with a list also catches repeats.
  std::vector<size_t> disconnected() const {
    std::vector<size_t> out;
    for (const fake::Call &c : fw.calls_of("DisconnectController")) {
      for (size_t i = 0; i < handles.size(); ++i)
        if (c.args[0] == reinterpret_cast<uintptr_t>(handles[i])) out.push_back(i);
    }
    return out;
  }

  // Every DisconnectController comes before the first Pci.Write.
  void expect_disconnections_first() const {
    const std::vector<std::string> seq = fw.service_sequence();
    // The starting values let a run without writes pass: first_write then stays at the sequence
    // length, past every index. Without a disconnection last_disconnect stays 0, which is still
    // below any write, as LocateHandle comes first.
    size_t last_disconnect = 0, first_write = seq.size();
    for (size_t i = 0; i < seq.size(); ++i) {
      if (seq[i] == "DisconnectController") last_disconnect = i;
      if (seq[i] == "PciIo.Pci.Write" && first_write == seq.size()) first_write = i;
    }
    EXPECT_LT(last_disconnect, first_write);
  }
};

// Equal `command` and `command_after` mean that no write at all is expected, not a write of the
// same value.
struct DeviceCase {
  const char *name;
  uint32_t bus;
  uint16_t class_code;
  uint16_t command;
  bool disconnected;
  uint16_t command_after;
};

TEST_F(PciBusMaster, DisconnectsOffBusZeroExceptVgaAndStopsEveryBridge) {
  const DeviceCase cases[] = {
      {"a device on bus 0 keeps its drivers", 0, network, 0x0007, false, 0x0007},
      {"a bridge on bus 0 keeps its drivers but stops mastering", 0, bridge, 0x0007, false, 0x0003},
      {"a VGA display off bus 0 keeps its drivers", 1, vga, 0x0007, false, 0x0007},
      {"a display that is not VGA-compatible is disconnected", 1, other_display, 0x0007, true, 0x0007},
      {"a bridge off bus 0 is disconnected and stops mastering", 1, bridge, 0x0006, true, 0x0002},
      {"a bridge already stopped is disconnected and not written", 2, bridge, 0x0003, true, 0x0003},
      {"another device keeps Bus Master Enable", 3, storage, 0x0006, true, 0x0006},
      {"the other Command bits are written back as read", 4, bridge, 0xffff, true, 0xfffb},
  };
  // All devices are present in a single run, so the position in the table is also the index that
  // disconnected() reports.
  for (const DeviceCase &c : cases) add(c.bus, c.class_code, c.command);
  stop_bridge_dma();

  std::vector<size_t> expected_disconnected;
  size_t writes = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].disconnected) expected_disconnected.push_back(i);
    // Three cases count here: 0x0007 to 0x0003, 0x0006 to 0x0002 and 0xffff to 0xfffb. The bridge
    // already at 0x0003 adds none, so a needless write would break the count below.
    if (cases[i].command_after != cases[i].command) ++writes;
    EXPECT_EQ(devices[i]->command(), cases[i].command_after) << cases[i].name;
    EXPECT_EQ(devices[i]->class_code(), cases[i].class_code) << cases[i].name;
  }
  EXPECT_EQ(disconnected(), expected_disconnected);
  // With both arguments null, DisconnectController detaches all drivers and all children of the
  // controller, not one chosen driver.
  for (const fake::Call &c : fw.calls_of("DisconnectController")) {
    EXPECT_EQ(c.args[1], 0u);  // no driver image
    EXPECT_EQ(c.args[2], 0u);  // no child
  }
  EXPECT_EQ(fw.count_of("PciIo.Pci.Write"), writes);
  for (const fake::Call &c : fw.calls_of("PciIo.Pci.Read")) {
    EXPECT_EQ(c.args[1], EfiPciIoWidthUint16);
    EXPECT_EQ(c.args[3], 1u);
    EXPECT_TRUE(c.args[2] == 0x0a || c.args[2] == 0x04) << c.args[2];
  }
  // The width matters: a 32-bit write at 0x04 would reach the Status register at 0x06 as well,
  // where writing back a set bit clears it.
  for (const fake::Call &c : fw.calls_of("PciIo.Pci.Write")) {
    EXPECT_EQ(c.args[1], EfiPciIoWidthUint16);
    EXPECT_EQ(c.args[2], 0x04u);
    EXPECT_EQ(c.args[3], 1u);
  }
  expect_disconnections_first();
  const auto allocations = fw.calls_of("AllocatePool");
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].args[0], EfiLoaderData);
  // The array is sized from the first LocateHandle answer, one handle for each device.
  EXPECT_EQ(allocations[0].args[1], std::size(cases) * sizeof(EFI_HANDLE));
  // Both passes read the handle array, so it may be released only after the last device access.
  EXPECT_EQ(fw.service_sequence().back(), "FreePool");
  EXPECT_TRUE(fw.ledger().empty()) << fake::describe(fw.ledger());
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(PciBusMaster, NoHandlesReturnsAtOnceWithoutMessage) {
  struct Case {
    const char *name;
    EFI_STATUS probe;  // the first LocateHandle's answer
  };
  for (const Case &c : {Case{"none found", EFI_NOT_FOUND}, Case{"an empty list", EFI_SUCCESS}}) {
    reset();
    if (c.probe == EFI_SUCCESS) {
      add(1, bridge, bus_master);  // present, yet the firmware reports an empty list
      // With a handle present the size query would normally answer EFI_BUFFER_TOO_SMALL. Forcing
      // EFI_SUCCESS stands for a list that fits in no space at all. The bridge is there so that
      // going on regardless would have something to act on.
      fw.fail_service("LocateHandle", 0, EFI_SUCCESS);
    }
    stop_bridge_dma();
    EXPECT_EQ(fw.service_sequence(true), std::vector<std::string>{"LocateHandle"}) << c.name;
    EXPECT_EQ(fw.console_text(), "") << c.name;
  }
}

TEST_F(PciBusMaster, EarlyFailuresAreReportedAndGiveBackTheArray) {
  struct Case {
    const char *name;
    const char *service;  // failed by injection, or none
    size_t nth;
    EFI_STATUS status;
    std::string message;
    std::vector<std::string> calls;
    uint32_t excess = 0;  // bytes that a successful LocateHandle claims beyond what it wrote
  };
  const std::vector<std::string> every_query = {"LocateHandle", "AllocatePool", "LocateHandle", "FreePool"};
  const Case cases[] = {
      {"the size query fails", "LocateHandle", 0, EFI_DEVICE_ERROR, locate_error, {"LocateHandle"}},
      {"the size query answers invalid", "LocateHandle", 0, EFI_INVALID_PARAMETER, locate_error, {"LocateHandle"}},
      {"no memory for the array", "AllocatePool", 0, EFI_OUT_OF_RESOURCES, allocate_error,
       {"LocateHandle", "AllocatePool"}},
      {"the second query fails", "LocateHandle", 1, EFI_BUFFER_TOO_SMALL, locate_error, every_query},
      // A list longer than the array is no list to walk: handled like a refusal.
      {"the second query claims a handle more than the array holds", nullptr, 0, EFI_SUCCESS, locate_error,
       every_query, sizeof(EFI_HANDLE)},
      {"the second query claims a byte more than the array holds", nullptr, 0, EFI_SUCCESS, locate_error,
       every_query, 1},
  };
  // Every message here is an error: "quiet" leaves the console as it is.
  for (const int32_t threshold : error_thresholds)
  for (const Case &c : cases) {
    SCOPED_TRACE("threshold " + std::to_string(threshold));
    reset();
    log_threshold = threshold;
    PciDevice &dev = add(1, bridge, bus_master);
    if (c.service) fw.fail_service(c.service, c.nth, c.status);
    fw.set_handle_list_excess(c.excess);
    stop_bridge_dma();
    EXPECT_EQ(fw.console_text(), c.message) << c.name;
    EXPECT_EQ(fw.service_sequence(), c.calls) << c.name;
    EXPECT_EQ(dev.command(), bus_master) << c.name;
    EXPECT_TRUE(fw.ledger().empty()) << c.name << ": " << fake::describe(fw.ledger());
  }
}

TEST_F(PciBusMaster, DeviceFailuresSkipThatDeviceInThatPass) {
  struct Case {
    const char *name;
    // Sets the failure on the device itself, so it holds in both passes, unlike a firmware call
    // failed by its number.
    void (*spoil)(PciDevice &);
    bool disconnected;
    uint16_t command_after;
  };
  // The passes depend on different reads: the location matters only to disconnecting, the Command
  // register only to stopping, and the class to both. That is why an unreadable class leaves
  // 0x0006 untouched and the drivers attached.
  const Case cases[] = {
      {"no location: not disconnected, still stopped",
       [](PciDevice &d) { d.location_status = EFI_DEVICE_ERROR; }, false, 0x0002},
      {"class unreadable: neither", [](PciDevice &d) { d.read_status[0x0a] = EFI_DEVICE_ERROR; }, false, 0x0006},
      {"Command unreadable: disconnected, not written",
       [](PciDevice &d) { d.read_status[0x04] = EFI_DEVICE_ERROR; }, true, 0x0006},
  };
  for (const Case &c : cases) {
    reset();
    PciDevice &spoilt = add(1, bridge, 0x0006);
    c.spoil(spoilt);
    // Added after the spoilt device, so it is reached only if the loop continues past the failure.
    PciDevice &sound = add(1, bridge, 0x0006);
    stop_bridge_dma();
    EXPECT_EQ(disconnected(), c.disconnected ? (std::vector<size_t>{0, 1}) : (std::vector<size_t>{1})) << c.name;
    EXPECT_EQ(spoilt.command(), c.command_after) << c.name;
    EXPECT_EQ(sound.command(), 0x0002) << c.name;
    EXPECT_EQ(fw.console_text(), "") << c.name;
    EXPECT_TRUE(fw.ledger().empty()) << c.name;
  }
}

TEST_F(PciBusMaster, ARefusedWriteIsReportedOnceAndTheOtherBridgesAreStillStopped) {
  for (const int32_t threshold : error_thresholds) {
    SCOPED_TRACE("threshold " + std::to_string(threshold));
    reset();
    log_threshold = threshold;
    PciDevice &first = add(0, bridge, 0x0006);
    first.write_status = EFI_DEVICE_ERROR;
    PciDevice &second = add(0, bridge, 0x0006);
    stop_bridge_dma();
    EXPECT_EQ(fw.console_text(), write_error);
    EXPECT_EQ(first.command(), 0x0006);
    EXPECT_EQ(second.command(), 0x0002);
    EXPECT_TRUE(fw.ledger().empty());
  }
}

TEST_F(PciBusMaster, AHandleWithoutItsInterfaceIsPassedOverInBothPasses) {
  struct Case {
    const char *name;
    // Each pass asks for the interface anew, so a refusal in one does not carry over to the other:
    // failing call 0 spares device 0 the disconnection, yet its Command still goes from 0x0006 to
    // 0x0002.
    size_t failing_handle_protocol;  // nth HandleProtocol call refused
    bool disconnected, stopped;
  };
  // Two handles; calls 0 and 1 are the first pass, 2 and 3 the second.
  const Case cases[] = {
      {"first pass", 0, false, true},
      {"second pass", 2, true, false},
  };
  for (const Case &c : cases) {
    reset();
    PciDevice &dev = add(1, bridge, 0x0006);
    PciDevice &other = add(1, bridge, 0x0006);
    fw.fail_service("HandleProtocol", c.failing_handle_protocol, EFI_UNSUPPORTED);
    stop_bridge_dma();
    EXPECT_EQ(disconnected(), c.disconnected ? (std::vector<size_t>{0, 1}) : (std::vector<size_t>{1})) << c.name;
    EXPECT_EQ(dev.command(), c.stopped ? 0x0002 : 0x0006) << c.name;
    EXPECT_EQ(other.command(), 0x0002) << c.name;
  }

  // A firmware that answers with a NULL interface: passed over in both
  // passes, the other device still handled.
  reset();
  EFI_HANDLE empty = fw.new_handle();
  fw.install_protocol(empty, EFI_PCI_IO_PROTOCOL_GUID, nullptr);
  handles.push_back(empty);
  // A placeholder that keeps the two vectors in step, so the real bridge has index 1.
  devices.push_back(nullptr);
  PciDevice &dev = add(1, bridge, 0x0006);
  stop_bridge_dma();
  EXPECT_EQ(disconnected(), std::vector<size_t>{1});
  EXPECT_EQ(dev.command(), 0x0002);
  EXPECT_TRUE(fw.ledger().empty());
}

TEST_F(PciBusMaster, EveryCallFailedInTurnKeepsOrderAndGivesBackTheArray) {
  // Only indices 1 and 3 may lose their drivers; the bridges at 0 and 3 are the ones written.
  auto build = [&] {
    reset();
    add(0, bridge, 0x0007);
    add(1, network, 0x0006);
    add(1, vga, 0x0007);
    add(2, bridge, 0x0006);
  };
  build();
  stop_bridge_dma();
  const size_t calls = fw.calls().size();
  // Guards the sweep against passing on a run that ended early and left little to fail.
  ASSERT_GT(calls, 20u);
  for (size_t i = 0; i < calls; ++i) {
    build();
    fw.fail_call(i, EFI_DEVICE_ERROR);
    stop_bridge_dma();
    // Up to call i the run matches the undisturbed one, so call i is reached even where its
    // failure shortens the rest.
    ASSERT_LT(i, fw.calls().size());
    const fake::Call &failed = fw.calls()[i];
    const std::string where = "call " + std::to_string(i) + " " + failed.service;
    const fake::Ledger left = fw.ledger();
    if (failed.service == "FreePool") {
      // The refused release leaves exactly the handle array allocated.
      EXPECT_EQ(left.pool.size(), 1u) << where;
    } else {
      EXPECT_TRUE(left.empty()) << where << ": " << fake::describe(left);
    }
    // Without an array there is nothing to free: either the size query failed before AllocatePool,
    // or AllocatePool itself did.
    if (fw.count_of("AllocatePool") != 0 && failed.service != "AllocatePool") {
      EXPECT_EQ(fw.service_sequence().back(), "FreePool") << where;
    }
    expect_disconnections_first();
    // The VGA display and the device on bus 0 keep their drivers whatever failed.
    for (size_t d : disconnected()) EXPECT_TRUE(d == 1 || d == 3) << where;
    report_violations();
  }
}

}  // namespace
