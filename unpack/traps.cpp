/*
 * Gives each fatal condition its fixed text and ends in halt_with_message's endless loop, so no
 * trap returns.
 */
#include "unpack/halt.h"

extern "C" {

[[noreturn]] void trap_divide_by_zero(void) { halt_with_message("Attempting division by 0!"); }

[[noreturn]] void trap_stack_corruption(void) {
  // The halt's closing text adds two more newlines after this one.
  halt_with_message("stack-protector: Kernel stack is corrupted\n");
}

[[noreturn]] void trap_buffer_overflow(const char *routine) {
  (void)routine;
  halt_with_message("detected buffer overflow");
}

}  // extern "C"
