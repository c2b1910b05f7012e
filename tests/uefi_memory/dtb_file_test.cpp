// The device-tree file loader: the option word in the raw load options, the
// names it takes, the block that all files share, its growth and limits, and
// every failure undone.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_file_system.h"
#include "tests/fake_firmware/fixture.h"
#include "tests/fake_firmware/front_end_test.h"
#include "uefi/console/console.h"
#include "uefi/devicetree/dtb_file.h"

namespace {

using fake::PageRun;

const CHAR16 word[] = u"dtb=";

std::vector<uint8_t> bytes_of(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

class DtbFile : public FirmwareTest {
 protected:
  std::unique_ptr<fake::FakeFileSystem> files;

  void SetUp() override {
    FirmwareTest::SetUp();
    log_threshold = 7;
    fresh();
  }
  void TearDown() override {
    if (files) {
      EXPECT_EQ(files->open_handles(), 0u);
    }
    files.reset();
    log_threshold = 7;
    FirmwareTest::TearDown();
  }
  // A new firmware with a new, empty volume on the image's device.
  void fresh() {
    files.reset();
    renew_firmware();
    files = std::make_unique<fake::FakeFileSystem>(fw);
    files->install(fw.loaded_image()->DeviceHandle);
  }

  uint32_t addr = 0x11111111, size = 0x22222222;
  EFI_STATUS load(uint32_t soft = 0xffffffff, uint32_t hard = 0xffffffff) {
    addr = 0x11111111;
    size = 0x22222222;
    return load_files_named_by_option(fw.loaded_image(), word, 8, soft, hard, &addr, &size);
  }
  std::vector<uint8_t> block() const {
    const uint8_t *p = static_cast<const uint8_t *>(pointer_to(addr));
    return std::vector<uint8_t>(p, p + size);
  }
};

TEST_F(DtbFile, NoWordIsSuccessWithoutTheFileSystem) {
  for (const std::u16string &options :
       {std::u16string(), std::u16string(u"quiet"), std::u16string(u"quiet dtb="), std::u16string(u"dtb")}) {
    fresh();
    fw.set_load_options(options);
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(fw.calls().empty());
  }
  // No text at all, whatever size the firmware states beside it.
  for (uint32_t stated : {0u, 10u, 0x1000u}) {
    SCOPED_TRACE(stated);
    fresh();
    fw.set_load_options_bytes({}, true);
    fw.loaded_image()->LoadOptionsSize = stated;
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(fw.calls().empty());
  }
}

TEST_F(DtbFile, NullOutputsAreRefused) {
  fw.set_load_options(u"dtb=a");
  uint32_t cell = 0;
  EXPECT_EQ(load_files_named_by_option(fw.loaded_image(), word, 8, ~0u, ~0u, nullptr, &cell), EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_files_named_by_option(fw.loaded_image(), word, 8, ~0u, ~0u, &cell, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fw.calls().empty());
}

struct NameCase {
  const char *name;
  std::u16string options;
  std::vector<std::u16string> opened;  // every name exists on the volume
};

const std::u16string long_name(255, u'n');

const std::vector<NameCase> name_cases = {
    {"plain", u"dtb=board.dtb", {u"board.dtb"}},
    {"among other words", u"root=/dev/vda dtb=boot\\board.dtb quiet", {u"boot\\board.dtb"}},
    {"slashes become backslashes", u"dtb=boot/arm/board.dtb", {u"boot\\arm\\board.dtb"}},
    {"leading separators are skipped", u"dtb=\\/\\boot/board.dtb", {u"boot\\board.dtb"}},
    {"inside another word", u"xdtb=board.dtb", {u"board.dtb"}},
    {"inside quotes, the quote belongs to the name", u"\"dtb=board.dtb\"", {u"board.dtb\""}},
    {"carriage return stays in the name", u"dtb=board.dtb\r\nquiet", {u"board.dtb\r"}},
    {"tab stays in the name", u"dtb=board.dtb\tquiet", {u"board.dtb\tquiet"}},
    {"two names", u"dtb=a dtb=b", {u"a", u"b"}},
    {"the same name twice", u"dtb=a dtb=a", {u"a", u"a"}},
    {"a NUL ends a name, not the search", std::u16string(u"dtb=a\0dtb=b", 11), {u"a", u"b"}},
    {"a name of 300 units: 255, the rest is searched",
     u"dtb=" + long_name + u"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxdtb=b", {long_name, u"b"}},
};

TEST_F(DtbFile, NamesAreTakenFromTheRawOptions) {
  for (const NameCase &c : name_cases) {
    SCOPED_TRACE(c.name);
    fresh();
    fw.set_load_options(c.options);
    // Each distinct name its own bytes; a repeated name loads them again.
    std::map<std::u16string, std::vector<uint8_t>> contents;
    for (const std::u16string &n : c.opened)
      if (!contents.count(n)) contents[n] = bytes_of(100 + 50 * contents.size(), static_cast<uint8_t>(contents.size()));
    for (const auto &[n, b] : contents) files->add_file(n, b);
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(files->opened_names(), c.opened);
    // The files, back to back, in one block of whole pages.
    std::vector<uint8_t> expected;
    for (const std::u16string &n : c.opened) expected.insert(expected.end(), contents[n].begin(), contents[n].end());
    const size_t total = expected.size();
    EXPECT_EQ(size, total);
    EXPECT_EQ(block(), expected);
    EXPECT_EQ(fw.ledger(), (fake::Ledger{{}, {{addr, (total + 4095) / 4096, EfiLoaderData}}}));
    EXPECT_EQ(fw.console_text(), "");
    // The volume is opened once for all names.
    EXPECT_EQ(fw.count_of("OpenVolume"), 1u);
  }
}

TEST_F(DtbFile, BlockGrowsOnlyWhenThePagesRunOut) {
  fw.set_load_options(u"dtb=a dtb=b dtb=c");
  files->add_file(u"a", bytes_of(3000, 1));
  files->add_file(u"b", bytes_of(1000, 2));
  files->add_file(u"c", bytes_of(200, 3));
  ASSERT_EQ(load(), EFI_SUCCESS);
  const std::vector<fake::Call> allocations = fw.calls_of("AllocatePages");
  ASSERT_EQ(allocations.size(), 2u);
  EXPECT_EQ(allocations[0].args[2], 1u);
  EXPECT_EQ(allocations[1].args[2], 2u);
  // b went straight into the first page, right after a.
  const std::vector<fake::Call> reads = fw.calls_of("File.Read");
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[1].args[1] - reads[0].args[1], 3000u);
  // The first block was released (1 page), all 4000 bytes moved before c.
  const std::vector<fake::Call> frees = fw.calls_of("FreePages");
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(frees[0].args, (std::vector<uint64_t>{reads[0].args[1], 1}));
  EXPECT_EQ(reads[2].args[1], addr + 4000u);
  std::vector<uint8_t> expected = bytes_of(3000, 1);
  for (auto part : {bytes_of(1000, 2), bytes_of(200, 3)}) expected.insert(expected.end(), part.begin(), part.end());
  EXPECT_EQ(size, 4200u);
  EXPECT_EQ(block(), expected);
  EXPECT_EQ(fw.ledger(), (fake::Ledger{{}, {{addr, 2, EfiLoaderData}}}));
}

TEST_F(DtbFile, ShortReadsAreRepeatedUntilTheFileIsIn) {
  fw.set_load_options(u"dtb=a");
  files->add_file(u"a", bytes_of(1000, 9));
  files->read_chunk = 300;
  ASSERT_EQ(load(), EFI_SUCCESS);
  const std::vector<fake::Call> reads = fw.calls_of("File.Read");
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[0].args[0], 1000u);  // asks for everything still missing
  EXPECT_EQ(reads[3].args[0], 100u);
  EXPECT_EQ(block(), bytes_of(1000, 9));
}

TEST_F(DtbFile, EmptyFileAllocatesNothing) {
  fw.set_load_options(u"dtb=empty");
  files->add_file(u"empty", {});
  ASSERT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(addr, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(fw.count_of("AllocatePages"), 0u);
  EXPECT_EQ(fw.count_of("File.Close"), 2u);  // the file and the volume
}

struct LimitCase {
  const char *name;
  uint32_t soft, hard;
  EFI_STATUS first_failure;  // of the first AllocatePages, or success
  EFI_STATUS status;
  std::vector<uint64_t> ceilings;  // of every AllocatePages
};

const LimitCase limit_cases[] = {
    {"soft below hard is tried first", 0x4fffffff, 0xffffffff, EFI_SUCCESS, EFI_SUCCESS, {0x4fffffff}},
    {"exhaustion below soft retries below hard", 0x4fffffff, 0xffffffff, EFI_OUT_OF_RESOURCES, EFI_SUCCESS,
     {0x4fffffff, 0xffffffff}},
    {"any other failure below soft is final", 0x4fffffff, 0xffffffff, EFI_NOT_FOUND, EFI_NOT_FOUND, {0x4fffffff}},
    {"soft not below hard: hard alone", 0xffffffff, 0x4fffffff, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
     {0x4fffffff}},
    {"equal limits: one attempt", 0x4fffffff, 0x4fffffff, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, {0x4fffffff}},
};

TEST_F(DtbFile, SoftAndHardLimits) {
  for (const LimitCase &c : limit_cases) {
    SCOPED_TRACE(c.name);
    fresh();
    fw.set_load_options(u"dtb=a");
    files->add_file(u"a", bytes_of(10, 1));
    if (c.first_failure != EFI_SUCCESS) fw.fail_service("AllocatePages", 0, c.first_failure);
    EXPECT_EQ(load(c.soft, c.hard), c.status);
    std::vector<uint64_t> ceilings;
    for (const fake::Call &a : fw.calls_of("AllocatePages")) ceilings.push_back(a.args[3]);
    EXPECT_EQ(ceilings, c.ceilings);
    if (c.status == EFI_SUCCESS) {
      EXPECT_LE(uint64_t{addr} + 4095, ceilings.back());
      EXPECT_EQ(block(), bytes_of(10, 1));
    } else {
      EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to allocate memory for files\r\n");
      EXPECT_TRUE(fw.ledger().empty());
    }
  }
}

// Every call of a two-file load failed in turn (the second file makes the
// block grow): the failing step's message, its status, the outputs not
// written, every handle closed and nothing left allocated.
TEST_F(DtbFile, FailureSweep) {
  auto prepare = [&] {
    fresh();
    fw.set_load_options(u"dtb=a dtb=b");
    files->add_file(u"a", bytes_of(3000, 1));
    files->add_file(u"b", bytes_of(2000, 2));
    fw.clear_calls();
  };
  prepare();
  ASSERT_EQ(load(), EFI_SUCCESS);
  const std::vector<std::string> sequence = fw.service_sequence();
  const std::vector<std::string> expected = {
      "HandleProtocol", "OpenVolume",    "File.Open",     "File.GetInfo", "AllocatePages", "File.Read",
      "File.Close",     "File.Open",     "File.GetInfo",  "AllocatePages", "FreePages",    "File.Read",
      "File.Close",     "File.Close"};
  ASSERT_EQ(sequence, expected);
  const std::map<std::string, std::string> messages = {
      {"HandleProtocol", "ERROR: Failed to handle fs_proto"},
      {"OpenVolume", "ERROR: Failed to open volume"},
      {"File.Open", "ERROR: Failed to open file: "},
      {"File.GetInfo", "ERROR: Failed to get file info"},
      {"AllocatePages", "ERROR: Failed to allocate memory for files"},
      {"File.Read", "ERROR: Failed to read file"},
  };
  // Every message is an error: "quiet" shows each too.
  for (const int32_t threshold : error_thresholds)
  for (size_t n = 0; n < sequence.size(); ++n) {
    SCOPED_TRACE(std::to_string(n) + ", threshold " + std::to_string(threshold));
    prepare();
    log_threshold = threshold;
    fw.fail_call(n, EFI_DEVICE_ERROR);
    const EFI_STATUS status = load();
    const std::string &failed = sequence[n];
    if (failed == "File.Close" || failed == "FreePages") {
      // Not looked at: the load stands (the firmware kept what it refused).
      EXPECT_EQ(status, EFI_SUCCESS);
      files.reset();
      continue;
    }
    EXPECT_EQ(status, EFI_DEVICE_ERROR) << failed;
    EXPECT_EQ(addr, 0x11111111u);
    EXPECT_EQ(size, 0x22222222u);
    EXPECT_TRUE(fw.ledger().empty()) << failed << ": " << fake::describe(fw.ledger());
    std::string message = "EFI stub: " + messages.at(failed);
    const bool second_file = n >= 7;
    if (failed == "File.Open") message += second_file ? "b" : "a";
    EXPECT_EQ(fw.console_text(), message + "\r\n");
    EXPECT_EQ(files->open_handles(), 0u);
    // The undoing, in order: the file (once opened), the volume (once
    // opened), then the block (once there is one: the first file's block
    // stays in place when the second's allocation fails).
    std::vector<std::string> undo;
    for (size_t k = n + 1; k < fw.calls().size(); ++k) {
      const fake::Call &c = fw.calls()[k];
      if (c.service == "File.Close") undo.push_back(c.args.at(0) == 1 ? "volume" : "file");
      if (c.service == "FreePages") undo.push_back("block");
    }
    std::vector<std::string> expected_undo;
    if (failed == "File.GetInfo" || failed == "AllocatePages" || failed == "File.Read") expected_undo.push_back("file");
    if (failed != "HandleProtocol" && failed != "OpenVolume") expected_undo.push_back("volume");
    if (failed == "File.Read" || second_file) expected_undo.push_back("block");
    EXPECT_EQ(undo, expected_undo) << failed;
  }
}

TEST_F(DtbFile, MissingFileReleasesEarlierFiles) {
  fw.set_load_options(u"dtb=a dtb=boot/missing.dtb");
  files->add_file(u"a", bytes_of(5000, 1));
  EXPECT_EQ(load(), EFI_NOT_FOUND);
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to open file: boot\\missing.dtb\r\n");
  EXPECT_TRUE(fw.ledger().empty());
  EXPECT_EQ(fw.calls_of("FreePages").at(0).args[1], 2u);
}

TEST_F(DtbFile, EmptyNameIsOpenedAsItIs) {
  fw.set_load_options(u"dtb= quiet");
  EXPECT_EQ(load(), EFI_NOT_FOUND);
  EXPECT_EQ(files->opened_names(), std::vector<std::u16string>{u""});
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to open file: \r\n");
}

// Files whose reported size, or the size a Read reports, cannot be trusted
// or counted.
struct SizeCase {
  const char *name;
  size_t bytes;
  uint64_t reported;
  EFI_STATUS status;
  const char *message;
  size_t allocations;
  uint32_t read_excess = 0;  // bytes a Read of b claims beyond what it brought
};

const SizeCase size_cases[] = {
    // The file ends before its reported size: a read that brings nothing.
    {"file shorter than reported", 100, 5000, EFI_END_OF_FILE, "ERROR: Failed to read file", 1},
    // Only a size whose pages fit in 32 bits can be loaded.
    {"size of 4 GiB or more", 100, 0x100000064ull, EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files", 0},
    {"pages past 4 GiB", 100, 0xfffff001ull, EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files", 0},
    // A Read that claims more than it was asked for has overrun the block.
    {"read reports more than asked", 5000, 5000, EFI_END_OF_FILE, "ERROR: Failed to read file", 1, 1},
};

TEST_F(DtbFile, UntrustworthySizesAreRefused) {
  for (const int32_t threshold : error_thresholds)
  for (const SizeCase &c : size_cases) {
    SCOPED_TRACE(std::string(c.name) + ", threshold " + std::to_string(threshold));
    fresh();
    log_threshold = threshold;
    fw.set_load_options(u"dtb=a dtb=b");
    files->add_file(u"a", bytes_of(10, 1));
    files->add_file(u"b", bytes_of(c.bytes, 2), c.reported);
    // a is read before the excess begins.
    if (c.read_excess != 0)
      fw.before_call = [&](const fake::Call &call) {
        if (call.service == "File.Read" && fw.count_of("File.Read") == 2) files->read_excess = c.read_excess;
      };
    EXPECT_EQ(load(), c.status);
    EXPECT_EQ(fw.console_text(), std::string("EFI stub: ") + c.message + "\r\n");
    EXPECT_EQ(fw.count_of("AllocatePages"), 1 + c.allocations);
    EXPECT_TRUE(fw.ledger().empty()) << fake::describe(fw.ledger());
    EXPECT_EQ(addr, 0x11111111u);
  }
}

}  // namespace
