// The steps by which the UEFI front-end builds the kernel's tree, with fixed
// values: copy the given tree (or make an empty one with two root cells),
// empty the reservation map, reuse or add "/chosen", write the command line,
// the initial RAM disk, the system table and the memory-map placeholders,
// pack, then fill the placeholders in place. Returns 0 or the first error.
#pragma once
#include <cstdint>

#include "lib/fdt/fdt.h"

namespace fdt_test {

struct kernel_tree_values {
  const char *cmdline = "console=ttyAMA0 quiet";
  uint64_t initrd_start = 0xfffff000, initrd_size = 0x2000;
  uint32_t system_table = 0x3f000000;
  uint32_t mmap_start = 0x4ff00000, mmap_size = 0x900, desc_size = 48, desc_ver = 1;
};

inline void be64_into(uint8_t *p, uint64_t v) { fdt64_st(p, v); }

// `pack` false stops before packing and filling the placeholders.
inline int build_kernel_tree(const void *given, void *fdt, int size, bool pack = true,
                             const kernel_tree_values &v = {}) {
  int err;
  if (given) {
    if ((err = fdt_check_header(given)) != 0) return err;
    if ((err = fdt_open_into(given, fdt, size)) != 0) return err;
  } else {
    if ((err = fdt_create_empty_tree(fdt, size)) != 0) return err;
    const uint8_t two[4] = {0, 0, 0, 2};
    int root = fdt_path_offset(fdt, "/");
    fdt_setprop(fdt, root, "#address-cells", two, 4);
    fdt_setprop(fdt, root, "#size-cells", two, 4);
  }
  for (int n = fdt_num_mem_rsv(fdt); n > 0; --n) fdt_del_mem_rsv(fdt, n - 1);
  int chosen = fdt_subnode_offset(fdt, 0, "chosen");
  if (chosen < 0) chosen = fdt_add_subnode(fdt, 0, "chosen");
  if (chosen < 0) return chosen;
  int len = 0;
  while (v.cmdline[len]) ++len;
  if (len && (err = fdt_setprop(fdt, chosen, "bootargs", v.cmdline, len + 1)) != 0) return err;
  uint8_t word[8];
  if (v.initrd_size) {
    be64_into(word, v.initrd_start);
    if ((err = fdt_setprop(fdt, chosen, "orvik,initrd-start", word, 8)) != 0) return err;
    be64_into(word, v.initrd_start + v.initrd_size);
    if ((err = fdt_setprop(fdt, chosen, "orvik,initrd-end", word, 8)) != 0) return err;
  }
  chosen = fdt_subnode_offset(fdt, 0, "chosen");
  be64_into(word, v.system_table);
  if ((err = fdt_setprop(fdt, chosen, "orvik,uefi-system-table", word, 8)) != 0) return err;
  const uint8_t ff[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  if ((err = fdt_setprop(fdt, chosen, "orvik,uefi-mmap-start", ff, 8)) != 0) return err;
  if ((err = fdt_setprop(fdt, chosen, "orvik,uefi-mmap-size", ff, 4)) != 0) return err;
  if ((err = fdt_setprop(fdt, chosen, "orvik,uefi-mmap-desc-size", ff, 4)) != 0) return err;
  if ((err = fdt_setprop(fdt, chosen, "orvik,uefi-mmap-desc-ver", ff, 4)) != 0) return err;
  if (!pack) return 0;
  fdt_pack(fdt);
  chosen = fdt_path_offset(fdt, "/chosen");
  if (chosen < 0) return chosen;
  be64_into(word, v.mmap_start);
  if ((err = fdt_setprop_inplace(fdt, chosen, "orvik,uefi-mmap-start", word, 8)) != 0) return err;
  fdt32_st(word, v.mmap_size);
  if ((err = fdt_setprop_inplace(fdt, chosen, "orvik,uefi-mmap-size", word, 4)) != 0) return err;
  fdt32_st(word, v.desc_size);
  if ((err = fdt_setprop_inplace(fdt, chosen, "orvik,uefi-mmap-desc-size", word, 4)) != 0) return err;
  fdt32_st(word, v.desc_ver);
  return fdt_setprop_inplace(fdt, chosen, "orvik,uefi-mmap-desc-ver", word, 4);
}

}  // namespace fdt_test
