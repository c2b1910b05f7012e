// The read side against trees whose content the test knows: random trees
// written by the test's own serializer (every node offset and value position
// recorded), trees that dtc compiled from the sources in fixtures/, and
// trees broken on purpose.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/fdt/fdt.h"
#include "tests/fdt/broken_trees.h"
#include "tests/fdt/tree_model.h"

using namespace fdt_test;

namespace {

const char *const kNamePool[] = {"reg", "#address-cells", "address-cells", "device_type", "status",
                                 "compatible", "p", "ranges", "regs", "", "cells"};

std::string base_name(const std::string &name) { return name.substr(0, name.find('@')); }

// The child of `parent` that a look-up of `query` finds: the first whose name
// is `query`, or, when `query` has no unit address, begins with `query@`.
int first_match(const tree_model &m, int parent, const std::string &query) {
  for (int c : m.nodes[parent].children) {
    const std::string &name = m.nodes[c].name;
    if (name == query || (query.find('@') == std::string::npos && name.rfind(query + "@", 0) == 0)) return c;
  }
  return -1;
}

// The node that a path look-up finds (names may be shadowed by an earlier
// sibling with a unit address), or -1.
int resolve(const tree_model &m, const node_model &n) {
  if (n.parent < 0) return 0;
  int parent = resolve(m, m.nodes[n.parent]);
  return parent < 0 ? -1 : first_match(m, parent, n.name);
}

int offset_of(const tree_model &m, int index) { return index < 0 ? -FDT_ERR_NOTFOUND : m.nodes[index].offset; }

// Everything the read functions can tell about `tree` must agree with the
// model and the offsets its serializer recorded.
void expect_matches_model(const tree_model &m, const blob &b) {
  const void *fdt = b.bytes();
  const uint8_t *structure = b.bytes() + fdt32_ld(b.bytes() + 8);
  ASSERT_EQ(fdt_check_header(fdt), 0);
  EXPECT_EQ(fdt_num_mem_rsv(fdt), static_cast<int>(m.rsv.size()));

  // Document order, with and without depth.
  int depth = 0, plain = -1, offset = -1;
  for (const node_model &n : m.nodes) {
    offset = fdt_next_node(fdt, offset, &depth);
    plain = fdt_next_node(fdt, plain, nullptr);
    ASSERT_EQ(offset, n.offset) << n.path;
    EXPECT_EQ(plain, n.offset) << n.path;
    EXPECT_EQ(depth, n.depth + 1) << n.path;
  }
  EXPECT_EQ(fdt_next_node(fdt, offset, &depth), -FDT_ERR_NOTFOUND);
  EXPECT_EQ(fdt_next_node(fdt, plain, nullptr), -FDT_ERR_NOTFOUND);

  for (const node_model &n : m.nodes) {
    int found = offset_of(m, resolve(m, n));
    EXPECT_EQ(fdt_path_offset(fdt, n.path.c_str()), found) << n.path;
    EXPECT_EQ(fdt_path_offset(fdt, (n.path + "/").c_str()), found) << n.path;
    for (const prop_model &p : n.props) {
      int len = -1;
      const void *v = fdt_getprop(fdt, n.offset, p.name.c_str(), &len);
      ASSERT_EQ(v, structure + p.value_offset) << n.path << " " << p.name;
      ASSERT_EQ(len, static_cast<int>(p.value.size()));
      EXPECT_TRUE(p.value.empty() || std::memcmp(v, p.value.data(), p.value.size()) == 0);
      EXPECT_EQ(fdt_getprop(fdt, n.offset, p.name.c_str(), nullptr), v);
    }
    for (const char *name : kNamePool) {
      if (find_prop(n, name)) continue;
      int len = 0;
      EXPECT_EQ(fdt_getprop(fdt, n.offset, name, &len), nullptr) << n.path << " " << name;
      EXPECT_EQ(len, -FDT_ERR_NOTFOUND);
    }
    // Children by full name, and by name without unit address.
    int index = static_cast<int>(&n - m.nodes.data());
    for (int c : n.children) {
      const node_model &child = m.nodes[c];
      EXPECT_EQ(fdt_subnode_offset(fdt, n.offset, child.name.c_str()), offset_of(m, first_match(m, index, child.name)))
          << child.path;
      std::string base = base_name(child.name);
      EXPECT_EQ(fdt_subnode_offset(fdt, n.offset, base.c_str()), offset_of(m, first_match(m, index, base))) << child.path;
    }
    EXPECT_EQ(fdt_subnode_offset(fdt, n.offset, "no-such-node"), -FDT_ERR_NOTFOUND);
  }
}

TEST(FdtRead, RandomTreesAgreeWithTheirModel) {
  rng r(20240601);
  for (int i = 0; i < 150; ++i) {
    tree_model m = random_tree(r, 1 + i % 40);
    layout how;
    how.nop_percent = i % 3 == 0 ? 30 : 0;
    how.share_strings = i % 2 == 0;
    how.slack = (i % 4) * 8;
    blob b = serialize(m, how);
    SCOPED_TRACE(i);
    expect_matches_model(m, b);
    if (HasFatalFailure()) return;
  }
}

// Walks a tree with fdt_next_node and gives the offsets of the nodes whose
// "device_type" is "memory", the way the start-up path finds memory nodes.
std::vector<int> memory_nodes(const void *fdt) {
  std::vector<int> found;
  for (int node = fdt_next_node(fdt, -1, nullptr); node >= 0; node = fdt_next_node(fdt, node, nullptr)) {
    int len;
    const char *type = static_cast<const char *>(fdt_getprop(fdt, node, "device_type", &len));
    if (type && len == 7 && std::memcmp(type, "memory", 7) == 0) found.push_back(node);
  }
  return found;
}

std::string value_text(const void *fdt, const char *path, const char *name) {
  int len;
  const char *v = static_cast<const char *>(fdt_getprop(fdt, fdt_path_offset(fdt, path), name, &len));
  return v ? std::string(v, len) : "<" + std::to_string(len) + ">";
}

TEST(FdtRead, DtcTreeOfTheBoard) {
  for (const char *file : {"board.dtb", "board-v16.dtb", "board-v3.dtb"}) {
    SCOPED_TRACE(file);
    blob b = load_fixture(file);
    ASSERT_GT(b.size(), 0u) << fixture_path(file);
    const void *fdt = b.bytes();
    ASSERT_EQ(fdt_check_header(fdt), 0);
    EXPECT_EQ(fdt_num_mem_rsv(fdt), 2);
    EXPECT_EQ(fdt_path_offset(fdt, "/"), 0);

    std::vector<int> want = {fdt_path_offset(fdt, "/memory@40000000"), fdt_path_offset(fdt, "/memory@100000000"),
                             fdt_path_offset(fdt, "/soc/bus@0/sram@10000000")};
    for (int w : want) EXPECT_GT(w, 0);
    EXPECT_EQ(memory_nodes(fdt), want);

    EXPECT_EQ(value_text(fdt, "/chosen", "bootargs"), std::string("console=ttyAMA0 root=/dev/vda", 30));
    EXPECT_EQ(value_text(fdt, "/soc/bus/sram", "reg"),
              std::string("\x10\0\0\0\0\0\x80\0\x10\x10\0\0\0\0\x80\0", 16));
    EXPECT_EQ(value_text(fdt, "/memory@100000000", "orvik,usable-memory"),
              std::string("\0\0\0\1\0\0\0\0\0\0\0\0\x10\0\0\0", 16));
    EXPECT_EQ(value_text(fdt, "/", "#size-cells"), std::string("\0\0\0\2", 4));
    EXPECT_EQ(value_text(fdt, "/", "interrupt-parent"), "");  // present, empty
    EXPECT_EQ(value_text(fdt, "/", "no-such-property"), "<-1>");
    EXPECT_EQ(value_text(fdt, "/cpus", "#size-cells"), std::string("\0\0\0\0", 4));

    // Unit addresses may be left out; the first match wins.
    EXPECT_EQ(fdt_path_offset(fdt, "/soc/serial"), fdt_path_offset(fdt, "/soc/serial@9000000"));
    EXPECT_EQ(fdt_path_offset(fdt, "//soc//serial@9001000/"), fdt_path_offset(fdt, "/soc/serial@9001000"));
    EXPECT_EQ(fdt_path_offset(fdt, "/soc/serial@9002000"), -FDT_ERR_NOTFOUND);
    EXPECT_EQ(fdt_path_offset(fdt, "/soc/seria"), -FDT_ERR_NOTFOUND);
    EXPECT_EQ(fdt_path_offset(fdt, "/soc/serial@"), -FDT_ERR_NOTFOUND);

    // Aliases.
    EXPECT_EQ(fdt_path_offset(fdt, "serial0"), fdt_path_offset(fdt, "/soc/serial@9000000"));
    EXPECT_EQ(fdt_path_offset(fdt, "mem/"), fdt_path_offset(fdt, "/memory@40000000"));
    // An alias value without NUL ends with the value.
    EXPECT_EQ(fdt_path_offset(fdt, "unterminated"), fdt_path_offset(fdt, "/soc"));
    for (const char *bad : {"broken", "nosuch", "", "soc"})
      EXPECT_EQ(fdt_path_offset(fdt, bad), -FDT_ERR_BADPATH) << bad;
  }
}

TEST(FdtRead, DtcTreesWithoutChosenOrCells) {
  blob small = load_fixture("small-cells.dtb");
  ASSERT_GT(small.size(), 0u);
  int chosen = fdt_path_offset(small.bytes(), "/chosen");
  ASSERT_GT(chosen, 0);
  EXPECT_EQ(fdt_next_node(small.bytes(), chosen, nullptr), fdt_path_offset(small.bytes(), "/memory"));
  EXPECT_EQ(value_text(small.bytes(), "/chosen", "bootargs"), "<-1>");
  EXPECT_EQ(fdt_num_mem_rsv(small.bytes()), 0);
  EXPECT_EQ(memory_nodes(small.bytes()).size(), 1u);

  blob none = load_fixture("no-chosen.dtb");
  ASSERT_GT(none.size(), 0u);
  EXPECT_EQ(fdt_path_offset(none.bytes(), "/chosen"), -FDT_ERR_NOTFOUND);
  EXPECT_EQ(fdt_subnode_offset(none.bytes(), 0, "chosen"), -FDT_ERR_NOTFOUND);
  EXPECT_EQ(value_text(none.bytes(), "/", "#address-cells"), "<-1>");
  EXPECT_EQ(value_text(none.bytes(), "/memory", "device_type"), std::string("\0", 1));
  EXPECT_EQ(value_text(none.bytes(), "/node-with-empty-value", "empty"), "");
  EXPECT_EQ(fdt_num_mem_rsv(none.bytes()), 3);
  EXPECT_TRUE(memory_nodes(none.bytes()).empty());
}

// Offsets that do not point at a node's start.
TEST(FdtRead, OffsetsThatAreNotNodes) {
  blob b = load_fixture("small-cells.dtb");
  ASSERT_GT(b.size(), 0u);
  const void *fdt = b.bytes();
  int memory = fdt_path_offset(fdt, "/memory");
  int struct_size = static_cast<int>(fdt32_ld(b.bytes() + 36));
  for (int bad : {memory + 1, memory + 2, memory + 4, 8, struct_size - 4, struct_size, struct_size + 4, 0x7ffffffc}) {
    SCOPED_TRACE(bad);
    int len = 0;
    EXPECT_EQ(fdt_getprop(fdt, bad, "reg", &len), nullptr);
    EXPECT_EQ(len, -FDT_ERR_BADOFFSET);
    EXPECT_EQ(fdt_subnode_offset(fdt, bad, "x"), -FDT_ERR_BADOFFSET);
    EXPECT_EQ(fdt_next_node(fdt, bad, nullptr), -FDT_ERR_BADOFFSET);
  }
  EXPECT_EQ(fdt_getprop(fdt, -1, "reg", nullptr), nullptr);
}

// The header check, and every read function refusing what it refuses.
TEST(FdtRead, HeaderIsChecked) {
  const uint32_t total = static_cast<uint32_t>(sample_tree().size());
  struct row {
    uint32_t field, value;
    int expect;
  };
  const row rows[] = {
      {0, 0xd00dfeee, -FDT_ERR_BADMAGIC},
      {0, 0xedfe0dd0, -FDT_ERR_BADMAGIC},
      {0, 0x2ff20112, -FDT_ERR_BADMAGIC},  // libfdt's magic for a tree being made sequentially
      {20, 1, -FDT_ERR_BADVERSION},
      {24, 18, -FDT_ERR_BADVERSION},
      {20, 18, 0},
      {20, 16, 0},
      {4, 0, -FDT_ERR_TRUNCATED},
      {4, 39, -FDT_ERR_TRUNCATED},
      {4, 0x80000000, -FDT_ERR_TRUNCATED},
      {4, total - 1, -FDT_ERR_TRUNCATED},   // strings block now ends past totalsize
      {8, total + 4, -FDT_ERR_TRUNCATED},
      {8, 0xfffffffc, -FDT_ERR_TRUNCATED},
      {36, 0xfffffff0, -FDT_ERR_TRUNCATED},  // struct size wraps around
      {12, 0x7ffffff0, -FDT_ERR_TRUNCATED},
      {32, total, -FDT_ERR_TRUNCATED},
      {16, total + 1, -FDT_ERR_TRUNCATED},
      {16, 4, -FDT_ERR_TRUNCATED},           // inside the header
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "field " << r.field << " = " << std::hex << r.value);
    blob b = sample_tree();
    store32(b, r.field, r.value);
    const void *fdt = b.bytes();
    EXPECT_EQ(fdt_check_header(fdt), r.expect);
    if (r.expect == 0) continue;
    EXPECT_EQ(fdt_path_offset(fdt, "/"), r.expect);
    EXPECT_EQ(fdt_subnode_offset(fdt, 0, "chosen"), r.expect);
    EXPECT_EQ(fdt_next_node(fdt, -1, nullptr), r.expect);
    EXPECT_EQ(fdt_num_mem_rsv(fdt), r.expect);
    int len = 0;
    EXPECT_EQ(fdt_getprop(fdt, 0, "#address-cells", &len), nullptr);
    EXPECT_EQ(len, r.expect);
  }
}

// A tree shorter than its header: only magic and totalsize may be read
// (the host's address sanitizer watches the exact 24 bytes).
TEST(FdtRead, TreeShorterThanItsHeader) {
  for (uint32_t size : {8u, 16u, 24u}) {
    blob b(size);
    fdt32_st(b.bytes(), FDT_MAGIC);
    fdt32_st(b.bytes() + 4, size);
    const void *fdt = b.bytes();
    EXPECT_EQ(fdt_check_header(fdt), -FDT_ERR_TRUNCATED) << size;
    EXPECT_EQ(fdt_next_node(fdt, -1, nullptr), -FDT_ERR_TRUNCATED);
    EXPECT_EQ(fdt_path_offset(fdt, "/chosen"), -FDT_ERR_TRUNCATED);
    EXPECT_EQ(fdt_num_mem_rsv(fdt), -FDT_ERR_TRUNCATED);
  }
}

TEST(FdtRead, TreeMustStartOnAnEightByteBoundary) {
  blob good = sample_tree();
  for (size_t shift : {1, 2, 4, 6}) {
    SCOPED_TRACE(shift);
    blob b(good.size() + 8);
    std::memcpy(b.bytes() + shift, good.bytes(), good.size());
    const void *fdt = b.bytes() + shift;
    EXPECT_EQ(fdt_check_header(fdt), -FDT_ERR_ALIGNMENT);
    EXPECT_EQ(fdt_path_offset(fdt, "/"), -FDT_ERR_ALIGNMENT);
    EXPECT_EQ(fdt_next_node(fdt, -1, nullptr), -FDT_ERR_ALIGNMENT);
    EXPECT_EQ(fdt_subnode_offset(fdt, 0, "chosen"), -FDT_ERR_ALIGNMENT);
    EXPECT_EQ(fdt_num_mem_rsv(fdt), -FDT_ERR_ALIGNMENT);
    int len = 0;
    EXPECT_EQ(fdt_getprop(fdt, 0, "#address-cells", &len), nullptr);
    EXPECT_EQ(len, -FDT_ERR_ALIGNMENT);
  }
}

// Broken structure blocks: every read ends with an error (never a read
// outside the tree, which the host's address sanitizer would report, and
// never a walk without end).
TEST(FdtRead, BrokenStructureGivesErrors) {
  for (const broken_structure &r : broken_structures()) {
    SCOPED_TRACE(r.what);
    blob b = sample_tree();
    r.damage(b);
    const void *fdt = b.bytes();
    ASSERT_EQ(fdt_check_header(fdt), 0);
    int depth = 0, offset = -1, steps = 0, last = -1;
    while ((offset = fdt_next_node(fdt, offset, &depth)) >= 0 && depth >= 0) {
      ASSERT_GT(offset, last);
      last = offset;
      ASSERT_LT(++steps, 16);
    }
    EXPECT_EQ(offset, r.walk_error);
    // Without depth, a block that stops early just ends the walk.
    offset = -1;
    for (steps = 0; (offset = fdt_next_node(fdt, offset, nullptr)) >= 0;) ASSERT_LT(++steps, 16);
    EXPECT_EQ(offset, r.walk_error == -FDT_ERR_TRUNCATED ? -FDT_ERR_NOTFOUND : r.walk_error);
    int len = 0;
    const void *v = fdt_getprop(fdt, static_cast<int>(kMemoryNode), "reg", &len);
    EXPECT_EQ(len, r.memory_reg_len);
    EXPECT_EQ(v != nullptr, r.memory_reg_len >= 0);
    fdt_path_offset(fdt, "/chosen");
    fdt_path_offset(fdt, "/memory/x");
  }
}

TEST(FdtRead, ReservationMapWithoutTerminator) {
  blob b = sample_tree();
  // Fill the map from its start to the end of the tree with non-zero sizes.
  uint32_t total = static_cast<uint32_t>(b.size());
  for (uint32_t at = 40; at + 16 <= total; at += 16) {
    std::memset(b.bytes() + at, 0x11, 16);
  }
  store32(b, 8, 40);  // struct block where the map now is (still inside)
  store32(b, 36, 0);
  store32(b, 32, 0);
  ASSERT_EQ(fdt_check_header(b.bytes()), 0);
  EXPECT_EQ(fdt_num_mem_rsv(b.bytes()), -FDT_ERR_TRUNCATED);
}

// The map ends at the first entry of size 0, whatever its address.
TEST(FdtRead, ReservationMapEndsAtSizeZero) {
  struct row {
    std::vector<rsv_entry> entries;
    int count;
  };
  const row rows[] = {
      {{}, 0},
      {{{0x1000, 0x1000}, {0x2000, 0x1000}}, 2},
      {{{0x5000, 0}, {0x2000, 0x1000}}, 0},
      {{{0x1000, 0x1000}, {0x7000, 0}, {0x2000, 0x1000}}, 1},
      {{{0, 0x1000}}, 1},
  };
  for (const row &r : rows) {
    tree_model m;
    m.nodes.push_back(node_model{"", "/", -1, 0, {}, {}, -1});
    m.rsv = r.entries;
    blob b = serialize(m);
    EXPECT_EQ(fdt_num_mem_rsv(b.bytes()), r.count) << r.entries.size();
  }
}

// Strings block names: a name whose bytes or NUL the block's end cuts off
// does not match.
TEST(FdtRead, PropertyNamesStayInsideTheStringsBlock) {
  for (const cut_strings &r : cut_strings_rows()) {
    SCOPED_TRACE(testing::Message() << r.name << " in strings of " << r.strings_size << " bytes");
    blob b = sample_tree();
    const void *fdt = b.bytes();
    int len = 0;
    store32(b, 32, r.strings_size);
    ASSERT_EQ(fdt_check_header(fdt), 0);
    EXPECT_EQ(fdt_getprop(fdt, r.node, r.name, &len) != nullptr, r.found);
    if (!r.found) EXPECT_EQ(len, -FDT_ERR_NOTFOUND);
  }
}

}  // namespace
