/*
 * Implements UEFI graphics output and PCI I/O members as plain functions over test-owned objects.
 * A call arrives with the interface pointer, which is cast back to the object holding it, while
 * the firmware is looked up through FakeFirmware::current(). Each implemented member first reports
 * itself to the firmware's call log, which may end it with an injected status, then checks its
 * arguments, then the refusal the test has set, and only then touches state or output. The
 * remaining members point at generated stubs that record a violation. The constructors wire up
 * these tables, so an object is usable as soon as it is made.
 */
#include "tests/fake_firmware/fake_devices.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fake {
namespace {

// A UEFI member gets no context beyond its interface pointer, so the firmware has to come from the
// current instance. With none alive there is nowhere to record a violation, hence the message and
// the abort.
FakeFirmware &firmware() {
  FakeFirmware *fw = FakeFirmware::current();
  if (!fw) {
    std::fprintf(stderr, "fake devices: a protocol member was called with no firmware alive\n");
    std::abort();
  }
  return *fw;
}

uint64_t as_int(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// A member that the front-end has no business calling.
template <const char *Name, typename F>
struct Unexpected;
// Splitting the function pointer type into result and arguments gives the stub exactly the
// signature of the member it stands in for. Name is part of the type, so two members with the same
// signature still get separate functions that report their own names.
template <const char *Name, typename R, typename... A>
struct Unexpected<Name, R(EFIAPI *)(A...)> {
  static R EFIAPI call(A...) {
    firmware().violation(std::string("unexpected call of ") + Name);
    return EFI_UNSUPPORTED;
  }
};
// Only the name and the member's pointer type need to be given; the result can be assigned
// straight to the interface field.
template <const char *Name, typename F>
F unexpected() {
  return &Unexpected<Name, F>::call;
}

// --- graphics output ----------------------------------------------------------

// The interface is the object's first member, so its address is the
// object's.
GraphicsOutput &graphics_of(EFI_GRAPHICS_OUTPUT_PROTOCOL *self) { return *reinterpret_cast<GraphicsOutput *>(self); }

// Shared by QueryMode and select, so that a queried mode and the same mode made current read
// alike. A scan line length of 0 means the width: 1024 pixels wide with 0 gives 1024, while 640
// with 700 keeps 700.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION information_of(const GraphicsMode &m) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = {};
  info.Version = 0;
  info.HorizontalResolution = m.width;
  info.VerticalResolution = m.height;
  info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(m.pixel_format);
  info.PixelInformation = m.masks;
  info.PixelsPerScanLine = m.pixels_per_scan_line ? m.pixels_per_scan_line : m.width;
  return info;
}

EFI_STATUS EFIAPI gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number, UINTN *size,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  FakeFirmware &fw = firmware();
  EFI_STATUS injected;
  // The call is logged before any argument is checked, so misuse shows up in the log too. An
  // injected status is returned as it is; the other ways out pass theirs through fw.finish.
  if (fw.call("GraphicsOutput.QueryMode", {as_int(self), number}, &injected)) return injected;
  if (!self || !size || !info) return fw.finish(EFI_INVALID_PARAMETER);
  GraphicsOutput &gop = graphics_of(self);
  // A number equal to the size of the list is already out of range; with three modes, 2 is the
  // last valid one.
  if (number >= gop.modes.size()) return fw.finish(EFI_INVALID_PARAMETER);
  const GraphicsMode &m = gop.modes[number];
  if (m.query_status != EFI_SUCCESS) return fw.finish(m.query_status);
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION record = information_of(m);
  // The record is a local, so the caller gets a pool copy that it must release with FreePool. The
  // output places are written only after the copy succeeded, so a failure leaves them as they
  // were.
  void *copy = fw.program_pool_copy(&record, sizeof record, EfiBootServicesData);
  if (!copy) return fw.finish(EFI_OUT_OF_RESOURCES);
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(copy);
  *size = sizeof record;
  return fw.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number) {
  FakeFirmware &fw = firmware();
  EFI_STATUS injected;
  if (fw.call("GraphicsOutput.SetMode", {as_int(self), number}, &injected)) return injected;
  if (!self) return fw.finish(EFI_INVALID_PARAMETER);
  GraphicsOutput &gop = graphics_of(self);
  // An unknown mode is EFI_UNSUPPORTED here, whereas QueryMode answers EFI_INVALID_PARAMETER. This
  // check precedes set_mode_status, so a bad number gets the same answer whatever refusal is set.
  if (number >= gop.modes.size()) return fw.finish(EFI_UNSUPPORTED);
  if (gop.set_mode_status != EFI_SUCCESS) return fw.finish(gop.set_mode_status);
  gop.select(number);
  return fw.finish(EFI_SUCCESS);
}

// The stub names are arrays at namespace scope because a string literal cannot be a template
// argument.
constexpr char gop_blt_name[] = "GraphicsOutput.Blt";

// --- PCI I/O --------------------------------------------------------------------

PciDevice &pci_of(EFI_PCI_IO_PROTOCOL *self) { return *reinterpret_cast<PciDevice *>(self); }

// Any value other than these four widths gives 0, which config_range_valid turns into a refusal.
uint32_t width_bytes(EFI_PCI_IO_PROTOCOL_WIDTH width) {
  switch (width) {
    case EfiPciIoWidthUint8:
      return 1;
    case EfiPciIoWidthUint16:
      return 2;
    case EfiPciIoWidthUint32:
      return 4;
    case EfiPciIoWidthUint64:
      return 8;
  }
  return 0;
}

// The offset must be a multiple of the item size and the range must end within the 256 bytes. A
// 16-bit item at 0xfe ends at exactly 256 and passes; at 0xff it is misaligned and fails. The zero
// test comes first because it guards the modulo.
bool config_range_valid(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count) {
  const uint64_t item = width_bytes(width);
  return item != 0 && offset % item == 0 && uint64_t{offset} + item * count <= sizeof(PciDevice::config);
}

EFI_STATUS EFIAPI pci_config_read(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                  UINTN count, VOID *buffer) {
  FakeFirmware &fw = firmware();
  EFI_STATUS injected;
  if (fw.call("PciIo.Pci.Read", {as_int(self), width, offset, count}, &injected)) return injected;
  if (!self || !buffer || !config_range_valid(width, offset, count)) return fw.finish(EFI_INVALID_PARAMETER);
  PciDevice &dev = pci_of(self);
  // Refusals match the starting offset only: with 0x0a refused, a 32-bit read at 0x08 still
  // succeeds although it covers that byte.
  auto refused = dev.read_status.find(offset);
  if (refused != dev.read_status.end()) return fw.finish(refused->second);
  std::memcpy(buffer, dev.config + offset, width_bytes(width) * count);
  return fw.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI pci_config_write(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                   UINTN count, VOID *buffer) {
  FakeFirmware &fw = firmware();
  // The first value has to be fetched ahead of the argument checks because it is one of the logged
  // arguments, hence the guards of its own. Starting from zero keeps the upper bytes clear when
  // the width is below eight.
  uint64_t first = 0;
  if (buffer && width_bytes(width) != 0) std::memcpy(&first, buffer, width_bytes(width));
  EFI_STATUS injected;
  if (fw.call("PciIo.Pci.Write", {as_int(self), width, offset, count, first}, &injected)) return injected;
  if (!self || !buffer || !config_range_valid(width, offset, count)) return fw.finish(EFI_INVALID_PARAMETER);
  PciDevice &dev = pci_of(self);
  // Unlike the read refusals this one applies to all offsets, and it leaves the configuration
  // space unchanged.
  if (dev.write_status != EFI_SUCCESS) return fw.finish(dev.write_status);
  std::memcpy(dev.config + offset, buffer, width_bytes(width) * count);
  return fw.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI pci_get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device,
                                   UINTN *function) {
  FakeFirmware &fw = firmware();
  EFI_STATUS injected;
  if (fw.call("PciIo.GetLocation", {as_int(self)}, &injected)) return injected;
  if (!self || !segment || !bus || !device || !function) return fw.finish(EFI_INVALID_PARAMETER);
  PciDevice &dev = pci_of(self);
  // A refusal comes before the four stores, so the caller's variables keep their old values.
  if (dev.location_status != EFI_SUCCESS) return fw.finish(dev.location_status);
  *segment = dev.segment;
  *bus = dev.bus;
  *device = dev.device;
  *function = dev.function;
  return fw.finish(EFI_SUCCESS);
}

constexpr char pci_poll_mem_name[] = "PciIo.PollMem";
constexpr char pci_poll_io_name[] = "PciIo.PollIo";
constexpr char pci_mem_read_name[] = "PciIo.Mem.Read";
constexpr char pci_mem_write_name[] = "PciIo.Mem.Write";
constexpr char pci_io_read_name[] = "PciIo.Io.Read";
constexpr char pci_io_write_name[] = "PciIo.Io.Write";
constexpr char pci_copy_mem_name[] = "PciIo.CopyMem";
constexpr char pci_map_name[] = "PciIo.Map";
constexpr char pci_unmap_name[] = "PciIo.Unmap";
constexpr char pci_allocate_buffer_name[] = "PciIo.AllocateBuffer";
constexpr char pci_free_buffer_name[] = "PciIo.FreeBuffer";
constexpr char pci_flush_name[] = "PciIo.Flush";
constexpr char pci_attributes_name[] = "PciIo.Attributes";
constexpr char pci_get_bar_attributes_name[] = "PciIo.GetBarAttributes";
constexpr char pci_set_bar_attributes_name[] = "PciIo.SetBarAttributes";

}  // namespace

// The interface points at mode, and mode at info, both inside this object, so it must stay at the
// address where it was built. Use modes here, not mode_list, which has been moved from.
GraphicsOutput::GraphicsOutput(std::vector<GraphicsMode> mode_list, uint32_t current)
    : protocol{}, mode{}, info{}, modes(std::move(mode_list)) {
  protocol.QueryMode = gop_query_mode;
  protocol.SetMode = gop_set_mode;
  protocol.Blt = unexpected<gop_blt_name, EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT>();
  protocol.Mode = &mode;
  mode.MaxMode = static_cast<UINT32>(modes.size());
  mode.Info = &info;
  mode.SizeOfInfo = sizeof info;
  if (current < modes.size()) {
    select(current);
  } else {
    // Only the number is set; info and the frame buffer fields stay zero. An empty list also ends
    // up here, whatever the number.
    mode.Mode = current;  // a current mode outside the list, as a test may want
  }
}

// The at() throws for a number outside the list; the constructor and SetMode check the range
// before they call. Info is overwritten in place, so a pointer to it that a caller holds shows the
// new mode.
void GraphicsOutput::select(uint32_t number) {
  const GraphicsMode &m = modes.at(number);
  mode.Mode = number;
  info = information_of(m);
  mode.FrameBufferBase = m.frame_buffer_base;
  // The size follows the scan line length, not the visible width, at four bytes a pixel: 640 by
  // 480 with 700 pixels per line gives 700 * 4 * 480 = 1344000.
  mode.FrameBufferSize = info.PixelsPerScanLine * 4 * info.VerticalResolution;
}

// Sets the bus, the class word at 0x0a and the command word at 0x04. The rest of the configuration
// space reads as zero, as do segment, device and function, until the test fills them in.
PciDevice::PciDevice(uint32_t bus_number, uint16_t class_code_word, uint16_t command_word) : protocol{} {
  bus = bus_number;
  set_word(0x0a, class_code_word);
  set_word(0x04, command_word);
  protocol.PollMem = unexpected<pci_poll_mem_name, EFI_PCI_IO_PROTOCOL_POLL_IO_MEM>();
  protocol.PollIo = unexpected<pci_poll_io_name, EFI_PCI_IO_PROTOCOL_POLL_IO_MEM>();
  protocol.Mem.Read = unexpected<pci_mem_read_name, EFI_PCI_IO_PROTOCOL_IO_MEM>();
  protocol.Mem.Write = unexpected<pci_mem_write_name, EFI_PCI_IO_PROTOCOL_IO_MEM>();
  protocol.Io.Read = unexpected<pci_io_read_name, EFI_PCI_IO_PROTOCOL_IO_MEM>();
  protocol.Io.Write = unexpected<pci_io_write_name, EFI_PCI_IO_PROTOCOL_IO_MEM>();
  protocol.Pci.Read = pci_config_read;
  protocol.Pci.Write = pci_config_write;
  protocol.CopyMem = unexpected<pci_copy_mem_name, EFI_PCI_IO_PROTOCOL_COPY_MEM>();
  protocol.Map = unexpected<pci_map_name, EFI_PCI_IO_PROTOCOL_MAP>();
  protocol.Unmap = unexpected<pci_unmap_name, EFI_PCI_IO_PROTOCOL_UNMAP>();
  protocol.AllocateBuffer = unexpected<pci_allocate_buffer_name, EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER>();
  protocol.FreeBuffer = unexpected<pci_free_buffer_name, EFI_PCI_IO_PROTOCOL_FREE_BUFFER>();
  protocol.Flush = unexpected<pci_flush_name, EFI_PCI_IO_PROTOCOL_FLUSH>();
  protocol.GetLocation = pci_get_location;
  protocol.Attributes = unexpected<pci_attributes_name, EFI_PCI_IO_PROTOCOL_ATTRIBUTES>();
  protocol.GetBarAttributes = unexpected<pci_get_bar_attributes_name, EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES>();
  protocol.SetBarAttributes = unexpected<pci_set_bar_attributes_name, EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES>();
}

// Puts the low byte first: 0x04 at 0x0a and 0x06 at 0x0b give 0x0604. Two bytes are used, so the
// offset may be 254 at most.
uint16_t PciDevice::word(uint32_t offset) const {
  return static_cast<uint16_t>(config[offset] | (config[offset + 1] << 8));
}

// Stores directly, without the call log or write_status, so a test can prepare registers without
// disturbing its call counts.
void PciDevice::set_word(uint32_t offset, uint16_t value) {
  config[offset] = static_cast<uint8_t>(value);
  config[offset + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace fake
