// The library against Debian's libfdt (host only): the same calls on the same
// bytes give the same results, error numbers, offsets and value pointers;
// the same edits give the same trees; and the trees this library writes pass
// libfdt's full check and decompile with dtc to the source that was meant.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "lib/fdt/fdt.h"
#include "tests/fdt/broken_trees.h"
#include "tests/fdt/kernel_tree.h"
#include "tests/fdt/libfdt_oracle.h"
#include "tests/fdt/tree_model.h"

using namespace fdt_test;

namespace {

libfdt_oracle &oracle() {
  static libfdt_oracle o;
  static bool loaded = o.load();
  EXPECT_TRUE(loaded) << "libfdt.so.1 not found (package libfdt1)";
  return o;
}

struct names {
  std::vector<std::string> props, nodes, paths;
};

// Names to ask for: those in the tree, near misses and absent ones.
names names_for(const tree_model &m) {
  names n;
  n.props = {"reg", "#address-cells", "address-cells", "cells", "", "no-such", "device_typ"};
  n.nodes = {"", "no-such", "a@", "@0"};
  n.paths = {"/", "", "//", "///", "no-such", "aliases", "/no-such", "/a/", "a", "a/b"};
  for (const node_model &node : m.nodes) {
    for (const prop_model &p : node.props) n.props.push_back(p.name);
    n.nodes.push_back(node.name);
    n.nodes.push_back(node.name.substr(0, node.name.find('@')));
    n.paths.push_back(node.path);
    n.paths.push_back(node.path + "/");
    n.paths.push_back("/" + node.path);
    n.paths.push_back(node.path + "/no-such");
    // Relative forms go through "/aliases" (which random trees may have).
    n.paths.push_back(node.name + node.path);
  }
  for (const node_model &node : m.nodes)
    if (node.name.rfind("aliases", 0) == 0)
      for (const prop_model &p : node.props) n.paths.push_back(p.name), n.paths.push_back(p.name + "/a");
  return n;
}

names board_names() {
  names n;
  n.props = {"reg", "device_type", "bootargs", "#address-cells", "#size-cells", "size-cells", "interrupt-parent",
             "orvik,usable-memory", "compatible", "status", "", "no-such", "serial0"};
  n.nodes = {"", "chosen", "memory", "memory@40000000", "memory@100000000", "soc", "serial", "serial@9000000",
             "serial@9001000", "bus", "bus@0", "sram", "cpus", "cpu", "cpu@1", "aliases", "no-such", "memory@"};
  n.paths = {"/", "", "/chosen", "/chosen/", "//chosen", "/memory", "/memory@40000000", "/memory@100000000",
             "/soc/serial", "/soc/serial@9001000", "/soc/bus/sram", "/soc/bus@0/sram@10000000/", "/cpus/cpu@1",
             "/cpus/cpu@2", "/aliases", "serial0", "serial0/", "mem", "mem/x", "broken", "unterminated",
             "nosuch", "soc", "/no-such/chosen", "/memory/chosen"};
  return n;
}

// Every read function, over every structure offset (and a few outside),
// against libfdt.
void compare_reads(const blob &b, const names &n, int offset_step) {
  libfdt_oracle &lib = oracle();
  const void *fdt = b.bytes();
  ASSERT_EQ(fdt_check_header(fdt), lib.check_header(fdt));
  ASSERT_EQ(fdt_check_header(fdt), 0);
  EXPECT_EQ(fdt_num_mem_rsv(fdt), lib.num_mem_rsv(fdt));
  int end = static_cast<int>(fdt32_ld(b.bytes() + 36)) + 8;
  for (int o = -2; o < end; o += (o < 0 ? 1 : offset_step)) {
    for (int start_depth : {0, 3}) {
      int d1 = start_depth, d2 = start_depth;
      ASSERT_EQ(fdt_next_node(fdt, o, &d1), lib.next_node(fdt, o, &d2)) << o;
      ASSERT_EQ(d1, d2) << o;
    }
    ASSERT_EQ(fdt_next_node(fdt, o, nullptr), lib.next_node(fdt, o, nullptr)) << o;
    for (const std::string &name : n.props) {
      int l1 = 12345, l2 = 12345;
      const void *v1 = fdt_getprop(fdt, o, name.c_str(), &l1);
      const void *v2 = lib.getprop(fdt, o, name.c_str(), &l2);
      ASSERT_EQ(v1, v2) << o << " " << name;
      ASSERT_EQ(l1, l2) << o << " " << name;
    }
    for (const std::string &name : n.nodes)
      ASSERT_EQ(fdt_subnode_offset(fdt, o, name.c_str()), lib.subnode_offset(fdt, o, name.c_str())) << o << " " << name;
  }
  for (const std::string &path : n.paths)
    EXPECT_EQ(fdt_path_offset(fdt, path.c_str()), lib.path_offset(fdt, path.c_str())) << path;
}

TEST(FdtAgainstLibfdt, OracleIsLoadedApart) {
  ASSERT_NE(oracle().handle, nullptr);
  // Had this program exported its own fdt_* functions, libfdt's internal
  // calls could have been bound to them.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "fdt_check_header"), nullptr);
  EXPECT_NE(reinterpret_cast<void *>(oracle().check_header), reinterpret_cast<void *>(&fdt_check_header));
}

TEST(FdtAgainstLibfdt, ReadsOfDtcTrees) {
  for (const char *file : {"board.dtb", "board-v16.dtb", "board-v3.dtb", "small-cells.dtb", "no-chosen.dtb"}) {
    SCOPED_TRACE(file);
    blob b = load_fixture(file);
    ASSERT_GT(b.size(), 0u);
    compare_reads(b, board_names(), 1);
    if (HasFatalFailure()) return;
  }
}

TEST(FdtAgainstLibfdt, ReadsOfRandomTrees) {
  rng r(77);
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    tree_model m = random_tree(r, 2 + i % 30);
    if (i % 10 == 5) m.rsv.insert(m.rsv.begin() + r.below(static_cast<uint32_t>(m.rsv.size() + 1)), {r.next(), 0});
    layout how;
    how.nop_percent = i % 2 ? 25 : 0;
    how.share_strings = i % 3 != 0;
    blob b = serialize(m, how);
    compare_reads(b, names_for(m), i < 20 ? 1 : 4);
    if (HasFatalFailure()) return;
  }
}

// The sample tree's names, and near misses, for broken copies of it.
names sample_names() {
  names n;
  n.props = {"#address-cells", "#address-cell", "#addr", "device_type", "reg", "re", "regs", "", "no-such"};
  n.nodes = {"", "memory", "memory@0", "chosen", "x"};
  n.paths = {"/", "/memory", "/memory@0", "/chosen", "/memory/x", "/chosen/x"};
  return n;
}

// The broken structure blocks of the unit tests: libfdt gives the answers
// that their table states, and the same as this library on every read.
TEST(FdtAgainstLibfdt, BrokenStructureAnswers) {
  libfdt_oracle &lib = oracle();
  for (const broken_structure &r : broken_structures()) {
    SCOPED_TRACE(r.what);
    blob b = sample_tree();
    r.damage(b);
    const void *fdt = b.bytes();
    int depth = 0, offset = -1, steps = 0;
    while ((offset = lib.next_node(fdt, offset, &depth)) >= 0 && depth >= 0) ASSERT_LT(++steps, 16);
    EXPECT_EQ(offset, r.walk_error);
    names n = sample_names();
    if (r.libfdt_reads_reg) {
      n.props.erase(std::find(n.props.begin(), n.props.end(), "reg"));
    } else {
      int len = 0;
      const void *v = lib.getprop(fdt, static_cast<int>(kMemoryNode), "reg", &len);
      EXPECT_EQ(len, r.memory_reg_len);
      EXPECT_EQ(v != nullptr, r.memory_reg_len >= 0);
    }
    compare_reads(b, n, 1);
    if (HasFatalFailure()) return;
  }
}

// Each block of a tree cut short at every length: every read gives what
// libfdt gives, wherever the cut falls (inside a token, a name, a value, or
// between them).
TEST(FdtAgainstLibfdt, BlocksCutAtEveryLength) {
  struct row {
    const char *file;  // a dtc tree, or the sample tree
    names asked;
    int offset_step;
  };
  for (const row &r : {row{"", sample_names(), 1}, row{"board.dtb", board_names(), 4},
                       row{"small-cells.dtb", board_names(), 1}, row{"no-chosen.dtb", board_names(), 1}}) {
    SCOPED_TRACE(*r.file ? r.file : "sample tree");
    const blob tree = *r.file ? load_fixture(r.file) : sample_tree();
    ASSERT_GT(tree.size(), 0u);
    for (uint32_t field : {36u, 32u}) {  // structure block, strings block
      const uint32_t size = fdt32_ld(tree.bytes() + field);
      for (uint32_t cut = 0; cut < size; ++cut) {
        SCOPED_TRACE(testing::Message() << "block size at " << field << " cut to " << cut);
        blob b = tree;
        store32(b, field, cut);
        compare_reads(b, r.asked, r.offset_step);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// The same for the strings blocks cut short.
TEST(FdtAgainstLibfdt, CutStringsAnswers) {
  libfdt_oracle &lib = oracle();
  for (const cut_strings &r : cut_strings_rows()) {
    SCOPED_TRACE(testing::Message() << r.name << " in strings of " << r.strings_size << " bytes");
    blob b = sample_tree();
    store32(b, 32, r.strings_size);
    int len = 0;
    EXPECT_EQ(lib.getprop(b.bytes(), r.node, r.name, &len) != nullptr, r.found);
    if (!r.found) EXPECT_EQ(len, -FDT_ERR_NOTFOUND);
    compare_reads(b, sample_names(), 1);
    if (HasFatalFailure()) return;
  }
}

// fdt_check_header on headers with one field replaced, for each field and a
// table of values around the limits that matter.
TEST(FdtAgainstLibfdt, HeaderCheck) {
  libfdt_oracle &lib = oracle();
  for (const char *file : {"board.dtb", "board-v16.dtb", "board-v3.dtb"}) {
    blob original = load_fixture(file);
    ASSERT_GT(original.size(), 0u);
    uint32_t total = fdt32_ld(original.bytes() + 4);
    for (uint32_t field = 0; field < 40; field += 4) {
      uint32_t was = fdt32_ld(original.bytes() + field);
      const uint32_t values[] = {0,          1,          2,          3,          15,         16,         17,
                                 18,         27,         28,         31,         32,         35,         36,
                                 39,         40,         41,         48,         total - 1,  total,      total + 1,
                                 was - 4,    was - 1,    was + 1,    was + 4,    0x7fffffff, 0x80000000, 0xfffffff0,
                                 0xffffffff, 0xd00dfeed, 0x2ff20112};
      for (uint32_t v : values) {
        blob b = original;
        fdt32_st(b.bytes() + field, v);
        EXPECT_EQ(fdt_check_header(b.bytes()), lib.check_header(b.bytes()))
            << file << " field " << field << " = " << std::hex << v;
      }
    }
  }
}

// Node offsets of a tree, in document order (read with this library; the
// trees compared are byte-identical, so the offsets are the same for both).
std::vector<int> node_offsets(const void *fdt) {
  std::vector<int> out;
  for (int n = fdt_next_node(fdt, -1, nullptr); n >= 0; n = fdt_next_node(fdt, n, nullptr)) out.push_back(n);
  return out;
}

// Two buffers that must stay byte for byte the same: one edited by this
// library, one by libfdt.
struct twin {
  blob mine, theirs;
  explicit twin(size_t size) : mine(size, 0xa5), theirs(size, 0xa5) {}
  // libfdt leaves whatever was there in the padding after a name or value
  // that it wrote; this library zeroes it. Those bytes are compared apart.
  void expect_same(const std::string &what) {
    ASSERT_EQ(mine.size(), theirs.size());
    std::vector<bool> pad = padding_bytes(mine);
    // Past the strings block is free room, whose bytes mean nothing (libfdt
    // writes there also when an edit fails).
    size_t used = mine.size();
    if (fdt_check_header(mine.bytes()) == 0) used = fdt32_ld(mine.bytes() + 12) + fdt32_ld(mine.bytes() + 32);
    for (size_t i = 0; i < used; ++i) {
      if (pad[i])
        ASSERT_EQ(mine.bytes()[i], 0) << what << ": padding byte " << i << " not zero";
      else
        ASSERT_EQ(mine.bytes()[i], theirs.bytes()[i]) << what << ": first difference at byte " << i << "\n"
                                                        << dump(mine) << "\n" << dump(theirs);
    }
  }

  static std::string dump(const blob &b) {
    std::string out;
    char hex[4];
    for (size_t i = 0; i < b.size(); ++i) {
      std::snprintf(hex, sizeof hex, "%02x%c", b.bytes()[i], i % 16 == 15 ? '\n' : ' ');
      out += hex;
    }
    return out;
  }

  // The padding bytes of a valid version 17 tree's structure block.
  static std::vector<bool> padding_bytes(const blob &b) {
    std::vector<bool> pad(b.size(), false);
    if (fdt_check_header(b.bytes()) != 0 || fdt32_ld(b.bytes() + 20) < 17) return pad;
    const uint8_t *s = b.bytes() + fdt32_ld(b.bytes() + 8);
    size_t base = fdt32_ld(b.bytes() + 8), size = fdt32_ld(b.bytes() + 36), at = 0;
    auto mark = [&](size_t from) {
      for (size_t i = from; i % 4; ++i) pad[base + i] = true;
      return (from + 3) & ~size_t{3};
    };
    while (at + 4 <= size) {
      uint32_t token = fdt32_ld(s + at);
      if (token == 1) {
        at = mark(at + 4 + std::strlen(reinterpret_cast<const char *>(s + at + 4)) + 1);
      } else if (token == 3) {
        at = mark(at + 12 + fdt32_ld(s + at + 4));
      } else {
        at += 4;
      }
    }
    return pad;
  }
};

// Random edits applied to both libraries, compared after every step: the
// result codes and every byte of the buffers.
TEST(FdtAgainstLibfdt, EditsGiveTheSameBytes) {
  libfdt_oracle &lib = oracle();
  rng r(4242);
  const char *const prop_names[] = {"reg", "#address-cells", "address-cells", "bootargs", "orvik,initrd-start",
                                    "initrd-start", "p", "cells"};
  const char *const node_names[] = {"chosen", "a", "a@1", "memory@0", "memory", "x", "soc"};
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    blob source;
    if (round % 4 == 0) {
      const char *files[] = {"board.dtb", "board-v16.dtb", "small-cells.dtb", "no-chosen.dtb"};
      source = load_fixture(files[(round / 4) % 4]);
    } else {
      tree_model m = random_tree(r, 1 + round % 25);
      layout how;
      how.nop_percent = round % 3 ? 0 : 20;
      how.slack = r.below(3) * 8;
      source = serialize(m, how);
    }
    ASSERT_GT(source.size(), 0u);
    blob pristine = source;
    size_t size = source.size() + r.below(400);
    twin t(size);
    int a = fdt_open_into(source.bytes(), t.mine.bytes(), static_cast<int>(size));
    int b = lib.open_into(source.bytes(), t.theirs.bytes(), static_cast<int>(size));
    ASSERT_EQ(a, b);
    ASSERT_EQ(a, 0);
    ASSERT_EQ(std::memcmp(source.bytes(), pristine.bytes(), source.size()), 0) << "source changed";
    t.expect_same("open_into");
    for (int step = 0; step < 40; ++step) {
      std::vector<int> nodes = node_offsets(t.mine.bytes());
      ASSERT_FALSE(nodes.empty());
      int node = r.chance(95) ? nodes[r.below(static_cast<uint32_t>(nodes.size()))] : static_cast<int>(r.below(64));
      const char *prop = prop_names[r.below(8)];
      const char *child = node_names[r.below(7)];
      uint8_t value[40];
      for (uint8_t &v : value) v = static_cast<uint8_t>(r.next());
      int len = static_cast<int>(r.below(41));
      std::string what;
      blob before = t.mine;
      void *m = t.mine.bytes(), *o = t.theirs.bytes();
      switch (r.below(10)) {
        case 0: case 1: case 2:
          what = std::string("setprop ") + prop + " len " + std::to_string(len);
          a = fdt_setprop(m, node, prop, value, len);
          b = lib.setprop(o, node, prop, value, len);
          break;
        case 3: {
          int old = 0;
          fdt_getprop(m, node, prop, &old);
          if (old >= 0 && old <= 40 && r.chance(70)) len = old;
          what = std::string("setprop_inplace ") + prop + " len " + std::to_string(len);
          a = fdt_setprop_inplace(m, node, prop, value, len);
          b = lib.setprop_inplace(o, node, prop, value, len);
          break;
        }
        case 4: case 5:
          what = std::string("add_subnode ") + child;
          a = fdt_add_subnode(m, node, child);
          b = lib.add_subnode(o, node, child);
          break;
        case 6: {
          int n = static_cast<int>(r.below(static_cast<uint32_t>(fdt_num_mem_rsv(m) + 2)));
          what = "del_mem_rsv " + std::to_string(n);
          a = fdt_del_mem_rsv(m, n);
          b = lib.del_mem_rsv(o, n);
          break;
        }
        case 7:
          what = "pack";
          a = fdt_pack(m);
          b = lib.pack(o);
          break;
        case 8: {
          // Into a fresh buffer of another size, or onto itself.
          size_t size2 = fdt_totalsize(m) + r.below(300) - 8;  // sometimes too small
          if (r.chance(50)) size2 = std::min(size2, t.mine.size());
          what = "open_into";
          if (size2 <= t.mine.size() && r.chance(50)) {
            a = fdt_open_into(m, m, static_cast<int>(size2));
            b = lib.open_into(o, o, static_cast<int>(size2));
          } else {
            twin next(size2);
            a = fdt_open_into(m, next.mine.bytes(), static_cast<int>(size2));
            b = lib.open_into(o, next.theirs.bytes(), static_cast<int>(size2));
            if (a == 0 && b == 0) t = next;
          }
          break;
        }
        default: {
          // Reservation entries to delete later: added by libfdt, copied.
          what = "add_mem_rsv";
          uint64_t address = r.next(), length = r.next() | 1;
          a = b = lib.add_mem_rsv(m, address, length);
          t.theirs = t.mine;
          break;
        }
      }
      ASSERT_EQ(a, b) << what;
      t.expect_same(what);
      if (a < 0 && what != "open_into") {
        EXPECT_EQ(std::memcmp(before.bytes(), t.mine.bytes(), before.size()), 0) << what << " failed, yet changed the tree";
      }
      if (HasFatalFailure()) return;
      ASSERT_EQ(fdt_check_header(t.mine.bytes()), 0) << what;
    }
    EXPECT_EQ(lib.check_full(t.mine.bytes(), t.mine.size()), 0);
  }
}

// Output of a command (dtc), or "<failed>".
std::string command_output(const std::string &command) {
  FILE *p = popen(command.c_str(), "r");
  if (!p) return "<failed>";
  std::string out;
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, got);
  return pclose(p) == 0 ? out : "<failed>";
}

std::string scratch(const std::string &name) {
  mkdir(ORVIK_FDT_SCRATCH, 0755);
  return std::string(ORVIK_FDT_SCRATCH) + "/" + name;
}

// dtc's source for a tree, as it decompiles it.
std::string decompiled(const void *fdt, size_t size, const std::string &name) {
  std::string path = scratch(name + ".dtb");
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return "<no scratch file>";
  std::fwrite(fdt, 1, size, f);
  std::fclose(f);
  return command_output(std::string(ORVIK_DTC) + " -q -I dtb -O dts " + path);
}

// dtc's source for the expected source (compiled, then decompiled the same
// way, so that only content is compared).
std::string expected(const std::string &name) {
  std::string dtb = scratch(name + ".expected.dtb");
  std::string src = std::string(ORVIK_FDT_EXPECTED) + "/" + name + ".dts";
  if (command_output(std::string(ORVIK_DTC) + " -q -I dts -O dtb -o " + dtb + " " + src) == "<failed>")
    return "<cannot compile " + src + ">";
  return command_output(std::string(ORVIK_DTC) + " -q -I dtb -O dts " + dtb);
}

// The trees this library builds for the kernel (kernel_tree.h), before and
// after packing: libfdt's full check passes and dtc reads back what was meant.
TEST(FdtAgainstLibfdt, KernelTreesPassTheFullCheckAndDecompile) {
  libfdt_oracle &lib = oracle();
  struct row {
    const char *given, *expected;
  };
  for (const row &r : {row{"board.dtb", "kernel-board"}, row{"no-chosen.dtb", "kernel-no-chosen"},
                       row{"", "kernel-empty"}}) {
    SCOPED_TRACE(r.expected);
    blob given = *r.given ? load_fixture(r.given) : blob();
    const void *source = *r.given ? given.bytes() : nullptr;
    constexpr int kBuffer = 1 << 21;
    blob open(kBuffer), packed(kBuffer);
    ASSERT_EQ(build_kernel_tree(source, open.bytes(), kBuffer, false), 0);
    ASSERT_EQ(build_kernel_tree(source, packed.bytes(), kBuffer, true), 0);
    EXPECT_EQ(lib.check_full(open.bytes(), kBuffer), 0);
    EXPECT_EQ(lib.check_full(packed.bytes(), fdt_totalsize(packed.bytes())), 0);
    EXPECT_EQ(lib.num_mem_rsv(packed.bytes()), 0);
    std::string want = expected(r.expected);
    ASSERT_EQ(want.rfind("/dts-v1/;", 0), 0u) << want;
    EXPECT_EQ(decompiled(packed.bytes(), fdt_totalsize(packed.bytes()), r.expected), want);
    // Before packing (and before the placeholders are filled), the same tree
    // but for the four memory-map values.
    std::string unpacked = decompiled(open.bytes(), fdt_totalsize(open.bytes()), std::string(r.expected) + "-open");
    EXPECT_NE(unpacked.find("orvik,uefi-mmap-start = <0xffffffff 0xffffffff>;"), std::string::npos) << unpacked;
    EXPECT_NE(unpacked.find("orvik,uefi-mmap-desc-ver = <0xffffffff>;"), std::string::npos);
  }
}

}  // namespace
