// Kernel placement after a UEFI start.
#include "uefi/memory/kernel_placement.h"

#include "uefi/console/console.h"
#include "uefi/entry/firmware/firmware.h"
#include "uefi/memory/memory.h"

EFI_STATUS place_kernel_region(uint32_t *image_addr, uint32_t *image_size, uint32_t *reserve_addr,
                               uint32_t *reserve_size) {
  uint32_t block = 0;
  const EFI_STATUS status = claim_first_fit(kernel_claim_size, kernel_claim_alignment, &block, 0);
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
    return status;
  }

  const uint32_t offset = block & (kernel_base_boundary - 1);
  uint32_t kernel_base = block - offset;
  if (offset > kernel_base_round_down_limit) {
    kernel_base += kernel_base_boundary;
    log_message(LOG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
                static_cast<unsigned long>(block), static_cast<unsigned long>(kernel_base));
  }

  // The kept region lies inside the block: its start is at most 2 MiB - 0x1000
  // past the block's start, and the block is 2 MiB longer than the region.
  const uint32_t reserve = kernel_base + kernel_reserve_offset;
  if (reserve > block)
    boot_services()->FreePages(to_physical(block), (reserve - block) / memory_page_size);
  const uint32_t tail = reserve + kernel_reserve_size;
  boot_services()->FreePages(to_physical(tail), (block + kernel_claim_size - tail) / memory_page_size);

  *image_addr = kernel_base + kernel_text_offset;
  *image_size = 0;
  *reserve_addr = reserve;
  *reserve_size = kernel_reserve_size;
  log_message(LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n", static_cast<unsigned long>(*image_addr),
              static_cast<unsigned long>(reserve));
  return EFI_SUCCESS;
}
