// The write side: trees made, copied, grown, emptied of reservations and
// packed, each read back through the read side and, for random edits,
// against a model of what the tree must hold.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/fdt/fdt.h"
#include "tests/fdt/kernel_tree.h"
#include "tests/fdt/tree_model.h"

using namespace fdt_test;

namespace {

std::vector<uint8_t> bytes_of(const blob &b) { return b.copy(); }

// Returns the raw value bytes, zero bytes included, or the negative error from the lookup in angle
// brackets. A missing property thus reads "<-1>", so one string comparison covers both presence
// and content.
std::string value_at(const void *fdt, int node, const char *name) {
  int len;
  const char *v = static_cast<const char *>(fdt_getprop(fdt, node, name, &len));
  return v ? std::string(v, len) : "<" + std::to_string(len) + ">";
}

// The braces build a string from four chars, so zero bytes stay in it: be32(2) is 00 00 00 02,
// four bytes long, as a cell is stored in the tree.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string be64(uint64_t v) { return be32(uint32_t(v >> 32)) + be32(uint32_t(v)); }

// `field` is a byte offset into the header: 4 total size, 8 structure offset, 12 strings offset,
// 16 reservation offset, 20 version, 32 strings size, 36 structure size.
uint32_t header(const blob &b, uint32_t field) { return fdt32_ld(b.bytes() + field); }

// Rounds up to a multiple of 8: 71 becomes 72, and 72 stays 72.
uint32_t align_up(uint32_t v) { return (v + 7) & ~7u; }

TEST(FdtWrite, EmptyTreeWithRootCells) {
  // The non-zero fill is what lets the loop below tell cleared bytes from bytes that were not
  // written.
  blob b(4096, 0x5a);
  ASSERT_EQ(fdt_create_empty_tree(b.bytes(), 4096), 0);
  void *fdt = b.bytes();
  EXPECT_EQ(fdt_check_header(fdt), 0);
  EXPECT_EQ(fdt_totalsize(fdt), 4096u);
  EXPECT_EQ(fdt_num_mem_rsv(fdt), 0);
  EXPECT_EQ(fdt_path_offset(fdt, "/"), 0);
  // -1 starts a walk at the root, whose offset is 0; going on from 0 finds nothing, as the root is
  // the sole node.
  EXPECT_EQ(fdt_next_node(fdt, -1, nullptr), 0);
  EXPECT_EQ(fdt_next_node(fdt, 0, nullptr), -FDT_ERR_NOTFOUND);
  EXPECT_EQ(value_at(fdt, 0, "#address-cells"), "<-1>");
  for (size_t i = 80; i < 4096; ++i) ASSERT_EQ(b.bytes()[i], 0) << i;  // the rest of the buffer is cleared

  const uint8_t two[4] = {0, 0, 0, 2};
  ASSERT_EQ(fdt_setprop(fdt, 0, "#address-cells", two, 4), 0);
  ASSERT_EQ(fdt_setprop(fdt, 0, "#size-cells", two, 4), 0);
  // The root sits at offset 0, so a real child must have a greater offset. The two cell properties
  // are read again afterwards because adding the node shifts bytes behind them.
  int chosen = fdt_add_subnode(fdt, 0, "chosen");
  ASSERT_GT(chosen, 0);
  EXPECT_EQ(fdt_path_offset(fdt, "/chosen"), chosen);
  EXPECT_EQ(fdt_subnode_offset(fdt, 0, "chosen"), chosen);
  EXPECT_EQ(value_at(fdt, 0, "#address-cells"), be32(2));
  EXPECT_EQ(value_at(fdt, 0, "#size-cells"), be32(2));
  // Edits use up free room inside the total size; the total itself stays as it was set at
  // creation.
  EXPECT_EQ(fdt_totalsize(fdt), 4096u);
}

TEST(FdtWrite, EmptyTreeRefusals) {
  blob b(256, 0x5a);
  std::vector<uint8_t> was = bytes_of(b);
  EXPECT_EQ(fdt_create_empty_tree(b.bytes(), 79), -FDT_ERR_NOSPACE);
  EXPECT_EQ(fdt_create_empty_tree(b.bytes(), -1), -FDT_ERR_NOSPACE);
  // 200 bytes from offset 4 still lie within the 256-byte buffer, so the misaligned start is the
  // one reason to refuse. The comparison with `was` has to come before the successful call below,
  // which writes.
  EXPECT_EQ(fdt_create_empty_tree(b.bytes() + 4, 200), -FDT_ERR_ALIGNMENT);
  EXPECT_EQ(bytes_of(b), was);
  EXPECT_EQ(fdt_create_empty_tree(b.bytes(), 80), 0);  // exactly its size
  EXPECT_EQ(fdt_check_header(b.bytes()), 0);
  const uint8_t one[4] = {0, 0, 0, 1};
  // Even an empty value needs a 12-byte property header, and the new name "x" two bytes in the
  // strings block, while the 80-byte tree has none to spare.
  EXPECT_EQ(fdt_setprop(b.bytes(), 0, "x", one, 0), -FDT_ERR_NOSPACE);  // no room at all
}

// The model of a tree after edits: what every path and property must read.
void expect_tree_holds(const tree_model &m, const void *fdt) {
  // An ASSERT that fails in this helper leaves just the helper; a caller that must stop as well
  // has to look at HasFatalFailure().
  ASSERT_EQ(fdt_check_header(fdt), 0);
  EXPECT_EQ(fdt_num_mem_rsv(fdt), static_cast<int>(m.rsv.size()));
  std::vector<int> walk;
  for (int n = fdt_next_node(fdt, -1, nullptr); n >= 0; n = fdt_next_node(fdt, n, nullptr)) walk.push_back(n);
  // The counts must agree before the loop uses walk[i]. The walk and the model are both in
  // document order, so entry i of one is entry i of the other, and a misplaced node shows as a
  // differing offset.
  ASSERT_EQ(walk.size(), m.nodes.size());
  for (size_t i = 0; i < m.nodes.size(); ++i) {
    const node_model &n = m.nodes[i];
    ASSERT_EQ(fdt_path_offset(fdt, n.path.c_str()), walk[i]) << n.path;
    for (const prop_model &p : n.props)
      EXPECT_EQ(value_at(fdt, walk[i], p.name.c_str()), std::string(p.value.begin(), p.value.end()))
          << n.path << " " << p.name;
  }
}

// Node names in the edits below are unique among siblings and carry no unit
// address, so a path names exactly one node.
int model_index(const tree_model &m, const std::string &path) {
  for (size_t i = 0; i < m.nodes.size(); ++i)
    if (m.nodes[i].path == path) return static_cast<int>(i);
  return -1;
}

// Inserts a node into the model as the first child of `parent`, keeping the
// model's nodes in document order.
void model_add_first_child(tree_model &m, int parent, const std::string &name) {
  // The node is filled in before the insert, and nodes are reached by index afterwards, because
  // inserting can move the vector's elements and leave references dangling.
  node_model n;
  n.name = name;
  n.parent = parent;
  n.depth = m.nodes[parent].depth + 1;
  // The root's path is "/", so it is replaced by an empty string; otherwise a child of the root
  // would be named "//chosen".
  n.path = (parent == 0 ? "" : m.nodes[parent].path) + "/" + name;
  // In document order a first child directly follows its parent. Stored indices from `at` upwards
  // must then grow by one. With /bus at 1 and /bus/k at 2, adding /chosen to the root gives at =
  // 1: /bus moves to 2, /bus/k to 3 with its parent now 2, and the root's children go from {1} to
  // {2} to {1, 2}.
  int at = parent + 1;
  m.nodes.insert(m.nodes.begin() + at, n);
  for (node_model &x : m.nodes) {
    if (x.parent >= at) ++x.parent;
    for (int &c : x.children)
      if (c >= at) ++c;
  }
  // This comes after the shift, or the new child's own index would be raised too.
  m.nodes[parent].children.insert(m.nodes[parent].children.begin(), at);
}

// Random property writes and new nodes, on copies of random trees with
// little room, mirrored in a model; a write that does not fit must fail with
// -FDT_ERR_NOSPACE and leave every byte as it was.
TEST(FdtWrite, RandomEditsKeepTheTreeAsModelled) {
  // The fixed seed makes a failing round repeatable.
  rng r(99);
  // "initrd-start" is the tail of "orvik,initrd-start", so the two names can share bytes in the
  // strings block and a write to one must not disturb the other.
  const char *const names[] = {"reg", "bootargs", "orvik,initrd-start", "initrd-start", "n", "cells"};
  const char *const node_names[] = {"chosen", "k", "memory", "bus"};
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    tree_model m;
    m.nodes.push_back(node_model{"", "/", -1, 0, {}, {}, -1});
    m.rsv.push_back({0x1000, 0x1000});
    blob source = serialize(m);
    // 64 to 319 spare bytes: enough for some edits, yet few enough that 30 steps can run out of
    // room.
    size_t size = source.size() + 64 + r.below(256);
    blob b(size, 0xee);
    ASSERT_EQ(fdt_open_into(source.bytes(), b.bytes(), static_cast<int>(size)), 0);
    void *fdt = b.bytes();
    int nospace = 0;
    for (int step = 0; step < 30; ++step) {
      int target = static_cast<int>(r.below(static_cast<uint32_t>(m.nodes.size())));
      // Looked up anew in each step, since an earlier insertion may have moved the node.
      int node = fdt_path_offset(fdt, m.nodes[target].path.c_str());
      ASSERT_GE(node, 0);
      std::vector<uint8_t> was = bytes_of(b);
      int rc;
      if (r.chance(70)) {
        std::string name = names[r.below(6)];
        // Lengths run from 0 to 23, so empty values and ones that need padding to four bytes both
        // occur.
        std::vector<uint8_t> value(r.below(24));
        for (uint8_t &v : value) v = static_cast<uint8_t>(r.next());
        rc = fdt_setprop(fdt, node, name.c_str(), value.data(), static_cast<int>(value.size()));
        // The model follows successful writes alone. An existing property gets the new value and
        // an unknown one is appended; the order does not matter, as the check reads properties by
        // name.
        if (rc == 0) {
          prop_model *p = nullptr;
          for (prop_model &q : m.nodes[target].props)
            if (q.name == name) p = &q;
          if (p) p->value = value;
          else m.nodes[target].props.push_back({name, value, -1});
        }
      } else {
        std::string name = node_names[r.below(4)];
        // Asked before the call, while the model still shows the state the library is about to
        // see.
        bool exists = model_index(m, (target == 0 ? "" : m.nodes[target].path) + "/" + name) >= 0;
        rc = fdt_add_subnode(fdt, node, name.c_str());
        if (exists) {
          // A duplicate name must be reported as such even when the buffer is full, so
          // -FDT_ERR_NOSPACE is not accepted here.
          ASSERT_EQ(rc, -FDT_ERR_EXISTS);
        } else if (rc >= 0) {
          // The library puts a new node ahead of its existing siblings, so the model does the same
          // and the node lands at target + 1. The next line checks that the returned offset is the
          // one its path leads to.
          model_add_first_child(m, target, name);
          ASSERT_EQ(fdt_path_offset(fdt, m.nodes[target + 1].path.c_str()), rc);
        }
      }
      if (rc < 0 && rc != -FDT_ERR_EXISTS) {
        ASSERT_EQ(rc, -FDT_ERR_NOSPACE);
        ++nospace;
      }
      // Covers the refused duplicate as well as the lack of room; the snapshot spans the whole
      // buffer, free space included.
      if (rc < 0) {
        ASSERT_EQ(bytes_of(b), was) << "a failed write changed the tree";
      }
      expect_tree_holds(m, fdt);
      // Once tree and model disagree, later steps would pick targets from a wrong model, so the
      // test stops here.
      if (HasFatalFailure()) return;
      EXPECT_EQ(fdt_totalsize(fdt), size);
    }
    // Pack, then every byte of content must still read the same.
    ASSERT_EQ(fdt_pack(fdt), 0);
    // The strings block is the last one, so a packed tree ends where that block does. The
    // reservation block directly follows the 40-byte header.
    EXPECT_EQ(fdt_totalsize(fdt), header(b, 12) + header(b, 32));
    EXPECT_EQ(header(b, 16), 40u);
    EXPECT_EQ(header(b, 8), 40u + 32u);  // one entry and the terminator
    expect_tree_holds(m, fdt);
    // A packed tree has no room left: growth fails, changing nothing.
    std::vector<uint8_t> was = bytes_of(b);
    EXPECT_EQ(fdt_setprop(fdt, 0, "a-new-property", "x", 1), -FDT_ERR_NOSPACE);
    EXPECT_EQ(fdt_add_subnode(fdt, 0, "a-new-node"), -FDT_ERR_NOSPACE);
    EXPECT_EQ(bytes_of(b), was);
  }
}

// Space checks at the exact boundary: a write needing exactly the free room
// succeeds; one more byte and it fails.
TEST(FdtWrite, RoomIsCountedExactly) {
  struct row {
    const char *what;
    // A new property takes a 12-byte header, its value padded to four bytes and its name with the
    // terminator: 12 + 4 + 6 = 22 for "abcde". "cells" is found as the tail of "#size-cells" and
    // adds no string. Growing a value from 4 to 5 bytes pads it to 8, hence 4 more. A node takes a
    // start tag, "chosen" with its terminator padded from 7 to 8, and an end tag.
    int need;  // bytes the edit takes
    std::function<int(void *)> edit;
  };
  const row rows[] = {
      {"new property, new name", 12 + 4 + 6, [](void *t) { return fdt_setprop(t, 0, "abcde", "1234", 4); }},
      {"new property, name shared as a tail", 12 + 8, [](void *t) { return fdt_setprop(t, 0, "cells", "12345678", 8); }},
      {"grown value", 4, [](void *t) { return fdt_setprop(t, 0, "#size-cells", "12345", 5); }},
      {"new node", 4 + 8 + 4, [](void *t) { return fdt_add_subnode(t, 0, "chosen"); }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    blob base(512);
    ASSERT_EQ(fdt_create_empty_tree(base.bytes(), 512), 0);
    ASSERT_EQ(fdt_setprop(base.bytes(), 0, "#size-cells", "\0\0\0\1", 4), 0);
    // Packing leaves no slack in the base, so the free room of the copies below is exactly need +
    // extra.
    ASSERT_EQ(fdt_pack(base.bytes()), 0);
    uint32_t packed = fdt_totalsize(base.bytes());
    for (int extra : {-1, 0}) {
      // The buffer reaches at least 8 bytes past the size given to fdt_open_into, so in the
      // refused case a write beyond the tree's end would show in the comparison.
      blob b(packed + r.need + 8, 0x33);
      int size = static_cast<int>(packed) + r.need + extra;
      ASSERT_EQ(fdt_open_into(base.bytes(), b.bytes(), size), 0);
      std::vector<uint8_t> was = bytes_of(b);
      int rc = r.edit(b.bytes());
      if (extra < 0) {
        EXPECT_EQ(rc, -FDT_ERR_NOSPACE);
        EXPECT_EQ(bytes_of(b), was);
      } else {
        // Adding a node returns its offset rather than 0, so success is any value that is not
        // negative.
        EXPECT_GE(rc, 0);
        ASSERT_EQ(fdt_pack(b.bytes()), 0);
        // Had the edit taken less than `need`, packing would bring the total below `size`;
        // equality shows the count is exact in both directions.
        EXPECT_EQ(fdt_totalsize(b.bytes()), static_cast<uint32_t>(size));
      }
    }
  }
}

// In place: same length only, nothing else moves.
TEST(FdtWrite, InPlaceUpdateNeedsTheSameLength) {
  blob source = load_fixture("board.dtb");
  ASSERT_GT(source.size(), 0u);
  // The 64 spare bytes mean that the refusal of length 9 further down comes from the length rule
  // and not from a lack of room.
  blob b(source.size() + 64);
  ASSERT_EQ(fdt_open_into(source.bytes(), b.bytes(), static_cast<int>(b.size())), 0);
  void *fdt = b.bytes();
  int chosen = fdt_path_offset(fdt, "/chosen");
  int len;
  const uint8_t *value = static_cast<const uint8_t *>(fdt_getprop(fdt, chosen, "orvik,initrd-start", &len));
  ASSERT_EQ(len, 8);
  // fdt_getprop returns a pointer into the tree itself, so the difference is the value's position
  // in the buffer.
  size_t at = static_cast<size_t>(value - b.bytes());
  std::vector<uint8_t> was = bytes_of(b);

  // Nine bytes, so that the refused call with length 9 still has a source of that length.
  const uint8_t fresh[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_EQ(fdt_setprop_inplace(fdt, chosen, "orvik,initrd-start", fresh, 8), 0);
  std::vector<uint8_t> now = bytes_of(b);
  for (size_t i = 0; i < now.size(); ++i) {
    if (i >= at && i < at + 8)
      EXPECT_EQ(now[i], fresh[i - at]);
    else
      ASSERT_EQ(now[i], was[i]) << "byte " << i << " outside the value changed";
  }

  struct row {
    const char *name;
    int len;
    int expect;
  };
  const row refused[] = {
      {"orvik,initrd-start", 7, -FDT_ERR_NOSPACE}, {"orvik,initrd-start", 9, -FDT_ERR_NOSPACE},
      {"orvik,initrd-start", 0, -FDT_ERR_NOSPACE}, {"orvik,initrd-start", -1, -FDT_ERR_NOSPACE},
      {"no-such-property", 8, -FDT_ERR_NOTFOUND},
  };
  for (const row &r : refused) {
    SCOPED_TRACE(testing::Message() << r.name << " " << r.len);
    EXPECT_EQ(fdt_setprop_inplace(fdt, chosen, r.name, fresh, r.len), r.expect);
    EXPECT_EQ(bytes_of(b), now);
  }
  // Four bytes on from the node's start tag lie the characters of its name, which is no place
  // where a node begins.
  EXPECT_EQ(fdt_setprop_inplace(fdt, chosen + 4, "orvik,initrd-start", fresh, 8), -FDT_ERR_BADOFFSET);
  EXPECT_EQ(bytes_of(b), now);
}

TEST(FdtWrite, ReservationEntriesAreDeleted) {
  blob source = load_fixture("no-chosen.dtb");  // three entries
  ASSERT_GT(source.size(), 0u);
  blob b(source.size() + 32);
  ASSERT_EQ(fdt_open_into(source.bytes(), b.bytes(), static_cast<int>(b.size())), 0);
  void *fdt = b.bytes();
  ASSERT_EQ(fdt_num_mem_rsv(fdt), 3);
  std::vector<uint8_t> was = bytes_of(b);
  // Valid indices are 0 to 2; index 3 is the terminating entry, which must not be deleted.
  for (int bad : {3, 4, -1, -2}) {
    EXPECT_EQ(fdt_del_mem_rsv(fdt, bad), -FDT_ERR_NOTFOUND) << bad;
    EXPECT_EQ(bytes_of(b), was);
  }
  uint32_t rsv = header(b, 16), structure = header(b, 8);
  int memory = fdt_path_offset(fdt, "/memory");
  std::string reg = value_at(fdt, memory, "reg");
  ASSERT_EQ(fdt_del_mem_rsv(fdt, 1), 0);  // the middle one: the third moves up
  EXPECT_EQ(fdt_num_mem_rsv(fdt), 2);
  // Two 16-byte entries, each an address and a size: the one at 0x1000 stays and the one at 0x3000
  // has taken the second place.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b.bytes() + rsv), 32),
            be64(0x1000) + be64(0x1000) + be64(0x3000) + be64(0x1000));
  // Removing an entry pulls the later blocks down by its 16 bytes. Node offsets count from the
  // start of the structure block, so `memory` stays valid without a new lookup.
  EXPECT_EQ(header(b, 8), structure - 16);
  EXPECT_EQ(fdt_path_offset(fdt, "/memory"), memory);  // structure offsets unchanged
  EXPECT_EQ(value_at(fdt, memory, "reg"), reg);
  // Deletes from the highest index down, so each index passed is still valid: with two entries
  // left, 1 and then 0.
  int n = fdt_num_mem_rsv(fdt);
  while (n > 0) ASSERT_EQ(fdt_del_mem_rsv(fdt, --n), 0);
  EXPECT_EQ(fdt_num_mem_rsv(fdt), 0);
  EXPECT_EQ(value_at(fdt, fdt_path_offset(fdt, "/memory"), "reg"), reg);
}

TEST(FdtWrite, OpenIntoCopiesAndLeavesTheSourceAlone) {
  for (const char *file : {"board.dtb", "board-v16.dtb"}) {
    SCOPED_TRACE(file);
    blob source = load_fixture(file);
    ASSERT_GT(source.size(), 0u);
    std::vector<uint8_t> pristine = bytes_of(source);
    uint32_t total = fdt_totalsize(source.bytes());

    // The buffer could hold the tree, but the size passed is one byte short; the refusal must come
    // before anything is written.
    blob small(total, 0x77);
    std::vector<uint8_t> untouched = bytes_of(small);
    EXPECT_EQ(fdt_open_into(source.bytes(), small.bytes(), static_cast<int>(total) - 1), -FDT_ERR_NOSPACE);
    EXPECT_EQ(bytes_of(small), untouched);

    blob b(total + 100, 0x77);
    ASSERT_EQ(fdt_open_into(source.bytes(), b.bytes(), static_cast<int>(total + 100)), 0);
    EXPECT_EQ(bytes_of(source), pristine);
    EXPECT_EQ(fdt_totalsize(b.bytes()), total + 100);
    // The copy is written as version 17 whichever version the source has.
    EXPECT_EQ(header(b, 20), 17u);
    // Same content: every property of the board reads the same.
    for (const char *path : {"/chosen", "/memory@40000000", "/soc/serial@9000000", "/soc/bus@0/sram@10000000"}) {
      int n1 = fdt_path_offset(source.bytes(), path), n2 = fdt_path_offset(b.bytes(), path);
      ASSERT_GE(n2, 0) << path;
      // Not every node has all of these names. A missing one must read "<-1>" on both sides, so
      // the loop also notices a property that appears in the copy alone.
      for (const char *name : {"reg", "bootargs", "device_type", "compatible", "status"})
        EXPECT_EQ(value_at(source.bytes(), n1, name), value_at(b.bytes(), n2, name)) << path << " " << name;
    }
    EXPECT_EQ(fdt_setprop(b.bytes(), 0, "added", "", 0), 0);  // editable now
  }
  // This version is too old both to be copied and to be edited directly.
  blob old = load_fixture("board-v3.dtb");
  blob b(old.size() + 64);
  EXPECT_EQ(fdt_open_into(old.bytes(), b.bytes(), static_cast<int>(b.size())), -FDT_ERR_BADVERSION);
  EXPECT_EQ(fdt_setprop(old.bytes(), 0, "x", "", 0), -FDT_ERR_BADVERSION);
}

// A tree whose strings block comes before its structure block is laid out
// afresh, also when the copy goes onto the source itself.
TEST(FdtWrite, OpenIntoReordersBlocks) {
  tree_model m;
  m.nodes.push_back(node_model{"", "/", -1, 0, {{"model", {'o', 'r', 'v', 'i', 'k', 0}, -1}}, {1}, -1});
  m.nodes.push_back(node_model{"chosen", "/chosen", 0, 1, {{"bootargs", {'q', 0}, -1}}, {}, -1});
  blob in_order = serialize(m);
  uint32_t struct_off = header(in_order, 8), struct_size = header(in_order, 36);
  uint32_t strings_off = header(in_order, 12), strings_size = header(in_order, 32);
  // Swap the two blocks.
  blob swapped(in_order.size() + 16);
  // The whole tree is copied first to bring along the header and reservations; the blocks are then
  // overwritten from `in_order`, which stays intact, so neither is lost while they trade places.
  std::memcpy(swapped.bytes(), in_order.bytes(), in_order.size());
  std::memcpy(swapped.bytes() + struct_off, in_order.bytes() + strings_off, strings_size);
  // The structure block must start aligned. With strings at 56 and 15 bytes long, they end at 71,
  // the structure starts at 72 and the one byte between is cleared.
  uint32_t new_struct = align_up(struct_off + strings_size);
  std::memset(swapped.bytes() + struct_off + strings_size, 0, new_struct - struct_off - strings_size);
  ASSERT_LE(new_struct + struct_size, swapped.size());
  std::memcpy(swapped.bytes() + new_struct, in_order.bytes() + struct_off, struct_size);
  // The header must follow the move: strings at the old structure offset, structure behind them,
  // and a total that ends with the structure block, now the last.
  fdt32_st(swapped.bytes() + 12, struct_off);
  fdt32_st(swapped.bytes() + 8, new_struct);
  fdt32_st(swapped.bytes() + 4, new_struct + struct_size);
  ASSERT_EQ(fdt_check_header(swapped.bytes()), 0);
  expect_tree_holds(m, swapped.bytes());
  // This layout can be read but not edited; it has to go through fdt_open_into first.
  EXPECT_EQ(fdt_setprop(swapped.bytes(), 0, "x", "", 0), -FDT_ERR_BADLAYOUT);

  blob out(512, 0x11);
  ASSERT_EQ(fdt_open_into(swapped.bytes(), out.bytes(), 512), 0);
  EXPECT_EQ(fdt_totalsize(out.bytes()), 512u);
  EXPECT_LT(header(out, 8), header(out, 12));
  expect_tree_holds(m, out.bytes());
  EXPECT_EQ(fdt_setprop(out.bytes(), 0, "x", "", 0), 0);

  // Onto itself, in a buffer with room behind the source.
  blob self(1024, 0);
  std::memcpy(self.bytes(), swapped.bytes(), swapped.size());
  ASSERT_EQ(fdt_open_into(self.bytes(), self.bytes(), 1024), 0);
  expect_tree_holds(m, self.bytes());
  EXPECT_EQ(fdt_totalsize(self.bytes()), 1024u);
  // Without room behind it, the copy is refused.
  std::memcpy(self.bytes(), swapped.bytes(), swapped.size());
  EXPECT_EQ(fdt_open_into(self.bytes(), self.bytes(), static_cast<int>(swapped.size())), -FDT_ERR_NOSPACE);
}

// The UEFI front-end's sequence for the kernel's tree (kernel_tree.h): the
// placeholders become the final values without the tree moving, the given
// tree's other "/chosen" properties stay, its reservations go.
TEST(FdtWrite, KernelTreeSequence) {
  // The empty name stands for no given tree: a null source is passed and the tree is built from
  // nothing.
  for (const char *file : {"board.dtb", "no-chosen.dtb", ""}) {
    SCOPED_TRACE(file);
    constexpr int kBuffer = 1 << 21;
    blob given = *file ? load_fixture(file) : blob();
    const void *source = *file ? given.bytes() : nullptr;
    std::vector<uint8_t> pristine = bytes_of(given);
    blob tree(kBuffer);
    void *fdt = tree.bytes();
    ASSERT_EQ(build_kernel_tree(source, fdt, kBuffer, false), 0);
    EXPECT_EQ(fdt_totalsize(fdt), static_cast<uint32_t>(kBuffer));
    int chosen = fdt_path_offset(fdt, "/chosen");
    // Placeholders are all ones and as long as the final values, 8 and 4 bytes, which is what
    // allows an in-place update later.
    EXPECT_EQ(value_at(fdt, chosen, "orvik,uefi-mmap-start"), std::string(8, '\xff'));
    EXPECT_EQ(value_at(fdt, chosen, "orvik,uefi-mmap-desc-ver"), std::string(4, '\xff'));

    // Builds the tree again in the same buffer, this time through to the final values and packing,
    // so the offset of "/chosen" is looked up once more below.
    ASSERT_EQ(build_kernel_tree(source, fdt, kBuffer, true), 0);
    uint32_t packed = fdt_totalsize(fdt);
    EXPECT_EQ(packed, header(tree, 12) + header(tree, 32));
    EXPECT_EQ(fdt_num_mem_rsv(fdt), 0);
    EXPECT_EQ(bytes_of(given), pristine);  // the given tree is only read

    chosen = fdt_path_offset(fdt, "/chosen");
    ASSERT_GT(chosen, 0);
    EXPECT_EQ(value_at(fdt, chosen, "bootargs"), std::string("console=ttyAMA0 quiet", 22));
    // The range runs from 0xfffff000 to 0x100001000, across the 4 GiB line, so an end address cut
    // to 32 bits would be caught.
    EXPECT_EQ(value_at(fdt, chosen, "orvik,initrd-start"), be64(0xfffff000));
    EXPECT_EQ(value_at(fdt, chosen, "orvik,initrd-end"), std::string("\0\0\0\1\0\0\x10\0", 8));
    EXPECT_EQ(value_at(fdt, chosen, "orvik,uefi-system-table"), be64(0x3f000000));
    EXPECT_EQ(value_at(fdt, chosen, "orvik,uefi-mmap-start"), be64(0x4ff00000));
    EXPECT_EQ(value_at(fdt, chosen, "orvik,uefi-mmap-size"), be32(0x900));
    EXPECT_EQ(value_at(fdt, chosen, "orvik,uefi-mmap-desc-size"), be32(48));
    EXPECT_EQ(value_at(fdt, chosen, "orvik,uefi-mmap-desc-ver"), be32(1));
    if (std::string(file) == "board.dtb") {
      EXPECT_EQ(value_at(fdt, chosen, "stdout-path"), std::string("serial0:115200n8", 17));
      // The reservations are gone from the copy, while the given tree still has its two.
      EXPECT_EQ(fdt_num_mem_rsv(given.bytes()), 2);
    }
    if (!*file) {
      // With no given tree there are no cell counts to take over, so the root must have received
      // its own, two cells for addresses and two for sizes.
      EXPECT_EQ(value_at(fdt, 0, "#address-cells"), be32(2));
      EXPECT_EQ(value_at(fdt, 0, "#size-cells"), be32(2));
    }
  }
}

// The same sequence fails cleanly when the buffer cannot hold the copy.
TEST(FdtWrite, KernelTreeTooLargeForItsBuffer) {
  blob given = load_fixture("board.dtb");
  ASSERT_GT(given.size(), 0u);
  int total = static_cast<int>(fdt_totalsize(given.bytes()));
  // Eight spare bytes are fewer than the 12-byte header of a new property, so the second call gets
  // past the copy and fails at a later write, with the same error as the first.
  blob tree(total + 8);
  EXPECT_EQ(build_kernel_tree(given.bytes(), tree.bytes(), total - 1), -FDT_ERR_NOSPACE);
  // It fits, but the new properties do not.
  EXPECT_EQ(build_kernel_tree(given.bytes(), tree.bytes(), total + 8), -FDT_ERR_NOSPACE);
}

}  // namespace
