// The image's own XZ decoder: single-call decoding of one .xz stream straight
// into the output buffer, which also serves as the LZMA2 dictionary.
//
// Accepted: check type None or CRC32 (verified); a filter chain of LZMA2
// alone, or the ARM branch converter without properties followed by LZMA2
// (property byte at most 39). Memory comes from the link-time hooks of
// lib/xz/xz_hooks.h; the only global data the decoder writes is the CRC-32
// table that the hooks locate (on targets other than the image's 32-bit ARM
// its CRC-32 also reads constant tables of its own).
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum xz_mode {
  XZ_SINGLE = 0,  // the only mode: one xz_dec_run over the whole stream
};

enum xz_ret {
  XZ_OK = 0,
  XZ_STREAM_END = 1,
  XZ_UNSUPPORTED_CHECK = 2,
  XZ_MEM_ERROR = 3,
  XZ_MEMLIMIT_ERROR = 4,
  XZ_FORMAT_ERROR = 5,
  XZ_OPTIONS_ERROR = 6,
  XZ_DATA_ERROR = 7,
  XZ_BUF_ERROR = 8,
};

struct xz_buf {
  const uint8_t *in;
  size_t in_pos;
  size_t in_size;
  uint8_t *out;
  size_t out_pos;
  size_t out_size;
};

struct xz_dec;

// Fills the CRC-32 table (the reflected polynomial 0xEDB88320, 256 words).
void xz_crc32_init(void);

// Returns a decoder, or null when a block of memory is refused (everything
// obtained so far is given back) or the mode is not XZ_SINGLE. dict_max is
// not used in single-call mode.
struct xz_dec *xz_dec_init(enum xz_mode mode, uint32_t dict_max);

// Decodes one stream from b->in + b->in_pos. Returns XZ_STREAM_END as soon as
// the stream footer is verified, with b->in_pos just past it (nothing after
// the footer is read) and b->out_pos past the last byte written. Never reads
// outside [in, in + in_size) and never writes outside [out + out_pos,
// out + out_size). Input that ends inside the stream gives XZ_DATA_ERROR,
// output that runs out gives XZ_BUF_ERROR.
enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b);

// Gives back every block of the decoder (null is allowed).
void xz_dec_end(struct xz_dec *s);

#ifdef __cplusplus
}
#endif
