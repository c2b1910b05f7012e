// The fake firmware itself: the boot-flow tests rely on its memory map,
// ledger, failure injection, clock and handle database behaving like
// firmware, so these are checked here once.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"

namespace {

using fake::FakeFirmware;
using fake::Region;

// Each test drives a fresh fake firmware through the function pointers of its service tables, as a
// real program would, then checks the returned status against what the fake recorded: ledger, call
// log, clock and violations. The helper map() reads the memory map through the service itself, so
// the page and exit tests see what a caller would see. After each test TearDown turns every
// violation still recorded into a failure. A test that misuses a service on purpose must therefore
// drain the list with take_violations() before it ends, and the count it checks there also shows
// that nothing else was reported.
class Fake : public ::testing::Test {
 protected:
  FakeFirmware fw;
  // Members are initialized in declaration order, so fw has to stay above bs and rt, which are
  // read from it.
  EFI_BOOT_SERVICES *bs = fw.boot_services();
  EFI_RUNTIME_SERVICES *rt = fw.runtime_services();

  void TearDown() override {
    // Non-fatal failures let every leftover violation be listed. This also runs after a failed
    // ASSERT has cut the test short.
    for (const std::string &v : fw.violations()) ADD_FAILURE() << "unexpected violation: " << v;
  }

  // Takes the violations a test provoked on purpose.
  std::vector<std::string> take_violations() {
    // violations() returns a reference to the firmware's own list, so the copy has to be made
    // before the list is cleared.
    std::vector<std::string> v = fw.violations();
    fw.clear_violations();
    return v;
  }

  // Asks twice, as callers of GetMemoryMap do: an empty buffer yields the needed size and the
  // stride, then a buffer of exactly that size is filled. Nothing may allocate from the fake's
  // pool or pages between the two calls, or the map could outgrow the buffer. Each use adds two
  // entries to the call log.
  std::vector<EFI_MEMORY_DESCRIPTOR> map(UINTN *key = nullptr) {
    UINTN size = 0, descriptor_size = 0;
    UINT32 version = 0;
    EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, nullptr, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> buffer(size);
    UINTN k = 0;
    EXPECT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &k,
                               &descriptor_size, &version),
              EFI_SUCCESS);
    if (key) *key = k;
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    // Steps by the reported stride, not by sizeof: with the default 48 bytes, a size of 96 gives
    // descriptors at offsets 0 and 48. A step of 40 would read the second one from the padding of
    // the first.
    for (UINTN offset = 0; offset < size; offset += descriptor_size) {
      EFI_MEMORY_DESCRIPTOR d;
      // Copied out because a byte buffer promises no alignment for a descriptor.
      std::memcpy(&d, buffer.data() + offset, sizeof d);
      out.push_back(d);
    }
    return out;
  }
};

// The common reflected CRC-32, computed bit by bit: it starts from all ones, shifts right, and
// inverts the result. Written out here so that the check does not lean on the fake's own checksum
// code.
uint32_t crc32(const void *data, size_t size) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
  }
  return ~crc;
}

// A table's checksum is defined with its own CRC32 field set to zero. The field is zeroed in a
// copy of HeaderSize bytes, which leaves the live table as it was.
template <typename Table>
bool sealed(Table *table) {
  std::vector<uint8_t> copy(table->Hdr.HeaderSize);
  std::memcpy(copy.data(), table, copy.size());
  reinterpret_cast<EFI_TABLE_HEADER *>(copy.data())->CRC32 = 0;
  return crc32(copy.data(), copy.size()) == table->Hdr.CRC32;
}

TEST_F(Fake, TablesAreSignedSealedAndBelow4GiB) {
  EFI_SYSTEM_TABLE *st = fw.system_table();
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  // Compares the bytes as they lie in memory, which ties the 64-bit constant to little-endian
  // order.
  EXPECT_EQ(std::memcmp(&st->Hdr.Signature, "IBI SYST", 8), 0);
  EXPECT_EQ(bs->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(rt->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  EXPECT_TRUE(sealed(st));
  EXPECT_TRUE(sealed(bs));
  EXPECT_TRUE(sealed(rt));
  EXPECT_LT(reinterpret_cast<uintptr_t>(st), 0x100000000ull);
  int table = 0;
  fw.add_configuration_table(EFI_DTB_TABLE_GUID, &table);
  // The entry count lies inside the checksummed bytes, so a checksum left from before the addition
  // would not match.
  EXPECT_TRUE(sealed(st));  // resealed after a change
  EXPECT_EQ(st->NumberOfTableEntries, 1u);
}

// --- pool ------------------------------------------------------------------

TEST_F(Fake, PoolBlocksAreLedgeredUntilFreed) {
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 13, &a), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 64, &b), EFI_SUCCESS);
  const uintptr_t pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  EXPECT_EQ(pa % 8, 0u);
  EXPECT_GE(pa, fake::arena_start);
  EXPECT_LT(pb + 64, uint64_t{fake::window_end});
  EXPECT_EQ(static_cast<uint8_t *>(a)[12], 0xa5);  // not zeroed
  // Index 1 is the second AllocatePool call, the one that returned b.
  EXPECT_EQ(fw.calls_of("AllocatePool")[1].result, pb);  // the call log holds what was handed out
  // Touches all 13 bytes, so an AddressSanitizer build would stop here if less than the requested
  // size were accessible.
  std::memset(a, 0, 13);
  // The ledger keeps the size asked for, 13, and not a rounded one. Blocks are compared in address
  // order, so this also expects b to lie above a.
  fake::Ledger want{{{static_cast<uint32_t>(pa), 13, EfiLoaderData}, {static_cast<uint32_t>(pb), 64, EfiRuntimeServicesData}},
                    {}};
  EXPECT_EQ(fw.ledger(), want) << fake::describe(fw.ledger());
  EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(fw.ledger().pool.size(), 1u);
  EXPECT_EQ(bs->FreePool(b), EFI_SUCCESS);
  EXPECT_TRUE(fw.ledger().empty());
}

// Bad arguments to AllocatePool only return an error, while a bad free is also recorded. The two
// violations at the end are the second free of a and the free of a stack address.
TEST_F(Fake, PoolMisuseIsRefusedAndReported) {
  void *a = nullptr;
  EXPECT_EQ(bs->AllocatePool(EfiConventionalMemory, 8, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 8, &a), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(a), EFI_INVALID_PARAMETER);  // twice
  int local = 0;
  EXPECT_EQ(bs->FreePool(&local), EFI_INVALID_PARAMETER);
  EXPECT_EQ(take_violations().size(), 2u);
}

#if defined(ORVIK_HOST_TEST) && defined(__has_feature)
#if __has_feature(address_sanitizer)
// EXPECT_DEATH runs its statement in a child process, so the test goes on with its memory and
// ledger intact. The volatile pointers keep the compiler from dropping writes whose results are
// not used.
TEST_F(Fake, AccessOutsideAllocationsIsCaught) {
  void *a = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 16, &a), EFI_SUCCESS);
  volatile uint8_t *p = static_cast<uint8_t *>(a);
  EXPECT_DEATH(p[16] = 1, "AddressSanitizer");
  ASSERT_EQ(bs->FreePool(a), EFI_SUCCESS);
  EXPECT_DEATH(p[0] = 1, "AddressSanitizer");
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &pages), EFI_SUCCESS);
  volatile uint8_t *q = reinterpret_cast<uint8_t *>(pages);
  q[4095] = 1;
  // Any-page requests take the highest fit, so with the default map this page is 0x5efff000 and
  // the write lands on 0x5f000000, the first byte of the guard before the arena.
  EXPECT_DEATH(q[4096] = 1, "AddressSanitizer");
}
#endif
#endif

// --- pages and the memory map -------------------------------------------------

constexpr uint64_t mib = 0x100000;

// The cases share one firmware and run in order, so pages claimed by an earlier case are gone for
// the later ones. Reordering them changes the expected addresses.
TEST_F(Fake, PagesFollowTheAllocationType) {
  fw.set_memory_map({Region{EfiConventionalMemory, 0x40000000, 4 * mib / 4096},
                     Region{EfiReservedMemoryType, 0x40400000, 4 * mib / 4096},
                     Region{EfiConventionalMemory, 0x40800000, 8 * mib / 4096}});
  struct Case {
    const char *name;
    EFI_ALLOCATE_TYPE type;
    UINTN pages;
    EFI_PHYSICAL_ADDRESS in;
    EFI_STATUS status;
    // The address variable after the call. A failed call must leave it alone, so failing cases
    // repeat the input here.
    EFI_PHYSICAL_ADDRESS out;
  };
  // A ceiling names the last byte that may be used. With 0x40802fff the page at 0x40802000 just
  // fits; with 0x40800ffe the page at 0x40800000 would end one byte too high, so the search drops
  // past the reserved range to 0x403ff000. The last case asks for 2049 pages where the largest
  // range has 2048.
  const Case cases[] = {
      {"any pages: the highest fit", AllocateAnyPages, 2, 0, EFI_SUCCESS, 0x40ffe000},
      {"below a ceiling: the highest fit ending at or below it", AllocateMaxAddress, 1, 0x40802fff, EFI_SUCCESS,
       0x40802000},
      {"a ceiling inside the first page of a range", AllocateMaxAddress, 1, 0x40800ffe, EFI_SUCCESS, 0x403ff000},
      {"nothing below the ceiling", AllocateMaxAddress, 1, 0x40000ffe, EFI_NOT_FOUND, 0x40000ffe},
      {"at an address", AllocateAddress, 3, 0x40001000, EFI_SUCCESS, 0x40001000},
      {"at an address overlapping that claim", AllocateAddress, 1, 0x40003000 - 0x1000, EFI_NOT_FOUND, 0x40002000},
      {"at a reserved address", AllocateAddress, 1, 0x40400000, EFI_NOT_FOUND, 0x40400000},
      {"across two ranges", AllocateAddress, 2, 0x403ff000, EFI_NOT_FOUND, 0x403ff000},
      {"unaligned", AllocateAddress, 1, 0x40100010, EFI_NOT_FOUND, 0x40100010},
      {"too large for any range", AllocateAnyPages, 8 * mib / 4096 + 1, 0, EFI_OUT_OF_RESOURCES, 0},
  };
  for (const Case &c : cases) {
    EFI_PHYSICAL_ADDRESS address = c.in;
    EXPECT_EQ(bs->AllocatePages(c.type, EfiLoaderData, c.pages, &address), c.status) << c.name;
    EXPECT_EQ(address, c.out) << c.name;
    EXPECT_EQ(fw.calls().back().result, c.status == EFI_SUCCESS ? c.out : 0) << c.name;
  }
  const fake::Ledger ledger = fw.ledger();
  // Four cases succeed and none of their pages touch, so no runs merge. The lowest address comes
  // first, which is the three-page claim.
  ASSERT_EQ(ledger.pages.size(), 4u) << fake::describe(ledger);
  EXPECT_EQ(ledger.pages[0], (fake::PageRun{0x40001000, 3, EfiLoaderData}));
}

TEST_F(Fake, PagesTheFirmwareTakesAreItsOwn) {
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  fw.take_pages(0x40010000, 2, EfiLoaderCode, bytes);
  EXPECT_TRUE(fw.ledger().empty());
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<void *>(uintptr_t{0x40010000}), bytes.data(), bytes.size()));
  bool shown = false;
  for (const EFI_MEMORY_DESCRIPTOR &d : map())
    shown |= d.Type == EfiLoaderCode && d.PhysicalStart == 0x40010000 && d.NumberOfPages == 2;
  EXPECT_TRUE(shown);
  EFI_PHYSICAL_ADDRESS address = 0x40011000;
  // The second of the two taken pages, which shows that the whole run is withheld and not just the
  // page holding the bytes.
  EXPECT_EQ(EFI_NOT_FOUND, bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &address));
  // Only free conventional pages can be taken.
  fw.take_pages(0x40011000, 1, EfiBootServicesData);
  // Only the second take_pages counts: the refused AllocatePages above is an ordinary error, not
  // misuse.
  EXPECT_EQ(1u, take_violations().size());
}

TEST_F(Fake, PartialFreesLeaveTheRestAndTheMapCoalesces) {
  // The higher range is listed first on purpose, so a map that got sorted by address would fail
  // the checks below.
  fw.set_memory_map({Region{EfiConventionalMemory, 0x48000000, 64 * mib / 4096},
                     Region{EfiConventionalMemory, 0x40000000, 64 * mib / 4096}});
  const std::vector<EFI_MEMORY_DESCRIPTOR> before = map();
  EFI_PHYSICAL_ADDRESS a = 0x40100000;
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 0x2200, &a), EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR> during = map();
  // The claim from 0x40100000 to 0x42300000 lies inside the second range and cuts it into free
  // head, claim and free tail, so one descriptor becomes three.
  ASSERT_EQ(during.size(), before.size() + 2);  // split in place, map order kept
  EXPECT_EQ(during[0].PhysicalStart, 0x48000000u);
  EXPECT_EQ(during[2].Type, EfiLoaderData);
  EXPECT_EQ(during[2].PhysicalStart, 0x40100000u);
  EXPECT_EQ(during[2].NumberOfPages, 0x2200u);
  // Head and tail back; the middle stays.
  EXPECT_EQ(bs->FreePages(0x40100000, 3), EFI_SUCCESS);
  // The tail starts after the 3 freed pages and the 0x2000 kept ones, at 0x42103000. The parts add
  // up: 3 + 0x2000 + 0x1fd = 0x2200.
  EXPECT_EQ(bs->FreePages(0x40103000 + 0x2000000, 0x1fd), EFI_SUCCESS);
  EXPECT_EQ(fw.ledger().pages, (std::vector<fake::PageRun>{{0x40103000, 0x2000, EfiLoaderData}}));
  EXPECT_EQ(bs->FreePages(0x40100000, 1), EFI_NOT_FOUND);  // already free
  EXPECT_EQ(take_violations().size(), 1u);
  EXPECT_EQ(bs->FreePages(0x40103000, 0x2000), EFI_SUCCESS);
  EXPECT_TRUE(fw.ledger().empty());
  const std::vector<EFI_MEMORY_DESCRIPTOR> after = map();
  // Each freed part must merge with its free neighbours, bringing the three pieces back to one
  // descriptor at its old place in the order.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].Type, before[i].Type) << i;
    EXPECT_EQ(after[i].PhysicalStart, before[i].PhysicalStart) << i;
    EXPECT_EQ(after[i].NumberOfPages, before[i].NumberOfPages) << i;
  }
}

TEST_F(Fake, MemoryMapReportsItsSizeStrideAndKey) {
  fw.set_descriptor_size(56);
  UINTN size = 10, descriptor_size = 0, key = 0;
  UINT32 version = 0;
  EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2u * 56);  // the default map and the firmware's arena
  EXPECT_EQ(descriptor_size, 56u);
  EXPECT_EQ(version, 1u);
  // A too small buffer yields the size, stride and version but no key, so the initial 0 remains.
  EXPECT_EQ(key, 0u);
  // The 100 spare zero bytes make a write past the map visible.
  std::vector<uint8_t> buffer(size + 100, 0);
  size = static_cast<UINTN>(buffer.size());
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key,
                             &descriptor_size, &version),
            EFI_SUCCESS);
  // On success the size shrinks from the buffer's 212 bytes to the 112 written.
  EXPECT_EQ(size, 112u);
  EXPECT_EQ(key, fw.map_key());
  EFI_MEMORY_DESCRIPTOR d;
  std::memcpy(&d, buffer.data(), sizeof d);
  EXPECT_EQ(d.Type, EfiConventionalMemory);
  EXPECT_EQ(d.PhysicalStart, fake::ram_start);
  EXPECT_EQ(buffer[40], 0x5a);  // past the fields
  EXPECT_EQ(buffer[112], 0);    // past the map
  // A firmware that misstates its map: more than it wrote, more than the buffer.
  fw.set_map_size_excess(200);
  size = static_cast<UINTN>(buffer.size());
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key,
                             &descriptor_size, &version),
            EFI_SUCCESS);
  // 112 bytes written plus 200 claimed, beyond the 212 that the buffer holds. The byte after the
  // map is still 0, so only the number is wrong.
  EXPECT_EQ(size, 312u);
  EXPECT_EQ(buffer[112], 0);
  fw.set_map_size_excess(0);
  void *p;
  ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 1, &p), EFI_SUCCESS);
  EXPECT_NE(fw.map_key(), key);
  EXPECT_EQ(bs->FreePool(p), EFI_SUCCESS);
}

// --- failure injection and the call log ---------------------------------------

TEST_F(Fake, InjectedFailuresChangeNothing) {
  // Both indexes count from 0: fail_call over all services, fail_service over one. An injected
  // failure still counts as a call of its service, so index 2 is the third AllocatePool even
  // though the second one failed.
  fw.fail_call(1, EFI_DEVICE_ERROR);
  fw.fail_service("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
  void *p[4] = {};
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p[0]), EFI_SUCCESS);       // call 0
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p[1]), EFI_DEVICE_ERROR);  // call 1
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p[2]), EFI_OUT_OF_RESOURCES);  // third AllocatePool
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p[3]), EFI_SUCCESS);
  // The array started as nulls, so null here means that the failed calls wrote no output.
  EXPECT_EQ(p[1], nullptr);
  EXPECT_EQ(p[2], nullptr);
  EXPECT_EQ(fw.ledger().pool.size(), 2u);
  ASSERT_EQ(fw.calls().size(), 4u);
  EXPECT_TRUE(fw.calls()[1].injected);
  EXPECT_EQ(fw.calls()[2].status, EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(fw.calls()[3].injected);
  EXPECT_EQ(fw.calls()[0].args[1], 8u);
  // Released only after the log was checked for 4 entries, because FreePool calls are logged too.
  bs->FreePool(p[0]);
  bs->FreePool(p[3]);
}

// --- events and the clock ---------------------------------------------------------

TEST_F(Fake, WaitingJumpsToTheFirstEvent) {
  EFI_EVENT slow, fast;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &slow), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &fast), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(slow, TimerRelative, 500), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(fast, TimerPeriodic, 200), EFI_SUCCESS);
  EFI_EVENT both[2] = {slow, fast};
  UINTN index = 9;
  ASSERT_EQ(bs->WaitForEvent(2, both, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(fw.now(), 200u);
  // The first wait consumed the signal of the fast timer, so this one has to move on to its next
  // period, at 400.
  ASSERT_EQ(bs->WaitForEvent(2, both, &index), EFI_SUCCESS);
  EXPECT_EQ(fw.now(), 400u);  // periodic
  // Stall takes microseconds, 10 ticks each, so the clock moves from 400 to 600. It passes the
  // slow deadline at 500 and reaches the fast one at 600.
  EXPECT_EQ(bs->Stall(20), EFI_SUCCESS);  // 200 ticks: both fire
  EXPECT_EQ(fw.now(), 600u);
  ASSERT_EQ(bs->WaitForEvent(2, both, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);  // the first signalled in order
  // The wait cleared only the event it reported, so the fast timer is still signalled. Checking it
  // clears it, and the slow one-shot was already used up by the wait.
  EXPECT_EQ(bs->CheckEvent(fast), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(fast), EFI_NOT_READY);
  EXPECT_EQ(bs->CheckEvent(slow), EFI_NOT_READY);
  EXPECT_EQ(fw.open_events(), 2u);
  EXPECT_EQ(bs->CloseEvent(slow), EFI_SUCCESS);
  EXPECT_EQ(bs->CloseEvent(fast), EFI_SUCCESS);
  EXPECT_EQ(fw.open_events(), 0u);
}

TEST_F(Fake, KeysArriveOnTheClock) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = fw.system_table()->ConIn;
  // Queued in reverse order of arrival: the time decides which key is read first, not the order of
  // queueing.
  fw.queue_key(EFI_INPUT_KEY{0, u'b'}, 300);
  fw.queue_key(EFI_INPUT_KEY{0, u'a'}, 100);
  EFI_INPUT_KEY key{};
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
  EFI_EVENT wait = in->WaitForKey;
  UINTN index = 9;
  ASSERT_EQ(bs->WaitForEvent(1, &wait, &index), EFI_SUCCESS);
  EXPECT_EQ(fw.now(), 100u);
  ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'a');
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
  // Moves the clock from 100 to 300, the arrival time of the second key, without any wait.
  fw.advance_clock(200);
  ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'b');
  // Nothing more will come: a wait for a key alone could never end.
  EXPECT_EQ(bs->WaitForEvent(1, &wait, &index), EFI_UNSUPPORTED);
  EXPECT_EQ(take_violations().size(), 1u);
}

TEST_F(Fake, NotifySignalEventsCannotBeAwaited) {
  EFI_EVENT e;
  // Without captures the lambda converts to a plain function pointer, so the counter has to travel
  // through the context argument.
  auto notify = [](EFI_EVENT, VOID *context) { ++*static_cast<int *>(context); };
  int fired = 0;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, &fired, &e), EFI_SUCCESS);
  UINTN index = 9;
  EXPECT_EQ(bs->WaitForEvent(1, &e, &index), EFI_INVALID_PARAMETER);
  // The index now names the event that cannot be awaited, replacing the 9 put there beforehand.
  EXPECT_EQ(index, 0u);
  ASSERT_EQ(bs->SetTimer(e, TimerRelative, 10), EFI_SUCCESS);
  fw.advance_clock(10);
  EXPECT_EQ(fired, 1);
  // A notify event needs a function. The refused call must leave e alone, since the CloseEvent
  // below still closes the first event through it.
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &e), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CloseEvent(e), EFI_SUCCESS);
}

// --- handles, protocols, device paths ------------------------------------------------

TEST_F(Fake, HandlesAreFoundByProtocolInCreationOrder) {
  int gop1 = 0, gop2 = 0;
  EFI_HANDLE a = fw.new_handle(), b = fw.new_handle();
  fw.install_protocol(b, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop2);
  fw.install_protocol(a, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop1);
  UINTN size = 0;
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE found[2];
  ASSERT_EQ(bs->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, found), EFI_SUCCESS);
  EXPECT_EQ(found[0], a);
  EXPECT_EQ(found[1], b);
  // A firmware that misstates the list: more than it wrote, more than the buffer.
  fw.set_handle_list_excess(2 * sizeof(EFI_HANDLE));
  EFI_HANDLE more[4] = {};
  size = 2 * sizeof(EFI_HANDLE);
  ASSERT_EQ(bs->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, more), EFI_SUCCESS);
  EXPECT_EQ(size, 4 * sizeof(EFI_HANDLE));
  EXPECT_EQ(more[2], nullptr);
  fw.set_handle_list_excess(0);
  void *iface = nullptr;
  ASSERT_EQ(bs->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &gop1);
  EXPECT_EQ(bs->HandleProtocol(b, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &gop2);
  EXPECT_EQ(bs->HandleProtocol(b, &EFI_RNG_PROTOCOL_GUID, &iface), EFI_UNSUPPORTED);
  size = 0;
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_RNG_PROTOCOL_GUID, nullptr, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &iface), EFI_NOT_FOUND);
  EXPECT_EQ(iface, nullptr);
  // The image handle carries the loaded image, whose system table is this one.
  ASSERT_EQ(bs->HandleProtocol(fw.image_handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &iface), EFI_SUCCESS);
  EXPECT_EQ(static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(iface)->SystemTable, fw.system_table());
}

// A 20-byte node: type, subtype, a two-byte little-endian length, then 16 bytes counting up from
// the tag. Nodes with different tags differ from their first payload byte on.
std::vector<uint8_t> vendor_node(uint8_t tag) {
  std::vector<uint8_t> node = {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0};
  for (int i = 0; i < 16; ++i) node.push_back(static_cast<uint8_t>(tag + i));
  return node;
}

// Joins the nodes and adds the 4-byte end node, without which a walk along the path would not know
// where to stop.
std::vector<uint8_t> path_of(std::initializer_list<std::vector<uint8_t>> nodes) {
  std::vector<uint8_t> out;
  for (const auto &n : nodes) out.insert(out.end(), n.begin(), n.end());
  out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return out;
}

TEST_F(Fake, DevicePathsMatchTheLongestHandlePath) {
  int lf_short = 0, lf_long = 0;
  // The handles get pointers into these vectors, so they must stay alive and unresized while
  // lookups run.
  std::vector<uint8_t> short_path = path_of({vendor_node(1)});
  std::vector<uint8_t> long_path = path_of({vendor_node(1), vendor_node(2)});
  std::vector<uint8_t> other_path = path_of({vendor_node(3)});
  EFI_HANDLE s = fw.new_handle(), l = fw.new_handle(), o = fw.new_handle();
  fw.install_protocol(s, EFI_DEVICE_PATH_PROTOCOL_GUID, short_path.data());
  fw.install_protocol(s, EFI_LOAD_FILE2_PROTOCOL_GUID, &lf_short);
  fw.install_protocol(l, EFI_DEVICE_PATH_PROTOCOL_GUID, long_path.data());
  fw.install_protocol(l, EFI_LOAD_FILE2_PROTOCOL_GUID, &lf_long);
  fw.install_protocol(o, EFI_DEVICE_PATH_PROTOCOL_GUID, other_path.data());  // without the protocol

  struct Case {
    const char *name;
    std::vector<uint8_t> query;
    EFI_STATUS status;
    EFI_HANDLE handle;
    // How far the lookup moved the caller's path pointer: 20 bytes for each matched node, 0 when
    // it failed and left the pointer alone.
    size_t remaining_offset;
  };
  const Case cases[] = {
      {"exact short path", path_of({vendor_node(1)}), EFI_SUCCESS, s, 20},
      {"longer query takes the longer handle", path_of({vendor_node(1), vendor_node(2), vendor_node(9)}),
       EFI_SUCCESS, l, 40},
      {"partial second node falls back", path_of({vendor_node(1), vendor_node(7)}), EFI_SUCCESS, s, 20},
      {"a handle without the protocol is not taken", path_of({vendor_node(3)}), EFI_NOT_FOUND, nullptr, 0},
      {"no match", path_of({vendor_node(5)}), EFI_NOT_FOUND, nullptr, 0},
  };
  for (const Case &c : cases) {
    // A writable copy, because the cases are const and the service takes a pointer to non-const.
    // The offset is measured from the start of this copy.
    std::vector<uint8_t> query = c.query;
    EFI_DEVICE_PATH_PROTOCOL *cursor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(query.data());
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &cursor, &handle), c.status) << c.name;
    EXPECT_EQ(handle, c.handle) << c.name;
    const size_t offset = reinterpret_cast<uint8_t *>(cursor) - query.data();
    EXPECT_EQ(offset, c.remaining_offset) << c.name;
  }
}

// --- configuration tables and variables ------------------------------------------------

TEST_F(Fake, ConfigurationTablesAreReplacedAndRemovedByGuid) {
  int one = 0, two = 0;
  EXPECT_EQ(bs->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &one), EFI_SUCCESS);
  EXPECT_EQ(bs->InstallConfigurationTable(&EFI_RT_PROPERTIES_TABLE_GUID, &two), EFI_SUCCESS);
  // A known GUID replaces its entry, so the count stays at 2.
  EXPECT_EQ(bs->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &two), EFI_SUCCESS);
  ASSERT_EQ(fw.configuration_tables().size(), 2u);
  EXPECT_EQ(fw.configuration_table(EFI_DTB_TABLE_GUID), &two);
  // A null table removes the entry; the same call at the start of the test failed because there
  // was nothing to remove.
  EXPECT_EQ(bs->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_SUCCESS);
  ASSERT_EQ(fw.system_table()->NumberOfTableEntries, 1u);
  EXPECT_EQ(fw.system_table()->ConfigurationTable[0].VendorTable, &two);
}

TEST_F(Fake, VariablesAnswerLikeFirmware) {
  fw.set_variable(u"Name", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1, 2, 3});
  uint8_t data[4] = {9, 9, 9, 9};
  UINT32 attributes = 0;
  UINTN size = 2;
  EXPECT_EQ(rt->GetVariable(u"Name", &EFI_GLOBAL_VARIABLE, &attributes, &size, data), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(data[0], 9);
  // Reuses size, which the failed call raised from 2 to the needed 3.
  EXPECT_EQ(rt->GetVariable(u"Name", &EFI_GLOBAL_VARIABLE, &attributes, &size, data), EFI_SUCCESS);
  EXPECT_EQ(data[2], 3);
  EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  // A variable is found by GUID and exact name together: another vendor's GUID misses, and so does
  // a name that differs only in case.
  EXPECT_EQ(rt->GetVariable(u"Name", &MOK_STATE_VENDOR_GUID, nullptr, &size, data), EFI_NOT_FOUND);
  EXPECT_EQ(rt->GetVariable(u"name", &EFI_GLOBAL_VARIABLE, nullptr, &size, data), EFI_NOT_FOUND);
}

// --- leaving boot services ------------------------------------------------------------------

TEST_F(Fake, ExitNeedsTheCurrentKeyAndEndsBootServices) {
  UINTN key = 0;
  map(&key);
  // Makes the key just read stale, as an allocation between GetMemoryMap and the exit would.
  fw.change_map_key();
  EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(fw.boot_services_exited());
  map(&key);  // allowed after a failed exit
  EXPECT_TRUE(fw.violations().empty());
  void *p;
  // The failed exit already counts as an attempt, so allocating is misuse although boot services
  // have not ended.
  bs->AllocatePool(EfiLoaderData, 8, &p);  // not allowed any more
  EXPECT_EQ(take_violations().size(), 1u);
  EXPECT_EQ(rt->SetVirtualAddressMap(0, 48, 1, nullptr), EFI_UNSUPPORTED);  // too early
  EXPECT_EQ(take_violations().size(), 1u);
  // Takes the current key straight from the fake, without another GetMemoryMap call.
  ASSERT_EQ(bs->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited());
  EFI_MEMORY_DESCRIPTOR d{};
  d.Attribute = EFI_MEMORY_RUNTIME;
  d.VirtualStart = 0x20000000;
  EXPECT_EQ(rt->SetVirtualAddressMap(sizeof d, sizeof d, 1, &d), EFI_SUCCESS);
  // One record only: the call refused before the exit left none.
  ASSERT_EQ(fw.virtual_map_calls().size(), 1u);
  EXPECT_EQ(fw.virtual_map_calls()[0].size(), sizeof d);
  fw.system_table()->ConOut->OutputString(fw.system_table()->ConOut, u"late");
  EXPECT_EQ(take_violations().size(), 1u);
}

}  // namespace
