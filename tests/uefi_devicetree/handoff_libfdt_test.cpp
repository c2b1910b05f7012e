// The trees that the hand-over builds, checked by Debian's libfdt
// (fdt_check_full, loaded apart with dlopen) and read back by dtc.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/fdt/fdt.h"
#include "tests/fake_firmware/fixture.h"
#include "tests/fdt/libfdt_oracle.h"
#include "uefi/console/console.h"
#include "uefi/devicetree/handoff.h"
#include "uefi/options/option_words.h"

namespace {

// A file that can't be opened gives the same empty vector as an empty file, so callers have to
// test for empty themselves.
std::vector<uint8_t> read_file(const std::string &path) {
  std::vector<uint8_t> bytes;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  uint8_t buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  return bytes;
}

// dtc's source form of a tree, or "" when dtc refuses it.
std::string dts_of(const void *tree, const std::string &name) {
  const std::string dir = ORVIK_DT_SCRATCH;
  // The result is not checked: if the directory is missing, the fopen of the .dtb below fails and
  // the function returns "".
  std::system(("mkdir -p " + dir).c_str());
  const std::string dtb = dir + "/" + name + ".dtb";
  const std::string dts = dir + "/" + name + ".dts";
  FILE *f = std::fopen(dtb.c_str(), "wb");
  if (!f) return "";
  // The length comes from the tree's own header, so the file ends where the tree says it does, not
  // at the end of the larger buffer around it.
  std::fwrite(tree, 1, fdt_totalsize(tree), f);
  std::fclose(f);
  if (std::system((std::string(ORVIK_DTC) + " -q -I dtb -O dts -o " + dts + " " + dtb).c_str()) != 0) return "";
  const std::vector<uint8_t> text = read_file(dts);
  return std::string(text.begin(), text.end());
}

class HandoffLibfdt : public FirmwareTest {
 protected:
  fdt_test::libfdt_oracle lib;
  void SetUp() override {
    FirmwareTest::SetUp();
    ASSERT_TRUE(lib.load());
    log_threshold = 7;
    fw.set_memory_map({{EfiRuntimeServicesData, 0x3f000000, 16, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
                       {EfiConventionalMemory, 0x40800000, (fake::page_area_end - 0x40800000u) / 4096}});
  }
  void TearDown() override {
    // TearDown also runs when the ASSERT in SetUp has failed, and then there may be no handle to
    // close.
    if (lib.handle) dlclose(lib.handle);
    FirmwareTest::TearDown();
  }
};

TEST_F(HandoffLibfdt, BuiltTreesPassTheFullCheckAndReadBack) {
  struct Case {
    // Also the stem of the scratch files and, unquoted, part of dtc's command line: keep it unique
    // and free of spaces and shell characters.
    const char *name;
    const char *fixture;  // nullptr: an empty tree
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"empty", nullptr, {"#address-cells = <0x02>;", "#size-cells = <0x02>;"}},
      {"with-chosen", "with-chosen.dtb", {"stdout-path = \"serial0:115200n8\";", "model = \"board with chosen\";"}},
      {"no-chosen", "no-chosen.dtb", {"compatible = \"arm,pl011\";"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    renew_firmware();
    // Set again after renew_firmware, so that each case starts from the map that SetUp gave the
    // first one.
    fw.set_memory_map({{EfiRuntimeServicesData, 0x3f000000, 16, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
                       {EfiConventionalMemory, 0x40800000, (fake::page_area_end - 0x40800000u) / 4096}});
    uint32_t given = 0, given_size = 0;
    if (c.fixture) {
      const std::vector<uint8_t> bytes = read_file(std::string(ORVIK_DT_FIXTURES) + "/" + c.fixture);
      // Catches a missing fixture here; otherwise the case would go on with a tree of no bytes.
      ASSERT_FALSE(bytes.empty());
      given = address_of(fw.firmware_copy(bytes.data(), static_cast<uint32_t>(bytes.size())));
      given_size = static_cast<uint32_t>(bytes.size());
    }
    uint32_t tree = 0;
    ASSERT_EQ(finalize_handoff(fw.image_handle(), &tree, 0x48000000, 0x200000, "console=ttyAMA0 earlycon", given,
                               given_size),
              EFI_SUCCESS);
    const void *t = pointer_to(tree);
    EXPECT_EQ(lib.check_full(t, fdt_totalsize(t)), 0);
    EXPECT_EQ(lib.num_mem_rsv(t), 0);

    const std::string dts = dts_of(t, c.name);
    ASSERT_NE(dts, "");
    std::vector<std::string> lines = c.lines;
    lines.push_back("bootargs = \"console=ttyAMA0 earlycon\";");
    // dtc prints a 64-bit property as two 32-bit cells, high half first. The end is start plus
    // size: 0x48000000 + 0x200000 = 0x48200000.
    lines.push_back("orvik,initrd-start = <0x00 0x48000000>;");
    lines.push_back("orvik,initrd-end = <0x00 0x48200000>;");
    char line[96];
    // dtc pads a cell to at least two hex digits (0x01), while %x does not pad. The two forms
    // agree only from 0x10 up, which holds for a descriptor size, as the structure alone takes 40
    // bytes.
    std::snprintf(line, sizeof line, "orvik,uefi-system-table = <0x00 0x%x>;", address_of(fw.system_table()));
    lines.push_back(line);
    std::snprintf(line, sizeof line, "orvik,uefi-mmap-size = <0x%x>;",
                  static_cast<unsigned>(fw.memory_map().size() * fw.descriptor_size()));
    lines.push_back(line);
    std::snprintf(line, sizeof line, "orvik,uefi-mmap-desc-size = <0x%x>;", fw.descriptor_size());
    lines.push_back(line);
    lines.push_back("orvik,uefi-mmap-desc-ver = <0x01>;");
    // A plain substring search over the whole source: it shows that the line exists, not which
    // node holds it.
    for (const std::string &l : lines) EXPECT_NE(dts.find(l), std::string::npos) << l << "\n" << dts;
    // The with-chosen fixture brings reservations of its own, so for that case this shows that
    // they were dropped from the copy.
    EXPECT_EQ(dts.find("/memreserve/"), std::string::npos) << dts;
  }
}

}  // namespace
