// Fuzzer for the RAM-base query: boot data of any shape must give an answer
// without a read outside the buffer (ASan) and without running forever.
//
// Input: 4 bytes of guess, 1 mode byte, then either the raw boot data
// (mode bit 0 clear) or a recipe from which a well-formed tree is built
// (bit 0 set), so that the walk over memory nodes, cell counts and ranges is
// reached without a seed corpus. The boot data lies at the end of an exactly
// sized allocation, so any overread is seen.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "unpack/dt_ram_base.h"

namespace {

struct reader {
  const uint8_t *p;
  size_t n;
  uint8_t byte() { return n ? (--n, *p++) : 0; }
  uint32_t word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return v;
  }
};

void put32(std::vector<uint8_t> &out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// A minimal flattened-tree writer: header, empty reservation map, structure
// block, strings block.
struct tree_builder {
  std::vector<uint8_t> structure;
  std::string strings;

  uint32_t name_offset(const std::string &name) {
    size_t at = strings.find(name + '\0');
    if (at != std::string::npos) return uint32_t(at);
    at = strings.size();
    strings += name;
    strings += '\0';
    return uint32_t(at);
  }
  void begin(const std::string &name) {
    put32(structure, 1);
    structure.insert(structure.end(), name.begin(), name.end());
    structure.push_back(0);
    while (structure.size() % 4) structure.push_back(0);
  }
  void end() { put32(structure, 2); }
  void prop(const std::string &name, const std::vector<uint8_t> &value) {
    put32(structure, 3);
    put32(structure, uint32_t(value.size()));
    put32(structure, name_offset(name));
    structure.insert(structure.end(), value.begin(), value.end());
    while (structure.size() % 4) structure.push_back(0);
  }
  std::vector<uint8_t> finish() {
    put32(structure, 9);
    std::vector<uint8_t> out;
    const uint32_t header = 40, rsv = 16;
    const uint32_t off_struct = header + rsv, off_strings = off_struct + uint32_t(structure.size());
    const uint32_t total = off_strings + uint32_t(strings.size());
    for (uint32_t v : {0xd00dfeedu, total, off_struct, off_strings, header, 17u, 16u, 0u,
                       uint32_t(strings.size()), uint32_t(structure.size())})
      put32(out, v);
    out.resize(out.size() + rsv, 0);
    out.insert(out.end(), structure.begin(), structure.end());
    out.insert(out.end(), strings.begin(), strings.end());
    return out;
  }
};

std::vector<uint8_t> cells(reader &r, unsigned count) {
  std::vector<uint8_t> v;
  for (unsigned i = 0; i < count; ++i) put32(v, r.word());
  return v;
}

std::vector<uint8_t> build_tree(reader &r) {
  tree_builder t;
  t.begin("");
  const uint8_t root = r.byte();
  if (root & 0x10) t.prop("#address-cells", cells(r, 1));
  if (root & 0x20) t.prop("#size-cells", cells(r, 1));
  unsigned depth = 1;
  for (unsigned node = 0; node < 16 && r.n; ++node) {
    const uint8_t shape = r.byte();
    if ((shape & 3) == 0 && depth > 1) {
      t.end();
      --depth;
      continue;
    }
    t.begin("n" + std::to_string(node));
    ++depth;
    switch ((shape >> 2) & 3) {
      case 0: t.prop("device_type", {'m', 'e', 'm', 'o', 'r', 'y', 0}); break;
      case 1: t.prop("device_type", {'m', 'e', 'm', 'o', 'r', 'y'}); break;
      case 2: t.prop("device_type", {'m', 'e', 'm'}); break;
      default: break;
    }
    if (shape & 0x10) t.prop("orvik,usable-memory", cells(r, r.byte() % 9));
    if (shape & 0x20) t.prop("reg", cells(r, r.byte() % 9));
    if (shape & 0x40) {
      std::vector<uint8_t> odd = cells(r, 2);
      odd.resize(r.byte() % 8);
      t.prop("reg", odd);
    }
  }
  while (depth--) t.end();
  return t.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  reader r{data, size};
  const uint32_t guess = r.word();
  const uint8_t mode = r.byte();
  std::vector<uint8_t> boot_data = (mode & 1) ? build_tree(r) : std::vector<uint8_t>(r.p, r.p + r.n);
  // Boot data carries no length of its own: a tree is trusted to be as long
  // as its header says. Keep raw input consistent with that (at least a
  // header, total size no more than the bytes there), so that any read past
  // the end is the reader's fault.
  if (boot_data.size() >= 4 && boot_data[0] == 0xd0 && boot_data[1] == 0x0d && boot_data[2] == 0xfe &&
      boot_data[3] == 0xed) {
    if (boot_data.size() < 40) boot_data.resize(40, 0);
    const uint32_t total = uint32_t(boot_data[4]) << 24 | uint32_t(boot_data[5]) << 16 |
                           uint32_t(boot_data[6]) << 8 | boot_data[7];
    if (total > boot_data.size()) {
      const uint32_t have = uint32_t(boot_data.size());
      for (int i = 0; i < 4; ++i) boot_data[4 + i] = uint8_t(have >> (24 - 8 * i));
    }
  }
  // Exactly sized (8-aligned start from the allocator), so a read past the
  // end is an ASan error.
  uint8_t *buffer = new uint8_t[boot_data.size() ? boot_data.size() : 1];
  if (!boot_data.empty()) std::memcpy(buffer, boot_data.data(), boot_data.size());
  const uint32_t base = dt_select_ram_base(guess, boot_data.size() >= 4 ? buffer : nullptr);
  // Either the guess or a lowest start raised to 2 MiB.
  if (base != guess && (base & 0x1fffff) != 0) __builtin_trap();
  delete[] buffer;
  return 0;
}
