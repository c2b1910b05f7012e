// The arena's bump allocation and release rule, as sequences of requests
// over the real variables reached through a test image_address_table.
#include <gtest/gtest.h>

#include <vector>

#include "unpack/address_table.h"
#include "unpack/arena.h"

extern "C" {
extern uint32_t arena_end, arena_start, kernel_out, machine_number, crc32_lut[256];
extern int32_t arena_live_blocks;
extern uint32_t arena_next;

image_address_words image_address_table = {
    nullptr, &arena_next, nullptr, &arena_live_blocks, crc32_lut,
    &arena_end, nullptr, &kernel_out, &machine_number, &arena_start,
};
}

namespace {

struct step {
  bool alloc;        // else release
  int32_t size;      // request (alloc)
  uint32_t result;   // block address expected (alloc)
  uint32_t next;     // arena_next afterwards
  int32_t live;      // arena_live_blocks afterwards
};

struct arena_case {
  const char *name;
  uint32_t start, end, next;
  int32_t live;
  std::vector<step> steps;
};

constexpr uint32_t S = 0x1000;  // an arena of 0x100 bytes from S
constexpr uint32_t E = S + 0x100;

const arena_case kCases[] = {
    {"first block at arena_start, next 0 standing for it", S, E, 0, 0,
     {{true, 16, S, S + 16, 1}, {true, 8, S + 16, S + 24, 2}}},
    {"a zero-sized block succeeds at the aligned position and counts", S, E, S + 5, 0,
     {{true, 0, S + 8, S + 8, 1}, {true, 0, S + 8, S + 8, 2}}},
    {"blocks start on 4-byte boundaries", S, E, 0, 0,
     {{true, 5, S, S + 5, 1}, {true, 1, S + 8, S + 9, 2}, {true, 4, S + 12, S + 16, 3}}},
    {"an unaligned arena_start is rounded up", S + 1, E, 0, 0, {{true, 4, S + 4, S + 8, 1}}},
    {"negative size: refused, nothing changes", S, E, S + 8, 1,
     {{true, -1, 0, S + 8, 1}, {true, INT32_MIN, 0, S + 8, 1}}},
    {"a block ending exactly at arena_end is refused", S, E, 0, 0, {{true, 0x100, 0, E, 0}}},
    {"a block ending one byte before arena_end is granted", S, E, 0, 0, {{true, 0xFF, S, E - 1, 1}}},
    {"after a refusal next stays advanced until every block is back", S, E, 0, 0,
     {{true, 0x80, S, S + 0x80, 1},
      {true, 0x90, 0, S + 0x110, 1},
      {true, 4, 0, S + 0x114, 1},  // would have fitted before the refusal
      {false, 0, 0, S, 0},
      {true, 4, S, S + 4, 1}}},
    {"release to exactly 0 resets next; further releases only count down", S, E, 0, 0,
     {{true, 8, S, S + 8, 1},
      {true, 8, S + 8, S + 16, 2},
      {false, 0, 0, S + 16, 1},
      {false, 0, 0, S, 0},
      {true, 8, S, S + 8, 1},
      {false, 0, 0, S, 0},
      {false, 0, 0, S, -1},
      {true, 8, S, S + 8, 0},
      {false, 0, 0, S + 8, -1}}},
    {"arena_end 0 sets no bound", S, 0, 0, 0, {{true, 0x7FFFFFFF, S, S + 0x7FFFFFFF, 1}}},
    // A block that would run past the top of the address space is refused,
    // and nothing wraps around to low addresses afterwards.
    {"no block wraps around the address space", 0xFFFFFF00u, 0, 0, 0,
     {{true, 0xF0, 0xFFFFFF00u, 0xFFFFFFF0u, 1},
      {true, 0x20, 0, 0xFFFFFFFFu, 1},
      {true, 0, 0, 0xFFFFFFFFu, 1}}},
};

TEST(Arena, Cases) {
  for (const arena_case &c : kCases) {
    SCOPED_TRACE(c.name);
    arena_start = c.start;
    arena_end = c.end;
    arena_next = c.next;
    arena_live_blocks = c.live;
    int n = 0;
    for (const step &s : c.steps) {
      SCOPED_TRACE(n++);
      if (s.alloc) {
        EXPECT_EQ(arena_alloc(s.size), s.result);
      } else {
        arena_release(0xDEADBEEF);  // the address is not used
      }
      EXPECT_EQ(arena_next, s.next);
      EXPECT_EQ(arena_live_blocks, s.live);
      EXPECT_EQ(arena_start, c.start);
      EXPECT_EQ(arena_end, c.end);
    }
  }
}

}  // namespace
