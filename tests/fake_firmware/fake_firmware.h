// A test double of the UEFI firmware that the front-end calls.
//
// One FakeFirmware exists at a time; it builds a system table with boot and
// runtime services and a text console, and answers the services like
// firmware would, while recording what the program under test does:
//
//   fake::FakeFirmware fw;                         // fresh firmware, default memory map
//   firmware_system_table = fw.system_table();     // hand it to the front-end
//
// Memory. A window of real host memory at fixed addresses below 4 GiB
// stands for RAM, so that the front-end's 32-bit addresses are valid pointers
// in both test builds (host: an mmap at 0x40000000; bare-metal ARM: the free
// RAM from 0x40000000, the test program lives from 0x60000000):
//   [ram_start, page_area_end)   pages for AllocatePages; the default memory
//                                map makes all of it EfiConventionalMemory
//   [arena_start, window_end)    the firmware's own arena: its tables, pool
//                                blocks, handles, events, firmware_data()
//                                (after an unused 64 KiB guard); shown in
//                                the memory map as one EfiBootServicesData
//                                descriptor
// set_memory_map() replaces the map with any descriptors, in the order given
// (map order matters to first-fit searches); AllocatePages splits and
// coalesces them in place. AllocateAnyPages and AllocateMaxAddress take the
// highest fitting conventional pages inside the window; AllocateAddress may
// claim conventional pages anywhere (nothing may touch them outside the
// window). The map key changes with every change of the map or the pool.
// GetMemoryMap reports descriptor_size() bytes per descriptor (default 48, so
// that a walk that assumes 40 shows up); the bytes past the 40 of the fields
// hold 0x5a. set_map_size_excess(n) makes a firmware that misstates its map:
// a successful GetMemoryMap then reports n bytes more than it wrote (leaving
// the bytes after what it wrote as they were), even beyond the buffer given.
// set_handle_list_excess(n) does the same to a successful LocateHandle.
// New pool and page memory is filled with 0xa5, freed memory with 0xdf; on
// the host the window is poisoned for AddressSanitizer except what is
// allocated, so any access outside an allocation or after its release fails.
//
// Ledger. ledger() lists the program's outstanding pool blocks and page runs
// exactly (pages freed in part leave the rest outstanding). Frees of memory
// that is not allocated, calls after ExitBootServices and other misuse are
// collected in violations().
//
// Call log and failure injection. Every service call (boot, runtime, console,
// and protocol members that tests route through call()) is appended to
// calls() with its arguments as integers (and, for AllocatePages and
// AllocatePool, the address handed out). fail_call(n, status) makes the n-th
// call overall (0-based, as numbered in calls()) fail; fail_service(name, n,
// status) the n-th call of one service. A failed call changes nothing and
// writes no output; it only returns the status. A sweep runs the flow once,
// reads calls(), then reruns it with each index failed in turn.
//
// Console. OutputString text is captured (console_utf16(), console_text() as
// UTF-8, output_calls() per call). Key strokes are scripted with queue_key();
// a key becomes available at its time on the fake clock. The clock (100 ns
// units) advances only through Stall and through WaitForEvent, which jumps to
// the earliest timer deadline or key arrival among the awaited events; so a
// wait for [WaitForKey, timer] resolves deterministically. A wait that could
// never end is a violation.
//
// Variables (set_variable), configuration tables (add_configuration_table,
// or InstallConfigurationTable by the program), handles with protocols
// (new_handle, install_protocol; a device path is the interface of
// EFI_DEVICE_PATH_PROTOCOL_GUID) and the image's own handle with its loaded
// image protocol (set_load_options) are set up by the test.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "uefi/efi.h"

namespace fake {

constexpr uint32_t ram_start = 0x40000000u;
constexpr uint32_t page_area_end = 0x5f000000u;
constexpr uint32_t arena_start = page_area_end;
constexpr uint32_t window_end = 0x60000000u;

// Clock units: 100 ns, as SetTimer counts.
constexpr uint64_t ticks_per_microsecond = 10;

struct Call {
  std::string service;
  std::vector<uint64_t> args;
  EFI_STATUS status = EFI_SUCCESS;
  bool injected = false;
  uint64_t result = 0;  // the address that a successful AllocatePages or AllocatePool handed out
};

struct PoolBlock {
  uint32_t address;
  uint32_t size;
  EFI_MEMORY_TYPE type;
  bool operator==(const PoolBlock &) const = default;
};

struct PageRun {
  uint64_t start;
  uint64_t pages;
  EFI_MEMORY_TYPE type;
  bool operator==(const PageRun &) const = default;
};

struct Ledger {
  std::vector<PoolBlock> pool;  // in address order
  std::vector<PageRun> pages;   // in address order, adjacent runs of one type merged
  bool empty() const { return pool.empty() && pages.empty(); }
  bool operator==(const Ledger &) const = default;
};
std::string describe(const Ledger &ledger);

struct Region {
  uint32_t type;
  uint64_t start;
  uint64_t pages;
  uint64_t attribute = EFI_MEMORY_WB;
  uint64_t virtual_start = 0;
};

struct Variable {
  uint32_t attributes;
  std::vector<uint8_t> data;
};

class FakeFirmware {
 public:
  FakeFirmware();
  ~FakeFirmware();
  FakeFirmware(const FakeFirmware &) = delete;
  FakeFirmware &operator=(const FakeFirmware &) = delete;

  // The firmware that answers calls now (the one alive), or null.
  static FakeFirmware *current();

  EFI_SYSTEM_TABLE *system_table();
  EFI_BOOT_SERVICES *boot_services();
  EFI_RUNTIME_SERVICES *runtime_services();
  // Recomputes the table CRCs after a test changed a table by hand.
  void update_crcs();

  // --- calls -----------------------------------------------------------
  const std::vector<Call> &calls() const { return calls_; }
  std::vector<Call> calls_of(const std::string &service) const;
  size_t count_of(const std::string &service) const;
  // The service names of calls(), in order, without the console ones
  // (OutputString and the other text-output members) when asked.
  std::vector<std::string> service_sequence(bool with_console = false) const;
  void clear_calls() { calls_.clear(); }
  void fail_call(size_t index, EFI_STATUS status);
  void fail_service(const std::string &service, size_t nth, EFI_STATUS status);
  // Runs before every call is carried out (after it is logged and before an
  // injected failure takes effect); may change the firmware's state.
  std::function<void(const Call &)> before_call;

  // For test-made protocols: logs a call of `service` and says whether an
  // injected failure applies (then *status holds it). finish() records the
  // status the member returns and hands it back.
  bool call(const std::string &service, std::vector<uint64_t> args, EFI_STATUS *status);
  EFI_STATUS finish(EFI_STATUS status);

  // --- ledger and violations --------------------------------------------
  Ledger ledger() const;
  const std::vector<std::string> &violations() const { return violations_; }
  void clear_violations() { violations_.clear(); }
  void violation(const std::string &what);

  // --- memory ----------------------------------------------------------
  void set_memory_map(const std::vector<Region> &regions);
  std::vector<Region> memory_map() const;
  UINTN map_key() const { return map_key_; }
  void change_map_key() { ++map_key_; }
  void set_descriptor_size(uint32_t size) { descriptor_size_ = size; }
  void set_map_size_excess(uint32_t bytes) { map_size_excess_ = bytes; }
  uint32_t map_size_excess() const { return map_size_excess_; }
  void set_handle_list_excess(uint32_t bytes) { handle_list_excess_ = bytes; }
  uint32_t handle_list_excess() const { return handle_list_excess_; }
  uint32_t descriptor_size() const { return descriptor_size_; }
  // Pages of the page area that the firmware itself holds (the loaded image,
  // its own allocations): [start, start + pages x 4 KiB) gets `type` in the
  // memory map and stays out of the ledger. `bytes` are written from start
  // and only they are readable (the rest stays poisoned on the host), so
  // that a test can see whether the program wrote them.
  void take_pages(uint64_t start, uint64_t pages, uint32_t type, const std::vector<uint8_t> &bytes = {});
  // Firmware-owned memory below 4 GiB (not in the ledger), zero-filled,
  // 8-byte aligned, valid while this firmware lives.
  void *firmware_data(uint32_t size);
  template <typename T>
  T *firmware_object() {
    return new (firmware_data(sizeof(T))) T{};
  }
  // Copies bytes into firmware-owned memory.
  void *firmware_copy(const void *data, uint32_t size);
  // Pool memory that a protocol member hands to the program, which owns it
  // from then on and must FreePool it (as with the mode information that
  // QueryMode returns): a program block in the ledger, filled with `data`
  // (size bytes), without an AllocatePool call in the log. Null when the
  // arena is full.
  void *program_pool_copy(const void *data, uint32_t size, EFI_MEMORY_TYPE type);

  // --- console -----------------------------------------------------------
  const std::u16string &console_utf16() const { return console_; }
  std::string console_text() const;  // the captured text as UTF-8
  const std::vector<std::u16string> &output_calls() const { return output_calls_; }
  void clear_console();
  // The key becomes readable `delay` ticks from now.
  void queue_key(EFI_INPUT_KEY key, uint64_t delay_ticks = 0);
  void remove_console_input();  // ConIn := NULL
  uint64_t now() const { return now_; }
  void advance_clock(uint64_t ticks);
  EFI_EVENT wait_for_key_event() const { return wait_for_key_; }
  size_t open_events() const;  // events the program created and has not closed

  // --- variables -------------------------------------------------------
  void set_variable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                    std::vector<uint8_t> data);
  void remove_variable(const std::u16string &name, const EFI_GUID &guid);
  const Variable *variable(const std::u16string &name, const EFI_GUID &guid) const;

  // --- configuration tables ----------------------------------------------
  // Appends an entry as it stands (duplicates allowed, unlike the service).
  void add_configuration_table(const EFI_GUID &guid, void *table);
  std::vector<EFI_CONFIGURATION_TABLE> configuration_tables() const;
  void *configuration_table(const EFI_GUID &guid) const;  // first match or null

  // --- handles and protocols ---------------------------------------------
  EFI_HANDLE new_handle();
  void install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
  void remove_protocol(EFI_HANDLE handle, const EFI_GUID &guid);
  void *protocol(EFI_HANDLE handle, const EFI_GUID &guid) const;
  EFI_HANDLE image_handle() const { return image_handle_; }
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image() { return loaded_image_; }
  // LoadOptions := a firmware copy of the units (no NUL added), and
  // LoadOptionsSize := their bytes; the raw form sets any bytes, odd sizes
  // included; an empty vector with null_pointer gives LoadOptions NULL.
  void set_load_options(const std::u16string &units);
  void set_load_options_bytes(const std::vector<uint8_t> &bytes, bool null_pointer = false);

  // --- exit and runtime --------------------------------------------------
  bool exit_boot_services_called() const { return exit_attempted_; }
  bool boot_services_exited() const { return exited_; }
  // The descriptors handed to SetVirtualAddressMap (copied at the call).
  const std::vector<std::vector<uint8_t>> &virtual_map_calls() const { return virtual_maps_; }

  // Internal, used by the service entry points.
  struct Impl;
  Impl &impl() { return *impl_; }
  void note_exit_attempt();
  void note_exit();
  void note_result(uint64_t value);  // Call::result of the call being carried out
  void record_virtual_map(std::vector<uint8_t> descriptors);
  void capture_output(const std::u16string &text);

 private:
  friend struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<Call> calls_;
  std::vector<std::string> violations_;
  std::u16string console_;
  std::vector<std::u16string> output_calls_;
  UINTN map_key_ = 1;
  uint32_t descriptor_size_ = 48;
  uint32_t map_size_excess_ = 0;
  uint32_t handle_list_excess_ = 0;
  uint64_t now_ = 0;
  EFI_EVENT wait_for_key_ = nullptr;
  EFI_HANDLE image_handle_ = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image_ = nullptr;
  bool exit_attempted_ = false;
  bool exited_ = false;
  std::vector<std::vector<uint8_t>> virtual_maps_;
};

// UTF-16 to UTF-8 for assertions (lone surrogates become U+FFFD).
std::string utf8_of(const std::u16string &units);
std::string guid_text(const EFI_GUID &guid);

}  // namespace fake
