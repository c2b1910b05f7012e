// Memory services over the firmware's boot services.
#include "uefi/memory/memory.h"

#include "lib/runtime/runtime.h"
#include "uefi/console/console.h"
#include "uefi/entry/firmware/firmware.h"

namespace {

// Kept 64 bits wide so that ~page_mask does not clear the upper word of a 64-bit span.
constexpr uint64_t page_mask = memory_page_size - 1;
// Addresses handed back to callers are 32-bit: a claimed range must end at
// or below this.
constexpr uint64_t four_gib = 0x100000000ull;

// The start at or above `start` that is a multiple of `alignment` (a power of
// two). 64-bit, so that the alignment of a start near 4 GiB does not wrap.
uint64_t align_up(uint64_t start, uint64_t alignment) { return ((start - 1) | (alignment - 1)) + 1; }

}  // namespace

// Allocates, fetches and checks in a loop until the map fits with spare room. The caller's cells
// double as working variables, so they change even when the call fails. A buffer that is not
// handed over is freed before the next pass or the return.
EFI_STATUS snapshot_memory_map(const memory_map_request &request) {
  EFI_BOOT_SERVICES *bs = boot_services();
  uint32_t &map_size = *request.memory_map_size;
  uint32_t &descriptor_size = *request.descriptor_size;
  uint32_t &capacity = *request.buffer_capacity;

  descriptor_size = memory_map_first_descriptor_size;
  map_size = memory_map_first_descriptors * descriptor_size;
  capacity = map_size;
  for (;;) {
    void *buffer = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, map_size, &buffer);
    if (status != EFI_SUCCESS) return status;

    // Cleared so that a size the firmware leaves unwritten shows up as 0 and is refused, instead
    // of the guess of 40 passing for an answer.
    descriptor_size = 0;
    UINTN key = 0;
    UINT32 version = 0;
    status = bs->GetMemoryMap(&map_size, static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer), &key, &descriptor_size,
                              &version);
    // Must come before the spare-room test, which divides by descriptor_size and subtracts
    // map_size from capacity: a size of 0 or an oversized map would break that arithmetic.
    if (status == EFI_SUCCESS && !memory_map_walkable(map_size, descriptor_size, capacity)) {
      bs->FreePool(buffer);
      return EFI_UNSUPPORTED;
    }
    // After EFI_BUFFER_TOO_SMALL map_size holds the bytes needed, more than capacity, so the
    // subtraction is left to the success case. With 48-byte descriptors, a 960-byte map in 1280
    // bytes leaves room for 6 and is fetched again.
    if (status == EFI_BUFFER_TOO_SMALL ||
        (status == EFI_SUCCESS && (capacity - map_size) / descriptor_size <= memory_map_least_spare_descriptors)) {
      bs->FreePool(buffer);
      // Grows from the size the firmware reported, not from the old capacity: 960 + 8 * 48 = 1344
      // bytes, which leaves room for 8 if the map stays the same.
      map_size += memory_map_growth_descriptors * descriptor_size;
      capacity = map_size;
      continue;
    }
    if (status != EFI_SUCCESS) {
      bs->FreePool(buffer);
      return status;
    }
    if (request.map_key) *request.map_key = key;
    if (request.descriptor_version) *request.descriptor_version = version;
    *request.memory_map = static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer);
    return EFI_SUCCESS;
  }
}

EFI_STATUS allocate_below_ceiling(uint32_t size, uint32_t *address, uint32_t highest, EFI_MEMORY_TYPE type) {
  const uint32_t ceiling = ((highest + 1) & ~static_cast<uint32_t>(page_mask)) - 1;
  EFI_PHYSICAL_ADDRESS where = to_physical(ceiling);
  const EFI_STATUS status = boot_services()->AllocatePages(AllocateMaxAddress, type, memory_pages_for(size), &where);
  if (status == EFI_SUCCESS) *address = low_word(where);
  return status;
}

EFI_STATUS release_page_span(uint32_t size, uint32_t address) {
  if (size == 0) return EFI_SUCCESS;
  return boot_services()->FreePages(to_physical(address), memory_pages_for(size));
}

// Tries one start in each suitable descriptor. When the firmware refuses that address the search
// goes on with the next descriptor, not further up in the same one.
EFI_STATUS claim_first_fit(uint32_t size, uint32_t alignment, uint32_t *address, uint32_t lowest) {
  EFI_MEMORY_DESCRIPTOR *map = nullptr;
  uint32_t map_size = 0, descriptor_size = 0, capacity = 0;
  EFI_STATUS status = snapshot_memory_map({&map, &map_size, &descriptor_size, nullptr, nullptr, &capacity});
  if (status != EFI_SUCCESS) return status;

  // Rounded up in 64 bits: a size of 0xfffff001 becomes 0x100000000, where 32 bits would wrap to
  // 0.
  const uint64_t span = (uint64_t{size} + page_mask) & ~page_mask;
  const uint32_t pages = static_cast<uint32_t>(span >> memory_page_shift);
  if (alignment < memory_page_size) alignment = memory_page_size;

  // snapshot_memory_map never hands over a descriptor size of 0.
  const uint32_t count = memory_map_descriptors(map_size, descriptor_size);
  status = EFI_NOT_FOUND;
  for (uint32_t i = 0; i < count; ++i) {
    const EFI_MEMORY_DESCRIPTOR *d = memory_map_entry(map, descriptor_size, i);
    if (d->Type != EfiConventionalMemory) continue;
    if (d->Attribute & first_fit_excluded_attribute) continue;
    if (d->NumberOfPages < pages) continue;
    // With alignment 0x200000, a range at 0x80001000 gives 0x80200000. A start of 0 stays 0, as
    // the subtraction in align_up wraps and the addition wraps back.
    const uint64_t start = align_up(d->PhysicalStart > lowest ? d->PhysicalStart : uint64_t{lowest}, alignment);
    const uint64_t end = d->PhysicalStart + d->NumberOfPages * memory_page_size;
    // Checked again because aligning, or raising the start to lowest, may have used up room that
    // the page count promised.
    if (start + span > end) continue;
    // A range that does not lie wholly below 4 GiB has no 32-bit address
    // for the caller: it is passed over like one that is too small.
    if (start + span > four_gib) continue;
    EFI_PHYSICAL_ADDRESS where = start;
    if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &where) == EFI_SUCCESS) {
      *address = low_word(start);
      status = EFI_SUCCESS;
      break;
    }
  }
  // The map is freed here whether or not a range was claimed; the loop leaves by break, not
  // return, for this reason.
  boot_services()->FreePool(map);
  return status;
}

EFI_STATUS move_image_to(uint32_t *image, uint32_t image_size, uint32_t allocation_size, uint32_t preferred,
                         uint32_t alignment, uint32_t lowest) {
  // An image larger than its allocation would make the copy below run past the claimed pages.
  if (!image || image_size == 0 || allocation_size == 0 || image_size > allocation_size) return EFI_INVALID_PARAMETER;
  uint32_t destination = 0;
  EFI_PHYSICAL_ADDRESS where = to_physical(preferred);
  if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, memory_pages_for(allocation_size), &where) ==
      EFI_SUCCESS) {
    destination = preferred;
  } else {
    const EFI_STATUS status = claim_first_fit(allocation_size, alignment, &destination, lowest);
    if (status != EFI_SUCCESS) {
      log_message(LOG_ERROR "ERROR: Failed to allocate usable memory for kernel.\n");
      return status;
    }
  }
  // Copied only once the new pages are held, so a failed claim leaves both *image and the image's
  // bytes as they were.
  ORVIK_RT(memcpy)(pointer_to(destination), pointer_to(*image), image_size);
  *image = destination;
  return EFI_SUCCESS;
}
