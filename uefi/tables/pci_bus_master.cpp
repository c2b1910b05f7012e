#include "uefi/tables/pci_bus_master.h"

#include <stdint.h>

#include "uefi/console/console.h"
#include "uefi/entry/firmware/firmware.h"

namespace {

// Configuration-space items, each read and written as one 16-bit word.
constexpr uint32_t pci_command_offset = 0x04;
constexpr uint32_t pci_class_code_offset = 0x0a;  // sub-class low byte, base class high byte
constexpr uint16_t pci_command_bus_master = 0x0004;
constexpr uint16_t pci_class_vga_display = 0x0300;
constexpr uint16_t pci_class_pci_bridge = 0x0604;

EFI_STATUS read_config_word(EFI_PCI_IO_PROTOCOL *pci, uint32_t offset, uint16_t *value) {
  return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value);
}

EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle) {
  void *interface = nullptr;
  if (boot_services()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &interface) != EFI_SUCCESS)
    return nullptr;
  return static_cast<EFI_PCI_IO_PROTOCOL *>(interface);
}

// Devices off bus 0 lose their drivers, except VGA-compatible displays.
void disconnect_devices(const EFI_HANDLE *handles, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    // A NULL interface is passed over here as in the bridge pass: a
    // firmware that hands one out would otherwise be called through it.
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i]);
    if (pci == nullptr) continue;
    UINTN segment, bus, device, function;
    if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0) continue;
    uint16_t class_code;
    if (read_config_word(pci, pci_class_code_offset, &class_code) != EFI_SUCCESS ||
        class_code == pci_class_vga_display)
      continue;
    boot_services()->DisconnectController(handles[i], nullptr, nullptr);
  }
}

// Every PCI-to-PCI bridge, whatever its bus, stops mastering the bus.
void stop_bridges(const EFI_HANDLE *handles, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i]);
    if (pci == nullptr) continue;
    uint16_t class_code;
    if (read_config_word(pci, pci_class_code_offset, &class_code) != EFI_SUCCESS ||
        class_code != pci_class_pci_bridge)
      continue;
    uint16_t command;
    if (read_config_word(pci, pci_command_offset, &command) != EFI_SUCCESS ||
        (command & pci_command_bus_master) == 0)
      continue;
    command = static_cast<uint16_t>(command & ~pci_command_bus_master);
    if (pci->Pci.Write(pci, EfiPciIoWidthUint16, pci_command_offset, 1, &command) != EFI_SUCCESS)
      log_message(LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
  }
}

}  // namespace

void stop_bridge_dma() {
  EFI_BOOT_SERVICES *bs = boot_services();
  UINTN size = 0;
  EFI_STATUS status = bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
  if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) return;
  if (status != EFI_BUFFER_TOO_SMALL) {
    log_message(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    return;
  }
  void *buffer = nullptr;
  if (bs->AllocatePool(EfiLoaderData, size, &buffer) != EFI_SUCCESS) {
    log_message(LOG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  auto *handles = static_cast<EFI_HANDLE *>(buffer);
  uint32_t count = 0;
  if (locate_handles_into(&EFI_PCI_IO_PROTOCOL_GUID, static_cast<uint32_t>(size), handles, &count) != EFI_SUCCESS) {
    log_message(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    bs->FreePool(buffer);
    return;
  }
  disconnect_devices(handles, count);
  stop_bridges(handles, count);
  bs->FreePool(buffer);
}
