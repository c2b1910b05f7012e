// Read side of the device-tree library: header check, structure walk,
// property and node look-up.
//
// Every read is bounded twice: the header check makes sure that each block
// lies inside totalsize, and each token, name and value is checked to lie
// inside its block before a byte of it is read. Offsets only grow while a
// walk goes on, so every walk ends.
#include <stddef.h>
#include <stdint.h>

#include "lib/fdt/fdt.h"
#include "lib/fdt/fdt_internal.h"
#include "lib/runtime/runtime.h"

namespace fdt_detail {
namespace {

// A block [offset, offset + size) must start after the header and end inside
// the tree (sizes are unsigned; the sum is done so that it cannot wrap).
bool block_fits(uint32_t header_size, uint32_t totalsize, uint32_t offset, uint32_t size) {
  if (offset < header_size || offset > totalsize) return false;
  return size <= totalsize - offset;
}

// Length of the NUL-terminated text at `text`, when its NUL comes before
// `limit` bytes; -1 otherwise.
int bounded_length(const uint8_t *text, uint32_t limit) {
  for (uint32_t i = 0; i < limit; ++i)
    if (text[i] == 0) return static_cast<int>(i);
  return -1;
}

// The string at `nameoff` in the strings block equals name[0, namelen).
bool string_equals(const tree_view &view, uint32_t nameoff, const char *name, uint32_t namelen) {
  if (nameoff >= view.strings_size) return false;
  uint32_t room = view.strings_size - nameoff;
  if (namelen >= room) return false;  // no room for the name and its NUL
  const uint8_t *s = view.base + view.strings_off + nameoff;
  for (uint32_t i = 0; i < namelen; ++i)
    if (s[i] != static_cast<uint8_t>(name[i])) return false;
  return s[namelen] == 0;
}

// The node name at `name` (NUL-terminated inside the block, as next_token
// checked) matches name[0, namelen): equal, or equal up to a unit address
// ("@...") that the wanted name leaves out.
bool node_name_matches(const uint8_t *node_name, const char *name, uint32_t namelen) {
  bool wanted_has_unit = false;
  for (uint32_t i = 0; i < namelen; ++i) {
    if (node_name[i] == 0 || node_name[i] != static_cast<uint8_t>(name[i])) return false;
    if (name[i] == '@') wanted_has_unit = true;
  }
  if (node_name[namelen] == 0) return true;
  return !wanted_has_unit && node_name[namelen] == '@';
}

// Offset of the value of the property whose token is at `prop`: right after
// its 12-byte header, except in trees older than version 16, which put values
// of 8 bytes or more on an 8-byte boundary of the structure block.
uint32_t value_offset(const tree_view &view, uint32_t prop, uint32_t len) {
  uint32_t value = prop + prop_header_size;
  if (view.version < first_plain_layout_version && len >= 8 && (value & 7) != 0) value += 4;
  return value;
}

// The name of the node at `offset` (its token already read): trees older
// than version 16 store the node's full path, of which the part after the
// last "/" is the name.
const uint8_t *node_name(const tree_view &view, int offset) {
  const uint8_t *name = view.base + view.struct_off + offset + 4;
  if (view.version < first_plain_layout_version) {
    for (const uint8_t *p = name; *p; ++p)
      if (*p == '/') name = p + 1;
  }
  return name;
}

// Resolves the components of path[0, pathlen) below `offset`. Empty
// components ("//", a trailing "/") are skipped.
int walk_path(const tree_view &view, int offset, const char *path, uint32_t pathlen) {
  uint32_t p = 0;
  for (;;) {
    while (p < pathlen && path[p] == '/') ++p;
    if (p == pathlen) return offset;
    uint32_t q = p;
    while (q < pathlen && path[q] != '/') ++q;
    offset = find_subnode(view, offset, path + p, q - p);
    if (offset < 0) return offset;
    p = q;
  }
}

}  // namespace

int open_tree(const void *fdt, tree_view &view) {
  if (reinterpret_cast<uintptr_t>(fdt) & 7) return -FDT_ERR_ALIGNMENT;
  const auto *base = static_cast<const uint8_t *>(fdt);
  // Magic and totalsize come first: no other header word is read before it
  // is known to lie inside the tree.
  if (fdt32_ld(base + hdr_magic) != FDT_MAGIC) return -FDT_ERR_BADMAGIC;
  uint32_t totalsize = fdt32_ld(base + hdr_totalsize);
  if (totalsize < header_size_for(0) || totalsize > max_tree_size) return -FDT_ERR_TRUNCATED;

  uint32_t version = fdt32_ld(base + hdr_version);
  uint32_t last_comp = fdt32_ld(base + hdr_last_comp_version);
  if (version < first_readable_version || version < last_comp || last_comp > last_readable_version)
    return -FDT_ERR_BADVERSION;

  uint32_t header_size = header_size_for(version);
  if (totalsize < header_size) return -FDT_ERR_TRUNCATED;

  // Only now is it known that the header fields below lie inside the tree.
  uint32_t rsv_off = fdt32_ld(base + hdr_off_mem_rsvmap);
  uint32_t struct_off = fdt32_ld(base + hdr_off_dt_struct);
  uint32_t strings_off = fdt32_ld(base + hdr_off_dt_strings);
  if (!block_fits(header_size, totalsize, rsv_off, 0)) return -FDT_ERR_TRUNCATED;

  uint32_t struct_size;
  if (version >= 17) {
    struct_size = fdt32_ld(base + hdr_size_dt_struct);
    if (!block_fits(header_size, totalsize, struct_off, struct_size)) return -FDT_ERR_TRUNCATED;
  } else {
    if (!block_fits(header_size, totalsize, struct_off, 0)) return -FDT_ERR_TRUNCATED;
    struct_size = totalsize - struct_off;
  }

  // Version 2 has no size field for the strings block: it may reach the end.
  uint32_t strings_size =
      version >= 3 ? fdt32_ld(base + hdr_size_dt_strings) : totalsize - (strings_off > totalsize ? totalsize : strings_off);
  if (!block_fits(header_size, totalsize, strings_off, strings_size)) return -FDT_ERR_TRUNCATED;

  view.base = base;
  view.totalsize = totalsize;
  view.version = version;
  view.rsv_off = rsv_off;
  view.struct_off = struct_off;
  view.struct_size = struct_size;
  view.strings_off = strings_off;
  view.strings_size = strings_size;
  return 0;
}

int next_token(const tree_view &view, int offset, uint32_t &token) {
  if (offset < 0) return -FDT_ERR_BADOFFSET;
  uint32_t at = static_cast<uint32_t>(offset);
  uint32_t size = view.struct_size;
  if (at > size || size - at < 4) return -FDT_ERR_TRUNCATED;
  const uint8_t *block = view.base + view.struct_off;
  token = fdt32_ld(block + at);
  uint32_t next = at + 4;
  switch (token) {
    case token_begin_node: {
      int len = bounded_length(block + next, size - next);
      if (len < 0) return -FDT_ERR_BADSTRUCTURE;
      next = align4(next + static_cast<uint32_t>(len) + 1);
      break;
    }
    case token_prop: {
      if (size - at < prop_header_size) return -FDT_ERR_BADSTRUCTURE;
      uint32_t len = fdt32_ld(block + at + 4);
      uint32_t value = value_offset(view, at, len);
      if (value > size || len > size - value) return -FDT_ERR_BADSTRUCTURE;
      next = align4(value + len);
      break;
    }
    case token_end_node:
    case token_nop:
    case token_end:
      break;
    default:
      return -FDT_ERR_BADSTRUCTURE;
  }
  // Padding may run past the block's end only at its very end; the next
  // read then reports the truncation.
  if (next > max_tree_size) return -FDT_ERR_TRUNCATED;
  return static_cast<int>(next);
}

int node_body(const tree_view &view, int offset) {
  if (offset < 0 || (offset & 3) != 0) return -FDT_ERR_BADOFFSET;
  uint32_t token;
  int next = next_token(view, offset, token);
  if (next < 0 || token != token_begin_node) return -FDT_ERR_BADOFFSET;
  return next;
}

int find_property(const tree_view &view, int node, const char *name, uint32_t namelen) {
  int offset = node_body(view, node);
  if (offset < 0) return offset;
  for (;;) {
    uint32_t token;
    int next = next_token(view, offset, token);
    if (next < 0) return next;
    if (token == token_prop) {
      uint32_t nameoff = fdt32_ld(view.base + view.struct_off + offset + 8);
      if (string_equals(view, nameoff, name, namelen)) return offset;
    } else if (token != token_nop) {
      return -FDT_ERR_NOTFOUND;  // properties come before subnodes
    }
    offset = next;
  }
}

const uint8_t *property_value(const tree_view &view, int prop, uint32_t &len) {
  uint32_t at = static_cast<uint32_t>(prop);
  len = fdt32_ld(view.base + view.struct_off + at + 4);
  return view.base + view.struct_off + value_offset(view, at, len);
}

int find_subnode(const tree_view &view, int parent, const char *name, uint32_t namelen) {
  int offset = node_body(view, parent);
  if (offset < 0) return offset;
  int depth = 0;
  for (;;) {
    uint32_t token;
    int next = next_token(view, offset, token);
    if (next < 0) return next;
    if (token == token_begin_node) {
      ++depth;
      if (depth == 1 && node_name_matches(node_name(view, offset), name, namelen)) return offset;
    } else if (token == token_end_node) {
      if (--depth < 0) return -FDT_ERR_NOTFOUND;
    } else if (token == token_end) {
      return -FDT_ERR_NOTFOUND;
    }
    offset = next;
  }
}

int count_mem_rsv(const tree_view &view) {
  uint32_t at = view.rsv_off;
  for (int n = 0;; ++n) {
    if (view.totalsize - at < rsv_entry_size) return -FDT_ERR_TRUNCATED;
    if (fdt64_ld(view.base + at + 8) == 0) return n;
    at += rsv_entry_size;
  }
}

}  // namespace fdt_detail

using namespace fdt_detail;

extern "C" {

uint32_t fdt32_ld(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

void fdt32_st(void *p, uint32_t v) {
  uint8_t *b = static_cast<uint8_t *>(p);
  b[0] = static_cast<uint8_t>(v >> 24);
  b[1] = static_cast<uint8_t>(v >> 16);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v);
}

int fdt_check_header(const void *fdt) {
  tree_view view;
  return open_tree(fdt, view);
}

int fdt_num_mem_rsv(const void *fdt) {
  tree_view view;
  int err = open_tree(fdt, view);
  if (err) return err;
  return count_mem_rsv(view);
}

// Next node in document order. With `depth`, its change is tracked: +1 into a
// child, and on leaving the node where the walk started (depth below 0) the
// offset after that node's end is returned, as libfdt does. A negative
// `offset` starts from the first token of the structure block. At the end
// of the tree the result is -FDT_ERR_NOTFOUND; a structural error gives its
// error number, except that without `depth` a tree that stops early just
// ends the walk (-FDT_ERR_NOTFOUND), as with libfdt.
int fdt_next_node(const void *fdt, int offset, int *depth) {
  tree_view view;
  int err = open_tree(fdt, view);
  if (err) return err;
  int next = 0;
  if (offset >= 0) {
    next = node_body(view, offset);
    if (next < 0) return next;
  }
  for (;;) {
    offset = next;
    uint32_t token;
    next = next_token(view, offset, token);
    if (next < 0) return (depth || next != -FDT_ERR_TRUNCATED) ? next : -FDT_ERR_NOTFOUND;
    if (token == token_begin_node) {
      if (depth) ++*depth;
      return offset;
    }
    if (token == token_end_node) {
      if (depth && --*depth < 0) return next;
    } else if (token == token_end) {
      return -FDT_ERR_NOTFOUND;
    }
  }
}

// A negative parent offset (an error from an earlier look-up) comes back
// unchanged, as with libfdt, so that errors pass through chained look-ups.
int fdt_subnode_offset(const void *fdt, int parentoffset, const char *name) {
  tree_view view;
  int err = open_tree(fdt, view);
  if (err) return err;
  if (parentoffset < 0) return parentoffset;
  return find_subnode(view, parentoffset, name, static_cast<uint32_t>(ORVIK_RT(strlen)(name)));
}

// Absolute paths are resolved component by component from the root. A path
// that does not begin with "/" begins with an alias: its first component is
// looked up among the properties of "/aliases", whose value must itself be
// an absolute path: its bytes up to a NUL or to the value's end (nothing
// past the value is read, even when it has no NUL); the rest of the path
// is resolved below the node it names. An alias that names another alias is
// refused (-FDT_ERR_BADPATH) rather than followed: that keeps the look-up
// free of recursion on a tree whose aliases name each other.
int fdt_path_offset(const void *fdt, const char *path) {
  tree_view view;
  int err = open_tree(fdt, view);
  if (err) return err;
  uint32_t pathlen = static_cast<uint32_t>(ORVIK_RT(strlen)(path));
  if (pathlen > 0 && path[0] == '/') return walk_path(view, 0, path, pathlen);

  uint32_t alias_len = 0;
  while (alias_len < pathlen && path[alias_len] != '/') ++alias_len;
  int aliases = walk_path(view, 0, "/aliases", 8);
  if (aliases < 0) return -FDT_ERR_BADPATH;
  int prop = find_property(view, aliases, path, alias_len);
  if (prop < 0) return -FDT_ERR_BADPATH;
  uint32_t target_size;
  const uint8_t *target = property_value(view, prop, target_size);
  int target_len = bounded_length(target, target_size);
  uint32_t target_path_len = target_len < 0 ? target_size : static_cast<uint32_t>(target_len);
  if (target_path_len == 0 || target[0] != '/') return -FDT_ERR_BADPATH;
  int offset = walk_path(view, 0, reinterpret_cast<const char *>(target), target_path_len);
  if (offset < 0) return offset;
  return walk_path(view, offset, path + alias_len, pathlen - alias_len);
}

const void *fdt_getprop(const void *fdt, int nodeoffset, const char *name, int *lenp) {
  tree_view view;
  int result = open_tree(fdt, view);
  if (result == 0)
    result = find_property(view, nodeoffset, name, static_cast<uint32_t>(ORVIK_RT(strlen)(name)));
  if (result < 0) {
    if (lenp) *lenp = result;
    return nullptr;
  }
  uint32_t len;
  const uint8_t *value = property_value(view, result, len);
  if (lenp) *lenp = static_cast<int>(len);
  return value;
}

}  // extern "C"
