// Display mode selection: picks the graphics output whose frame buffer the
// kernel is told about, chooses and sets its mode as the command line's
// display request asks (or lists the modes and waits for a key), and fills
// the frame-buffer record from the mode that is current at the end.
#pragma once

#include <stdint.h>

#include "uefi/display/framebuffer_table.h"
#include "uefi/efi.h"

// Called once by the entry, after the options were applied, with the record
// that create_framebuffer_table installed, the graphics-output protocol GUID
// and the byte count of the handle list that its LocateHandle probe reported
// with EFI_BUFFER_TOO_SMALL.
//
// Returns EFI_SUCCESS once an output was chosen and the record filled,
// whatever became of the requested mode (failures there print a level-3
// message and leave the current mode). Otherwise, without a message: the
// status of the handle buffer's AllocatePool or of LocateHandle
// (EFI_UNSUPPORTED when it reports more bytes than the buffer holds), or
// EFI_NOT_FOUND when no handle offers a usable current mode (an output
// without Mode or Mode->Info offers none); the record is
// then untouched. The handle buffer and every mode information record from
// QueryMode are given back before it returns.
EFI_STATUS configure_display(framebuffer_record *record, const EFI_GUID *protocol, uint32_t handle_bytes);

// The mode depth used for matching a requested depth, for the tie-break of
// the automatic choice and for the listing: 32 for every format other than
// PixelBitMask; for PixelBitMask the span (highest set bit + 1 - lowest set
// bit) of the four masks ORed together, 0 when they are all 0. This is not
// the record's bits_per_pixel, which sums the four mask widths.
uint8_t mode_bits_per_pixel(int32_t pixel_format, uint32_t red_mask, uint32_t green_mask, uint32_t blue_mask,
                            uint32_t reserved_mask);

// A mode is usable when its PixelFormat, as a signed value, is at most
// PixelBitMask: PixelBltOnly and every larger value have no frame buffer.
constexpr bool pixel_format_is_usable(int32_t pixel_format) { return pixel_format <= pixel_format_bit_mask; }
