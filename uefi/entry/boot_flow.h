// The UEFI front-end's boot flow: the spine that runs each front-end
// operation once, in a fixed order, prints what it decides, gives back what
// it obtained when the boot cannot go on, and ends in the start-up path.
//
// The flow is a template over the operations that it calls, so that the
// boot-flow tests can run it with recording stand-ins for the operations
// while the flow itself, its messages, its own firmware calls and its
// unwinding stay exactly the code of the image. `uefi_image_entry`
// (uefi_image_entry.cpp) instantiates it with the real operations; nothing
// here holds a pointer in static data.
//
// `Ops` provides, as static member functions:
//   image_span()                                 -> loaded_image_span of the running image
//   probe_cpu_at_entry()                         -> EFI_STATUS
//   load_options_to_command_line(li, size*)      -> char * or NULL
//   apply_command_line_options(cmdline)          -> EFI_STATUS
//   create_framebuffer_table()                   -> record * or NULL
//   configure_display(record, guid*, bytes)      -> EFI_STATUS
//   drop_framebuffer_table(record)
//   place_kernel_region(addr*, size*, raddr*, rsize*) -> EFI_STATUS
//   publish_tpm_event_log()
//   query_secure_boot_state()                    -> secure_boot_state
//   load_files_named_by_option(li, word, bytes, soft, hard, addr*, size*) -> EFI_STATUS
//   tree_from_configuration_table(size*)         -> void * or NULL
//   request_initrd_from_firmware(addr*, size*, ceiling, block_bytes*) -> EFI_STATUS
//   install_rng_seed()                           -> EFI_STATUS (not looked at)
//   set_runtime_data_non_executable(uint8_t)
//   finalize_handoff(handle, tree*, initrd_addr64, initrd_size64, cmdline, fdt_addr, fdt_size)
//                                                -> EFI_STATUS
//   boot_services_exit_attempted()               -> bool: ExitBootServices was called
//   release_page_span(size, address)             -> EFI_STATUS
//   record_mode_registers_at_exit()
//   clean_for_execution(start, end)              the copy of the image to memory, before it runs
//   boot_continue(run_offset, image_addr, tree, tree_size)
//                                                the start-up path at run_offset from the running
//                                                image (0, or the copy's); never returns in the image
#pragma once

#include <stdint.h>

#include "lib/fdt/fdt.h"
#include "lib/runtime/runtime.h"
#include "uefi/console/console.h"
#include "uefi/efi.h"
#include "uefi/entry/firmware/firmware.h"
#include "uefi/memory/kernel_placement.h"
#include "uefi/memory/memory.h"
#include "uefi/options/option_words.h"
#include "uefi/tables/secure_boot.h"

// The memory-reservation record installed for the kernel: 16 bytes of
// EfiLoaderData pool, every field 0. What the fields mean is the kernel's
// affair; the front-end only creates them as 0 and never reads them back.
struct memreserve_entry {
  uint32_t first;
  uint32_t second;
  uint64_t third;
};
static_assert(sizeof(memreserve_entry) == 16);

// 888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2
constexpr EFI_GUID ORVIK_MEMRESERVE_CONFIG_TABLE_GUID = {
    0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};

// The two firmware properties tables that the flow reads (UEFI layouts).
struct efi_properties_table {
  uint32_t version;
  uint32_t length;
  uint64_t memory_protection_attribute;
};
static_assert(sizeof(efi_properties_table) == 16);
constexpr uint32_t EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA = 0x1;

struct efi_rt_properties_table {
  uint16_t version;
  uint16_t length;
  uint32_t runtime_services_supported;
};
static_assert(sizeof(efi_rt_properties_table) == 8);
constexpr uint32_t EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;

// The UTF-16 option word that names device-tree files, and its byte length.
constexpr CHAR16 dtb_option_word[] = u"dtb=";
constexpr uint32_t dtb_option_bytes = 8;
constexpr uint32_t dtb_size_ceiling = 0xffffffffu;

// The initial RAM disk must lie below this: the multiple of 4 MiB at or
// below the kernel destination, plus 512 MiB, in 32 bits.
constexpr uint32_t initrd_ceiling_for(uint32_t image_addr) {
  return (image_addr & 0xffc00000u) + 0x20000000u;
}


// Room for the start-up path after a UEFI start.
//
// The firmware loaded the image over SizeOfImage bytes (headers, code,
// payload, data section, zero-initialised data and stack), but the start-up
// path's 64 KiB arena above the stack top reaches past that, and the
// start-up path uses it without asking, after boot services are gone. So
// that nothing the front-end hands to the kernel (tree, tables, initial RAM
// disk, memory-map buffers) and nothing of the firmware lies there, the flow
// holds those pages before it allocates anything else:
//
// - In place: the pages right after the image, claimed at their address
//   when they are free, as EfiLoaderData. The start-up path runs in the
//   image as loaded.
// - From a copy: when anything already lies there (with ramfb, AAVMF puts
//   its frame buffer right after any image of more than about 62 KB), the
//   flow takes pages of its own, EfiLoaderCode, for the whole image and its
//   arena, and after the exit from boot services copies all SizeOfImage
//   bytes there and enters the copy's uefi_boot_continue. The copy holds
//   everything the start-up path reads: code, payload and size word, and
//   the data section with image_address_table still as linked (the
//   front-end never writes it); the copy's start-up path corrects that
//   table by its own load offset and clears its own zero-initialised data,
//   so the front-end's variables need not be current there. Its stack and
//   arena lie at the same distances from its start, inside the pages taken. The pages are taken with
//   AllocateMaxAddress below 4 GiB: the firmware gives the highest free
//   pages, away from the low memory where the kernel's first-fit placement
//   looks, and pages obtained from the firmware never overlap the kernel
//   region, the tree or the initial RAM disk taken later. They start on a
//   page boundary, so the copy's load address is a multiple of 32 like the
//   image's (HYP vectors, HVBAR). The copy is made only once boot services
//   are gone, when nothing changes the image any more; writing memory the
//   flow obtained earlier is all that happens then. The firmware runs with
//   the MMU and caches on, so the copy is cleaned from the data cache to
//   memory and the instruction cache invalidated (the start-up path's own
//   clean routine, through clean_range_for_execution) before it runs. The
//   old image stays where the firmware put it, untouched.
//
// Either way the pages stay allocated on success (the kernel sees loader
// memory, which it may reuse once it runs), and every failure return before
// the exit from boot services gives them back. When neither way is open the
// boot stops with EFI_LOAD_ERROR, before anything else is obtained: the
// unpacker must not write memory the firmware owns.
struct loaded_image_span {
  uint32_t base;         // run-time address of the image's first byte
  uint32_t size;         // SizeOfImage
  uint32_t arena_end;    // run-time end of the start-up path's arena
  uint32_t kernel_size;  // the unpacked size word after the payload
};

struct unpacker_room {
  uint32_t start = 0;  // first page held (with pages == 0: nothing held)
  uint32_t pages = 0;
  bool from_copy = false;  // the start-up path runs from a copy at start
};

// The copy lies wholly below 4 GiB. Its pages are loader code: the start-up
// path runs there after the exit from boot services, with the firmware's
// translation still live and no way left to change page attributes, and a
// firmware whose no-execute policy covers data memory types maps loader
// data without execute permission. The pages claimed after the image in
// place stay loader data: nothing runs there.
constexpr uint32_t unpacker_copy_ceiling = 0xffffffffu;
constexpr EFI_MEMORY_TYPE unpacker_copy_memory_type = EfiLoaderCode;
static_assert(memory_page_size % 32 == 0, "a page-aligned copy keeps the image's 32-byte alignment");

constexpr uint32_t page_round_up(uint32_t address) {
  return (address + memory_page_size - 1) & ~(memory_page_size - 1);
}

inline EFI_STATUS claim_unpacker_room(const loaded_image_span &image, unpacker_room *room) {
  *room = unpacker_room{};
  const uint32_t after_image = page_round_up(image.base + image.size);
  const uint32_t arena_end = page_round_up(image.arena_end);
  if (arena_end <= after_image) return EFI_SUCCESS;  // the arena ends inside the image

  const uint32_t pages = (arena_end - after_image) >> memory_page_shift;
  EFI_PHYSICAL_ADDRESS address = to_physical(after_image);
  if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &address) == EFI_SUCCESS) {
    room->start = after_image;
    room->pages = pages;
    return EFI_SUCCESS;
  }
  const uint32_t span = image.arena_end - image.base;
  uint32_t copy = 0;
  const EFI_STATUS status = allocate_below_ceiling(span, &copy, unpacker_copy_ceiling, unpacker_copy_memory_type);
  if (status != EFI_SUCCESS) return status;
  room->start = copy;
  room->pages = memory_pages_for(span);
  room->from_copy = true;
  return EFI_SUCCESS;
}

template <typename Ops>
EFI_STATUS run_boot_flow(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
  // Step 1: the system table, checked by its signature before anything uses it.
  firmware_system_table = system_table;
  if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE) return EFI_INVALID_PARAMETER;

  uint32_t image_addr = 0;
  uint32_t image_size = 0, reserve_addr = 0, reserve_size = 0;
  uint32_t fdt_addr = 0, fdt_size = 0;
  // initrd_size is the disk's size as the transfer reported it, which is
  // what the kernel is told; initrd_block is the size its pages were
  // allocated for, by which they are given back.
  uint32_t initrd_addr = 0, initrd_size = 0, initrd_block = 0;
  uint32_t cmdline_size = 0;
  uint32_t kernel_tree = 0;
  bool tree_is_loaded_file = false;
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
  char *cmdline = nullptr;
  decltype(Ops::create_framebuffer_table()) framebuffer_record = nullptr;
  EFI_STATUS status;

  // Before anything is obtained: the kernel must fit the room that the
  // placement keeps for it from the destination on, or the start-up path
  // would unpack it past the reservation, over memory that the final map
  // hands to the kernel as free or that the firmware still uses. Refused
  // here, nothing is held and nothing needs giving back; EFI_LOAD_ERROR, as
  // for the other refusals of the image itself.
  const loaded_image_span image = Ops::image_span();
  if (image.kernel_size > kernel_room_bytes) {
    log_message(LOG_ERROR "ERROR: Kernel of %u bytes does not fit the %u bytes reserved for it\n", image.kernel_size,
                kernel_room_bytes);
    return EFI_LOAD_ERROR;
  }

  // Before anything else is allocated: room for the start-up path.
  unpacker_room room;
  status = claim_unpacker_room(image, &room);
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "ERROR: Memory after the image is in use, no room for the unpacker\n");
    return EFI_LOAD_ERROR;
  }
  auto give_back_room = [&] {
    if (room.pages != 0) boot_services()->FreePages(to_physical(room.start), room.pages);
  };

  // Step 2: processor mode, processor-state table, LPAE.
  status = Ops::probe_cpu_at_entry();
  if (status != EFI_SUCCESS) {
    give_back_room();
    return status;
  }

  // Step 3: the image's own loaded-image interface.
  status = boot_services()->HandleProtocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                           reinterpret_cast<void **>(&loaded_image));
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "ERROR: Failed to get loaded image protocol\n");
    give_back_room();
    return status;
  }

  // Step 4: the command line.
  cmdline = Ops::load_options_to_command_line(loaded_image, &cmdline_size);
  if (cmdline == nullptr) {
    log_message(LOG_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
    give_back_room();
    return EFI_OUT_OF_RESOURCES;
  }

  // Step 5: option words; from here on messages obey their threshold.
  status = Ops::apply_command_line_options(cmdline);
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "ERROR: Failed to parse options\n");
    goto unwind_command_line;
  }

  // Step 6.
  log_message(LOG_INFO "Booting Orvik Kernel...\n");

  // Step 7: display. Nothing here stops the boot.
  {
    UINTN handle_bytes = 0;
    EFI_STATUS located = boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                       nullptr, &handle_bytes, nullptr);
    if (located == EFI_BUFFER_TOO_SMALL) {
      framebuffer_record = Ops::create_framebuffer_table();
      if (framebuffer_record != nullptr &&
          Ops::configure_display(framebuffer_record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                 static_cast<uint32_t>(handle_bytes)) != EFI_SUCCESS) {
        Ops::drop_framebuffer_table(framebuffer_record);
        framebuffer_record = nullptr;
      }
    }
  }

  // Step 8: the kernel's place.
  status = Ops::place_kernel_region(&image_addr, &image_size, &reserve_addr, &reserve_size);
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "ERROR: Failed to relocate kernel\n");
    goto unwind_display;
  }

  // Step 9.
  Ops::publish_tpm_event_log();

  // Step 10: the device tree: a "dtb=" file only without Secure Boot.
  if (Ops::query_secure_boot_state() == secure_boot_disabled) {
    status = Ops::load_files_named_by_option(loaded_image, dtb_option_word, dtb_option_bytes, dtb_size_ceiling,
                                             dtb_size_ceiling, &fdt_addr, &fdt_size);
    if (status != EFI_SUCCESS) {
      log_message(LOG_ERROR "ERROR: Failed to load device tree!\n");
      goto unwind_kernel;
    }
  } else if (ORVIK_RT(strstr)(cmdline, "dtb=") != nullptr) {
    log_message(LOG_ERROR "ERROR: Ignoring DTB from command line.\n");
  }
  if (fdt_addr != 0) {
    tree_is_loaded_file = true;
    log_message(LOG_INFO "Using DTB from command line\n");
  } else {
    fdt_addr = address_of(Ops::tree_from_configuration_table(&fdt_size));
    if (fdt_addr != 0)
      log_message(LOG_INFO "Using DTB from configuration table\n");
    else
      log_message(LOG_INFO "Generating empty DTB\n");
  }

  // Step 11: the initial RAM disk; its failure does not stop the boot.
  if (!skip_initrd) {
    if (Ops::request_initrd_from_firmware(&initrd_addr, &initrd_size, initrd_ceiling_for(image_addr),
                                          &initrd_block) != EFI_SUCCESS) {
      log_message(LOG_ERROR "ERROR: Failed to load initrd!\n");
      initrd_addr = 0;
      initrd_size = 0;
      initrd_block = 0;
    }
  }

  // Step 12.
  Ops::install_rng_seed();

  // Steps 13 and 14: what the firmware's properties tables say of the
  // runtime regions and of SetVirtualAddressMap.
  {
    const auto *properties =
        static_cast<const efi_properties_table *>(find_configuration_table(EFI_PROPERTIES_TABLE_GUID));
    uint8_t non_executable = 0;
    if (properties != nullptr)
      non_executable = (static_cast<uint32_t>(properties->memory_protection_attribute) &
                        EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA) != 0;
    Ops::set_runtime_data_non_executable(non_executable);

    const auto *rt_properties =
        static_cast<const efi_rt_properties_table *>(find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID));
    if (rt_properties != nullptr &&
        (rt_properties->runtime_services_supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0)
      skip_virtual_map = 1;
  }

  // Step 15: the memory-reservation table; failures do not stop the boot,
  // and a record that could not be installed stays allocated.
  {
    void *record = nullptr;
    if (boot_services()->AllocatePool(EfiLoaderData, sizeof(memreserve_entry), &record) != EFI_SUCCESS) {
      log_message(LOG_ERROR "ERROR: Failed to allocate memreserve entry!\n");
    } else {
      memreserve_entry *entry = static_cast<memreserve_entry *>(record);
      entry->first = 0;
      entry->second = 0;
      entry->third = 0;
      if (boot_services()->InstallConfigurationTable(&ORVIK_MEMRESERVE_CONFIG_TABLE_GUID, entry) !=
          EFI_SUCCESS)
        log_message(LOG_ERROR "ERROR: Failed to install memreserve config table!\n");
    }
  }

  // Step 16: the kernel's tree, the exit from boot services, the virtual map.
  status = Ops::finalize_handoff(image_handle, &kernel_tree, uint64_t(initrd_addr), uint64_t(initrd_size), cmdline,
                                 fdt_addr, fdt_size);
  if (status != EFI_SUCCESS) {
    // Once ExitBootServices has been called, even without success, the
    // firmware may have shut its boot services down in part: only the map
    // fetch and the exit itself may still be called. So no message and
    // nothing given back; what the flow holds stays allocated, and the
    // firmware gets the status.
    if (Ops::boot_services_exit_attempted()) return status;
    log_message(LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
    goto unwind_handoff;
  }

  // Steps 17 and 18: no boot service and no console output from here on.
  Ops::record_mode_registers_at_exit();
  {
    uint32_t run_offset = 0;
    if (room.from_copy) {
      ORVIK_RT(memcpy)(pointer_to(room.start), pointer_to(image.base), image.size);
      Ops::clean_for_execution(room.start, room.start + image.size);
      run_offset = room.start - image.base;
    }
    Ops::boot_continue(run_offset, image_addr, pointer_to(kernel_tree), fdt_totalsize(pointer_to(kernel_tree)));
  }
  return EFI_LOAD_ERROR;  // only a stand-in for the start-up path comes back

unwind_handoff:  // U4
  Ops::release_page_span(initrd_block, initrd_addr);
  if (tree_is_loaded_file) Ops::release_page_span(fdt_size, fdt_addr);
unwind_kernel:  // U3
  Ops::release_page_span(image_size, image_addr);
  Ops::release_page_span(reserve_size, reserve_addr);
unwind_display:  // U2
  if (framebuffer_record != nullptr) Ops::drop_framebuffer_table(framebuffer_record);
unwind_command_line:  // U1
  boot_services()->FreePool(cmdline);
  give_back_room();
  return status;
}
