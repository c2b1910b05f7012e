/*
 * Turns the comma-separated text of a video request into the shared display_request record.
 * decode_video_request offers an item to the accept_ helpers in turn, and a helper writes to the
 * record just after it has checked the item up to its comma or terminator. A rejected item
 * therefore leaves an earlier request as it was, and of several accepted items the last one
 * stands.
 */
#include "uefi/display/display_request.h"

#include "uefi/entry/firmware/front_end_data.h"
#include "uefi/options/numbers.h"

FRONT_END_DATA display_request_record display_request = {};

namespace {

// The cast keeps a char above 0x7f from becoming a negative table index where char is signed.
bool is_decimal_digit(char c) { return (char_class_table[static_cast<uint8_t>(c)] & char_class_digit) != 0; }

bool ends_item(char c) { return c == ',' || c == 0; }

bool accept_mode_number(const char *item) {
  if (!text_has_prefix(item, "mode=")) return false;
  const char *end;
  // item + 5 steps over the five characters of "mode=".
  uint64_t mode = parse_unsigned_number(item + 5, &end, 0);
  if (!ends_item(*end)) return false;
  display_request.request_kind = request_kind_mode_number;
  display_request.mode_number = static_cast<uint32_t>(mode);
  return true;
}

// width "x" height, then optionally "-rgb", "-bgr" or "-" and a depth.
bool accept_resolution(const char *item) {
  if (!is_decimal_digit(item[0])) return false;
  const char *end;
  uint64_t width = parse_unsigned_number(item, &end, 10);
  // end[1] is read after end[0] proved to be 'x', so the look-ahead stays within the text.
  if (end[0] != 'x' || !is_decimal_digit(end[1])) return false;
  uint64_t height = parse_unsigned_number(end + 1, &end, 10);
  // The format and depth wait in locals until the end check: "800x600-rgbx" stops at the last 'x'
  // and records nothing.
  int32_t pixel_format = request_pixel_format_any;
  uint8_t bits_per_pixel = 0;
  if (*end == '-') {
    ++end;
    if (text_has_prefix(end, "rgb")) {
      pixel_format = request_pixel_format_rgb;
      end += 3;
    } else if (text_has_prefix(end, "bgr")) {
      pixel_format = request_pixel_format_bgr;
      end += 3;
    } else if (is_decimal_digit(*end)) {
      bits_per_pixel = static_cast<uint8_t>(parse_unsigned_number(end, &end, 10));
    } else {
      return false;
    }
  }
  if (!ends_item(*end)) return false;
  display_request.request_kind = request_kind_resolution;
  display_request.width = static_cast<uint32_t>(width);
  display_request.height = static_cast<uint32_t>(height);
  display_request.pixel_format = pixel_format;
  display_request.bits_per_pixel = bits_per_pixel;
  return true;
}

bool accept_word(const char *item, const char *word, uint32_t kind, uint32_t length) {
  // length must be the length of word. "automatic" has the prefix "auto", but item[4] is 'm', so
  // it is refused.
  if (!text_has_prefix(item, word) || !ends_item(item[length])) return false;
  display_request.request_kind = kind;
  return true;
}

}  // namespace

int text_has_prefix(const char *text, const char *word) {
  for (; *word != 0; ++text, ++word) {
    // A text shorter than word ends the loop here, because its terminator differs from word's
    // character.
    if (*text != *word) return 0;
  }
  return 1;
}

void decode_video_request(const char *text) {
  while (*text != 0) {
    // The forms in order; the first that fits records the request.
    (void)(accept_mode_number(text) || accept_resolution(text) ||
           accept_word(text, "auto", request_kind_auto, 4) || accept_word(text, "list", request_kind_list, 4));
    // On to the item after the next ',' (accepted forms end there too).
    while (*text != 0 && *text != ',') ++text;
    if (*text == ',') ++text;
  }
}
