// Self-tests of the fake firmware's device protocols: graphics output with
// modes and PCI I/O configuration space.
#include <cstring>

#include "tests/fake_firmware/fake_devices.h"
#include "tests/fake_firmware/fixture.h"

namespace {

using fake::GraphicsMode;
using fake::GraphicsOutput;
using fake::PciDevice;

class FakeDevices : public FirmwareTest {};

// GraphicsOutput cannot be copied, so the return value is built directly in the caller's variable.
// That also keeps its internal pointers valid.
GraphicsOutput make_output() {
  // The scan line of 700 is longer than the 640 visible pixels, so a mix-up of the two shows. The
  // masks describe 16-bit pixels with 5, 6 and 5 bits.
  GraphicsMode bitmask{640, 480, PixelBitMask, {0xf800, 0x07e0, 0x001f, 0}, 700, 0x90000000u};
  GraphicsMode refused{800, 600};
  refused.query_status = EFI_DEVICE_ERROR;
  // This base lies above 4 GiB and would lose its top bit if it were cut to 32 bits.
  return GraphicsOutput({GraphicsMode{1024, 768, PixelRedGreenBlueReserved8BitPerColor, {}, 0, 0x1'2000'0000ull},
                         bitmask, refused},
                        0);
}

TEST_F(FakeDevices, GraphicsQueryModeHandsOutAPoolBlockTheProgramOwns) {
  GraphicsOutput gop = make_output();
  EFI_GRAPHICS_OUTPUT_PROTOCOL *p = gop.interface();
  ASSERT_EQ(p->Mode->MaxMode, 3u);
  EXPECT_EQ(p->Mode->Info->HorizontalResolution, 1024u);
  EXPECT_EQ(p->Mode->Info->PixelsPerScanLine, 1024u);  // 0 in the list: the width
  EXPECT_EQ(p->Mode->FrameBufferBase, 0x1'2000'0000ull);

  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
  ASSERT_EQ(p->QueryMode(p, 1, &size, &info), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof *info);
  EXPECT_EQ(info->HorizontalResolution, 640u);
  EXPECT_EQ(info->PixelFormat, PixelBitMask);
  EXPECT_EQ(info->PixelInformation.GreenMask, 0x07e0u);
  EXPECT_EQ(info->PixelsPerScanLine, 700u);
  // The block appears in the ledger as held by the program, yet no AllocatePool call is counted,
  // because the firmware made it on its own behalf. Freeing it must empty the ledger again.
  const fake::Ledger held = fw.ledger();
  ASSERT_EQ(held.pool.size(), 1u);
  EXPECT_EQ(held.pool[0].address, address_of(info));
  EXPECT_EQ(fw.count_of("AllocatePool"), 0u);
  ASSERT_EQ(fw.boot_services()->FreePool(info), EFI_SUCCESS);
  EXPECT_TRUE(fw.ledger().empty());

  // Reset so that the check below proves that neither refusal stored a pointer. Mode 2 exists but
  // refuses; 3 is one past the end.
  info = nullptr;
  EXPECT_EQ(p->QueryMode(p, 2, &size, &info), EFI_DEVICE_ERROR);
  EXPECT_EQ(p->QueryMode(p, 3, &size, &info), EFI_INVALID_PARAMETER);
  EXPECT_EQ(info, nullptr);
  EXPECT_TRUE(fw.ledger().empty());
  const auto queries = fw.calls_of("GraphicsOutput.QueryMode");
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[0].args, (std::vector<uint64_t>{reinterpret_cast<uintptr_t>(p), 1}));
  EXPECT_EQ(queries[1].status, EFI_DEVICE_ERROR);
}

TEST_F(FakeDevices, GraphicsSetModeChangesTheCurrentModeUnlessRefused) {
  GraphicsOutput gop = make_output();
  EFI_GRAPHICS_OUTPUT_PROTOCOL *p = gop.interface();
  ASSERT_EQ(p->SetMode(p, 1), EFI_SUCCESS);
  EXPECT_EQ(p->Mode->Mode, 1u);
  EXPECT_EQ(p->Mode->Info->VerticalResolution, 480u);
  EXPECT_EQ(p->Mode->Info->PixelsPerScanLine, 700u);
  EXPECT_EQ(p->Mode->FrameBufferBase, 0x90000000u);

  EXPECT_EQ(p->SetMode(p, 3), EFI_UNSUPPORTED);
  gop.set_mode_status = EFI_DEVICE_ERROR;
  // Mode 0 is a valid number, so only set_mode_status can refuse it, and the current mode must
  // stay 1.
  EXPECT_EQ(p->SetMode(p, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(gop.current_mode(), 1u);

  gop.set_mode_status = EFI_SUCCESS;
  // Three SetMode calls came before, refused ones included, so the zero-based index 3 means the
  // next call. The status was put back to success first, so that the refusal can only come from
  // the injection.
  fw.fail_service("GraphicsOutput.SetMode", 3, EFI_NOT_READY);
  EXPECT_EQ(p->SetMode(p, 0), EFI_NOT_READY);
  EXPECT_EQ(gop.current_mode(), 1u);
  // An injected failure is still logged with its arguments; args[0] is the interface and args[1]
  // the mode number.
  EXPECT_EQ(fw.calls_of("GraphicsOutput.SetMode").back().args[1], 0u);

  // The stub ignores its arguments and records a violation with the member's name; it is expected
  // here and cleared after the check.
  p->Blt(p, nullptr, EfiBltVideoFill, 0, 0, 0, 0, 1, 1, 0);
  ASSERT_EQ(fw.violations().size(), 1u);
  EXPECT_NE(fw.violations()[0].find("GraphicsOutput.Blt"), std::string::npos);
  fw.clear_violations();
}

TEST_F(FakeDevices, PciConfigurationSpaceLocationAndRefusals) {
  PciDevice dev(3, 0x0604, 0x0007);
  dev.device = 2;
  dev.function = 1;
  EFI_PCI_IO_PROTOCOL *p = dev.interface();

  // The 9s differ from all four expected values, so a place left unwritten would show.
  UINTN segment = 9, bus = 9, device = 9, function = 9;
  ASSERT_EQ(p->GetLocation(p, &segment, &bus, &device, &function), EFI_SUCCESS);
  EXPECT_EQ((std::vector<UINTN>{segment, bus, device, function}), (std::vector<UINTN>{0, 3, 2, 1}));

  uint16_t word = 0;
  ASSERT_EQ(p->Pci.Read(p, EfiPciIoWidthUint16, 0x0a, 1, &word), EFI_SUCCESS);
  EXPECT_EQ(word, 0x0604);
  uint8_t byte = 0;
  ASSERT_EQ(p->Pci.Read(p, EfiPciIoWidthUint8, 0x0b, 1, &byte), EFI_SUCCESS);
  EXPECT_EQ(byte, 0x06);  // little-endian: the base class is the high byte
  // A 16-bit read needs an even offset, and from 0xff it would also run one byte past the end.
  EXPECT_EQ(p->Pci.Read(p, EfiPciIoWidthUint16, 0xff, 1, &word), EFI_INVALID_PARAMETER);

  word = 0x0003;
  ASSERT_EQ(p->Pci.Write(p, EfiPciIoWidthUint16, 0x04, 1, &word), EFI_SUCCESS);
  EXPECT_EQ(dev.command(), 0x0003);
  EXPECT_EQ(fw.calls_of("PciIo.Pci.Write")[0].args,
            (std::vector<uint64_t>{reinterpret_cast<uintptr_t>(p), EfiPciIoWidthUint16, 0x04, 1, 0x0003}));

  // Writing 0 would clear the command register, so the old 0x0003 below proves that the refused
  // write stored nothing.
  dev.write_status = EFI_DEVICE_ERROR;
  word = 0;
  EXPECT_EQ(p->Pci.Write(p, EfiPciIoWidthUint16, 0x04, 1, &word), EFI_DEVICE_ERROR);
  EXPECT_EQ(dev.command(), 0x0003);

  // The refusal holds for offset 0x0a alone, so the command word stays readable.
  dev.read_status[0x0a] = EFI_UNSUPPORTED;
  EXPECT_EQ(p->Pci.Read(p, EfiPciIoWidthUint16, 0x0a, 1, &word), EFI_UNSUPPORTED);
  EXPECT_EQ(p->Pci.Read(p, EfiPciIoWidthUint16, 0x04, 1, &word), EFI_SUCCESS);

  dev.location_status = EFI_NOT_READY;
  EXPECT_EQ(p->GetLocation(p, &segment, &bus, &device, &function), EFI_NOT_READY);

  // Five reads came before, counting the misaligned one and the refused one, so index 5 is the
  // next.
  fw.fail_service("PciIo.Pci.Read", 5, EFI_TIMEOUT);  // the sixth read
  EXPECT_EQ(p->Pci.Read(p, EfiPciIoWidthUint16, 0x04, 1, &word), EFI_TIMEOUT);

  p->Flush(p);
  ASSERT_EQ(fw.violations().size(), 1u);
  EXPECT_NE(fw.violations()[0].find("PciIo.Flush"), std::string::npos);
  fw.clear_violations();
}

}  // namespace
