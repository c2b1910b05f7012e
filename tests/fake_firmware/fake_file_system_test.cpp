// Self-test of the fake firmware's simple file system.
#include <cstring>
#include <vector>

#include "tests/fake_firmware/fake_file_system.h"
#include "tests/fake_firmware/fixture.h"

namespace {

// Opens the volume once per test, so each test starts with a valid root and with "HandleProtocol"
// and "OpenVolume" already in the call log. Closing root is left to the test body.
class FakeFiles : public FirmwareTest {
 protected:
  fake::FakeFileSystem files{fw};
  EFI_FILE_PROTOCOL *root = nullptr;

  void SetUp() override {
    FirmwareTest::SetUp();
    files.add_file(u"dir\\a.dtb", {1, 2, 3, 4, 5});
    files.install(fw.loaded_image()->DeviceHandle);
    void *interface = nullptr;
    ASSERT_EQ(boot_services()->HandleProtocol(fw.loaded_image()->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                              &interface),
              EFI_SUCCESS);
    ASSERT_EQ(interface, files.protocol());
    ASSERT_EQ(files.protocol()->OpenVolume(files.protocol(), &root), EFI_SUCCESS);
  }
};

TEST_F(FakeFiles, OpenInfoReadClose) {
  EFI_FILE_PROTOCOL *file = nullptr;
  EXPECT_EQ(root->Open(root, &file, u"dir\\A.dtb", EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  EXPECT_EQ(root->Open(root, &file, u"dir\\a.dtb", EFI_FILE_MODE_WRITE, 0), EFI_WRITE_PROTECTED);
  // Attributes are for a file being created: a read-only open with any is refused.
  EXPECT_EQ(root->Open(root, &file, u"dir\\a.dtb", EFI_FILE_MODE_READ, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(file, nullptr);
  ASSERT_EQ(root->Open(root, &file, u"dir\\a.dtb", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  EXPECT_EQ(files.opened_names(),
            (std::vector<std::u16string>{u"dir\\A.dtb", u"dir\\a.dtb", u"dir\\a.dtb", u"dir\\a.dtb"}));
  EXPECT_EQ(files.open_handles(), 2u);

  alignas(8) uint8_t info[200];
  UINTN info_size = 80;
  EXPECT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, info), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(info_size, 80u + 2 * 10);
  info_size = sizeof info;
  ASSERT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, info), EFI_SUCCESS);
  EFI_FILE_INFO header;
  std::memcpy(&header, info, sizeof header);
  EXPECT_EQ(header.FileSize, 5u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(info + 80)), u"dir\\a.dtb");

  files.read_chunk = 2;
  uint8_t out[8] = {};
  UINTN n = 8;
  ASSERT_EQ(file->Read(file, &n, out), EFI_SUCCESS);
  EXPECT_EQ(n, 2u);
  n = 8;
  ASSERT_EQ(file->Read(file, &n, out + 2), EFI_SUCCESS);
  n = 8;
  ASSERT_EQ(file->Read(file, &n, out + 4), EFI_SUCCESS);
  EXPECT_EQ(n, 1u);
  n = 8;
  ASSERT_EQ(file->Read(file, &n, out + 5), EFI_SUCCESS);
  EXPECT_EQ(n, 0u);  // end of file
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0}));

  EXPECT_EQ(file->Close(file), EFI_SUCCESS);
  EXPECT_EQ(root->Close(root), EFI_SUCCESS);
  EXPECT_EQ(files.open_handles(), 0u);
  EXPECT_EQ(fw.service_sequence(),
            (std::vector<std::string>{"HandleProtocol", "OpenVolume", "File.Open", "File.Open", "File.Open",
                                      "File.Open", "File.GetInfo", "File.GetInfo", "File.Read", "File.Read",
                                      "File.Read", "File.Read", "File.Close", "File.Close"}));
  // The two closes tell the file from the volume.
  const std::vector<fake::Call> closes = fw.calls_of("File.Close");
  EXPECT_EQ(closes[0].args, std::vector<uint64_t>{0});
  EXPECT_EQ(closes[1].args, std::vector<uint64_t>{1});
}

TEST_F(FakeFiles, ReportedSizeAndInjectionAndMisuse) {
  files.add_file(u"short", {7}, 4096);
  EFI_FILE_PROTOCOL *file = nullptr;
  // The index counts from 0 within "File.Open", so the first open fails and the second gets
  // through.
  fw.fail_service("File.Open", 0, EFI_DEVICE_ERROR);
  EXPECT_EQ(root->Open(root, &file, u"short", EFI_FILE_MODE_READ, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(file, nullptr);
  ASSERT_EQ(root->Open(root, &file, u"short", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  alignas(8) uint8_t info[200];
  UINTN info_size = sizeof info;
  ASSERT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, info), EFI_SUCCESS);
  EFI_FILE_INFO header;
  std::memcpy(&header, info, sizeof header);
  EXPECT_EQ(header.FileSize, 4096u);
  uint8_t out[16];
  UINTN n = 16;
  files.read_excess = 5;  // a Read that claims more than it brought
  ASSERT_EQ(file->Read(file, &n, out), EFI_SUCCESS);
  // One byte delivered plus an excess of 5; only out[0] holds file data.
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(out[0], 7);
  ASSERT_EQ(file->Close(file), EFI_SUCCESS);
  n = 16;
  // A closed handle can still be called: the misuse comes back as a status and as one recorded
  // violation.
  EXPECT_EQ(file->Read(file, &n, out), EFI_INVALID_PARAMETER);
  ASSERT_EQ(fw.violations().size(), 1u);
  fw.clear_violations();
  EXPECT_EQ(files.open_handles(), 1u);  // the volume
  root->Close(root);
}

}  // namespace
