// The rule of the start-up code's flat section map, written out for the tests
// that check a map it wrote: 4096 first-level section descriptors in the
// 16 KiB block that ends at or below the kernel destination, entry i mapping
// i MiB to itself with full access (0xc00) as a section (0x2); the 256 MiB
// window from the table address rounded down to 256 KiB gets the cacheable
// bits the enable passes (0x1e ARMv4-style, 0x0e ARMv7), every other section
// 0x10; then the section of the running code and the one after it (none after
// the last) become base | bits | 0x4 | 0xc00 wherever they lie.
#pragma once
#include <stdint.h>

constexpr uint32_t FLAT_MAP_SIZE = 0x4000;
constexpr uint32_t FLAT_MAP_ENTRIES = 4096;
constexpr uint32_t FLAT_MAP_WINDOW_SIZE = 0x10000000;

constexpr uint32_t flat_map_table(uint32_t destination) {
  return (destination - FLAT_MAP_SIZE) & ~(FLAT_MAP_SIZE - 1);
}
constexpr uint32_t flat_map_window(uint32_t table) { return table & ~0x3ffffu; }

constexpr bool flat_map_in_window(uint32_t window, uint32_t index) {
  const uint32_t base = index << 20;
  return base >= window && base - window < FLAT_MAP_WINDOW_SIZE;
}

// Entry index as the loop over all sections writes it.
constexpr uint32_t flat_map_loop_entry(uint32_t window, uint32_t bits, uint32_t index) {
  return (index << 20) | 0xc02 | (flat_map_in_window(window, index) ? bits : 0x10);
}

// Entry index of the finished map, the running code in section code_section.
constexpr uint32_t flat_map_entry(uint32_t window, uint32_t bits, uint32_t code_section, uint32_t index) {
  if (index == code_section || (index == code_section + 1 && code_section + 1 < FLAT_MAP_ENTRIES))
    return (index << 20) | bits | 0x4 | 0xc00;
  return flat_map_loop_entry(window, bits, index);
}
