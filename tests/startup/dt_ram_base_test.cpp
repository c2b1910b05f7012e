// dt_select_ram_base and dt_root_cell_count on trees compiled by dtc
// (tests/startup/trees, built into ORVIK_TREES_DIR). Runs on the host and as a
// bare-metal ARM program, which reads the trees through semihosting.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "unpack/dt_ram_base.h"

namespace {

// A tree file in an 8-byte-aligned buffer (the device-tree library refuses
// trees on other boundaries).
struct tree_file {
  std::vector<uint64_t> words;
  // Length of the file in bytes, without the padding in words. It stays 0 when the file can't be
  // opened, so tests assert on it before using the tree.
  size_t size = 0;
  // The pointer is worked out on each call, so it remains right after the struct is returned or
  // moved. It is writable because some tests damage the tree in place.
  uint8_t *bytes() { return reinterpret_cast<uint8_t *>(words.data()); }
};

tree_file load(const std::string &name) {
  std::string path = std::string(ORVIK_TREES_DIR) + "/" + name + ".dtb";
  tree_file t;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    // ADD_FAILURE records the failure and carries on; the fatal ASSERT macros can't be used in a
    // function that returns a value. The caller gets an empty tree.
    ADD_FAILURE() << "cannot open " << path;
    return t;
  }
  std::vector<uint8_t> data;
  uint8_t chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  std::fclose(f);
  t.size = data.size();
  // Rounds up to whole 8-byte words, so 41 bytes take 6 words, with the tail left zero.
  t.words.assign((data.size() + 7) / 8, 0);
  std::memcpy(t.bytes(), data.data(), data.size());
  return t;
}

struct ram_base_case {
  const char *tree;
  uint32_t guess;
  uint32_t expected;
  const char *why;
};

// The rows pin down one rule. A guess inside a usable range is kept, with the start counted as
// inside and the end as outside. Otherwise the lowest start wins, raised to a multiple of 2 MiB:
// 0x40000001 would become 0x40200000. If there is no usable range, or raising the start would pass
// 4 GiB, as 0xffe00001 would, the guess is returned unchanged.
const ram_base_case cases[] = {
    {"one-range", 0x48000000, 0x48000000, "guess inside the range"},
    {"one-range", 0x40000000, 0x40000000, "guess at the range's start"},
    {"one-range", 0x60000000, 0x40000000, "guess at the range's end is outside"},
    {"one-range", 0x38000000, 0x40000000, "guess below the range"},
    {"unaligned-start", 0x48000000, 0x48000000, "inside a range that starts off 2 MiB"},
    {"unaligned-start", 0x30000000, 0x40200000, "lowest start raised to 2 MiB"},
    {"above-4g", 0x70000000, 0x80000000, "the entry at 4 GiB is passed over"},
    {"size-zero", 0x90000000, 0x40000000, "an entry of size 0 does not count"},
    {"usable-preferred", 0x40000000, 0x50000000, "orvik,usable-memory wins over reg"},
    {"usable-too-short", 0x90000000, 0x90000000, "a short orvik,usable-memory: reg is not read"},
    {"partial-cells", 0x90000000, 0x40000000, "whole cells, whole entries only"},
    {"three-address-cells", 0x90000000, 0x90000000, "#address-cells 3 keeps the guess"},
    {"several-nodes", 0x90000000, 0x48000000,
     "lowest over all memory nodes, nested ones too; \"memoryx\", no type and an unterminated "
     "\"memory\" do not count"},
    {"several-nodes", 0x70000000, 0x70000000, "guess inside a later entry of a nested node"},
    {"several-nodes", 0x58000000, 0x48000000, "between ranges"},
    {"several-nodes", 0x4a000000, 0x4a000000, "device_type \"memory\" followed by more strings"},
    {"top-of-space", 0x40000000, 0x40000000, "a lowest base of 0xffffffff counts as none"},
    {"near-top", 0x40000000, 0x40000000, "no 2 MiB multiple above 0xffe00001 below 4 GiB"},
    {"top-multiple", 0x40000000, 0xffe00000, "0xffe00000 is its own multiple"},
    {"beyond-4g-size", 0xf8000000, 0xf8000000, "a range reaching past 4 GiB holds the guess"},
    {"beyond-4g-size", 0xb8000000, 0xc0000000, "below that range"},
    {"zero-address-cells", 0x90000000, 0x90000000, "no address cells: no usable range"},
    {"zero-size-cells", 0x90000000, 0x90000000, "no size cells: no usable range"},
    {"zero-cells", 0x90000000, 0x90000000, "both counts 0: ends, keeps the guess"},
    {"default-cells", 0x90000000, 0x30000000, "missing and short cell counts are 1"},
    {"no-memory", 0x90000000, 0x90000000, "no memory node"},
    {"cut-walk", 0x90000000, 0x40000000, "intact: both nodes count"},
};

TEST(DtSelectRamBase, TreesFromDtc) {
  for (const auto &c : cases) {
    tree_file t = load(c.tree);
    // A missing tree ends the whole test here, while a wrong answer below is reported and the
    // remaining rows still run.
    ASSERT_GT(t.size, 0u) << c.tree;
    EXPECT_EQ(dt_select_ram_base(c.guess, t.bytes()), c.expected)
        << c.tree << " guess 0x" << std::hex << c.guess << ": " << c.why;
  }
}

// A structural error in the middle of the tree ends the walk: the result
// comes from the ranges seen before it.
TEST(DtSelectRamBase, StructuralErrorEndsTheWalk) {
  tree_file t = load("cut-walk");
  ASSERT_GT(t.size, 0u);
  // A big-endian begin-node token, 1, followed by the node's name and terminator. Matching the
  // token together with the name finds the node itself and puts the token at a known place, the
  // first four bytes of the match.
  const uint8_t token_and_name[] = {0, 0, 0, 1, 'b', 'r', 'o', 'k', 'e', 'n', 0};
  uint8_t *b = t.bytes();
  uint8_t *at = nullptr;
  // The bound keeps the 11-byte comparison inside the file, and the loop ends at the first match.
  for (size_t i = 0; i + sizeof token_and_name <= t.size && !at; ++i)
    if (std::memcmp(b + i, token_and_name, sizeof token_and_name) == 0) at = b + i;
  ASSERT_NE(at, nullptr);
  at[3] = 0x0a;  // not a token
  // The same guess on the intact tree gives 0x40000000 in the table above. Getting 0x60000000
  // shows that the lower range was not reached and that the range already collected was still
  // used.
  EXPECT_EQ(dt_select_ram_base(0x90000000, b), 0x60000000u);
}

TEST(DtSelectRamBase, NotADeviceTree) {
  EXPECT_EQ(dt_select_ram_base(0x48000000, nullptr), 0x48000000u);
  // An ATAG list (ATAG_CORE, ATAG_NONE).
  alignas(8) const uint32_t atags[] = {5, 0x54410001, 0, 0x1000, 0, 0, 0};
  // The list is 8-byte aligned like a real tree, so its content and not its address is what makes
  // the guess come back.
  EXPECT_EQ(dt_select_ram_base(0x48000000, atags), 0x48000000u);
  // A real tree whose magic differs in its last byte.
  tree_file t = load("one-range");
  ASSERT_GT(t.size, 0u);
  // Shows first that the intact tree changes this guess. Without that, getting the guess back
  // after the magic is damaged would prove nothing.
  ASSERT_EQ(dt_select_ram_base(0x60000000, t.bytes()), 0x40000000u);
  t.bytes()[3] ^= 1;
  EXPECT_EQ(dt_select_ram_base(0x60000000, t.bytes()), 0x60000000u);
}

TEST(DtRootCellCount, ValuesDefaultsAndMissingRoot) {
  tree_file v = load("cells-values");
  ASSERT_GT(v.size, 0u);
  // The property is stored big-endian, so a missing byte swap on a little-endian machine would
  // give 0x78563412.
  EXPECT_EQ(dt_root_cell_count(v.bytes(), "#address-cells"), 0x12345678u);  // no range test
  EXPECT_EQ(dt_root_cell_count(v.bytes(), "#size-cells"), 2u);
  EXPECT_EQ(dt_root_cell_count(v.bytes(), "#interrupt-cells"), 1u);
  tree_file d = load("default-cells");
  ASSERT_GT(d.size, 0u);
  // A count that is missing, or shorter than one 4-byte cell, is taken as 1. This holds for
  // #address-cells too, where the Devicetree Specification's default is 2.
  EXPECT_EQ(dt_root_cell_count(d.bytes(), "#address-cells"), 1u);
  EXPECT_EQ(dt_root_cell_count(d.bytes(), "#size-cells"), 1u);  // two bytes only
  // A header the library refuses: no root node to read.
  v.bytes()[0] = 0;
  // This property read as 2 from the same buffer before the magic was damaged, so 1 can only be
  // the fallback.
  EXPECT_EQ(dt_root_cell_count(v.bytes(), "#size-cells"), 1u);
}

}  // namespace
