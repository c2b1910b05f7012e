// Arbitrary bytes into the decoder with a bounded output, compared with
// liblzma's verdict and output. The output buffer is no larger than what the
// stream is to give (liblzma's output, or the size its chunks declare when
// liblzma refuses it), so that a write past the output the stream allows
// lands outside the allocation. Whatever this decoder accepts, liblzma must
// accept with the same bytes and the same stream length; whatever liblzma
// accepts, this decoder must accept too unless the stream uses a feature it
// does not support (check type, filter chain, dictionary property), which is
// then shown through liblzma's own reading of the headers.
//
// Run by hand for longer: build/<dir>/tests/xz/xz_fuzzer -max_total_time=600
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lib/xz/xz.h"
#include "tests/xz/declared_size.h"

namespace {

constexpr size_t kOutMax = 256 * 1024;
constexpr uint64_t kLiblzmaMemlimit = 64u << 20;

[[noreturn]] void fail(const char *what, int mine, int theirs) {
  fprintf(stderr, "xz_fuzzer: %s (this decoder %d, liblzma %d)\n", what, mine, theirs);
  abort();
}

bool supported_chain(const lzma_filter *f, const uint8_t *header) {
  size_t n = 0;
  while (f[n].id != LZMA_VLI_UNKNOWN) ++n;
  const lzma_filter *lz = &f[n - 1];
  if (lz->id != LZMA_FILTER_LZMA2) return false;
  // Property byte 39 is 3 GiB; 40 (4 GiB - 1) is refused here.
  if (static_cast<const lzma_options_lzma *>(lz->options)->dict_size > (3u << 30)) return false;
  if (n == 1) return true;
  if (n != 2 || f[0].id != LZMA_FILTER_ARM) return false;
  // The ARM filter must carry no properties at all; liblzma drops a start
  // offset of 0, so look at the header's own size field for it.
  size_t pos = 2;
  uint64_t v;
  for (int field = 0; field < 2; ++field) {
    if (header[1] & (0x40 << field)) {
      size_t vpos = 0;
      if (lzma_vli_decode(&v, &vpos, header + pos, &pos, 1024) != LZMA_OK) return false;
    }
  }
  size_t vpos = 0;
  if (lzma_vli_decode(&v, &vpos, header, &pos, 1024) != LZMA_STREAM_END) return false;  // ID
  vpos = 0;
  if (lzma_vli_decode(&v, &vpos, header, &pos, 1024) != LZMA_STREAM_END) return false;  // size
  return v == 0;
}

// True when liblzma's reading of the stream shows a feature this decoder
// refuses with XZ_OPTIONS_ERROR.
bool uses_unsupported_feature(const uint8_t *data, size_t size) {
  lzma_stream_flags flags;
  if (size < LZMA_STREAM_HEADER_SIZE || lzma_stream_header_decode(&flags, data) != LZMA_OK) return false;
  if (flags.check != LZMA_CHECK_NONE && flags.check != LZMA_CHECK_CRC32) return true;
  size_t pos = LZMA_STREAM_HEADER_SIZE;
  std::vector<uint8_t> scratch(kOutMax);
  while (pos < size && data[pos] != 0) {
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    block.check = flags.check;
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(data[pos]);
    if (block.header_size > size - pos) return false;
    if (lzma_block_header_decode(&block, nullptr, data + pos) != LZMA_OK) return false;
    const bool ok = supported_chain(filters, data + pos);
    size_t out_pos = 0;
    lzma_ret r = LZMA_OK;
    if (ok) {
      pos += block.header_size;
      r = lzma_block_buffer_decode(&block, nullptr, data, &pos, size, scratch.data(), &out_pos,
                                   scratch.size());
    }
    for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) free(filters[i].options);
    if (!ok) return true;
    if (r != LZMA_OK) return false;
  }
  return false;
}

}  // namespace

static uint32_t fuzz_lut[256];
extern "C" void *xz_hook_alloc(uint32_t size) { return malloc(size); }
extern "C" void xz_hook_release(void *block) { free(block); }
extern "C" uint32_t *xz_hook_crc32_lut(void) { return fuzz_lut; }

// The fixtures' small streams (XZ_FUZZ_SEEDS) are always read as a further
// corpus directory: without valid streams to mutate, the fuzzer hardly gets
// past the header CRC. With no directory on the command line, what is found
// is kept in a work directory (XZ_FUZZ_CORPUS) of the build tree; with one,
// libFuzzer keeps it in the first directory given, as usual. Files on the
// command line are inputs to run once each, and are run alone.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  bool corpus_given = false;
  for (int i = 1; i < *argc; ++i) {
    const char *arg = (*argv)[i];
    if (arg[0] == '-') continue;
    struct stat st;
    if (stat(arg, &st) == 0 && !S_ISDIR(st.st_mode)) return 0;
    corpus_given = true;
  }
  static std::vector<char *> args(*argv, *argv + *argc);
  if (!corpus_given) {
    mkdir(XZ_FUZZ_CORPUS, 0755);
    args.push_back(const_cast<char *>(XZ_FUZZ_CORPUS));
  }
  args.push_back(const_cast<char *>(XZ_FUZZ_SEEDS));
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact copy, so that any read outside the input is seen.
  std::vector<uint8_t> in(data, data + size);

  // liblzma first, with room to spare: its output is what this decoder must
  // produce, and its size, or else the size the stream declares, is all the
  // room this decoder gets.
  static std::vector<uint8_t> ref(kOutMax);
  uint64_t memlimit = kLiblzmaMemlimit;
  size_t ref_in = 0, ref_out = 0;
  const lzma_ret theirs =
      lzma_stream_buffer_decode(&memlimit, 0, nullptr, in.data(), &ref_in, in.size(), ref.data(), &ref_out, kOutMax);
  const size_t expected = theirs == LZMA_OK ? ref_out : std::min(declared_output_size(in.data(), in.size()), kOutMax);
  // The room varies with the input, so short outputs are fuzzed too.
  const size_t out_size = std::min(expected, size != 0 ? kOutMax >> (data[size - 1] & 7) : kOutMax);
  // Just that much, so that the address sanitizer sees a write one byte past.
  std::unique_ptr<uint8_t[]> out(new uint8_t[out_size]);

  xz_crc32_init();
  xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
  if (s == nullptr) abort();
  xz_buf b{in.data(), 0, in.size(), out.get(), 0, out_size};
  const xz_ret mine = xz_dec_run(s, &b);
  xz_dec_end(s);
  if (b.in_pos > size || b.out_pos > out_size) fail("position past a buffer", mine, 0);

  if (theirs == LZMA_MEMLIMIT_ERROR) return 0;  // no verdict to compare with
  // With less room than its output liblzma too would have refused.
  const bool theirs_fits = theirs == LZMA_OK && ref_out <= out_size;
  if (mine == XZ_STREAM_END) {
    if (theirs != LZMA_OK) fail("accepted what liblzma refuses", mine, theirs);
    if (b.in_pos != ref_in) fail("stream length differs", mine, theirs);
    if (b.out_pos != ref_out || memcmp(out.get(), ref.data(), ref_out) != 0) fail("output differs", mine, theirs);
  } else if (theirs_fits) {
    if (mine != XZ_OPTIONS_ERROR || !uses_unsupported_feature(in.data(), in.size()))
      fail("refused what liblzma accepts", mine, theirs);
  }
  return 0;
}
