// The traps hand their exact texts to the halt, and a zero divisor reaches the
// division trap instead of producing a quotient. The halt is replaced here by
// one that records its message and jumps back into the test.
#include <gtest/gtest.h>

#include <csetjmp>
#include <string>

#include "lib/runtime/runtime.h"
#include "unpack/halt.h"

namespace {
std::jmp_buf halt_return;
std::string halted_with;
int halt_count = 0;
}  // namespace

extern "C" [[noreturn]] void halt_with_message(const char *message) {
  halted_with = message;
  ++halt_count;
  std::longjmp(halt_return, 1);
}

namespace {

template <typename F>
std::string halt_text_of(F f) {
  halted_with.clear();
  halt_count = 0;
  if (setjmp(halt_return) == 0) {
    f();
    return "<returned>";
  }
  EXPECT_EQ(halt_count, 1);
  return halted_with;
}

TEST(Traps, FixedTexts) {
  EXPECT_EQ(halt_text_of([] { trap_divide_by_zero(); }), "Attempting division by 0!");
  EXPECT_EQ(halt_text_of([] { trap_stack_corruption(); }),
            "stack-protector: Kernel stack is corrupted\n");
  EXPECT_EQ(halt_text_of([] { trap_buffer_overflow("fdt_stringlist_get"); }), "detected buffer overflow");
  EXPECT_EQ(halt_text_of([] { trap_buffer_overflow(""); }), "detected buffer overflow");
}

volatile unsigned sink;

TEST(Traps, ZeroDivisorNeverYieldsAQuotient) {
  const char *want = "Attempting division by 0!";
  EXPECT_EQ(halt_text_of([] { sink = orvik___aeabi_uidiv(5, 0); }), want);
  EXPECT_EQ(halt_text_of([] { sink = static_cast<unsigned>(orvik___aeabi_uidivmod(0, 0)); }), want);
  EXPECT_EQ(halt_text_of([] { sink = static_cast<unsigned>(orvik___aeabi_idiv(-5, 0)); }), want);
  EXPECT_EQ(halt_text_of([] { sink = static_cast<unsigned>(orvik___aeabi_idivmod(0x7fffffff, 0)); }), want);
}

}  // namespace
