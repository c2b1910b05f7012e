// The decoder's instructions per output byte on 32-bit ARM: a bare-metal
// program for QEMU's virt machine, run with -icount shift=0 so that virtual
// time advances one nanosecond per instruction; the generic timer (62.5 MHz,
// one tick per 16 ns) then counts instructions. The decoder is compiled with
// the image's code-generation flags at the optimisation level in the
// program's name. See run-arm-bench.sh.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "lib/xz/xz.h"
#include "lib/xz/xz_hooks.h"

static uint32_t lut[256];
extern "C" void *xz_hook_alloc(uint32_t size) { return malloc(size); }
extern "C" void xz_hook_release(void *block) { free(block); }
extern "C" uint32_t *xz_hook_crc32_lut(void) { return lut; }

static uint64_t virtual_count() {
  uint32_t lo, hi;
  asm volatile("isb\n\tmrrc p15, 1, %0, %1, c14" : "=r"(lo), "=r"(hi));
  return static_cast<uint64_t>(hi) << 32 | lo;
}

static uint32_t timer_frequency() {
  uint32_t f;
  asm volatile("mrc p15, 0, %0, c14, c0, 0" : "=r"(f));
  return f;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s FILE.xz UNCOMPRESSED_SIZE\n", argv[0]);
    return 2;
  }
  FILE *f = fopen(argv[1], "rb");
  if (f == nullptr) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    return 2;
  }
  std::vector<uint8_t> in;
  static uint8_t buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) in.insert(in.end(), buf, buf + n);
  fclose(f);
  std::vector<uint8_t> out(strtoul(argv[2], nullptr, 0));

  // Calibration: a loop of two instructions a turn.
  uint32_t turns = 10000000;
  const uint64_t c0 = virtual_count();
  asm volatile("1: subs %0, %0, #1\n\tbne 1b" : "+r"(turns) : : "cc");
  const double calibration = static_cast<double>(virtual_count() - c0) * 1e9 / timer_frequency();
  printf("%s: calibration loop of 20000000 instructions counted as %.0f\n", argv[0], calibration);

  const uint64_t t0 = virtual_count();
  xz_crc32_init();
  xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
  xz_buf b{in.data(), 0, in.size(), out.data(), 0, out.size()};
  const xz_ret ret = s != nullptr ? xz_dec_run(s, &b) : XZ_MEM_ERROR;
  xz_dec_end(s);
  const uint64_t ticks = virtual_count() - t0;
  if (ret != XZ_STREAM_END || b.out_pos != out.size()) {
    printf("decode failed: %d, %lu bytes\n", ret, static_cast<unsigned long>(b.out_pos));
    return 1;
  }
  // Nanoseconds of virtual time are instructions at -icount shift=0.
  const double instructions = static_cast<double>(ticks) * 1e9 / timer_frequency();
  printf("%s: %lu bytes out, %.0f instructions, %.2f per output byte\n", argv[0],
         static_cast<unsigned long>(b.out_pos), instructions, instructions / b.out_pos);
  return 0;
}
