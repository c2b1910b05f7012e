#include "unpack/halt.h"

extern "C" void emit_startup_text(const char *text) {
  // Walk the text as a real output routine would, but send it nowhere: the
  // start-up path has no device to write to on either road.
  const volatile char *p = text;
  while (*p) ++p;
}
