// Debian's libfdt, loaded with dlopen into a local scope so that its
// functions (which carry the same names as the library under test) are
// reached only through these pointers.
#pragma once
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>

namespace fdt_test {

// Apart from handle, the pointers have no initial value, so none may be called before load() has
// returned true. There is no dlclose here, so copies of the struct can share the handle.
struct libfdt_oracle {
  void *handle = nullptr;
  int (*check_header)(const void *);
  int (*check_full)(const void *, size_t);
  int (*path_offset)(const void *, const char *);
  int (*subnode_offset)(const void *, int, const char *);
  int (*next_node)(const void *, int, int *);
  const void *(*getprop)(const void *, int, const char *, int *);
  int (*num_mem_rsv)(const void *);
  int (*create_empty_tree)(void *, int);
  int (*open_into)(const void *, void *, int);
  int (*add_subnode)(void *, int, const char *);
  int (*setprop)(void *, int, const char *, const void *, int);
  int (*setprop_inplace)(void *, int, const char *, const void *, int);
  int (*del_mem_rsv)(void *, int);
  int (*pack)(void *);
  int (*add_mem_rsv)(void *, uint64_t, uint64_t);

  // Returns false when the library can't be opened, leaving the function pointers unset, or when a
  // symbol is missing, leaving that pointer null.
  bool load() {
    handle = dlopen("libfdt.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    bool ok = true;
    // The cast takes its type from the field being filled. The compiler can't compare that type
    // with the library's, so each declaration above must match the libfdt prototype.
    auto get = [&](auto &fn, const char *name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
      // One missing symbol keeps ok false, but the remaining look-ups still run.
      ok &= fn != nullptr;
    };
    get(check_header, "fdt_check_header");
    get(check_full, "fdt_check_full");
    get(path_offset, "fdt_path_offset");
    get(subnode_offset, "fdt_subnode_offset");
    get(next_node, "fdt_next_node");
    get(getprop, "fdt_getprop");
    get(num_mem_rsv, "fdt_num_mem_rsv");
    get(create_empty_tree, "fdt_create_empty_tree");
    get(open_into, "fdt_open_into");
    get(add_subnode, "fdt_add_subnode");
    get(setprop, "fdt_setprop");
    get(setprop_inplace, "fdt_setprop_inplace");
    get(del_mem_rsv, "fdt_del_mem_rsv");
    get(pack, "fdt_pack");
    get(add_mem_rsv, "fdt_add_mem_rsv");
    return ok;
  }
};

}  // namespace fdt_test
