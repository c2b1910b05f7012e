// The hand-over of the UEFI front-end: the device tree that the kernel
// receives, built afresh in 2 MiB of pages of its own from the chosen tree
// (or from nothing) with the "/chosen" properties, and the exit from boot
// services with the runtime regions' virtual map.
//
// finalize_handoff is the entry's last operation before the start-up path
// takes over. Its first half takes a memory map (whose buffer later holds the
// runtime descriptors for SetVirtualAddressMap) and builds the packed tree
// with placeholders for the four memory-map properties; its second half
// leaves boot services, with a callback that fills those placeholders in
// place from the final map and gives the runtime regions their virtual
// addresses without allocating anything.
#pragma once

#include <stdint.h>

#include "uefi/efi.h"
#include "uefi/memory/memory.h"

// Bytes of the kernel's tree buffer (512 pages), obtained below 4 GiB.
constexpr uint32_t kernel_tree_bytes = 0x200000;
constexpr uint32_t kernel_tree_ceiling = 0xffffffff;

// The first virtual address given to runtime regions; they are packed upward
// from here in map order.
constexpr uint64_t runtime_va_origin = 0x20000000;

// The four memory-map properties under "/chosen", in the order in which both
// halves write them: the names back to back, each ended by its NUL, and the
// length of each value. The tree build writes them as placeholders of these
// lengths; the exit callback fills them in place with the final map's start
// (64 bits), size, descriptor size and descriptor version (32 bits each).
constexpr char mmap_property_names[] =
    "orvik,uefi-mmap-start\0orvik,uefi-mmap-size\0orvik,uefi-mmap-desc-size\0orvik,uefi-mmap-desc-ver";
constexpr uint8_t mmap_property_bytes[] = {8, 4, 4, 4};
constexpr uint32_t mmap_property_values_bytes = 8 + 4 + 4 + 4;

// 1 when the firmware maps runtime data non-executable (its properties
// table): runtime regions then keep their physical addresses as virtual
// ones. Set by the entry before finalize_handoff; 0 at load.
extern uint8_t runtime_data_non_executable;

// The firmware's own tree (configuration table EFI_DTB_TABLE_GUID) when its
// header is sound; *size receives its totalsize then and only then. NULL
// without the table, and NULL after a level-3 message for a bad header.
void *tree_from_configuration_table(uint32_t *size);

// Builds the kernel's tree and leaves boot services. *tree receives the new
// buffer's address as soon as it is obtained and keeps it on success and on
// every later failure (when the buffer has already been given back, or, after
// an ExitBootServices call, is kept; see leave_boot_services). initrd_size 0
// means no initial RAM disk; cmdline may be NULL; given_tree is the address
// of the tree to copy, 0 for an empty tree; given_size 0 means the caller does not know the size. Returns
// EFI_SUCCESS once boot services are gone, the status of the first map fetch
// when it fails, else EFI_LOAD_ERROR. Nothing given is freed or changed.
EFI_STATUS finalize_handoff(EFI_HANDLE image_handle, uint32_t *tree, uint64_t initrd_addr, uint64_t initrd_size,
                            const char *cmdline, uint32_t given_tree, uint32_t given_size);

// What the exit callback works with: memory obtained before the final map.
struct exit_callback_context {
  EFI_MEMORY_DESCRIPTOR *virtual_map_buffer;  // receives the runtime descriptors' copies
  uint32_t *virtual_map_entries;              // copies made by the latest run
  void *kernel_tree;                          // the packed tree with its placeholders
  uint32_t virtual_map_capacity;              // bytes of virtual_map_buffer
};

typedef EFI_STATUS (*exit_callback)(const memory_map_request &request, exit_callback_context *context);

// Stops PCI bus mastering when asked, fetches the final map into a new pool
// buffer (*request.memory_map), runs the callback and calls ExitBootServices;
// when the map key is out of date, fetches the map once more into the same
// buffer at its full capacity, runs the callback again and makes a second
// and last ExitBootServices call. Returns the first failure (the callback's,
// the fetch's, ExitBootServices') or EFI_SUCCESS when boot services are gone.
// The final map buffer is given back only when the first callback fails.
// The request's map_key cell is required here.
EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, const memory_map_request &request,
                               exit_callback_context *context, exit_callback callback);

// 1 once leave_boot_services has called ExitBootServices, whatever it
// answered: from then on only GetMemoryMap and ExitBootServices may be called.
// It tells of the hand-over under way: finalize_handoff and
// leave_boot_services clear it (clear_exit_attempt) as they begin, so that a
// hand-over that fails before the exit is never taken for one after it.
uint8_t boot_services_exit_attempted();
void clear_exit_attempt();

// The exit callback: virtual addresses for the runtime regions of the final
// map (copied into virtual_map_buffer) and the four memory-map properties of
// "/chosen" written in place. Allocates nothing, calls no firmware service.
// EFI_LOAD_ERROR when "/chosen" is missing, an in-place write is refused, or
// the runtime descriptors to copy do not fit virtual_map_buffer.
EFI_STATUS final_map_callback(const memory_map_request &request, exit_callback_context *context);

// Gives every runtime descriptor of the map (map_size bytes, descriptors
// spaced by descriptor_size) its VirtualStart: its physical address when the
// virtual map is skipped or runtime data is non-executable, else packed
// upward from runtime_va_origin. Unless the virtual map is skipped, each
// runtime descriptor is copied whole to copy_to and counted in *count
// (added to what it holds). The caller makes sure the copies fit.
void assign_runtime_virtual_addresses(EFI_MEMORY_DESCRIPTOR *map, uint32_t map_size, uint32_t descriptor_size,
                                      EFI_MEMORY_DESCRIPTOR *copy_to, uint32_t *count);
