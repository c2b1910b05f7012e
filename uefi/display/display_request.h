// The display request recorded from the command line: a "video" word whose
// value begins with "efifb:" hands the rest of its value to
// decode_video_request, which records a graphics-mode request for the
// display set-up to follow later.
#pragma once

#include <stdint.h>

constexpr uint32_t request_kind_none = 0;
constexpr uint32_t request_kind_mode_number = 1;
constexpr uint32_t request_kind_resolution = 2;
constexpr uint32_t request_kind_auto = 3;  // the largest mode
constexpr uint32_t request_kind_list = 4;  // list the modes

constexpr int32_t request_pixel_format_any = -1;
constexpr int32_t request_pixel_format_rgb = 0;  // PixelRedGreenBlueReserved8BitPerColor
constexpr int32_t request_pixel_format_bgr = 1;  // PixelBlueGreenRedReserved8BitPerColor

// The record holds the fields of one kind at a time: an accepted request
// item writes request_kind and the fields of its own kind only, and fields
// left by an earlier kind are never read.
struct display_request_record {
  uint32_t request_kind;
  union {
    uint32_t mode_number;  // kind 1
    uint32_t width;        // kind 2: HorizontalResolution
  };
  uint32_t height;         // kind 2: VerticalResolution
  int32_t pixel_format;    // kind 2: -1 any, 0 rgb, 1 bgr
  uint8_t bits_per_pixel;  // kind 2: mode depth, 0 any
};

// All zero at load (no request). Written only by decode_video_request.
extern display_request_record display_request;

// Reads the comma-separated items after "efifb:" ("mode=" number, width "x"
// height with an optional "-rgb", "-bgr" or "-" depth, "auto", "list");
// each accepted item overwrites the request, items that fit no form and
// empty items are skipped. May be called once per "video" word.
void decode_video_request(const char *text);

// 1 when text begins with every byte of word, else 0.
int text_has_prefix(const char *text, const char *word);
