// Where the kernel goes after a UEFI start: a 2 MiB-aligned kernel base in
// memory claimed from the firmware, of which 32 MiB stay reserved.
#pragma once

#include <stdint.h>

#include "uefi/efi.h"

constexpr uint32_t kernel_claim_size = 0x2200000;      // 34 MiB claimed by first fit
constexpr uint32_t kernel_claim_alignment = 4096;
constexpr uint32_t kernel_base_boundary = 0x200000;    // kernel_base is a multiple of 2 MiB
constexpr uint32_t kernel_base_round_down_limit = 0x3000;
constexpr uint32_t kernel_reserve_offset = 0x3000;     // reserve_addr - kernel_base
constexpr uint32_t kernel_reserve_size = 0x2000000;    // 32 MiB kept
constexpr uint32_t kernel_text_offset = 0x8000;        // kernel destination - kernel_base

// The most bytes an unpacked kernel may take from its destination on: the
// kept region ends kernel_reserve_offset + kernel_reserve_size past
// kernel_base, and the kernel starts kernel_text_offset past it (32 MiB -
// 0x5000). The wrap step (image/wrap.py) reads these constants from here
// for its warning.
constexpr uint32_t kernel_room_bytes = kernel_reserve_offset + kernel_reserve_size - kernel_text_offset;

// Claims 34 MiB by first fit, keeps the 32 MiB from kernel_base + 0x3000 and
// gives the rest back. On success: *image_addr = kernel_base + 0x8000,
// *image_size = 0, *reserve_addr = kernel_base + 0x3000, *reserve_size =
// 32 MiB. On failure the outputs are untouched and nothing stays allocated.
EFI_STATUS place_kernel_region(uint32_t *image_addr, uint32_t *image_size, uint32_t *reserve_addr,
                               uint32_t *reserve_size);
