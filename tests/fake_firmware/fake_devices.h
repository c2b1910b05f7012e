// Device protocols for the fake firmware: a graphics output with a list of
// modes, and a PCI device with its configuration space.
//
// Each object carries the UEFI interface as its first member; the test
// installs interface() on a handle of its own (FakeFirmware::new_handle,
// install_protocol). The members log their calls through the firmware's
// call log, so that fail_call and fail_service reach them too:
//   "GraphicsOutput.QueryMode" (this, mode number)
//   "GraphicsOutput.SetMode"   (this, mode number)
//   "PciIo.GetLocation"        (this)
//   "PciIo.Pci.Read"           (this, width, offset, count)
//   "PciIo.Pci.Write"          (this, width, offset, count, first value written)
// The other members of each interface record a violation when called.
// The objects must outlive the calls into them (keep them beside the
// firmware in the test); they live in ordinary test memory.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"
#include "uefi/efi.h"

namespace fake {

struct GraphicsMode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pixel_format = PixelBlueGreenRedReserved8BitPerColor;  // any 32-bit value
  EFI_PIXEL_BITMASK masks = {};
  uint32_t pixels_per_scan_line = 0;  // 0: the width
  uint64_t frame_buffer_base = 0x80000000u;
  // QueryMode of this mode answers with this status (and hands out nothing)
  // when it is not EFI_SUCCESS.
  EFI_STATUS query_status = EFI_SUCCESS;
};

struct GraphicsOutput {
  EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;  // first: the interface handed out
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;  // of the current mode
  std::vector<GraphicsMode> modes;
  // SetMode answers with this status (and changes nothing) when it is not
  // EFI_SUCCESS.
  EFI_STATUS set_mode_status = EFI_SUCCESS;

  // MaxMode is the size of the list; `current` becomes the current mode.
  GraphicsOutput(std::vector<GraphicsMode> mode_list, uint32_t current);
  GraphicsOutput(const GraphicsOutput &) = delete;
  GraphicsOutput &operator=(const GraphicsOutput &) = delete;

  EFI_GRAPHICS_OUTPUT_PROTOCOL *interface() { return &protocol; }
  uint32_t current_mode() const { return mode.Mode; }
  // Makes `number` the current mode (Mode, Info, FrameBufferBase and
  // FrameBufferSize), as a successful SetMode does.
  void select(uint32_t number);
};

// Configuration space (256 bytes, little-endian) and location of one PCI
// function.
struct PciDevice {
  EFI_PCI_IO_PROTOCOL protocol;  // first: the interface handed out
  uint32_t segment = 0, bus = 0, device = 0, function = 0;
  uint8_t config[256] = {};
  EFI_STATUS location_status = EFI_SUCCESS;    // GetLocation's answer
  std::map<uint32_t, EFI_STATUS> read_status;  // by offset: Pci.Read refuses it
  EFI_STATUS write_status = EFI_SUCCESS;       // Pci.Write's answer when not EFI_SUCCESS

  PciDevice(uint32_t bus_number, uint16_t class_code, uint16_t command);
  PciDevice(const PciDevice &) = delete;
  PciDevice &operator=(const PciDevice &) = delete;

  EFI_PCI_IO_PROTOCOL *interface() { return &protocol; }
  uint16_t word(uint32_t offset) const;
  void set_word(uint32_t offset, uint16_t value);
  uint16_t command() const { return word(0x04); }
  uint16_t class_code() const { return word(0x0a); }
};

}  // namespace fake
