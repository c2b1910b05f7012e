/*
 * Creates, fills and withdraws the frame-buffer record handed to the kernel.
 * create_framebuffer_table must come first, since it supplies the zeroed memory that
 * fill_framebuffer_record writes into; drop_framebuffer_table undoes the creation. The fill step
 * derives shifts and widths from the firmware's masks or from two fixed layouts, then computes the
 * sizes from fields it has just stored.
 */
#include "uefi/display/framebuffer_table.h"

#include "lib/runtime/runtime.h"
#include "uefi/entry/firmware/firmware.h"

namespace {

constexpr uint32_t record_bytes = sizeof(framebuffer_record);

struct colour_field {
  uint8_t bits;
  uint8_t shift;
};

// The four fields of a pixel of 8 bits per colour: red, green, blue, pad.
struct colour_layout {
  colour_field red, green, blue, pad;
};

// Entries are {bits, shift}. Red has shift 0, so it is the first byte of a pixel in little-endian
// memory; the layout below swaps red and blue.
constexpr colour_layout rgb_reserved_8 = {{8, 0}, {8, 8}, {8, 16}, {8, 24}};
constexpr colour_layout bgr_reserved_8 = {{8, 16}, {8, 8}, {8, 0}, {8, 24}};

void store_layout(framebuffer_record *record, const colour_layout &layout) {
  record->red_bits = layout.red.bits;
  record->red_shift = layout.red.shift;
  record->green_bits = layout.green.bits;
  record->green_shift = layout.green.shift;
  record->blue_bits = layout.blue.bits;
  record->blue_shift = layout.blue.shift;
  record->pad_bits = layout.pad.bits;
  record->pad_shift = layout.pad.shift;
}

}  // namespace

framebuffer_record *create_framebuffer_table() {
  EFI_BOOT_SERVICES *bs = boot_services();
  void *memory = nullptr;
  if (bs->AllocatePool(EfiRuntimeServicesData, record_bytes, &memory) != EFI_SUCCESS) return nullptr;
  // Pool memory arrives with undefined contents, and the fill step skips the reserved fields, so
  // their zeros come from here.
  ORVIK_RT(memset)(memory, 0, record_bytes);
  if (bs->InstallConfigurationTable(&ORVIK_FRAMEBUFFER_TABLE_GUID, memory) != EFI_SUCCESS) {
    bs->FreePool(memory);
    return nullptr;
  }
  return static_cast<framebuffer_record *>(memory);
}

void drop_framebuffer_table(framebuffer_record *record) {
  if (record == nullptr) return;
  EFI_BOOT_SERVICES *bs = boot_services();
  // The entry has to go before the memory does, or the firmware's table list would point at freed
  // pool.
  bs->InstallConfigurationTable(&ORVIK_FRAMEBUFFER_TABLE_GUID, nullptr);
  bs->FreePool(record);
}

void mask_position_and_width(uint32_t mask, uint8_t *shift, uint8_t *width) {
  // The count builtins below are undefined for 0, so that mask is answered here.
  if (mask == 0) {
    *shift = 0;
    *width = 0;
    return;
  }
  // For 0x00ff0000 there are 16 trailing and 8 leading zeros: low is 16, high is 23, and the width
  // is 23 + 1 - 16 = 8.
  const uint32_t low = static_cast<uint32_t>(__builtin_ctz(mask));
  const uint32_t high = 31u - static_cast<uint32_t>(__builtin_clz(mask));
  *shift = static_cast<uint8_t>(low);
  *width = static_cast<uint8_t>(high + 1 - low);
}

void fill_framebuffer_record(framebuffer_record *record, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = mode->Info;
  // The pixel format is compared as the signed value that firmware may
  // store there; negative values are laid out like blue-green-red.
  const int32_t format = static_cast<int32_t>(info->PixelFormat);

  record->display_kind = framebuffer_display_kind;
  record->width_pixels = static_cast<uint16_t>(info->HorizontalResolution);
  record->height_pixels = static_cast<uint16_t>(info->VerticalResolution);

  if (format == pixel_format_bit_mask) {
    const EFI_PIXEL_BITMASK &masks = info->PixelInformation;
    uint8_t shift, width;
    mask_position_and_width(masks.RedMask, &shift, &width);
    record->red_shift = shift;
    record->red_bits = width;
    mask_position_and_width(masks.GreenMask, &shift, &width);
    record->green_shift = shift;
    record->green_bits = width;
    mask_position_and_width(masks.BlueMask, &shift, &width);
    record->blue_shift = shift;
    record->blue_bits = width;
    mask_position_and_width(masks.ReservedMask, &shift, &width);
    record->pad_shift = shift;
    record->pad_bits = width;
    // Masks 0xf800, 0x07e0, 0x001f and 0 give 5 + 6 + 5 + 0 = 16 bits; a scan line of 1024 pixels
    // then takes 1024 * 16 / 8 = 2048 bytes.
    const uint32_t bits = uint32_t{record->red_bits} + record->green_bits + record->blue_bits + record->pad_bits;
    record->bits_per_pixel = static_cast<uint16_t>(bits);
    record->bytes_per_line = static_cast<uint16_t>((info->PixelsPerScanLine * bits) / 8);
  } else {
    record->bits_per_pixel = 32;
    record->bytes_per_line = static_cast<uint16_t>(info->PixelsPerScanLine * 4);
    // The display set-up only ever leaves a usable mode (format 2 at most)
    // current; a larger format has no colour layout, and its fields keep
    // the zeros of the creation.
    if (format == pixel_format_rgb) {
      store_layout(record, rgb_reserved_8);
    } else if (format == pixel_format_bgr || format < 0) {
      store_layout(record, bgr_reserved_8);
    }
  }
  // Uses the two 16-bit fields stored above, so it has to follow them. Widening first keeps the
  // product unsigned, and even 65535 * 65535 fits in 32 bits.
  record->buffer_bytes = uint32_t{record->bytes_per_line} * record->height_pixels;

  const uint64_t base = mode->FrameBufferBase;
  // A base of 0x180000000 is split into low 0x80000000 and high 1, which makes feature_flags 0x3
  // below.
  record->buffer_base_low = static_cast<uint32_t>(base);
  record->buffer_base_high = static_cast<uint32_t>(base >> 32);
  record->fixed_one = framebuffer_fixed_one;
  record->feature_flags =
      framebuffer_flag_always | (record->buffer_base_high != 0 ? framebuffer_flag_base_above_4g : 0);
}
