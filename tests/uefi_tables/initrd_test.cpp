// Initial RAM disk through Load File 2 on the vendor media device path.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_boot_sources.h"
#include "tests/fake_firmware/fixture.h"
#include "uefi/console/console.h"
#include "uefi/tables/initrd.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Preset in the outputs to tell "left alone" on an error from 0, which is written when the boot
// goes on without a disk.
constexpr uint32_t untouched = 0xdeadbeef;
constexpr uint32_t ceiling = 0x48000000;
const char *const loaded_message = "EFI stub: Loaded initrd from ORVIK_EFI_INITRD_MEDIA_GUID device path\r\n";

// Byte i is i * 7 + 3 modulo 256, so 3, 10, 17 and so on. As 7 is odd, the values repeat only
// after 256 bytes, and a copy that starts a few bytes off shows.
Bytes disk_of(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

uint64_t path_start() { return reinterpret_cast<uintptr_t>(&loadfile2_lookup_path); }

// A test calls fresh(), may change how the device answers, calls request(), and then compares the
// three outputs, the console text and the ledger of what is still allocated. The outputs are
// members, so they carry over between cases of one test until fresh() presets them again.
class Initrd : public FirmwareTest {
 protected:
  std::unique_ptr<fake::LoadFile2> device;
  uint32_t address = untouched, size = untouched, block = untouched;

  void SetUp() override {
    FirmwareTest::SetUp();
    // The success message is of level 6, so a threshold of 7 lets it through and an empty console
    // really means that nothing was reported.
    log_threshold = 7;
  }
  void TearDown() override {
    device.reset();
    FirmwareTest::TearDown();
  }
  // A fresh firmware with the disk on the initrd path (or none).
  void fresh(size_t disk_size, bool with_device = true) {
    // The old device was built on the old firmware, so it goes before that firmware is renewed.
    // TearDown keeps the same order.
    device.reset();
    renew_firmware();
    address = untouched;
    size = untouched;
    block = untouched;
    if (with_device)
      device = std::make_unique<fake::LoadFile2>(fw, fake::vendor_media_path(ORVIK_EFI_INITRD_MEDIA_GUID),
                                                 disk_of(disk_size));
  }
  EFI_STATUS request() { return request_initrd_from_firmware(&address, &size, ceiling, &block); }
};

TEST(InitrdPath, Bytes) {
  const uint8_t expected[24] = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
  // The sizes are asserted first, since memcmp reads 24 bytes from both sides and would run past
  // the end of a shorter path.
  ASSERT_EQ(sizeof loadfile2_lookup_path, sizeof expected);
  EXPECT_EQ(std::memcmp(&loadfile2_lookup_path, expected, sizeof expected), 0);
}

TEST_F(Initrd, LoadsTheDiskBelowTheCeiling) {
  struct Case {
    const char *name;
    size_t disk;
    uint32_t pages;
  };
  // Pages are the disk size divided by 4096, rounded up: 5000 bytes need 8192, so two pages, while
  // 4096 bytes must not spill into a second one.
  const Case cases[] = {{"5000 bytes take two pages", 5000, 2}, {"one page exactly", 4096, 1}, {"one byte", 1, 1}};
  for (const Case &c : cases) {
    fresh(c.disk);
    ASSERT_EQ(request(), EFI_SUCCESS) << c.name;
    EXPECT_EQ(size, c.disk) << c.name;
    EXPECT_EQ(block, c.disk) << c.name;
    EXPECT_EQ(fw.console_text(), loaded_message) << c.name;
    const fake::Ledger ledger = fw.ledger();
    ASSERT_EQ(ledger.pages.size(), 1u) << c.name;
    // The pages at the returned address must be the only allocation left after success; they stay
    // allocated because they hold the disk.
    EXPECT_EQ(ledger.pages[0], (fake::PageRun{address, c.pages, EfiLoaderData})) << c.name;
    EXPECT_TRUE(ledger.pool.empty()) << c.name;
    // The ceiling is the highest address the block may use, so its end, one past the last byte,
    // may be at most ceiling + 1. The sum is made in 64 bits so that it cannot wrap.
    EXPECT_LE(uint64_t{address} + c.pages * 4096, uint64_t{ceiling} + 1) << c.name;
    EXPECT_EQ(Bytes(static_cast<const uint8_t *>(pointer_to(address)), static_cast<const uint8_t *>(pointer_to(address)) + c.disk),
              disk_of(c.disk))
        << c.name;
    // The first LoadFile asks for the size, which must be known before pages are allocated; the
    // second fills them. Console output does not appear in this sequence, although the message was
    // printed.
    EXPECT_EQ(fw.service_sequence(), (std::vector<std::string>{"LocateDevicePath", "HandleProtocol", "LoadFile2.LoadFile",
                                                                "AllocatePages", "LoadFile2.LoadFile"}))
        << c.name;
    const auto allocation = fw.calls_of("AllocatePages")[0];
    EXPECT_EQ(allocation.args[0], AllocateMaxAddress) << c.name;
    EXPECT_EQ(allocation.args[1], EfiLoaderData) << c.name;
  }
}

// The size kept is what the transfer reports, as long as it lies within the
// block; the block keeps the size it was allocated for. A report beyond the
// block is a failed transfer.
TEST_F(Initrd, SizeIsWhatTheTransferReportsWithinTheBlock) {
  // The limit is the 5000 bytes asked for, not the two pages behind them: 5001 and 8192 would
  // still fit into the pages but are refused. A report of 0 is within the block and is kept as
  // size 0.
  for (uint32_t reported : {4321u, 5000u, 0u, 5001u, 8192u, 0x100000u}) {
    SCOPED_TRACE(reported);
    fresh(5000);
    device->reported_size = reported;
    const EFI_STATUS status = request();
    if (reported <= 5000) {
      ASSERT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(size, reported);
      EXPECT_EQ(block, 5000u);
      EXPECT_EQ(fw.ledger().pages, (std::vector<fake::PageRun>{{address, 2, EfiLoaderData}}));
      EXPECT_EQ(fw.console_text(), loaded_message);
      continue;
    }
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    EXPECT_EQ(address, untouched);
    EXPECT_EQ(size, untouched);
    EXPECT_EQ(block, untouched);
    EXPECT_TRUE(fw.ledger().empty()) << fake::describe(fw.ledger());
    ASSERT_EQ(fw.count_of("FreePages"), 1u);
    // The page count comes from the 5000 bytes allocated for. Taken from a report of 0x100000, it
    // would be 256 pages instead of 2.
    EXPECT_EQ(fw.calls_of("FreePages")[0].args[1], 2u);
    EXPECT_EQ(fw.console_text(), "");
  }
}

// Both LoadFile calls get the remainder that LocateDevicePath left: past the
// vendor node for a device on that node, the whole path for a device whose
// own path is empty (it matches no node).
TEST_F(Initrd, LoadFileGetsTheRemainingPath) {
  struct Case {
    const char *name;
    Bytes device_path;
    uint64_t offset;
  };
  // The vendor node is 20 bytes long, so a device matching it leaves only the end node, at offset
  // 20. With nothing matched, the remainder starts at offset 0.
  const Case cases[] = {
      {"device on the vendor node", fake::vendor_media_path(ORVIK_EFI_INITRD_MEDIA_GUID), 20},
      {"device with an empty path", Bytes{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}, 0},
  };
  for (const Case &c : cases) {
    fresh(0, false);
    device = std::make_unique<fake::LoadFile2>(fw, c.device_path, disk_of(100));
    ASSERT_EQ(request(), EFI_SUCCESS) << c.name;
    // Two equal entries: the size query and the transfer must name the same remaining path.
    EXPECT_EQ(device->file_paths, (std::vector<uint64_t>{path_start() + c.offset, path_start() + c.offset})) << c.name;
    const auto calls = fw.calls_of("LoadFile2.LoadFile");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args[2], 0u) << c.name;  // BootPolicy FALSE
    EXPECT_EQ(calls[0].args[4], 0u) << c.name;  // no buffer for the size query
    EXPECT_EQ(calls[1].args[4], address) << c.name;
  }
}

TEST_F(Initrd, NoDiskOnThePath) {
  struct Case {
    const char *name;
    bool device;
    Bytes other_path;  // a Load File 2 device elsewhere
  };
  // Differs from the initrd GUID only in its last byte, 0x69 instead of 0x68, so a comparison of
  // less than the whole GUID would show.
  const EFI_GUID other = {0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x69}};
  const Case cases[] = {
      {"no Load File 2 device", false, {}},
      {"a device on another vendor path", false, fake::vendor_media_path(other)},
  };
  for (const Case &c : cases) {
    fresh(0, c.device);
    // Declared inside the loop so that the device is gone before the next fresh() renews the
    // firmware it was built on.
    std::unique_ptr<fake::LoadFile2> elsewhere;
    if (!c.other_path.empty()) elsewhere = std::make_unique<fake::LoadFile2>(fw, c.other_path, disk_of(10));
    EXPECT_EQ(request(), EFI_SUCCESS) << c.name;
    // A missing disk is a success with all three outputs set to 0, unlike an error, which leaves
    // them alone.
    EXPECT_EQ(address, 0u) << c.name;
    EXPECT_EQ(size, 0u) << c.name;
    EXPECT_EQ(block, 0u) << c.name;
    EXPECT_EQ(fw.console_text(), "") << c.name;
    EXPECT_TRUE(fw.ledger().empty()) << c.name;
    if (elsewhere) {
      EXPECT_TRUE(elsewhere->file_paths.empty()) << c.name;
    }
  }
}

// A size query without a buffer is properly answered with EFI_BUFFER_TOO_SMALL. Any of these other
// answers becomes EFI_LOAD_ERROR before pages are allocated; even EFI_NOT_FOUND does not count as
// "no disk" here, because a device was found.
TEST_F(Initrd, SizeQueryMustAskForABuffer) {
  for (EFI_STATUS answer : {EFI_SUCCESS, EFI_NOT_FOUND, EFI_DEVICE_ERROR}) {
    fresh(5000);
    device->query_status = answer;
    EXPECT_EQ(request(), EFI_LOAD_ERROR) << answer;
    EXPECT_EQ(address, untouched);
    EXPECT_EQ(size, untouched);
    EXPECT_EQ(fw.count_of("AllocatePages"), 0u);
    EXPECT_TRUE(fw.ledger().empty());
    EXPECT_EQ(fw.console_text(), "");
  }
}

// A failed transfer gives back the pages by the size they were allocated
// for, not by what the failed call left in the size.
TEST_F(Initrd, FailedTransferGivesThePagesBack) {
  // Counting pages from these leftovers would give 0, 1, 2 and 25; the right count is 2 each time.
  for (uint32_t left : {0u, 1u, 5000u, 100000u}) {
    fresh(5000);
    device->transfer_status = EFI_DEVICE_ERROR;
    device->size_after_failure = left;
    EXPECT_EQ(request(), EFI_LOAD_ERROR) << left;
    EXPECT_TRUE(fw.ledger().empty()) << left << "\n" << fake::describe(fw.ledger());
    EXPECT_EQ(address, untouched);
    EXPECT_EQ(size, untouched);
    EXPECT_EQ(block, untouched);
    ASSERT_EQ(fw.count_of("FreePages"), 1u);
    EXPECT_EQ(fw.calls_of("FreePages")[0].args[1], 2u) << left;
  }
}

TEST_F(Initrd, NoPagesBelowTheCeiling) {
  fresh(5000);
  // All of the fake's RAM lies above this ceiling: the firmware answers
  // EFI_NOT_FOUND, and the boot goes on without a disk.
  EXPECT_EQ(request_initrd_from_firmware(&address, &size, 0x20000000, &block), EFI_SUCCESS);
  EXPECT_EQ(fw.calls_of("AllocatePages").back().status, EFI_NOT_FOUND);
  // The size query had already answered 5000 when the allocation failed, yet the outputs must be
  // those of a missing disk.
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(block, 0u);
  EXPECT_TRUE(fw.ledger().empty());
  EXPECT_EQ(fw.console_text(), "");
}

// Each null place is refused before the first firmware call, and the places that were given keep
// their preset value.
TEST_F(Initrd, NullPlaces) {
  fresh(10);
  EXPECT_EQ(request_initrd_from_firmware(nullptr, &size, ceiling, &block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(request_initrd_from_firmware(&address, nullptr, ceiling, &block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(request_initrd_from_firmware(&address, &size, ceiling, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fw.calls().empty());
  EXPECT_EQ(size, untouched);
  EXPECT_EQ(address, untouched);
  EXPECT_EQ(block, untouched);
}

// Every call of a successful run failed in turn, with EFI_NOT_FOUND and with
// another error.
TEST_F(Initrd, FailureSweep) {
  fresh(5000);
  ASSERT_EQ(request(), EFI_SUCCESS);
  const std::vector<fake::Call> first_run = fw.calls();
  for (EFI_STATUS injected : {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES}) {
    // n is an index into the full call log of the successful run, so skipped OutputString entries
    // still count. A fresh run with the same disk repeats the calls up to n, which makes the
    // injected error hit the same service.
    for (size_t n = 0; n < first_run.size(); ++n) {
      const std::string service = first_run[n].service;
      if (service == "OutputString") continue;
      fresh(5000);
      fw.fail_call(n, injected);
      const EFI_STATUS status = request();
      const std::string context = service + " #" + std::to_string(n) + " failed with " + std::to_string(injected);
      // A failing LoadFile gives EFI_LOAD_ERROR whatever the injected status. For the other
      // services EFI_NOT_FOUND means no disk and so success, and another error comes back
      // unchanged: EFI_OUT_OF_RESOURCES from HandleProtocol is returned as it is.
      const EFI_STATUS expected = service == "LoadFile2.LoadFile" ? EFI_LOAD_ERROR
                                  : injected == EFI_NOT_FOUND     ? EFI_SUCCESS
                                                                  : injected;
      EXPECT_EQ(status, expected) << context;
      if (status == EFI_SUCCESS) {
        EXPECT_EQ(address, 0u) << context;
        EXPECT_EQ(size, 0u) << context;
        EXPECT_EQ(block, 0u) << context;
      } else {
        EXPECT_EQ(address, untouched) << context;
        EXPECT_EQ(size, untouched) << context;
        EXPECT_EQ(block, untouched) << context;
      }
      EXPECT_TRUE(fw.ledger().empty()) << context << "\n" << fake::describe(fw.ledger());
      EXPECT_EQ(fw.console_text(), "") << context;
    }
  }
}

TEST_F(Initrd, MessageIsLevelSix) {
  fresh(10);
  log_threshold = 6;
  ASSERT_EQ(request(), EFI_SUCCESS);
  // The disk is loaded all the same; the threshold of 6 silences only the message.
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(fw.console_text(), "");
}

}  // namespace
