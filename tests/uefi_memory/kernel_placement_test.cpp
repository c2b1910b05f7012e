// Kernel placement: the 34 MiB claim, the 2 MiB kernel base, the head and
// tail given back and the 32 MiB kept.
#include <string>
#include <vector>

#include "tests/fake_firmware/front_end_test.h"
#include "uefi/console/console.h"
#include "uefi/memory/kernel_placement.h"

namespace {

using fake::PageRun;
using fake::Region;

constexpr uint32_t boundary = 0x46000000;  // a multiple of 2 MiB

class KernelPlacement : public FrontEndTest {
 protected:
  // Conventional memory from `start` on (40 MiB), ahead in map order of a
  // lower range that would fit as well (36 MiB from 0x40000000).
  void memory_from(uint32_t start) {
    fw.set_memory_map({{EfiConventionalMemory, start, 40 * 256}, {EfiConventionalMemory, 0x40000000, 36 * 256}});
  }
  struct Out {
    uint32_t image_addr = 0x11111111, image_size = 0x22222222, reserve_addr = 0x33333333, reserve_size = 0x44444444;
  };
};

struct PlacementCase {
  uint32_t offset;  // of the block past the 2 MiB boundary
  uint32_t kernel_base;
  uint64_t head_pages;  // 0: no FreePages for the head
  uint64_t tail_pages;
  bool moved_up;  // the level-6 message
};

const PlacementCase placement_cases[] = {
    {0x0000, boundary, 3, 509, false},
    {0x1000, boundary, 2, 510, false},
    {0x3000, boundary, 0, 512, false},
    {0x4000, boundary + 0x200000, 511, 1, true},
    {0x1ff000, boundary + 0x200000, 4, 508, true},
};

TEST_F(KernelPlacement, BaseHeadAndTailFollowTheBlockStart) {
  for (const PlacementCase &c : placement_cases) {
    SCOPED_TRACE(c.offset);
    renew_firmware();
    const uint32_t a = boundary + c.offset;
    memory_from(a);
    Out out;
    ASSERT_EQ(place_kernel_region(&out.image_addr, &out.image_size, &out.reserve_addr, &out.reserve_size), EFI_SUCCESS);
    EXPECT_EQ(out.image_addr, c.kernel_base + 0x8000);
    EXPECT_EQ(out.image_size, 0u);
    EXPECT_EQ(out.reserve_addr, c.kernel_base + 0x3000);
    EXPECT_EQ(out.reserve_size, 0x2000000u);

    // The 34 MiB claim at the block start, then the head and the tail.
    const std::vector<fake::Call> claims = fw.calls_of("AllocatePages");
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].args[2], 0x2200u);
    EXPECT_EQ(claims[0].args[3], a);
    std::vector<std::vector<uint64_t>> frees;
    for (const fake::Call &f : fw.calls_of("FreePages")) frees.push_back(f.args);
    std::vector<std::vector<uint64_t>> expected_frees;
    if (c.head_pages) expected_frees.push_back({a, c.head_pages});
    expected_frees.push_back({uint64_t{c.kernel_base} + 0x3000 + 0x2000000, c.tail_pages});
    EXPECT_EQ(frees, expected_frees);

    // Exactly the kept 32 MiB stay allocated; the map buffer is gone.
    EXPECT_EQ(fw.ledger(), (fake::Ledger{{}, {{c.kernel_base + 0x3000u, 0x2000, EfiLoaderData}}}))
        << fake::describe(fw.ledger());
    char moved[128];
    std::snprintf(moved, sizeof moved, "EFI stub: Free memory starts at 0x%x, setting kernel_base to 0x%x\r\n",
                  static_cast<unsigned>(a), static_cast<unsigned>(c.kernel_base));
    EXPECT_EQ(fw.console_text(), c.moved_up ? std::string(moved) : std::string());
  }
}

TEST_F(KernelPlacement, DebugLineOnlyAboveThreshold7) {
  memory_from(boundary);
  log_threshold = 10;
  Out out;
  ASSERT_EQ(place_kernel_region(&out.image_addr, &out.image_size, &out.reserve_addr, &out.reserve_size), EFI_SUCCESS);
  EXPECT_EQ(fw.console_text(), "EFI stub: DEBUG: image addr == 0x46008000, reserve_addr == 0x46003000\r\n");
}

TEST_F(KernelPlacement, HotPluggableMemoryIsNotUsed) {
  fw.set_memory_map({{EfiConventionalMemory, 0x42000000, 40 * 256, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE},
                     {EfiConventionalMemory, 0x48000000, 40 * 256}});
  Out out;
  ASSERT_EQ(place_kernel_region(&out.image_addr, &out.image_size, &out.reserve_addr, &out.reserve_size), EFI_SUCCESS);
  EXPECT_EQ(out.image_addr, 0x48008000u);
}

TEST_F(KernelPlacement, NoRoomLeavesOutputsAndMemoryAlone) {
  // 34 MiB less a page.
  fw.set_memory_map({{EfiConventionalMemory, 0x42000000, 0x2200 - 1}});
  Out out;
  EXPECT_EQ(place_kernel_region(&out.image_addr, &out.image_size, &out.reserve_addr, &out.reserve_size),
            EFI_NOT_FOUND);
  EXPECT_EQ(out.image_addr, 0x11111111u);
  EXPECT_EQ(out.image_size, 0x22222222u);
  EXPECT_EQ(out.reserve_addr, 0x33333333u);
  EXPECT_EQ(out.reserve_size, 0x44444444u);
  EXPECT_TRUE(fw.ledger().empty());
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
}

// Every firmware call failed in turn: a failure of the claim path returns its
// status with nothing allocated; a failed release of the head or the tail is
// not reported and leaves that memory allocated.
TEST_F(KernelPlacement, FailureSweep) {
  const uint32_t a = boundary + 0x1000;
  memory_from(a);
  Out out;
  ASSERT_EQ(place_kernel_region(&out.image_addr, &out.image_size, &out.reserve_addr, &out.reserve_size), EFI_SUCCESS);
  const std::vector<std::string> sequence = fw.service_sequence();
  const std::vector<std::string> expected = {"AllocatePool", "GetMemoryMap", "AllocatePages", "FreePool",
                                             "FreePages", "FreePages"};
  ASSERT_EQ(sequence, expected);
  for (size_t n = 0; n < sequence.size(); ++n) {
    SCOPED_TRACE(n);
    renew_firmware();
    memory_from(a);
    fw.clear_calls();
    fw.fail_call(n, EFI_DEVICE_ERROR);
    Out o;
    const EFI_STATUS status = place_kernel_region(&o.image_addr, &o.image_size, &o.reserve_addr, &o.reserve_size);
    const fake::Ledger ledger = fw.ledger();
    if (sequence[n] == "FreePages") {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(o.image_addr, boundary + 0x8000);
      const PageRun kept = n == 4 ? PageRun{a, 2 + 0x2000, EfiLoaderData}
                                  : PageRun{boundary + 0x3000, 0x2000 + 510, EfiLoaderData};
      EXPECT_EQ(ledger.pages, std::vector<PageRun>{kept});
      EXPECT_EQ(fw.console_text(), "");
    } else if (sequence[n] == "FreePool") {
      EXPECT_EQ(status, EFI_SUCCESS);  // the firmware kept the map buffer
    } else if (sequence[n] == "AllocatePages") {
      // The first range refused its claim: the next one in the map serves.
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(o.image_addr, 0x40008000u);
      EXPECT_EQ(ledger.pages, (std::vector<PageRun>{{0x40003000, 0x2000, EfiLoaderData}}));
    } else {
      EXPECT_EQ(status, EFI_DEVICE_ERROR);
      EXPECT_TRUE(ledger.empty()) << fake::describe(ledger);
      EXPECT_EQ(o.image_addr, 0x11111111u);
      EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
    }
  }
}

}  // namespace
