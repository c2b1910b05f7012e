// Integer division routines of the ARM run-time ABI, which the compiler calls
// for every '/' and '%' on a core without a divide instruction. A zero divisor
// never yields a quotient: it ends in the fatal halt through
// trap_divide_by_zero.
#include "lib/runtime/runtime.h"
#include "unpack/halt.h"

namespace {

struct udiv_result {
  unsigned quotient;
  unsigned remainder;
};

// Restoring shift-and-subtract division; d is not 0.
udiv_result divide_unsigned(unsigned n, unsigned d) {
  unsigned q = 0, r = 0;
  for (int bit = 31; bit >= 0; --bit) {
    r = (r << 1) | ((n >> bit) & 1u);
    if (r >= d) {
      r -= d;
      q |= 1u << bit;
    }
  }
  return {q, r};
}

uint64_t pack(unsigned quotient, unsigned remainder) {
  return static_cast<uint64_t>(quotient) | (static_cast<uint64_t>(remainder) << 32);
}

// Signed division truncates toward zero; the remainder takes the sign of the
// dividend. Magnitudes are taken in unsigned arithmetic so that INT_MIN works.
udiv_result divide_signed(int n, int d) {
  const unsigned un = n < 0 ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
  const unsigned ud = d < 0 ? 0u - static_cast<unsigned>(d) : static_cast<unsigned>(d);
  udiv_result r = divide_unsigned(un, ud);
  if ((n < 0) != (d < 0)) r.quotient = 0u - r.quotient;
  if (n < 0) r.remainder = 0u - r.remainder;
  return r;
}

}  // namespace

extern "C" {

unsigned ORVIK_RT(__aeabi_uidiv)(unsigned n, unsigned d) {
  if (d == 0) trap_divide_by_zero();
  return divide_unsigned(n, d).quotient;
}

uint64_t ORVIK_RT(__aeabi_uidivmod)(unsigned n, unsigned d) {
  if (d == 0) trap_divide_by_zero();
  const udiv_result r = divide_unsigned(n, d);
  return pack(r.quotient, r.remainder);
}

int ORVIK_RT(__aeabi_idiv)(int n, int d) {
  if (d == 0) trap_divide_by_zero();
  return static_cast<int>(divide_signed(n, d).quotient);
}

uint64_t ORVIK_RT(__aeabi_idivmod)(int n, int d) {
  if (d == 0) trap_divide_by_zero();
  const udiv_result r = divide_signed(n, d);
  return pack(r.quotient, r.remainder);
}

}  // extern "C"
