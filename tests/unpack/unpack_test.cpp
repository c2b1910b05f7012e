// unpack_payload with the real decoder and arena, through a test
// image_address_table: the payload (the image's form of stream plus size
// word) lands at the destination, the variables record the arguments, the
// arena is free again afterwards, and every failure reaches the error routine
// with its text. The table points at variables of the test's own, not at the
// image's: code that reached the image's variables directly would leave the
// test's untouched (and the image's not).
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "unpack/address_table.h"
#include "unpack/unpack.h"

#if defined(ORVIK_HOST_TEST)
#include <sys/mman.h>
#endif

extern "C" {
extern uint32_t arena_end, arena_start, kernel_out, machine_number, crc32_lut[256];
extern int32_t arena_live_blocks;
extern uint32_t arena_next;
image_address_words image_address_table;
}

namespace {

struct unpack_variables {
  uint32_t arena_end, arena_start, kernel_out, machine_number, crc32_lut[256];
  int32_t arena_live_blocks;
  uint32_t arena_next;
};
unpack_variables v;

bool image_variables_untouched() {
  uint32_t lut_bits = 0;
  for (uint32_t w : crc32_lut) lut_bits |= w;
  return arena_end == 0 && arena_start == 0 && kernel_out == 0 && machine_number == 0 && lut_bits == 0 &&
         arena_live_blocks == 0 && arena_next == 0;
}

std::vector<std::string> halts;
std::vector<std::string> emitted;

// Stands in for halt_with_message, but returns.
void record_halt(const char *message) { halts.push_back(message); }

std::vector<uint8_t> read_fixture(const char *name) {
  const std::string path = std::string(XZ_FIXTURES) + "/" + name;
  std::vector<uint8_t> data;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return data;
  }
  int c;
  while ((c = fgetc(f)) != EOF) data.push_back(static_cast<uint8_t>(c));
  fclose(f);
  return data;
}

// Memory at addresses that fit the 32-bit variables, on the host too.
uint8_t *low_memory(size_t n) {
#if defined(ORVIK_HOST_TEST)
  void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
#else
  return new uint8_t[n];
#endif
}

uint32_t address(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

constexpr size_t kArenaSize = 64 * 1024;
constexpr uint32_t kMachine = 0x12345678;

class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    stream = read_fixture("payload.xz");
    raw = read_fixture("arm.raw");
    ASSERT_FALSE(stream.empty());
    ASSERT_FALSE(raw.empty());
    static uint8_t *dest_memory = low_memory(raw.size() + 64);
    static uint8_t *arena_memory = low_memory(kArenaSize);
    dest = dest_memory;
    arena = arena_memory;
    ASSERT_NE(dest, nullptr);
    ASSERT_NE(arena, nullptr);
    memset(dest, 0xCC, raw.size() + 64);
    // The zero-initialised data as the start-up path leaves it.
    memset(&v, 0, sizeof v);
    halts.clear();
    emitted.clear();
  }

  // The payload as the image carries it: the stream, then the size word.
  void run(std::vector<uint8_t> payload, uint32_t arena_bytes = kArenaSize) {
    this->payload = payload;
    image_address_table = {this->payload.data() + this->payload.size(),
                           &v.arena_next,
                           this->payload.data(),
                           &v.arena_live_blocks,
                           v.crc32_lut,
                           &v.arena_end,
                           record_halt,
                           &v.kernel_out,
                           &v.machine_number,
                           &v.arena_start};
    unpack_payload(address(dest), address(arena), address(arena) + arena_bytes, kMachine);
    EXPECT_TRUE(image_variables_untouched());
  }

  std::vector<uint8_t> with_size_word(std::vector<uint8_t> s, uint32_t word) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<uint8_t>(word >> (8 * i)));
    return s;
  }

  void expect_arena_free_and_arguments_recorded() {
    EXPECT_EQ(v.kernel_out, address(dest));
    EXPECT_EQ(v.machine_number, kMachine);
    EXPECT_EQ(v.arena_start, address(arena));
    EXPECT_EQ(v.arena_live_blocks, 0);
    EXPECT_EQ(v.arena_next, v.arena_start);
  }

  std::vector<uint8_t> stream, raw, payload;
  uint8_t *dest = nullptr;
  uint8_t *arena = nullptr;
};

}  // namespace

extern "C" void emit_startup_text(const char *text) { emitted.push_back(text); }

TEST_F(Unpack, DecodesThePayloadToTheDestination) {
  memset(arena, 0xA5, kArenaSize);
  run(with_size_word(stream, static_cast<uint32_t>(raw.size())));
  EXPECT_TRUE(halts.empty()) << halts.front();
  EXPECT_TRUE(memcmp(dest, raw.data(), raw.size()) == 0);
  EXPECT_EQ(dest[raw.size()], 0xCC) << "written past the unpacked size";
  expect_arena_free_and_arguments_recorded();
  EXPECT_EQ(v.arena_end, address(arena) + kArenaSize);
  EXPECT_EQ(v.crc32_lut[1], 0x77073096u);
  // The decoder's state came from the bottom of the arena, well inside it.
  EXPECT_NE(arena[0], 0xA5);
  for (size_t i = 29720; i < kArenaSize; ++i) ASSERT_EQ(arena[i], 0xA5) << "arena byte " << i;
  const std::vector<std::string> texts = {"Uncompressing Orvik...", " done, booting the kernel.\n"};
  EXPECT_EQ(emitted, texts);
}

TEST_F(Unpack, AnySizeWordDecodesTheSame) {
  for (uint32_t word : {0u, 0xFFFFFFFFu, 1u, 0x00375A59u}) {
    SCOPED_TRACE(word);
    SetUp();
    run(with_size_word(stream, word));
    EXPECT_TRUE(halts.empty());
    EXPECT_TRUE(memcmp(dest, raw.data(), raw.size()) == 0);
  }
}

TEST_F(Unpack, FailuresReachTheErrorRoutineWithTheirText) {
  std::vector<uint8_t> wrong_magic = stream;
  wrong_magic[0] ^= 0xFF;
  std::vector<uint8_t> cut(stream.begin(), stream.begin() + stream.size() / 2);
  const std::vector<uint8_t> crc64 = read_fixture("x_check_crc64.xz");
  const struct {
    const char *name;
    std::vector<uint8_t> stream;
    uint32_t arena_bytes;
    const char *text;
  } cases[] = {
      {"wrong magic", wrong_magic, kArenaSize, "Input is not in the XZ format (wrong magic bytes)"},
      {"cut short", cut, kArenaSize, "XZ-compressed data is corrupt"},
      {"check type CRC64", crc64, kArenaSize,
       "Input was encoded with settings that are not supported by this XZ decoder"},
      {"arena too small", stream, 1000, "XZ decompressor ran out of memory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    run(with_size_word(c.stream, static_cast<uint32_t>(raw.size())), c.arena_bytes);
    // The error routine here returns, so the driver's own text follows.
    const std::vector<std::string> expected = {c.text, "decompressor returned an error"};
    EXPECT_EQ(halts, expected);
    expect_arena_free_and_arguments_recorded();
  }
}
