// The image's PE/COFF entry point: the boot flow of boot_flow.h with the
// front-end's real operations. Returns to the firmware only when the boot
// cannot go on; on success the start-up path takes over and never returns.
#include "uefi/entry/uefi_image_entry.h"

#include "startup/startup.h"
#include "uefi/devicetree/dtb_file.h"
#include "uefi/devicetree/handoff.h"
#include "uefi/display/display_mode.h"
#include "uefi/display/framebuffer_table.h"
#include "uefi/entry/boot_flow.h"
#include "uefi/memory/kernel_placement.h"
#include "uefi/memory/memory.h"
#include "uefi/options/load_options.h"
#include "uefi/tables/initrd.h"
#include "uefi/tables/processor_state.h"
#include "uefi/tables/random_seed.h"
#include "uefi/tables/tpm_event_log.h"

// Places of the image layout (image.ld): its first byte, the end of
// SizeOfImage and the stack top, and the unpacked size word after the
// payload (the wrap step), on no particular boundary. Reached relative to
// the program counter, so their addresses are the run-time ones.
extern "C" char __image_base[], size_of_image_end[], stack_top[];
extern "C" const uint8_t unpacked_size_word[];

namespace {

// The start-up path's arena: 64 KiB from the stack top (image.ld, boot_main.S).
constexpr uint32_t startup_arena_bytes = 0x10000;

// The start-up path's entry point at run_offset bytes from where this code
// runs: the same routine in the image's copy.
using boot_continue_entry = void (*)(uint32_t, const void *, uint32_t);

struct firmware_operations {
  static loaded_image_span image_span() {
    const uint32_t base = address_of(__image_base);
    return {base, address_of(size_of_image_end) - base, address_of(stack_top) + startup_arena_bytes,
            load_le32(unpacked_size_word)};
  }
  static EFI_STATUS probe_cpu_at_entry() { return ::probe_cpu_at_entry(); }
  static char *load_options_to_command_line(const EFI_LOADED_IMAGE_PROTOCOL *li, uint32_t *size) {
    return ::load_options_to_command_line(li, size);
  }
  static EFI_STATUS apply_command_line_options(const char *text) { return ::apply_command_line_options(text); }
  static framebuffer_record *create_framebuffer_table() { return ::create_framebuffer_table(); }
  static EFI_STATUS configure_display(framebuffer_record *record, const EFI_GUID *guid, uint32_t bytes) {
    return ::configure_display(record, guid, bytes);
  }
  static void drop_framebuffer_table(framebuffer_record *record) { ::drop_framebuffer_table(record); }
  static EFI_STATUS place_kernel_region(uint32_t *addr, uint32_t *size, uint32_t *raddr, uint32_t *rsize) {
    return ::place_kernel_region(addr, size, raddr, rsize);
  }
  static void publish_tpm_event_log() { ::publish_tpm_event_log(); }
  static secure_boot_state query_secure_boot_state() { return ::query_secure_boot_state(); }
  static EFI_STATUS load_files_named_by_option(const EFI_LOADED_IMAGE_PROTOCOL *li, const CHAR16 *word,
                                               uint32_t bytes, uint32_t soft, uint32_t hard, uint32_t *addr,
                                               uint32_t *size) {
    return ::load_files_named_by_option(li, word, bytes, soft, hard, addr, size);
  }
  static void *tree_from_configuration_table(uint32_t *size) { return ::tree_from_configuration_table(size); }
  static EFI_STATUS request_initrd_from_firmware(uint32_t *addr, uint32_t *size, uint32_t ceiling,
                                                 uint32_t *block_bytes) {
    return ::request_initrd_from_firmware(addr, size, ceiling, block_bytes);
  }
  static EFI_STATUS install_rng_seed() { return ::install_rng_seed(); }
  static void set_runtime_data_non_executable(uint8_t value) { runtime_data_non_executable = value; }
  static EFI_STATUS finalize_handoff(EFI_HANDLE handle, uint32_t *tree, uint64_t initrd_addr, uint64_t initrd_size,
                                     const char *cmdline, uint32_t fdt_addr, uint32_t fdt_size) {
    return ::finalize_handoff(handle, tree, initrd_addr, initrd_size, cmdline, fdt_addr, fdt_size);
  }
  static bool boot_services_exit_attempted() { return ::boot_services_exit_attempted() != 0; }
  static EFI_STATUS release_page_span(uint32_t size, uint32_t address) {
    return ::release_page_span(size, address);
  }
  static void record_mode_registers_at_exit() { ::record_mode_registers_at_exit(); }
  static void clean_for_execution(uint32_t start, uint32_t end) { clean_range_for_execution(start, end); }
  [[noreturn]] static void boot_continue(uint32_t run_offset, uint32_t destination, void *tree, uint32_t size) {
    if (run_offset == 0) uefi_boot_continue(destination, tree, size);
    const auto entry = reinterpret_cast<boot_continue_entry>(reinterpret_cast<uintptr_t>(&uefi_boot_continue) +
                                                             run_offset);
    entry(destination, tree, size);
    __builtin_unreachable();
  }
};

#if defined(ORVIK_IMAGE)
using entry_operations = firmware_operations;
#else
// The real operations, but for the three that test builds take from the seam.
struct entry_operations : firmware_operations {
  static loaded_image_span image_span() {
    loaded_image_span span{};
    uefi_entry_test_seam.image_span(&span);
    return span;
  }
  static void clean_for_execution(uint32_t start, uint32_t end) { uefi_entry_test_seam.clean_for_execution(start, end); }
  static void boot_continue(uint32_t run_offset, uint32_t destination, void *tree, uint32_t size) {
    uefi_entry_test_seam.boot_continue(run_offset, destination, tree, size);
  }
};
#endif

}  // namespace

#if !defined(ORVIK_IMAGE)
uefi_entry_seam uefi_entry_test_seam = {};
#endif

extern "C" EFI_STATUS EFIAPI uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
  return run_boot_flow<entry_operations>(image_handle, system_table);
}
