// The front-end's access to the firmware: the system table that the firmware
// handed to the entry point, the conventions for calling its services, and
// the lookup of configuration tables by GUID.
//
// Calling conventions on this 32-bit platform:
// - Boot and runtime services are reached through `firmware_system_table`
//   only (BootServices, RuntimeServices, ConIn, ConOut), and boot services
//   only until ExitBootServices has succeeded.
// - Every pointer and UINTN is 4 bytes. Physical addresses travel as 64-bit
//   EFI_PHYSICAL_ADDRESS values: the front-end hands over a value whose high
//   word is 0 (`to_physical`) and keeps the low word of a value it receives
//   (`low_word`). Inside the front-end addresses are unsigned 32-bit.
// - Results are EFI_STATUS codes; an error has bit 31 set (EFI_ERROR).
#pragma once

#include "uefi/efi.h"

// The firmware's system table, 0 until the entry stores its argument.
extern EFI_SYSTEM_TABLE *firmware_system_table;

// The boot services of `firmware_system_table`. Out of line: the front-end
// calls it at some fifty places, and a call there is smaller than reaching
// the system table in place (its address, then two loads).
[[gnu::noinline]] EFI_BOOT_SERVICES *boot_services();
inline EFI_RUNTIME_SERVICES *runtime_services() { return firmware_system_table->RuntimeServices; }

// A 32-bit address as the 64-bit physical address of a firmware call.
constexpr EFI_PHYSICAL_ADDRESS to_physical(uint32_t address) { return address; }
// The 32-bit address that the front-end keeps of a firmware address.
constexpr uint32_t low_word(EFI_PHYSICAL_ADDRESS address) { return static_cast<uint32_t>(address); }

// A pointer as the front-end's 32-bit address, and back. Memory obtained from
// the firmware lies below 4 GiB, so the conversion loses nothing there.
inline uint32_t address_of(const void *pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}
inline void *pointer_to(uint32_t address) { return reinterpret_cast<void *>(static_cast<uintptr_t>(address)); }

// The little-endian 32-bit word at p, read byte by byte: p need not be
// aligned (the image is built so that no access is unaligned).
inline uint32_t load_le32(const uint8_t *p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// The VendorTable of the first configuration-table entry whose VendorGuid
// equals guid (all 16 bytes), or NULL when there is none.
void *find_configuration_table(EFI_GUID guid);

// LocateHandle(ByProtocol, protocol) into `buffer` of `capacity` bytes; on
// success *count is the number of handles in it. An answer of success with
// more bytes than the buffer holds means that the firmware wrote past the
// buffer or misstates the list, and a walk by that size would read past
// it: it is refused with EFI_UNSUPPORTED, which callers handle like any
// failed call (as a memory map that claims more than its buffer is).
EFI_STATUS locate_handles_into(const EFI_GUID *protocol, uint32_t capacity, EFI_HANDLE *buffer, uint32_t *count);
