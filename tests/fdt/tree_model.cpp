/*
 * Builds flattened device trees from plain data without calling the library under test, so that
 * the tests have independent bytes and offsets to compare with. A tree is made at random or by
 * hand, then serialize walks it depth first, filling the structure and strings blocks side by
 * side, and joins them behind a header and the reservation map. The walk also writes offsets back
 * into the tree, so those are valid only after serialize and only for the layout last used.
 */
#include "tests/fdt/tree_model.h"

#include <cstdio>
#include <cstring>

namespace fdt_test {
namespace {

void put32(std::vector<uint8_t> &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put64(std::vector<uint8_t> &out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v >> 32));
  put32(out, static_cast<uint32_t>(v));
}

void pad4(std::vector<uint8_t> &out) {
  while (out.size() % 4) out.push_back(0);
}

void set32(std::vector<uint8_t> &out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

struct writer {
  tree_model &tree;
  const layout &how;
  rng noise{0x6e6f70};
  std::vector<uint8_t> structure, strings;

  void maybe_nop() {
    if (how.nop_percent && noise.chance(how.nop_percent)) put32(structure, 4);
  }

  // The comparison includes the terminating NUL, so a match may start inside a longer name but
  // must end with it. After "#address-cells" is stored at 0, "address-cells" is found at 1; in the
  // opposite order both are stored.
  uint32_t name_offset(const std::string &name) {
    if (how.share_strings) {
      for (size_t at = 0; at + name.size() + 1 <= strings.size(); ++at)
        if (std::memcmp(&strings[at], name.c_str(), name.size() + 1) == 0) return static_cast<uint32_t>(at);
    }
    uint32_t at = static_cast<uint32_t>(strings.size());
    strings.insert(strings.end(), name.begin(), name.end());
    strings.push_back(0);
    return at;
  }

  void node(int index) {
    node_model &n = tree.nodes[index];
    maybe_nop();
    // Taken after any NOP, so the offset is that of the begin-node token itself.
    n.offset = static_cast<int>(structure.size());
    put32(structure, 1);
    structure.insert(structure.end(), n.name.begin(), n.name.end());
    // The NUL comes before the padding: the root's empty name takes 4 bytes, "cpu" 4 and "chosen"
    // 8.
    structure.push_back(0);
    pad4(structure);
    for (prop_model &p : n.props) {
      maybe_nop();
      put32(structure, 3);
      // The length excludes the padding that follows the value.
      put32(structure, static_cast<uint32_t>(p.value.size()));
      put32(structure, name_offset(p.name));
      p.value_offset = static_cast<int>(structure.size());
      structure.insert(structure.end(), p.value.begin(), p.value.end());
      pad4(structure);
    }
    for (int child : n.children) node(child);
    maybe_nop();
    put32(structure, 2);
  }
};

}  // namespace

uint64_t rng::next() {
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

blob serialize(tree_model &tree, const layout &how) {
  // The fixed noise seed makes equal trees and layouts give identical bytes.
  writer w{tree, how, rng{0x6e6f70}, {}, {}};
  if (!tree.nodes.empty()) w.node(0);
  put32(w.structure, 9);

  std::vector<uint8_t> out(40, 0);
  uint32_t rsv_off = static_cast<uint32_t>(out.size());
  for (const rsv_entry &e : tree.rsv) {
    put64(out, e.address);
    put64(out, e.size);
  }
  // A pair of zeros ends the reservation map. With two entries the structure block therefore
  // starts at 40 + 2 * 16 + 16 = 88.
  put64(out, 0);
  put64(out, 0);
  uint32_t struct_off = static_cast<uint32_t>(out.size());
  out.insert(out.end(), w.structure.begin(), w.structure.end());
  uint32_t strings_off = static_cast<uint32_t>(out.size());
  out.insert(out.end(), w.strings.begin(), w.strings.end());
  out.resize(out.size() + how.slack, 0);

  set32(out, 0, 0xd00dfeed);
  // The total size counts the slack, while the strings size below does not; the difference is the
  // free room.
  set32(out, 4, static_cast<uint32_t>(out.size()));
  set32(out, 8, struct_off);
  set32(out, 12, strings_off);
  set32(out, 16, rsv_off);
  set32(out, 20, 17);
  set32(out, 24, 16);
  set32(out, 28, 0);
  set32(out, 32, static_cast<uint32_t>(w.strings.size()));
  set32(out, 36, static_cast<uint32_t>(w.structure.size()));
  blob b(out.size());
  std::memcpy(b.bytes(), out.data(), out.size());
  return b;
}

tree_model random_tree(rng &r, int max_nodes) {
  static const char *const node_names[] = {"a", "b", "cpu", "memory", "chosen", "soc", "aliases", "x"};
  static const char *const prop_names[] = {"reg",    "#address-cells", "address-cells", "device_type",
                                           "status", "compatible",     "p",             "ranges"};
  tree_model t;
  t.nodes.push_back(node_model{"", "/", -1, 0, {}, {}, -1});
  std::vector<int> open{0};
  // Gives 1 to max_nodes nodes; max_nodes must be above 0, since below() divides by it.
  int budget = 1 + static_cast<int>(r.below(static_cast<uint32_t>(max_nodes)));
  // Nodes are made in document order: each new node is a child of one of
  // the nodes on the current path from the root.
  while (static_cast<int>(t.nodes.size()) < budget) {
    // Cuts the path to a random length of at least 1, so the root stays. Nodes cut off get no more
    // children, which keeps the document order.
    open.resize(1 + r.below(static_cast<uint32_t>(open.size())));
    int parent = open.back();
    if (t.nodes[parent].depth >= 5) continue;
    std::string name = node_names[r.below(8)];
    if (r.chance(50)) name += "@" + std::to_string(r.below(4) * 0x100);
    bool taken = false;
    for (int c : t.nodes[parent].children) taken |= t.nodes[c].name == name;
    if (taken) continue;
    node_model n;
    n.name = name;
    n.parent = parent;
    n.depth = t.nodes[parent].depth + 1;
    n.path = (parent == 0 ? "" : t.nodes[parent].path) + "/" + name;
    int index = static_cast<int>(t.nodes.size());
    // May move the whole vector, so parents are reached by index and not by reference.
    t.nodes.push_back(n);
    t.nodes[parent].children.push_back(index);
    open.push_back(index);
  }
  for (node_model &n : t.nodes) {
    int count = static_cast<int>(r.below(5));
    for (int i = 0; i < count; ++i) {
      std::string name = prop_names[r.below(8)];
      // A repeated name is dropped, so a node can end up with fewer than count properties.
      if (find_prop(n, name)) continue;
      prop_model p;
      p.name = name;
      uint32_t len = r.chance(20) ? 0 : r.below(21);
      for (uint32_t k = 0; k < len; ++k) p.value.push_back(static_cast<uint8_t>(r.next()));
      n.props.push_back(p);
    }
  }
  int rsv = static_cast<int>(r.below(4));
  // Setting the lowest bit keeps both fields nonzero, so no entry looks like the end of the map.
  for (int i = 0; i < rsv; ++i) t.rsv.push_back({r.next() | 1, (r.next() >> 8) | 1});
  return t;
}

// The result points into node.props and is invalid once that vector changes.
const prop_model *find_prop(const node_model &node, const std::string &name) {
  for (const prop_model &p : node.props)
    if (p.name == name) return &p;
  return nullptr;
}

std::string fixture_path(const std::string &name) { return std::string(ORVIK_FDT_FIXTURES) + "/" + name; }

blob load_fixture(const std::string &name) {
  std::string path = fixture_path(name);
  FILE *f = std::fopen(path.c_str(), "rb");
  // An unopened file and an empty one both give a blob of size 0.
  if (!f) return blob();
  std::vector<uint8_t> data;
  uint8_t chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + got);
  std::fclose(f);
  blob b(data.size());
  std::memcpy(b.bytes(), data.data(), data.size());
  return b;
}

}  // namespace fdt_test
