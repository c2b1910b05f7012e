// Helpers shared by the read and write halves of the device-tree library.
// Nothing here keeps state: a `tree_view` is built on the caller's stack from
// the header each time a public function is entered.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "lib/fdt/fdt.h"

namespace fdt_detail {

// Structure-block tokens.
constexpr uint32_t token_begin_node = 1;
constexpr uint32_t token_end_node = 2;
constexpr uint32_t token_prop = 3;
constexpr uint32_t token_nop = 4;
constexpr uint32_t token_end = 9;

// Header field offsets.
constexpr uint32_t hdr_magic = 0;
constexpr uint32_t hdr_totalsize = 4;
constexpr uint32_t hdr_off_dt_struct = 8;
constexpr uint32_t hdr_off_dt_strings = 12;
constexpr uint32_t hdr_off_mem_rsvmap = 16;
constexpr uint32_t hdr_version = 20;
constexpr uint32_t hdr_last_comp_version = 24;
constexpr uint32_t hdr_boot_cpuid_phys = 28;
constexpr uint32_t hdr_size_dt_strings = 32;
constexpr uint32_t hdr_size_dt_struct = 36;

// Versions: read from 2 on, as long as the tree claims compatibility with
// version 17 or earlier; edited only as 17, the version this library writes
// (16 can still be copied by fdt_open_into, which converts it).
constexpr uint32_t first_readable_version = 2;
constexpr uint32_t last_readable_version = 17;
constexpr uint32_t written_version = 17;
constexpr uint32_t written_last_comp_version = 16;
constexpr uint32_t first_copyable_version = 16;
// Versions before 16 store full paths as node names and place property
// values of 8 bytes or more on an 8-byte boundary; from 16 on, names are
// plain and values follow their property header directly.
constexpr uint32_t first_plain_layout_version = 16;

constexpr uint32_t header_size_v17 = 40;
constexpr uint32_t rsv_entry_size = 16;
constexpr uint32_t prop_header_size = 12;  // token, length, name offset
constexpr uint32_t max_tree_size = 0x7fffffff;

// Header bytes that each version defines.
constexpr uint32_t header_size_for(uint32_t version) {
  return version <= 1 ? 28 : version == 2 ? 32 : version <= 16 ? 36 : header_size_v17;
}

constexpr uint32_t align4(uint32_t n) { return (n + 3) & ~uint32_t{3}; }
constexpr uint32_t align8(uint32_t n) { return (n + 7) & ~uint32_t{7}; }

// The header of a tree that passed the checks of fdt_check_header, with the
// bounds of its blocks (offsets from the tree's start, all within totalsize).
struct tree_view {
  const uint8_t *base;
  uint32_t totalsize;
  uint32_t version;
  uint32_t rsv_off;
  uint32_t struct_off;
  uint32_t struct_size;  // from the header from version 17 on, else up to totalsize
  uint32_t strings_off;
  uint32_t strings_size;
};

// Checks the header and fills `view`; 0 or a negative error.
int open_tree(const void *fdt, tree_view &view);

// One step through the structure block: reads the token at `offset` (a
// structure-block offset), stores it in `token` and returns the offset of the
// next token, or a negative error: -FDT_ERR_TRUNCATED when the block has no
// room for a token there, -FDT_ERR_BADSTRUCTURE when the token is unknown or
// what it carries (a node's name, a property's header or value) runs past
// the block's end, as libfdt tells them apart.
int next_token(const tree_view &view, int offset, uint32_t &token);

// The offset just past the node header at `offset` (its first property), or
// -FDT_ERR_BADOFFSET unless a node begins there.
int node_body(const tree_view &view, int offset);

// Finds the property `name` (namelen bytes, no NUL needed) among the
// properties of the node at `node`. Returns its structure-block offset, or a
// negative error (-FDT_ERR_NOTFOUND when the node has no such property).
int find_property(const tree_view &view, int node, const char *name, uint32_t namelen);

// The value of the property at structure-block offset `prop` (found by
// find_property) and its length.
const uint8_t *property_value(const tree_view &view, int prop, uint32_t &len);

// The subnode of `parent` named name[0, namelen), where a name without a
// unit address also matches a node name that has one.
int find_subnode(const tree_view &view, int parent, const char *name, uint32_t namelen);

// Counts the memory-reservation entries before the first one of size 0.
int count_mem_rsv(const tree_view &view);

}  // namespace fdt_detail
