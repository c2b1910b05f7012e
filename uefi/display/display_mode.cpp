#include "uefi/display/display_mode.h"

#include "uefi/console/console.h"
#include "uefi/display/display_request.h"
#include "uefi/entry/firmware/firmware.h"

namespace {

constexpr uint32_t key_wait_microseconds = 10000000;  // 10 seconds

// What the mode choice needs of one mode's information.
struct mode_summary {
  uint32_t width;
  uint32_t height;
  int32_t pixel_format;
  uint8_t depth;  // mode_bits_per_pixel
};

mode_summary summarize(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) {
  const int32_t format = static_cast<int32_t>(info->PixelFormat);
  const EFI_PIXEL_BITMASK &m = info->PixelInformation;
  return mode_summary{info->HorizontalResolution, info->VerticalResolution, format,
                      mode_bits_per_pixel(format, m.RedMask, m.GreenMask, m.BlueMask, m.ReservedMask)};
}

// QueryMode for one mode; the information record that the firmware hands
// out is read into *out and given back at once.
EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t number, mode_summary *out) {
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
  const EFI_STATUS status = gop->QueryMode(gop, number, &size, &info);
  if (status != EFI_SUCCESS) return status;
  *out = summarize(info);
  boot_services()->FreePool(info);
  return EFI_SUCCESS;
}

// An output without a mode record or without its information has no current
// mode to judge: it is passed over like one whose mode is unusable.
bool current_mode_is_usable(const EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  return gop->Mode != nullptr && gop->Mode->Info != nullptr &&
         pixel_format_is_usable(static_cast<int32_t>(gop->Mode->Info->PixelFormat));
}

// The first usable output whose handle also carries the console-output
// marker, else the first usable output at all, else NULL.
EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_output(const EFI_HANDLE *handles, uint32_t count, const EFI_GUID *protocol) {
  EFI_BOOT_SERVICES *bs = boot_services();
  EFI_GRAPHICS_OUTPUT_PROTOCOL *first_usable = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    void *interface = nullptr;
    // A handle that answers without an interface is passed over like one
    // that refuses, as in the PCI pass.
    if (bs->HandleProtocol(handles[i], protocol, &interface) != EFI_SUCCESS || interface == nullptr) continue;
    auto *gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(interface);
    if (!current_mode_is_usable(gop)) continue;
    void *marker = nullptr;
    if (bs->HandleProtocol(handles[i], &TEXT_CONSOLE_MARKER_GUID, &marker) == EFI_SUCCESS) return gop;
    if (first_usable == nullptr) first_usable = gop;
  }
  return first_usable;
}

uint32_t target_for_mode_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current) {
  const uint32_t wanted = display_request.mode_number;
  if (wanted == current) return current;
  if (wanted >= gop->Mode->MaxMode) {
    log_message(LOG_ERROR "ERROR: Requested mode is invalid\n");
    return current;
  }
  mode_summary mode;
  if (query_mode(gop, wanted, &mode) != EFI_SUCCESS) {
    log_message(LOG_ERROR "ERROR: Couldn't get mode information\n");
    return current;
  }
  if (!pixel_format_is_usable(mode.pixel_format)) {
    log_message(LOG_ERROR "ERROR: Invalid PixelFormat\n");
    return current;
  }
  return wanted;
}

bool matches_resolution_request(const mode_summary &mode) {
  const display_request_record &r = display_request;
  return mode.width == r.width && mode.height == r.height &&
         (r.pixel_format < 0 || r.pixel_format == mode.pixel_format) &&
         (r.bits_per_pixel == 0 || r.bits_per_pixel == mode.depth);
}

uint32_t target_for_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current) {
  // The current mode is judged from Info, without a query.
  if (matches_resolution_request(summarize(gop->Mode->Info))) return current;
  const uint32_t max_mode = gop->Mode->MaxMode;
  for (uint32_t i = 0; i < max_mode; ++i) {
    if (i == current) continue;
    mode_summary mode;
    if (query_mode(gop, i, &mode) != EFI_SUCCESS || !pixel_format_is_usable(mode.pixel_format)) continue;
    if (matches_resolution_request(mode)) return i;
  }
  log_message(LOG_ERROR "ERROR: Couldn't find requested mode\n");
  return current;
}

// The largest area wins, then the larger depth; a full tie keeps the earlier
// best, so the current mode wins every tie and among the others the lowest
// number. The area is the 32-bit product, as the firmware's fields are.
uint32_t target_for_largest(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current) {
  const mode_summary now = summarize(gop->Mode->Info);
  uint32_t best = current;
  uint32_t best_area = now.width * now.height;
  uint8_t best_depth = now.depth;
  const uint32_t max_mode = gop->Mode->MaxMode;
  for (uint32_t i = 0; i < max_mode; ++i) {
    if (i == current) continue;
    mode_summary mode;
    if (query_mode(gop, i, &mode) != EFI_SUCCESS || !pixel_format_is_usable(mode.pixel_format)) continue;
    const uint32_t area = mode.width * mode.height;
    if (area > best_area || (area == best_area && mode.depth > best_depth)) {
      best = i;
      best_area = area;
      best_depth = mode.depth;
    }
  }
  return best;
}

// The name of a pixel format in the listing (a literal per case: no table
// of pointers, which would hold link-time addresses here).
const char *format_name(int32_t pixel_format) {
  switch (pixel_format) {
    case pixel_format_rgb:
      return "rgb";
    case pixel_format_bgr:
      return "bgr";
    case pixel_format_bit_mask:
      return "";
    case pixel_format_blt_only:
      return "blt";
    default:
      return "xxx";
  }
}

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current) {
  const uint32_t max_mode = gop->Mode->MaxMode;
  log_message("Available graphics modes are 0-%u\n", max_mode - 1);
  console_write_utf8("  * = current mode\n  - = unusable mode\n");
  for (uint32_t i = 0; i < max_mode; ++i) {
    mode_summary mode;
    if (query_mode(gop, i, &mode) != EFI_SUCCESS) continue;
    // "%.0hhu" prints nothing for 0, so only bit-mask modes show a depth.
    const unsigned depth = mode.pixel_format == pixel_format_bit_mask ? mode.depth : 0;
    log_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", i, i == current ? '*' : ' ',
                pixel_format_is_usable(mode.pixel_format) ? ' ' : '-', mode.width, mode.height,
                format_name(mode.pixel_format), depth);
  }
  console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  EFI_INPUT_KEY key;
  const EFI_STATUS status = keystroke_with_deadline(key_wait_microseconds, &key);
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    log_message(LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
    boot_services()->Stall(key_wait_microseconds);
  }
}

}  // namespace

uint8_t mode_bits_per_pixel(int32_t pixel_format, uint32_t red_mask, uint32_t green_mask, uint32_t blue_mask,
                            uint32_t reserved_mask) {
  if (pixel_format != pixel_format_bit_mask) return 32;
  uint8_t shift, span;
  mask_position_and_width(red_mask | green_mask | blue_mask | reserved_mask, &shift, &span);
  return span;
}

EFI_STATUS configure_display(framebuffer_record *record, const EFI_GUID *protocol, uint32_t handle_bytes) {
  EFI_BOOT_SERVICES *bs = boot_services();
  void *buffer = nullptr;
  EFI_STATUS status = bs->AllocatePool(EfiLoaderData, handle_bytes, &buffer);
  if (status != EFI_SUCCESS) return status;
  uint32_t count = 0;
  status = locate_handles_into(protocol, handle_bytes, static_cast<EFI_HANDLE *>(buffer), &count);
  if (status != EFI_SUCCESS) {
    bs->FreePool(buffer);
    return status;
  }
  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = choose_output(static_cast<EFI_HANDLE *>(buffer), count, protocol);
  if (gop == nullptr) {
    bs->FreePool(buffer);
    return EFI_NOT_FOUND;
  }

  const uint32_t kind = display_request.request_kind;
  if (kind != request_kind_none) {
    const uint32_t current = gop->Mode->Mode;
    uint32_t target = current;
    switch (kind) {
      case request_kind_mode_number:
        target = target_for_mode_number(gop, current);
        break;
      case request_kind_resolution:
        target = target_for_resolution(gop, current);
        break;
      case request_kind_auto:
        target = target_for_largest(gop, current);
        break;
      case request_kind_list:
        list_modes(gop, current);
        break;
      default:
        break;
    }
    if (target != current && gop->SetMode(gop, target) != EFI_SUCCESS)
      log_message(LOG_ERROR "ERROR: Failed to set requested mode\n");
  }

  fill_framebuffer_record(record, gop->Mode);
  bs->FreePool(buffer);
  return EFI_SUCCESS;
}
