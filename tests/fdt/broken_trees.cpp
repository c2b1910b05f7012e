#include "tests/fdt/broken_trees.h"

#include <cstring>

#include "lib/fdt/fdt.h"

namespace fdt_test {

blob sample_tree(uint32_t slack) {
  tree_model m;
  m.nodes.push_back(node_model{"", "/", -1, 0, {{"#address-cells", {0, 0, 0, 1}, -1}}, {1, 2}, -1});
  m.nodes.push_back(node_model{"memory@0", "/memory@0", 0, 1, {{"device_type", {'m', 'e', 'm', 'o', 'r', 'y', 0}, -1}, {"reg", {0, 0, 0, 0, 0, 1, 0, 0}, -1}}, {}, -1});
  m.nodes.push_back(node_model{"chosen", "/chosen", 0, 1, {}, {}, -1});
  m.rsv.push_back({0x1000, 0x2000});
  layout how;
  how.slack = slack;
  return serialize(m, how);
}

void store32(blob &b, uint32_t at, uint32_t v) { fdt32_st(b.bytes() + at, v); }

std::vector<broken_structure> broken_structures() {
  const uint32_t struct_size = fdt32_ld(sample_tree().bytes() + 36);
  // The "reg" length that makes its value end exactly at the block's end.
  const uint32_t reg_to_end = struct_size - (kMemoryReg + 12);
  return {
      {"intact", [](blob &) {}, -FDT_ERR_NOTFOUND, 8},
      // The value swallows the tokens after it: "reg" is still read, the
      // walk then finds no room for a token.
      {"value ends at the block's end", [=](blob &b) { store32(b, kStruct + kMemoryReg + 4, reg_to_end); },
       -FDT_ERR_TRUNCATED, static_cast<int>(reg_to_end)},
      // A token that begins inside the block but whose value, header or name
      // runs past its end is a broken structure, not a block that stops early.
      {"value runs one byte past the block",
       [=](blob &b) { store32(b, kStruct + kMemoryReg + 4, reg_to_end + 1); }, -FDT_ERR_BADSTRUCTURE,
       -FDT_ERR_BADSTRUCTURE},
      {"value runs a property header's length past the block",
       [=](blob &b) { store32(b, kStruct + kMemoryReg + 4, reg_to_end + 12); }, -FDT_ERR_BADSTRUCTURE,
       -FDT_ERR_BADSTRUCTURE},
      {"value length past the block", [](blob &b) { store32(b, kStruct + kMemoryReg + 4, 0x7ffffff0); },
       -FDT_ERR_BADSTRUCTURE, -FDT_ERR_BADSTRUCTURE},
      // libfdt takes this length as -3 and hands out the value with it.
      {"value length wraps", [](blob &b) { store32(b, kStruct + kMemoryReg + 4, 0xfffffffd); },
       -FDT_ERR_BADSTRUCTURE, -FDT_ERR_BADSTRUCTURE, true},
      {"unknown token", [](blob &b) { store32(b, kStruct + kMemoryType, 7); }, -FDT_ERR_BADSTRUCTURE,
       -FDT_ERR_BADSTRUCTURE},
      {"name offset past the strings", [](blob &b) { store32(b, kStruct + kMemoryReg + 8, 0x10000); },
       -FDT_ERR_NOTFOUND, -FDT_ERR_NOTFOUND},
      {"no end token", [=](blob &b) { store32(b, 36, struct_size - 4); }, -FDT_ERR_TRUNCATED, 8},
      {"block ends inside the root", [](blob &b) { store32(b, 36, kMemoryNode); }, -FDT_ERR_TRUNCATED,
       -FDT_ERR_BADOFFSET},
      {"node name runs to the block's end",
       [](blob &b) {
         store32(b, 36, kMemoryNode + 8);
         std::memset(b.bytes() + kStruct + kMemoryNode + 4, 'n', 4);
       },
       -FDT_ERR_BADSTRUCTURE, -FDT_ERR_BADOFFSET},
      {"property header cut by the block's end", [](blob &b) { store32(b, 36, kMemoryType + 8); },
       -FDT_ERR_BADSTRUCTURE, -FDT_ERR_BADSTRUCTURE},
  };
}

std::vector<cut_strings> cut_strings_rows() {
  const int memory = static_cast<int>(kMemoryNode);
  return {
      // Part of the name inside the block.
      {5, 0, "#address-cells", false},
      {5, 0, "#addr", false},
      // The whole name inside, its NUL the first byte past the block.
      {kAddressCellsName + 14, 0, "#address-cells", false},
      {kRegName + 3, memory, "reg", false},
      // The NUL the block's last byte.
      {kAddressCellsName + 15, 0, "#address-cells", true},
      {kRegName + 4, memory, "reg", true},
  };
}

}  // namespace fdt_test
