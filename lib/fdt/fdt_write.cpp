// Write side of the device-tree library: making, copying, growing and
// packing trees in their own buffers.
//
// An editable tree has version 17 and its blocks in the order header,
// memory-reservation map, structure block, strings block, followed by free
// room up to totalsize. Growing or shrinking something shifts everything
// behind it inside [0, end of strings) and adjusts the header; the free room
// is checked first, so an operation that fails has changed nothing.
#include <stddef.h>
#include <stdint.h>

#include "lib/fdt/fdt.h"
#include "lib/fdt/fdt_internal.h"
#include "lib/runtime/runtime.h"

namespace fdt_detail {
namespace {

// Layout of the tree that fdt_create_empty_tree makes: the header, the
// reservation map on a 16-byte boundary holding only its terminating entry,
// a root node without name or properties, and an empty strings block.
constexpr uint32_t empty_rsv_off = 48;
constexpr uint32_t empty_struct_off = empty_rsv_off + rsv_entry_size;
constexpr uint32_t empty_struct_size = 16;  // begin-node, "" padded, end-node, end
constexpr uint32_t empty_tree_size = empty_struct_off + empty_struct_size;

// The blocks of `view` lie in the order that the editing functions keep
// (reservation map of `rsv_size` bytes, structure block, strings block), each
// after the end of the one before.
bool blocks_in_order(const tree_view &view, uint32_t rsv_size) {
  return view.rsv_off >= align8(header_size_for(view.version)) && view.struct_off >= view.rsv_off &&
         view.struct_off - view.rsv_off >= rsv_size &&
         view.strings_off >= view.struct_off && view.strings_off - view.struct_off >= view.struct_size &&
         view.totalsize - view.strings_off >= view.strings_size;
}

// An editable tree: checked header, version 17 or later, blocks in order.
struct editable {
  tree_view view;
  uint8_t *base;
  uint32_t rsv_count;
  uint32_t used;  // end of the strings block: bytes in use
};

int open_editable(void *fdt, editable &t) {
  int err = open_tree(fdt, t.view);
  if (err) return err;
  if (t.view.version < written_version) return -FDT_ERR_BADVERSION;
  int count = count_mem_rsv(t.view);
  if (count < 0) return count;
  t.rsv_count = static_cast<uint32_t>(count);
  if (!blocks_in_order(t.view, (t.rsv_count + 1) * rsv_entry_size)) return -FDT_ERR_BADLAYOUT;
  t.base = static_cast<uint8_t *>(fdt);
  t.used = t.view.strings_off + t.view.strings_size;
  return 0;
}

uint32_t room(const editable &t) { return t.view.totalsize - t.used; }

// Replaces the `old_len` bytes at absolute offset `at` by `new_len` bytes
// (whose content the caller writes), moving what follows up to the end of
// the strings block. The caller has checked the room and fixes the header.
void splice(editable &t, uint32_t at, uint32_t old_len, uint32_t new_len) {
  uint32_t tail = t.used - (at + old_len);
  ORVIK_RT(memmove)(t.base + at + new_len, t.base + at + old_len, tail);
  t.used = t.used - old_len + new_len;
}

// Header of a tree after an edit; a tree of a later version that was edited
// is now a version 17 tree, since only the fields of 17 are kept up to date.
void store_layout(editable &t) {
  fdt32_st(t.base + hdr_off_mem_rsvmap, t.view.rsv_off);
  fdt32_st(t.base + hdr_off_dt_struct, t.view.struct_off);
  fdt32_st(t.base + hdr_size_dt_struct, t.view.struct_size);
  fdt32_st(t.base + hdr_off_dt_strings, t.view.strings_off);
  fdt32_st(t.base + hdr_size_dt_strings, t.view.strings_size);
  fdt32_st(t.base + hdr_version, written_version);
}

// Replaces `old_len` bytes at structure offset `at` by `new_len` bytes,
// growing or shrinking the structure block; the strings block follows.
void splice_struct(editable &t, uint32_t at, uint32_t old_len, uint32_t new_len) {
  splice(t, t.view.struct_off + at, old_len, new_len);
  t.view.struct_size = t.view.struct_size - old_len + new_len;
  t.view.strings_off = t.view.strings_off - old_len + new_len;
}

// Offset in the strings block of the text name[0, namelen) followed by a NUL,
// wherever it occurs (also as the tail of a longer name); -1 when absent.
int find_string(const editable &t, const char *name, uint32_t namelen) {
  uint32_t size = t.view.strings_size;
  const uint8_t *strings = t.base + t.view.strings_off;
  if (namelen + 1 > size) return -1;
  for (uint32_t at = 0; at + namelen + 1 <= size; ++at) {
    if (strings[at + namelen] == 0 && ORVIK_RT(memcmp)(strings + at, name, namelen) == 0)
      return static_cast<int>(at);
  }
  return -1;
}

// Writes the zero bytes that pad `len` bytes at `p` to a multiple of 4.
void zero_padding(uint8_t *p, uint32_t len) {
  for (uint32_t i = len; i < align4(len); ++i) p[i] = 0;
}

// The layout fields of a version 17 header.
struct header_layout {
  uint32_t totalsize;
  uint32_t struct_off, struct_size;
  uint32_t strings_off, strings_size;
  uint32_t rsv_off;
  uint32_t boot_cpuid_phys;
};

// Writes a complete version 17 header at `out`.
void store_header(uint8_t *out, const header_layout &h) {
  fdt32_st(out + hdr_magic, FDT_MAGIC);
  fdt32_st(out + hdr_totalsize, h.totalsize);
  fdt32_st(out + hdr_off_dt_struct, h.struct_off);
  fdt32_st(out + hdr_off_dt_strings, h.strings_off);
  fdt32_st(out + hdr_off_mem_rsvmap, h.rsv_off);
  fdt32_st(out + hdr_version, written_version);
  fdt32_st(out + hdr_last_comp_version, written_last_comp_version);
  fdt32_st(out + hdr_boot_cpuid_phys, h.boot_cpuid_phys);
  fdt32_st(out + hdr_size_dt_strings, h.strings_size);
  fdt32_st(out + hdr_size_dt_struct, h.struct_size);
}

// Copies a tree whose blocks are out of order (or of version 16) into `out`
// as a version 17 tree with its blocks in order; `out` must not overlap the
// source and holds `needed` bytes.
void copy_reordered(const tree_view &view, uint32_t rsv_size, uint8_t *out, uint32_t needed) {
  ORVIK_RT(memset)(out, 0, header_size_v17);
  uint32_t rsv_off = header_size_v17;
  uint32_t struct_off = rsv_off + rsv_size;
  uint32_t strings_off = struct_off + view.struct_size;
  ORVIK_RT(memmove)(out + rsv_off, view.base + view.rsv_off, rsv_size);
  ORVIK_RT(memmove)(out + struct_off, view.base + view.struct_off, view.struct_size);
  ORVIK_RT(memmove)(out + strings_off, view.base + view.strings_off, view.strings_size);
  store_header(out, {needed, struct_off, view.struct_size, strings_off, view.strings_size, rsv_off,
                     fdt32_ld(view.base + hdr_boot_cpuid_phys)});
}

}  // namespace
}  // namespace fdt_detail

using namespace fdt_detail;

extern "C" {

int fdt_create_empty_tree(void *buf, int bufsize) {
  if (bufsize < 0 || static_cast<uint32_t>(bufsize) < empty_tree_size) return -FDT_ERR_NOSPACE;
  if (reinterpret_cast<uintptr_t>(buf) & 7) return -FDT_ERR_ALIGNMENT;
  auto *p = static_cast<uint8_t *>(buf);
  ORVIK_RT(memset)(p, 0, static_cast<size_t>(bufsize));
  store_header(p, {static_cast<uint32_t>(bufsize), empty_struct_off, empty_struct_size, empty_tree_size, 0,
                   empty_rsv_off, 0});
  uint8_t *root = p + empty_struct_off;
  fdt32_st(root, token_begin_node);  // name "" and its padding stay zero
  fdt32_st(root + 8, token_end_node);
  fdt32_st(root + 12, token_end);
  return 0;
}

// Copies the tree into `buf` (bufsize bytes) and makes it an editable
// version 17 tree whose totalsize is bufsize. A tree whose blocks are already
// in order is copied whole (bufsize must hold its totalsize); otherwise its
// blocks are laid out afresh, which needs only the bytes in use. The source
// is only read. `buf` may overlap the source: a tree in order is moved; one
// that needs laying out is built first in the part of `buf` behind the
// source, when it fits there, and then moved to the start.
int fdt_open_into(const void *fdt, void *buf, int bufsize) {
  tree_view view;
  int err = open_tree(fdt, view);
  if (err) return err;
  if (view.version < first_copyable_version) return -FDT_ERR_BADVERSION;
  if (view.version < 17) {
    // No size field: the structure block ends after its end token.
    int offset = 0;
    for (;;) {
      uint32_t token;
      int next = next_token(view, offset, token);
      if (next < 0) return next;
      offset = next;
      if (token == token_end) break;
    }
    view.struct_size = static_cast<uint32_t>(offset);
  }
  int count = count_mem_rsv(view);
  if (count < 0) return count;
  uint32_t rsv_size = (static_cast<uint32_t>(count) + 1) * rsv_entry_size;
  uint32_t size = bufsize < 0 ? 0 : static_cast<uint32_t>(bufsize);
  auto *out = static_cast<uint8_t *>(buf);

  if (blocks_in_order(view, rsv_size)) {
    if (size < view.totalsize) return -FDT_ERR_NOSPACE;
    ORVIK_RT(memmove)(out, view.base, view.totalsize);
  } else {
    uint32_t needed = header_size_v17 + rsv_size + view.struct_size + view.strings_size;
    if (size < needed) return -FDT_ERR_NOSPACE;
    const uint8_t *src_end = view.base + view.totalsize;
    bool overlaps = out < src_end && view.base < out + size;
    if (!overlaps) {
      copy_reordered(view, rsv_size, out, needed);
    } else {
      uint8_t *scratch = src_end > out ? const_cast<uint8_t *>(src_end) : out;
      if (static_cast<size_t>(out + size - scratch) < needed) return -FDT_ERR_NOSPACE;
      copy_reordered(view, rsv_size, scratch, needed);
      ORVIK_RT(memmove)(out, scratch, needed);
    }
  }
  fdt32_st(out + hdr_version, written_version);
  fdt32_st(out + hdr_size_dt_struct, view.struct_size);
  fdt32_st(out + hdr_totalsize, size);
  return 0;
}

int fdt_add_subnode(void *fdt, int parentoffset, const char *name) {
  editable t;
  int err = open_editable(fdt, t);
  if (err) return err;
  uint32_t namelen = static_cast<uint32_t>(ORVIK_RT(strlen)(name));
  int existing = find_subnode(t.view, parentoffset, name, namelen);
  if (existing >= 0) return -FDT_ERR_EXISTS;
  if (existing != -FDT_ERR_NOTFOUND) return existing;

  // The new node goes after the parent's properties, before its first subnode.
  int at = node_body(t.view, parentoffset);
  for (;;) {
    uint32_t token;
    int next = next_token(t.view, at, token);
    if (next < 0) return next;
    if (token != token_prop && token != token_nop) break;
    at = next;
  }
  if (namelen > max_tree_size) return -FDT_ERR_NOSPACE;
  uint32_t node_size = 4 + align4(namelen + 1) + 4;
  if (node_size > room(t)) return -FDT_ERR_NOSPACE;
  splice_struct(t, static_cast<uint32_t>(at), 0, node_size);
  uint8_t *node = t.base + t.view.struct_off + at;
  fdt32_st(node, token_begin_node);
  ORVIK_RT(memcpy)(node + 4, name, namelen);
  node[4 + namelen] = 0;
  zero_padding(node + 4, namelen + 1);
  fdt32_st(node + node_size - 4, token_end_node);
  store_layout(t);
  return at;
}

int fdt_setprop(void *fdt, int nodeoffset, const char *name, const void *val, int len) {
  if (len < 0) return -FDT_ERR_BADVALUE;
  editable t;
  int err = open_editable(fdt, t);
  if (err) return err;
  uint32_t namelen = static_cast<uint32_t>(ORVIK_RT(strlen)(name));
  uint32_t new_len = static_cast<uint32_t>(len);
  int prop = find_property(t.view, nodeoffset, name, namelen);
  if (prop >= 0) {
    // Replace the value, resizing it where it is.
    uint32_t old_len;
    property_value(t.view, prop, old_len);
    uint32_t value_at = static_cast<uint32_t>(prop) + prop_header_size;
    uint32_t old_span = align4(old_len), new_span = align4(new_len);
    if (new_span > old_span && new_span - old_span > room(t)) return -FDT_ERR_NOSPACE;
    splice_struct(t, value_at, old_span, new_span);
    uint8_t *p = t.base + t.view.struct_off + prop;
    fdt32_st(p + 4, new_len);
    ORVIK_RT(memmove)(p + prop_header_size, val, new_len);
    zero_padding(p + prop_header_size, new_len);
    store_layout(t);
    return 0;
  }
  if (prop != -FDT_ERR_NOTFOUND) return prop;

  // A new property: the first of its node. Its name is shared with any
  // string of the strings block that ends the same way, else appended.
  int body = node_body(t.view, nodeoffset);
  int nameoff = find_string(t, name, namelen);
  uint32_t string_size = nameoff < 0 ? namelen + 1 : 0;
  uint32_t prop_size = prop_header_size + align4(new_len);
  if (uint64_t{prop_size} + string_size > room(t)) return -FDT_ERR_NOSPACE;
  splice_struct(t, static_cast<uint32_t>(body), 0, prop_size);
  if (nameoff < 0) {
    nameoff = static_cast<int>(t.view.strings_size);
    uint8_t *s = t.base + t.view.strings_off + t.view.strings_size;
    ORVIK_RT(memcpy)(s, name, namelen);
    s[namelen] = 0;
    t.view.strings_size += string_size;
    t.used += string_size;
  }
  uint8_t *p = t.base + t.view.struct_off + body;
  fdt32_st(p, token_prop);
  fdt32_st(p + 4, new_len);
  fdt32_st(p + 8, static_cast<uint32_t>(nameoff));
  ORVIK_RT(memmove)(p + prop_header_size, val, new_len);
  zero_padding(p + prop_header_size, new_len);
  store_layout(t);
  return 0;
}

// Overwrites a property's value without moving any byte of the tree: only a
// value of the property's current length is accepted.
int fdt_setprop_inplace(void *fdt, int nodeoffset, const char *name, const void *val, int len) {
  tree_view view;
  int err = open_tree(fdt, view);
  if (err) return err;
  int prop = find_property(view, nodeoffset, name, static_cast<uint32_t>(ORVIK_RT(strlen)(name)));
  if (prop < 0) return prop;
  uint32_t old_len;
  const uint8_t *value = property_value(view, prop, old_len);
  if (len < 0 || static_cast<uint32_t>(len) != old_len) return -FDT_ERR_NOSPACE;
  ORVIK_RT(memmove)(const_cast<uint8_t *>(value), val, old_len);
  return 0;
}

int fdt_del_mem_rsv(void *fdt, int n) {
  editable t;
  int err = open_editable(fdt, t);
  if (err) return err;
  // A negative index names no entry (it would otherwise reach the header).
  if (n < 0 || static_cast<uint32_t>(n) >= t.rsv_count) return -FDT_ERR_NOTFOUND;
  splice(t, t.view.rsv_off + static_cast<uint32_t>(n) * rsv_entry_size, rsv_entry_size, 0);
  t.view.struct_off -= rsv_entry_size;
  t.view.strings_off -= rsv_entry_size;
  store_layout(t);
  return 0;
}

// Closes every gap: the reservation map (up to its terminating entry) right
// after the header, then the structure and strings blocks; totalsize shrinks
// to the bytes in use. Everything moves towards the start, block by block.
int fdt_pack(void *fdt) {
  editable t;
  int err = open_editable(fdt, t);
  if (err) return err;
  uint32_t rsv_size = (t.rsv_count + 1) * rsv_entry_size;
  uint32_t rsv_off = align8(header_size_v17);
  uint32_t struct_off = rsv_off + rsv_size;
  uint32_t strings_off = struct_off + t.view.struct_size;
  ORVIK_RT(memmove)(t.base + rsv_off, t.base + t.view.rsv_off, rsv_size);
  ORVIK_RT(memmove)(t.base + struct_off, t.base + t.view.struct_off, t.view.struct_size);
  ORVIK_RT(memmove)(t.base + strings_off, t.base + t.view.strings_off, t.view.strings_size);
  t.view.rsv_off = rsv_off;
  t.view.struct_off = struct_off;
  t.view.strings_off = strings_off;
  store_layout(t);
  fdt32_st(t.base + hdr_totalsize, strings_off + t.view.strings_size);
  return 0;
}

}  // extern "C"
