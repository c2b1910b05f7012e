// The boot flow on the fake firmware: the order of the operations and their
// messages, the choice of device tree, the initial RAM disk's ceiling, the
// properties tables, the memory-reservation table, the room for the
// start-up path (the pages after the image, or a copy of the image), the
// unwinding on each stopping failure, and a sweep that fails every firmware
// call of a full boot in turn, with the pages after the image free and taken.
//
// The flow runs as in the image, with its own firmware calls, the real
// command line, option words and Secure Boot state. The other operations are
// stand-ins that do what their contracts promise through the fake firmware
// (pool, pages, configuration tables, the exit from boot services), so the
// ledger shows what the flow gives back and what it keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/fake_firmware/fixture.h"
#include "tests/fake_firmware/front_end_test.h"
#include "tests/uefi_entry/option_state.h"
#include "uefi/entry/boot_flow.h"
#include "uefi/options/load_options.h"

namespace {

constexpr EFI_GUID mode_table_guid = {0x0a0a0a0a, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID framebuffer_table_guid = {0x0b0b0b0b, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};
constexpr EFI_GUID rng_table_guid = {0x0c0c0c0c, 3, 3, {3, 3, 3, 3, 3, 3, 3, 3}};

// What the stand-ins do, set by each test.
struct Script {
  EFI_STATUS probe = EFI_SUCCESS;
  EFI_STATUS configure = EFI_SUCCESS;
  EFI_STATUS place = EFI_SUCCESS;
  uint32_t kernel_base = 0x40200000;
  bool dtb_file = false;  // load_files_named_by_option finds "dtb=" files
  EFI_STATUS load_files = EFI_SUCCESS;
  bool initrd = true;
  uint32_t initrd_reported = 0x1800;  // the disk's size as its transfer reports it (block: 0x1800)
  EFI_STATUS initrd_status = EFI_SUCCESS;
  EFI_STATUS finalize = EFI_SUCCESS;
  // The image as the firmware loaded it: SizeOfImage ends inside a page, the
  // stack top lies 0x1e8 bytes below that end and the arena reaches 64 KiB
  // past the stack top, so 16 pages follow the image's 6.
  uint32_t image_base = 0x5d000000;
  uint32_t image_size = 0x5800;
  uint32_t arena_end = 0x5d000000 + 0x5618 + 0x10000;
  // The unpacked size word after the payload: a 20 MiB kernel.
  uint32_t kernel_size = 0x1400000;
};

constexpr uint32_t image_pages = 6;
constexpr uint32_t arena_pages_after_image = 16;
constexpr uint32_t copy_pages = 22;  // the image and its arena: 0x15618 bytes

// What the stand-ins saw.
struct Seen {
  std::vector<std::string> ops;
  std::vector<size_t> op_first_call;  // index into fw.calls() when each op began
  uint32_t configure_bytes = 0;
  uint32_t initrd_ceiling = 0;
  uint32_t fdt_addr = 0, fdt_size = 0, cmdline_size_seen = 0;
  uint64_t handoff_initrd_addr = 0, handoff_initrd_size = 0;
  std::string handoff_cmdline;
  uint8_t non_executable_at_handoff = 0xff, skip_vamap_at_handoff = 0xff;
  bool continued = false;
  uint32_t continue_dest = 0, continue_tree = 0, continue_size = 0;
  std::vector<std::pair<uint32_t, uint32_t>> releases;  // (size, address)
  uint32_t dtb_file_addr = 0, kernel_tree = 0, initrd_addr = 0, cmdline_addr = 0;
  bool exit_attempted = false;
  uint32_t run_offset = 0xffffffff;
  uint32_t cleaned_start = 0, cleaned_end = 0;
  bool cleaned_after_exit = false;
  std::vector<uint8_t> cleaned_bytes;  // what the cleaned range held then
};

Script script;
Seen seen;
uint8_t runtime_data_non_executable_value = 0;

void note(const std::string &op) {
  seen.ops.push_back(op);
  seen.op_first_call.push_back(fake::FakeFirmware::current()->calls().size());
}

uint32_t pages_of(uint32_t bytes) { return (bytes + 4095) / 4096; }

void write_tree_header(uint32_t address, uint32_t total) {
  uint8_t *b = static_cast<uint8_t *>(pointer_to(address));
  const uint8_t header[8] = {0xd0, 0x0d, 0xfe, 0xed, uint8_t(total >> 24), uint8_t(total >> 16),
                             uint8_t(total >> 8), uint8_t(total)};
  for (int i = 0; i < 8; ++i) b[i] = header[i];
}

// A pool block installed as a configuration table; given back when the
// installation fails.
void *install_pool_table(const EFI_GUID &guid, uint32_t size, EFI_MEMORY_TYPE type) {
  void *block = nullptr;
  if (boot_services()->AllocatePool(type, size, &block) != EFI_SUCCESS) return nullptr;
  if (boot_services()->InstallConfigurationTable(&guid, block) != EFI_SUCCESS) {
    boot_services()->FreePool(block);
    return nullptr;
  }
  return block;
}

struct TestOps {
  static loaded_image_span image_span() {
    return {script.image_base, script.image_size, script.arena_end, script.kernel_size};
  }
  static EFI_STATUS probe_cpu_at_entry() {
    note("probe_cpu_at_entry");
    log_message(LOG_INFO "Entering in SVC mode with MMU disabled\n");
    if (script.probe != EFI_SUCCESS) return script.probe;
    return install_pool_table(mode_table_guid, 16, EfiLoaderData) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  static char *load_options_to_command_line(const EFI_LOADED_IMAGE_PROTOCOL *li, uint32_t *size) {
    note("load_options_to_command_line");
    char *text = ::load_options_to_command_line(li, size);
    seen.cmdline_size_seen = *size;
    seen.cmdline_addr = address_of(text);
    return text;
  }
  static EFI_STATUS apply_command_line_options(const char *text) {
    note("apply_command_line_options");
    return ::apply_command_line_options(text);
  }
  struct Record {
    uint8_t bytes[64];
  };
  static Record *create_framebuffer_table() {
    note("create_framebuffer_table");
    return static_cast<Record *>(install_pool_table(framebuffer_table_guid, 64, EfiRuntimeServicesData));
  }
  static EFI_STATUS configure_display(Record *, const EFI_GUID *guid, uint32_t bytes) {
    note("configure_display");
    EXPECT_EQ(0, ORVIK_RT(memcmp)(guid, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, sizeof(EFI_GUID)));
    seen.configure_bytes = bytes;
    return script.configure;
  }
  static void drop_framebuffer_table(Record *record) {
    note("drop_framebuffer_table");
    boot_services()->InstallConfigurationTable(&framebuffer_table_guid, nullptr);
    boot_services()->FreePool(record);
  }
  static EFI_STATUS place_kernel_region(uint32_t *addr, uint32_t *size, uint32_t *raddr, uint32_t *rsize) {
    note("place_kernel_region");
    if (script.place != EFI_SUCCESS) return script.place;
    EFI_PHYSICAL_ADDRESS at = script.kernel_base + 0x3000;
    EFI_STATUS status = boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, 0x2000000 / 4096, &at);
    if (status != EFI_SUCCESS) return status;
    *addr = script.kernel_base + 0x8000;
    *size = 0;
    *raddr = script.kernel_base + 0x3000;
    *rsize = 0x2000000;
    return EFI_SUCCESS;
  }
  static void publish_tpm_event_log() { note("publish_tpm_event_log"); }
  static secure_boot_state query_secure_boot_state() {
    note("query_secure_boot_state");
    return ::query_secure_boot_state();
  }
  static EFI_STATUS load_files_named_by_option(const EFI_LOADED_IMAGE_PROTOCOL *, const CHAR16 *word,
                                               uint32_t bytes, uint32_t soft, uint32_t hard, uint32_t *addr,
                                               uint32_t *size) {
    note("load_files_named_by_option");
    EXPECT_EQ(std::u16string(u"dtb="), std::u16string(word));
    EXPECT_EQ(8u, bytes);
    EXPECT_EQ(0xffffffffu, soft);
    EXPECT_EQ(0xffffffffu, hard);
    if (script.load_files != EFI_SUCCESS) return script.load_files;
    if (!script.dtb_file) {
      *addr = 0;
      *size = 0;
      return EFI_SUCCESS;
    }
    EFI_PHYSICAL_ADDRESS at = 0;
    EFI_STATUS status = boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &at);
    if (status != EFI_SUCCESS) return status;
    write_tree_header(low_word(at), 0x300);
    *addr = low_word(at);
    *size = 0x300;
    seen.dtb_file_addr = *addr;
    return EFI_SUCCESS;
  }
  static void *tree_from_configuration_table(uint32_t *size) {
    note("tree_from_configuration_table");
    void *tree = find_configuration_table(EFI_DTB_TABLE_GUID);
    if (tree != nullptr) *size = fdt_totalsize(tree);
    return tree;
  }
  static EFI_STATUS request_initrd_from_firmware(uint32_t *addr, uint32_t *size, uint32_t ceiling,
                                                 uint32_t *block_bytes) {
    note("request_initrd_from_firmware");
    seen.initrd_ceiling = ceiling;
    if (script.initrd_status != EFI_SUCCESS) return script.initrd_status;
    if (!script.initrd) {
      *addr = 0;
      *size = 0;
      *block_bytes = 0;
      return EFI_SUCCESS;
    }
    EFI_PHYSICAL_ADDRESS at = ceiling;
    EFI_STATUS status = boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &at);
    if (status != EFI_SUCCESS) return status;
    *addr = low_word(at);
    *size = script.initrd_reported;
    *block_bytes = 0x1800;
    seen.initrd_addr = *addr;
    return EFI_SUCCESS;
  }
  static EFI_STATUS install_rng_seed() {
    note("install_rng_seed");
    return install_pool_table(rng_table_guid, 40, EfiLoaderData) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  static void set_runtime_data_non_executable(uint8_t value) { runtime_data_non_executable_value = value; }
  static EFI_STATUS finalize_handoff(EFI_HANDLE handle, uint32_t *tree_out, uint64_t initrd_addr,
                                     uint64_t initrd_size, const char *cmdline, uint32_t fdt_addr,
                                     uint32_t fdt_size) {
    note("finalize_handoff");
    seen.handoff_initrd_addr = initrd_addr;
    seen.handoff_initrd_size = initrd_size;
    seen.handoff_cmdline = cmdline;
    seen.fdt_addr = fdt_addr;
    seen.fdt_size = fdt_size;
    seen.non_executable_at_handoff = runtime_data_non_executable_value;
    seen.skip_vamap_at_handoff = skip_virtual_map;
    if (script.finalize != EFI_SUCCESS) return script.finalize;
    // The tree for the kernel, then the final map and the exit.
    void *tree = nullptr;
    EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, 0x200, &tree);
    if (status != EFI_SUCCESS) return status;
    write_tree_header(address_of(tree), 0x1c0);
    void *map = nullptr;
    UINTN map_size = 0x2000, key = 0, descriptor_size = 0;
    UINT32 version = 0;
    status = boot_services()->AllocatePool(EfiLoaderData, map_size, &map);
    if (status == EFI_SUCCESS) {
      status = boot_services()->GetMemoryMap(&map_size, static_cast<EFI_MEMORY_DESCRIPTOR *>(map), &key,
                                             &descriptor_size, &version);
      if (status == EFI_SUCCESS) {
        seen.exit_attempted = true;
        status = boot_services()->ExitBootServices(handle, key);
        if (status != EFI_SUCCESS) return status;  // no boot service after the attempt
        *tree_out = address_of(tree);
        seen.kernel_tree = *tree_out;
        return EFI_SUCCESS;
      }
      boot_services()->FreePool(map);
    }
    boot_services()->FreePool(tree);
    return status;
  }
  static bool boot_services_exit_attempted() { return seen.exit_attempted; }
  static EFI_STATUS release_page_span(uint32_t size, uint32_t address) {
    note("release_page_span");
    seen.releases.push_back({size, address});
    if (size == 0) return EFI_SUCCESS;
    return boot_services()->FreePages(address, pages_of(size));
  }
  static void record_mode_registers_at_exit() {
    note("record_mode_registers_at_exit");
    EXPECT_TRUE(fake::FakeFirmware::current()->boot_services_exited());
  }
  static void clean_for_execution(uint32_t start, uint32_t end) {
    note("clean_for_execution");
    seen.cleaned_start = start;
    seen.cleaned_end = end;
    seen.cleaned_after_exit = fake::FakeFirmware::current()->boot_services_exited();
    const uint8_t *bytes = static_cast<const uint8_t *>(pointer_to(start));
    seen.cleaned_bytes.assign(bytes, bytes + (end - start));
  }
  static void boot_continue(uint32_t run_offset, uint32_t dest, void *tree, uint32_t size) {
    note("boot_continue");
    seen.run_offset = run_offset;
    seen.continued = true;
    seen.continue_dest = dest;
    seen.continue_tree = address_of(tree);
    seen.continue_size = size;
  }
};

class BootFlowTest : public FirmwareTest {
 protected:
  EFI_HANDLE gop_handle = nullptr;

  void SetUp() override {
    FirmwareTest::SetUp();
    script = Script{};
    seen = Seen{};
    reset_option_state();
    load_image();
  }

  // The image's bytes, as the firmware loaded them (its own pages).
  static std::vector<uint8_t> image_bytes() {
    std::vector<uint8_t> bytes(script.image_size);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + (i >> 9));
    return bytes;
  }
  void load_image() {
    fw.take_pages(script.image_base, image_pages, EfiLoaderCode, image_bytes());
  }
  // What the firmware keeps right after the image when the pages are taken
  // (a display's frame buffer, say): four pages of a known pattern.
  static std::vector<uint8_t> firmware_pattern() { return std::vector<uint8_t>(4 * 4096, 0x3c); }
  uint32_t after_image() const { return script.image_base + image_pages * 4096; }
  bool firmware_after_image = false;
  void take_pages_after_image() {
    fw.take_pages(after_image(), 4, EfiReservedMemoryType, firmware_pattern());
    firmware_after_image = true;
  }
  bool firmware_memory_intact() const {
    const std::vector<uint8_t> image = image_bytes(), pattern = firmware_pattern();
    return std::equal(image.begin(), image.end(), static_cast<const uint8_t *>(pointer_to(script.image_base))) &&
           (!firmware_after_image ||
            std::equal(pattern.begin(), pattern.end(), static_cast<const uint8_t *>(pointer_to(after_image()))));
  }

  // The pages that the start-up path uses past the image it runs in, which
  // the flow must hold: after the loaded image as loader data (nothing runs
  // there), or the copy with its arena as loader code (the start-up path
  // runs there).
  static bool held(const fake::Ledger &ledger, uint32_t start, uint32_t end, EFI_MEMORY_TYPE type = EfiLoaderData) {
    for (const fake::PageRun &run : ledger.pages)
      if (run.type == type && run.start <= start && run.start + run.pages * 4096 >= end) return true;
    return false;
  }
  bool start_up_room_held(const fake::Ledger &ledger) const {
    if (seen.run_offset == 0) return held(ledger, after_image(), after_image() + arena_pages_after_image * 4096);
    return held(ledger, script.image_base + seen.run_offset, script.arena_end + seen.run_offset, EfiLoaderCode);
  }

  static void reset_option_state() {
    reset_option_words_state();
    runtime_data_non_executable_value = 0;
  }

  // A fresh firmware and state for one case of a table.
  void renew() {
    renew_firmware();
    script = Script{};
    seen = Seen{};
    reset_option_state();
    gop_handle = nullptr;
    firmware_after_image = false;
    load_image();
  }

  void add_graphics_output() {
    gop_handle = fw.new_handle();
    fw.install_protocol(gop_handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, fw.firmware_data(64));
  }

  void add_firmware_tree() {
    void *tree = fw.firmware_data(0x100);
    write_tree_header(address_of(tree), 0x100);
    fw.add_configuration_table(EFI_DTB_TABLE_GUID, tree);
  }

  void enable_secure_boot() {
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {1});
    fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, 6, {0});
  }

  EFI_STATUS run() { return run_boot_flow<TestOps>(fw.image_handle(), fw.system_table()); }

  bool installed(const EFI_GUID &guid) const { return fw.configuration_table(guid) != nullptr; }

  std::set<uint32_t> installed_program_tables() const {
    std::set<uint32_t> out;
    for (const EFI_CONFIGURATION_TABLE &t : fw.configuration_tables()) out.insert(address_of(t.VendorTable));
    return out;
  }

  // The console text with the log prefix removed, for comparisons.
  std::string console() const { return fw.console_text(); }
};

// Whether the console shows the levelled message (its text as written in
// the code, with "\n"), prefix and carriage return included.
bool shows(const std::string &text, const std::string &message) {
  std::string line = "EFI stub: ";
  for (char c : message) {
    if (c == '\n') line += '\r';
    line += c;
  }
  return text.find(line) != std::string::npos;
}
bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// --- the whole flow ------------------------------------------------------

TEST_F(BootFlowTest, FullBootRunsEveryStepInOrderAndHandsOverWhatItKeeps) {
  add_graphics_output();
  add_firmware_tree();
  fw.set_load_options(u"console=ttyAMA0 root=/dev/vda");
  ASSERT_EQ(EFI_LOAD_ERROR, run());  // only the stand-in for the start-up path returns

  const std::vector<std::string> expected_ops = {
      "probe_cpu_at_entry", "load_options_to_command_line", "apply_command_line_options",
      "create_framebuffer_table", "configure_display", "place_kernel_region", "publish_tpm_event_log",
      "query_secure_boot_state", "load_files_named_by_option", "tree_from_configuration_table",
      "request_initrd_from_firmware", "install_rng_seed", "finalize_handoff",
      "record_mode_registers_at_exit", "boot_continue"};
  EXPECT_EQ(expected_ops, seen.ops);

  // The arena's pages after the image are the very first thing claimed, at
  // their address, and the start-up path runs in the image as loaded.
  ASSERT_FALSE(fw.calls().empty());
  const fake::Call &first = fw.calls()[0];
  EXPECT_EQ("AllocatePages", first.service);
  EXPECT_EQ(uint64_t(AllocateAddress), first.args[0]);
  EXPECT_EQ(uint64_t(EfiLoaderData), first.args[1]);
  EXPECT_EQ(arena_pages_after_image, first.args[2]);
  EXPECT_EQ(after_image(), first.args[3]);
  EXPECT_EQ(0u, seen.run_offset);

  EXPECT_EQ(
      "EFI stub: Entering in SVC mode with MMU disabled\r\n"
      "EFI stub: Booting Orvik Kernel...\r\n"
      "EFI stub: Using DTB from configuration table\r\n",
      console());

  // The display record was kept; the handle list's size reached configure_display.
  EXPECT_TRUE(installed(framebuffer_table_guid));
  EXPECT_EQ(sizeof(EFI_HANDLE), seen.configure_bytes);
  // Hand-off inputs.
  EXPECT_EQ("console=ttyAMA0 root=/dev/vda", seen.handoff_cmdline);
  EXPECT_EQ(address_of(fw.configuration_table(EFI_DTB_TABLE_GUID)), seen.fdt_addr);
  EXPECT_EQ(0x100u, seen.fdt_size);
  EXPECT_EQ(seen.initrd_addr, seen.handoff_initrd_addr);
  EXPECT_EQ(0x1800u, seen.handoff_initrd_size);
  // The start-up path gets the destination, the packed tree and its size.
  EXPECT_TRUE(seen.continued);
  EXPECT_EQ(0x40208000u, seen.continue_dest);
  EXPECT_EQ(seen.kernel_tree, seen.continue_tree);
  EXPECT_EQ(0x1c0u, seen.continue_size);
  EXPECT_TRUE(seen.releases.empty());

  // The memory-reservation record: 16 zero bytes of loader data, installed.
  auto *entry = static_cast<uint8_t *>(fw.configuration_table(ORVIK_MEMRESERVE_CONFIG_TABLE_GUID));
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(std::vector<uint8_t>(16, 0), std::vector<uint8_t>(entry, entry + 16));

  // What stays: arena pages, kernel reservation, initial RAM disk, the
  // command line, the tables, the kernel's tree and the map buffer.
  const fake::Ledger ledger = fw.ledger();
  std::vector<fake::PageRun> expected_pages = {
      {0x40203000, 0x2000, EfiLoaderData},
      {seen.initrd_addr, 2, EfiLoaderData},
      {after_image(), arena_pages_after_image, EfiLoaderData}};
  std::sort(expected_pages.begin(), expected_pages.end(),
            [](const fake::PageRun &a, const fake::PageRun &b) { return a.start < b.start; });
  EXPECT_EQ(expected_pages, ledger.pages) << fake::describe(ledger);
  std::set<uint32_t> pool;
  for (const fake::PoolBlock &b : ledger.pool) pool.insert(b.address);
  EXPECT_TRUE(pool.count(address_of(entry)));
  EXPECT_TRUE(pool.count(seen.kernel_tree));
  // command line, processor, frame-buffer, seed and reservation tables, tree, map
  std::multiset<uint32_t> sizes;
  for (const fake::PoolBlock &b : ledger.pool) sizes.insert(b.size);
  EXPECT_EQ((std::multiset<uint32_t>{seen.cmdline_size_seen, 16, 64, 40, 16, 0x200, 0x2000}), sizes)
      << fake::describe(ledger);
  EXPECT_TRUE(fw.boot_services_exited());
}

TEST_F(BootFlowTest, WrongSystemTableSignatureIsRefusedSilently) {
  fw.system_table()->Hdr.Signature ^= 1;
  fw.update_crcs();
  EXPECT_EQ(EFI_INVALID_PARAMETER, run());
  EXPECT_TRUE(fw.calls().empty());
  EXPECT_TRUE(seen.ops.empty());
  EXPECT_EQ("", console());
  EXPECT_TRUE(fw.ledger().empty());
  EXPECT_EQ(fw.system_table(), firmware_system_table);
}

// --- device tree choice ----------------------------------------------------

TEST_F(BootFlowTest, DeviceTreeSourceFollowsSecureBootAndWhatExists) {
  enum class Sb { disabled, enabled, undetermined };
  enum class Tree { file, firmware, empty };
  struct Case {
    const char *name;
    Sb sb;
    const char16_t *options;
    bool file_found;
    bool firmware_tree;
    bool loads;
    Tree tree;
    const char *message;
    bool ignoring;
  };
  const Case cases[] = {
      {"file loaded", Sb::disabled, u"dtb=board.dtb", true, true, true, Tree::file,
       "Using DTB from command line\n", false},
      {"no file named, firmware tree", Sb::disabled, u"root=/dev/vda", false, true, true, Tree::firmware,
       "Using DTB from configuration table\n", false},
      {"no file named, nothing else", Sb::disabled, u"", false, false, true, Tree::empty,
       "Generating empty DTB\n", false},
      {"secure boot on ignores dtb=", Sb::enabled, u"dtb=evil.dtb", true, true, false, Tree::firmware,
       "Using DTB from configuration table\n", true},
      {"state unknown ignores dtb=", Sb::undetermined, u"x=1 dtb=evil.dtb", true, false, false, Tree::empty,
       "Generating empty DTB\n", true},
      {"secure boot on, dtb= inside a word", Sb::enabled, u"mydtb=1", false, false, false, Tree::empty,
       "Generating empty DTB\n", true},
      {"secure boot on, no dtb=", Sb::enabled, u"root=/dev/vda", false, true, false, Tree::firmware,
       "Using DTB from configuration table\n", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    fw.set_load_options(c.options);
    if (c.firmware_tree) add_firmware_tree();
    if (c.sb == Sb::enabled) enable_secure_boot();
    if (c.sb == Sb::undetermined) fw.fail_service("GetVariable", 0, EFI_DEVICE_ERROR);
    script.dtb_file = c.file_found;
    run();
    EXPECT_TRUE(seen.continued);
    const bool loaded = std::count(seen.ops.begin(), seen.ops.end(), "load_files_named_by_option") == 1;
    EXPECT_EQ(c.loads, loaded);
    const bool consulted = std::count(seen.ops.begin(), seen.ops.end(), "tree_from_configuration_table") == 1;
    EXPECT_EQ(c.tree != Tree::file, consulted);
    switch (c.tree) {
      case Tree::file:
        EXPECT_EQ(seen.dtb_file_addr, seen.fdt_addr);
        EXPECT_EQ(0x300u, seen.fdt_size);
        break;
      case Tree::firmware:
        EXPECT_EQ(address_of(fw.configuration_table(EFI_DTB_TABLE_GUID)), seen.fdt_addr);
        EXPECT_EQ(0x100u, seen.fdt_size);
        break;
      case Tree::empty:
        EXPECT_EQ(0u, seen.fdt_addr);
        EXPECT_EQ(0u, seen.fdt_size);
        break;
    }
    EXPECT_TRUE(shows(console(), c.message)) << console();
    EXPECT_EQ(c.ignoring, shows(console(), "ERROR: Ignoring DTB from command line.\n")) << console();
  }
}

// --- initial RAM disk ------------------------------------------------------

TEST_F(BootFlowTest, InitrdCeilingIsFourMiBBelowTheKernelPlus512MiB) {
  struct Case {
    uint32_t base;
    uint32_t ceiling;
  };
  const Case cases[] = {{0x40200000, 0x60000000}, {0x40600000, 0x60400000}, {0x40000000, 0x60000000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.base);
    renew();
    script.kernel_base = c.base;
    run();
    EXPECT_EQ(c.ceiling, seen.initrd_ceiling);
    EXPECT_EQ(c.base + 0x8000, seen.continue_dest);
  }
}

TEST_F(BootFlowTest, InitrdOutcomes) {
  struct Case {
    const char *name;
    const char16_t *options;
    bool present;
    EFI_STATUS status;
    bool requested;
    bool message;
    bool handed;
  };
  const Case cases[] = {
      {"disk offered", u"", true, EFI_SUCCESS, true, false, true},
      {"none offered", u"", false, EFI_SUCCESS, true, false, false},
      {"request fails, boot goes on", u"", true, EFI_OUT_OF_RESOURCES, true, true, false},
      {"noinitrd", u"noinitrd", true, EFI_SUCCESS, false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    fw.set_load_options(c.options);
    script.initrd = c.present;
    script.initrd_status = c.status;
    run();
    EXPECT_TRUE(seen.continued);
    EXPECT_EQ(c.requested, std::count(seen.ops.begin(), seen.ops.end(), "request_initrd_from_firmware") == 1);
    EXPECT_EQ(c.message, contains(console(), "EFI stub: ERROR: Failed to load initrd!\r\n")) << console();
    EXPECT_FALSE(contains(console(), "initrd") && !c.message) << console();
    if (c.handed) {
      EXPECT_EQ(seen.initrd_addr, seen.handoff_initrd_addr);
      EXPECT_EQ(0x1800u, seen.handoff_initrd_size);
    } else {
      EXPECT_EQ(0u, seen.handoff_initrd_addr);
      EXPECT_EQ(0u, seen.handoff_initrd_size);
    }
  }
}

// --- properties tables -----------------------------------------------------

TEST_F(BootFlowTest, PropertiesTablesSetTheRuntimeFlagsBeforeTheHandoff) {
  struct Case {
    const char *name;
    const char16_t *options;
    int properties;     // -1 absent, else MemoryProtectionAttribute
    int64_t supported;  // -1 absent, else RuntimeServicesSupported
    uint8_t non_executable;
    uint8_t skip_vamap;
  };
  const Case cases[] = {
      {"no tables", u"", -1, -1, 0, 0},
      {"no tables, novamap", u"efi=novamap", -1, -1, 0, 1},
      {"non-executable data", u"", 1, -1, 1, 0},
      {"other protection bits only", u"", 6, -1, 0, 0},
      {"virtual map supported", u"", -1, 0xffff, 0, 0},
      {"virtual map left out", u"", -1, 0xff7f, 0, 1},
      {"virtual map supported, novamap", u"efi=novamap", 1, 0x80, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    runtime_data_non_executable_value = 0x77;  // proves the flow writes it even without a table
    fw.set_load_options(c.options);
    if (c.properties >= 0) {
      auto *t = static_cast<efi_properties_table *>(fw.firmware_data(sizeof(efi_properties_table)));
      *t = {0x10000, 16, uint64_t(c.properties) | 0x100000000ull};
      fw.add_configuration_table(EFI_PROPERTIES_TABLE_GUID, t);
    }
    if (c.supported >= 0) {
      auto *t = static_cast<efi_rt_properties_table *>(fw.firmware_data(sizeof(efi_rt_properties_table)));
      *t = {1, 8, uint32_t(c.supported)};
      fw.add_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID, t);
    }
    run();
    EXPECT_EQ(c.non_executable, seen.non_executable_at_handoff);
    EXPECT_EQ(c.skip_vamap, seen.skip_vamap_at_handoff);
  }
}

// --- messages under the options' threshold ---------------------------------

TEST_F(BootFlowTest, QuietKeepsOnlyTheProcessorMessageAndErrors) {
  fw.set_load_options(u"quiet");
  enable_secure_boot();
  script.initrd_status = EFI_NOT_FOUND;
  fw.set_load_options(u"quiet dtb=x.dtb");
  run();
  EXPECT_EQ(
      "EFI stub: Entering in SVC mode with MMU disabled\r\n"
      "EFI stub: ERROR: Ignoring DTB from command line.\r\n"
      "EFI stub: ERROR: Failed to load initrd!\r\n",
      console());
}

// --- display ---------------------------------------------------------------

TEST_F(BootFlowTest, DisplayFailuresLeaveNoFramebufferTableAndTheBootGoesOn) {
  struct Case {
    const char *name;
    bool gop;
    EFI_STATUS configure;
    bool create_fails;
    std::vector<std::string> display_ops;
    bool kept;
  };
  const Case cases[] = {
      {"no graphics output", false, EFI_SUCCESS, false, {}, false},
      {"configured", true, EFI_SUCCESS, false, {"create_framebuffer_table", "configure_display"}, true},
      {"configure fails", true, EFI_UNSUPPORTED, false,
       {"create_framebuffer_table", "configure_display", "drop_framebuffer_table"}, false},
      {"no record", true, EFI_SUCCESS, true, {"create_framebuffer_table"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    if (c.gop) add_graphics_output();
    if (c.create_fails) fw.fail_service("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
    script.configure = c.configure;
    run();
    EXPECT_TRUE(seen.continued);
    std::vector<std::string> display_ops;
    for (const std::string &op : seen.ops)
      if (op.find("framebuffer") != std::string::npos || op == "configure_display") display_ops.push_back(op);
    EXPECT_EQ(c.display_ops, display_ops);
    EXPECT_EQ(c.kept, installed(framebuffer_table_guid));
    size_t runtime_pool = 0;
    for (const fake::PoolBlock &b : fw.ledger().pool) runtime_pool += b.type == EfiRuntimeServicesData;
    EXPECT_EQ(c.kept ? 1u : 0u, runtime_pool);
    EXPECT_EQ("EFI stub: Entering in SVC mode with MMU disabled\r\n"
              "EFI stub: Booting Orvik Kernel...\r\n"
              "EFI stub: Generating empty DTB\r\n",
              console());
  }
}

// --- memory-reservation table ----------------------------------------------

TEST_F(BootFlowTest, MemreserveFailuresAreReportedAndTheBootGoesOn) {
  // The record's pool request is the last one of 16 bytes (the processor
  // table's is the first); its installation is the third (after the
  // processor table and the random seed).
  size_t record_request = 0;
  run();
  for (size_t i = 0, nth = 0; i < fw.calls().size(); ++i)
    if (fw.calls()[i].service == "AllocatePool") {
      if (fw.calls()[i].args[1] == 16) record_request = nth;
      ++nth;
    }
  ASSERT_GT(record_request, 0u);
  for (bool install_fails : {false, true}) {
    SCOPED_TRACE(install_fails);
    renew();
    if (install_fails)
      fw.fail_service("InstallConfigurationTable", 2, EFI_OUT_OF_RESOURCES);
    else
      fw.fail_service("AllocatePool", record_request, EFI_OUT_OF_RESOURCES);
    run();
    EXPECT_TRUE(seen.continued);
    EXPECT_FALSE(installed(ORVIK_MEMRESERVE_CONFIG_TABLE_GUID));
    const char *message = install_fails ? "EFI stub: ERROR: Failed to install memreserve config table!\r\n"
                                        : "EFI stub: ERROR: Failed to allocate memreserve entry!\r\n";
    EXPECT_TRUE(contains(console(), message)) << console();
    // An uninstalled record stays allocated: one 16-byte loader-data block
    // that no configuration table names.
    const std::set<uint32_t> tables = installed_program_tables();
    size_t stray = 0;
    for (const fake::PoolBlock &b : fw.ledger().pool)
      if (b.size == 16 && !tables.count(b.address)) ++stray;
    EXPECT_EQ(install_fails ? 1u : 0u, stray);
  }
}

// --- room for the start-up path ------------------------------------------

TEST_F(BootFlowTest, TakenPagesAfterTheImageMakeTheStartUpPathRunFromACopy) {
  take_pages_after_image();
  add_graphics_output();
  fw.set_load_options(u"console=ttyAMA0");
  ASSERT_EQ(EFI_LOAD_ERROR, run());
  ASSERT_TRUE(seen.continued);

  // The claim after the image is refused; the copy's pages (the image and
  // its arena) come next, before anything else, as the highest fit below
  // 4 GiB, and as loader code, since the start-up path runs there.
  const std::vector<fake::Call> &calls = fw.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ("AllocatePages", calls[0].service);
  EXPECT_EQ(after_image(), calls[0].args[3]);
  EXPECT_NE(EFI_SUCCESS, calls[0].status);
  EXPECT_EQ("AllocatePages", calls[1].service);
  EXPECT_EQ((std::vector<uint64_t>{AllocateMaxAddress, EfiLoaderCode, copy_pages, 0xffffffffu}),
            std::vector<uint64_t>(calls[1].args.begin(), calls[1].args.begin() + 4));
  EXPECT_EQ(EFI_SUCCESS, calls[1].status);
  EXPECT_EQ("probe_cpu_at_entry", seen.ops.front());

  // After the exit from boot services the whole image (SizeOfImage bytes)
  // is in the copy, cleaned for execution just before the start-up path runs
  // there, at an offset that keeps the image's 32-byte alignment.
  const std::vector<std::string> tail(seen.ops.end() - 3, seen.ops.end());
  EXPECT_EQ((std::vector<std::string>{"record_mode_registers_at_exit", "clean_for_execution", "boot_continue"}), tail);
  EXPECT_TRUE(seen.cleaned_after_exit);
  const uint32_t copy = script.image_base + seen.run_offset;
  EXPECT_NE(0u, seen.run_offset);
  EXPECT_EQ(0u, seen.run_offset % 32);
  EXPECT_EQ(copy, seen.cleaned_start);
  EXPECT_EQ(copy + script.image_size, seen.cleaned_end);
  EXPECT_EQ(image_bytes(), seen.cleaned_bytes);

  // The copy's pages stay held and hold its arena; they are apart from the
  // kernel region and the initial RAM disk; what the firmware owns (the
  // loaded image, the pages after it) is as it was.
  const fake::Ledger ledger = fw.ledger();
  EXPECT_TRUE(held(ledger, copy, copy + copy_pages * 4096, EfiLoaderCode)) << fake::describe(ledger);
  EXPECT_TRUE(start_up_room_held(ledger));
  const std::pair<uint32_t, uint32_t> others[] = {{0x40203000u, 0x2000000u}, {seen.initrd_addr, 0x1800u}};
  for (const auto &[start, bytes] : others)
    EXPECT_TRUE(start + bytes <= copy || start >= copy + copy_pages * 4096) << std::hex << start;
  EXPECT_TRUE(firmware_memory_intact());
  // Nothing is said about it.
  EXPECT_EQ(
      "EFI stub: Entering in SVC mode with MMU disabled\r\n"
      "EFI stub: Booting Orvik Kernel...\r\n"
      "EFI stub: Generating empty DTB\r\n",
      console());
}

TEST_F(BootFlowTest, NoRoomForTheStartUpPathRefusesTheBootBeforeAnythingElse) {
  struct Case {
    const char *name;
    bool pages_after_taken;
    size_t failed_allocation;  // AllocatePages call that fails by injection
  };
  const Case cases[] = {
      {"pages after the image taken, no pages for a copy", true, 1},
      {"both claims refused", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    if (c.pages_after_taken) take_pages_after_image();
    fw.fail_service("AllocatePages", c.failed_allocation, EFI_OUT_OF_RESOURCES);
    if (!c.pages_after_taken) fw.fail_service("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(EFI_LOAD_ERROR, run());
    EXPECT_TRUE(seen.ops.empty());
    EXPECT_EQ((std::vector<std::string>{"AllocatePages", "AllocatePages"}), fw.service_sequence());
    EXPECT_EQ("EFI stub: ERROR: Memory after the image is in use, no room for the unpacker\r\n", console());
    EXPECT_TRUE(fw.ledger().empty()) << fake::describe(fw.ledger());
    EXPECT_TRUE(firmware_memory_intact());
  }
}

TEST_F(BootFlowTest, AnArenaInsideTheImageClaimsNothing) {
  script.arena_end = script.image_base + script.image_size;
  run();
  EXPECT_TRUE(seen.continued);
  EXPECT_EQ(0u, seen.run_offset);
  EXPECT_EQ("probe_cpu_at_entry", seen.ops.front());
  EXPECT_NE("AllocatePages", fw.calls().at(0).service);
}

// --- the kernel's size --------------------------------------------------------

TEST_F(BootFlowTest, AKernelLargerThanItsRoomIsRefusedBeforeAnythingIsObtained) {
  // From the destination (kernel_base + 0x8000) to the end of the 32 MiB
  // kept from kernel_base + 0x3000.
  constexpr uint32_t room = 0x2000000 - 0x5000;
  struct Case {
    uint32_t kernel_size;
    bool boots;
  };
  const Case cases[] = {{room, true}, {room + 1, false}, {0xffffffffu, false}};
  // An error, printed under any threshold that prints errors (here, before
  // the option words are read, always the initial one).
  for (const int32_t threshold : error_thresholds)
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.kernel_size) + ", threshold " + std::to_string(threshold));
    renew();
    log_threshold = threshold;
    add_graphics_output();
    fw.set_load_options(u"console=ttyAMA0");
    script.kernel_size = c.kernel_size;
    const EFI_STATUS status = run();
    EXPECT_EQ(c.boots, seen.continued);
    if (c.boots) continue;
    EXPECT_EQ(EFI_LOAD_ERROR, status);
    // Nothing asked of the firmware but the message: no pages, no pool, no
    // table; the firmware gets control back holding nothing of the image's.
    EXPECT_TRUE(seen.ops.empty());
    EXPECT_EQ(std::vector<std::string>{}, fw.service_sequence());
    EXPECT_EQ("EFI stub: ERROR: Kernel of " + std::to_string(c.kernel_size) +
                  " bytes does not fit the 33533952 bytes reserved for it\r\n",
              console());
    EXPECT_TRUE(fw.ledger().empty()) << fake::describe(fw.ledger());
    EXPECT_TRUE(fw.configuration_tables().empty());
    EXPECT_TRUE(firmware_memory_intact());
  }
}

// --- unwinding ---------------------------------------------------------------

// Where a stopping failure happens, and what the flow must give back.
struct StopCase {
  const char *name;
  void (*arrange)(fake::FakeFirmware &fw);
  EFI_STATUS status;
  const char *message;  // the flow's own, or "" for none
  std::vector<std::string> releases;  // "image", "reserve", "initrd", "dtb"
  bool dtb_file;
  bool firmware_tree;
  bool configured_before;  // probe succeeded: its table stays
};

TEST_F(BootFlowTest, EachStoppingFailureUnwindsExactlyWhatCameBefore) {
  const StopCase cases[] = {
      {"processor refused", [](fake::FakeFirmware &) { script.probe = EFI_UNSUPPORTED; }, EFI_UNSUPPORTED, "",
       {}, false, false, false},
      {"no loaded image", [](fake::FakeFirmware &f) { f.fail_service("HandleProtocol", 0, EFI_UNSUPPORTED); },
       EFI_UNSUPPORTED, "ERROR: Failed to get loaded image protocol\n", {}, false, false, true},
      {"no command line", [](fake::FakeFirmware &f) { f.fail_service("AllocatePool", 1, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n", {}, false, false, true},
      {"options (U1)", [](fake::FakeFirmware &f) { f.fail_service("AllocatePool", 2, EFI_DEVICE_ERROR); },
       EFI_DEVICE_ERROR, "ERROR: Failed to parse options\n", {}, false, false, true},
      {"kernel placement (U2)", [](fake::FakeFirmware &) { script.place = EFI_OUT_OF_RESOURCES; },
       EFI_OUT_OF_RESOURCES, "ERROR: Failed to relocate kernel\n", {}, false, false, true},
      {"dtb load (U3)", [](fake::FakeFirmware &) { script.load_files = EFI_LOAD_ERROR; }, EFI_LOAD_ERROR,
       "ERROR: Failed to load device tree!\n", {"image", "reserve"}, true, false, true},
      {"handoff after firmware tree (U4)", [](fake::FakeFirmware &) { script.finalize = EFI_INVALID_PARAMETER; },
       EFI_INVALID_PARAMETER, "ERROR: Failed to update FDT and exit boot services\n",
       {"initrd", "image", "reserve"}, false, true, true},
      {"handoff after dtb file (U4)", [](fake::FakeFirmware &) { script.finalize = EFI_INVALID_PARAMETER; },
       EFI_INVALID_PARAMETER, "ERROR: Failed to update FDT and exit boot services\n",
       {"initrd", "dtb", "image", "reserve"}, true, true, true},
      {"handoff with empty tree (U4)", [](fake::FakeFirmware &) { script.finalize = EFI_ABORTED; }, EFI_ABORTED,
       "ERROR: Failed to update FDT and exit boot services\n", {"initrd", "image", "reserve"}, false, false, true},
      // The disk's pages go back by the size they were allocated for.
      {"handoff after an initrd reported as 0 bytes (U4)",
       [](fake::FakeFirmware &) {
         script.initrd_reported = 0;
         script.finalize = EFI_ABORTED;
       },
       EFI_ABORTED, "ERROR: Failed to update FDT and exit boot services\n", {"initrd", "image", "reserve"}, false,
       false, true},
  };
  for (bool taken : {false, true})
  for (const StopCase &c : cases) {
    SCOPED_TRACE(std::string(c.name) + (taken ? ", start-up path from a copy" : ", start-up path in place"));
    renew();
    if (taken) take_pages_after_image();
    add_graphics_output();
    fw.set_load_options(c.dtb_file ? u"dtb=board.dtb" : u"root=/dev/vda");
    if (c.firmware_tree) add_firmware_tree();
    script.dtb_file = c.dtb_file;
    c.arrange(fw);
    EXPECT_EQ(c.status, run());
    EXPECT_FALSE(seen.continued);
    EXPECT_FALSE(fw.boot_services_exited());
    // The flow's own message, last on the console.
    const std::string text = console();
    if (*c.message) {
      const std::string line = std::string("EFI stub: ") + c.message;
      std::string crlf = line.substr(0, line.size() - 1) + "\r\n";
      ASSERT_GE(text.size(), crlf.size());
      EXPECT_EQ(crlf, text.substr(text.size() - crlf.size()));
    } else {
      EXPECT_FALSE(contains(text, "ERROR")) << text;
    }
    // The page spans given back, in order (size, address).
    std::vector<std::pair<uint32_t, uint32_t>> expected;
    for (const std::string &r : c.releases) {
      if (r == "image") expected.push_back({0, 0x40208000});
      if (r == "reserve") expected.push_back({0x2000000, 0x40203000});
      if (r == "initrd") expected.push_back({0x1800, seen.initrd_addr});  // the block's size
      if (r == "dtb") expected.push_back({0x300, seen.dtb_file_addr});
    }
    EXPECT_EQ(expected, seen.releases);
    // The frame-buffer table (U2) goes before the command line (U1).
    size_t command_line_freed = 0;
    for (size_t k = 0; k < fw.calls().size(); ++k)
      if (fw.calls()[k].service == "FreePool" && fw.calls()[k].args[0] == seen.cmdline_addr) command_line_freed = k;
    const auto dropped = std::find(seen.ops.begin(), seen.ops.end(), "drop_framebuffer_table");
    if (dropped != seen.ops.end()) {
      EXPECT_LT(seen.op_first_call[dropped - seen.ops.begin()], command_line_freed);
    }
    // Nothing of the flow's stays: no pages (the copy's neither), and only
    // installed tables in pool; nothing of the firmware's was written.
    const fake::Ledger ledger = fw.ledger();
    EXPECT_TRUE(ledger.pages.empty()) << fake::describe(ledger);
    EXPECT_TRUE(firmware_memory_intact());
    const std::set<uint32_t> tables = installed_program_tables();
    for (const fake::PoolBlock &b : ledger.pool)
      EXPECT_TRUE(tables.count(b.address)) << "stray pool block " << std::hex << b.address;
    EXPECT_FALSE(installed(framebuffer_table_guid));
    EXPECT_EQ(c.configured_before, installed(mode_table_guid));
    if (c.firmware_tree) {
      EXPECT_NE(nullptr, fw.configuration_table(EFI_DTB_TABLE_GUID));
    }
  }
}

// --- every firmware call failed in turn -------------------------------------

// Run with the pages after the image free (the start-up path in place) and
// taken (from a copy): a call of the room claim whose failure leaves another
// way goes on that way; the copy's pages are given back like the others.
class BootFlowSweep : public BootFlowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BootFlowSweep, FailingEachFirmwareCallOfAFullBoot) {
  const bool taken = GetParam();
  auto arrange = [this, taken] {
    if (taken) take_pages_after_image();
    add_graphics_output();
    fw.set_load_options(u"dtb=board.dtb console=ttyAMA0");
    script.dtb_file = true;
  };
  arrange();
  ASSERT_EQ(EFI_LOAD_ERROR, run());
  ASSERT_TRUE(seen.continued);
  ASSERT_EQ(taken, seen.run_offset != 0);
  const std::vector<fake::Call> clean = fw.calls();
  const std::vector<std::string> clean_ops = seen.ops;
  const std::vector<size_t> clean_starts = seen.op_first_call;
  // The operation in whose course each call happened ("" for the flow's own).
  auto owner_of = [&](size_t index) -> std::string {
    std::string owner;
    for (size_t k = 0; k < clean_ops.size(); ++k) {
      if (clean_starts[k] > index) break;
      owner = clean_ops[k];
    }
    return owner;
  };
  constexpr EFI_STATUS injected = EFI_NO_MAPPING;

  for (size_t i = 0; i < clean.size(); ++i) {
    const std::string service = clean[i].service;
    const std::string owner = owner_of(i);
    SCOPED_TRACE(std::to_string(i) + " " + service + " in " + (owner.empty() ? "flow" : owner));
    renew();
    arrange();
    fw.fail_call(i, injected);
    const EFI_STATUS status = run();
    const std::string text = console();

    // What must happen, by the step the failed call belongs to.
    EFI_STATUS expect_status = EFI_LOAD_ERROR;  // EFI_LOAD_ERROR: the boot went on
    const char *expect_message = nullptr;
    bool stops = true;
    bool after_exit_attempt = false;
    bool from_copy = taken;
    if (owner.empty() && i < clean_starts[0]) {
      // The room claim: the claim after the image fails over to a copy; the
      // copy's pages are the last way.
      if (clean[i].args[0] == AllocateAddress) {
        stops = false;
        from_copy = true;
      } else {
        expect_message = "ERROR: Memory after the image is in use, no room for the unpacker\r\n";
      }
    } else if (service == "HandleProtocol" && owner == "probe_cpu_at_entry") {
      expect_status = injected;
      expect_message = "ERROR: Failed to get loaded image protocol\r\n";
    } else if (owner == "probe_cpu_at_entry" && service != "OutputString") {
      expect_status = EFI_OUT_OF_RESOURCES;
    } else if (owner == "load_options_to_command_line" && service == "AllocatePool") {
      expect_status = EFI_OUT_OF_RESOURCES;
      expect_message = "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n";
    } else if (owner == "apply_command_line_options" && service == "AllocatePool") {
      expect_status = injected;
      expect_message = "ERROR: Failed to parse options\r\n";
    } else if (owner == "place_kernel_region" && service == "AllocatePages") {
      expect_status = injected;
      expect_message = "ERROR: Failed to relocate kernel\r\n";
    } else if (owner == "load_files_named_by_option" && service == "AllocatePages") {
      expect_status = injected;
      expect_message = "ERROR: Failed to load device tree!\r\n";
    } else if (owner == "finalize_handoff" && service == "ExitBootServices") {
      // After the exit was attempted: no message, nothing given back.
      expect_status = injected;
      after_exit_attempt = true;
    } else if (owner == "finalize_handoff" && service != "OutputString") {
      expect_status = injected;
      expect_message = "ERROR: Failed to update FDT and exit boot services\r\n";
    } else {
      stops = false;
      if (owner == "request_initrd_from_firmware") expect_message = "ERROR: Failed to load initrd!\r\n";
      if (owner == "install_rng_seed" && service == "AllocatePool" && clean[i].args[1] == 16)
        expect_message = "ERROR: Failed to allocate memreserve entry!\r\n";
      if (owner == "install_rng_seed" && service == "InstallConfigurationTable" &&
          clean[i - 1].service == "AllocatePool" && clean[i - 1].args[1] == 16)
        expect_message = "ERROR: Failed to install memreserve config table!\r\n";
    }
    if (owner == "query_secure_boot_state" && service == "GetVariable") {
      // A state that cannot be read loads no file and ignores "dtb=".
      stops = false;
      expect_message = "ERROR: Ignoring DTB from command line.\r\n";
    }

    if (expect_message) {
      EXPECT_TRUE(contains(text, std::string("EFI stub: ") + expect_message)) << text;
    }
    EXPECT_TRUE(fw.violations().empty());
    EXPECT_TRUE(firmware_memory_intact());
    const fake::Ledger ledger = fw.ledger();
    if (after_exit_attempt) {
      EXPECT_EQ(expect_status, status);
      EXPECT_FALSE(seen.continued);
      EXPECT_EQ(i + 1, fw.calls().size()) << "no firmware call after the exit attempt";
      EXPECT_FALSE(contains(text, "Failed to update FDT")) << text;
      EXPECT_TRUE(seen.releases.empty());
      EXPECT_FALSE(ledger.pages.empty()) << "the kernel region stays held";
    } else if (stops) {
      EXPECT_EQ(expect_status, status);
      EXPECT_FALSE(seen.continued);
      EXPECT_TRUE(ledger.pages.empty()) << fake::describe(ledger);
      const std::set<uint32_t> tables = installed_program_tables();
      for (const fake::PoolBlock &b : ledger.pool)
        EXPECT_TRUE(tables.count(b.address)) << "stray pool block " << std::hex << b.address;
      EXPECT_FALSE(installed(framebuffer_table_guid));
    } else {
      EXPECT_TRUE(seen.continued) << text;
      EXPECT_TRUE(fw.boot_services_exited());
      EXPECT_EQ(from_copy, seen.run_offset != 0);
      if (from_copy) {
        EXPECT_EQ(image_bytes(), seen.cleaned_bytes);
      }
      // The kernel's memory and the start-up path's room are still held.
      EXPECT_TRUE(start_up_room_held(ledger)) << fake::describe(ledger);
      EXPECT_TRUE(held(ledger, 0x40203000, 0x42203000)) << fake::describe(ledger);
      EXPECT_TRUE(seen.releases.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PagesAfterTheImage, BootFlowSweep, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Taken" : "Free"; });

}  // namespace
