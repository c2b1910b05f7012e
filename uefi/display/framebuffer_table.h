// The frame-buffer table: one 64-byte record that tells the kernel where the
// graphics frame buffer chosen by the display set-up lies and how its pixels
// are laid out. It lives in EfiRuntimeServicesData pool memory, installed as
// a configuration table under ORVIK_FRAMEBUFFER_TABLE_GUID, where the kernel
// finds it after boot services have ended.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi/efi.h"

constexpr EFI_GUID ORVIK_FRAMEBUFFER_TABLE_GUID = {
    0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};

// A firmware-table format: little-endian, packed, every byte without a value
// of its own 0. The 32-bit fields at 0x36 and 0x3a are not 4-byte aligned,
// so the compiler reaches the packed fields byte by byte.
struct __attribute__((packed)) framebuffer_record {
  uint8_t reserved_00[15];
  uint8_t display_kind;        // framebuffer_display_kind
  uint16_t reserved_10;
  uint16_t width_pixels;       // HorizontalResolution, low 16 bits
  uint16_t height_pixels;      // VerticalResolution, low 16 bits
  uint16_t bits_per_pixel;     // 32, or the sum of the four mask widths
  uint32_t buffer_base_low;    // FrameBufferBase bits 0-31
  uint32_t buffer_bytes;       // bytes_per_line x height_pixels
  uint32_t reserved_20;
  uint16_t bytes_per_line;
  uint8_t red_bits;
  uint8_t red_shift;
  uint8_t green_bits;
  uint8_t green_shift;
  uint8_t blue_bits;
  uint8_t blue_shift;
  uint8_t pad_bits;            // the pixel's reserved field
  uint8_t pad_shift;
  uint8_t reserved_2e[4];
  uint16_t fixed_one;          // always 1
  uint16_t reserved_34;
  uint32_t feature_flags;      // framebuffer_flag_*
  uint32_t buffer_base_high;   // FrameBufferBase bits 32-63
  uint16_t reserved_3e;
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the record is stored in native order");
static_assert(sizeof(framebuffer_record) == 64);
static_assert(offsetof(framebuffer_record, display_kind) == 0x0f);
static_assert(offsetof(framebuffer_record, width_pixels) == 0x12);
static_assert(offsetof(framebuffer_record, bits_per_pixel) == 0x16);
static_assert(offsetof(framebuffer_record, buffer_base_low) == 0x18);
static_assert(offsetof(framebuffer_record, buffer_bytes) == 0x1c);
static_assert(offsetof(framebuffer_record, bytes_per_line) == 0x24);
static_assert(offsetof(framebuffer_record, red_bits) == 0x26);
static_assert(offsetof(framebuffer_record, pad_shift) == 0x2d);
static_assert(offsetof(framebuffer_record, fixed_one) == 0x32);
static_assert(offsetof(framebuffer_record, feature_flags) == 0x36);
static_assert(offsetof(framebuffer_record, buffer_base_high) == 0x3a);

// PixelFormat is read as the signed 32-bit value that firmware may store
// there (negative values occur); these are the formats as signed values, so
// that comparisons stay signed.
constexpr int32_t pixel_format_rgb = PixelRedGreenBlueReserved8BitPerColor;
constexpr int32_t pixel_format_bgr = PixelBlueGreenRedReserved8BitPerColor;
constexpr int32_t pixel_format_bit_mask = PixelBitMask;
constexpr int32_t pixel_format_blt_only = PixelBltOnly;

// The constants that the record carries for the kernel. What the kernel
// makes of the kind and of bit 0 is its own affair; the front-end writes
// them as they are.
constexpr uint8_t framebuffer_display_kind = 0x70;
constexpr uint16_t framebuffer_fixed_one = 1;
constexpr uint32_t framebuffer_flag_always = 0x1;
constexpr uint32_t framebuffer_flag_base_above_4g = 0x2;  // buffer_base_high is not 0

// Allocates the record (EfiRuntimeServicesData), zero-fills it and installs
// it. NULL when the allocation or the installation fails (the record is then
// given back). Prints nothing.
framebuffer_record *create_framebuffer_table();

// Uninstalls the table and frees the record, ignoring both statuses. NULL
// does nothing.
void drop_framebuffer_table(framebuffer_record *record);

// shift := index of the lowest set bit of mask, width := index of its
// highest set bit + 1 - shift; clear bits inside the mask count in the
// width. A mask of 0 gives 0 and 0.
void mask_position_and_width(uint32_t mask, uint8_t *shift, uint8_t *width);

// Assigns the record's fields from a graphics output's mode as it stands
// (Info of the current mode and FrameBufferBase; FrameBufferSize is not
// read). Writes nothing else, so the reserved bytes keep the zeros of the
// creation. The last step of configure_display.
void fill_framebuffer_record(framebuffer_record *record, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode);
