// The XZ glue: drives the decoder over the whole payload in one call and turns
// its result into a message for an error routine.
#pragma once
#include <stdint.h>

#include "lib/xz/xz.h"
#include "unpack/address_table.h"

#ifdef __cplusplus
extern "C" {
#endif

// Fills crc32_lut, decodes the stream at input (length bytes, which may go
// on past the stream) to output with an unbounded output, and gives the
// decoder's memory back. Returns 0 on success; otherwise calls error with the
// text for the decoder's result and, if error returns, returns -1.
int32_t decode_xz_in_one_call(const uint8_t *input, uint32_t length, uint8_t *output,
                              orvik_error_routine error);

// The text that the glue hands to the error routine for a decoder result.
const char *xz_result_message(enum xz_ret ret);

#ifdef __cplusplus
}
#endif
