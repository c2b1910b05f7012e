// Reporting through ARM semihosting for the bare-metal test programs that run
// without a C library (the test kernel, the old-core harness): text one line
// at a time through SYS_WRITE0, the exit status through SYS_EXIT_EXTENDED.
// The program supplies semihost_call (r0 = operation, r1 = argument, the
// result in r0) in its own assembly, built for its own architecture.
#pragma once
#include <stddef.h>
#include <stdint.h>

extern "C" uint32_t semihost_call(uint32_t op, const void *arg);

constexpr uint32_t SYS_WRITE0 = 0x04;
constexpr uint32_t SYS_GET_CMDLINE = 0x15;
constexpr uint32_t SYS_EXIT_EXTENDED = 0x20;
constexpr uint32_t ADP_Stopped_ApplicationExit = 0x20026;

// One output line at a time, written through SYS_WRITE0.
struct line {
  char text[256];
  size_t used = 0;

  line &put(const char *s) {
    while (*s && used + 1 < sizeof text) text[used++] = *s++;
    return *this;
  }
  line &put(char c) {
    if (used + 1 < sizeof text) text[used++] = c;
    return *this;
  }
  line &hex(uint32_t v) {
    put("0x");
    for (int shift = 28; shift >= 0; shift -= 4) put("0123456789abcdef"[(v >> shift) & 0xf]);
    return *this;
  }
  // Two hexadecimal digits, no prefix: bytes written one after another.
  line &byte(uint8_t v) { return put("0123456789abcdef"[v >> 4]).put("0123456789abcdef"[v & 0xf]); }
  line &hex64(uint64_t v) {
    if (v >> 32) {
      hex(static_cast<uint32_t>(v >> 32));
      for (int shift = 28; shift >= 0; shift -= 4) put("0123456789abcdef"[(v >> shift) & 0xf]);
      return *this;
    }
    return hex(static_cast<uint32_t>(v));
  }
  line &dec(uint32_t v) {
    char digits[10];
    int n = 0;
    do {
      // Division by 10 without the run-time library: v * (2^35 / 10).
      uint32_t q = static_cast<uint32_t>((uint64_t{v} * 0xcccccccdu) >> 35);
      digits[n++] = static_cast<char>('0' + (v - q * 10));
      v = q;
    } while (v);
    while (n) put(digits[--n]);
    return *this;
  }
  void end() {
    text[used++] = '\n';
    text[used] = 0;
    semihost_call(SYS_WRITE0, text);
    used = 0;
  }
};

[[noreturn]] inline void exit_qemu(uint32_t code) {
  uint32_t block[2] = {ADP_Stopped_ApplicationExit, code};
  semihost_call(SYS_EXIT_EXTENDED, block);
  for (;;) {
  }
}
