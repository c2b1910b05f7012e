// Test-side picture of a device tree: nodes and properties as plain data, a
// serializer of its own (independent of the library) that records where each
// node and value lands, random trees from a fixed seed, and loading of the
// trees that dtc made at build time.
#pragma once
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace fdt_test {

// Bytes on an 8-byte boundary (the library refuses anything else), in an
// allocation of just that size rounded up to 8, so that the host's address
// sanitizer sees a read past the end.
class blob {
 public:
  blob() = default;
  explicit blob(size_t size, uint8_t fill = 0) : words_((size + 7) / 8), size_(size) {
    std::fill(bytes(), bytes() + size, fill);
  }
  uint8_t *bytes() { return reinterpret_cast<uint8_t *>(words_.data()); }
  const uint8_t *bytes() const { return reinterpret_cast<const uint8_t *>(words_.data()); }
  size_t size() const { return size_; }
  std::vector<uint8_t> copy() const { return {bytes(), bytes() + size_}; }

 private:
  std::vector<uint64_t> words_;
  size_t size_ = 0;
};

struct prop_model {
  std::string name;
  std::vector<uint8_t> value;
  int value_offset = -1;  // structure-block offset of the value, set by serialize
};

struct node_model {
  std::string name;  // with unit address, "" for the root
  std::string path;  // "/" for the root
  int parent = -1;
  int depth = 0;     // root 0
  std::vector<prop_model> props;
  std::vector<int> children;
  int offset = -1;   // structure-block offset, set by serialize
};

struct rsv_entry {
  uint64_t address, size;
};

struct tree_model {
  std::vector<node_model> nodes;  // document order; nodes[0] is the root
  std::vector<rsv_entry> rsv;
};

// Deterministic generator (splitmix64): the same sequence on every host.
class rng {
 public:
  explicit rng(uint64_t seed) : state_(seed) {}
  uint64_t next();
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
  bool chance(uint32_t percent) { return below(100) < percent; }

 private:
  uint64_t state_;
};

// Options for serialize: NOP tokens sprinkled between items, shared names in
// the strings block reused (also as tails of longer names), free room after
// the strings block.
struct layout {
  uint32_t nop_percent = 0;
  bool share_strings = true;
  uint32_t slack = 0;
};

blob serialize(tree_model &tree, const layout &how = {});

// A random tree: up to `max_nodes` nodes, names with and without unit
// addresses drawn from small pools so that look-ups meet near misses.
tree_model random_tree(rng &r, int max_nodes);

// Properties of a node by name; null when absent.
const prop_model *find_prop(const node_model &node, const std::string &name);

// Trees that dtc compiled at build time (ORVIK_FDT_FIXTURES).
std::string fixture_path(const std::string &name);
blob load_fixture(const std::string &name);

}  // namespace fdt_test
