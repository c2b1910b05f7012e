// The image's entry point with every real operation on the fake firmware: a
// boot with a "dtb=" file, graphics "auto", an initial RAM disk, random
// numbers, a TPM event log and the PCI pass, then the same boot with each of
// its firmware calls failed in turn, checking the status, the console, the
// ledger and that no service is misused. Only where the image lies, the
// clean of its copy and the last call into the start-up path come from the
// test (the entry's seam).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/fdt/fdt.h"
#include "tests/fake_firmware/fake_boot_sources.h"
#include "tests/fake_firmware/fake_devices.h"
#include "tests/fake_firmware/fake_file_system.h"
#include "tests/fake_firmware/front_end_test.h"
#include "tests/uefi_entry/option_state.h"
#include "uefi/devicetree/handoff.h"
#include "uefi/display/display_request.h"
#include "uefi/display/framebuffer_table.h"
#include "uefi/entry/boot_flow.h"
#include "uefi/entry/uefi_image_entry.h"
#include "uefi/memory/memory.h"
#include "uefi/options/option_words.h"
#include "uefi/tables/cpu_registers.h"
#include "uefi/tables/initrd.h"
#include "uefi/tables/processor_state.h"
#include "uefi/tables/random_seed.h"
#include "uefi/tables/tpm_event_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The image as the firmware loaded it, 6 pages, and the arena's 16 pages
// after it.
constexpr uint32_t image_base = 0x5dffa000;
constexpr uint32_t image_size = 0x5800;
constexpr uint32_t image_pages = 6;
constexpr uint32_t arena_end = image_base + 0x5618 + 0x10000;
// The unpacked size word after the payload: a 20 MiB kernel.
constexpr uint32_t kernel_size = 0x1400000;
// The first fit for the kernel is the start of RAM, on a 2 MiB boundary.
constexpr uint32_t reserve_start = fake::ram_start + 0x3000;
constexpr uint32_t reserve_bytes = 0x2000000;
constexpr uint32_t kernel_destination = fake::ram_start + 0x8000;
constexpr uint32_t disk_bytes = 5000;
constexpr char16_t load_options[] = u"console=ttyAMA0 dtb=board.dtb video=efifb:auto efi=disable_early_pci_dma";
constexpr char bootargs_text[] = "console=ttyAMA0 dtb=board.dtb video=efifb:auto efi=disable_early_pci_dma";
// What a boot with "quiet" adds to both.
constexpr char16_t quiet_option[] = u" quiet";
// A status that no firmware service answers in this boot and no operation
// tests for, so that every injected failure is plainly a failure.
constexpr EFI_STATUS injected = EFI_NO_MAPPING;

// What the start-up path received, and what was cleaned for it.
struct Handover {
  bool called = false;
  uint32_t run_offset = 0, destination = 0, tree = 0, size = 0;
  uint32_t cleaned_start = 0, cleaned_end = 0;
};
Handover handover;

Bytes image_bytes() {
  Bytes bytes(image_size);
  for (uint32_t i = 0; i < image_size; ++i) bytes[i] = static_cast<uint8_t>(i * 5 + (i >> 8));
  return bytes;
}
void test_image_span(loaded_image_span *span) { *span = {image_base, image_size, arena_end, kernel_size}; }
void test_clean_for_execution(uint32_t start, uint32_t end) {
  handover.cleaned_start = start;
  handover.cleaned_end = end;
}
void test_boot_continue(uint32_t run_offset, uint32_t destination, const void *tree, uint32_t size) {
  handover.called = true;
  handover.run_offset = run_offset;
  handover.destination = destination;
  handover.tree = address_of(tree);
  handover.size = size;
}

// The board's own tree, as the "dtb=" file holds it.
Bytes board_tree() {
  Bytes tree(0x400);
  EXPECT_EQ(fdt_create_empty_tree(tree.data(), static_cast<int>(tree.size())), 0);
  const int memory = fdt_add_subnode(tree.data(), 0, "memory@40000000");
  const uint8_t reg[16] = {0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0};
  EXPECT_EQ(fdt_setprop(tree.data(), memory, "device_type", "memory", 7), 0);
  EXPECT_EQ(fdt_setprop(tree.data(), memory, "reg", reg, sizeof reg), 0);
  EXPECT_EQ(fdt_pack(tree.data()), 0);
  tree.resize(fdt_totalsize(tree.data()));
  return tree;
}

// A TCG 1.2 log of two events; *last_offset receives where the last begins.
Bytes tcg_1_2_log(uint32_t *last_offset) {
  Bytes log;
  for (uint8_t data : {4, 13}) {
    *last_offset = static_cast<uint32_t>(log.size());
    log.insert(log.end(), {0, 0, 0, 0, 8, 0, 0, 0});  // PCRIndex, EventType
    log.insert(log.end(), 20, 0x11);                  // SHA-1 digest
    log.insert(log.end(), {data, 0, 0, 0});           // EventSize
    log.insert(log.end(), data, 0x40);
  }
  return log;
}

bool guid_at(uint64_t address, const EFI_GUID &guid) {
  return address != 0 && std::memcmp(reinterpret_cast<const void *>(uintptr_t(address)), &guid, sizeof guid) == 0;
}

// --- the steps of the boot, told from the calls ----------------------------

// In the order the boot takes them. A step is recognised by its first call;
// dtb_file happens only when Secure Boot is known to be off.
enum Step {
  arena, probe, loaded_image, command_line, options, display, placement, tpm, secure_boot, dtb_file,
  initrd, rng, memreserve, first_map, tree, pci, final_map, exit, virtual_map, steps
};

bool snapshot_starts(const std::vector<fake::Call> &calls, size_t i) {
  return calls[i].service == "AllocatePool" && i + 1 < calls.size() && calls[i + 1].service == "GetMemoryMap";
}

bool starts(Step step, const std::vector<fake::Call> &calls, size_t i) {
  const fake::Call &c = calls[i];
  const auto arg = [&](size_t n) { return n < c.args.size() ? c.args[n] : 0; };
  switch (step) {
    case probe: return c.service != "AllocatePages";  // whatever follows the claims of the arena
    case loaded_image: return c.service == "HandleProtocol" && guid_at(arg(1), EFI_LOADED_IMAGE_PROTOCOL_GUID);
    case command_line: return true;  // the one call after the loaded image's
    case options: return true;            // and the ones after that
    case display: return c.service == "LocateHandle" && guid_at(arg(1), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
    case placement: return snapshot_starts(calls, i);
    case tpm: return c.service == "LocateProtocol" && guid_at(arg(0), EFI_TCG2_PROTOCOL_GUID);
    case secure_boot: return c.service == "GetVariable";
    case dtb_file: return c.service == "HandleProtocol" && guid_at(arg(1), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
    case initrd: return c.service == "LocateDevicePath";
    case rng: return c.service == "LocateProtocol" && guid_at(arg(0), EFI_RNG_PROTOCOL_GUID);
    case memreserve:
      return c.service == "AllocatePool" && arg(0) == EfiLoaderData && arg(1) == sizeof(memreserve_entry);
    case first_map: return snapshot_starts(calls, i);
    case tree: return c.service == "AllocatePages" && arg(2) == kernel_tree_bytes / memory_page_size;
    case pci: return c.service == "LocateHandle" && guid_at(arg(1), EFI_PCI_IO_PROTOCOL_GUID);
    case final_map: return snapshot_starts(calls, i);
    case exit: return c.service == "ExitBootServices";
    case virtual_map: return c.service == "SetVirtualAddressMap";
    default: return false;
  }
}

// The step of each call; a console write stays with the step before it.
std::vector<Step> steps_of(const std::vector<fake::Call> &calls) {
  std::vector<Step> out;
  Step current = arena;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i > 0 && calls[i].service != "OutputString") {
      for (int next = current + 1; next < steps; ++next) {
        if (starts(Step(next), calls, i)) {
          current = Step(next);
          break;
        }
        if (next != dtb_file) break;  // only the optional step may be passed over
      }
    }
    out.push_back(current);
  }
  return out;
}

// --- what a failure must lead to --------------------------------------------

struct Outcome {
  enum Kind { goes_on, stops, stops_after_exit } kind = goes_on;
  EFI_STATUS status = EFI_LOAD_ERROR;  // returned (after the test's start-up path, which returns: EFI_LOAD_ERROR)
  std::vector<std::string> printed;      // levelled texts printed where the failure struck
  std::vector<std::string> not_printed;  // texts of the clean boot that go
  bool framebuffer = true, large_mode = true, tpm_copy = true, dtb = true, disk = true, seed = true;
  bool memreserve_record = true, memreserve_table = true, virtual_addresses = true;
  bool refused_free = false;
  bool from_copy = false;  // the start-up path runs from a copy of the image
};

constexpr const char *loaded_initrd = "Loaded initrd from ORVIK_EFI_INITRD_MEDIA_GUID device path\n";
constexpr const char *using_file = "Using DTB from command line\n";
constexpr const char *update_failed = "ERROR: Failed to update FDT and exit boot services\n";

Outcome stop(EFI_STATUS status, std::vector<std::string> printed) {
  Outcome o;
  o.kind = Outcome::stops;
  o.status = status;
  o.printed = std::move(printed);
  return o;
}

// The outcome of failing call `c` of the clean boot, which belongs to `step`;
// `nth` counts the calls of its service within the step.
Outcome outcome_of(Step step, const fake::Call &c, size_t nth) {
  const std::string &s = c.service;
  Outcome o;
  if (s == "OutputString") return o;  // a piece of text goes missing, nothing else
  if (s == "FreePool" || s == "FreePages") {
    o.refused_free = true;  // the firmware keeps what it refused to take back
    return o;
  }
  switch (step) {
    case arena:
      // The pages after the image refused: the image's copy is the other way.
      if (c.args[0] == AllocateAddress) {
        o.from_copy = true;
        return o;
      }
      return stop(EFI_LOAD_ERROR, {"ERROR: Memory after the image is in use, no room for the unpacker\n"});
    case probe:
      return stop(injected, {s == "AllocatePool" ? "ERROR: allocate_pool() failed\n"
                                                 : "ERROR: install_configuration_table() failed\n"});
    case loaded_image:
      return stop(injected, {"ERROR: Failed to get loaded image protocol\n"});
    case command_line:
      return stop(EFI_OUT_OF_RESOURCES, {"ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n"});
    case options:
      return stop(injected, {"ERROR: Failed to parse options\n"});
    case display:
      if (s == "GraphicsOutput.SetMode") {
        o.large_mode = false;
        o.printed = {"ERROR: Failed to set requested mode\n"};
      } else if (s == "GraphicsOutput.QueryMode") {
        o.large_mode = false;  // the larger mode is passed over
      } else if (s == "HandleProtocol" && guid_at(c.args[1], TEXT_CONSOLE_MARKER_GUID)) {
        // It fails anyway: no output here is the console's.
      } else {
        o.framebuffer = false;  // no output, no table, or no usable output
      }
      return o;
    case placement:
      return stop(s == "AllocatePages" ? EFI_NOT_FOUND : injected,
                  {"ERROR: Unable to allocate memory for uncompressed kernel.\n", "ERROR: Failed to relocate kernel\n"});
    case tpm:
      // The crypto-agile format is refused anyway; TCG 1.2 is asked next.
      if (s == "Tcg2.GetEventLog" && nth == 0) return o;
      o.tpm_copy = false;
      if (s == "AllocatePool") o.printed = {"ERROR: Unable to allocate memory for event log\n"};
      return o;
    case secure_boot:
      o.dtb = false;
      o.printed = {"ERROR: Could not determine UEFI Secure Boot status.\n", "ERROR: Ignoring DTB from command line.\n",
                   "Generating empty DTB\n"};
      o.not_printed = {using_file};
      return o;
    case dtb_file: {
      if (s == "File.Close") return o;  // not looked at
      const char *message = s == "HandleProtocol" ? "ERROR: Failed to handle fs_proto\n"
                            : s == "OpenVolume"   ? "ERROR: Failed to open volume\n"
                            : s == "File.Open"    ? "ERROR: Failed to open file: board.dtb\n"
                            : s == "File.GetInfo" ? "ERROR: Failed to get file info\n"
                            : s == "AllocatePages" ? "ERROR: Failed to allocate memory for files\n"
                                                   : "ERROR: Failed to read file\n";
      return stop(injected, {message, "ERROR: Failed to load device tree!\n"});
    }
    case initrd:
      o.disk = false;
      o.printed = {"ERROR: Failed to load initrd!\n"};
      o.not_printed = {loaded_initrd};
      return o;
    case rng:
      o.seed = false;
      if (s == "AllocatePool") o.printed = {"WARNING: Failed to allocate memory for RNG seed.\n"};
      if (s == "Rng.GetRNG" || s == "InstallConfigurationTable")
        o.printed = {"WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n"};
      return o;
    case memreserve:
      o.memreserve_table = false;
      if (s == "AllocatePool") {
        o.memreserve_record = false;
        o.printed = {"ERROR: Failed to allocate memreserve entry!\n"};
      } else {
        o.printed = {"ERROR: Failed to install memreserve config table!\n"};
      }
      return o;
    case first_map:
      return stop(injected, {"ERROR: Unable to retrieve UEFI memory map.\n", update_failed});
    case tree:
      return stop(EFI_LOAD_ERROR, {"ERROR: Unable to allocate memory for new device tree.\n", update_failed});
    case pci:
      if (s == "LocateHandle") o.printed = {"ERROR: Failed to locate PCI I/O handles'\n"};
      if (s == "AllocatePool") o.printed = {"ERROR: Failed to allocate memory for 'pci_handle'\n"};
      if (s == "PciIo.Pci.Write") o.printed = {"ERROR: Failed to disable PCI busmastering\n"};
      return o;  // a device that cannot be reached is passed over
    case final_map:
      return stop(EFI_LOAD_ERROR, {"ERROR: Exit boot services failed.\n", update_failed});
    case exit: {
      // Once the exit was attempted: no more calls, no message, nothing given back.
      Outcome after = stop(EFI_LOAD_ERROR, {});
      after.kind = Outcome::stops_after_exit;
      return after;
    }
    case virtual_map:
      o.virtual_addresses = false;
      return o;
    default:
      ADD_FAILURE() << "a call of no step: " << s;
      return o;
  }
}

// --- memory: what may still be held, and what must be ----------------------

struct Span {
  uint64_t start, end;
};

// Whether every span of `inner` lies within the union of `outer`.
bool covered(const std::vector<Span> &inner, std::vector<Span> outer, std::string *why) {
  std::sort(outer.begin(), outer.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
  std::vector<Span> merged;
  for (const Span &s : outer) {
    if (!merged.empty() && s.start <= merged.back().end) merged.back().end = std::max(merged.back().end, s.end);
    else merged.push_back(s);
  }
  for (const Span &s : inner) {
    bool found = false;
    for (const Span &m : merged) found |= m.start <= s.start && s.end <= m.end;
    if (!found) {
      char text[64];
      std::snprintf(text, sizeof text, "[0x%llx, 0x%llx) ", static_cast<unsigned long long>(s.start),
                    static_cast<unsigned long long>(s.end));
      *why += text;
    }
  }
  return why->empty();
}

Span pages_of_call(const fake::Call &c) { return {c.result, c.result + c.args[2] * memory_page_size}; }

class FullBoot : public FrontEndTest {
 protected:
  std::unique_ptr<fake::FakeFileSystem> files;
  std::unique_ptr<fake::GraphicsOutput> graphics;
  std::unique_ptr<fake::LoadFile2> disk;
  std::unique_ptr<fake::Rng> rng;
  std::unique_ptr<fake::Tcg2> tcg;
  std::vector<std::unique_ptr<fake::PciDevice>> pci;
  Bytes tree_file;
  bool quiet = false;  // "quiet" on the command line

  void SetUp() override {
    FrontEndTest::SetUp();
    uefi_entry_test_seam = {test_image_span, test_clean_for_execution, test_boot_continue};
    tree_file = board_tree();
    reset_state();
    arrange();
  }
  void TearDown() override {
    drop_devices();
    reset_state();
    uefi_entry_test_seam = {};
    FrontEndTest::TearDown();
  }

  static void reset_state() {
    handover = {};
    reset_option_words_state();
    runtime_data_non_executable = 0;
    display_request = {};
    mode_registers_table = nullptr;
    cpu_register_values = {0x1d3, 0, 0, 5};
  }
  void drop_devices() {
    files.reset();
    graphics.reset();
    disk.reset();
    rng.reset();
    tcg.reset();
    pci.clear();
  }

  // The machine: runtime regions below RAM; on it a volume with the tree, a
  // graphics output whose current mode is the smaller of two, the disk, a
  // random number generator, a TPM with a TCG 1.2 log, a bridge on bus 0 and
  // a network device behind it.
  void arrange() {
    std::vector<fake::Region> map = {
        {EfiRuntimeServicesCode, 0x3f000000, 16, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
        {EfiRuntimeServicesData, 0x3f201000, 3, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
    };
    for (const fake::Region &r : fw.memory_map()) map.push_back(r);
    fw.set_memory_map(map);
    fw.take_pages(image_base, image_pages, EfiLoaderCode, image_bytes());
    fw.set_load_options(std::u16string(load_options) + (quiet ? quiet_option : u""));

    files = std::make_unique<fake::FakeFileSystem>(fw);
    files->install(fw.loaded_image()->DeviceHandle);
    files->add_file(u"board.dtb", tree_file);

    graphics = std::make_unique<fake::GraphicsOutput>(
        std::vector<fake::GraphicsMode>{fake::GraphicsMode{800, 600}, fake::GraphicsMode{1024, 768}}, 0);
    fw.install_protocol(fw.new_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, graphics->interface());

    Bytes disk_image(disk_bytes);
    for (uint32_t i = 0; i < disk_bytes; ++i) disk_image[i] = static_cast<uint8_t>(i * 13 + 1);
    disk = std::make_unique<fake::LoadFile2>(fw, fake::vendor_media_path(ORVIK_EFI_INITRD_MEDIA_GUID), disk_image);

    rng = std::make_unique<fake::Rng>(fw);

    tcg = std::make_unique<fake::Tcg2>(fw);
    uint32_t last = 0;
    const Bytes log = tcg_1_2_log(&last);
    tcg->set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, log, last);

    for (auto [bus, class_code] : {std::pair<uint32_t, uint16_t>{0, 0x0604}, {1, 0x0200}}) {
      pci.push_back(std::make_unique<fake::PciDevice>(bus, class_code, 0x0004));
      fw.install_protocol(fw.new_handle(), EFI_PCI_IO_PROTOCOL_GUID, pci.back()->interface());
    }
  }

  void renew() {
    drop_devices();
    renew_firmware();
    reset_state();
    arrange();
  }

  EFI_STATUS boot() { return uefi_image_entry(fw.image_handle(), fw.system_table()); }

  bool installed(const EFI_GUID &guid) const { return fw.configuration_table(guid) != nullptr; }

  // What the boot still holds against what it may hold and must hold, told
  // from this run's own calls: the step that obtained each block.
  void check_ledger(const Outcome &o, const fake::Call *refused) {
    const std::vector<fake::Call> &calls = fw.calls();
    const std::vector<Step> step = steps_of(calls);
    const bool holds_boot = o.kind != Outcome::stops;
    const fake::Ledger ledger = fw.ledger();

    // Pages: the arena, the kernel's region, the tree, the disk and the file,
    // each only while the boot keeps it; kept from the call that obtained
    // them on (freed pages may be handed out again).
    std::vector<Span> may, must, held;
    std::vector<size_t> obtained_at;  // for each span of `must`
    if (refused && refused->service == "FreePages")
      may.push_back({refused->args[0], refused->args[0] + refused->args[1] * memory_page_size});
    if (holds_boot) {
      for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].service != "AllocatePages" || calls[i].status != EFI_SUCCESS) continue;
        if (step[i] == arena || step[i] == tree || (step[i] == dtb_file && o.dtb) || (step[i] == initrd && o.disk))
          must.push_back(pages_of_call(calls[i]));
        else if (step[i] == placement)
          must.push_back({reserve_start, reserve_start + reserve_bytes});  // of the 34 MiB claimed
        else
          continue;
        obtained_at.push_back(i);
      }
      EXPECT_EQ(must.size(), 3u + o.dtb + o.disk);
    }
    for (size_t m = 0; m < must.size(); ++m)
      for (size_t later = obtained_at[m] + 1; later < calls.size(); ++later) {
        const fake::Call &c = calls[later];
        if (c.service != "FreePages" || c.status != EFI_SUCCESS) continue;
        const uint64_t end = c.args[0] + c.args[1] * memory_page_size;
        EXPECT_FALSE(c.args[0] < must[m].end && must[m].start < end)
            << "pages of call " << obtained_at[m] << ", which the boot keeps, freed by call " << later;
      }
    may.insert(may.end(), must.begin(), must.end());
    for (const fake::PageRun &r : ledger.pages) held.push_back({r.start, r.start + r.pages * memory_page_size});
    std::string why;
    EXPECT_TRUE(covered(held, may, &why)) << "pages held that the boot may not keep: " << why << "\n"
                                          << fake::describe(ledger);
    why.clear();
    EXPECT_TRUE(covered(must, held, &why)) << "pages the boot must keep: " << why << "\n" << fake::describe(ledger);

    // Pool: the tables installed, the memory-reservation record, the command
    // line and the two maps of the exit.
    std::set<uint64_t> may_pool;
    for (const EFI_CONFIGURATION_TABLE &t : fw.configuration_tables()) may_pool.insert(address_of(t.VendorTable));
    if (refused && refused->service == "FreePool") may_pool.insert(refused->args[0]);
    // The allocations kept: by the call that made them, since a freed
    // block's address may be handed out again. Of the two map fetches of the
    // exit, the last buffer each: earlier ones were too small.
    size_t last_allocation[steps] = {};
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].service != "AllocatePool" || calls[i].status != EFI_SUCCESS) continue;
      if (step[i] == memreserve) may_pool.insert(calls[i].result);
      last_allocation[step[i]] = i;
    }
    std::vector<size_t> must_pool;
    if (holds_boot) {
      for (Step kept : {command_line, first_map, final_map}) must_pool.push_back(last_allocation[kept]);
      // The memory-reservation record stays even when it could not be installed.
      if (o.memreserve_record) must_pool.push_back(last_allocation[memreserve]);
    }
    for (size_t a : must_pool) {
      ASSERT_NE(a, 0u);
      may_pool.insert(calls[a].result);
      for (size_t later = a + 1; later < calls.size(); ++later)
        EXPECT_FALSE(calls[later].service == "FreePool" && calls[later].args[0] == calls[a].result &&
                     calls[later].status == EFI_SUCCESS)
            << "the block of call " << a << " (" << calls[a].args[1] << " bytes), which the boot keeps, was freed";
      EXPECT_TRUE(std::any_of(ledger.pool.begin(), ledger.pool.end(),
                              [&](const fake::PoolBlock &b) { return b.address == calls[a].result; }))
          << "pool block the boot must keep: " << std::hex << calls[a].result;
    }
    for (const fake::PoolBlock &b : ledger.pool)
      EXPECT_TRUE(may_pool.count(b.address)) << "pool block the boot may not keep: " << std::hex << b.address << " ("
                                             << std::dec << b.size << " bytes)\n" << fake::describe(ledger);
  }

  // The kernel's side of a boot that went on.
  void check_handover(const Outcome &o) {
    ASSERT_TRUE(handover.called);
    EXPECT_TRUE(fw.boot_services_exited());
    // The start-up path in the image as loaded, or in its copy: all of the
    // image there, cleaned before the start-up path runs in it, in pages of
    // loader code with its arena; in place, the arena's pages after the
    // image are loader data.
    EXPECT_EQ(handover.run_offset != 0, o.from_copy);
    const uint32_t runs_at = image_base + handover.run_offset;
    const uint32_t room_start = o.from_copy ? runs_at : image_base + image_pages * memory_page_size;
    const EFI_MEMORY_TYPE room_type = o.from_copy ? EfiLoaderCode : EfiLoaderData;
    const fake::Ledger ledger = fw.ledger();
    const uint32_t room_end = arena_end + handover.run_offset;
    EXPECT_TRUE(std::any_of(ledger.pages.begin(), ledger.pages.end(), [&](const fake::PageRun &r) {
      return r.type == room_type && r.start <= room_start && room_end <= r.start + r.pages * memory_page_size;
    })) << fake::describe(ledger);
    if (o.from_copy) {
      EXPECT_EQ(handover.cleaned_start, runs_at);
      EXPECT_EQ(handover.cleaned_end, runs_at + image_size);
      const Bytes image = image_bytes();
      EXPECT_EQ(std::memcmp(pointer_to(runs_at), image.data(), image_size), 0);
    }
    EXPECT_EQ(handover.destination, kernel_destination);
    const void *tree = pointer_to(handover.tree);
    ASSERT_EQ(fdt_check_header(tree), 0);
    EXPECT_EQ(handover.size, fdt_totalsize(tree));
    const int chosen = fdt_path_offset(tree, "/chosen");
    ASSERT_GE(chosen, 0);
    int length = 0;
    const char *bootargs = static_cast<const char *>(fdt_getprop(tree, chosen, "bootargs", &length));
    ASSERT_NE(bootargs, nullptr);
    EXPECT_EQ(std::string(bootargs), std::string(bootargs_text) + (quiet ? fake::utf8_of(quiet_option) : ""));
    EXPECT_EQ(fdt_path_offset(tree, "/memory@40000000") >= 0, o.dtb);
    const uint8_t *start = static_cast<const uint8_t *>(fdt_getprop(tree, chosen, "orvik,initrd-start", &length));
    EXPECT_EQ(start != nullptr, o.disk);
    if (start != nullptr) {
      const uint64_t at = fdt64_ld(start);
      const uint8_t *end = static_cast<const uint8_t *>(fdt_getprop(tree, chosen, "orvik,initrd-end", &length));
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(fdt64_ld(end), at + disk_bytes);
      EXPECT_EQ(std::memcmp(pointer_to(static_cast<uint32_t>(at)), disk->file.data(), disk_bytes), 0);
    }
    // The final map, with the runtime regions' virtual addresses unless the
    // firmware refused them.
    const uint8_t *map_start = static_cast<const uint8_t *>(fdt_getprop(tree, chosen, "orvik,uefi-mmap-start", &length));
    const uint8_t *map_size = static_cast<const uint8_t *>(fdt_getprop(tree, chosen, "orvik,uefi-mmap-size", &length));
    const uint8_t *desc_size = static_cast<const uint8_t *>(fdt_getprop(tree, chosen, "orvik,uefi-mmap-desc-size", &length));
    ASSERT_TRUE(map_start && map_size && desc_size);
    auto *map = static_cast<EFI_MEMORY_DESCRIPTOR *>(pointer_to(static_cast<uint32_t>(fdt64_ld(map_start))));
    uint32_t runtime = 0;
    for (uint32_t i = 0; i < memory_map_descriptors(fdt32_ld(map_size), fdt32_ld(desc_size)); ++i) {
      const EFI_MEMORY_DESCRIPTOR *d = memory_map_entry(map, fdt32_ld(desc_size), i);
      if (!(d->Attribute & EFI_MEMORY_RUNTIME)) continue;
      ++runtime;
      if (o.virtual_addresses) EXPECT_GE(d->VirtualStart, runtime_va_origin);
      else EXPECT_EQ(d->VirtualStart, 0u);
    }
    EXPECT_EQ(runtime, 2u);

    EXPECT_TRUE(installed(ORVIK_MODE_REGISTERS_TABLE_GUID));
    EXPECT_EQ(installed(ORVIK_FRAMEBUFFER_TABLE_GUID), o.framebuffer);
    if (o.framebuffer) {
      const auto *record = static_cast<const framebuffer_record *>(fw.configuration_table(ORVIK_FRAMEBUFFER_TABLE_GUID));
      EXPECT_EQ(uint32_t{record->width_pixels}, o.large_mode ? 1024u : 800u);
      EXPECT_EQ(graphics->current_mode(), o.large_mode ? 1u : 0u);
    }
    EXPECT_EQ(installed(ORVIK_EVENT_LOG_COPY_GUID), o.tpm_copy);
    EXPECT_EQ(installed(ORVIK_RNG_SEED_GUID), o.seed);
    EXPECT_EQ(installed(ORVIK_MEMRESERVE_CONFIG_TABLE_GUID), o.memreserve_table);
  }
};

// Whether a console line of the boot (prefix and text) is printed with
// "quiet" on the command line: before the option words took effect, every
// line that the boot without it prints; from then on only the errors.
bool printed_when_quiet(Step step, const std::string &line) { return step < options || is_error_line(line); }

// The console of a boot: the clean boot's, with what a failure prints put
// in at the first message that the clean boot began after the failed call,
// the texts that go taken out, and, when the boot stops, nothing after.
// With `quiet`, of all that only the lines that "quiet" leaves.
std::string expected_console(const std::vector<fake::Call> &clean_calls, const std::vector<std::u16string> &clean_output,
                             size_t failed, const Outcome &o, bool quiet = false) {
  const std::vector<Step> step = steps_of(clean_calls);
  auto shown = [&](size_t call, const std::string &line) { return !quiet || printed_when_quiet(step[call], line); };
  // Each levelled message is two writes: the prefix and its text.
  struct Message {
    size_t first_call;
    std::string text;
  };
  std::vector<Message> messages;
  size_t k = 0;
  for (size_t i = 0; i < clean_calls.size(); ++i) {
    if (clean_calls[i].service != "OutputString") continue;
    const std::string piece = fake::utf8_of(clean_output.at(k++));
    if (i == failed) continue;  // that write never happened
    if (piece == "EFI stub: " || messages.empty() || messages.back().text.back() == '\n')
      messages.push_back({i, piece});
    else
      messages.back().text += piece;
  }
  std::string out;
  bool inserted = false;
  auto insert = [&] {
    for (const std::string &p : o.printed) {
      std::string line = "EFI stub: ";
      for (char ch : p) {
        if (ch == '\n') line += '\r';
        line += ch;
      }
      if (shown(failed, line)) out += line;
    }
    inserted = true;
  };
  for (const Message &m : messages) {
    if (!inserted && m.first_call > failed) {
      insert();
      if (o.kind != Outcome::goes_on) return out;
    }
    bool gone = false;
    for (const std::string &t : o.not_printed) {
      std::string crlf;
      for (char ch : t) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
      }
      gone |= m.text == "EFI stub: " + crlf;
    }
    if (!gone && shown(m.first_call, m.text)) out += m.text;
  }
  if (!inserted) insert();
  return out;
}

TEST_F(FullBoot, EveryStepRunsAndTheKernelGetsWhatWasGathered) {
  ASSERT_EQ(boot(), EFI_LOAD_ERROR);  // only the test's start-up path returns
  check_handover(Outcome{});
  check_ledger(Outcome{}, nullptr);
  EXPECT_EQ(fw.console_text(),
            "EFI stub: Entering in SVC mode with MMU disabled\r\n"
            "EFI stub: Booting Orvik Kernel...\r\n"
            "EFI stub: Using DTB from command line\r\n"
            "EFI stub: Loaded initrd from ORVIK_EFI_INITRD_MEDIA_GUID device path\r\n"
            "EFI stub: Exiting boot services...\r\n");
  // Every step was taken, in its order.
  const std::vector<Step> step = steps_of(fw.calls());
  std::vector<Step> taken;
  for (Step s : step)
    if (taken.empty() || taken.back() != s) taken.push_back(s);
  std::vector<Step> all;
  for (int s = 0; s < steps; ++s) all.push_back(Step(s));
  EXPECT_EQ(taken, all);
  // The PCI pass ran: the device behind the bridge lost its driver, the
  // bridge its bus mastering.
  EXPECT_EQ(fw.count_of("DisconnectController"), 1u);
  EXPECT_EQ(pci[0]->command() & 0x0004, 0);
  EXPECT_GT(fw.calls().size(), 70u);
}

TEST_F(FullBoot, TakenPagesAfterTheImageBootFromACopy) {
  fw.take_pages(image_base + image_pages * memory_page_size, 1, EfiReservedMemoryType);
  ASSERT_EQ(boot(), EFI_LOAD_ERROR);
  Outcome o;
  o.from_copy = true;
  check_handover(o);
  check_ledger(o, nullptr);
}

// Each call of the clean boot failed in turn: once as the boot runs, and once
// more with "quiet" on the command line, where the same failures must leave
// exactly the lines of the first sweep that "quiet" keeps (its errors, and
// what is printed before the option words are read).
class FullBootSweep : public FullBoot, public ::testing::WithParamInterface<bool> {};

TEST_P(FullBootSweep, EachFirmwareCallFailedInTurn) {
  ASSERT_EQ(boot(), EFI_LOAD_ERROR);
  ASSERT_TRUE(handover.called);
  const std::vector<fake::Call> clean = fw.calls();
  const std::vector<std::u16string> clean_output = fw.output_calls();
  const std::vector<Step> clean_steps = steps_of(clean);

  // With "quiet" the boot makes the same calls but for its console writes:
  // each call of the clean boot has its index there (a console write none).
  quiet = GetParam();
  std::vector<size_t> index_of(clean.size(), SIZE_MAX);
  if (quiet) {
    renew();
    ASSERT_EQ(boot(), EFI_LOAD_ERROR);
    ASSERT_TRUE(handover.called);
    EXPECT_EQ(fw.console_text(), expected_console(clean, clean_output, SIZE_MAX, Outcome{}, true));
    const std::vector<fake::Call> &quiet_calls = fw.calls();
    size_t q = 0;
    for (size_t i = 0; i < clean.size(); ++i) {
      if (clean[i].service == "OutputString") continue;
      while (q < quiet_calls.size() && quiet_calls[q].service == "OutputString") ++q;
      ASSERT_LT(q, quiet_calls.size());
      ASSERT_EQ(quiet_calls[q].service, clean[i].service) << "call " << i;
      index_of[i] = q++;
    }
  } else {
    for (size_t i = 0; i < clean.size(); ++i) index_of[i] = i;
  }

  for (size_t i = 0; i < clean.size(); ++i) {
    if (index_of[i] == SIZE_MAX) continue;  // a console write of the boot without "quiet"
    const size_t failed = index_of[i];
    size_t nth = 0;
    for (size_t j = 0; j < i; ++j) nth += clean_steps[j] == clean_steps[i] && clean[j].service == clean[i].service;
    const Outcome o = outcome_of(clean_steps[i], clean[i], nth);
    SCOPED_TRACE("call " + std::to_string(i) + " " + clean[i].service + " of step " + std::to_string(clean_steps[i]));
    renew();
    fw.fail_call(failed, injected);
    const EFI_STATUS status = boot();

    EXPECT_EQ(status, o.status);
    EXPECT_EQ(handover.called, o.kind == Outcome::goes_on);
    EXPECT_EQ(fw.console_text(), expected_console(clean, clean_output, i, o, quiet));
    if (o.kind == Outcome::goes_on) check_handover(o);
    if (o.kind == Outcome::stops) {
      EXPECT_FALSE(fw.exit_boot_services_called());
      EXPECT_FALSE(installed(ORVIK_FRAMEBUFFER_TABLE_GUID));
    }
    if (o.kind == Outcome::stops_after_exit) {
      EXPECT_EQ(fw.calls().size(), failed + 1) << "calls after the exit was attempted";
    }
    check_ledger(o, o.refused_free ? &fw.calls()[failed] : nullptr);
    // (A Close that the firmware refuses leaves its handle open; nothing to be done about it.)
    if (clean[i].service != "File.Close") {
      EXPECT_EQ(files->open_handles(), 0u) << "the volume or the file left open";
    }
    report_violations();  // no misuse: frees match allocations, no boot service after the exit, ...
  }
}

INSTANTIATE_TEST_SUITE_P(CommandLine, FullBootSweep, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Quiet" : "AsItIs"; });

}  // namespace
