// The kernel's device tree and the exit from boot services against the fake
// firmware: the tree copied or made, its "/chosen" properties and
// placeholders, every failure undone, the final map with its retry, and the
// runtime regions' virtual addresses.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/fdt/fdt.h"
#include "tests/fake_firmware/fixture.h"
#include "tests/fake_firmware/front_end_test.h"
#include "uefi/console/console.h"
#include "uefi/devicetree/handoff.h"
#include "uefi/options/option_words.h"

namespace {

using fake::Region;

constexpr uint32_t untouched = 0x5eed5eed;

std::vector<uint8_t> read_fixture(const char *name) {
  const std::string path = std::string(ORVIK_DT_FIXTURES) + "/" + name;
  std::vector<uint8_t> bytes;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  uint8_t buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  return bytes;
}

std::vector<uint8_t> prop(const void *tree, const char *path, const char *name) {
  const int node = fdt_path_offset(tree, path);
  if (node < 0) return {};
  int length = 0;
  const uint8_t *p = static_cast<const uint8_t *>(fdt_getprop(tree, node, name, &length));
  if (!p) return {};
  return std::vector<uint8_t>(p, p + length);
}
bool has_prop(const void *tree, const char *path, const char *name) {
  const int node = fdt_path_offset(tree, path);
  int length = 0;
  return node >= 0 && fdt_getprop(tree, node, name, &length) != nullptr;
}

std::vector<uint8_t> be64(uint64_t v) {
  std::vector<uint8_t> out(8);
  fdt64_st(out.data(), v);
  return out;
}
std::vector<uint8_t> be32(uint32_t v) {
  std::vector<uint8_t> out(4);
  fdt32_st(out.data(), v);
  return out;
}
std::vector<uint8_t> text(const char *s) { return std::vector<uint8_t>(s, s + std::strlen(s) + 1); }

// Conventional RAM from 8 MiB into the window, runtime regions below and in
// that first 8 MiB (descriptors only; nothing touches them).
std::vector<Region> board_map() {
  return {
      {EfiRuntimeServicesCode, 0x3f000000, 16, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
      {EfiRuntimeServicesData, 0x3f201000, 3, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
      {EfiRuntimeServicesData, 0x40000000, 1024, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
      {EfiConventionalMemory, 0x40800000, (fake::page_area_end - 0x40800000u) / 4096},
  };
}
constexpr uint32_t board_runtime_regions = 3;

class Handoff : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    reset_state();
    fw.set_memory_map(board_map());
  }
  void TearDown() override {
    reset_state();
    FirmwareTest::TearDown();
  }
  void reset_state() {
    log_threshold = 7;
    skip_virtual_map = 0;
    quiesce_pci_before_exit = 0;
    runtime_data_non_executable = 0;
  }
  void fresh() {
    renew_firmware();
    fw.set_memory_map(board_map());
  }

  uint32_t tree = untouched;
  EFI_STATUS run(const char *cmdline = "console=ttyAMA0", uint32_t given = 0, uint32_t given_size = 0,
                 uint64_t initrd_addr = 0, uint64_t initrd_size = 0) {
    tree = untouched;
    return finalize_handoff(fw.image_handle(), &tree, initrd_addr, initrd_size, cmdline, given, given_size);
  }

  // A fixture tree in firmware memory (8-byte aligned), plus `shift` bytes.
  uint32_t given_tree(const char *name, uint32_t shift = 0, std::vector<uint8_t> *copy = nullptr) {
    std::vector<uint8_t> bytes = read_fixture(name);
    EXPECT_FALSE(bytes.empty()) << name;
    uint8_t *p = static_cast<uint8_t *>(fw.firmware_data(static_cast<uint32_t>(bytes.size()) + 8)) + shift;
    std::memcpy(p, bytes.data(), bytes.size());
    if (copy) *copy = bytes;
    return address_of(p);
  }
  void *kernel_tree() const { return pointer_to(tree); }

  // The final map as the tree describes it.
  struct final_map {
    const uint8_t *bytes;
    uint32_t size, descriptor_size;
    const EFI_MEMORY_DESCRIPTOR *at(uint32_t i) const {
      return reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(bytes + i * descriptor_size);
    }
    uint32_t count() const { return size / descriptor_size; }
  };
  final_map map_of_tree() const {
    const std::vector<uint8_t> start = prop(kernel_tree(), "/chosen", "orvik,uefi-mmap-start");
    const std::vector<uint8_t> size = prop(kernel_tree(), "/chosen", "orvik,uefi-mmap-size");
    const std::vector<uint8_t> desc = prop(kernel_tree(), "/chosen", "orvik,uefi-mmap-desc-size");
    EXPECT_EQ(start.size(), 8u);
    return {static_cast<const uint8_t *>(pointer_to(static_cast<uint32_t>(fdt64_ld(start.data())))),
            fdt32_ld(size.data()), fdt32_ld(desc.data())};
  }
};

// --- the tree ----------------------------------------------------------------------------

TEST_F(Handoff, EmptyTreeGetsRootCellsChosenAndEveryProperty) {
  ASSERT_EQ(run("console=ttyAMA0 root=/dev/vda", 0, 0, 0xfffff000, 0x2000), EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited());
  ASSERT_EQ(fdt_check_header(kernel_tree()), 0);
  EXPECT_EQ(prop(kernel_tree(), "/", "#address-cells"), be32(2));
  EXPECT_EQ(prop(kernel_tree(), "/", "#size-cells"), be32(2));
  EXPECT_EQ(prop(kernel_tree(), "/chosen", "bootargs"), text("console=ttyAMA0 root=/dev/vda"));
  EXPECT_EQ(prop(kernel_tree(), "/chosen", "orvik,initrd-start"), be64(0xfffff000));
  // The end is summed in 64 bits: past 4 GiB.
  EXPECT_EQ(prop(kernel_tree(), "/chosen", "orvik,initrd-end"),
            (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0x10, 0}));
  EXPECT_EQ(prop(kernel_tree(), "/chosen", "orvik,uefi-system-table"), be64(address_of(fw.system_table())));
  EXPECT_EQ(fdt_num_mem_rsv(kernel_tree()), 0);

  // The final map's four properties describe the buffer that the last
  // GetMemoryMap filled.
  const fake::Call last = fw.calls_of("GetMemoryMap").back();
  const final_map m = map_of_tree();
  EXPECT_EQ(address_of(m.bytes), last.args[1]);
  EXPECT_EQ(m.size, fw.memory_map().size() * fw.descriptor_size());
  EXPECT_EQ(m.descriptor_size, fw.descriptor_size());
  EXPECT_EQ(prop(kernel_tree(), "/chosen", "orvik,uefi-mmap-desc-ver"), be32(EFI_MEMORY_DESCRIPTOR_VERSION));
  EXPECT_EQ(m.at(0)->PhysicalStart, 0x3f000000u);

  // Packed to its content, in 512 pages below 4 GiB that stay allocated with
  // the first map's buffer and the final map.
  EXPECT_LT(fdt_totalsize(kernel_tree()), 0x1000u);
  const fake::Ledger ledger = fw.ledger();
  ASSERT_EQ(ledger.pages.size(), 1u);
  EXPECT_EQ(ledger.pages[0], (fake::PageRun{tree, 512, EfiLoaderData}));
  ASSERT_EQ(ledger.pool.size(), 2u);
  EXPECT_EQ(fw.console_text(), "EFI stub: Exiting boot services...\r\n");
}

TEST_F(Handoff, PlaceholdersHoldOnlyFfUntilTheFinalMap) {
  std::vector<std::vector<uint8_t>> seen;
  uint32_t size_before_exit = 0;
  // The first pool allocation after the tree exists is the final map's.
  fw.before_call = [&](const fake::Call &c) {
    if (c.service != "AllocatePool" || tree == untouched || !seen.empty()) return;
    for (const char *name : {"orvik,uefi-mmap-start", "orvik,uefi-mmap-size", "orvik,uefi-mmap-desc-size",
                             "orvik,uefi-mmap-desc-ver"})
      seen.push_back(prop(kernel_tree(), "/chosen", name));
    size_before_exit = fdt_totalsize(kernel_tree());
  };
  ASSERT_EQ(run(), EFI_SUCCESS);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::vector<uint8_t>(8, 0xff));
  for (int i = 1; i < 4; ++i) EXPECT_EQ(seen[i], std::vector<uint8_t>(4, 0xff));
  // Written in place: the tree keeps its size.
  EXPECT_EQ(fdt_totalsize(kernel_tree()), size_before_exit);
}

TEST_F(Handoff, GivenTreeIsCopiedWithChosenReusedAndReservationsDropped) {
  struct Case {
    const char *name;
    const char *cmdline;
    uint64_t initrd_addr, initrd_size;
    std::vector<uint8_t> bootargs, initrd_start, initrd_end;
  };
  const Case cases[] = {
      // Nothing to write: the board's own values stay.
      {"empty command line, no initrd", "", 0, 0, text("from the board"), be64(0x45000000), be64(0x45100000)},
      {"no command line", nullptr, 0, 0, text("from the board"), be64(0x45000000), be64(0x45100000)},
      {"both replaced", "quiet", 0x48200000, 0x1000, text("quiet"), be64(0x48200000), be64(0x48201000)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    std::vector<uint8_t> original;
    const uint32_t given = given_tree("with-chosen.dtb", 0, &original);
    ASSERT_EQ(run(c.cmdline, given, static_cast<uint32_t>(original.size()), c.initrd_addr, c.initrd_size),
              EFI_SUCCESS);
    EXPECT_EQ(prop(kernel_tree(), "/chosen", "bootargs"), c.bootargs);
    EXPECT_EQ(prop(kernel_tree(), "/chosen", "orvik,initrd-start"), c.initrd_start);
    EXPECT_EQ(prop(kernel_tree(), "/chosen", "orvik,initrd-end"), c.initrd_end);
    EXPECT_EQ(prop(kernel_tree(), "/chosen", "stdout-path"), text("serial0:115200n8"));
    EXPECT_EQ(prop(kernel_tree(), "/", "#address-cells"), be32(1));
    EXPECT_EQ(prop(kernel_tree(), "/memory@40000000", "reg"),
              (std::vector<uint8_t>{0x40, 0, 0, 0, 0x20, 0, 0, 0}));
    EXPECT_TRUE(has_prop(kernel_tree(), "/chosen", "orvik,uefi-mmap-desc-ver"));
    EXPECT_EQ(fdt_num_mem_rsv(kernel_tree()), 0);
    // The given tree is neither changed nor freed.
    EXPECT_EQ(std::memcmp(pointer_to(given), original.data(), original.size()), 0);
    EXPECT_EQ(fdt_num_mem_rsv(pointer_to(given)), 2);
  }
}

TEST_F(Handoff, GivenTreeWithoutChosenGetsOneUnderTheRoot) {
  std::vector<uint8_t> original;
  const uint32_t given = given_tree("no-chosen.dtb", 0, &original);
  // A size past the tree's end (a file with trailing bytes) is accepted.
  ASSERT_EQ(run("console=ttyAMA0", given, static_cast<uint32_t>(original.size()) + 100), EFI_SUCCESS);
  EXPECT_EQ(fdt_path_offset(kernel_tree(), "/chosen") >= 0, true);
  EXPECT_EQ(prop(kernel_tree(), "/chosen", "bootargs"), text("console=ttyAMA0"));
  EXPECT_FALSE(has_prop(kernel_tree(), "/chosen", "orvik,initrd-start"));
  EXPECT_EQ(prop(kernel_tree(), "/serial@9000000", "compatible"), text("arm,pl011"));
}

TEST_F(Handoff, ConfigurationTableTreeIsTakenOnlyWithASoundHeader) {
  uint32_t size = untouched;
  EXPECT_EQ(tree_from_configuration_table(&size), nullptr);
  EXPECT_EQ(size, untouched);
  EXPECT_EQ(fw.console_text(), "");

  std::vector<uint8_t> original;
  // An error: "quiet" shows it too.
  for (const int32_t threshold : error_thresholds) {
    SCOPED_TRACE("threshold " + std::to_string(threshold));
    renew_firmware();
    log_threshold = threshold;
    uint8_t *bad = static_cast<uint8_t *>(pointer_to(given_tree("no-chosen.dtb", 0, &original)));
    bad[0] ^= 0xff;  // magic broken
    fw.add_configuration_table(EFI_DTB_TABLE_GUID, bad);
    EXPECT_EQ(tree_from_configuration_table(&size), nullptr);
    EXPECT_EQ(size, untouched);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\r\n");
  }

  log_threshold = 7;
  renew_firmware();
  void *good = pointer_to(given_tree("no-chosen.dtb"));
  fw.add_configuration_table(EFI_DTB_TABLE_GUID, good);
  EXPECT_EQ(tree_from_configuration_table(&size), good);
  EXPECT_EQ(size, original.size());
  EXPECT_EQ(fw.console_text(), "");
}

// --- failures of the tree half -------------------------------------------------------------

constexpr const char *cannot_construct = "EFI stub: ERROR: Unable to construct new device tree.\r\n";
constexpr const char *exiting = "EFI stub: Exiting boot services...\r\n";

TEST_F(Handoff, TreeFailuresGiveBackTheTreeAndTheFirstMap) {
  enum Given { header_broken, unaligned, truncated, needs_more_than_buffer, no_tree_huge_cmdline, page_refused };
  struct Case {
    const char *name;
    Given given;
    std::string messages;  // after "Exiting boot services..."
    bool tree_obtained;
  };
  const Case cases[] = {
      {"header broken", header_broken,
       std::string("EFI stub: ERROR: Device Tree header not valid!\r\n") + cannot_construct, true},
      {"tree off an 8-byte boundary", unaligned,
       std::string("EFI stub: ERROR: Device Tree header not valid!\r\n") + cannot_construct, true},
      {"size one byte short", truncated,
       std::string("EFI stub: ERROR: Truncated device tree! foo!\r\n") + cannot_construct, true},
      {"copy needs more than 2 MiB", needs_more_than_buffer, cannot_construct, true},
      {"command line that does not fit", no_tree_huge_cmdline, cannot_construct, true},
      {"no pages for the tree", page_refused, "EFI stub: ERROR: Unable to allocate memory for new device tree.\r\n",
       false},
  };
  for (const int32_t threshold : error_thresholds)
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", threshold " + std::to_string(threshold));
    fresh();
    log_threshold = threshold;
    std::vector<uint8_t> original;
    uint32_t given = 0, given_size = 0;
    std::string cmdline = "console=ttyAMA0";
    switch (c.given) {
      case header_broken:
        given = given_tree("with-chosen.dtb", 0, &original);
        static_cast<uint8_t *>(pointer_to(given))[3] ^= 1;
        original[3] ^= 1;
        break;
      case unaligned:
        given = given_tree("with-chosen.dtb", 4, &original);
        break;
      case truncated:
        given = given_tree("with-chosen.dtb", 0, &original);
        given_size = static_cast<uint32_t>(original.size()) - 1;
        break;
      case needs_more_than_buffer: {
        // A sound tree with a property of 2 MiB: too large for the copy.
        const uint32_t bytes = kernel_tree_bytes + 0x2000;
        void *big = fw.firmware_data(bytes);
        ASSERT_EQ(fdt_create_empty_tree(big, static_cast<int>(bytes)), 0);
        std::vector<uint8_t> blob(kernel_tree_bytes, 0x11);
        ASSERT_EQ(fdt_setprop(big, 0, "blob", blob.data(), static_cast<int>(blob.size())), 0);
        given = address_of(big);
        break;
      }
      case no_tree_huge_cmdline:
        cmdline.assign(kernel_tree_bytes, 'x');
        break;
      case page_refused:
        fw.fail_service("AllocatePages", 0, EFI_OUT_OF_RESOURCES);
        break;
    }
    EXPECT_EQ(run(cmdline.c_str(), given, given_size), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_text(), shown_under(threshold, exiting + c.messages));
    EXPECT_TRUE(fw.ledger().empty()) << fake::describe(fw.ledger());
    EXPECT_FALSE(fw.exit_boot_services_called());
    // The caller's variable names the buffer (already given back) once one
    // was obtained, and is untouched otherwise.
    if (c.tree_obtained) {
      ASSERT_EQ(fw.calls_of("AllocatePages").size(), 1u);
      EXPECT_EQ(fw.calls_of("FreePages").at(0).args[0], tree);
      EXPECT_EQ(fw.calls_of("FreePages").at(0).args[1], 512u);
    } else {
      EXPECT_EQ(tree, untouched);
    }
    if (!original.empty()) {
      EXPECT_EQ(std::memcmp(pointer_to(given), original.data(), original.size()), 0);
    }
  }
}

TEST_F(Handoff, FirstMapFailureReturnsItsStatusHoldingNothing) {
  fw.fail_service("GetMemoryMap", 0, EFI_DEVICE_ERROR);
  EXPECT_EQ(run(), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n");
  EXPECT_EQ(tree, untouched);
  EXPECT_TRUE(fw.ledger().empty());
}

// Every firmware call of a successful hand-over failed in turn: what is held
// afterwards and what is printed follow from where the failure struck.
TEST_F(Handoff, FailureSweepOverEveryFirmwareCall) {
  const uint32_t given_size = static_cast<uint32_t>(read_fixture("with-chosen.dtb").size());
  auto flow = [&] {
    return run("console=ttyAMA0", given_tree("with-chosen.dtb"), given_size, 0x48000000, 0x10000);
  };
  ASSERT_EQ(flow(), EFI_SUCCESS);
  const std::vector<fake::Call> clean = fw.calls();
  const size_t first_exit = [&] {
    for (size_t i = 0; i < clean.size(); ++i)
      if (clean[i].service == "ExitBootServices") return i;
    return clean.size();
  }();
  ASSERT_LT(first_exit, clean.size());

  for (size_t i = 0; i < clean.size(); ++i) {
    const std::string &service = clean[i].service;
    SCOPED_TRACE(std::to_string(i) + " " + service);
    fresh();
    fw.fail_call(i, EFI_DEVICE_ERROR);
    const EFI_STATUS status = flow();
    const std::string console = fw.console_text();
    if (service == "OutputString") {
      EXPECT_EQ(status, EFI_SUCCESS);
    } else if (service == "SetVirtualAddressMap") {
      // The boot goes on with the physical addresses of the runtime regions.
      EXPECT_EQ(status, EFI_SUCCESS);
      const final_map m = map_of_tree();
      for (uint32_t d = 0; d < m.count(); ++d) {
        if (m.at(d)->Attribute & EFI_MEMORY_RUNTIME) {
          EXPECT_EQ(m.at(d)->VirtualStart, 0u);
        }
      }
      EXPECT_EQ(console, exiting);
    } else if (i < 2) {
      // The first map: its own status, nothing held.
      EXPECT_EQ(status, EFI_DEVICE_ERROR);
      EXPECT_TRUE(fw.ledger().empty());
    } else if (i < first_exit) {
      // Tree buffer or the final map's fetch: everything given back.
      EXPECT_EQ(status, EFI_LOAD_ERROR);
      EXPECT_TRUE(fw.ledger().empty()) << fake::describe(fw.ledger());
      const bool tree_call = service == "AllocatePages";
      EXPECT_NE(console.find(tree_call ? "ERROR: Unable to allocate memory for new device tree.\r\n"
                                       : "ERROR: Exit boot services failed.\r\n"),
                std::string::npos)
          << console;
    } else {
      // ExitBootServices itself: nothing more is called or printed; the
      // tree, the first map and the final map stay.
      EXPECT_EQ(status, EFI_LOAD_ERROR);
      EXPECT_EQ(console, exiting);
      EXPECT_EQ(fw.ledger().pool.size(), 2u);
      EXPECT_EQ(fw.ledger().pages.size(), 1u);
      EXPECT_EQ(fw.calls().size(), i + 1);
    }
    report_violations();
  }
}

// --- leaving boot services ---------------------------------------------------------------

TEST_F(Handoff, OutdatedMapKeyRefetchesIntoTheSameBufferOnce) {
  // Between the fetch and the exit a runtime region appears.
  fw.before_call = [&](const fake::Call &c) {
    if (c.service == "ExitBootServices" && fw.count_of("ExitBootServices") == 1) {
      std::vector<Region> regions = board_map();
      regions.insert(regions.begin(), Region{EfiRuntimeServicesData, 0x3e000000, 2,
                                              EFI_MEMORY_WB | EFI_MEMORY_RUNTIME});
      fw.set_memory_map(regions);
    }
  };
  ASSERT_EQ(run(), EFI_SUCCESS);
  ASSERT_EQ(fw.count_of("ExitBootServices"), 2u);
  const std::vector<fake::Call> maps = fw.calls_of("GetMemoryMap");
  const std::vector<fake::Call> pools = fw.calls_of("AllocatePool");
  const fake::Call &final_fetch = maps[maps.size() - 2];
  const fake::Call &refetch = maps.back();
  EXPECT_EQ(refetch.args[1], final_fetch.args[1]);  // same buffer
  EXPECT_EQ(refetch.args[0], pools.back().args[1]);  // offered at its capacity
  EXPECT_EQ(fw.count_of("AllocatePool"), 2u);        // no new buffer

  const final_map m = map_of_tree();
  EXPECT_EQ(m.size, fw.memory_map().size() * fw.descriptor_size());
  EXPECT_EQ(m.at(0)->PhysicalStart, 0x3e000000u);
  // The virtual map holds the second run's copies only.
  ASSERT_EQ(fw.virtual_map_calls().size(), 1u);
  EXPECT_EQ(fw.virtual_map_calls()[0].size(), (board_runtime_regions + 1) * fw.descriptor_size());
  EXPECT_EQ(fw.console_text(), exiting);
}

TEST_F(Handoff, OutdatedMapKeyTwiceFailsWithoutAThirdAttempt) {
  fw.fail_service("ExitBootServices", 0, EFI_INVALID_PARAMETER);
  fw.fail_service("ExitBootServices", 1, EFI_INVALID_PARAMETER);
  EXPECT_EQ(run(), EFI_LOAD_ERROR);
  EXPECT_EQ(fw.count_of("ExitBootServices"), 2u);
  EXPECT_EQ(fw.service_sequence().back(), "ExitBootServices");
  EXPECT_EQ(fw.console_text(), exiting);
  EXPECT_EQ(fw.ledger().pool.size(), 2u);
}

// Refusals inside the exit. Before ExitBootServices is called (the first
// callback refuses a final map whose runtime descriptors do not fit the first
// map's buffer) everything is given back: the final map, the tree, the first
// map. After it (the retry's fetch refused, or its answer unwalkable) nothing
// more is called or printed and every buffer stays.
TEST_F(Handoff, ExitRefusalsGiveBackWhatTheyMay) {
  enum Where { first_callback, retry_fetch_refused, retry_narrow_descriptors, retry_map_past_buffer };
  struct Case {
    const char *name;
    Where where;
  };
  const Case cases[] = {
      {"more runtime descriptors than the first buffer holds", first_callback},
      {"second GetMemoryMap refused", retry_fetch_refused},
      {"second map of descriptors narrower than their fields", retry_narrow_descriptors},
      {"second map larger than its buffer", retry_map_past_buffer},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.where == first_callback) {
      // The first map has 4 descriptors and a buffer of 1280 bytes (26 of 48);
      // by the final map's fetch 40 runtime regions have appeared.
      fw.before_call = [&](const fake::Call &call) {
        if (call.service != "AllocatePool" || fw.count_of("AllocatePool") != 2) return;
        std::vector<Region> regions = board_map();
        for (uint32_t i = 0; i < 40; ++i)
          regions.insert(regions.begin(), Region{EfiRuntimeServicesData, 0x30000000u + i * 0x2000, 1,
                                                  EFI_MEMORY_WB | EFI_MEMORY_RUNTIME});
        fw.set_memory_map(regions);
      };
    } else {
      fw.fail_service("ExitBootServices", 0, EFI_INVALID_PARAMETER);
      if (c.where == retry_fetch_refused) fw.fail_service("GetMemoryMap", 2, EFI_DEVICE_ERROR);
      fw.before_call = [&](const fake::Call &call) {
        if (call.service != "ExitBootServices") return;
        if (c.where == retry_narrow_descriptors) fw.set_descriptor_size(32);
        if (c.where == retry_map_past_buffer) fw.set_map_size_excess(0x10000);
      };
    }
    EXPECT_EQ(run(), EFI_LOAD_ERROR);
    const fake::Ledger ledger = fw.ledger();
    if (c.where == first_callback) {
      EXPECT_EQ(fw.count_of("ExitBootServices"), 0u);
      EXPECT_EQ(fw.console_text(), std::string(exiting) + "EFI stub: ERROR: Exit boot services failed.\r\n");
      EXPECT_TRUE(ledger.empty()) << fake::describe(ledger);
      EXPECT_EQ(fw.count_of("FreePool"), 3u);  // the final fetch's growth step, the final map, the first map
    } else {
      EXPECT_EQ(fw.count_of("ExitBootServices"), 1u);
      EXPECT_EQ(fw.service_sequence().back(), "GetMemoryMap");
      EXPECT_EQ(fw.console_text(), exiting);
      EXPECT_EQ(ledger.pool.size(), 2u) << fake::describe(ledger);
      EXPECT_EQ(ledger.pages, (std::vector<fake::PageRun>{{tree, 512, EfiLoaderData}}));
    }
    EXPECT_TRUE(fw.virtual_map_calls().empty());
  }
}

// A firmware that reports a map size that is not a whole number of
// descriptors: the part of a descriptor at its end (pool bytes 0xa5, whose
// attribute looks like a runtime region's) is no descriptor; it is neither
// handed to SetVirtualAddressMap nor written when that call fails.
TEST_F(Handoff, TrailingPartOfADescriptorIsNotWalked) {
  for (bool set_fails : {false, true}) {
    SCOPED_TRACE(set_fails ? "SetVirtualAddressMap refused" : "SetVirtualAddressMap accepted");
    fresh();
    constexpr uint32_t part = 36;
    fw.set_map_size_excess(part);
    if (set_fails) fw.fail_service("SetVirtualAddressMap", 0, EFI_UNSUPPORTED);
    ASSERT_EQ(run(), EFI_SUCCESS);
    const final_map m = map_of_tree();
    EXPECT_EQ(m.size, fw.memory_map().size() * fw.descriptor_size() + part);
    ASSERT_EQ(fw.calls_of("SetVirtualAddressMap").size(), 1u);
    EXPECT_EQ(fw.calls_of("SetVirtualAddressMap")[0].args[0], board_runtime_regions * fw.descriptor_size());
    const uint8_t *tail = m.bytes + m.count() * m.descriptor_size;
    EXPECT_EQ(std::vector<uint8_t>(tail, tail + part), std::vector<uint8_t>(part, 0xa5));
  }
}

TEST_F(Handoff, VirtualMapFollowsTheOptionsAndTheProperties) {
  struct Case {
    const char *name;
    uint8_t skip, non_executable;
    bool runtime_regions;
    bool set_called;
    bool identity;
  };
  const Case cases[] = {
      {"packed virtual addresses", 0, 0, true, true, false},
      {"novamap", 1, 0, true, false, true},
      {"novamap wins over non-executable data", 1, 1, true, false, true},
      {"non-executable runtime data", 0, 1, true, true, true},
      {"no runtime regions", 0, 0, false, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (!c.runtime_regions) fw.set_memory_map({{EfiConventionalMemory, 0x40800000, 0x1000}});
    skip_virtual_map = c.skip;
    runtime_data_non_executable = c.non_executable;
    ASSERT_EQ(run(), EFI_SUCCESS);
    const final_map m = map_of_tree();
    std::vector<uint8_t> runtime_copies;
    for (uint32_t d = 0; d < m.count(); ++d) {
      const EFI_MEMORY_DESCRIPTOR *e = m.at(d);
      if (!(e->Attribute & EFI_MEMORY_RUNTIME)) continue;
      if (c.identity) EXPECT_EQ(e->VirtualStart, e->PhysicalStart);
      else EXPECT_GE(e->VirtualStart, runtime_va_origin);
      const uint8_t *b = reinterpret_cast<const uint8_t *>(e);
      runtime_copies.insert(runtime_copies.end(), b, b + m.descriptor_size);
    }
    ASSERT_EQ(fw.virtual_map_calls().size(), c.set_called ? 1u : 0u);
    if (c.set_called) {
      // The firmware receives exactly the runtime descriptors of the final
      // map, whole, as the kernel finds them.
      EXPECT_EQ(fw.virtual_map_calls()[0], runtime_copies);
      const fake::Call set = fw.calls_of("SetVirtualAddressMap")[0];
      EXPECT_EQ(set.args[1], fw.descriptor_size());
      EXPECT_EQ(set.args[2], EFI_MEMORY_DESCRIPTOR_VERSION);
    }
  }
}

TEST_F(Handoff, PciBusMasteringStopsBeforeTheFinalMapWhenAsked) {
  for (uint8_t quiesce : {0, 1}) {
    SCOPED_TRACE(int(quiesce));
    fresh();
    quiesce_pci_before_exit = quiesce;
    ASSERT_EQ(run(), EFI_SUCCESS);
    const std::vector<std::string> seq = fw.service_sequence();
    const auto pci = std::find(seq.begin(), seq.end(), "LocateHandle");
    EXPECT_EQ(pci != seq.end(), quiesce == 1);
    if (pci != seq.end()) {
      // After the tree's pages, before the final map's buffer.
      EXPECT_LT(std::find(seq.begin(), seq.end(), "AllocatePages"), pci);
      EXPECT_EQ(std::find(pci, seq.end(), "AllocatePool") != seq.end(), true);
    }
  }
}

// --- the callback and the virtual addresses ------------------------------------------------

struct Descriptor {
  uint32_t type;
  uint64_t physical, pages;
  bool runtime;
};

// A map of 48-byte descriptors whose tails and VirtualStart hold marks.
std::vector<uint8_t> map_bytes(const std::vector<Descriptor> &ds, uint32_t stride) {
  std::vector<uint8_t> bytes(ds.size() * stride);
  for (size_t i = 0; i < ds.size(); ++i) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = ds[i].type;
    d.PhysicalStart = ds[i].physical;
    d.VirtualStart = 0x7777;
    d.NumberOfPages = ds[i].pages;
    d.Attribute = EFI_MEMORY_WB | (ds[i].runtime ? EFI_MEMORY_RUNTIME : 0);
    std::memcpy(&bytes[i * stride], &d, sizeof d);
    std::memset(&bytes[i * stride + sizeof d], 0x30 + int(i), stride - sizeof d);
  }
  return bytes;
}

const std::vector<Descriptor> runtime_layout = {
    {EfiRuntimeServicesCode, 0x3f000000, 16, true},
    {EfiConventionalMemory, 0x3f100000, 16, false},
    {EfiRuntimeServicesData, 0x3f201000, 3, true},
    {EfiRuntimeServicesData, 0x40000000, 1024, true},   // 2 MiB-aligned, 4 MiB long
    {EfiRuntimeServicesData, 0x40400000, 1, true},      // base already aligned
    {EfiRuntimeServicesCode, 0x41010000, 512, true},    // 2 MiB long, start not 2 MiB-aligned
    {EfiRuntimeServicesData, 0x41200000, 16, true},     // 2 MiB-aligned, short
    {EfiRuntimeServicesData, 0x41305000, 0x1ff, true},  // over 2 MiB with its offset, unaligned
    {EfiRuntimeServicesData, 0x43000000, 1, true},      // placed after the offset and length above
    {EfiRuntimeServicesCode, 0x44000000, 512, true},    // exactly 2 MiB, 2 MiB-aligned
};
// VirtualStart of each descriptor when packed (0x7777: not a runtime one).
const uint64_t packed_addresses[] = {0x20000000, 0x7777,     0x20011000, 0x20200000, 0x20600000,
                                     0x20610000, 0x20810000, 0x20825000, 0x20a30000, 0x20c00000};

TEST(RuntimeVirtualAddresses, PackedIdentityOrSkipped) {
  constexpr uint32_t stride = 48;
  struct Case {
    const char *name;
    uint8_t skip, non_executable;
  };
  for (const Case &c : {Case{"packed", 0, 0}, Case{"identity", 0, 1}, Case{"skipped", 1, 0}}) {
    SCOPED_TRACE(c.name);
    skip_virtual_map = c.skip;
    runtime_data_non_executable = c.non_executable;
    std::vector<uint8_t> map = map_bytes(runtime_layout, stride);
    std::vector<uint8_t> copies(map.size() + stride, 0xcc);
    uint32_t count = 0;
    // Twice over the same map: every run starts again from the origin.
    for (int run = 0; run < 2; ++run) {
      count = 0;
      assign_runtime_virtual_addresses(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()),
                                       static_cast<uint32_t>(map.size()), stride,
                                       reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(copies.data()), &count);
    }
    std::vector<uint8_t> expected_copies;
    for (size_t i = 0; i < runtime_layout.size(); ++i) {
      const auto *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(&map[i * stride]);
      uint64_t expected = packed_addresses[i];
      if (runtime_layout[i].runtime && (c.skip || c.non_executable)) expected = runtime_layout[i].physical;
      EXPECT_EQ(d->VirtualStart, expected) << i;
      if (runtime_layout[i].runtime)
        expected_copies.insert(expected_copies.end(), map.begin() + i * stride, map.begin() + (i + 1) * stride);
    }
    if (c.skip) expected_copies.clear();
    EXPECT_EQ(count, expected_copies.size() / stride);
    EXPECT_EQ(std::vector<uint8_t>(copies.begin(), copies.begin() + expected_copies.size()), expected_copies);
    EXPECT_EQ(copies[expected_copies.size()], 0xcc);  // nothing past the copies
  }
  skip_virtual_map = 0;
  runtime_data_non_executable = 0;
}

TEST(FinalMapCallback, RecountsEachRunAndRefusesWhatCannotBeDone) {
  constexpr uint32_t stride = 48;
  alignas(8) static uint8_t tree_buffer[4096];
  ASSERT_EQ(fdt_create_empty_tree(tree_buffer, sizeof tree_buffer), 0);
  const int chosen = fdt_add_subnode(tree_buffer, 0, "chosen");
  ASSERT_GE(chosen, 0);
  const uint8_t ff[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  ASSERT_EQ(fdt_setprop(tree_buffer, chosen, "orvik,uefi-mmap-start", ff, 8), 0);
  ASSERT_EQ(fdt_setprop(tree_buffer, chosen, "orvik,uefi-mmap-size", ff, 4), 0);
  ASSERT_EQ(fdt_setprop(tree_buffer, chosen, "orvik,uefi-mmap-desc-size", ff, 4), 0);
  ASSERT_EQ(fdt_setprop(tree_buffer, chosen, "orvik,uefi-mmap-desc-ver", ff, 4), 0);

  std::vector<uint8_t> map = map_bytes(runtime_layout, stride);
  const uint32_t whole = static_cast<uint32_t>(map.size());
  // After the descriptors, bytes whose attribute would look like a runtime
  // region's, were they read as a descriptor.
  constexpr uint32_t part = 36;
  map.resize(whole + stride, 0xa5);
  EFI_MEMORY_DESCRIPTOR *map_pointer = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data());
  uint32_t map_size = whole, desc_size = stride, version = 1, key = 9, capacity = 0;
  const memory_map_request request = {&map_pointer, &map_size, &desc_size, &version, &key, &capacity};
  std::vector<uint8_t> copies(map.size(), 0);
  uint32_t entries = 99;
  const uint32_t runtime = 9;

  struct Case {
    const char *name;
    uint32_t capacity;
    bool chosen_present;
    EFI_STATUS result;
    uint32_t trailing = 0;  // bytes of a part descriptor counted in the map size
  };
  const Case cases[] = {
      {"fits exactly", runtime * stride, true, EFI_SUCCESS},
      {"fits exactly, part of a descriptor after it", runtime * stride, true, EFI_SUCCESS, part},
      {"one descriptor short of room", runtime * stride - 1, true, EFI_LOAD_ERROR},
      {"no /chosen", runtime * stride, false, EFI_LOAD_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    map_size = whole + c.trailing;
    alignas(8) static uint8_t tree[4096];
    std::memcpy(tree, tree_buffer, sizeof tree);
    if (!c.chosen_present) {
      alignas(8) static uint8_t bare[512];
      ASSERT_EQ(fdt_create_empty_tree(bare, sizeof bare), 0);
      std::memcpy(tree, bare, sizeof bare);
    }
    std::fill(copies.begin(), copies.end(), 0);
    exit_callback_context context = {reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(copies.data()), &entries, tree,
                                     c.capacity};
    const uint32_t size_before = fdt_totalsize(tree);
    for (int run = 0; run < 2; ++run) EXPECT_EQ(final_map_callback(request, &context), c.result);
    EXPECT_EQ(fdt_totalsize(tree), size_before);
    if (c.result != EFI_SUCCESS) continue;
    EXPECT_EQ(entries, runtime);  // not twice as many: each run counts its own copies
    EXPECT_EQ(prop(tree, "/chosen", "orvik,uefi-mmap-start"), be64(address_of(map.data())));
    EXPECT_EQ(prop(tree, "/chosen", "orvik,uefi-mmap-size"), be32(map_size));
    EXPECT_EQ(prop(tree, "/chosen", "orvik,uefi-mmap-desc-size"), be32(stride));
    EXPECT_EQ(prop(tree, "/chosen", "orvik,uefi-mmap-desc-ver"), be32(1));
  }
}

}  // namespace
