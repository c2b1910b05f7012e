// Fuzzes the display request reader with arbitrary text: no read past the
// text, a request of a known kind with a known pixel format, and the same
// record when the same text is read again (the last accepted item writes
// the same fields both times).
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "uefi/display/display_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back(0);
  display_request = {};
  decode_video_request(text.data());
  const display_request_record first = display_request;
  if (first.request_kind > request_kind_list) abort();
  if (first.request_kind == request_kind_resolution && (first.pixel_format < -1 || first.pixel_format > 1)) abort();
  if (first.pixel_format >= 0 && first.bits_per_pixel != 0) abort();
  decode_video_request(text.data());
  if (display_request.request_kind != first.request_kind || display_request.width != first.width ||
      display_request.height != first.height || display_request.pixel_format != first.pixel_format ||
      display_request.bits_per_pixel != first.bits_per_pixel)
    abort();
  return 0;
}
