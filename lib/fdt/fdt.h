// The image's device-tree library: flattened device trees (big-endian,
// header magic 0xd00dfeed) read and edited in place, with libfdt's names,
// signatures, return conventions and error numbers for the functions that the
// image calls.
//
// Results: 0 or a non-negative structure-block offset for success, a negative
// FDT_ERR_* number for failure. Node offsets are offsets into the structure
// block; the root node is at offset 0.
//
// Rules that hold for every function here:
// - No global or static data of any kind, and no pointer that would need
//   relocation: the read side runs in the image before its address table is
//   corrected.
// - Every function first checks the tree's header as fdt_check_header() does
//   (including the 8-byte alignment of the tree's start) and then reads only
//   inside the blocks that the header describes and inside totalsize (the
//   first 8 bytes, magic and totalsize, are read before anything else); a
//   malformed tree gives an error, never a read outside it, and every walk
//   moves forward, so none runs without end.
// - The read side writes nothing and uses a small, fixed amount of stack.
// - A write function that fails leaves the tree as it was.
// - Words of the tree are read and written byte by byte: the image is built
//   with -mno-unaligned-access and a property value may sit anywhere.
//
// The tree handed to a write function must not contain the value or name
// being written (they are copied after the tree's bytes have moved).
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FDT_MAGIC 0xd00dfeed

// Error numbers, returned negated.
#define FDT_ERR_NOTFOUND 1
#define FDT_ERR_EXISTS 2
#define FDT_ERR_NOSPACE 3
#define FDT_ERR_BADOFFSET 4
#define FDT_ERR_BADPATH 5
#define FDT_ERR_BADPHANDLE 6
#define FDT_ERR_BADSTATE 7
#define FDT_ERR_TRUNCATED 8
#define FDT_ERR_BADMAGIC 9
#define FDT_ERR_BADVERSION 10
#define FDT_ERR_BADSTRUCTURE 11
#define FDT_ERR_BADLAYOUT 12
#define FDT_ERR_INTERNAL 13
#define FDT_ERR_BADNCELLS 14
#define FDT_ERR_BADVALUE 15
#define FDT_ERR_BADOVERLAY 16
#define FDT_ERR_NOPHANDLES 17
#define FDT_ERR_BADFLAGS 18
#define FDT_ERR_ALIGNMENT 19
#define FDT_ERR_MAX 19

// Big-endian accessors that work at any address (byte by byte). The 32-bit
// ones are functions of the library, so that the image carries them once.
uint32_t fdt32_ld(const void *p);
void fdt32_st(void *p, uint32_t v);
static inline uint64_t fdt64_ld(const void *p) {
  return ((uint64_t)fdt32_ld(p) << 32) | fdt32_ld((const uint8_t *)p + 4);
}
static inline void fdt64_st(void *p, uint64_t v) {
  fdt32_st(p, (uint32_t)(v >> 32));
  fdt32_st((uint8_t *)p + 4, (uint32_t)v);
}

// Header fields (big-endian words at the start of the tree).
static inline uint32_t fdt_magic(const void *fdt) { return fdt32_ld(fdt); }
static inline uint32_t fdt_totalsize(const void *fdt) { return fdt32_ld((const uint8_t *)fdt + 4); }

// Read side.
int fdt_check_header(const void *fdt);
int fdt_path_offset(const void *fdt, const char *path);
int fdt_subnode_offset(const void *fdt, int parentoffset, const char *name);
int fdt_next_node(const void *fdt, int offset, int *depth);
const void *fdt_getprop(const void *fdt, int nodeoffset, const char *name, int *lenp);
int fdt_num_mem_rsv(const void *fdt);

// Write side.
int fdt_create_empty_tree(void *buf, int bufsize);
int fdt_open_into(const void *fdt, void *buf, int bufsize);
int fdt_add_subnode(void *fdt, int parentoffset, const char *name);
int fdt_setprop(void *fdt, int nodeoffset, const char *name, const void *val, int len);
int fdt_setprop_inplace(void *fdt, int nodeoffset, const char *name, const void *val, int len);
int fdt_del_mem_rsv(void *fdt, int n);
int fdt_pack(void *fdt);

#ifdef __cplusplus
}
#endif
