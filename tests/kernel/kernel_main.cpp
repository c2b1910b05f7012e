// The test kernel: the payload of the boot tests. It reports, through
// semihosting, what it was handed and what it finds, as "key=value" lines,
// checks the parts of the hand-off contract that hold on every road, and ends
// QEMU with status 0 (pass) or 1 (fail).
//
// What every road must give it: r0 = 0, the MMU and the data cache off, its
// own bytes intact (CRC-32 in its header). What depends on the road (mode,
// masks, r1, where it was placed, the page table the image left below it) is
// reported and judged by the boot tests, which know the road.
//
// It runs wherever it is placed, with the MMU off (so strongly ordered memory
// and no unaligned access): no static data, everything on its stack, every
// multi-byte value of the device tree read byte by byte.
#include <stddef.h>
#include <stdint.h>

// One position-independent blob: everything, declarations included, is
// reached relative to the program counter, never through a GOT.
#pragma GCC visibility push(hidden)

#include "tests/support/flat_map_rule.h"
#include "tests/support/semihost_report.h"

extern "C" {
[[noreturn]] void kernel_main(const uint32_t *entry);
extern const uint8_t kernel_header[];

// The compiler may emit calls to these for aggregate copies.
void *memset(void *dst, int c, size_t n) {
  auto *d = static_cast<volatile uint8_t *>(dst);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(c);
  return dst;
}
void *memcpy(void *dst, const void *src, size_t n) {
  auto *d = static_cast<volatile uint8_t *>(dst);
  const auto *s = static_cast<const uint8_t *>(src);
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
  return dst;
}
}

namespace {

constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
constexpr uint32_t FDT_BEGIN_NODE = 1, FDT_END_NODE = 2, FDT_PROP = 3, FDT_NOP = 4, FDT_END = 9;
constexpr uint32_t TREE_SIZE_LIMIT = 0x200000;

constexpr uint32_t NO_CHECKSUM_WORD = 0xffffffff;
constexpr uint32_t MAP_REPORT_LIMIT = 8;
constexpr uint32_t WORDS_PER_LINE = 16;  // one report line holds them
constexpr uint32_t WORDS_REPORT_LIMIT = 256;

uint32_t load_be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t load_le32(const uint8_t *p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint32_t load_le32(uintptr_t address) { return load_le32(reinterpret_cast<const uint8_t *>(address)); }
uint64_t load_le64(uintptr_t address) {
  return load_le32(address) | (uint64_t{load_le32(address + 4)} << 32);
}

const char *mode_name(uint32_t mode) {
  switch (mode) {
    case 0x10: return "usr";
    case 0x11: return "fiq";
    case 0x12: return "irq";
    case 0x13: return "svc";
    case 0x16: return "mon";
    case 0x17: return "abt";
    case 0x1a: return "hyp";
    case 0x1b: return "und";
    case 0x1f: return "sys";
    default: return "unknown";
  }
}

// CRC-32 (the reflected polynomial 0xEDB88320) of size bytes, with the four
// bytes at checksum_offset (the kernel header's checksum word) read as 0
// unless it is NO_CHECKSUM_WORD.
uint32_t file_crc(const uint8_t *file, uint32_t size, uint32_t checksum_offset) {
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0xedb88320u : 0);
    table[i] = c;
  }
  uint32_t crc = 0xffffffff;
  for (uint32_t i = 0; i < size; ++i) {
    uint8_t b = (checksum_offset != NO_CHECKSUM_WORD && i - checksum_offset < 4) ? 0 : file[i];
    crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  }
  return ~crc;
}

// A minimal reader of the flattened device tree: enough to walk every node
// and property in order, refusing anything that leaves the structure block.
struct tree_reader {
  const uint8_t *base;
  uint32_t struct_off, struct_size, strings_off, strings_size, total;

  bool open(uintptr_t address) {
    base = reinterpret_cast<const uint8_t *>(address);
    if (address == 0 || (address & 3) || load_be32(base) != FDT_MAGIC) return false;
    total = load_be32(base + 4);
    struct_off = load_be32(base + 8);
    strings_off = load_be32(base + 12);
    strings_size = load_be32(base + 32);
    struct_size = load_be32(base + 36);
    return total <= TREE_SIZE_LIMIT && struct_off < total && struct_size <= total - struct_off &&
           strings_off < total && strings_size <= total - strings_off;
  }
  const char *string_at(uint32_t off) const {
    return off < strings_size ? reinterpret_cast<const char *>(base + strings_off + off) : "?";
  }
};

bool same(const char *a, const char *b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// Text: one or more NUL-terminated strings of printable characters.
bool printable_text(const uint8_t *v, uint32_t len) {
  if (len == 0 || v[len - 1] != 0) return false;
  for (uint32_t i = 0; i + 1 < len; ++i) {
    bool starts_string = i == 0 || v[i - 1] == 0;
    if (v[i] == 0 ? starts_string : (v[i] < 0x20 || v[i] > 0x7e)) return false;
  }
  return true;
}

void put_value(line &out, const uint8_t *v, uint32_t len) {
  if (printable_text(v, len)) {
    out.put('"');
    for (uint32_t i = 0; i + 1 < len; ++i) out.put(v[i] ? static_cast<char>(v[i]) : ',');
    out.put('"');
    return;
  }
  for (uint32_t i = 0; i + 4 <= len; i += 4) {
    if (i) out.put(',');
    out.hex(load_be32(v + i));
  }
  if (len & 3) out.put(",+").dec(len & 3).put("bytes");
}

struct uefi_tables {
  uint64_t system_table = 0, mmap_start = 0;
  uint32_t mmap_size = 0, desc_size = 0, desc_ver = 0;
  bool any = false;
};

// The initial RAM disk that "/chosen" names (orvik,initrd-start and -end).
struct initrd_range {
  uint64_t start = 0, end = 0;
  bool start_seen = false, end_seen = false;
};

// The PCI host bridge whose configuration space the tree maps as an ECAM
// window (compatible "pci-host-ecam-generic"): "reg" and "bus-range".
struct pci_host {
  uint64_t base = 0, size = 0;
  uint32_t bus_first = 0, bus_last = 0;
  bool found = false;
};

uint64_t load_be64(const uint8_t *p) { return (uint64_t{load_be32(p)} << 32) | load_be32(p + 4); }

// Whether a "compatible" value (NUL-separated strings) holds `name`.
bool compatible_with(const uint8_t *v, uint32_t len, const char *name) {
  for (uint32_t i = 0; i < len;) {
    const char *entry = reinterpret_cast<const char *>(v + i);
    if (same(entry, name)) return true;
    while (i < len && v[i]) ++i;
    ++i;
  }
  return false;
}

// Reports the memory nodes (device_type "memory": "reg" and
// "orvik,usable-memory") and every property of "/chosen", and finds the PCI
// host bridge. Returns false when the tree is malformed.
bool report_tree(line &out, const tree_reader &t, uefi_tables &uefi, initrd_range &initrd, pci_host &pci) {
  const uint8_t *s = t.base + t.struct_off;
  uint32_t pos = 0, depth = 0;
  // Per node: its name (depth 1 only matters for "/chosen"), and whether
  // its device_type is "memory"; properties are collected as we go.
  char path[128];
  bool in_chosen = false;
  struct { const uint8_t *v; uint32_t len; } reg{}, usable{}, bus_range{};
  bool is_memory = false, is_ecam = false;
  bool memory_pending = false;

  auto flush_memory = [&]() {
    if (!memory_pending) return;
    if (is_ecam && !pci.found && reg.v && reg.len >= 16) {
      pci.base = load_be64(reg.v);
      pci.size = load_be64(reg.v + 8);
      if (bus_range.v && bus_range.len == 8) pci.bus_first = load_be32(bus_range.v), pci.bus_last = load_be32(bus_range.v + 4);
      pci.found = true;
    }
    if (is_memory) {
      out.put("memory node=").put(path);
      if (reg.v) out.put(" reg=").put(""), put_value(out, reg.v, reg.len);
      if (usable.v) out.put(" usable=").put(""), put_value(out, usable.v, usable.len);
      out.end();
    }
    memory_pending = false;
  };

  while (pos + 4 <= t.struct_size) {
    uint32_t token = load_be32(s + pos);
    pos += 4;
    if (token == FDT_BEGIN_NODE) {
      flush_memory();
      const char *name = reinterpret_cast<const char *>(s + pos);
      uint32_t n = 0;
      while (pos + n < t.struct_size && s[pos + n]) ++n;
      if (pos + n >= t.struct_size) return false;
      pos = (pos + n + 1 + 3) & ~3u;
      ++depth;
      // The node's path, as far as it fits.
      size_t used = 0;
      if (depth == 1) {
        path[used++] = '/';
      } else {
        while (path[used]) ++used;
        if (used > 1 && used + 1 < sizeof path) path[used++] = '/';
      }
      for (uint32_t i = 0; i < n && used + 1 < sizeof path; ++i) path[used++] = name[i];
      path[used] = 0;
      in_chosen = depth == 2 && same(name, "chosen");
      is_memory = false;
      is_ecam = false;
      reg = {};
      usable = {};
      bus_range = {};
      memory_pending = true;
    } else if (token == FDT_END_NODE) {
      flush_memory();
      if (depth == 0) return false;
      --depth;
      // Back to the parent's path.
      size_t used = 0;
      while (path[used]) ++used;
      while (used > 1 && path[used - 1] != '/') --used;
      if (used > 1) --used;
      path[used] = 0;
      in_chosen = false;
      if (depth == 0) return true;
    } else if (token == FDT_PROP) {
      if (pos + 8 > t.struct_size) return false;
      uint32_t len = load_be32(s + pos), nameoff = load_be32(s + pos + 4);
      pos += 8;
      if (len > t.struct_size - pos) return false;
      const uint8_t *v = s + pos;
      const char *name = t.string_at(nameoff);
      if (same(name, "device_type") && len == 7 && same(reinterpret_cast<const char *>(v), "memory"))
        is_memory = true;
      if (same(name, "reg")) reg = {v, len};
      if (same(name, "bus-range")) bus_range = {v, len};
      if (same(name, "compatible") && compatible_with(v, len, "pci-host-ecam-generic")) is_ecam = true;
      if (same(name, "orvik,usable-memory")) usable = {v, len};
      if (in_chosen) {
        out.put("chosen ").put(name).put('=');
        put_value(out, v, len);
        out.end();
        auto u64 = [&]() { return len == 8 ? (uint64_t{load_be32(v)} << 32) | load_be32(v + 4) : len == 4 ? load_be32(v) : 0; };
        if (same(name, "orvik,uefi-system-table")) uefi.system_table = u64(), uefi.any = true;
        if (same(name, "orvik,uefi-mmap-start")) uefi.mmap_start = u64();
        if (same(name, "orvik,uefi-mmap-size")) uefi.mmap_size = static_cast<uint32_t>(u64());
        if (same(name, "orvik,uefi-mmap-desc-size")) uefi.desc_size = static_cast<uint32_t>(u64());
        if (same(name, "orvik,uefi-mmap-desc-ver")) uefi.desc_ver = static_cast<uint32_t>(u64());
        if (same(name, "orvik,initrd-start")) initrd.start = u64(), initrd.start_seen = true;
        if (same(name, "orvik,initrd-end")) initrd.end = u64(), initrd.end_seen = true;
      }
      pos = (pos + len + 3) & ~3u;
    } else if (token == FDT_NOP) {
    } else if (token == FDT_END) {
      return depth == 0;
    } else {
      return false;
    }
  }
  return false;
}

// The front-end's frame-buffer and processor-state tables, field by field,
// by their GUIDs (in memory order).
constexpr uint8_t framebuffer_table_guid[16] = {0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40,
                                                0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95};
constexpr uint8_t mode_registers_table_guid[16] = {0xaa, 0xe4, 0x79, 0xef, 0x3d, 0x3c, 0x89, 0x49,
                                                   0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2};

bool same_bytes(const uint8_t *a, const uint8_t *b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

void report_front_end_table(line &out, const uint8_t *guid, uint32_t at) {
  const uint8_t *t = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(at));
  auto u16 = [t](uint32_t o) { return uint32_t{t[o]} | (uint32_t{t[o + 1]} << 8); };
  if (same_bytes(guid, framebuffer_table_guid, 16)) {
    // 64 packed bytes; every byte outside the named fields must be 0.
    constexpr struct { uint8_t from, to; } reserved[] = {{0x00, 0x0f}, {0x10, 0x12}, {0x20, 0x24},
                                                         {0x2e, 0x32}, {0x34, 0x36}, {0x3e, 0x40}};
    bool zero = true;
    for (const auto &r : reserved)
      for (uint32_t o = r.from; o < r.to; ++o) zero = zero && t[o] == 0;
    out.put("framebuffer kind=").hex(t[0x0f]).put(" width=").dec(u16(0x12)).put(" height=").dec(u16(0x14));
    out.put(" bpp=").dec(u16(0x16)).put(" base=").hex(load_le32(at + 0x18)).put(" bytes=").hex(load_le32(at + 0x1c));
    out.put(" line=").dec(u16(0x24)).end();
    out.put("framebuffer red=").dec(t[0x26]).put('/').dec(t[0x27]).put(" green=").dec(t[0x28]).put('/').dec(t[0x29]);
    out.put(" blue=").dec(t[0x2a]).put('/').dec(t[0x2b]).put(" pad=").dec(t[0x2c]).put('/').dec(t[0x2d]);
    out.put(" one=").dec(u16(0x32)).put(" flags=").hex(load_le32(at + 0x36)).put(" base-high=").hex(load_le32(at + 0x3a));
    out.put(" reserved=").put(zero ? "zero" : "nonzero").end();
  } else if (same_bytes(guid, mode_registers_table_guid, 16)) {
    out.put("mode-registers psr-entry=").hex(load_le32(at)).put(" sctlr-entry=").hex(load_le32(at + 4));
    out.put(" psr-exit=").hex(load_le32(at + 8)).put(" sctlr-exit=").hex(load_le32(at + 12)).end();
  }
}

// The TPM event log as the kernel finds it: the front-end's copy
// (ORVIK_EVENT_LOG_COPY_GUID: log length, final-events overlap, format, the
// log, three reserved bytes) and the firmware's final-events table
// (EFI_TCG2_FINAL_EVENTS_TABLE_GUID: version, event count, the events). Both
// are given as their fields and their bytes in hexadecimal, so that a boot
// test walks the events itself and replays them against the TPM; the
// final-events table's events have no stated length, so a window of it is
// given.
constexpr uint8_t event_log_copy_guid[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                             0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};
constexpr uint8_t final_events_table_guid[16] = {0x96, 0xd0, 0x2e, 0x1e, 0xe2, 0x30, 0x54, 0x42,
                                                 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25};
constexpr uint32_t EVENT_LOG_REPORT_LIMIT = 0x10000;
constexpr uint32_t FINAL_EVENTS_WINDOW = 0x1000;
constexpr uint32_t HEX_BYTES_PER_LINE = 64;

void report_hex_bytes(line &out, const char *name, uint32_t at, uint32_t length) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(at));
  for (uint32_t off = 0; off < length; off += HEX_BYTES_PER_LINE) {
    out.put("hex name=").put(name).put(" off=").hex(off).put(" data=");
    for (uint32_t i = off; i < length && i < off + HEX_BYTES_PER_LINE; ++i) out.byte(p[i]);
    out.end();
  }
}

void report_tpm_log_table(line &out, const uint8_t *guid, uint32_t at) {
  const uint8_t *t = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(at));
  if (same_bytes(guid, event_log_copy_guid, 16)) {
    const uint32_t length = load_le32(at);
    const bool reserved_zero = t[9 + length] == 0 && t[10 + length] == 0 && t[11 + length] == 0;
    out.put("event-log-copy length=").hex(length).put(" final-overlap=").hex(load_le32(at + 4));
    out.put(" format=").dec(t[8]).put(" reserved=").put(reserved_zero ? "zero" : "nonzero").end();
    report_hex_bytes(out, "event-log", at + 9, length < EVENT_LOG_REPORT_LIMIT ? length : EVENT_LOG_REPORT_LIMIT);
  } else if (same_bytes(guid, final_events_table_guid, 16)) {
    out.put("final-events version=").hex64(load_le64(at)).put(" count=").hex64(load_le64(at + 8)).end();
    report_hex_bytes(out, "final-events", at + 16, FINAL_EVENTS_WINDOW);
  }
}

// After a UEFI start: every copy of the boot image that lies in loader code
// or loader data (the firmware loads the image as loader code; the
// front-end may copy it into loader code too), found by its first bytes ("MZ",
// the boot-image magic at 0x24) at a page boundary. "ran" tells whether its
// start-up path ran there: image_address_table (at BaseOfData) then holds
// link-time addresses plus that place, so its first word, the end of the
// size word, is the place + the size word's offset (extension table) + 4;
// as linked it is that offset + 4.
constexpr uint32_t EfiLoaderCode = 1, EfiLoaderData = 2;
constexpr uint32_t BOOT_IMAGE_MAGIC = 0x016f2818;
constexpr uint32_t EXTENSION_TAG_KLSZ = 0x5a534c4b;

void report_image_copies(line &out, const uefi_tables &u) {
  if (!u.mmap_start || u.desc_size < 40 || (u.mmap_start >> 32) != 0) return;
  for (uint32_t used = u.desc_size, i = 0; used <= u.mmap_size; used += u.desc_size, ++i) {
    const uintptr_t d = static_cast<uintptr_t>(u.mmap_start) + i * u.desc_size;
    const uint32_t type = load_le32(d);
    const uint64_t start = load_le64(d + 8), pages = load_le64(d + 24);
    if ((type != EfiLoaderCode && type != EfiLoaderData) || (start >> 32) != 0 || pages > 0x100000) continue;
    for (uint32_t k = 0; k < pages; ++k) {
      const uint32_t at = static_cast<uint32_t>(start) + k * 4096;
      const uint8_t *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(at));
      if (p[0] != 'M' || p[1] != 'Z' || load_le32(at + 0x24) != BOOT_IMAGE_MAGIC) continue;
      const uint32_t ext = load_le32(at + 0x38), pe = load_le32(at + 0x3c);
      const uint32_t size_word = load_le32(at + ext + 4) == EXTENSION_TAG_KLSZ ? load_le32(at + ext + 8) : 0;
      const uint32_t table0 = load_le32(at + load_le32(at + pe + 24 + 24));
      out.put("image at=").hex(at).put(" type=").dec(type).put(" region=").hex(static_cast<uint32_t>(start));
      out.put("+").hex(static_cast<uint32_t>(pages)).put(" ran=");
      out.put(table0 == at + size_word + 4 ? "yes" : table0 == size_word + 4 ? "no" : "unknown").end();
    }
  }
}

// Configuration space of every function on the buses of the ECAM window:
// identity, class code (base class and sub-class), Command register, and
// for a PCI-to-PCI bridge its secondary bus. Read as aligned 32-bit words.
void report_pci(line &out, const pci_host &pci) {
  if (!pci.found || (pci.base >> 32) != 0 || pci.bus_last < pci.bus_first ||
      uint64_t{pci.bus_last - pci.bus_first + 1} << 20 > pci.size) {
    out.put("pci=none").end();
    return;
  }
  out.put("pci ecam=").hex(static_cast<uint32_t>(pci.base)).put(" buses=").dec(pci.bus_first).put('-').dec(pci.bus_last).end();
  for (uint32_t bus = pci.bus_first; bus <= pci.bus_last; ++bus)
    for (uint32_t dev = 0; dev < 32; ++dev)
      for (uint32_t fn = 0; fn < 8; ++fn) {
        const uint32_t cfg = static_cast<uint32_t>(pci.base) + ((bus - pci.bus_first) << 20) + (dev << 15) + (fn << 12);
        auto word = [cfg](uint32_t o) { return *reinterpret_cast<volatile const uint32_t *>(static_cast<uintptr_t>(cfg + o)); };
        const uint32_t id = word(0);
        if ((id & 0xffff) == 0xffff) {
          if (fn == 0) break;
          continue;
        }
        const uint32_t header = (word(0x0c) >> 16) & 0xff;
        out.put("pci bus=").dec(bus).put(" dev=").dec(dev).put(" fn=").dec(fn).put(" id=").hex(id);
        out.put(" class=").hex(word(0x08) >> 16).put(" command=").hex(word(0x04) & 0xffff);
        if ((header & 0x7f) == 1) out.put(" secondary=").dec((word(0x18) >> 8) & 0xff);
        out.end();
        if (fn == 0 && !(header & 0x80)) break;
      }
}

// After a UEFI start: the memory map and the configuration tables that the
// "/chosen" properties lead to (32-bit UEFI layouts).
void report_uefi(line &out, const uefi_tables &u) {
  if (u.mmap_start && u.desc_size >= 40 && (u.mmap_start >> 32) == 0) {
    uint32_t count = 0;  // mmap_size / desc_size, without the run-time library
    for (uint32_t used = u.desc_size; used <= u.mmap_size; used += u.desc_size) ++count;
    out.put("uefi-mmap count=").dec(count).put(" desc-size=").dec(u.desc_size).put(" desc-ver=").dec(u.desc_ver).end();
    for (uint32_t i = 0; i < count; ++i) {
      uintptr_t d = static_cast<uintptr_t>(u.mmap_start) + i * u.desc_size;
      out.put("uefi-mmap type=").dec(load_le32(d)).put(" phys=").hex64(load_le64(d + 8));
      out.put(" virt=").hex64(load_le64(d + 16)).put(" pages=").hex64(load_le64(d + 24));
      out.put(" attr=").hex64(load_le64(d + 32)).end();
    }
  }
  // SetVirtualAddressMap makes the firmware convert the pointers inside its
  // runtime data (the system table's among them) to the virtual addresses
  // of the map; with the MMU off they are read back through the map.
  auto physical = [&u](uint32_t a) -> uint32_t {
    if (!u.mmap_start || u.desc_size < 40 || (u.mmap_start >> 32) != 0) return a;
    for (uint32_t used = u.desc_size, i = 0; used <= u.mmap_size; used += u.desc_size, ++i) {
      uintptr_t d = static_cast<uintptr_t>(u.mmap_start) + i * u.desc_size;
      const uint64_t phys = load_le64(d + 8), virt = load_le64(d + 16), bytes = load_le64(d + 24) * 4096;
      if (virt != 0 && a >= virt && a - virt < bytes) return static_cast<uint32_t>(phys + (a - virt));
    }
    return a;
  };
  if (u.system_table && (u.system_table >> 32) == 0) {
    uintptr_t st = static_cast<uintptr_t>(u.system_table);
    uint32_t entries = load_le32(st + 0x40), tables = physical(load_le32(st + 0x44));
    out.put("uefi-config-tables count=").dec(entries).end();
    for (uint32_t i = 0; i < entries && i < 64; ++i) {
      uintptr_t e = tables + i * 20;
      const uint8_t *g = reinterpret_cast<const uint8_t *>(e);
      out.put("uefi-config-table guid=");
      out.hex(load_le32(e)).put('-');
      for (int k = 4; k < 16; ++k) out.byte(g[k]);
      out.put(" at=").hex(physical(load_le32(e + 16))).end();
      report_front_end_table(out, g, physical(load_le32(e + 16)));
      report_tpm_log_table(out, g, physical(load_le32(e + 16)));
    }
  }
}

// The 16 KiB below the kernel's first byte, where the image's flat section
// map lies when an MMU enable wrote one: every entry against the rule of the
// loop over all sections (tests/support/flat_map_rule.h), the entries that
// differ listed (the running code's two sections, when outside the window).
void report_flat_map(line &out, uint32_t entry) {
  uint32_t table = flat_map_table(entry);
  const uint8_t *t = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(table));
  uint32_t window = flat_map_window(table);
  bool all_zero = true;
  for (uint32_t i = 0; i < FLAT_MAP_ENTRIES && all_zero; ++i) all_zero = load_le32(t + 4 * i) == 0;
  if (all_zero) {
    out.put("map=none base=").hex(table).end();
    return;
  }
  uint32_t first_in = (window + 0xfffff) >> 20;
  uint32_t bits = load_le32(t + 4 * first_in) & 0x1e;
  uint32_t differing = 0;
  for (uint32_t i = 0; i < FLAT_MAP_ENTRIES; ++i) {
    uint32_t want = flat_map_loop_entry(window, bits, i);
    uint32_t got = load_le32(t + 4 * i);
    if (got != want) {
      if (differing < MAP_REPORT_LIMIT)
        out.put("map-entry index=").hex(i).put(" value=").hex(got).put(" rule=").hex(want).end();
      ++differing;
    }
  }
  out.put("map=present base=").hex(table).put(" window=").hex(window).put(" bits=").hex(bits);
  out.put(" differing=").dec(differing).end();
}

// The semihosting command line asks for checks of memory the test knows
// about: each word "crc=ADDRESS:LENGTH" (hexadecimal) reports the CRC-32 of
// that range, e.g. where the image's moved copy should lie. The word
// "crc=initrd" reports the CRC-32 of the initial RAM disk that "/chosen"
// names, whose place only the image knows ("crc-initrd=none" when "/chosen"
// names none, or its end lies below its start or above 4 GiB). The word
// "words=ADDRESS:COUNT" reports the words there themselves (up to 256),
// sixteen a line, each line with the address of its first word.
uint32_t parse_hex(const char *&p) {
  uint32_t v = 0;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  for (;; ++p) {
    char c = *p;
    uint32_t d = c >= '0' && c <= '9' ? uint32_t(c - '0') : c >= 'a' && c <= 'f' ? uint32_t(c - 'a' + 10) : 16;
    if (d == 16) return v;
    v = (v << 4) | d;
  }
}

bool word_is(const char *p, const char *word) {
  while (*word && *p == *word) ++p, ++word;
  return *word == 0 && (*p == 0 || *p == ' ');
}

void report_requested_ranges(line &out, const initrd_range &initrd) {
  char buffer[512];
  struct { char *ptr; uint32_t len; } block{buffer, sizeof buffer};
  if (semihost_call(SYS_GET_CMDLINE, &block) != 0) return;
  buffer[sizeof buffer - 1] = 0;
  for (const char *p = buffer; *p;) {
    if (word_is(p, "crc=initrd")) {
      if (!initrd.start_seen || !initrd.end_seen || initrd.end < initrd.start || (initrd.end >> 32) != 0) {
        out.put("crc-initrd=none").end();
      } else {
        const uint32_t first = static_cast<uint32_t>(initrd.start), last = static_cast<uint32_t>(initrd.end);
        const uint8_t *range = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(first));
        out.put("crc-initrd addr=").hex(first).put(" len=").hex(last - first);
        out.put(" crc=").hex(file_crc(range, last - first, NO_CHECKSUM_WORD)).end();
      }
    } else if (p[0] == 'w' && p[1] == 'o' && p[2] == 'r' && p[3] == 'd' && p[4] == 's' && p[5] == '=') {
      // E.g. a log that a test build of the image keeps.
      p += 6;
      uint32_t address = parse_hex(p);
      uint32_t count = *p == ':' ? (++p, parse_hex(p)) : 0;
      if (count > WORDS_REPORT_LIMIT) count = WORDS_REPORT_LIMIT;
      for (uint32_t first = 0; first < count; first += WORDS_PER_LINE) {
        out.put("words addr=").hex(address + 4 * first).put(" values=");
        for (uint32_t i = first; i < count && i < first + WORDS_PER_LINE; ++i) {
          if (i != first) out.put(',');
          out.hex(load_le32(address + 4 * i));
        }
        out.end();
      }
    } else if (p[0] == 'c' && p[1] == 'r' && p[2] == 'c' && p[3] == '=') {
      p += 4;
      uint32_t address = parse_hex(p);
      uint32_t length = *p == ':' ? (++p, parse_hex(p)) : 0;
      const uint8_t *range = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
      out.put("crc-range addr=").hex(address).put(" len=").hex(length);
      out.put(" crc=").hex(file_crc(range, length, NO_CHECKSUM_WORD)).end();
    }
    while (*p && *p != ' ') ++p;
    while (*p == ' ') ++p;
  }
}

// In HYP mode: the HYP configuration the image left (its stub resets HCR,
// HCPTR, HSTR and HSCTLR, keeps the low five bits of HDCR, makes VPIDR and
// VMPIDR show MIDR and MPIDR and clears bits of SCTLR), and SPSR_hyp as the
// kernel found it: the mode and masks of the image's code at its hypervisor
// call into the kernel's entry.
void report_hyp_registers(line &out, uint32_t spsr) {
  uint32_t hcr, hcptr, hstr, hdcr, vpidr, vmpidr, midr, mpidr;
  asm volatile(
      "mrc p15, 4, %0, c1, c1, 0\n\t"
      "mrc p15, 4, %1, c1, c1, 2\n\t"
      "mrc p15, 4, %2, c1, c1, 3\n\t"
      "mrc p15, 4, %3, c1, c1, 1\n\t"
      "mrc p15, 4, %4, c0, c0, 0\n\t"
      "mrc p15, 4, %5, c0, c0, 5\n\t"
      "mrc p15, 0, %6, c0, c0, 0\n\t"
      "mrc p15, 0, %7, c0, c0, 5"
      : "=r"(hcr), "=r"(hcptr), "=r"(hstr), "=r"(hdcr), "=r"(vpidr), "=r"(vmpidr), "=r"(midr), "=r"(mpidr));
  out.put("hyp hcr=").hex(hcr).put(" hcptr=").hex(hcptr).put(" hstr=").hex(hstr).put(" hdcr=").hex(hdcr).end();
  out.put("hyp vpidr=").hex(vpidr).put(" midr=").hex(midr).put(" vmpidr=").hex(vmpidr).put(" mpidr=").hex(mpidr).end();
  uint32_t sctlr;
  asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(sctlr));
  out.put("hyp spsr=").hex(spsr).put(" sctlr=").hex(sctlr).end();
}

// In HYP mode on a processor with the GIC system-register interface
// (ID_PFR1 bits 31-28): ICC_HSRE and ICH_HCR as the image's HYP stub left
// them.
void report_hyp_gic_registers(line &out) {
  uint32_t pfr1;
  asm volatile("mrc p15, 0, %0, c0, c1, 1" : "=r"(pfr1));
  if ((pfr1 >> 28) == 0) return;
  uint32_t hsre, ich_hcr;
  asm volatile(
      "mrc p15, 4, %0, c12, c9, 5\n\t"
      "mrc p15, 4, %1, c12, c11, 0"
      : "=r"(hsre), "=r"(ich_hcr));
  out.put("hyp icc_hsre=").hex(hsre).put(" ich_hcr=").hex(ich_hcr).end();
}

}  // namespace

extern "C" [[noreturn]] void kernel_main(const uint32_t *entry) {
  const uint32_t r0 = entry[0], r1 = entry[1], r2 = entry[2];
  const uint32_t cpsr = entry[3], ctrl = entry[4], self = entry[5];
  // entry[6] and entry[7]: the virtual counter at the first instruction;
  // entry[8]: SPSR_hyp in HYP mode.
  line out;
  bool pass = true;

  out.put("orvik-test-kernel").end();
  out.put("r0=").hex(r0).put(" r1=").hex(r1).put(" r2=").hex(r2).end();
  out.put("cpsr=").hex(cpsr).put(" mode=").put(mode_name(cpsr & 0x1f));
  out.put(" irq=").put(cpsr & 0x80 ? "masked" : "open").put(" fiq=").put(cpsr & 0x40 ? "masked" : "open");
  out.put(" abort=").put(cpsr & 0x100 ? "masked" : "open").end();
  out.put("ctrl=").hex(ctrl).put(" mmu=").put(ctrl & 1 ? "on" : "off").put(" dcache=").put(ctrl & 4 ? "on" : "off");
  out.put(" icache=").put(ctrl & 0x1000 ? "on" : "off").end();
  out.put("entry=").hex(self).end();
  uint32_t counter_frequency;
  asm volatile("mrc p15, 0, %0, c14, c0, 0" : "=r"(counter_frequency));  // CNTFRQ
  out.put("entry_count=").hex64(uint64_t{entry[7]} << 32 | entry[6]).put(" counter_frequency=").dec(counter_frequency).end();
  // The PL1 translation control as the image left it (readable in HYP
  // mode too): the format and split of the map it turned on.
  uint32_t ttbcr;
  asm volatile("mrc p15, 0, %0, c2, c0, 2" : "=r"(ttbcr));
  out.put("ttbcr=").hex(ttbcr).end();
  if ((cpsr & 0x1f) == 0x1a) report_hyp_registers(out, entry[8]), report_hyp_gic_registers(out);

  if (r0 != 0) out.put("fail: r0 is not 0").end(), pass = false;
  if (ctrl & 1) out.put("fail: the MMU is on").end(), pass = false;
  if (ctrl & 4) out.put("fail: the data cache is on").end(), pass = false;

  const uint8_t *file = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(self));
  const uint32_t size = load_le32(kernel_header + 4), stored = load_le32(kernel_header + 8);
  const uint32_t checksum_offset = static_cast<uint32_t>(kernel_header + 8 - file);
  const uint32_t crc = file_crc(file, size, checksum_offset);
  out.put("size=").hex(size).put(" crc=").hex(crc).put(crc == stored ? " crc-ok" : " crc-bad").end();
  if (crc != stored) pass = false;

  tree_reader tree;
  uefi_tables uefi;
  initrd_range initrd;
  pci_host pci;
  if (tree.open(r2)) {
    out.put("dt=").hex(r2).put(" size=").hex(tree.total).end();
    if (!report_tree(out, tree, uefi, initrd, pci)) out.put("dt-walk=malformed").end();
    if (uefi.any) {
      report_uefi(out, uefi);
      report_image_copies(out, uefi);
      report_pci(out, pci);
    }
  } else {
    out.put("dt=none").end();
  }

  report_flat_map(out, self);
  report_requested_ranges(out, initrd);

  out.put("result=").put(pass ? "pass" : "fail").end();
  exit_qemu(pass ? 0 : 1);
}
