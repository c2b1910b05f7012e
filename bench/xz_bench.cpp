// Decodes .xz files with the image's XZ decoder and with liblzma, and prints
// for each file and decoder the output size, the CRC32 of the output, the
// median time of several interleaved runs and the throughput; then, through
// callgrind, the instructions per output byte of each; both as ratios of this
// decoder to liblzma.
//
//   xz_bench [--runs N] [--no-callgrind] FILE.xz...
//   xz_bench --count orvik|liblzma FILE.xz   (what the callgrind runs do)
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/xz/xz.h"
#include "lib/xz/xz_hooks.h"

// Compares two .xz decoders on the same input, reading each file whole and sizing one output
// buffer from the stream's index so that either decoder can finish in a single call. Timing runs
// in this process, where both decoders write to that shared buffer in turn and their sizes and
// CRCs are compared. Instruction counts need a second path: the program starts itself again under
// callgrind with --count, one child process per decoder, and reads the total from the tool's
// printed summary. The three hooks give the image's decoder its heap memory and its CRC table.
static uint32_t bench_lut[256];
extern "C" void *xz_hook_alloc(uint32_t size) { return malloc(size); }
extern "C" void xz_hook_release(void *block) { free(block); }
extern "C" uint32_t *xz_hook_crc32_lut(void) { return bench_lut; }

namespace {

std::vector<uint8_t> read_file(const char *path) {
  FILE *f = fopen(path, "rb");
  if (f == nullptr) {
    perror(path);
    exit(2);
  }
  std::vector<uint8_t> data;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  fclose(f);
  return data;
}

// The uncompressed size from the stream's index (one stream).
uint64_t uncompressed_size(const std::vector<uint8_t> &in) {
  lzma_stream_flags footer;
  // 24 bytes is a 12-byte stream header plus a 12-byte footer, so the footer read below stays
  // inside the input.
  if (in.size() < 24 || lzma_stream_footer_decode(&footer, in.data() + in.size() - 12) != LZMA_OK) {
    fprintf(stderr, "xz_bench: not a single .xz stream\n");
    exit(2);
  }
  // The index ends where the footer begins, and backward_size is its length: in a 1000-byte file
  // with an 8-byte index, pos is 1000 - 12 - 8 = 980 and decoding stops at 988.
  size_t pos = in.size() - 12 - footer.backward_size;
  uint64_t memlimit = UINT64_MAX;
  lzma_index *index = nullptr;
  if (lzma_index_buffer_decode(&index, &memlimit, nullptr, in.data(), &pos, in.size() - 12) != LZMA_OK) {
    fprintf(stderr, "xz_bench: unreadable index\n");
    exit(2);
  }
  const uint64_t size = lzma_index_uncompressed_size(index);
  lzma_index_end(index, nullptr);
  return size;
}

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

size_t decode_orvik(const std::vector<uint8_t> &in, std::vector<uint8_t> &out) {
  // Under callgrind_count's command line collection starts switched off, so this toggle turns it
  // on and the one after the decode turns it off. Error handling waits until after the second
  // toggle. The CRC set-up lies inside the span and is counted and timed in each run.
  CALLGRIND_TOGGLE_COLLECT;
  xz_crc32_init();
  xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
  xz_buf b{in.data(), 0, in.size(), out.data(), 0, out.size()};
  const xz_ret ret = s != nullptr ? xz_dec_run(s, &b) : XZ_MEM_ERROR;
  xz_dec_end(s);
  CALLGRIND_TOGGLE_COLLECT;
  if (ret != XZ_STREAM_END) {
    fprintf(stderr, "xz_bench: this decoder says %d\n", ret);
    exit(1);
  }
  return b.out_pos;
}

size_t decode_liblzma(const std::vector<uint8_t> &in, std::vector<uint8_t> &out) {
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0, out_pos = 0;
  CALLGRIND_TOGGLE_COLLECT;
  // This one-call interface reports a complete stream as LZMA_OK, where the other decoder returns
  // XZ_STREAM_END.
  const lzma_ret ret =
      lzma_stream_buffer_decode(&memlimit, 0, nullptr, in.data(), &in_pos, in.size(), out.data(), &out_pos, out.size());
  CALLGRIND_TOGGLE_COLLECT;
  if (ret != LZMA_OK) {
    fprintf(stderr, "xz_bench: liblzma says %d\n", ret);
    exit(1);
  }
  return out_pos;
}

struct measured {
  size_t size = 0;
  uint32_t crc = 0;
  std::vector<double> times;
  // Sorts a copy, leaving the times in run order. Times of 1, 2, 3 and 10 give (2 + 3) / 2 = 2.5.
  // At least one time must be present, which main ensures by refusing runs below 1.
  double median() const {
    std::vector<double> t(times);
    std::sort(t.begin(), t.end());
    return t.size() % 2 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
  }
};

// The two decoders take turns, so that both see the same load on the machine.
void time_decoders(const std::vector<uint8_t> &in, std::vector<uint8_t> &out, int runs, measured *mine,
                   measured *ref) {
  for (int i = 0; i < runs; ++i) {
    for (int which = 0; which < 2; ++which) {
      measured &m = which == 0 ? *mine : *ref;
      // Clearing also keeps one decoder's output from passing as the other's, and it happens
      // before the clock starts.
      memset(out.data(), 0, out.size());  // every run writes to memory already mapped
      const double t0 = now();
      m.size = which == 0 ? decode_orvik(in, out) : decode_liblzma(in, out);
      m.times.push_back(now() - t0);
      m.crc = lzma_crc32(out.data(), m.size, 0);
    }
  }
}

// Instructions that callgrind counts inside one decode of the given decoder.
double callgrind_count(const char *self, const char *which, const char *file) {
  // Valgrind reports on stderr while popen captures stdout, hence 2>&1. The profile file is
  // discarded because only the summary line is used.
  const std::string cmd = std::string("valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file=/dev/null '") +
                          self + "' --count " + which + " '" + file + "' 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char line[512];
  // Stays -1 when no summary line appears, for example when valgrind cannot be started; main then
  // prints no ratio.
  double count = -1;
  while (fgets(line, sizeof line, p) != nullptr) {
    const char *c = strstr(line, "Collected :");
    if (c != nullptr) count = strtod(c + strlen("Collected :"), nullptr);
  }
  pclose(p);
  return count;
}

}  // namespace

int main(int argc, char **argv) {
  int runs = 5;
  bool callgrind = true;
  const char *count = nullptr;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--no-callgrind") == 0) {
      callgrind = false;
    } else if (strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
      count = argv[++i];
    } else {
      break;
    }
  }
  // atoi gives 0 for text that is not a number, so such a --runs value ends here too.
  if (i >= argc || runs < 1) {
    fprintf(stderr, "usage: %s [--runs N] [--no-callgrind] FILE.xz...\n", argv[0]);
    return 2;
  }
  // The child side of callgrind_count: one decode, with the exit status telling whether the output
  // filled the size given by the index.
  if (count != nullptr) {
    const std::vector<uint8_t> in = read_file(argv[i]);
    std::vector<uint8_t> out(uncompressed_size(in));
    if (strcmp(count, "orvik") == 0) return decode_orvik(in, out) == out.size() ? 0 : 1;
    return decode_liblzma(in, out) == out.size() ? 0 : 1;
  }

  int status = 0;
  for (; i < argc; ++i) {
    const char *file = argv[i];
    const std::vector<uint8_t> in = read_file(file);
    std::vector<uint8_t> out(uncompressed_size(in));
    measured mine, ref;
    time_decoders(in, out, runs, &mine, &ref);
    const double mb = 1e6;
    printf("%s: %zu bytes in, %zu bytes out, median of %d interleaved runs\n", file, in.size(), out.size(), runs);
    printf("%-8s %12s %10s %10s %10s\n", "decoder", "output", "CRC32", "time s", "MB/s");
    printf("%-8s %12zu %10.8x %10.4f %10.1f\n", "orvik", mine.size, mine.crc, mine.median(),
           mine.size / mine.median() / mb);
    printf("%-8s %12zu %10.8x %10.4f %10.1f\n", "liblzma", ref.size, ref.crc, ref.median(),
           ref.size / ref.median() / mb);
    // Throughput is the inverse of time, so the medians are swapped: 0.5 s here against 0.4 s for
    // liblzma gives 0.800, below 1 when this decoder is slower.
    printf("throughput orvik/liblzma: %.3f\n", ref.median() / mine.median());
    if (mine.size != ref.size || mine.crc != ref.crc) {
      printf("OUTPUTS DIFFER\n");
      status = 1;
    }
    if (callgrind) {
      const double a = callgrind_count(argv[0], "orvik", file);
      const double b = callgrind_count(argv[0], "liblzma", file);
      if (a > 0 && b > 0) {
        // This ratio runs the other way from throughput: above 1 means this decoder needs more
        // instructions.
        printf("instructions per output byte (callgrind): orvik %.2f, liblzma %.2f, orvik/liblzma %.3f\n",
               a / out.size(), b / out.size(), a / b);
      } else {
        printf("callgrind: no counts (is valgrind installed?)\n");
      }
    }
  }
  return status;
}
