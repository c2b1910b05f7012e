// The RAM base from the boot data's device tree. See dt_ram_base.h for the
// constraints: no global or static data, nothing but the arguments, the stack
// and read-only libfdt calls.
#include "unpack/dt_ram_base.h"

#include "lib/fdt/fdt.h"
#include "lib/runtime/runtime.h"

namespace {

constexpr uint32_t two_mib_mask = 0x1fffff;
constexpr uint32_t no_range_found = 0xffffffff;
constexpr uint32_t max_cells = 2;

inline uint32_t cell(const uint8_t *value, uint32_t index) { return fdt32_ld(value + 4 * index); }

// device_type equals "memory" up to its first NUL. The comparison stays
// inside the property's value: a value without its NUL (at the end of a
// malformed tree) is not read past its length.
bool is_memory_node(const void *tree, int node) {
  constexpr int with_nul = sizeof("memory");
  int length = 0;
  const void *type = fdt_getprop(tree, node, "device_type", &length);
  return type != nullptr && length >= with_nul && ORVIK_RT(memcmp)(type, "memory", with_nul) == 0;
}

}  // namespace

extern "C" uint32_t dt_root_cell_count(const void *tree, const char *property_name) {
  int root = fdt_path_offset(tree, "/");
  if (root < 0) return 1;
  int length = 0;
  const void *value = fdt_getprop(tree, root, property_name, &length);
  if (value == nullptr || length < 4) return 1;
  return fdt32_ld(value);
}

extern "C" uint32_t dt_select_ram_base(uint32_t guess, const void *tree) {
  // The magic is read byte by byte: the boot data may be anything, at any
  // address.
  if (tree == nullptr || fdt_magic(tree) != FDT_MAGIC) return guess;

  const uint32_t ac = dt_root_cell_count(tree, "#address-cells");
  const uint32_t sc = dt_root_cell_count(tree, "#size-cells");
  if (ac > max_cells || sc > max_cells) return guess;
  // A count of 0 leaves an entry without a base or without a size: such a
  // tree describes no usable range, and the guess stands. (Read literally,
  // the walk would take a neighbouring cell for the missing one, or not
  // advance at all with both counts 0.)
  if (ac == 0 || sc == 0) return guess;

  int node = fdt_next_node(tree, -1, nullptr);
  if (node < 0) return guess;

  uint32_t lowest = no_range_found;
  const uint32_t stride = ac + sc;
  for (; node >= 0; node = fdt_next_node(tree, node, nullptr)) {
    if (!is_memory_node(tree, node)) continue;

    int length = 0;
    const void *ranges = fdt_getprop(tree, node, "orvik,usable-memory", &length);
    if (ranges == nullptr) ranges = fdt_getprop(tree, node, "reg", &length);
    if (ranges == nullptr) continue;
    const uint32_t cells = static_cast<uint32_t>(length) / 4;
    if (stride > cells) continue;

    const uint8_t *value = static_cast<const uint8_t *>(ranges);
    for (uint32_t first = 0; first + stride <= cells; first += stride) {
      const uint8_t *entry = value + 4 * first;
      const uint64_t size = sc == 2 ? (uint64_t{cell(entry, ac)} << 32) | cell(entry, ac + 1)
                                    : uint64_t{cell(entry, ac)};
      if (size == 0) continue;
      if (ac == 2 && cell(entry, 0) != 0) continue;  // starts at or above 4 GiB
      const uint32_t base = cell(entry, ac - 1);
      if (base <= guess && uint64_t{guess} < uint64_t{base} + size) return guess;
      if (base < lowest) lowest = base;
    }
  }
  if (lowest == no_range_found) return guess;
  // No multiple of 2 MiB at or above a start past 0xffe00000 fits below
  // 4 GiB (the 32-bit sum would wrap to 0): the guess stands there too.
  if (lowest > ~two_mib_mask) return guess;
  return ((lowest - 1) | two_mib_mask) + 1;
}
