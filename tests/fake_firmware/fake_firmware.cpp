#include "tests/fake_firmware/fake_firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <type_traits>

#if defined(ORVIK_HOST_TEST)
#include <sys/mman.h>
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
// Without this, poison() and unpoison() do nothing and stray accesses inside the window go
// unnoticed. The two conditions are nested because a compiler that lacks __has_feature could not
// parse its use in the same directive.
#define FAKE_WITH_ASAN 1
#endif
#endif

namespace fake {
namespace {

// UEFI services are plain function pointers, most of them with no argument that could carry an
// object, so they find their state here. The constructor sets it and the destructor clears it.
FakeFirmware *the_firmware = nullptr;

// Not zero, so that a program which reads memory before setting it does not get convenient zeros.
constexpr uint8_t fill_new = 0xa5;
// Makes use after free visible as changed data even in a build without AddressSanitizer.
constexpr uint8_t fill_freed = 0xdf;
// Fills the gap between the end of a descriptor and the stride, so a reader that steps by the size
// of the struct meets garbage.
constexpr uint8_t fill_descriptor_tail = 0x5a;
// Poisoned bytes kept free behind each arena block, after its size is rounded up to 8: a block of
// 5 bytes occupies 8 + 16 = 24.
constexpr uint32_t red_zone = 16;
// The array of this size lies inside Tables and cannot grow. When it is full,
// InstallConfigurationTable returns an error and add_configuration_table() aborts.
constexpr uint32_t max_configuration_tables = 64;
// Kept as 64 bits so that page counts multiplied by it are computed in 64 bits.
constexpr uint64_t page = EFI_PAGE_SIZE;
// The arena's first bytes stay unused, so that a run past the highest pages
// meets poisoned memory rather than the firmware's tables.
constexpr uint32_t arena_guard = 0x10000;

void poison(uint64_t start, uint64_t end) {
#if defined(FAKE_WITH_ASAN)
  // A memory map may describe addresses that have no host memory behind them, so the range is cut
  // to the window first. A range wholly outside ends with start >= end and is skipped, which also
  // keeps the length from wrapping.
  start = std::max<uint64_t>(start, ram_start);
  end = std::min<uint64_t>(end, window_end);
  if (start < end) ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(start), end - start);
#else
  (void)start;
  (void)end;
#endif
}

void unpoison(uint64_t start, uint64_t end) {
#if defined(FAKE_WITH_ASAN)
  start = std::max<uint64_t>(start, ram_start);
  end = std::min<uint64_t>(end, window_end);
  if (start < end) ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(start), end - start);
#else
  (void)start;
  (void)end;
#endif
}

// Fills the part of [start, end) that lies in the window.
void fill(uint64_t start, uint64_t end, uint8_t value) {
  start = std::max<uint64_t>(start, ram_start);
  end = std::min<uint64_t>(end, window_end);
  if (start < end) std::memset(reinterpret_cast<void *>(start), value, end - start);
}

// The window of host memory that stands for RAM, mapped once per process.
void ensure_window() {
  // The mapping is never undone, so later FakeFirmware objects in the same process reuse it.
  static bool ready = false;
  if (ready) return;
#if defined(ORVIK_HOST_TEST)
  // The address is fixed because the numbers in the memory map and the arena are used directly as
  // host pointers, and the arena stores its addresses in 32 bits.
  void *want = reinterpret_cast<void *>(uintptr_t{ram_start});
  void *got = mmap(want, window_end - ram_start, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  // MAP_FIXED_NOREPLACE fails rather than overwrite an existing mapping, but a kernel that does
  // not know the flag treats the address as a hint and may map elsewhere. Comparing with the
  // wanted address catches both cases.
  if (got != want) {
    std::fprintf(stderr, "fake firmware: cannot map the RAM window at 0x%x\n", static_cast<unsigned>(ram_start));
    std::abort();
  }
#endif
  // Everything starts out inaccessible; only what an allocation hands out is opened.
  poison(ram_start, window_end);
  ready = true;
}

uint64_t as_int(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Comparing bytes works because the fields of an EFI_GUID, 4 + 2 + 2 + 8 bytes, leave no padding.
bool same_guid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Gives std::map an ordered key for a GUID. The length is passed explicitly because the 16 bytes
// may contain zeros.
std::string guid_key(const EFI_GUID &guid) { return std::string(reinterpret_cast<const char *>(&guid), 16); }

// The reflected CRC-32 that UEFI table headers use, worked out bit by bit with no table. No data
// at all gives 0.
uint32_t crc32_of(const void *data, size_t size) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= p[i];
    // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Tells begin() at which stage a call is allowed. boot_after_exit marks the services that may
// still follow a failed ExitBootServices; runtime and protocol are accepted at any stage.
enum class Kind { boot, boot_after_exit, runtime, console_out, console_in, protocol };

}  // namespace

// The state behind the tables. Services reach it through impl() and the public methods through
// impl_; the reference back to the owner gives access to the clock, the map key and the
// violations.
struct FakeFirmware::Impl {
  FakeFirmware &fw;

  // The system table and the protocols point at other members of this struct, so it must not move
  // once the constructor has linked them.
  struct Tables {
    EFI_SYSTEM_TABLE system;
    EFI_BOOT_SERVICES boot;
    EFI_RUNTIME_SERVICES runtime;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
    SIMPLE_TEXT_OUTPUT_MODE con_out_mode;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in;
    EFI_LOADED_IMAGE_PROTOCOL loaded_image;
    CHAR16 vendor[32];
    EFI_CONFIGURATION_TABLE configuration[max_configuration_tables];
  };
  Tables *tables = nullptr;

  // size is the number of bytes asked for, before rounding. program separates pool blocks of the
  // program under test, which FreePool accepts and the ledger lists, from the firmware's own
  // objects.
  struct Block {
    uint32_t size;
    bool program;
    EFI_MEMORY_TYPE type;
  };
  std::map<uint32_t, Block> arena;  // by address

  // Kept in address order, since retype() merges only neighbours in the list. The arena is not in
  // here; memory_map() adds it.
  std::vector<Region> map;
  struct Run {
    uint64_t pages;
    EFI_MEMORY_TYPE type;
  };
  // The type in the map cannot tell who took a page. Only AllocatePages adds a run here, so pages
  // placed by take_pages() are neither freeable nor in the ledger.
  std::map<uint64_t, Run> page_runs;  // the program's pages, disjoint

  // deadline is a clock value that counts only while armed is set; a period of 0 means that the
  // timer fires once.
  struct Event {
    uint32_t type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY notify;
    void *context;
    bool signaled = false;
    bool armed = false;
    uint64_t deadline = 0;
    uint64_t period = 0;
    bool program = true;
  };
  std::map<EFI_EVENT, Event> events;
  // Each key with the clock value at which it becomes readable, sorted by that value, so the front
  // is always the next one.
  std::deque<std::pair<uint64_t, EFI_INPUT_KEY>> keys;

  std::map<std::pair<std::u16string, std::string>, Variable> variables;

  struct Handle {
    std::vector<std::pair<EFI_GUID, void *>> protocols;
  };
  std::map<EFI_HANDLE, Handle> handles;
  // The map above sorts by address; this list keeps the order of creation, which the locate
  // services use for their results.
  std::vector<EFI_HANDLE> handle_order;

  // With any set, nth counts all logged calls, otherwise only those of service. Both count from 0.
  struct Injection {
    bool any;
    std::string service;
    size_t nth;
    EFI_STATUS status;
  };
  std::vector<Injection> injections;
  // Log indexes of calls that have begun and not finished. It is a stack because an event's notify
  // function can call services while another service is still running.
  std::vector<size_t> open_calls;
  std::map<std::string, size_t> per_service_count;

  EFI_TPL tpl = TPL_APPLICATION;
  uint64_t monotonic = 0;
  bool virtual_map_set = false;

  explicit Impl(FakeFirmware &owner) : fw(owner) {}

  // --- the arena ---------------------------------------------------------

  uint32_t arena_take(uint32_t size, bool program, EFI_MEMORY_TYPE type) {
    // First fit in address order: the cursor moves past each block until the gap in front of the
    // next one is large enough. The result is 0 when nothing fits. A size of 0 still takes the red
    // zone, so such a block gets an address of its own.
    const uint64_t need = (uint64_t{size} + 7) / 8 * 8 + red_zone;
    uint64_t cursor = arena_start + arena_guard;
    for (const auto &[address, block] : arena) {
      if (address >= cursor + need) break;
      // The same rounding as in need, so the next block starts behind this one's red zone on a
      // multiple of 8.
      cursor = std::max<uint64_t>(cursor, address + (uint64_t{block.size} + 7) / 8 * 8 + red_zone);
    }
    if (cursor + need > window_end) return 0;
    const uint32_t address = static_cast<uint32_t>(cursor);
    arena[address] = Block{size, program, type};
    // Only the bytes asked for are opened. In a block of 5 bytes, an access to byte 5 is already
    // reported.
    unpoison(address, address + uint64_t{size});
    return address;
  }

  // The address must be that of a live block, since the lookup is not checked here; free_pool()
  // makes that check before it calls.
  void arena_give(uint32_t address) {
    auto it = arena.find(address);
    // The fill has to come before the poisoning, because a write to poisoned memory would itself
    // be reported.
    fill(address, address + uint64_t{it->second.size}, fill_freed);
    poison(address, address + uint64_t{it->second.size});
    arena.erase(it);
  }

  // --- the memory map ------------------------------------------------------

  static uint64_t end_of(const Region &r) { return r.start + r.pages * page; }

  // Gives [start, end) the type `type`, splitting descriptors at the ends.
  void retype(uint64_t start, uint64_t end, uint32_t type) {
    // Builds a new list in which each overlapped region is cut into up to three parts. Retyping
    // 0x2000-0x3000 in a region 0x1000-0x5000 leaves 0x1000-0x2000, 0x2000-0x3000 and
    // 0x3000-0x5000. Both ends must be page-aligned, as the divisions drop any remainder, and
    // addresses that no region covers are not added.
    std::vector<Region> out;
    for (const Region &r : map) {
      const uint64_t rs = r.start, re = end_of(r);
      if (re <= start || rs >= end) {
        out.push_back(r);
        continue;
      }
      // The front part keeps its virtual start because its physical start does not move; the other
      // parts get 0.
      if (rs < start) out.push_back(Region{r.type, rs, (start - rs) / page, r.attribute, r.virtual_start});
      const uint64_t ms = std::max(rs, start), me = std::min(re, end);
      out.push_back(Region{type, ms, (me - ms) / page, r.attribute, 0});
      if (re > end) out.push_back(Region{r.type, end, (re - end) / page, r.attribute, 0});
    }
    map.clear();
    for (const Region &r : out) {
      // Joins neighbours that now agree in type and attribute. Without this, each allocation and
      // its release would leave the map with more descriptors than before.
      if (!map.empty()) {
        Region &last = map.back();
        if (last.type == r.type && last.attribute == r.attribute && end_of(last) == r.start) {
          last.pages += r.pages;
          continue;
        }
      }
      map.push_back(r);
    }
    // A key fetched before this change no longer passes ExitBootServices.
    ++fw.map_key_;
  }

  const Region *conventional_holding(uint64_t start, uint64_t end) const {
    // The range has to fit in a single descriptor; two adjacent free regions with different
    // attributes do not count as one.
    for (const Region &r : map) {
      if (r.type == EfiConventionalMemory && r.start <= start && end <= end_of(r)) return &r;
    }
    return nullptr;
  }

  // The highest page-aligned start of `bytes` of conventional memory inside
  // the window whose end does not pass `limit`; 0 when none.
  uint64_t highest_fit(uint64_t bytes, uint64_t limit) const {
    uint64_t best = 0;
    for (const Region &r : map) {
      if (r.type != EfiConventionalMemory) continue;
      const uint64_t bottom = std::max<uint64_t>(r.start, ram_start);
      // The end comes from the limit as well, so the limit must be page-aligned for the result to
      // be.
      const uint64_t top = std::min<uint64_t>({end_of(r), uint64_t{page_area_end}, limit});
      // The order of the tests matters: top - bottom is unsigned and would wrap if the limit lay
      // below the region.
      if (top <= bottom || top - bottom < bytes) continue;
      // Memory is handed out from the top down: a top of 0x200000 and 0x3000 bytes give 0x1fd000.
      best = std::max(best, top - bytes);
    }
    return best;
  }

  bool pages_owned(uint64_t start, uint64_t end) const {
    // Walks the runs in address order and moves the cursor to the end of each; a gap before the
    // end means that some page is not owned. With runs 0x1000-0x3000 and 0x3000-0x4000, the range
    // 0x2000-0x4000 moves the cursor from 0x2000 to 0x3000 to 0x4000 and passes.
    uint64_t cursor = start;
    auto it = page_runs.upper_bound(cursor);
    // upper_bound() finds the first run that starts after the cursor, so the one before it may be
    // the run that covers the start.
    if (it != page_runs.begin()) --it;
    for (; it != page_runs.end() && cursor < end; ++it) {
      const uint64_t rs = it->first, re = rs + it->second.pages * page;
      if (re <= cursor) continue;
      if (rs > cursor) return false;
      cursor = re;
    }
    return cursor >= end;
  }

  void own_pages(uint64_t start, uint64_t end, EFI_MEMORY_TYPE type) {
    // The caller must have taken the range from free memory, which keeps the runs disjoint.
    // Adjacent runs are not joined here; ledger() does that for its report.
    page_runs[start] = Run{(end - start) / page, type};
  }

  void disown_pages(uint64_t start, uint64_t end) {
    // Runs are cut at both ends of the range, so freeing the middle of one leaves two. The remains
    // wait in keep until the walk is over, so the loop does not meet its own insertions.
    std::vector<std::pair<uint64_t, Run>> keep;
    for (auto it = page_runs.begin(); it != page_runs.end();) {
      const uint64_t rs = it->first, re = rs + it->second.pages * page;
      if (re <= start || rs >= end) {
        ++it;
        continue;
      }
      if (rs < start) keep.push_back({rs, Run{(start - rs) / page, it->second.type}});
      if (re > end) keep.push_back({end, Run{(re - end) / page, it->second.type}});
      it = page_runs.erase(it);
    }
    for (auto &k : keep) page_runs[k.first] = k.second;
  }

  // --- events --------------------------------------------------------------

  bool key_ready() const { return !keys.empty() && keys.front().first <= fw.now_; }

  // Signals each armed event whose deadline has come. It runs when the clock moves and before
  // events are waited on or checked.
  void fire_due() {
    for (auto &[handle, e] : events) {
      if (!e.armed || e.deadline > fw.now_) continue;
      e.signaled = true;
      // The deadline jumps past the present, so several missed periods give one signal: period 10,
      // deadline 10 and time 35 lead to a next deadline of 40.
      if (e.period != 0) {
        while (e.deadline <= fw.now_) e.deadline += e.period;
      } else {
        e.armed = false;
      }
      // The timer is already rearmed or disarmed here, so a notify function that calls services
      // leading back into fire_due() does not fire the same deadline twice.
      if ((e.type & EVT_NOTIFY_SIGNAL) && e.notify) e.notify(handle, e.context);
    }
  }

  bool signaled(EFI_EVENT event) {
    // WaitForKey has no entry in events, where at() would throw; its state follows from the key
    // queue.
    if (event == fw.wait_for_key_) return key_ready();
    return events.at(event).signaled;
  }

  // --- handles ---------------------------------------------------------------

  Handle *find_handle(EFI_HANDLE h) {
    auto it = handles.find(h);
    return it == handles.end() ? nullptr : &it->second;
  }

  static void *find_protocol(const Handle &h, const EFI_GUID &guid) {
    for (const auto &[g, iface] : h.protocols) {
      if (same_guid(g, guid)) return iface;
    }
    return nullptr;
  }

  // Needed next to find_protocol() because a protocol may be installed with a null interface,
  // which that function's result cannot tell from a missing one.
  static bool has_protocol(const Handle &h, const EFI_GUID &guid) {
    for (const auto &[g, iface] : h.protocols) {
      if (same_guid(g, guid)) return true;
    }
    return false;
  }

  // --- calls -----------------------------------------------------------------

  bool begin(Kind kind, const char *service, std::vector<uint64_t> args, EFI_STATUS *status) {
    // Calling at the wrong stage is recorded as a violation but does not stop the call. After a
    // failed exit, GetMemoryMap and ExitBootServices stay free of violations so that a program can
    // fetch a new key and try again.
    if (fw.exited_ && kind != Kind::runtime && kind != Kind::protocol) {
      fw.violation(std::string(service) + " called after ExitBootServices succeeded");
    } else if (fw.exit_attempted_ && !fw.exited_ &&
               (kind == Kind::boot || kind == Kind::console_out || kind == Kind::console_in)) {
      fw.violation(std::string(service) + " called after a failed ExitBootServices");
    }
    // True means that the call was failed by injection: the caller must return *status at once and
    // must not call finish().
    return fw.call(service, std::move(args), status);
  }

  void update_configuration_count() {
    // The count lies inside the part of the system table that its CRC covers, so the checksums are
    // renewed with it.
    tables->system.NumberOfTableEntries = configuration_count;
    fw.update_crcs();
  }
  uint32_t configuration_count = 0;
};

namespace {

// Several services return no status, so a call with no live object cannot be answered with an
// error and ends the process.
FakeFirmware &fw() {
  if (!the_firmware) {
    std::fprintf(stderr, "fake firmware: a service was called with no firmware alive\n");
    std::abort();
  }
  return *the_firmware;
}

FakeFirmware::Impl &impl() { return fw().impl(); }

// Declares a variable and may return, so it belongs at the top of a service that returns
// EFI_STATUS. The arguments are evaluated before any parameter check, which is why pointers read
// here are guarded, as in memory ? *memory : 0.
#define BEGIN(kind, name, ...)                                   \
  EFI_STATUS injected_status;                                    \
  if (impl().begin(kind, name, {__VA_ARGS__}, &injected_status)) \
  return injected_status

// Returns after BEGIN go through here. A plain return would leave the call on the open_calls
// stack, and the next finish() would write its status into the wrong log entry.
EFI_STATUS done(EFI_STATUS status) { return fw().finish(status); }

// --- boot services: memory -------------------------------------------------

EFI_TPL EFIAPI raise_tpl(EFI_TPL new_tpl) {
  EFI_STATUS ignored;
  impl().begin(Kind::boot, "RaiseTPL", {new_tpl}, &ignored);
  const EFI_TPL old = impl().tpl;
  impl().tpl = new_tpl;
  fw().finish(EFI_SUCCESS);
  return old;
}

VOID EFIAPI restore_tpl(EFI_TPL old_tpl) {
  EFI_STATUS ignored;
  impl().begin(Kind::boot, "RestoreTPL", {old_tpl}, &ignored);
  impl().tpl = old_tpl;
  fw().finish(EFI_SUCCESS);
}

bool valid_memory_type(uint32_t type) {
  // EfiConventionalMemory means free memory and so cannot be asked for. UEFI sets aside the values
  // from 0x70000000 up for vendors and operating system loaders.
  return (type < EfiMaxMemoryType && type != EfiConventionalMemory) || type >= 0x70000000u;
}

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS *memory) {
  BEGIN(Kind::boot, "AllocatePages", type, memory_type, pages, memory ? *memory : 0, as_int(memory));
  auto &m = impl();
  if (!memory || !valid_memory_type(memory_type) || type > AllocateAddress || pages == 0)
    return done(EFI_INVALID_PARAMETER);
  const uint64_t bytes = uint64_t{pages} * page;
  uint64_t start = 0;
  if (type == AllocateAddress) {
    start = *memory;
    // A misaligned address and a range that is not free give the same status.
    if (start % page != 0 || !m.conventional_holding(start, start + bytes)) return done(EFI_NOT_FOUND);
  } else {
    uint64_t limit = UINT64_MAX;
    // *memory is the highest address that may be used, while limit is an exclusive end, rounded
    // down to a page: 0x1fffff gives 0x200000 and 0x1ffffe gives 0x1ff000. The largest value is
    // handled apart because adding 1 would wrap to 0.
    if (type == AllocateMaxAddress) limit = *memory == UINT64_MAX ? UINT64_MAX & ~(page - 1) : (*memory + 1) & ~(page - 1);
    start = m.highest_fit(bytes, limit);
    if (start == 0) return done(type == AllocateAnyPages ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND);
  }
  m.retype(start, start + bytes, memory_type);
  m.own_pages(start, start + bytes, memory_type);
  // Opening the pages comes before filling them, as the fill would otherwise hit poisoned memory.
  unpoison(start, start + bytes);
  fill(start, start + bytes, fill_new);
  *memory = start;
  // Must precede done(), which takes the call off the stack that note_result() writes through.
  fw().note_result(start);
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  BEGIN(Kind::boot, "FreePages", memory, pages);
  auto &m = impl();
  const uint64_t end = memory + uint64_t{pages} * page;
  if (memory % page != 0 || pages == 0) {
    fw().violation("FreePages with an unaligned address or no pages");
    return done(EFI_INVALID_PARAMETER);
  }
  // The range may be part of one allocation or span several, as long as each page in it belongs to
  // the program.
  if (!m.pages_owned(memory, end)) {
    char text[96];
    std::snprintf(text, sizeof text, "FreePages of 0x%llx, %u pages, not all allocated",
                  static_cast<unsigned long long>(memory), static_cast<unsigned>(pages));
    fw().violation(text);
    return done(EFI_NOT_FOUND);
  }
  m.disown_pages(memory, end);
  m.retype(memory, end, EfiConventionalMemory);
  // Filled while the pages are still accessible, then closed.
  fill(memory, end, fill_freed);
  poison(memory, end);
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                                 UINTN *descriptor_size, UINT32 *descriptor_version) {
  BEGIN(Kind::boot_after_exit, "GetMemoryMap", map_size ? *map_size : 0, as_int(map), as_int(map_key),
        as_int(descriptor_size), as_int(descriptor_version));
  if (!map_size) return done(EFI_INVALID_PARAMETER);
  // A snapshot with the arena's region appended, so needed includes that descriptor.
  const std::vector<Region> regions = fw().memory_map();
  const uint32_t stride = fw().descriptor_size();
  const uint64_t needed = uint64_t{stride} * regions.size();
  // Set before the size check, so a first call with a size of 0 learns the stride and version
  // together with the size it needs.
  if (descriptor_size) *descriptor_size = stride;
  if (descriptor_version) *descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*map_size < needed) {
    *map_size = static_cast<UINTN>(needed);
    return done(EFI_BUFFER_TOO_SMALL);
  }
  // Checked only after the size, so that asking for the size with a null map gives
  // EFI_BUFFER_TOO_SMALL.
  if (!map) return done(EFI_INVALID_PARAMETER);
  uint8_t *out = reinterpret_cast<uint8_t *>(map);
  for (const Region &r : regions) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = r.type;
    d.PhysicalStart = r.start;
    d.VirtualStart = r.virtual_start;
    d.NumberOfPages = r.pages;
    d.Attribute = r.attribute;
    std::memcpy(out, &d, sizeof d);
    if (stride > sizeof d) std::memset(out + sizeof d, fill_descriptor_tail, stride - sizeof d);
    out += stride;
  }
  *map_size = static_cast<UINTN>(needed + fw().map_size_excess());
  // The key is written only on success, together with the map it belongs to.
  if (map_key) *map_key = fw().map_key();
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  BEGIN(Kind::boot, "AllocatePool", type, size, as_int(buffer));
  if (!buffer || !valid_memory_type(type)) return done(EFI_INVALID_PARAMETER);
  const uint32_t address = impl().arena_take(size, true, type);
  if (address == 0) return done(EFI_OUT_OF_RESOURCES);
  fill(address, address + uint64_t{size}, fill_new);
  // The arena appears in the map as one fixed region, so no descriptor changes. The key changes
  // all the same, and one fetched earlier is out of date.
  fw().change_map_key();
  *buffer = reinterpret_cast<void *>(uintptr_t{address});
  fw().note_result(address);
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI free_pool(VOID *buffer) {
  BEGIN(Kind::boot, "FreePool", as_int(buffer));
  auto &m = impl();
  const uint64_t address = as_int(buffer);
  // The bound is tested before the address is narrowed to 32 bits; otherwise a high host pointer
  // could be cut down to the address of a real block.
  auto it = address < window_end ? m.arena.find(static_cast<uint32_t>(address)) : m.arena.end();
  // The firmware's own objects live in the same arena but are refused here, as is a pointer into
  // the middle of a block.
  if (it == m.arena.end() || !it->second.program) {
    char text[80];
    std::snprintf(text, sizeof text, "FreePool of 0x%llx, which is no pool block",
                  static_cast<unsigned long long>(address));
    fw().violation(text);
    return done(EFI_INVALID_PARAMETER);
  }
  m.arena_give(static_cast<uint32_t>(address));
  fw().change_map_key();
  return done(EFI_SUCCESS);
}

// --- boot services: events ---------------------------------------------------

EFI_STATUS create_event_common(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                               EFI_EVENT *event) {
  // Returns a bare status, because the two services that share it wrap it in done() themselves.
  if (!event) return EFI_INVALID_PARAMETER;
  // The notify function and its level matter only when one of the notify flags is set; a plain
  // timer may pass null.
  if ((type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) &&
      (!notify || (notify_tpl != TPL_APPLICATION && notify_tpl != TPL_CALLBACK && notify_tpl != TPL_NOTIFY)))
    return EFI_INVALID_PARAMETER;
  // The block's address serves as the event's identity. CloseEvent removes the entry but does not
  // give the block back, so a closed event's address is not used again and a stale handle is
  // recognised as unknown.
  EFI_EVENT handle = fw().firmware_data(16);
  FakeFirmware::Impl::Event e{};
  e.type = type;
  e.tpl = notify_tpl;
  e.notify = notify;
  e.context = const_cast<VOID *>(context);
  impl().events[handle] = e;
  *event = handle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI create_event(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, VOID *context,
                               EFI_EVENT *event) {
  BEGIN(Kind::boot, "CreateEvent", type, notify_tpl, as_int(reinterpret_cast<void *>(notify)), as_int(context),
        as_int(event));
  return done(create_event_common(type, notify_tpl, notify, context, event));
}

EFI_STATUS EFIAPI create_event_ex(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                                  const EFI_GUID *group, EFI_EVENT *event) {
  BEGIN(Kind::boot, "CreateEventEx", type, notify_tpl, as_int(reinterpret_cast<void *>(notify)),
        as_int(context), as_int(group), as_int(event));
  return done(create_event_common(type, notify_tpl, notify, context, event));
}

// Gives null for an unknown event and also for WaitForKey, which callers therefore test for first
// where they accept it.
FakeFirmware::Impl::Event *program_event(EFI_EVENT event) {
  auto &events = impl().events;
  auto it = events.find(event);
  return it == events.end() ? nullptr : &it->second;
}

EFI_STATUS EFIAPI set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time) {
  BEGIN(Kind::boot, "SetTimer", as_int(event), type, trigger_time);
  auto *e = program_event(event);
  if (!e || !(e->type & EVT_TIMER) || type > TimerRelative) return done(EFI_INVALID_PARAMETER);
  // Cancelling only disarms the timer; a signal already set stays until it is consumed.
  e->armed = type != TimerCancel;
  e->period = type == TimerPeriodic ? trigger_time : 0;
  // Counted from now for both kinds: at time 100 a periodic delay of 50 fires at 150, then at 200.
  e->deadline = fw().now() + trigger_time;
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI wait_for_event(UINTN count, EFI_EVENT *event, UINTN *index) {
  // The argument list depends on the number of events, so it is built by hand instead of with
  // BEGIN. At most eight events are logged.
  std::vector<uint64_t> args{count, as_int(index)};
  for (UINTN i = 0; event && i < count && i < 8; ++i) args.push_back(as_int(event[i]));
  EFI_STATUS injected_status;
  if (impl().begin(Kind::boot, "WaitForEvent", args, &injected_status)) return injected_status;
  auto &m = impl();
  if (count == 0 || !event || !index) return done(EFI_INVALID_PARAMETER);
  // All entries are checked before the wait starts, so a bad one is reported without consuming a
  // signal from another. *index names the offender.
  for (UINTN i = 0; i < count; ++i) {
    if (event[i] == fw().wait_for_key_event()) continue;
    auto *e = program_event(event[i]);
    if (!e) {
      fw().violation("WaitForEvent on an unknown event");
      *index = i;
      return done(EFI_INVALID_PARAMETER);
    }
    if (e->type & EVT_NOTIFY_SIGNAL) {
      *index = i;
      return done(EFI_INVALID_PARAMETER);
    }
  }
  // Each round fires due timers and returns the first signalled event in array order. If there is
  // none, the clock jumps to the next moment at which something can happen, so a long timeout
  // costs no real time.
  for (;;) {
    m.fire_due();
    for (UINTN i = 0; i < count; ++i) {
      if (m.signaled(event[i])) {
        // A successful wait uses up an event's signal. WaitForKey is different: it stays signalled
        // until ReadKeyStroke has taken the key.
        if (event[i] != fw().wait_for_key_event()) program_event(event[i])->signaled = false;
        *index = i;
        return done(EFI_SUCCESS);
      }
    }
    // Finds the earliest moment among the awaited events: a timer due at 500 and a key at 300 give
    // 300.
    uint64_t next = UINT64_MAX;
    for (UINTN i = 0; i < count; ++i) {
      if (event[i] == fw().wait_for_key_event()) {
        if (!m.keys.empty()) next = std::min(next, m.keys.front().first);
      } else if (auto *e = program_event(event[i]); e->armed) {
        next = std::min(next, e->deadline);
      }
    }
    // No awaited timer is armed and no key is queued, so the loop would never end.
    if (next == UINT64_MAX) {
      fw().violation("WaitForEvent on events that can never be signalled");
      return done(EFI_UNSUPPORTED);
    }
    // Deadlines and keys already due were dealt with above, so the subtraction does not wrap.
    fw().advance_clock(next - fw().now());
  }
}

EFI_STATUS EFIAPI signal_event(EFI_EVENT event) {
  BEGIN(Kind::boot, "SignalEvent", as_int(event));
  auto *e = program_event(event);
  if (!e) return done(EFI_INVALID_PARAMETER);
  e->signaled = true;
  // The notify function runs inside this call, so the services it uses appear in the log after
  // SignalEvent, and SignalEvent's own status is filled in last.
  if ((e->type & EVT_NOTIFY_SIGNAL) && e->notify) e->notify(event, e->context);
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI close_event(EFI_EVENT event) {
  BEGIN(Kind::boot, "CloseEvent", as_int(event));
  auto &m = impl();
  auto it = m.events.find(event);
  if (it == m.events.end()) {
    fw().violation(event == fw().wait_for_key_event() ? "CloseEvent on the firmware's WaitForKey"
                                                       : "CloseEvent on an unknown event");
    return done(EFI_INVALID_PARAMETER);
  }
  m.events.erase(it);
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI check_event(EFI_EVENT event) {
  BEGIN(Kind::boot, "CheckEvent", as_int(event));
  auto &m = impl();
  // Timers are brought up to date first, so a deadline that has just been reached counts.
  m.fire_due();
  if (event == fw().wait_for_key_event()) return done(m.key_ready() ? EFI_SUCCESS : EFI_NOT_READY);
  auto *e = program_event(event);
  if (!e || (e->type & EVT_NOTIFY_SIGNAL)) return done(EFI_INVALID_PARAMETER);
  if (!e->signaled) return done(EFI_NOT_READY);
  // A successful check uses up the signal; the next one gives EFI_NOT_READY until the event is
  // signalled again.
  e->signaled = false;
  return done(EFI_SUCCESS);
}

// --- boot services: protocols and handles ----------------------------------

EFI_STATUS EFIAPI install_protocol_interface(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                             EFI_INTERFACE_TYPE type, VOID *interface) {
  BEGIN(Kind::boot, "InstallProtocolInterface", as_int(handle), as_int(protocol), type, as_int(interface));
  if (!handle || !protocol || type != EFI_NATIVE_INTERFACE) return done(EFI_INVALID_PARAMETER);
  auto &m = impl();
  // A null handle asks for a new one, which is written back to the caller even if it ignores the
  // protocol's details.
  if (*handle == nullptr) {
    *handle = fw().new_handle();
  } else if (!m.find_handle(*handle)) {
    return done(EFI_INVALID_PARAMETER);
  }
  // The service refuses a second interface for the same GUID, whereas install_protocol() below
  // would replace the first.
  if (m.has_protocol(*m.find_handle(*handle), *protocol)) return done(EFI_INVALID_PARAMETER);
  fw().install_protocol(*handle, *protocol, interface);
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI uninstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *interface) {
  BEGIN(Kind::boot, "UninstallProtocolInterface", as_int(handle), as_int(protocol), as_int(interface));
  auto &m = impl();
  auto *h = m.find_handle(handle);
  if (!h || !protocol) return done(EFI_INVALID_PARAMETER);
  // Presence is tested first because a missing protocol reads as null and would match a null
  // interface argument.
  if (!m.has_protocol(*h, *protocol) || m.find_protocol(*h, *protocol) != interface) return done(EFI_NOT_FOUND);
  fw().remove_protocol(handle, *protocol);
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI reinstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *old_interface,
                                               VOID *new_interface) {
  BEGIN(Kind::boot, "ReinstallProtocolInterface", as_int(handle), as_int(protocol), as_int(old_interface),
        as_int(new_interface));
  auto &m = impl();
  auto *h = m.find_handle(handle);
  if (!h || !protocol) return done(EFI_INVALID_PARAMETER);
  if (!m.has_protocol(*h, *protocol) || m.find_protocol(*h, *protocol) != old_interface)
    return done(EFI_NOT_FOUND);
  // Replaces the pointer in place, so the protocol keeps its position on the handle.
  fw().install_protocol(handle, *protocol, new_interface);
  return done(EFI_SUCCESS);
}

EFI_STATUS lookup_protocol(const char *service, EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) {
  auto &m = impl();
  auto *h = m.find_handle(handle);
  // An unknown handle is misuse and is recorded; a known handle without the protocol is an
  // ordinary answer, EFI_UNSUPPORTED.
  if (!h) {
    fw().violation(std::string(service) + " on an unknown handle");
    return EFI_INVALID_PARAMETER;
  }
  if (!protocol || !interface) return EFI_INVALID_PARAMETER;
  if (!m.has_protocol(*h, *protocol)) return EFI_UNSUPPORTED;
  *interface = m.find_protocol(*h, *protocol);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) {
  BEGIN(Kind::boot, "HandleProtocol", as_int(handle), as_int(protocol), as_int(interface));
  return done(lookup_protocol("HandleProtocol", handle, protocol, interface));
}

EFI_STATUS EFIAPI open_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface, EFI_HANDLE agent,
                                EFI_HANDLE controller, UINT32 attributes) {
  BEGIN(Kind::boot, "OpenProtocol", as_int(handle), as_int(protocol), as_int(interface), as_int(agent),
        as_int(controller), attributes);
  VOID *ignored;
  // A caller may pass null just to ask whether the protocol is there, so the result is then put
  // into a local variable.
  return done(lookup_protocol("OpenProtocol", handle, protocol, interface ? interface : &ignored));
}

EFI_STATUS EFIAPI close_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent,
                                 EFI_HANDLE controller) {
  BEGIN(Kind::boot, "CloseProtocol", as_int(handle), as_int(protocol), as_int(agent), as_int(controller));
  VOID *ignored;
  // No list of openers is kept: closing succeeds when the handle has the protocol, and each
  // failure becomes EFI_NOT_FOUND.
  return done(lookup_protocol("CloseProtocol", handle, protocol, &ignored) == EFI_SUCCESS ? EFI_SUCCESS
                                                                                          : EFI_NOT_FOUND);
}

std::vector<EFI_HANDLE> matching_handles(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol) {
  std::vector<EFI_HANDLE> out;
  auto &m = impl();
  for (EFI_HANDLE h : m.handle_order) {
    // For AllHandles the second condition is not evaluated, so protocol may be null then.
    if (type == AllHandles || m.has_protocol(m.handles.at(h), *protocol)) out.push_back(h);
  }
  return out;
}

EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key,
                                UINTN *buffer_size, EFI_HANDLE *buffer) {
  BEGIN(Kind::boot, "LocateHandle", type, as_int(protocol), as_int(key), buffer_size ? *buffer_size : 0,
        as_int(buffer));
  if (!buffer_size || (type == ByProtocol && !protocol)) return done(EFI_INVALID_PARAMETER);
  if (type == ByRegisterNotify) return done(EFI_UNSUPPORTED);
  if (type != AllHandles && type != ByProtocol) return done(EFI_INVALID_PARAMETER);
  const std::vector<EFI_HANDLE> found = matching_handles(type, protocol);
  if (found.empty()) return done(EFI_NOT_FOUND);
  const UINTN needed = static_cast<UINTN>(found.size() * sizeof(EFI_HANDLE));
  if (*buffer_size < needed) {
    *buffer_size = needed;
    return done(EFI_BUFFER_TOO_SMALL);
  }
  if (!buffer) return done(EFI_INVALID_PARAMETER);
  std::memcpy(buffer, found.data(), needed);
  *buffer_size = needed + fw().handle_list_excess();
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key,
                                       UINTN *count, EFI_HANDLE **buffer) {
  BEGIN(Kind::boot, "LocateHandleBuffer", type, as_int(protocol), as_int(key), as_int(count), as_int(buffer));
  if (!count || !buffer || (type == ByProtocol && !protocol)) return done(EFI_INVALID_PARAMETER);
  if (type != AllHandles && type != ByProtocol) return done(EFI_UNSUPPORTED);
  const std::vector<EFI_HANDLE> found = matching_handles(type, protocol);
  if (found.empty()) return done(EFI_NOT_FOUND);
  const uint32_t bytes = static_cast<uint32_t>(found.size() * sizeof(EFI_HANDLE));
  // The list is a pool block owned by the program, which has to release it with FreePool; until
  // then it shows in the ledger.
  const uint32_t address = impl().arena_take(bytes, true, EfiBootServicesData);
  if (address == 0) return done(EFI_OUT_OF_RESOURCES);
  std::memcpy(reinterpret_cast<void *>(uintptr_t{address}), found.data(), bytes);
  fw().change_map_key();
  *buffer = reinterpret_cast<EFI_HANDLE *>(uintptr_t{address});
  *count = static_cast<UINTN>(found.size());
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *protocol, VOID *registration, VOID **interface) {
  BEGIN(Kind::boot, "LocateProtocol", as_int(protocol), as_int(registration), as_int(interface));
  if (!protocol || !interface) return done(EFI_INVALID_PARAMETER);
  *interface = nullptr;
  auto &m = impl();
  // The first handle created that has the protocol wins.
  for (EFI_HANDLE h : m.handle_order) {
    const auto &handle = m.handles.at(h);
    if (m.has_protocol(handle, *protocol)) {
      *interface = m.find_protocol(handle, *protocol);
      return done(EFI_SUCCESS);
    }
  }
  return done(EFI_NOT_FOUND);
}

uint32_t node_length(const EFI_DEVICE_PATH_PROTOCOL *node) {
  // The length is stored as two bytes, low byte first: 0x04, 0x01 is 0x104, or 260.
  return node->Length[0] | (uint32_t{node->Length[1]} << 8);
}

// Looks at the type alone, so a node that ends just one instance of a path stops the walk too.
bool end_node(const EFI_DEVICE_PATH_PROTOCOL *node) { return node->Type == END_DEVICE_PATH_TYPE; }

// How many bytes of `path` the handle's path `own` covers, node by node, or
// -1 when `own` is not a start of `path`.
long matched_bytes(const EFI_DEVICE_PATH_PROTOCOL *own, const EFI_DEVICE_PATH_PROTOCOL *path) {
  long matched = 0;
  const uint8_t *a = reinterpret_cast<const uint8_t *>(own);
  const uint8_t *b = reinterpret_cast<const uint8_t *>(path);
  for (;;) {
    auto *na = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(a);
    auto *nb = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(b);
    // The handle's own path is used up, so it is a start of the other. A path that consists only
    // of an end node matches with 0 bytes.
    if (end_node(na)) return matched;
    const uint32_t len = node_length(na);
    // A length below 4 is shorter than a node's header, and 0 would keep the loop in place for
    // ever. The lengths are compared before the bytes, so the comparison stays within both nodes.
    if (end_node(nb) || len < 4 || node_length(nb) != len || std::memcmp(a, b, len) != 0) return -1;
    matched += len;
    a += len;
    b += len;
  }
}

EFI_STATUS EFIAPI locate_device_path(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path,
                                     EFI_HANDLE *device) {
  BEGIN(Kind::boot, "LocateDevicePath", as_int(protocol), as_int(path), path ? as_int(*path) : 0, as_int(device));
  if (!protocol || !path || !*path || !device) return done(EFI_INVALID_PARAMETER);
  auto &m = impl();
  // Starts below 0 so that a match of 0 bytes still counts. On a tie the handle created first
  // stays.
  long best = -1;
  EFI_HANDLE best_handle = nullptr;
  for (EFI_HANDLE h : m.handle_order) {
    const auto &handle = m.handles.at(h);
    if (!m.has_protocol(handle, *protocol) || !m.has_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID)) continue;
    auto *own = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(m.find_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
    const long n = own ? matched_bytes(own, *path) : -1;
    if (n > best) {
      best = n;
      best_handle = h;
    }
  }
  // On success *path is moved forward by the matched bytes, so the caller is left with the part
  // that the device's own path does not cover.
  if (!best_handle) return done(EFI_NOT_FOUND);
  *device = best_handle;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(*path) + best);
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID *guid, VOID *table) {
  BEGIN(Kind::boot, "InstallConfigurationTable", as_int(guid), as_int(table));
  if (!guid) return done(EFI_INVALID_PARAMETER);
  auto &m = impl();
  EFI_CONFIGURATION_TABLE *entries = m.tables->configuration;
  uint32_t i = 0;
  while (i < m.configuration_count && !same_guid(entries[i].VendorGuid, *guid)) ++i;
  // A null table removes the entry, a known GUID gets the new pointer, and an unknown one is
  // appended.
  if (!table) {
    if (i == m.configuration_count) return done(EFI_NOT_FOUND);
    // Closes the gap and keeps the order: removing the first of three entries moves two.
    std::memmove(&entries[i], &entries[i + 1], (m.configuration_count - i - 1) * sizeof *entries);
    --m.configuration_count;
  } else if (i < m.configuration_count) {
    entries[i].VendorTable = table;
  } else {
    if (m.configuration_count == max_configuration_tables) return done(EFI_OUT_OF_RESOURCES);
    entries[m.configuration_count++] = EFI_CONFIGURATION_TABLE{*guid, table};
  }
  m.update_configuration_count();
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE image, UINTN map_key) {
  BEGIN(Kind::boot_after_exit, "ExitBootServices", as_int(image), map_key);
  auto &f = fw();
  if (f.boot_services_exited()) return done(EFI_INVALID_PARAMETER);
  // Noted before the arguments are checked, so even an attempt with a wrong key makes begin()
  // report most boot services called later.
  f.note_exit_attempt();
  if (image != f.image_handle()) {
    f.violation("ExitBootServices with a handle other than the image's");
    return done(EFI_INVALID_PARAMETER);
  }
  // A stale key is no violation: firmware may change the map at any time, and a program is
  // expected to fetch it again and retry.
  if (map_key != f.map_key()) return done(EFI_INVALID_PARAMETER);
  f.note_exit();
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI get_next_monotonic_count(UINT64 *count) {
  BEGIN(Kind::boot, "GetNextMonotonicCount", as_int(count));
  if (!count) return done(EFI_INVALID_PARAMETER);
  *count = impl().monotonic++;
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI stall(UINTN microseconds) {
  BEGIN(Kind::boot, "Stall", microseconds);
  // Timers that fall due are fired on the way, so notify functions can run inside Stall.
  fw().advance_clock(uint64_t{microseconds} * ticks_per_microsecond);
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI set_watchdog_timer(UINTN timeout, UINT64 code, UINTN size, CHAR16 *data) {
  BEGIN(Kind::boot, "SetWatchdogTimer", timeout, code, size, as_int(data));
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI connect_controller(EFI_HANDLE controller, EFI_HANDLE *driver, EFI_DEVICE_PATH_PROTOCOL *remaining,
                                     BOOLEAN recursive) {
  BEGIN(Kind::boot, "ConnectController", as_int(controller), as_int(driver), as_int(remaining), recursive);
  return done(impl().find_handle(controller) ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

EFI_STATUS EFIAPI disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  BEGIN(Kind::boot, "DisconnectController", as_int(controller), as_int(driver), as_int(child));
  if (!impl().find_handle(controller)) {
    fw().violation("DisconnectController on an unknown handle");
    return done(EFI_INVALID_PARAMETER);
  }
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI calculate_crc32(const VOID *data, UINTN size, UINT32 *crc) {
  BEGIN(Kind::boot, "CalculateCrc32", as_int(data), size, as_int(crc));
  if (!data || !crc || size == 0) return done(EFI_INVALID_PARAMETER);
  *crc = crc32_of(data, size);
  return done(EFI_SUCCESS);
}

VOID EFIAPI copy_mem(VOID *destination, const VOID *source, UINTN length) {
  EFI_STATUS ignored;
  impl().begin(Kind::boot, "CopyMem", {as_int(destination), as_int(source), length}, &ignored);
  // CopyMem permits overlapping buffers, which memcpy would not.
  std::memmove(destination, source, length);
  fw().finish(EFI_SUCCESS);
}

VOID EFIAPI set_mem(VOID *buffer, UINTN size, UINT8 value) {
  EFI_STATUS ignored;
  impl().begin(Kind::boot, "SetMem", {as_int(buffer), size, value}, &ignored);
  std::memset(buffer, value, size);
  fw().finish(EFI_SUCCESS);
}

// Services that the front-end has no business calling: each call is a
// violation and fails with EFI_UNSUPPORTED.
template <const char *Name, typename Fn>
struct Unexpected;
// Takes the return and parameter types from the table slot itself, so call() has exactly the
// slot's signature and is assigned without a cast.
template <const char *Name, typename R, typename... A>
struct Unexpected<Name, R(EFIAPI *)(A...)> {
  static R EFIAPI call(A...) {
    EFI_STATUS ignored;
    impl().begin(Kind::boot, Name, {}, &ignored);
    fw().violation(std::string("unexpected call of ") + Name);
    // A service such as ResetSystem returns nothing, so the return statement must not even be
    // compiled for it.
    if constexpr (!std::is_void_v<R>) return fw().finish(EFI_UNSUPPORTED);
    else fw().finish(EFI_UNSUPPORTED);
  }
};
// Services with a variable argument list have a different function type, which the specialization
// above does not match.
template <const char *Name, typename R, typename... A>
struct Unexpected<Name, R(EFIAPI *)(A..., ...)> {
  static R EFIAPI call(A..., ...) {
    EFI_STATUS ignored;
    impl().begin(Kind::boot, Name, {}, &ignored);
    fw().violation(std::string("unexpected call of ") + Name);
    return fw().finish(EFI_UNSUPPORTED);
  }
};

// The name has static storage because its address is a template argument, and the loop body gives
// each use its own scope, so name can be declared again and again.
#define UNEXPECTED(table, member)                                         \
  do {                                                                    \
    static constexpr char name[] = #member;                               \
    (table).member = Unexpected<name, decltype((table).member)>::call;    \
  } while (0)

// --- runtime services ---------------------------------------------------------

EFI_STATUS EFIAPI rt_get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *data_size,
                               VOID *data) {
  BEGIN(Kind::runtime, "GetVariable", as_int(name), as_int(guid), as_int(attributes), data_size ? *data_size : 0,
        as_int(data));
  if (!name || !guid || !data_size) return done(EFI_INVALID_PARAMETER);
  const Variable *v = fw().variable(std::u16string(name), *guid);
  if (!v) return done(EFI_NOT_FOUND);
  // Too small a buffer gets the needed size back and no data, so a program can ask first with a
  // size of 0.
  if (*data_size < v->data.size()) {
    *data_size = static_cast<UINTN>(v->data.size());
    return done(EFI_BUFFER_TOO_SMALL);
  }
  // A null buffer is acceptable only for a variable without data.
  if (!data && !v->data.empty()) return done(EFI_INVALID_PARAMETER);
  if (!v->data.empty()) std::memcpy(data, v->data.data(), v->data.size());
  *data_size = static_cast<UINTN>(v->data.size());
  if (attributes) *attributes = v->attributes;
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI rt_set_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                               const VOID *data) {
  BEGIN(Kind::runtime, "SetVariable", as_int(name), as_int(guid), attributes, data_size, as_int(data));
  if (!name || !guid || (data_size && !data)) return done(EFI_INVALID_PARAMETER);
  // As in UEFI, writing no data or no attributes deletes the variable, and deleting one that does
  // not exist is an error.
  if (data_size == 0 || attributes == 0) {
    if (!fw().variable(std::u16string(name), *guid)) return done(EFI_NOT_FOUND);
    fw().remove_variable(std::u16string(name), *guid);
    return done(EFI_SUCCESS);
  }
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  fw().set_variable(std::u16string(name), *guid, attributes, std::vector<uint8_t>(bytes, bytes + data_size));
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI set_virtual_address_map(UINTN map_size, UINTN descriptor_size, UINT32 version,
                                          EFI_MEMORY_DESCRIPTOR *map) {
  BEGIN(Kind::runtime, "SetVirtualAddressMap", map_size, descriptor_size, version, as_int(map));
  auto &f = fw();
  // The service is valid once, and only after boot services have ended; both kinds of misuse are
  // recorded.
  if (!f.boot_services_exited()) {
    f.violation("SetVirtualAddressMap before ExitBootServices succeeded");
    return done(EFI_UNSUPPORTED);
  }
  if (impl().virtual_map_set) {
    f.violation("SetVirtualAddressMap called twice");
    return done(EFI_UNSUPPORTED);
  }
  impl().virtual_map_set = true;
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(map);
  // Kept as raw bytes, so a test can walk them with the descriptor size that the program passed. A
  // null map is stored as empty.
  f.record_virtual_map(std::vector<uint8_t>(bytes, bytes + (map ? map_size : 0)));
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI convert_pointer(UINTN disposition, VOID **address) {
  BEGIN(Kind::runtime, "ConvertPointer", disposition, as_int(address));
  return done(address ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

// --- console --------------------------------------------------------------------

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text) {
  BEGIN(Kind::console_out, "OutputString", as_int(self), as_int(text));
  if (!text) return done(EFI_INVALID_PARAMETER);
  fw().capture_output(std::u16string(text));
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI test_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text) {
  BEGIN(Kind::console_out, "TestString", as_int(self), as_int(text));
  return done(text ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

EFI_STATUS EFIAPI con_out_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN verify) {
  BEGIN(Kind::console_out, "ConOut.Reset", as_int(self), verify);
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI con_out_query_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode, UINTN *columns,
                                     UINTN *rows) {
  BEGIN(Kind::console_out, "ConOut.QueryMode", as_int(self), mode, as_int(columns), as_int(rows));
  // Mode 0 is the only one, in line with the mode count of 1 that the constructor sets.
  if (mode != 0 || !columns || !rows) return done(EFI_UNSUPPORTED);
  *columns = 80;
  *rows = 25;
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI con_out_set_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode) {
  BEGIN(Kind::console_out, "ConOut.SetMode", as_int(self), mode);
  return done(mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN attribute) {
  BEGIN(Kind::console_out, "SetAttribute", as_int(self), attribute);
  // Written to the shared mode structure, so a program that reads the protocol's Mode sees its own
  // setting.
  self->Mode->Attribute = static_cast<INT32>(attribute);
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI clear_screen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self) {
  BEGIN(Kind::console_out, "ClearScreen", as_int(self));
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI set_cursor_position(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column, UINTN row) {
  BEGIN(Kind::console_out, "SetCursorPosition", as_int(self), column, row);
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI enable_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN visible) {
  BEGIN(Kind::console_out, "EnableCursor", as_int(self), visible);
  self->Mode->CursorVisible = visible;
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI con_in_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, BOOLEAN verify) {
  BEGIN(Kind::console_in, "ConIn.Reset", as_int(self), verify);
  return done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key) {
  BEGIN(Kind::console_in, "ReadKeyStroke", as_int(self), as_int(key));
  auto &m = impl();
  if (!key) return done(EFI_INVALID_PARAMETER);
  // A key queued for a later time does not count until the clock has reached it.
  if (!m.key_ready()) return done(EFI_NOT_READY);
  *key = m.keys.front().second;
  m.keys.pop_front();
  return done(EFI_SUCCESS);
}

#undef BEGIN

}  // namespace

// --- FakeFirmware ------------------------------------------------------------------

FakeFirmware *FakeFirmware::current() { return the_firmware; }

FakeFirmware::FakeFirmware() : impl_(std::make_unique<Impl>(*this)) {
  // Checked before anything else, because a second object would hand out the same addresses and
  // take over the services of the first.
  if (the_firmware) {
    std::fprintf(stderr, "fake firmware: only one may be alive at a time\n");
    std::abort();
  }
  // Must come before the tables are created, since they are written into this window.
  ensure_window();
  the_firmware = this;
  auto &m = *impl_;
  m.tables = firmware_object<Impl::Tables>();
  Impl::Tables &t = *m.tables;

  // The 19 characters and the terminator are 20 units, which fit into the 32 of the vendor field.
  const char16_t vendor[] = u"Orvik fake firmware";
  std::memcpy(t.vendor, vendor, sizeof vendor);

  EFI_BOOT_SERVICES &bs = t.boot;
  // The CRC stays 0 until update_crcs() at the end. The header size is that of the whole table, so
  // the checksum will cover each function pointer.
  bs.Hdr = EFI_TABLE_HEADER{EFI_BOOT_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_BOOT_SERVICES), 0, 0};
  bs.RaiseTPL = raise_tpl;
  bs.RestoreTPL = restore_tpl;
  bs.AllocatePages = allocate_pages;
  bs.FreePages = free_pages;
  bs.GetMemoryMap = get_memory_map;
  bs.AllocatePool = allocate_pool;
  bs.FreePool = free_pool;
  bs.CreateEvent = create_event;
  bs.SetTimer = set_timer;
  bs.WaitForEvent = wait_for_event;
  bs.SignalEvent = signal_event;
  bs.CloseEvent = close_event;
  bs.CheckEvent = check_event;
  bs.InstallProtocolInterface = install_protocol_interface;
  bs.ReinstallProtocolInterface = reinstall_protocol_interface;
  bs.UninstallProtocolInterface = uninstall_protocol_interface;
  bs.HandleProtocol = handle_protocol;
  bs.Reserved = nullptr;
  // Slots without an implementation get a function that reports the call, instead of a null
  // pointer that would crash.
  UNEXPECTED(bs, RegisterProtocolNotify);
  bs.LocateHandle = locate_handle;
  bs.LocateDevicePath = locate_device_path;
  bs.InstallConfigurationTable = install_configuration_table;
  UNEXPECTED(bs, LoadImage);
  UNEXPECTED(bs, StartImage);
  UNEXPECTED(bs, Exit);
  UNEXPECTED(bs, UnloadImage);
  bs.ExitBootServices = exit_boot_services;
  bs.GetNextMonotonicCount = get_next_monotonic_count;
  bs.Stall = stall;
  bs.SetWatchdogTimer = set_watchdog_timer;
  bs.ConnectController = connect_controller;
  bs.DisconnectController = disconnect_controller;
  bs.OpenProtocol = open_protocol;
  bs.CloseProtocol = close_protocol;
  UNEXPECTED(bs, OpenProtocolInformation);
  UNEXPECTED(bs, ProtocolsPerHandle);
  bs.LocateHandleBuffer = locate_handle_buffer;
  bs.LocateProtocol = locate_protocol;
  UNEXPECTED(bs, InstallMultipleProtocolInterfaces);
  UNEXPECTED(bs, UninstallMultipleProtocolInterfaces);
  bs.CalculateCrc32 = calculate_crc32;
  bs.CopyMem = copy_mem;
  bs.SetMem = set_mem;
  bs.CreateEventEx = create_event_ex;

  EFI_RUNTIME_SERVICES &rt = t.runtime;
  rt.Hdr = EFI_TABLE_HEADER{EFI_RUNTIME_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  UNEXPECTED(rt, GetTime);
  UNEXPECTED(rt, SetTime);
  UNEXPECTED(rt, GetWakeupTime);
  UNEXPECTED(rt, SetWakeupTime);
  rt.SetVirtualAddressMap = set_virtual_address_map;
  rt.ConvertPointer = convert_pointer;
  rt.GetVariable = rt_get_variable;
  UNEXPECTED(rt, GetNextVariableName);
  rt.SetVariable = rt_set_variable;
  UNEXPECTED(rt, GetNextHighMonotonicCount);
  UNEXPECTED(rt, ResetSystem);
  UNEXPECTED(rt, UpdateCapsule);
  UNEXPECTED(rt, QueryCapsuleCapabilities);
  UNEXPECTED(rt, QueryVariableInfo);

  t.con_out_mode = SIMPLE_TEXT_OUTPUT_MODE{1, 0, 0x07, 0, 0, 1};
  t.con_out = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL{con_out_reset,      output_string, test_string,
                                              con_out_query_mode, con_out_set_mode, set_attribute,
                                              clear_screen,       set_cursor_position, enable_cursor,
                                              &t.con_out_mode};
  // Only the address is used, as an identity; no entry in events is made for it.
  wait_for_key_ = firmware_data(16);
  t.con_in = EFI_SIMPLE_TEXT_INPUT_PROTOCOL{con_in_reset, read_key_stroke, wait_for_key_};

  EFI_HANDLE console = new_handle();
  install_protocol(console, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &t.con_in);
  install_protocol(console, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &t.con_out);

  EFI_HANDLE device = new_handle();
  image_handle_ = new_handle();
  loaded_image_ = &t.loaded_image;
  t.loaded_image.Revision = 0x1000;
  t.loaded_image.SystemTable = &t.system;
  // The device handle has no protocol yet. A test adds what its program expects to find there,
  // such as a file system.
  t.loaded_image.DeviceHandle = device;
  t.loaded_image.ImageCodeType = EfiLoaderCode;
  t.loaded_image.ImageDataType = EfiLoaderData;
  install_protocol(image_handle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &t.loaded_image);

  EFI_SYSTEM_TABLE &st = t.system;
  st.Hdr = EFI_TABLE_HEADER{EFI_SYSTEM_TABLE_SIGNATURE, 0x00020046, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  st.FirmwareVendor = t.vendor;
  st.FirmwareRevision = 0x00010000;
  st.ConsoleInHandle = console;
  st.ConIn = &t.con_in;
  st.ConsoleOutHandle = console;
  st.ConOut = &t.con_out;
  st.StandardErrorHandle = console;
  // Error output shares the console's protocol, so its text lands in the same capture.
  st.StdErr = &t.con_out;
  st.RuntimeServices = &t.runtime;
  st.BootServices = &t.boot;
  st.NumberOfTableEntries = 0;
  st.ConfigurationTable = t.configuration;

  // All memory for pages starts as one free region.
  set_memory_map({Region{EfiConventionalMemory, ram_start, (page_area_end - ram_start) / page}});
  // Comes last, because a later change to a table would make its checksum wrong.
  update_crcs();
}

FakeFirmware::~FakeFirmware() {
  auto &m = *impl_;
  // Pages and pool that were not released are closed here, so a pointer kept beyond this object's
  // life is caught. The window itself stays mapped for the next object.
  for (const auto &[start, run] : m.page_runs) {
    fill(start, start + run.pages * page, fill_freed);
    poison(start, start + run.pages * page);
  }
  for (const auto &[address, block] : m.arena) poison(address, address + uint64_t{block.size});
  the_firmware = nullptr;
}

EFI_SYSTEM_TABLE *FakeFirmware::system_table() { return &impl_->tables->system; }
EFI_BOOT_SERVICES *FakeFirmware::boot_services() { return &impl_->tables->boot; }
EFI_RUNTIME_SERVICES *FakeFirmware::runtime_services() { return &impl_->tables->runtime; }

void FakeFirmware::update_crcs() {
  // The checksum is defined with its own field taken as 0. It runs over HeaderSize bytes, past the
  // header and through the rest of the table.
  auto seal = [](EFI_TABLE_HEADER &hdr) {
    hdr.CRC32 = 0;
    hdr.CRC32 = crc32_of(&hdr, hdr.HeaderSize);
  };
  seal(impl_->tables->boot.Hdr);
  seal(impl_->tables->runtime.Hdr);
  seal(impl_->tables->system.Hdr);
}

std::vector<Call> FakeFirmware::calls_of(const std::string &service) const {
  std::vector<Call> out;
  for (const Call &c : calls_) {
    if (c.service == service) out.push_back(c);
  }
  return out;
}

size_t FakeFirmware::count_of(const std::string &service) const {
  return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(),
                                           [&](const Call &c) { return c.service == service; }));
}

namespace {
bool console_service(const std::string &name) {
  // Only output counts as console here; ReadKeyStroke and "ConIn.Reset" stay in the sequence. The
  // rfind() call from position 0 tests for a prefix.
  return name == "OutputString" || name == "TestString" || name == "ClearScreen" || name == "SetAttribute" ||
         name == "SetCursorPosition" || name == "EnableCursor" || name.rfind("ConOut.", 0) == 0;
}
}  // namespace

std::vector<std::string> FakeFirmware::service_sequence(bool with_console) const {
  std::vector<std::string> out;
  for (const Call &c : calls_) {
    if (with_console || !console_service(c.service)) out.push_back(c.service);
  }
  return out;
}

void FakeFirmware::fail_call(size_t index, EFI_STATUS status) {
  impl_->injections.push_back(Impl::Injection{true, "", index, status});
}

// Calls already made count too: after one AllocatePool, nth 1 fails the next one.
void FakeFirmware::fail_service(const std::string &service, size_t nth, EFI_STATUS status) {
  impl_->injections.push_back(Impl::Injection{false, service, nth, status});
}

bool FakeFirmware::call(const std::string &service, std::vector<uint64_t> args, EFI_STATUS *status) {
  auto &m = *impl_;
  const size_t index = calls_.size();
  const size_t nth = m.per_service_count[service]++;
  // The entry starts out as a success and not injected; an injection or finish() overwrites its
  // status later.
  calls_.push_back(Call{service, std::move(args), EFI_SUCCESS, false});
  // The hook runs after the call is logged and before injections are looked up, so it can still
  // add one for this very call.
  if (before_call) before_call(calls_.back());
  for (const auto &inj : m.injections) {
    if ((inj.any && inj.nth == index) || (!inj.any && inj.service == service && inj.nth == nth)) {
      // Uses the index and not a reference, because services called from the hook may have made
      // the log grow and move.
      calls_[index].injected = true;
      calls_[index].status = inj.status;
      *status = inj.status;
      return true;
    }
  }
  // Only calls that go ahead are pushed, so an injected one has nothing to finish.
  m.open_calls.push_back(index);
  return false;
}

EFI_STATUS FakeFirmware::finish(EFI_STATUS status) {
  auto &m = *impl_;
  // The innermost open call is the one that ends. Returning the status unchanged lets callers
  // write it in their return statement.
  if (!m.open_calls.empty()) {
    calls_[m.open_calls.back()].status = status;
    m.open_calls.pop_back();
  }
  return status;
}

void FakeFirmware::violation(const std::string &what) { violations_.push_back(what); }

void FakeFirmware::note_exit_attempt() { exit_attempted_ = true; }
void FakeFirmware::note_exit() { exited_ = true; }
void FakeFirmware::note_result(uint64_t value) {
  if (!impl_->open_calls.empty()) calls_[impl_->open_calls.back()].result = value;
}
void FakeFirmware::record_virtual_map(std::vector<uint8_t> descriptors) {
  virtual_maps_.push_back(std::move(descriptors));
}

Ledger FakeFirmware::ledger() const {
  Ledger out;
  for (const auto &[address, block] : impl_->arena) {
    if (block.program) out.pool.push_back(PoolBlock{address, block.size, block.type});
  }
  for (const auto &[start, run] : impl_->page_runs) {
    // Joins runs that touch and have the same type: two single pages allocated next to each other
    // are listed as one run of two.
    if (!out.pages.empty()) {
      PageRun &last = out.pages.back();
      if (last.type == run.type && last.start + last.pages * page == start) {
        last.pages += run.pages;
        continue;
      }
    }
    out.pages.push_back(PageRun{start, run.pages, run.type});
  }
  return out;
}

std::string describe(const Ledger &ledger) {
  std::string out;
  char line[96];
  for (const PoolBlock &b : ledger.pool) {
    std::snprintf(line, sizeof line, "pool 0x%08x, %u bytes, type %u\n", static_cast<unsigned>(b.address),
                  static_cast<unsigned>(b.size), static_cast<unsigned>(b.type));
    out += line;
  }
  for (const PageRun &r : ledger.pages) {
    std::snprintf(line, sizeof line, "pages 0x%llx, %llu pages, type %u\n", static_cast<unsigned long long>(r.start),
                  static_cast<unsigned long long>(r.pages), static_cast<unsigned>(r.type));
    out += line;
  }
  return out.empty() ? "nothing allocated\n" : out;
}

void FakeFirmware::set_memory_map(const std::vector<Region> &regions) {
  // Replaces the whole map but not the record of pages that the program owns. The regions should
  // be in address order and leave out the arena.
  impl_->map = regions;
  ++map_key_;
}

std::vector<Region> FakeFirmware::memory_map() const {
  std::vector<Region> out = impl_->map;
  // The arena is shown as memory in use by boot services, so a program that reads the map does not
  // take it for free.
  out.push_back(Region{EfiBootServicesData, arena_start, (window_end - arena_start) / page, EFI_MEMORY_WB, 0});
  return out;
}

void FakeFirmware::take_pages(uint64_t start, uint64_t pages, uint32_t type, const std::vector<uint8_t> &bytes) {
  // Places data as if something other than the program had put it there: the pages leave free
  // memory, but no run is recorded for the program.
  if (start % page != 0 || pages == 0 || bytes.size() > pages * page ||
      !impl_->conventional_holding(start, start + pages * page)) {
    violation("take_pages outside free conventional memory");
    return;
  }
  impl_->retype(start, start + pages * page, type);
  // Only the given bytes are opened. With 100 bytes in a page, reading past them is caught
  // although the page is taken.
  unpoison(start, start + bytes.size());
  if (!bytes.empty()) std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(start)), bytes.data(), bytes.size());
}

void *FakeFirmware::firmware_data(uint32_t size) {
  // For the firmware's own objects: they are left out of the ledger, start zeroed and are never
  // null, since an exhausted arena ends the process.
  const uint32_t address = impl_->arena_take(size, false, EfiBootServicesData);
  if (address == 0) {
    std::fprintf(stderr, "fake firmware: arena exhausted\n");
    std::abort();
  }
  void *p = reinterpret_cast<void *>(uintptr_t{address});
  std::memset(p, 0, size);
  return p;
}

void *FakeFirmware::firmware_copy(const void *data, uint32_t size) {
  void *p = firmware_data(size);
  if (size) std::memcpy(p, data, size);
  return p;
}

std::string FakeFirmware::console_text() const { return utf8_of(console_); }

void FakeFirmware::clear_console() {
  console_.clear();
  output_calls_.clear();
}

void FakeFirmware::capture_output(const std::u16string &text) {
  // The text is kept twice: joined for reading as a whole, and one entry per call for tests that
  // care how it was split.
  console_ += text;
  output_calls_.push_back(text);
}

void FakeFirmware::queue_key(EFI_INPUT_KEY key, uint64_t delay_ticks) {
  impl_->keys.push_back({now_ + delay_ticks, key});
  // The queue must stay sorted by time. The stable sort keeps keys with the same time in the order
  // in which they were queued.
  std::stable_sort(impl_->keys.begin(), impl_->keys.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
}

void FakeFirmware::remove_console_input() {
  // The field lies under the system table's checksum, which is why that is renewed.
  impl_->tables->system.ConIn = nullptr;
  update_crcs();
}

void FakeFirmware::advance_clock(uint64_t ticks) {
  // The clock moves in one jump before timers fire, so notify functions see the final time and not
  // their own deadline.
  now_ += ticks;
  impl_->fire_due();
}

size_t FakeFirmware::open_events() const { return impl_->events.size(); }

void FakeFirmware::set_variable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                                std::vector<uint8_t> data) {
  // An existing variable with the same name and GUID is replaced, attributes included.
  impl_->variables[{name, guid_key(guid)}] = Variable{attributes, std::move(data)};
}

void FakeFirmware::remove_variable(const std::u16string &name, const EFI_GUID &guid) {
  impl_->variables.erase({name, guid_key(guid)});
}

const Variable *FakeFirmware::variable(const std::u16string &name, const EFI_GUID &guid) const {
  auto it = impl_->variables.find({name, guid_key(guid)});
  return it == impl_->variables.end() ? nullptr : &it->second;
}

void FakeFirmware::add_configuration_table(const EFI_GUID &guid, void *table) {
  auto &m = *impl_;
  if (m.configuration_count == max_configuration_tables) {
    std::fprintf(stderr, "fake firmware: too many configuration tables\n");
    std::abort();
  }
  // Appends without looking for the same GUID. Lookups stop at the first match, so an earlier
  // entry hides a later one.
  m.tables->configuration[m.configuration_count++] = EFI_CONFIGURATION_TABLE{guid, table};
  m.update_configuration_count();
}

std::vector<EFI_CONFIGURATION_TABLE> FakeFirmware::configuration_tables() const {
  const auto &m = *impl_;
  return std::vector<EFI_CONFIGURATION_TABLE>(m.tables->configuration, m.tables->configuration + m.configuration_count);
}

void *FakeFirmware::configuration_table(const EFI_GUID &guid) const {
  for (const auto &entry : configuration_tables()) {
    if (same_guid(entry.VendorGuid, guid)) return entry.VendorTable;
  }
  return nullptr;
}

EFI_HANDLE FakeFirmware::new_handle() {
  // The block has no content of interest; its address is the handle.
  EFI_HANDLE h = firmware_data(16);
  impl_->handles[h] = Impl::Handle{};
  impl_->handle_order.push_back(h);
  return h;
}

void FakeFirmware::install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  // Throws for a handle that new_handle() did not create, so services check the handle before they
  // come here.
  auto &h = impl_->handles.at(handle);
  for (auto &[g, iface] : h.protocols) {
    if (same_guid(g, guid)) {
      iface = interface;
      return;
    }
  }
  h.protocols.push_back({guid, interface});
}

void FakeFirmware::remove_protocol(EFI_HANDLE handle, const EFI_GUID &guid) {
  auto &p = impl_->handles.at(handle).protocols;
  p.erase(std::remove_if(p.begin(), p.end(), [&](const auto &e) { return same_guid(e.first, guid); }), p.end());
}

void *FakeFirmware::protocol(EFI_HANDLE handle, const EFI_GUID &guid) const {
  auto it = impl_->handles.find(handle);
  // Null stands for an unknown handle, a missing protocol or one installed with a null interface.
  return it == impl_->handles.end() ? nullptr : Impl::find_protocol(it->second, guid);
}

void FakeFirmware::set_load_options(const std::u16string &units) {
  // Two bytes per unit and no terminator added, so a test that wants one has to include it in the
  // text.
  std::vector<uint8_t> bytes(units.size() * 2);
  if (!units.empty()) std::memcpy(bytes.data(), units.data(), bytes.size());
  set_load_options_bytes(bytes);
}

void FakeFirmware::set_load_options_bytes(const std::vector<uint8_t> &bytes, bool null_pointer) {
  // Set even when the pointer will be null, which lets a test present a size with nothing behind
  // it.
  loaded_image_->LoadOptionsSize = static_cast<UINT32>(bytes.size());
  // At least one byte, so that an empty text still has its own address.
  if (null_pointer) {
    loaded_image_->LoadOptions = nullptr;
    return;
  }
  // Exactly as many bytes as given (one for an empty text, so that it still
  // has an address of its own): a read past them is caught.
  void *copy = firmware_data(static_cast<uint32_t>(std::max<size_t>(bytes.size(), 1)));
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  loaded_image_->LoadOptions = copy;
}

// --- memory handed out by protocol members ------------------------------------

void *FakeFirmware::program_pool_copy(const void *data, uint32_t size, EFI_MEMORY_TYPE type) {
  // The block counts as the program's own pool, as if AllocatePool had returned it, so the program
  // has to free it. A full arena gives null.
  const uint32_t address = impl_->arena_take(size, true, type);
  if (address == 0) return nullptr;
  void *block = reinterpret_cast<void *>(uintptr_t{address});
  if (size != 0) std::memcpy(block, data, size);
  change_map_key();
  return block;
}

std::string utf8_of(const std::u16string &units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t c = units[i];
    // A high and a low surrogate together make one character: 0xd83d, 0xde00 gives 0x10000 +
    // 0xf400 + 0x200 = 0x1f600.
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] < 0xe000) {
      c = 0x10000 + ((c - 0xd800) << 10) + (units[i + 1] - 0xdc00);
      ++i;
    } else if (c >= 0xd800 && c < 0xe000) {
      // A surrogate without its partner has no UTF-8 form and becomes the replacement character.
      c = 0xfffd;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes: 0xe9 becomes 0xc3, 0xa9.
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      // Three bytes: 0x20ac becomes 0xe2, 0x82, 0xac.
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

std::string guid_text(const EFI_GUID &g) {
  // The text has 32 digits and 4 hyphens, 37 bytes with its terminator.
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return text;
}

}  // namespace fake
