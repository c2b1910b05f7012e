// A small valid tree for breaking, and tables of the ways it is broken with
// what the read functions answer then. The unit tests hold this library to
// those answers (on the host and on ARM); the comparison with Debian's
// libfdt holds the answers to libfdt's, and every read of each broken tree
// to libfdt's reads.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "tests/fdt/tree_model.h"

namespace fdt_test {

// "/" with "#address-cells", "/memory@0" with "device_type" and an 8-byte
// "reg", an empty "/chosen", one reservation entry; version 17, the strings
// block last, then `slack` zero bytes.
blob sample_tree(uint32_t slack = 0);

void store32(blob &b, uint32_t at, uint32_t v);

// Offsets inside the sample tree: its structure block, and in that block.
constexpr uint32_t kStruct = 40 + 32;      // header, one entry and the terminator
constexpr uint32_t kRootProp = 8;          // root: token + "" padded
constexpr uint32_t kMemoryNode = kRootProp + 16;
constexpr uint32_t kMemoryType = kMemoryNode + 4 + 12;
constexpr uint32_t kMemoryReg = kMemoryType + 12 + 8;
// Its strings block: "#address-cells", "device_type", "reg", each with its NUL.
constexpr uint32_t kAddressCellsName = 0;
constexpr uint32_t kRegName = 15 + 12;

// A broken structure block: what a walk over all nodes ends with (with
// depth), and the length or error that fdt_getprop gives for the memory
// node's "reg"; libfdt gives the same, except for that "reg" where
// `libfdt_reads_reg` says it reads the broken value all the same.
struct broken_structure {
  const char *what;
  std::function<void(blob &)> damage;
  int walk_error;
  int memory_reg_len;
  bool libfdt_reads_reg = false;
};
std::vector<broken_structure> broken_structures();

// The strings block cut to `strings_size` bytes, and whether the property
// `name` of the node at `node` is still found.
struct cut_strings {
  uint32_t strings_size;
  int node;
  const char *name;
  bool found;
};
std::vector<cut_strings> cut_strings_rows();

}  // namespace fdt_test
