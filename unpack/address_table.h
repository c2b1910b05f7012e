// image_address_table: the ten address words at the start of the image's data
// section through which the decompression code (the unpack driver, its arena,
// the XZ glue and the XZ decoder) reaches its data. The file holds link-time
// addresses; the start-up path adds the load offset to every word before that
// code first runs. Code that runs before that correction (the start-up path,
// the RAM-base query, the UEFI front-end) must never read these words.
//
// The table itself lives in image/data_section.S; test programs define their
// own instance pointing at test variables.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*orvik_error_routine)(const char *message);

struct image_address_words {
  const uint8_t *payload_end;     // 0: end of the XZ stream plus its 4-byte size word
  uint32_t *arena_next;           // 1
  const uint8_t *payload_start;   // 2: first byte of the XZ stream
  int32_t *arena_live_blocks;     // 3
  uint32_t *crc32_lut;            // 4: 256 words
  uint32_t *arena_end;            // 5
  orvik_error_routine halt_with_message;  // 6
  uint32_t *kernel_out;           // 7
  uint32_t *machine_number;       // 8
  uint32_t *arena_start;          // 9
};

extern struct image_address_words image_address_table;

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(void *) != 4 || sizeof(image_address_words) == 40,
              "ten 32-bit words on the 32-bit target");
#endif
