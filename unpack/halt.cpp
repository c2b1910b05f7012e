#include "unpack/halt.h"

extern "C" [[noreturn]] void halt_with_message(const char *message) {
  emit_startup_text("\n\n");
  emit_startup_text(message);
  emit_startup_text("\n\n -- System halted");
  // Nothing is saved and no processor state changes: spin here for good.
  for (;;) asm volatile("" ::: "memory");
}
