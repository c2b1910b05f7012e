// Arbitrary bytes as a device tree, in two ways chosen by the first byte:
// the rest of the input as the tree, or as patches (offset, byte) applied to
// a valid tree made here, which reaches deep into the structure from the
// start. The header's totalsize is set to the tree's length (the library
// trusts it, as the boot loader's tree is trusted to be that long),
// everything else is as fuzzed. The read functions
// must stay inside the input (the address sanitizer watches the exact
// allocation) and every walk must end; the edits, on a copy with room, must
// leave a tree that the read side still accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/fdt/fdt.h"

namespace {

const char *const kNames[] = {"/", "/chosen", "/memory", "/a/b", "chosen", "reg", "device_type", "#address-cells",
                              "", "x@1", "serial0/a"};

void check(bool ok) {
  if (!ok) std::abort();
}

void read_everything(const void *fdt, size_t size) {
  fdt_check_header(fdt);
  fdt_num_mem_rsv(fdt);
  for (const char *path : kNames) fdt_path_offset(fdt, path);
  // The walk moves forward and ends; each node answers look-ups.
  int depth = 0;
  size_t steps = 0;
  for (int node = fdt_next_node(fdt, -1, &depth); node >= 0; node = fdt_next_node(fdt, node, &depth)) {
    check(++steps <= size / 4 + 2);
    for (const char *name : kNames) {
      int len;
      const void *v = fdt_getprop(fdt, node, name, &len);
      if (v) {
        const auto *p = static_cast<const uint8_t *>(v);
        const auto *base = static_cast<const uint8_t *>(fdt);
        check(len >= 0 && p >= base && p + len <= base + size);
        volatile uint8_t sink = 0;
        for (int i = 0; i < len; ++i) sink = sink + p[i];  // the value is readable
      }
      fdt_subnode_offset(fdt, node, name);
    }
  }
  steps = 0;
  for (int node = fdt_next_node(fdt, -1, nullptr); node >= 0; node = fdt_next_node(fdt, node, nullptr))
    check(++steps <= size / 4 + 2);
}

void edit(size_t size, const void *fdt) {
  size_t room = size + 512;
  std::vector<uint64_t> out((room + 7) / 8);
  void *buf = out.data();
  if (fdt_open_into(fdt, buf, static_cast<int>(room)) != 0) return;
  check(fdt_check_header(buf) == 0);
  uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  int chosen = fdt_subnode_offset(buf, 0, "chosen");
  if (chosen < 0) chosen = fdt_add_subnode(buf, 0, "chosen");
  if (chosen >= 0) {
    fdt_setprop(buf, chosen, "bootargs", "console", 8);
    fdt_setprop(buf, chosen, "orvik,a", value, size % 9);
    fdt_setprop_inplace(buf, chosen, "orvik,a", value, size % 9);
  }
  fdt_setprop(buf, 0, "#address-cells", value, 4);
  int n = fdt_num_mem_rsv(buf);
  while (n > 0) fdt_del_mem_rsv(buf, --n);
  fdt_pack(buf);
  check(fdt_check_header(buf) == 0);
  read_everything(buf, fdt_totalsize(buf));
}

// A valid tree with nested nodes, unit addresses, aliases, empty and long
// values and reservation entries, packed to its size.
std::vector<uint8_t> make_base_tree() {
  std::vector<uint64_t> buf(512);
  void *t = buf.data();
  fdt_create_empty_tree(t, 4096);
  uint8_t cells[8] = {0, 0, 0, 1, 0, 0, 0, 2};
  fdt_setprop(t, 0, "#address-cells", cells, 4);
  fdt_setprop(t, 0, "#size-cells", cells, 4);
  int soc = fdt_add_subnode(t, 0, "soc");
  int mem = fdt_add_subnode(t, soc, "memory@40000000");
  fdt_setprop(t, mem, "device_type", "memory", 7);
  fdt_setprop(t, mem, "reg", cells, 8);
  fdt_add_subnode(t, mem, "bank@0");
  int aliases = fdt_add_subnode(t, 0, "aliases");
  fdt_setprop(t, aliases, "mem", "/soc/memory", 12);
  int chosen = fdt_add_subnode(t, 0, "chosen");
  fdt_setprop(t, chosen, "empty", nullptr, 0);
  fdt_setprop(t, chosen, "bootargs", "console=ttyAMA0 earlycon", 25);
  fdt_pack(t);
  const auto *bytes = static_cast<const uint8_t *>(t);
  return {bytes, bytes + fdt_totalsize(t)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::vector<uint8_t> base = make_base_tree();
  if (size < 1 || size > 1 << 16) return 0;
  std::vector<uint8_t> input;
  if (data[0] & 1) {
    input = base;
    for (size_t i = 1; i + 2 < size; i += 3) {
      size_t at = (static_cast<size_t>(data[i]) << 8 | data[i + 1]) % input.size();
      input[at] = data[i + 2];
    }
    if (size % 3 == 0) input.resize(input.size() - data[size - 1] % 64);  // cut the end too
  } else {
    input.assign(data + 1, data + size);
  }
  size_t n = input.size();
  if (n < 8) return 0;
  // An exact allocation, 8-byte aligned by the allocator.
  auto *tree = static_cast<uint8_t *>(std::malloc(n));
  std::memcpy(tree, input.data(), n);
  fdt32_st(tree + 4, static_cast<uint32_t>(n));
  read_everything(tree, n);
  edit(n, tree);
  std::free(tree);
  return 0;
}
