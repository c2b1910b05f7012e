#include "unpack/unpack.h"

#include "unpack/address_table.h"
#include "unpack/halt.h"
#include "unpack/xz_glue.h"

extern "C" void unpack_payload(uint32_t dest, uint32_t arena_start, uint32_t arena_end,
                               uint32_t machine_number) {
  const image_address_words &t = image_address_table;
  *t.kernel_out = dest;
  *t.arena_start = arena_start;
  *t.arena_end = arena_end;
  *t.machine_number = machine_number;

  emit_startup_text("Uncompressing Orvik...");
  // The length takes in the size word after the stream; the decoder stops at
  // the stream's footer and never looks at it.
  const uint32_t length = static_cast<uint32_t>(t.payload_end - t.payload_start);
  uint8_t *out = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(dest));
  if (decode_xz_in_one_call(t.payload_start, length, out, t.halt_with_message) != 0)
    t.halt_with_message("decompressor returned an error");
  emit_startup_text(" done, booting the kernel.\n");
}
