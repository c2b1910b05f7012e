// The exit from boot services: the final memory map, the callback that
// gives runtime regions their virtual addresses and fills the tree's
// memory-map properties, and ExitBootServices with its one retry.
#include "uefi/devicetree/handoff.h"

#include "lib/fdt/fdt.h"
#include "lib/runtime/runtime.h"
#include "uefi/entry/firmware/firmware.h"
#include "uefi/entry/firmware/front_end_data.h"
#include "uefi/options/option_words.h"
#include "uefi/tables/pci_bus_master.h"

namespace {

FRONT_END_DATA uint8_t exit_attempted = 0;

constexpr uint64_t page_bytes_64 = 4096;
// Runtime regions keep their offset within 64 KiB; regions of 2 MiB or more
// that start on a 2 MiB boundary keep that alignment too.
constexpr uint64_t small_region_alignment = 0x10000;
constexpr uint64_t large_region_alignment = 0x200000;

uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// Runtime descriptors of the map (whole descriptors only).
uint32_t runtime_descriptors(EFI_MEMORY_DESCRIPTOR *map, uint32_t map_size, uint32_t descriptor_size) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < memory_map_descriptors(map_size, descriptor_size); ++i)
    if (memory_map_entry(map, descriptor_size, i)->Attribute & EFI_MEMORY_RUNTIME) ++count;
  return count;
}

}  // namespace

uint8_t boot_services_exit_attempted() { return exit_attempted; }
void clear_exit_attempt() { exit_attempted = 0; }

void assign_runtime_virtual_addresses(EFI_MEMORY_DESCRIPTOR *map, uint32_t map_size, uint32_t descriptor_size,
                                      EFI_MEMORY_DESCRIPTOR *copy_to, uint32_t *count) {
  uint64_t base = runtime_va_origin;
  uint8_t *copy = reinterpret_cast<uint8_t *>(copy_to);
  for (uint32_t i = 0; i < memory_map_descriptors(map_size, descriptor_size); ++i) {
    EFI_MEMORY_DESCRIPTOR *d = memory_map_entry(map, descriptor_size, i);
    if (!(d->Attribute & EFI_MEMORY_RUNTIME)) continue;
    d->VirtualStart = d->PhysicalStart;
    if (skip_virtual_map) continue;
    if (!runtime_data_non_executable) {
      const uint64_t within = d->PhysicalStart % small_region_alignment;
      const uint64_t length = d->NumberOfPages * page_bytes_64 + within;
      const uint64_t alignment =
          length >= large_region_alignment && d->PhysicalStart % large_region_alignment == 0
              ? large_region_alignment
              : small_region_alignment;
      const uint64_t va = align_up(base, alignment);
      d->VirtualStart = va + within;
      base = va + length;
    }
    ORVIK_RT(memcpy)(copy, d, descriptor_size);
    copy += descriptor_size;
    ++*count;
  }
}

EFI_STATUS final_map_callback(const memory_map_request &request, exit_callback_context *context) {
  EFI_MEMORY_DESCRIPTOR *map = *request.memory_map;
  const uint32_t map_size = *request.memory_map_size;
  const uint32_t descriptor_size = *request.descriptor_size;

  *context->virtual_map_entries = 0;
  // The copies go into the first map's buffer, which has room for all of
  // that map's descriptors and at least 8 more; nothing bounds how many
  // runtime descriptors the final map holds. The bound chosen here is that
  // buffer's capacity: a final map whose runtime descriptors would not fit
  // is refused, so that the exit fails (before ExitBootServices on the first
  // run) instead of writing past the buffer's end.
  if (!skip_virtual_map &&
      uint64_t{runtime_descriptors(map, map_size, descriptor_size)} * descriptor_size > context->virtual_map_capacity)
    return EFI_LOAD_ERROR;
  assign_runtime_virtual_addresses(map, map_size, descriptor_size, context->virtual_map_buffer,
                                   context->virtual_map_entries);

  void *tree = context->kernel_tree;
  const int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen < 0) return EFI_LOAD_ERROR;
  // The values back to back, in the order of mmap_property_names.
  uint8_t values[mmap_property_values_bytes];
  fdt64_st(values, address_of(map));
  fdt32_st(values + 8, map_size);
  fdt32_st(values + 12, descriptor_size);
  fdt32_st(values + 16, request.descriptor_version ? *request.descriptor_version : 0);
  const char *name = mmap_property_names;
  const uint8_t *value = values;
  for (const uint8_t bytes : mmap_property_bytes) {
    if (fdt_setprop_inplace(tree, chosen, name, value, bytes) != 0) return EFI_LOAD_ERROR;
    name += ORVIK_RT(strlen)(name) + 1;
    value += bytes;
  }
  return EFI_SUCCESS;
}

EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, const memory_map_request &request,
                               exit_callback_context *context, exit_callback callback) {
  EFI_BOOT_SERVICES *bs = boot_services();
  clear_exit_attempt();
  if (quiesce_pci_before_exit) stop_bridge_dma();

  EFI_STATUS status = snapshot_memory_map(request);
  if (status != EFI_SUCCESS) return status;
  status = callback(request, context);
  if (status != EFI_SUCCESS) {
    bs->FreePool(*request.memory_map);
    return status;
  }

  exit_attempted = 1;
  status = bs->ExitBootServices(image_handle, *request.map_key);
  if (status != EFI_INVALID_PARAMETER) return status;

  // The map changed since it was fetched: fetch it again into the same
  // buffer, offered at its whole capacity, and try once more.
  *request.memory_map_size = *request.buffer_capacity;
  UINTN key = 0;
  UINT32 version = 0;
  status = bs->GetMemoryMap(request.memory_map_size, *request.memory_map, &key, request.descriptor_size, &version);
  if (status != EFI_SUCCESS) return status;
  if (!memory_map_walkable(*request.memory_map_size, *request.descriptor_size, *request.buffer_capacity))
    return EFI_UNSUPPORTED;
  *request.map_key = key;
  if (request.descriptor_version) *request.descriptor_version = version;
  status = callback(request, context);
  if (status != EFI_SUCCESS) return status;
  return bs->ExitBootServices(image_handle, *request.map_key);
}
