// Self-tests of the fake firmware's random number, TPM and Load File 2
// protocols.
#include <cstring>

#include "tests/fake_firmware/fake_boot_sources.h"
#include "tests/fake_firmware/fixture.h"

namespace {

using BootSources = FirmwareTest;

// The requests count checked here includes refused calls, so the list shows what was asked for and
// not what was granted.
TEST_F(BootSources, RngAnswersByAlgorithm) {
  fake::Rng rng(fw);
  void *found = nullptr;
  ASSERT_EQ(boot_services()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &found), EFI_SUCCESS);
  ASSERT_EQ(found, &rng.protocol);

  // By the byte rule of Rng, with next_byte starting at 1, a receives 1, 2, 3, 4 and b receives 5,
  // 6, 7, 8.
  uint8_t a[4] = {}, b[4] = {};
  EXPECT_EQ(rng.protocol.GetRNG(&rng.protocol, &EFI_RNG_ALGORITHM_RAW, 4, a), EFI_SUCCESS);
  EXPECT_EQ(rng.protocol.GetRNG(&rng.protocol, nullptr, 4, b), EFI_SUCCESS);
  EXPECT_NE(std::memcmp(a, b, 4), 0);  // consecutive draws differ

  rng.raw_status = EFI_UNSUPPORTED;
  uint8_t untouched[2] = {0xee, 0xee};
  EXPECT_EQ(rng.protocol.GetRNG(&rng.protocol, &EFI_RNG_ALGORITHM_RAW, 2, untouched), EFI_UNSUPPORTED);
  EXPECT_EQ(untouched[0], 0xee);
  EXPECT_EQ(rng.protocol.GetRNG(&rng.protocol, &EFI_RNG_PROTOCOL_GUID, 2, untouched), EFI_UNSUPPORTED);
  ASSERT_EQ(rng.requests.size(), 4u);
  EXPECT_EQ(rng.requests[0].algorithm, "e43176d7-b6e8-4827-b784-7ffdc4b68561");
  EXPECT_EQ(rng.requests[1].algorithm, "");
  EXPECT_EQ(rng.requests[1].length, 4u);

  // The index counts from zero: four calls came before, so 4 hits the next one. The injected call
  // still counts, which makes five.
  fw.fail_service("Rng.GetRNG", 4, EFI_DEVICE_ERROR);
  EXPECT_EQ(rng.protocol.GetRNG(&rng.protocol, nullptr, 2, untouched), EFI_DEVICE_ERROR);
  EXPECT_EQ(untouched[0], 0xee);
  EXPECT_EQ(fw.count_of("Rng.GetRNG"), 5u);
}

TEST_F(BootSources, Tcg2AnswersEachFormat) {
  fake::Tcg2 tcg(fw);
  tcg.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, {1, 2, 3, 4, 5, 6}, 4);
  // The 7s are sentinels: a refused format must leave them standing.
  EFI_PHYSICAL_ADDRESS first = 7, last = 7;
  BOOLEAN truncated = 1;
  EXPECT_EQ(tcg.protocol.GetEventLog(&tcg.protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &first, &last, &truncated),
            EFI_UNSUPPORTED);
  EXPECT_EQ(first, 7u);
  ASSERT_EQ(tcg.protocol.GetEventLog(&tcg.protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &first, &last, &truncated),
            EFI_SUCCESS);
  EXPECT_LT(first, 0x100000000ull);
  EXPECT_EQ(last, first + 4);
  EXPECT_EQ(truncated, 0);
  // last_offset 4 points at the fifth of the six bytes, whose value is 5.
  EXPECT_EQ(*reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(first + 4)), 5);
  EXPECT_EQ(tcg.protocol.GetEventLog(&tcg.protocol, 3, &first, &last, &truncated), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tcg.formats_asked, (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(BootSources, LoadFile2OnItsDevicePath) {
  const EFI_GUID vendor = {0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
  const std::vector<uint8_t> path = fake::vendor_media_path(vendor);
  // One node of 20 bytes (4 of header, 16 of GUID) and a 4-byte end node. Byte 2 is the low byte
  // of the node's length, byte 4 the low byte of 0x5568e427, byte 20 the end node's type.
  ASSERT_EQ(path.size(), 24u);
  EXPECT_EQ(path[2], 20);
  EXPECT_EQ(path[4], 0x27);
  EXPECT_EQ(path[20], 0x7f);
  fake::LoadFile2 lf(fw, path, {9, 8, 7, 6, 5});

  // The lookup uses a copy of the path, so the match must go by content and not by address. The
  // cursor then moves past the matched node to the end node at offset 20.
  std::vector<uint8_t> lookup = path;
  auto *cursor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(lookup.data());
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(boot_services()->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &cursor, &handle), EFI_SUCCESS);
  EXPECT_EQ(handle, lf.handle);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(cursor), lookup.data() + 20);

  UINTN size = 0;
  EXPECT_EQ(lf.protocol.LoadFile(&lf.protocol, cursor, 0, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  uint8_t buffer[8] = {};
  size = 4;
  EXPECT_EQ(lf.protocol.LoadFile(&lf.protocol, cursor, 0, &size, buffer), EFI_BUFFER_TOO_SMALL);
  size = 8;
  // size is not set again before the next call, so this refusal must not bring it below the five
  // bytes of the file.
  EXPECT_EQ(lf.protocol.LoadFile(&lf.protocol, cursor, 1, &size, buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(lf.protocol.LoadFile(&lf.protocol, cursor, 0, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(buffer[4], 5);

  lf.transfer_status = EFI_DEVICE_ERROR;
  lf.size_after_failure = 3;
  // The successful transfer left 9 here; clearing it shows that the failed one copies nothing.
  buffer[0] = 0;
  size = 8;
  EXPECT_EQ(lf.protocol.LoadFile(&lf.protocol, cursor, 0, &size, buffer), EFI_DEVICE_ERROR);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(lf.file_paths.size(), 5u);
  EXPECT_EQ(lf.file_paths[0], reinterpret_cast<uintptr_t>(cursor));
}

}  // namespace
