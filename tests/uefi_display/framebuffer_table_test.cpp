// The frame-buffer table: creation and removal through the firmware, the
// mask rule, and the record's bytes as filled from a graphics mode.
#include <array>
#include <cstring>
#include <vector>

#include "tests/fake_firmware/fake_devices.h"
#include "tests/fake_firmware/fixture.h"
#include "uefi/display/framebuffer_table.h"

namespace {

using Bytes = std::array<uint8_t, 64>;

// Copies exactly 64 bytes, the full size of the table. memcpy puts no demand on the record's
// alignment.
Bytes bytes_of(const framebuffer_record *record) {
  Bytes out;
  std::memcpy(out.data(), record, out.size());
  return out;
}

using FramebufferTable = FirmwareTest;

// Follows one table from creation to removal and fixes the order of the four calls. The table is
// uninstalled before its memory is freed, so the firmware's list does not point at a released
// block in between.
TEST_F(FramebufferTable, CreatedZeroFilledInRuntimeDataAndInstalled) {
  framebuffer_record *record = create_framebuffer_table();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(bytes_of(record), Bytes{});  // new pool memory is 0xa5 in the fake
  EXPECT_EQ(fw.configuration_table(ORVIK_FRAMEBUFFER_TABLE_GUID), record);
  const fake::Ledger held = fw.ledger();
  ASSERT_EQ(held.pool.size(), 1u);
  // Memory of the runtime data type stays reserved after the boot services end, so the record can
  // still be read then.
  EXPECT_EQ(held.pool[0], (fake::PoolBlock{address_of(record), 64, EfiRuntimeServicesData}));

  drop_framebuffer_table(record);
  EXPECT_EQ(fw.configuration_table(ORVIK_FRAMEBUFFER_TABLE_GUID), nullptr);
  EXPECT_TRUE(fw.ledger().empty()) << fake::describe(fw.ledger());
  EXPECT_EQ(fw.service_sequence(true), (std::vector<std::string>{"AllocatePool", "InstallConfigurationTable",
                                                                 "InstallConfigurationTable", "FreePool"}));
  EXPECT_EQ(fw.calls_of("InstallConfigurationTable")[1].args[1], 0u);  // the removal passes no table
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(FramebufferTable, FailedCreationLeavesNothingBehind) {
  // If the allocation fails there is nothing to undo. If the installation fails, the block already
  // allocated must be freed before null is returned.
  for (const char *service : {"AllocatePool", "InstallConfigurationTable"}) {
    renew_firmware();
    fw.fail_service(service, 0, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(create_framebuffer_table(), nullptr) << service;
    EXPECT_TRUE(fw.ledger().empty()) << service << ": " << fake::describe(fw.ledger());
    EXPECT_EQ(fw.configuration_table(ORVIK_FRAMEBUFFER_TABLE_GUID), nullptr) << service;
    EXPECT_EQ(fw.console_text(), "") << service;
  }
}

TEST_F(FramebufferTable, DroppingNoneDoesNothing) {
  // Null is what a failed creation returns, so it must be accepted without a single firmware call.
  drop_framebuffer_table(nullptr);
  EXPECT_TRUE(fw.calls().empty());
}

TEST_F(FramebufferTable, DropIgnoresARefusedRemoval) {
  framebuffer_record *record = create_framebuffer_table();
  ASSERT_NE(record, nullptr);
  // Occurrence 0 was the installation in create_framebuffer_table(), so 1 is the removal. The
  // block must be freed even though the removal was refused.
  fw.fail_service("InstallConfigurationTable", 1, EFI_NOT_FOUND);
  drop_framebuffer_table(record);
  EXPECT_TRUE(fw.ledger().empty());
}

struct MaskCase {
  uint32_t mask;
  uint8_t shift, width;
};

TEST(MaskPositionAndWidth, LowestBitAndSpan) {
  // The shift is the lowest set bit and the width reaches up to the highest, gaps included. For
  // 0x0f0f that is bits 0 to 11, so 12 and not the 8 bits set; 0x80000001 spans all 32. A zero
  // mask gives 0 for both.
  const MaskCase cases[] = {
      {0, 0, 0},           {0xf800, 11, 5},     {0x07e0, 5, 6},      {0x001f, 0, 5},
      {0x0f0f, 0, 12},     {0x80000000u, 31, 1}, {0xffffffffu, 0, 32}, {0x1, 0, 1},
      {0x00ff0000, 16, 8}, {0x80000001u, 0, 32},
  };
  for (const MaskCase &c : cases) {
    // Neither start value is an expected result, so a function that left an output unwritten for a
    // zero mask would be caught.
    uint8_t shift = 0xee, width = 0xee;
    mask_position_and_width(c.mask, &shift, &width);
    EXPECT_EQ(shift, c.shift) << std::hex << c.mask;
    EXPECT_EQ(width, c.width) << std::hex << c.mask;
  }
}

// The expected record, written byte by byte at the table's offsets.
struct Expected {
  Bytes b{};
  // These bytes are the same in each expected record, whatever the mode.
  Expected() {
    b[0x0f] = 0x70;
    put(0x32, 1, 2);
  }
  // Writes the value lowest byte first, whatever the byte order of the host: 7680 is 0x1e00 and
  // becomes 00 1e. Returning the object lets the calls be chained.
  Expected &put(size_t offset, uint64_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    return *this;
  }
  // The total is passed in rather than computed, so the cases can state where the line length has
  // wrapped.
  Expected &geometry(uint16_t width, uint16_t height, uint16_t bpp, uint16_t line, uint32_t total) {
    return put(0x12, width, 2).put(0x14, height, 2).put(0x16, bpp, 2).put(0x24, line, 2).put(0x1c, total, 4);
  }
  Expected &colours(std::array<uint8_t, 8> fields) {  // bits, shift for red, green, blue, pad
    for (size_t i = 0; i < 8; ++i) b[0x26 + i] = fields[i];
    return *this;
  }
  // Splits the address in two halves and sets the flags to match: 0x123456000 gives 0x23456000
  // low, 1 high and flags 3.
  Expected &base(uint64_t address) {
    return put(0x18, address & 0xffffffffu, 4).put(0x3a, address >> 32, 4).put(0x36, (address >> 32) ? 3 : 1, 4);
  }
};

struct FillCase {
  const char *name;
  // Initialised in the order width, height, format, masks, pixels per scan line, base.
  fake::GraphicsMode mode;
  Expected expected;
};

// Pairs of bits and shift for red, green, blue and pad. The two layouts differ only in the shifts
// of red and blue.
constexpr std::array<uint8_t, 8> rgb = {8, 0, 8, 8, 8, 16, 8, 24};
constexpr std::array<uint8_t, 8> bgr = {8, 16, 8, 8, 8, 0, 8, 24};

TEST(FramebufferFill, RecordBytesFromTheCurrentMode) {
  // For bit masks the depth here is the sum of the four spans: 5-5-5 gives 15 and a line of 1024 x
  // 15 / 8 = 1920 bytes. The gapped masks give 12 + 12 + 4 + 1 = 29, and 101 x 29 / 8 is cut to
  // 366. The line length keeps 16 bits before it is multiplied by the height: 0x4001 pixels x 4 is
  // 0x10004, stored as 4, and three lines make 12.
  const FillCase cases[] = {
      {"rgb 1920x1080",
       {1920, 1080, PixelRedGreenBlueReserved8BitPerColor, {}, 1920, 0x80000000u},
       Expected().geometry(1920, 1080, 32, 7680, 8294400).colours(rgb).base(0x80000000u)},
      {"bgr with a padded line above 4 GiB",
       {800, 600, PixelBlueGreenRedReserved8BitPerColor, {}, 832, 0x1'2345'6000ull},
       Expected().geometry(800, 600, 32, 3328, 3328 * 600).colours(bgr).base(0x1'2345'6000ull)},
      {"masks are ignored outside the bit-mask format",
       {640, 480, PixelRedGreenBlueReserved8BitPerColor, {0xf800, 0x07e0, 0x001f, 0}, 640, 0x40000000u},
       Expected().geometry(640, 480, 32, 2560, 2560 * 480).colours(rgb).base(0x40000000u)},
      {"a negative format is laid out as bgr",
       {640, 480, 0xffffffffu, {}, 640, 0x40000000u},
       Expected().geometry(640, 480, 32, 2560, 2560 * 480).colours(bgr).base(0x40000000u)},
      {"bit mask 5-6-5",
       {1024, 768, PixelBitMask, {0xf800, 0x07e0, 0x001f, 0}, 1024, 0x50000000u},
       Expected().geometry(1024, 768, 16, 2048, 2048 * 768).colours({5, 11, 6, 5, 5, 0, 0, 0}).base(0x50000000u)},
      {"bit mask 5-5-5 sums to 15",
       {1024, 768, PixelBitMask, {0xf800, 0x03e0, 0x001f, 0}, 1024, 0x50000000u},
       Expected().geometry(1024, 768, 15, 1920, 1920 * 768).colours({5, 11, 5, 5, 5, 0, 0, 0}).base(0x50000000u)},
      {"gapped and reserved masks count whole spans",
       {100, 10, PixelBitMask, {0x0f0f, 0xf0f00000u, 0x000f0000, 0x00001000}, 101, 0x50000000u},
       Expected().geometry(100, 10, 12 + 12 + 4 + 1, (101 * 29) / 8, ((101 * 29) / 8) * 10)
           .colours({12, 0, 12, 20, 4, 16, 1, 12})
           .base(0x50000000u)},
      {"sizes keep their low 16 bits",
       {0x12345, 0x10002, PixelRedGreenBlueReserved8BitPerColor, {}, 0x4000, 0xffffffffu},
       Expected().geometry(0x2345, 0x0002, 32, 0, 0).colours(rgb).base(0xffffffffu)},
      {"line length wraps before the total",
       {0x2000, 3, PixelRedGreenBlueReserved8BitPerColor, {}, 0x4001, 0x1'0000'0000ull},
       Expected().geometry(0x2000, 3, 32, 4, 12).colours(rgb).base(0x1'0000'0000ull)},
  };
  for (const FillCase &c : cases) {
    fake::GraphicsOutput gop({c.mode}, 0);
    // One byte more than the record, to leave room for the offset. The spare byte in front must
    // still be 0 afterwards, which shows that nothing was written before the record.
    alignas(8) uint8_t memory[65] = {};
    // One byte off: the record is packed and may be filled at any address.
    auto *record = reinterpret_cast<framebuffer_record *>(memory + 1);
    fill_framebuffer_record(record, gop.interface()->Mode);
    EXPECT_EQ(bytes_of(record), c.expected.b) << c.name;
    EXPECT_EQ(memory[0], 0) << c.name;
  }
}

}  // namespace
