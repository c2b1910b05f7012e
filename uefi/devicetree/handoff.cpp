// finalize_handoff and the firmware's own tree: the kernel's tree built in a
// buffer of its own, then the exit from boot services (exit_boot.cpp).
#include "uefi/devicetree/handoff.h"

#include "lib/fdt/fdt.h"
#include "lib/runtime/runtime.h"
#include "uefi/console/console.h"
#include "uefi/entry/firmware/firmware.h"
#include "uefi/entry/firmware/front_end_data.h"
#include "uefi/options/option_words.h"

FRONT_END_DATA uint8_t runtime_data_non_executable = 0;

namespace {

// The bytes of the memory-map placeholders, written over later.
constexpr uint8_t placeholder_byte = 0xff;

// The value of "#address-cells" and "#size-cells" of a tree made from nothing.
constexpr uint32_t empty_tree_cells = 2;

// A big-endian value as property bytes.
struct be32_value {
  uint8_t bytes[4];
  explicit be32_value(uint32_t v) { fdt32_st(bytes, v); }
};
struct be64_value {
  uint8_t bytes[8];
  explicit be64_value(uint64_t v) { fdt64_st(bytes, v); }
};

// Fills the kernel's tree at `tree` (kernel_tree_bytes): a copy of the given
// tree or an empty one, no memory reservations, the "/chosen" properties and
// the memory-map placeholders, packed. false on any failure, after the
// step's own message where it has one.
bool build_kernel_tree(void *tree, uint64_t initrd_addr, uint64_t initrd_size, const char *cmdline,
                       const void *given, uint32_t given_size) {
  if (given != nullptr) {
    if (fdt_check_header(given) != 0) {
      log_message(LOG_ERROR "ERROR: Device Tree header not valid!\n");
      return false;
    }
    if (given_size != 0 && given_size < fdt_totalsize(given)) {
      log_message(LOG_ERROR "ERROR: Truncated device tree! foo!\n");
      return false;
    }
    if (fdt_open_into(given, tree, kernel_tree_bytes) != 0) return false;
  } else {
    if (fdt_create_empty_tree(tree, kernel_tree_bytes) != 0) return false;
    // A fresh empty tree has its root and room to spare: these cannot fail.
    const int root = fdt_path_offset(tree, "/");
    const be32_value cells(empty_tree_cells);
    fdt_setprop(tree, root, "#address-cells", cells.bytes, sizeof cells.bytes);
    fdt_setprop(tree, root, "#size-cells", cells.bytes, sizeof cells.bytes);
  }

  // The kernel receives no memory reservations from the front-end's tree.
  for (int n = fdt_num_mem_rsv(tree); n > 0; --n) fdt_del_mem_rsv(tree, n - 1);

  int chosen = fdt_subnode_offset(tree, 0, "chosen");
  if (chosen < 0) chosen = fdt_add_subnode(tree, 0, "chosen");
  if (chosen < 0) return false;

  if (cmdline != nullptr) {
    const size_t length = ORVIK_RT(strlen)(cmdline);
    if (length != 0 && fdt_setprop(tree, chosen, "bootargs", cmdline, static_cast<int>(length + 1)) != 0)
      return false;
  }

  if (initrd_size != 0) {
    const be64_value start(initrd_addr);
    const be64_value end(initrd_addr + initrd_size);
    if (fdt_setprop(tree, chosen, "orvik,initrd-start", start.bytes, sizeof start.bytes) != 0) return false;
    if (fdt_setprop(tree, chosen, "orvik,initrd-end", end.bytes, sizeof end.bytes) != 0) return false;
  }

  // Adding properties moves the nodes after them: take "/chosen" again.
  chosen = fdt_subnode_offset(tree, 0, "chosen");
  const be64_value system_table(address_of(firmware_system_table));
  if (fdt_setprop(tree, chosen, "orvik,uefi-system-table", system_table.bytes, sizeof system_table.bytes) != 0)
    return false;
  uint8_t placeholder[8];
  ORVIK_RT(memset)(placeholder, placeholder_byte, sizeof placeholder);
  const char *name = mmap_property_names;
  for (const uint8_t bytes : mmap_property_bytes) {
    if (fdt_setprop(tree, chosen, name, placeholder, bytes) != 0) return false;
    name += ORVIK_RT(strlen)(name) + 1;
  }

  // Packing a sound tree cannot fail; the buffer stays 2 MiB either way.
  fdt_pack(tree);
  return true;
}

}  // namespace

void *tree_from_configuration_table(uint32_t *size) {
  void *table = find_configuration_table(EFI_DTB_TABLE_GUID);
  if (table == nullptr) return nullptr;
  if (fdt_check_header(table) == 0) {
    *size = fdt_totalsize(table);
    return table;
  }
  log_message(LOG_ERROR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
  return nullptr;
}

EFI_STATUS finalize_handoff(EFI_HANDLE image_handle, uint32_t *tree, uint64_t initrd_addr, uint64_t initrd_size,
                            const char *cmdline, uint32_t given_tree, uint32_t given_size) {
  EFI_MEMORY_DESCRIPTOR *virtual_map_buffer = nullptr;
  EFI_MEMORY_DESCRIPTOR *final_map = nullptr;
  uint32_t memory_map_size = 0;
  uint32_t descriptor_size = 0;
  uint32_t descriptor_version = 0;
  uint32_t map_key = 0;
  uint32_t buffer_capacity = 0;
  memory_map_request request = {&virtual_map_buffer, &memory_map_size, &descriptor_size,
                                &descriptor_version, &map_key, &buffer_capacity};
  clear_exit_attempt();

  // The first map only reserves room, while allocation is still allowed, for
  // the runtime descriptors that SetVirtualAddressMap receives.
  EFI_STATUS status = snapshot_memory_map(request);
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
    return status;
  }
  const uint32_t virtual_map_capacity = buffer_capacity;
  log_message(LOG_INFO "Exiting boot services...\n");
  request.memory_map = &final_map;

  if (allocate_below_ceiling(kernel_tree_bytes, tree, kernel_tree_ceiling) != EFI_SUCCESS) {
    log_message(LOG_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
    boot_services()->FreePool(virtual_map_buffer);
    return EFI_LOAD_ERROR;
  }
  void *kernel_tree = pointer_to(*tree);

  if (!build_kernel_tree(kernel_tree, initrd_addr, initrd_size, cmdline,
                         given_tree != 0 ? pointer_to(given_tree) : nullptr, given_size)) {
    log_message(LOG_ERROR "ERROR: Unable to construct new device tree.\n");
    release_page_span(kernel_tree_bytes, *tree);
    boot_services()->FreePool(virtual_map_buffer);
    return EFI_LOAD_ERROR;
  }

  uint32_t virtual_map_entries = 0;
  exit_callback_context context = {virtual_map_buffer, &virtual_map_entries, kernel_tree, virtual_map_capacity};
  if (leave_boot_services(image_handle, request, &context, final_map_callback) != EFI_SUCCESS) {
    // Once ExitBootServices has been called, even unsuccessfully, the
    // firmware may have begun to shut down and accepts only GetMemoryMap and
    // ExitBootServices: no message then, and the tree and the first map's
    // buffer stay allocated like the final map. Before that call both are
    // given back.
    if (!boot_services_exit_attempted()) {
      log_message(LOG_ERROR "ERROR: Exit boot services failed.\n");
      release_page_span(kernel_tree_bytes, *tree);
      boot_services()->FreePool(virtual_map_buffer);
    }
    return EFI_LOAD_ERROR;
  }

  // Boot services are gone: no boot service and no console from here on.
  if (skip_virtual_map) return EFI_SUCCESS;
  status = runtime_services()->SetVirtualAddressMap(virtual_map_entries * descriptor_size, descriptor_size,
                                                     descriptor_version, virtual_map_buffer);
  if (status != EFI_SUCCESS) {
    // The runtime services keep their physical addresses: the kernel must
    // not find virtual ones in the map it receives.
    for (uint32_t i = 0; i < memory_map_descriptors(memory_map_size, descriptor_size); ++i) {
      EFI_MEMORY_DESCRIPTOR *d = memory_map_entry(final_map, descriptor_size, i);
      if (d->Attribute & EFI_MEMORY_RUNTIME) d->VirtualStart = 0;
    }
  }
  return EFI_SUCCESS;
}
