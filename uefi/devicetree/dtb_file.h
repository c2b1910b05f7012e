// Files named by an option word in the raw load options ("dtb=" for the
// device tree), loaded back to back into one block of pages from the volume
// the image itself was loaded from.
#pragma once

#include <stdint.h>

#include "uefi/efi.h"

// A name is at most this many UTF-16 units (and a NUL).
constexpr uint32_t named_file_longest_name = 255;
// The file-information record: the fixed part of EFI_FILE_INFO and room for
// 256 units of FileName, where the name is built before the file is opened.
constexpr uint32_t named_file_info_bytes = 0x250;

// Finds every occurrence of option_word (option_bytes bytes of UTF-16, no
// terminator) in LoadOptions, as a plain substring search that needs at least
// one unit after the word; skips slashes and backslashes after it and takes
// the name up to a NUL, line feed, space or the end (slashes stored as
// backslashes); opens and reads each named file through the simple file
// system on the image's DeviceHandle. All files go into one EfiLoaderData
// block below soft_limit (retried below hard_limit only on
// EFI_OUT_OF_RESOURCES) or below hard_limit alone when soft_limit is not
// below it.
//
// Success: *addr_out and *size_out hold the block and the bytes in it (0 and
// 0 when the word does not occur; the file system is then not touched); the
// block belongs to the caller. Failure: the message of the failing step at
// level 3, the file and the volume closed, the block released, the outputs
// untouched. EFI_INVALID_PARAMETER when an output is NULL.
//
// Refusals of this implementation: a file whose size or the running total
// does not fit in 32 bits once counted in whole pages is refused like a
// failed allocation (EFI_OUT_OF_RESOURCES); a Read that succeeds with no
// bytes before the file's size is in, or with more bytes than were asked
// for, is a failed read (EFI_END_OF_FILE).
EFI_STATUS load_files_named_by_option(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *option_word,
                                      uint32_t option_bytes, uint32_t soft_limit, uint32_t hard_limit,
                                      uint32_t *addr_out, uint32_t *size_out);
