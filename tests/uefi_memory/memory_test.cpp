// Memory services against the fake firmware: the map fetch and its growth,
// pages below a ceiling, page-span release, first fit in map order and the
// image move.
#include <cstring>
#include <string>
#include <vector>

#include "tests/fake_firmware/front_end_test.h"
#include "uefi/console/console.h"
#include "uefi/memory/memory.h"

namespace {

using fake::PageRun;
using fake::Region;


class Memory : public FrontEndTest {
 protected:
  // A map of n descriptors: the firmware's own arena and one-page
  // conventional ranges a page apart, so that none merge.
  void map_of(size_t n) {
    std::vector<Region> regions;
    for (size_t i = 0; i + 1 < n; ++i) regions.push_back({EfiConventionalMemory, fake::ram_start + i * 0x2000, 1});
    fw.set_memory_map(regions);
    ASSERT_EQ(fw.memory_map().size(), n);
  }

  std::vector<uint64_t> pool_sizes() const {
    std::vector<uint64_t> sizes;
    for (const fake::Call &c : fw.calls_of("AllocatePool")) sizes.push_back(c.args[1]);
    return sizes;
  }
};

// --- snapshot_memory_map ---------------------------------------------------

struct GrowthCase {
  const char *name;
  uint32_t descriptor_size;
  size_t descriptors;
  std::vector<uint64_t> pool_sizes;  // every AllocatePool, in order
};

const GrowthCase growth_cases[] = {
    // 24 x 40 = 960 of 1280: room for exactly 8 more.
    {"eight to spare is kept", 40, 24, {1280}},
    // 25 x 40 = 1000: room for 7 only; again with 1000 + 8 x 40.
    {"seven to spare fetches again", 40, 25, {1280, 1320}},
    // 40 x 40 = 1600 does not fit: the reported size plus 8 descriptors.
    {"too small grows by the reported size", 40, 40, {1280, 1920}},
    // The wider descriptors of the firmware set the growth step.
    {"growth counts reported descriptors", 64, 30, {1280, 2432}},
};

TEST_F(Memory, SnapshotGrowsUntilEightDescriptorsSpare) {
  for (const GrowthCase &c : growth_cases) {
    SCOPED_TRACE(c.name);
    renew_firmware();
    fw.set_descriptor_size(c.descriptor_size);
    map_of(c.descriptors);
    const std::vector<Region> expected = fw.memory_map();

    EFI_MEMORY_DESCRIPTOR *map = nullptr;
    uint32_t size = 0, desc = 0, version = 0xdead, key = 0xdead, capacity = 0;
    ASSERT_EQ(snapshot_memory_map({&map, &size, &desc, &version, &key, &capacity}), EFI_SUCCESS);
    EXPECT_EQ(pool_sizes(), c.pool_sizes);
    EXPECT_EQ(fw.count_of("GetMemoryMap"), c.pool_sizes.size());
    EXPECT_EQ(capacity, c.pool_sizes.back());
    EXPECT_EQ(desc, c.descriptor_size);
    EXPECT_EQ(size, c.descriptor_size * expected.size());
    EXPECT_EQ(version, EFI_MEMORY_DESCRIPTOR_VERSION);
    EXPECT_EQ(key, fw.map_key());
    // Only the last buffer is held, and it holds the firmware's map.
    const fake::Ledger ledger = fw.ledger();
    ASSERT_EQ(ledger.pool.size(), 1u);
    EXPECT_EQ(ledger.pool[0], (fake::PoolBlock{address_of(map), capacity, EfiLoaderData}));
    ASSERT_EQ(size / desc, expected.size());
    for (uint32_t i = 0; i < size / desc; ++i) {
      const EFI_MEMORY_DESCRIPTOR *d = memory_map_entry(map, desc, i);
      EXPECT_EQ(d->Type, expected[i].type);
      EXPECT_EQ(d->PhysicalStart, expected[i].start);
      EXPECT_EQ(d->NumberOfPages, expected[i].pages);
    }
    boot_services()->FreePool(map);
  }
}

TEST_F(Memory, SnapshotWithoutKeyAndVersionCells) {
  EFI_MEMORY_DESCRIPTOR *map = nullptr;
  uint32_t size = 0, desc = 0, capacity = 0;
  ASSERT_EQ(snapshot_memory_map({&map, &size, &desc, nullptr, nullptr, &capacity}), EFI_SUCCESS);
  EXPECT_EQ(size, desc * fw.memory_map().size());
  boot_services()->FreePool(map);
  EXPECT_TRUE(fw.ledger().empty());
}

TEST_F(Memory, SnapshotFailuresHoldNoBuffer) {
  // A map that needs a second fetch, so that both buffers and both fetches
  // are failed in turn.
  auto prepare = [&] {
    fw.set_descriptor_size(40);
    map_of(25);
    fw.clear_calls();
  };
  prepare();
  EFI_MEMORY_DESCRIPTOR *map = nullptr;
  uint32_t size = 0, desc = 0, capacity = 0;
  ASSERT_EQ(snapshot_memory_map({&map, &size, &desc, nullptr, nullptr, &capacity}), EFI_SUCCESS);
  const std::vector<std::string> sequence = {"AllocatePool", "GetMemoryMap", "FreePool", "AllocatePool",
                                             "GetMemoryMap"};
  ASSERT_EQ(fw.service_sequence(), sequence);
  boot_services()->FreePool(map);
  for (size_t n = 0; n < sequence.size(); ++n) {
    SCOPED_TRACE(n);
    renew_firmware();
    prepare();
    fw.fail_call(n, EFI_DEVICE_ERROR);
    const EFI_STATUS status = snapshot_memory_map({&map, &size, &desc, nullptr, nullptr, &capacity});
    if (sequence[n] == "FreePool") {
      // The firmware kept the first buffer: nothing to do about it, the
      // fetch goes on and succeeds.
      EXPECT_EQ(status, EFI_SUCCESS);
      boot_services()->FreePool(map);
      fw.clear_violations();
    } else {
      EXPECT_EQ(status, EFI_DEVICE_ERROR);
      EXPECT_TRUE(fw.ledger().empty()) << fake::describe(fw.ledger());
      // A failed fetch that wrote nothing leaves the descriptor size at 0.
      if (sequence[n] == "GetMemoryMap") {
        EXPECT_EQ(desc, 0u);
      }
    }
  }
}

// Successful answers that cannot be walked: descriptors narrower than their
// fields, or a map larger than the buffer it was given (which a walk would
// read past).
TEST_F(Memory, SnapshotRefusesMapsThatCannotBeWalked) {
  struct Case {
    const char *name;
    uint32_t descriptor_size;
    uint32_t excess;  // bytes reported beyond what was written
  };
  const Case cases[] = {
      {"descriptor size 0", 0, 0},
      {"descriptors of 24 bytes", 24, 0},
      {"descriptors of 39 bytes", 39, 0},
      {"map one byte past the buffer", 48, 1280 - 2 * 48 + 1},
      {"map far past the buffer", 48, 0x100000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    renew_firmware();
    fw.set_descriptor_size(c.descriptor_size);
    fw.set_map_size_excess(c.excess);
    EFI_MEMORY_DESCRIPTOR *map = nullptr;
    uint32_t size = 0, desc = 0, capacity = 0;
    EXPECT_EQ(snapshot_memory_map({&map, &size, &desc, nullptr, nullptr, &capacity}), EFI_UNSUPPORTED);
    EXPECT_TRUE(fw.ledger().empty());
    // No first fit is attempted on such a map either.
    uint32_t address = 0x1234;
    EXPECT_EQ(claim_first_fit(4096, 4096, &address, 0), EFI_UNSUPPORTED);
    EXPECT_EQ(address, 0x1234u);
    EXPECT_EQ(fw.count_of("AllocatePages"), 0u);
  }
}

// --- allocate_below_ceiling and release_page_span --------------------------

struct CeilingCase {
  uint32_t size;
  uint32_t highest;
  uint64_t pages;    // asked of AllocatePages
  uint64_t ceiling;  // its highest address
};

const CeilingCase ceiling_cases[] = {
    {1, 0xffffffff, 1, 0xffffffff},
    {4096, 0x20000000, 1, 0x1fffffff},
    {4097, 0x50000fff, 2, 0x50000fff},
    {8192, 0x50000ffe, 2, 0x4fffffff},
    // A size near 4 GiB counts all of its pages, not a wrapped few.
    {0xffffffff, 0xffffffff, 0x100000, 0xffffffff},
};

TEST_F(Memory, AllocateBelowCeilingAsksForWholePagesUnderTheLastWholePage) {
  for (const CeilingCase &c : ceiling_cases) {
    SCOPED_TRACE(c.highest);
    renew_firmware();
    uint32_t address = 0x1234;
    const EFI_STATUS status = allocate_below_ceiling(c.size, &address, c.highest);
    const std::vector<fake::Call> calls = fw.calls_of("AllocatePages");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0], uint64_t{AllocateMaxAddress});
    EXPECT_EQ(calls[0].args[1], uint64_t{EfiLoaderData});
    EXPECT_EQ(calls[0].args[2], c.pages);
    EXPECT_EQ(calls[0].args[3], c.ceiling);
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(fw.ledger().pages, (std::vector<PageRun>{{address, c.pages, EfiLoaderData}}));
      EXPECT_LE(uint64_t{address} + c.pages * 4096 - 1, c.ceiling);
      EXPECT_EQ(release_page_span(c.size, address), EFI_SUCCESS);
    } else {
      EXPECT_EQ(address, 0x1234u);
    }
    EXPECT_TRUE(fw.ledger().empty()) << fake::describe(fw.ledger());
  }
}

TEST_F(Memory, AllocateBelowCeilingFailureLeavesTheAddress) {
  fw.fail_service("AllocatePages", 0, EFI_OUT_OF_RESOURCES);
  uint32_t address = 0x1234;
  EXPECT_EQ(allocate_below_ceiling(4096, &address, 0xffffffff), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(address, 0x1234u);
}

TEST_F(Memory, ReleaseCountsWholePages) {
  uint32_t address = 0;
  ASSERT_EQ(allocate_below_ceiling(3 * 4096, &address, 0xffffffff), EFI_SUCCESS);
  fw.clear_calls();
  EXPECT_EQ(release_page_span(0, address), EFI_SUCCESS);
  EXPECT_TRUE(fw.calls().empty());
  release_page_span(4097, address);  // two pages
  EXPECT_EQ(fw.ledger().pages, (std::vector<PageRun>{{address + 0x2000u, 1, EfiLoaderData}}));
  release_page_span(1, address + 0x2000);  // one page
  EXPECT_TRUE(fw.ledger().empty());
  // The status of FreePages comes back.
  EXPECT_EQ(release_page_span(4096, address), EFI_NOT_FOUND);
  fw.clear_violations();
}

// --- claim_first_fit ---------------------------------------------------------

constexpr uint32_t A = 0x41000000;
constexpr uint32_t B = 0x48000000;

struct FitCase {
  const char *name;
  std::vector<Region> map;
  uint32_t size, alignment, lowest;
  EFI_STATUS status;
  uint32_t address;  // when found
  uint64_t pages;
  int failed_claims = 0;  // AllocatePages at a computed address that fail
};

const std::vector<FitCase> fit_cases = {
    {"map order, not the lowest address",
     {{EfiConventionalMemory, B, 16}, {EfiConventionalMemory, A, 16}}, 4 * 4096, 4096, 0, EFI_SUCCESS, B, 4},
    {"other types are passed over",
     {{EfiBootServicesData, A, 16}, {EfiLoaderData, A + 0x10000, 16}, {EfiConventionalMemory, B, 16}},
     4096, 4096, 0, EFI_SUCCESS, B, 1},
    {"too few pages is passed over",
     {{EfiConventionalMemory, A, 3}, {EfiConventionalMemory, B, 4}}, 4 * 4096, 4096, 0, EFI_SUCCESS, B, 4},
    {"a part page counts as a page", {{EfiConventionalMemory, A, 2}}, 4097, 4096, 0, EFI_SUCCESS, A, 2},
    {"alignment 0 means a page", {{EfiConventionalMemory, A, 4}}, 4096, 0, A + 1, EFI_SUCCESS, A + 0x1000, 1},
    {"alignment 1 means a page", {{EfiConventionalMemory, A, 4}}, 4096, 1, A + 0xfff, EFI_SUCCESS, A + 0x1000, 1},
    {"lowest inside a range, then aligned",
     {{EfiConventionalMemory, A, 64}}, 4096, 0x10000, A + 0x2000, EFI_SUCCESS, A + 0x10000, 1},
    {"lowest below a range does not move its start",
     {{EfiConventionalMemory, A, 4}}, 4096, 4096, 0x1000, EFI_SUCCESS, A, 1},
    {"enough pages but too little room once aligned",
     {{EfiConventionalMemory, A + 0x1000, 16}, {EfiConventionalMemory, B, 32}}, 16 * 4096, 0x10000, 0,
     EFI_SUCCESS, B, 16},
    {"hot-pluggable memory is never claimed",
     {{EfiConventionalMemory, A, 64, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE}}, 4096, 4096, 0, EFI_NOT_FOUND, 0, 0},
    {"hot-pluggable skipped for the next range",
     {{EfiConventionalMemory, A, 64, EFI_MEMORY_HOT_PLUGGABLE}, {EfiConventionalMemory, B, 1}}, 4096, 4096, 0,
     EFI_SUCCESS, B, 1},
    {"nothing fits", {{EfiConventionalMemory, A, 1}}, 8192, 4096, 0, EFI_NOT_FOUND, 0, 0},
    {"a failed claim moves on to the next range",
     {{EfiConventionalMemory, A, 4}, {EfiConventionalMemory, B, 4}}, 4096, 4096, 0, EFI_SUCCESS, B, 1, 1},
    {"every claim failing ends in not found",
     {{EfiConventionalMemory, A, 4}, {EfiConventionalMemory, B, 4}}, 4096, 4096, 0, EFI_NOT_FOUND, 0, 0, 2},
    // Callers receive 32-bit addresses: ranges that do not lie wholly below
    // 4 GiB are passed over.
    {"memory above 4 GiB is passed over",
     {{EfiConventionalMemory, 0x100000000ull, 64}, {EfiConventionalMemory, B, 1}}, 4096, 4096, 0, EFI_SUCCESS, B, 1},
    {"a fit that would end above 4 GiB is passed over",
     {{EfiConventionalMemory, 0xfffff000ull, 64}, {EfiConventionalMemory, B, 2}}, 8192, 4096, 0, EFI_SUCCESS, B, 2},
    {"a fit that ends at 4 GiB is taken",
     {{EfiConventionalMemory, 0xffffe000ull, 2}}, 8192, 4096, 0, EFI_SUCCESS, 0xffffe000u, 2},
};

TEST_F(Memory, FirstFitClaimsTheFirstUsableStartInMapOrder) {
  for (const FitCase &c : fit_cases) {
    SCOPED_TRACE(c.name);
    renew_firmware();
    std::vector<Region> map = c.map;
    // The firmware's own arena stays in the map, after the ranges under test.
    for (const Region &r : fw.memory_map())
      if (r.type != EfiConventionalMemory) map.push_back(r);
    fw.set_memory_map(map);
    for (int i = 0; i < c.failed_claims; ++i) fw.fail_service("AllocatePages", i, EFI_NOT_FOUND);

    uint32_t address = 0x1234;
    EXPECT_EQ(claim_first_fit(c.size, c.alignment, &address, c.lowest), c.status);
    const fake::Ledger ledger = fw.ledger();
    EXPECT_TRUE(ledger.pool.empty());  // the map buffer is given back
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(address, c.address);
      EXPECT_EQ(ledger.pages, (std::vector<PageRun>{{c.address, c.pages, EfiLoaderData}}));
      const std::vector<fake::Call> claims = fw.calls_of("AllocatePages");
      EXPECT_EQ(claims.back().args[0], uint64_t{AllocateAddress});
    } else {
      EXPECT_EQ(address, 0x1234u);
      EXPECT_TRUE(ledger.pages.empty());
    }
  }
}

TEST_F(Memory, FirstFitFailuresGiveBackTheMap) {
  const std::vector<Region> map = {{EfiConventionalMemory, A, 4}, {EfiConventionalMemory, B, 4}};
  fw.set_memory_map(map);
  uint32_t address = 0;
  ASSERT_EQ(claim_first_fit(4096, 4096, &address, 0), EFI_SUCCESS);
  const std::vector<std::string> sequence = fw.service_sequence();
  for (size_t n = 0; n < sequence.size(); ++n) {
    SCOPED_TRACE(n);
    renew_firmware();
    fw.set_memory_map(map);
    fw.clear_calls();
    fw.fail_call(n, EFI_DEVICE_ERROR);
    address = 0x1234;
    const EFI_STATUS status = claim_first_fit(4096, 4096, &address, 0);
    const fake::Ledger ledger = fw.ledger();
    if (sequence[n] == "AllocatePages") {
      // The next range is taken instead.
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(address, B);
      EXPECT_TRUE(ledger.pool.empty());
    } else if (sequence[n] == "FreePool") {
      // The claim stands; the firmware kept the map buffer.
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(address, A);
    } else {
      EXPECT_EQ(status, EFI_DEVICE_ERROR);
      EXPECT_EQ(address, 0x1234u);
      EXPECT_TRUE(ledger.empty()) << fake::describe(ledger);
    }
  }
}

// --- move_image_to -----------------------------------------------------------

class MoveImage : public Memory {
 protected:
  uint32_t old_image = 0;
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9};

  void SetUp() override {
    Memory::SetUp();
    ASSERT_EQ(allocate_below_ceiling(4096, &old_image, 0xffffffff), EFI_SUCCESS);
    std::memcpy(pointer_to(old_image), bytes.data(), bytes.size());
    fw.clear_calls();
  }
  bool holds_bytes(uint32_t address) const { return std::memcmp(pointer_to(address), bytes.data(), bytes.size()) == 0; }
};

TEST_F(MoveImage, BadArgumentsAreRefusedBeforeAnyCall) {
  struct Bad {
    bool cell;
    uint32_t image_size, allocation_size;
  };
  for (const Bad &b : {Bad{false, 9, 4096}, Bad{true, 0, 4096}, Bad{true, 9, 0}, Bad{true, 4097, 4096}}) {
    uint32_t image = old_image;
    EXPECT_EQ(move_image_to(b.cell ? &image : nullptr, b.image_size, b.allocation_size, A, 4096, 0),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(image, old_image);
  }
  EXPECT_TRUE(fw.calls().empty());
}

TEST_F(MoveImage, PreferredAddressFirst) {
  uint32_t image = old_image;
  ASSERT_EQ(move_image_to(&image, bytes.size(), 2 * 4096 + 1, A, 4096, 0), EFI_SUCCESS);
  EXPECT_EQ(image, A);
  EXPECT_TRUE(holds_bytes(A));
  EXPECT_TRUE(holds_bytes(old_image));  // the old copy stays
  EXPECT_EQ(fw.count_of("GetMemoryMap"), 0u);
  const fake::Call claim = fw.calls_of("AllocatePages").at(0);
  EXPECT_EQ(claim.args[0], uint64_t{AllocateAddress});
  EXPECT_EQ(claim.args[2], 3u);
  EXPECT_EQ(claim.args[3], A);
}

TEST_F(MoveImage, FirstFitWhenThePreferredAddressIsTaken) {
  uint32_t image = old_image;
  // The preferred address is the old image itself, which is allocated.
  ASSERT_EQ(move_image_to(&image, bytes.size(), 4096, old_image, 0x200000, A + 1), EFI_SUCCESS);
  EXPECT_EQ(image, A + 0x200000u - (A % 0x200000u));
  EXPECT_TRUE(holds_bytes(image));
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(MoveImage, NoMemoryReportsTheClaimStatus) {
  // The preferred pages, then the map fetch of the first fit
  // (AllocatePages, AllocatePool, GetMemoryMap).
  fw.fail_call(0, EFI_NOT_FOUND);
  fw.fail_call(2, EFI_DEVICE_ERROR);
  uint32_t image = old_image;
  EXPECT_EQ(move_image_to(&image, bytes.size(), 4096, A, 4096, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(image, old_image);
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
  EXPECT_EQ(fw.ledger().pages, (std::vector<PageRun>{{old_image, 1, EfiLoaderData}}));
  EXPECT_TRUE(fw.ledger().pool.empty());
}

}  // namespace
