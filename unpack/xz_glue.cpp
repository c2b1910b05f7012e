#include "unpack/xz_glue.h"

namespace {
// Texts, reached relative to the code. The selection below is a chain of
// tests, not a table of pointers, which would need relocating.
constexpr char kBug[] = "Bug in the XZ decompressor";
constexpr char kOutOfMemory[] = "XZ decompressor ran out of memory";
constexpr char kWrongMagic[] = "Input is not in the XZ format (wrong magic bytes)";
constexpr char kUnsupported[] = "Input was encoded with settings that are not supported by this XZ decoder";
constexpr char kCorrupt[] = "XZ-compressed data is corrupt";
}  // namespace

extern "C" const char *xz_result_message(enum xz_ret ret) {
  // XZ_OK, XZ_UNSUPPORTED_CHECK, XZ_MEMLIMIT_ERROR and anything unknown
  // cannot come out of a single-call run that went right: a bug.
  if (ret == XZ_MEM_ERROR) return kOutOfMemory;
  if (ret == XZ_FORMAT_ERROR) return kWrongMagic;
  if (ret == XZ_OPTIONS_ERROR) return kUnsupported;
  if (ret == XZ_DATA_ERROR || ret == XZ_BUF_ERROR) return kCorrupt;
  return kBug;
}

extern "C" int32_t decode_xz_in_one_call(const uint8_t *input, uint32_t length, uint8_t *output,
                                         orvik_error_routine error) {
  xz_crc32_init();
  struct xz_dec *state = xz_dec_init(XZ_SINGLE, 0);
  if (state == nullptr) {
    error(kOutOfMemory);
    return -1;
  }
  // The output is not bounded: the start-up path has made room for the
  // unpacked size. The decoder works with remaining counts, so out + out_size
  // wrapping around is harmless.
  struct xz_buf buf = {input, 0, length, output, 0, 0xFFFFFFFFu};
  const enum xz_ret ret = xz_dec_run(state, &buf);
  xz_dec_end(state);
  if (ret == XZ_STREAM_END) return 0;
  error(xz_result_message(ret));
  return -1;
}
