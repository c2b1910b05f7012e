// Loading the files named by an option word in the load options.
#include "uefi/devicetree/dtb_file.h"

#include "lib/runtime/runtime.h"
#include "uefi/console/console.h"
#include "uefi/entry/firmware/firmware.h"
#include "uefi/memory/memory.h"
#include "uefi/options/load_options.h"

namespace {

// Gathers the files by scanning the option text from left to right, so they end up in the block in
// the order of their names. The outer function cuts out one name per round and passes it to a
// loader that lives for the whole call and carries the open volume, the block and the byte total
// from file to file. Each file is appended at the total, and the block is replaced by a larger one
// when the page count rises. A failed load has already cleaned up before it returns, so the caller
// only passes the status on.
constexpr CHAR16 unit_nul = 0;
constexpr CHAR16 unit_line_feed = 0x0a;
constexpr CHAR16 unit_space = 0x20;
constexpr CHAR16 unit_slash = 0x2f;
constexpr CHAR16 unit_backslash = 0x5c;

// The largest byte count whose whole pages still fit in 32 bits.
constexpr uint32_t largest_block_bytes = 0xfffff000u;

// The file-information record with the name built in its FileName field.
union file_info_record {
  EFI_FILE_INFO info;
  // Sets the size of the union, so that FileName can run on past the fixed part of the record.
  uint8_t bytes[named_file_info_bytes];
};
// The fixed part is 80 bytes here: 80 + 256 * 2 = 592 = 0x250.
static_assert(sizeof(EFI_FILE_INFO) + (named_file_longest_name + 1) * sizeof(CHAR16) == named_file_info_bytes);

// State of one call.
struct file_loader {
  EFI_FILE_PROTOCOL *volume = nullptr;
  uint32_t block = 0;  // 0: no block yet
  // Bytes of complete files in the block. The block holds exactly the pages this count needs,
  // which is why the count is enough to release it.
  uint32_t total = 0;

  // Undoes a failed step: the file, then the volume, then the block (of
  // `held` bytes).
  EFI_STATUS fail(EFI_STATUS status, EFI_FILE_PROTOCOL *file, uint32_t held) {
    if (file) file->Close(file);
    volume->Close(volume);
    if (block) release_page_span(held, block);
    return status;
  }

  // Moves the loaded bytes into a new block sized for new_total. The old block stays in place
  // until the copy is done, so when allocation fails it is still valid and the caller releases it
  // by the old total.
  EFI_STATUS grow(uint32_t new_total, uint32_t soft_limit, uint32_t hard_limit) {
    uint32_t fresh = 0;
    EFI_STATUS status;
    if (soft_limit < hard_limit) {
      status = allocate_below_ceiling(new_total, &fresh, soft_limit);
      if (status == EFI_OUT_OF_RESOURCES) status = allocate_below_ceiling(new_total, &fresh, hard_limit);
    } else {
      status = allocate_below_ceiling(new_total, &fresh, hard_limit);
    }
    if (status != EFI_SUCCESS) return status;
    if (block) {
      ORVIK_RT(memcpy)(pointer_to(fresh), pointer_to(block), total);
      release_page_span(total, block);
    }
    block = fresh;
    return EFI_SUCCESS;
  }

  EFI_STATUS load(const CHAR16 *name, uint32_t soft_limit, uint32_t hard_limit, file_info_record &record) {
    EFI_FILE_PROTOCOL *file = nullptr;
    EFI_STATUS status = volume->Open(volume, &file, name, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
      log_message(LOG_ERROR "ERROR: Failed to open file: %ls\n", name);
      return fail(status, nullptr, total);
    }
    UINTN info_size = named_file_info_bytes;
    // GetInfo overwrites the record that name points into, so name must not be used after this
    // call.
    status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, &record);
    if (status != EFI_SUCCESS) {
      log_message(LOG_ERROR "ERROR: Failed to get file info\n");
      return fail(status, file, total);
    }
    const uint64_t file_size = record.info.FileSize;
    // total never exceeds the limit, so the subtraction cannot wrap, and the 64-bit comparison
    // makes the narrowing and the sum below exact.
    if (file_size > largest_block_bytes - total) {
      // The block could not be counted in 32-bit pages: refused like an
      // allocation that fails.
      log_message(LOG_ERROR "ERROR: Failed to allocate memory for files\n");
      return fail(EFI_OUT_OF_RESOURCES, file, total);
    }
    const uint32_t size = static_cast<uint32_t>(file_size);
    const uint32_t new_total = total + size;
    // With 4 KiB pages, going from 5000 to 8000 bytes stays within 2 pages and keeps the block;
    // going to 9000 needs a third page and a new block.
    if (memory_pages_for(new_total) > memory_pages_for(total)) {
      status = grow(new_total, soft_limit, hard_limit);
      if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to allocate memory for files\n");
        return fail(status, file, total);
      }
    }
    uint32_t done = 0;
    while (done < size) {
      UINTN asked = size - done;
      UINTN delivered = asked;
      status = file->Read(file, &delivered, pointer_to(block + total + done));
      // A read that brings nothing before the size is in would never end;
      // one that claims more than was asked has overrun the block.
      if (status == EFI_SUCCESS && (delivered == 0 || delivered > asked)) status = EFI_END_OF_FILE;
      if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to read file\n");
        // The block already has the pages for new_total, although total has not been advanced yet.
        return fail(status, file, new_total);
      }
      done += delivered;
    }
    file->Close(file);
    total = new_total;
    return EFI_SUCCESS;
  }
};

}  // namespace

EFI_STATUS load_files_named_by_option(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *option_word,
                                      uint32_t option_bytes, uint32_t soft_limit, uint32_t hard_limit,
                                      uint32_t *addr_out, uint32_t *size_out) {
  if (!addr_out || !size_out) return EFI_INVALID_PARAMETER;

  const CHAR16 *text = static_cast<const CHAR16 *>(loaded_image->LoadOptions);
  uint32_t length = loaded_image->LoadOptionsSize;
  load_options_noop(&text, &length);
  // From here length counts UTF-16 units, like i and m, and no longer bytes.
  length = load_option_units(text, length);
  const uint32_t m = option_bytes / sizeof(CHAR16);

  file_loader loader;
  file_info_record record;
  for (;;) {
    // The word must be followed by at least one more unit.
    uint32_t i = m;
    while (i < length && ORVIK_RT(memcmp)(text + (i - m), option_word, option_bytes) != 0) ++i;
    // On a match i is the first unit after the word, because the comparison starts m units before
    // it.
    if (i >= length) break;

    while (i < length && (text[i] == unit_backslash || text[i] == unit_slash)) ++i;
    CHAR16 *name = record.info.FileName;
    uint32_t n = 0;
    while (n < named_file_longest_name && i < length) {
      const CHAR16 unit = text[i++];
      // The ending unit is consumed too, so the next search starts behind it. A name cut at the
      // longest length leaves its remainder to be searched.
      if (unit == unit_nul || unit == unit_line_feed || unit == unit_space) break;
      name[n++] = unit == unit_slash ? unit_backslash : unit;
    }
    name[n] = unit_nul;
    text += i;
    length -= i;

    // The volume is opened at the first occurrence and reused for later ones. No block exists yet,
    // so the failures below have no pages to release.
    if (!loader.volume) {
      EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *file_system = nullptr;
      EFI_STATUS status = boot_services()->HandleProtocol(loaded_image->DeviceHandle,
                                                          &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                          reinterpret_cast<void **>(&file_system));
      if (status != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
      }
      status = file_system->OpenVolume(file_system, &loader.volume);
      if (status != EFI_SUCCESS) {
        loader.volume = nullptr;
        log_message(LOG_ERROR "ERROR: Failed to open volume\n");
        return status;
      }
    }
    const EFI_STATUS status = loader.load(name, soft_limit, hard_limit, record);
    if (status != EFI_SUCCESS) return status;
  }

  *addr_out = loader.block;
  *size_out = loader.total;
  if (loader.volume) loader.volume->Close(loader.volume);
  return EFI_SUCCESS;
}
