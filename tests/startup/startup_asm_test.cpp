// The processor-table routines that can be watched from a bare-metal ARM
// program on QEMU's cortex-a15: the range walk of dcache_clean_v7 (through
// cpu_variant_clean, so the dispatch picks the ARMv7 row), and
// build_flat_section_map writing a table into a buffer; both with their
// register contracts. The line operations are logged by a test build of the
// cache macros.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/support/flat_map_rule.h"
#include "unpack/address_table.h"

extern "C" {
uint32_t startup_test_clean(uint32_t start, uint32_t end, uint32_t r4);
uint32_t startup_test_flat_map(uint32_t destination, uint32_t bits, uint32_t *kept);
void build_flat_section_map();
uint32_t startup_cache_line_log[16];

// Named by the start-up code, never reached by this test.
image_address_words image_address_table;
void unpack_payload(uint32_t, uint32_t, uint32_t, uint32_t) { std::abort(); }
}

namespace {

constexpr uint32_t kept_by_clean = (1 << 4) | (1 << 5) | (1 << 6) | (1 << 7) | (1 << 8) | (1 << 13);

uint32_t data_line_size() {
  uint32_t ctr;
  asm volatile("mrc p15, 0, %0, c0, c0, 1" : "=r"(ctr));
  return 4u << ((ctr >> 16) & 0xf);
}

struct clean_case {
  uint32_t start, end;
  std::vector<uint32_t> lines;
  const char *why;
};

TEST(DcacheCleanV7, EveryLineOfTheRangeAndTheLoopEnds) {
  ASSERT_EQ(data_line_size(), 64u) << "the cases assume 64-byte lines (cortex-a15)";
  const clean_case cases[] = {
      {0x1004, 0x1004, {0x1000}, "an empty range inside a line cleans that line"},
      {0x1000, 0x1000, {}, "an empty range on a line boundary cleans none"},
      {0x1000, 0x1041, {0x1000, 0x1040}, "the last byte's line is cleaned"},
      {0x103f, 0x1081, {0x1000, 0x1040, 0x1080}, "unaligned at both ends"},
      {0x7fffffc0, 0x80000041, {0x7fffffc0, 0x80000000, 0x80000040}, "crossing 0x80000000"},
      {0xffffff80, 0x0, {0xffffff80, 0xffffffc0}, "up to 4 GiB: the top line, then the end"},
      {0xffffffc1, 0xffffffff, {0xffffffc0}, "inside the top line"},
      {0x2000, 0x1000, {}, "end below start: nothing"},
  };
  for (const auto &c : cases) {
    startup_cache_line_log[0] = 0;
    EXPECT_EQ(startup_test_clean(c.start, c.end, 0x40008000), kept_by_clean) << c.why;
    std::vector<uint32_t> seen(startup_cache_line_log + 1,
                               startup_cache_line_log + 1 + std::min<uint32_t>(startup_cache_line_log[0], 15));
    EXPECT_EQ(startup_cache_line_log[0], c.lines.size()) << c.why;
    EXPECT_EQ(seen, c.lines) << c.why;
  }
}

TEST(DcacheCleanV7, NothingWrittenBackBeforeTheCachesAreOn) {
  startup_cache_line_log[0] = 0;
  EXPECT_EQ(startup_test_clean(0x1000, 0x2000, 0x40008001), kept_by_clean);
  EXPECT_EQ(startup_cache_line_log[0], 0u);
}

// The map against its rule (tests/support/flat_map_rule.h), entry by entry.
void check_map(uint32_t destination, uint32_t bits) {
  uint32_t kept = 0;
  uint32_t table = startup_test_flat_map(destination, bits, &kept);
  EXPECT_EQ(kept, (1u << 4) | (1 << 5) | (1 << 6) | (1 << 7) | (1 << 8) | (1 << 11) | (1 << 12));
  ASSERT_EQ(table, flat_map_table(destination));
  const uint32_t window = flat_map_window(table);
  const uint32_t code = reinterpret_cast<uintptr_t>(&build_flat_section_map) >> 20;
  const auto *entry = reinterpret_cast<const uint32_t *>(static_cast<uintptr_t>(table));
  int cacheable = 0;
  for (uint32_t i = 0; i < FLAT_MAP_ENTRIES; ++i) {
    cacheable += flat_map_in_window(window, i);
    ASSERT_EQ(entry[i], flat_map_entry(window, bits, code, i)) << "entry 0x" << std::hex << i << " window 0x" << window;
  }
  // 256 sections either way: off a section boundary, the section holding
  // the window's start lies outside and the one past its end inside.
  EXPECT_EQ(cacheable, 256);
}

TEST(BuildFlatSectionMap, WindowRunningCodeAndContract) {
  // Tables inside a 1 MiB-aligned allocation; the destination lies above.
  std::vector<uint8_t> memory(0x200000);
  const uint32_t at = (reinterpret_cast<uintptr_t>(memory.data()) + 0xfffff) & ~0xfffffu;
  check_map(at + 0x4000, 0x0e);            // ARMv7 bits, window on a section boundary
  check_map(at + 0x4000 + 0x1234, 0x1e);   // ARMv4 bits, destination off 16 KiB
  check_map(at + 0x44000 + 0x8000, 0x0e);  // window start 256 KiB into a section
}

}  // namespace
