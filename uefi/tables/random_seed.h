// The random seed for the kernel: fresh bytes from the firmware's random
// number generator, with the seed that an earlier boot stage left, in a
// configuration table.
#pragma once

#include <stdint.h>

#include "uefi/efi.h"

// The table's GUID, 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b.
constexpr EFI_GUID ORVIK_RNG_SEED_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

// The table: a little-endian length word, then that many seed bytes.
struct rng_seed_record {
  uint32_t seed_length;
  uint8_t seed_bytes[];
};

// Fresh bytes drawn for each boot.
constexpr uint32_t rng_seed_fresh_bytes = 32;
// An earlier seed is carried over only up to this length.
constexpr uint32_t rng_seed_most_taken_over = 512;

// Fills size bytes at buffer from the firmware's generator with its default
// algorithm. Returns the status of LocateProtocol or GetRNG.
EFI_STATUS rng_fill(uint32_t size, uint8_t *buffer);

// Installs under ORVIK_RNG_SEED_GUID a new EfiACPIReclaimMemory record of 32
// fresh bytes followed by the earlier table's seed (when it has at most 512
// bytes), then wipes and frees that earlier table. Returns 0 when installed;
// on failure the earlier table stays as it was, nothing of the new record
// remains, warnings are printed (level 4) and the failing status returned.
// Without a generator nothing is printed.
EFI_STATUS install_rng_seed();
