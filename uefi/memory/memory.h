// Memory services of the UEFI front-end: the firmware memory map, pages below
// a ceiling, release of a page span, first-fit claims in map order and the
// move of an image into claimed memory.
//
// Every call goes through the boot services of `firmware_system_table`.
// Addresses travel to the firmware as 64-bit values with a high word of 0 and
// come back to callers as 32-bit addresses. Everything obtained here belongs
// to the caller and is EfiLoaderData, but for pages that a caller of
// allocate_below_ceiling asks of another type.
#pragma once

#include <stdint.h>

#include "uefi/efi.h"

// Bytes of one page; sizes in bytes are counted in whole pages, a part page
// counting as one.
constexpr uint32_t memory_page_size = 4096;
constexpr uint32_t memory_page_shift = 12;

// Whole pages for a size in bytes, a part page counting as one. Counted in
// 64 bits so that a size near 4 GiB does not wrap to a short count.
constexpr uint32_t memory_pages_for(uint32_t bytes) {
  return static_cast<uint32_t>((uint64_t{bytes} + memory_page_size - 1) >> memory_page_shift);
}

// First guesses and growth of the memory-map buffer, in descriptors.
constexpr uint32_t memory_map_first_descriptor_size = 40;
constexpr uint32_t memory_map_first_descriptors = 32;
constexpr uint32_t memory_map_growth_descriptors = 8;
// A fetch is kept only when the buffer has room for more than this many
// further descriptors, so that a later fetch into the same buffer can hold
// the descriptors added since.
constexpr uint32_t memory_map_least_spare_descriptors = 7;

// Ranges with this attribute are never claimed by claim_first_fit.
constexpr uint64_t first_fit_excluded_attribute = EFI_MEMORY_HOT_PLUGGABLE;

// The six cells of the caller through which snapshot_memory_map delivers the
// firmware memory map. descriptor_version and map_key may be NULL; the other
// four are required.
struct memory_map_request {
  EFI_MEMORY_DESCRIPTOR **memory_map;  // receives the pool buffer on success
  uint32_t *memory_map_size;           // bytes of the map
  uint32_t *descriptor_size;           // bytes per descriptor, as reported
  uint32_t *descriptor_version;        // optional
  uint32_t *map_key;                   // optional; the key for ExitBootServices
  uint32_t *buffer_capacity;           // bytes allocated for the buffer
};

// Fetches the memory map into a new EfiLoaderData pool buffer with room for
// at least 8 more descriptors; the caller frees it with FreePool. On failure
// no buffer is held and the cells are not meaningful (the descriptor size
// cell holds 0 after a failed GetMemoryMap that did not write it). A
// successful answer that cannot be walked (memory_map_walkable) gets
// EFI_UNSUPPORTED back, its buffer freed.
EFI_STATUS snapshot_memory_map(const memory_map_request &request);

// Whether a GetMemoryMap that answered success over a buffer of buffer_bytes
// gave a map that can be walked. Not when its descriptors are narrower than
// EFI_MEMORY_DESCRIPTOR (a size of 0 would also reach every division by it),
// nor when it reports more bytes than the buffer holds: the firmware has then
// written past the buffer or misstates the map, and a walk would read past
// the buffer. Growing the buffer instead would trust a firmware that has just
// contradicted itself, and might never end; so such a map is refused with
// EFI_UNSUPPORTED, like the narrow one.
constexpr bool memory_map_walkable(uint32_t map_size, uint32_t descriptor_size, uint32_t buffer_bytes) {
  return descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR) && map_size <= buffer_bytes;
}

// The whole descriptors of a map of map_size bytes: a trailing part of a
// descriptor is no descriptor.
constexpr uint32_t memory_map_descriptors(uint32_t map_size, uint32_t descriptor_size) {
  return map_size / descriptor_size;
}

// The descriptor at `index` of a map whose descriptors are spaced by
// descriptor_size bytes.
inline EFI_MEMORY_DESCRIPTOR *memory_map_entry(EFI_MEMORY_DESCRIPTOR *map, uint32_t descriptor_size,
                                               uint32_t index) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<uint8_t *>(map) +
                                                   index * descriptor_size);
}

// AllocatePages(AllocateMaxAddress) of size bytes in whole pages, ending at or
// below the last byte of the highest page that lies wholly at or below
// `highest`. *address receives the start on success only. The pages are
// EfiLoaderData unless the caller asks for another type (the copy of the
// image that the start-up path runs in is loader code).
EFI_STATUS allocate_below_ceiling(uint32_t size, uint32_t *address, uint32_t highest,
                                  EFI_MEMORY_TYPE type = EfiLoaderData);

// FreePages of size bytes in whole pages at address; a size of 0 makes no
// call and returns EFI_SUCCESS. Returns the FreePages status.
EFI_STATUS release_page_span(uint32_t size, uint32_t address);

// Claims size bytes (whole pages) at the first start, in map order, that is
// aligned to `alignment` (a power of two; below 4096 counts as 4096), not
// below `lowest`, inside conventional memory without the hot-pluggable
// attribute, and that AllocatePages(AllocateAddress) accepts. *address
// receives the start on success only; EFI_NOT_FOUND when nothing fits.
EFI_STATUS claim_first_fit(uint32_t size, uint32_t alignment, uint32_t *address, uint32_t lowest);

// Moves image_size bytes of the image at *image into allocation_size bytes of
// new pages: at `preferred` when the firmware gives those, else by
// claim_first_fit(alignment, lowest). *image receives the new address on
// success; the old copy is not freed.
EFI_STATUS move_image_to(uint32_t *image, uint32_t image_size, uint32_t allocation_size,
                         uint32_t preferred, uint32_t alignment, uint32_t lowest);
