// The unpack driver: decodes the payload (one XZ stream and its size word)
// straight into the kernel destination, or halts.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Called once per boot from the start-up path (AAPCS, r0-r3) after
// image_address_table has been corrected: records its arguments in kernel_out,
// arena_start, arena_end and machine_number, decodes the payload to dest with
// the arena [arena_start, arena_end) for the decoder's state, and returns
// only when the kernel has been unpacked. Needs no more than a 4 KiB stack.
void unpack_payload(uint32_t dest, uint32_t arena_start, uint32_t arena_end, uint32_t machine_number);

#ifdef __cplusplus
}
#endif
