// The .xz container in single-call mode: stream header, blocks (header,
// LZMA2 data, padding, check), index and stream footer, all read straight
// from the caller's input, which holds the whole stream.
//
// Results: a wrong header magic is XZ_FORMAT_ERROR; a check type other than
// None or CRC32, a filter chain other than [ARM without properties,] LZMA2
// with a property byte up to 39, a set reserved bit or a non-zero filling
// byte in a header (whose CRC32 is right) is XZ_OPTIONS_ERROR; everything
// else that is wrong, including input that ends inside the stream, is
// XZ_DATA_ERROR; output that runs out is XZ_BUF_ERROR.
#include "lib/xz/xz.h"
#include "lib/xz/xz_hooks.h"
#include "lib/xz/xz_private.h"

namespace xz {
namespace {

constexpr uint8_t kHeaderMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr uint8_t kFooterMagic[2] = {'Y', 'Z'};
constexpr size_t kStreamHeaderSize = 12;
constexpr size_t kStreamFooterSize = 12;
constexpr uint32_t kCheckNone = 0;
constexpr uint32_t kCheckCrc32 = 1;
constexpr uint64_t kFilterArm = 0x07;
constexpr uint64_t kFilterLzma2 = 0x21;
constexpr uint8_t kLzma2PropMax = 39;
constexpr unsigned kVliBytesMax = 9;
constexpr uint8_t kBlockFlagsReserved = 0x3C;
constexpr uint8_t kBlockHasCompressedSize = 0x40;
constexpr uint8_t kBlockHasUncompressedSize = 0x80;

uint32_t read_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A variable-length integer of the format: 7 bits a byte, least significant
// first, at most 9 bytes, no redundant zero byte at the end.
bool read_vli(const uint8_t *in, size_t end, size_t *pos, uint64_t *value) {
  uint64_t v = 0;
  for (unsigned i = 0; i < kVliBytesMax; ++i) {
    if (*pos >= end) return false;
    const uint8_t b = in[(*pos)++];
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      if (i != 0 && b == 0) return false;
      *value = v;
      return true;
    }
  }
  return false;
}

void hash_record(main_state &m, uint64_t unpadded, uint64_t uncompressed, uint64_t *unpadded_sum,
                 uint64_t *uncompressed_sum, uint32_t *crc) {
  uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(unpadded >> (8 * i));
    bytes[8 + i] = static_cast<uint8_t>(uncompressed >> (8 * i));
  }
  *unpadded_sum += unpadded;
  *uncompressed_sum += uncompressed;
  *crc = crc32_update(m.crc32_lut, *crc, bytes, sizeof bytes);
}

struct block_header {
  size_t size;
  uint64_t compressed;    // kUnknown when the header states none
  uint64_t uncompressed;
  bool arm;
  uint8_t lzma2_prop;
};
constexpr uint64_t kUnknown = ~uint64_t{0};

xz_ret parse_block_header(const main_state &m, const uint8_t *in, size_t avail, block_header *h) {
  h->size = (static_cast<size_t>(in[0]) + 1) * 4;
  if (h->size > avail) return XZ_DATA_ERROR;
  const size_t crc_at = h->size - 4;
  if (crc32_update(m.crc32_lut, 0, in, crc_at) != read_le32(in + crc_at)) return XZ_DATA_ERROR;

  const uint8_t flags = in[1];
  if (flags & kBlockFlagsReserved) return XZ_OPTIONS_ERROR;
  size_t pos = 2;
  h->compressed = kUnknown;
  h->uncompressed = kUnknown;
  if (flags & kBlockHasCompressedSize) {
    if (!read_vli(in, crc_at, &pos, &h->compressed) || h->compressed == 0) return XZ_DATA_ERROR;
  }
  if (flags & kBlockHasUncompressedSize) {
    if (!read_vli(in, crc_at, &pos, &h->uncompressed)) return XZ_DATA_ERROR;
  }

  // At most two filters: the ARM converter without properties, then LZMA2
  // with its one property byte.
  const unsigned filters = (flags & 3u) + 1;
  if (filters > 2) return XZ_OPTIONS_ERROR;
  h->arm = false;
  for (unsigned i = 0; i < filters; ++i) {
    uint64_t id, props;
    if (!read_vli(in, crc_at, &pos, &id) || !read_vli(in, crc_at, &pos, &props)) return XZ_DATA_ERROR;
    if (props > crc_at - pos) return XZ_DATA_ERROR;
    const bool last = i + 1 == filters;
    if (!last) {
      if (id != kFilterArm || props != 0) return XZ_OPTIONS_ERROR;
      h->arm = true;
    } else {
      if (id != kFilterLzma2 || props != 1) return XZ_OPTIONS_ERROR;
      h->lzma2_prop = in[pos++];
      if (h->lzma2_prop > kLzma2PropMax) return XZ_OPTIONS_ERROR;
    }
  }
  // The header is filled to its size with zero bytes.
  while (pos < crc_at) {
    if (in[pos++] != 0) return XZ_OPTIONS_ERROR;
  }
  return XZ_OK;
}

struct cursor {
  const uint8_t *in;
  size_t pos;
  size_t end;
  uint8_t *out;
  size_t out_pos;
  size_t out_end;
};

// One block from its header on; on success c->pos is past its check.
xz_ret decode_block(main_state &m, cursor &c) {
  block_header h;
  xz_ret ret = parse_block_header(m, c.in + c.pos, c.end - c.pos, &h);
  if (ret != XZ_OK) return ret;
  c.pos += h.size;

  // The data ends where the header says, if it says: nothing may reach past.
  size_t in_avail = c.end - c.pos;
  if (h.compressed != kUnknown && h.compressed < in_avail) in_avail = static_cast<size_t>(h.compressed);
  size_t out_avail = c.out_end - c.out_pos;
  bool out_bounded_by_header = false;
  if (h.uncompressed != kUnknown && h.uncompressed <= out_avail) {
    out_avail = static_cast<size_t>(h.uncompressed);
    out_bounded_by_header = true;
  }

  uint8_t *const data = c.out + c.out_pos;
  size_t in_used = 0, out_used = 0;
  ret = lzma2_decode(m.lzma2, h.lzma2_prop, c.in + c.pos, in_avail, &in_used, data, out_avail, &out_used);
  c.out_pos += out_used;
  if (ret == XZ_BUF_ERROR && out_bounded_by_header) return XZ_DATA_ERROR;
  if (ret != XZ_STREAM_END) return ret;
  c.pos += in_used;

  if (h.compressed != kUnknown && h.compressed != in_used) return XZ_DATA_ERROR;
  if (h.uncompressed != kUnknown && h.uncompressed != out_used) return XZ_DATA_ERROR;

  // Block padding: zero bytes up to a multiple of four.
  for (size_t n = in_used; (n & 3) != 0; ++n) {
    if (c.pos >= c.end) return XZ_DATA_ERROR;
    if (c.in[c.pos++] != 0) return XZ_DATA_ERROR;
  }

  // The check covers the output after the branch converter; where both
  // apply, one pass does both.
  const bool crc32 = m.check_type == kCheckCrc32;
  m.arm->enabled = h.arm;
  m.arm->start_offset = 0;
  uint32_t crc = 0;
  if (m.arm->enabled) {
    crc = arm_decode(data, out_used, m.arm->start_offset, crc32 ? m.crc32_lut : nullptr);
  } else if (crc32) {
    crc = crc32_update(m.crc32_lut, 0, data, out_used);
  }

  size_t check_size = 0;
  if (crc32) {
    check_size = 4;
    if (c.end - c.pos < 4) return XZ_DATA_ERROR;
    if (crc != read_le32(c.in + c.pos)) return XZ_DATA_ERROR;
    c.pos += 4;
  }

  ++m.blocks;
  hash_record(m, h.size + in_used + check_size, out_used, &m.unpadded_sum, &m.uncompressed_sum,
              &m.record_crc);
  return XZ_OK;
}

// The index, from its indicator byte on; it must list exactly the blocks
// seen. On success *index_size is its length in bytes.
xz_ret decode_index(main_state &m, cursor &c, size_t *index_size) {
  const size_t start = c.pos++;  // the indicator, 0x00
  uint64_t records;
  if (!read_vli(c.in, c.end, &c.pos, &records)) return XZ_DATA_ERROR;
  if (records != m.blocks) return XZ_DATA_ERROR;
  uint64_t unpadded_sum = 0, uncompressed_sum = 0;
  uint32_t crc = 0;
  for (uint64_t i = 0; i < records; ++i) {
    uint64_t unpadded, uncompressed;
    if (!read_vli(c.in, c.end, &c.pos, &unpadded) || !read_vli(c.in, c.end, &c.pos, &uncompressed))
      return XZ_DATA_ERROR;
    hash_record(m, unpadded, uncompressed, &unpadded_sum, &uncompressed_sum, &crc);
  }
  while (((c.pos - start) & 3) != 0) {
    if (c.pos >= c.end) return XZ_DATA_ERROR;
    if (c.in[c.pos++] != 0) return XZ_DATA_ERROR;
  }
  if (c.end - c.pos < 4) return XZ_DATA_ERROR;
  if (crc32_update(m.crc32_lut, 0, c.in + start, c.pos - start) != read_le32(c.in + c.pos))
    return XZ_DATA_ERROR;
  c.pos += 4;
  if (unpadded_sum != m.unpadded_sum || uncompressed_sum != m.uncompressed_sum || crc != m.record_crc)
    return XZ_DATA_ERROR;
  *index_size = c.pos - start;
  return XZ_OK;
}

xz_ret decode_stream(main_state &m, cursor &c) {
  // Stream header: magic, two flag bytes, their CRC32.
  const size_t avail = c.end - c.pos;
  for (size_t i = 0; i < sizeof kHeaderMagic; ++i) {
    if (i >= avail) return XZ_DATA_ERROR;
    if (c.in[c.pos + i] != kHeaderMagic[i]) return XZ_FORMAT_ERROR;
  }
  if (avail < kStreamHeaderSize) return XZ_DATA_ERROR;
  const uint8_t *flags = c.in + c.pos + sizeof kHeaderMagic;
  if (crc32_update(m.crc32_lut, 0, flags, 2) != read_le32(flags + 2)) return XZ_DATA_ERROR;
  if (flags[0] != 0 || (flags[1] & 0xF0) != 0) return XZ_OPTIONS_ERROR;
  m.check_type = flags[1];
  if (m.check_type != kCheckNone && m.check_type != kCheckCrc32) return XZ_OPTIONS_ERROR;
  m.stream_flags[0] = flags[0];
  m.stream_flags[1] = flags[1];
  c.pos += kStreamHeaderSize;

  // Blocks until the index indicator.
  for (;;) {
    if (c.pos >= c.end) return XZ_DATA_ERROR;
    if (c.in[c.pos] == 0x00) break;
    const xz_ret ret = decode_block(m, c);
    if (ret != XZ_OK) return ret;
  }
  size_t index_size = 0;
  const xz_ret ret = decode_index(m, c, &index_size);
  if (ret != XZ_OK) return ret;

  // Stream footer: CRC32, backward size, flags, "YZ".
  if (c.end - c.pos < kStreamFooterSize) return XZ_DATA_ERROR;
  const uint8_t *footer = c.in + c.pos;
  if (footer[10] != kFooterMagic[0] || footer[11] != kFooterMagic[1]) return XZ_DATA_ERROR;
  if (crc32_update(m.crc32_lut, 0, footer + 4, 6) != read_le32(footer)) return XZ_DATA_ERROR;
  if ((footer[8] != 0) || (footer[9] & 0xF0) != 0) return XZ_OPTIONS_ERROR;
  if (footer[8] != m.stream_flags[0] || footer[9] != m.stream_flags[1]) return XZ_DATA_ERROR;
  const uint64_t backward = (static_cast<uint64_t>(read_le32(footer + 4)) + 1) * 4;
  if (backward != index_size) return XZ_DATA_ERROR;
  c.pos += kStreamFooterSize;
  return XZ_STREAM_END;
}

template <typename T>
T *take_block() {
  return static_cast<T *>(xz_hook_alloc(round_up4(sizeof(T))));
}

}  // namespace
}  // namespace xz

using namespace xz;

// In single-call mode the decoder never needs a dictionary of its own, so the
// three blocks are all it ever asks for.
extern "C" struct xz_dec *xz_dec_init(enum xz_mode mode, uint32_t dict_max) {
  (void)dict_max;
  if (mode != XZ_SINGLE) return nullptr;
  main_state *m = take_block<main_state>();
  if (m == nullptr) return nullptr;
  arm_state *arm = take_block<arm_state>();
  if (arm == nullptr) {
    xz_hook_release(m);
    return nullptr;
  }
  lzma2_state *lzma2 = take_block<lzma2_state>();
  if (lzma2 == nullptr) {
    xz_hook_release(arm);
    xz_hook_release(m);
    return nullptr;
  }
  m->arm = arm;
  m->lzma2 = lzma2;
  return reinterpret_cast<struct xz_dec *>(m);
}

extern "C" enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b) {
  if (s == nullptr || b == nullptr || b->in_pos > b->in_size || b->out_pos > b->out_size)
    return XZ_BUF_ERROR;
  main_state &m = *reinterpret_cast<main_state *>(s);
  m.crc32_lut = xz_hook_crc32_lut();
  m.blocks = 0;
  m.unpadded_sum = 0;
  m.uncompressed_sum = 0;
  m.record_crc = 0;
  cursor c{b->in, b->in_pos, b->in_size, b->out, b->out_pos, b->out_size};
  const xz_ret ret = decode_stream(m, c);
  b->in_pos = c.pos < c.end ? c.pos : c.end;
  b->out_pos = c.out_pos;
  return ret;
}

extern "C" void xz_dec_end(struct xz_dec *s) {
  if (s == nullptr) return;
  main_state *m = reinterpret_cast<main_state *>(s);
  // Given back in the order taken.
  lzma2_state *lzma2 = m->lzma2;
  arm_state *arm = m->arm;
  xz_hook_release(m);
  xz_hook_release(arm);
  xz_hook_release(lzma2);
}
