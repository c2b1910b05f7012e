// Random seed table: fresh bytes, the earlier seed carried over, the
// fallback to the driver's default algorithm, and what every failure leaves.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_boot_sources.h"
#include "tests/fake_firmware/fixture.h"
#include "uefi/console/console.h"
#include "uefi/tables/random_seed.h"

namespace {

const char *const allocate_warning = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const char *const obtain_warning = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\r\n";
const char *const retain_warning = "EFI stub: WARNING: Retaining bootloader-supplied seed only";
const char *const raw_algorithm = "e43176d7-b6e8-4827-b784-7ffdc4b68561";

uint32_t address_of_block(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// A test calls fresh(), may install an earlier table or change the generator's answers, runs
// install_rng_seed(), and then compares the installed table, the ledger and the console. The
// generator is built on the firmware, so it is dropped before the firmware is renewed or torn
// down.
class RandomSeed : public FirmwareTest {
 protected:
  std::unique_ptr<fake::Rng> rng;

  void SetUp() override {
    FirmwareTest::SetUp();
    log_threshold = 7;
  }
  void TearDown() override {
    rng.reset();
    FirmwareTest::TearDown();
  }
  void fresh(bool with_rng = true) {
    rng.reset();
    renew_firmware();
    if (with_rng) rng = std::make_unique<fake::Rng>(fw);
  }

  // An earlier stage's table in pool memory, seed bytes 0x80, 0x81, ...
  rng_seed_record *install_earlier(uint32_t seed_length) {
    void *block = nullptr;
    // Taken from the firmware's own pool, so that the block appears in the ledger and the code
    // under test can give it back with FreePool. The 4 bytes are the length field in front of the
    // seed bytes.
    EXPECT_EQ(boot_services()->AllocatePool(EfiACPIReclaimMemory, 4 + seed_length, &block), EFI_SUCCESS);
    auto *earlier = static_cast<rng_seed_record *>(block);
    earlier->seed_length = seed_length;
    for (uint32_t i = 0; i < seed_length; ++i) earlier->seed_bytes[i] = static_cast<uint8_t>(0x80 + i);
    fw.add_configuration_table(ORVIK_RNG_SEED_GUID, earlier);
    // Leaves the log to the code under test: the setup's own AllocatePool would otherwise appear
    // in the sequences and indexes that the tests use.
    fw.clear_calls();
    return earlier;
  }

  // Looks the table up by GUID at each call and gives null when none is installed, so it follows a
  // replacement or a removal.
  const rng_seed_record *installed() {
    return static_cast<const rng_seed_record *>(fw.configuration_table(ORVIK_RNG_SEED_GUID));
  }
};

struct CarryCase {
  const char *name;
  int64_t earlier_length;  // -1: no earlier table
  uint32_t taken_over;
  bool earlier_freed;
};

TEST_F(RandomSeed, FreshBytesAndTheEarlierSeed) {
  // Lengths from 1 to 512 are carried, and only a carried table is freed. With 16 earlier bytes
  // the new seed has 32 + 16 = 48 bytes; with 513 or 0 it has the 32 fresh ones alone.
  const CarryCase cases[] = {
      {"no earlier table", -1, 0, false},
      {"earlier seed of 16 bytes", 16, 16, true},
      {"earlier seed of 512 bytes is carried", 512, 512, true},
      {"earlier seed of 513 bytes is not", 513, 0, false},
      {"earlier seed of 0 bytes", 0, 0, false},
  };
  for (const CarryCase &c : cases) {
    fresh();
    rng_seed_record *earlier = c.earlier_length >= 0 ? install_earlier(static_cast<uint32_t>(c.earlier_length)) : nullptr;
    const fake::Ledger before = fw.ledger();
    // The earlier seed must already be wiped when it is given back.
    bool wiped_at_free = false;
    // The hook runs before the firmware acts on a call, the last moment at which the block can
    // still be read.
    fw.before_call = [&](const fake::Call &call) {
      if (call.service != "FreePool" || call.args[0] != reinterpret_cast<uintptr_t>(earlier)) return;
      // The wipe covers the seed bytes but keeps the length field, which the loop below also uses
      // as its bound.
      wiped_at_free = earlier->seed_length == static_cast<uint32_t>(c.earlier_length);
      for (uint32_t i = 0; i < earlier->seed_length; ++i) wiped_at_free &= earlier->seed_bytes[i] == 0;
    };

    ASSERT_EQ(install_rng_seed(), EFI_SUCCESS) << c.name;
    // The hook holds references to locals of this pass, so it is removed before they go out of
    // scope.
    fw.before_call = nullptr;
    EXPECT_EQ(fw.console_text(), "") << c.name;

    const rng_seed_record *record = installed();
    ASSERT_NE(record, nullptr) << c.name;
    ASSERT_NE(record, earlier) << c.name;
    EXPECT_EQ(fw.configuration_tables().size(), 1u) << c.name;  // the new record took the earlier one's place
    EXPECT_EQ(record->seed_length, 32 + c.taken_over) << c.name;
    // The fake generator delivers 1, 2, 3 and so on. Fresh bytes come first, and the carried ones
    // follow from offset 32.
    for (uint32_t i = 0; i < 32; ++i) ASSERT_EQ(record->seed_bytes[i], 1 + i) << c.name << " fresh byte " << i;
    for (uint32_t i = 0; i < c.taken_over; ++i)
      ASSERT_EQ(record->seed_bytes[32 + i], static_cast<uint8_t>(0x80 + i)) << c.name << " carried byte " << i;

    // Starts from the ledger before the run, which holds at most the earlier table, and adds the
    // new record: 4 + 32 + 16 = 52 bytes for an earlier seed of 16.
    fake::Ledger expected = before;
    if (c.earlier_freed) expected.pool.clear();
    expected.pool.push_back({address_of_block(record), 4 + 32 + c.taken_over, EfiACPIReclaimMemory});
    // The ledger lists blocks by address, and the new record may lie on either side of the earlier
    // one.
    std::sort(expected.pool.begin(), expected.pool.end(),
              [](const fake::PoolBlock &a, const fake::PoolBlock &b) { return a.address < b.address; });
    EXPECT_EQ(fw.ledger(), expected) << c.name << "\n" << fake::describe(fw.ledger());
    if (c.earlier_freed) {
      EXPECT_TRUE(wiped_at_free) << c.name;
    }
    if (earlier && !c.earlier_freed) {
      // Replaced under the GUID but left as it was.
      EXPECT_EQ(earlier->seed_length, static_cast<uint32_t>(c.earlier_length)) << c.name;
      if (c.earlier_length > 0) {
        EXPECT_EQ(earlier->seed_bytes[0], 0x80) << c.name;
      }
    }
    ASSERT_EQ(rng->requests.size(), 1u) << c.name;
    EXPECT_EQ(rng->requests[0].algorithm, raw_algorithm) << c.name;
    EXPECT_EQ(rng->requests[0].length, 32u) << c.name;
  }
}

TEST_F(RandomSeed, DefaultAlgorithmOnlyWhenRawIsUnsupported) {
  struct Case {
    const char *name;
    EFI_STATUS raw, fallback;
    EFI_STATUS result;
    size_t requests;
  };
  // Only EFI_UNSUPPORTED leads to a second request. After any other failure the first status is
  // returned, even though the default algorithm would have worked, and after two failures it is
  // the status of the second.
  const Case cases[] = {
      {"raw unsupported, default works", EFI_UNSUPPORTED, EFI_SUCCESS, EFI_SUCCESS, 2},
      {"raw unsupported, default fails", EFI_UNSUPPORTED, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 2},
      {"raw fails otherwise: no second try", EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_DEVICE_ERROR, 1},
      {"raw not ready: no second try", EFI_NOT_READY, EFI_SUCCESS, EFI_NOT_READY, 1},
  };
  for (const Case &c : cases) {
    fresh();
    rng->raw_status = c.raw;
    rng->default_status = c.fallback;
    EXPECT_EQ(install_rng_seed(), c.result) << c.name;
    ASSERT_EQ(rng->requests.size(), c.requests) << c.name;
    EXPECT_EQ(rng->requests[0].algorithm, raw_algorithm) << c.name;
    if (c.requests == 2) {
      EXPECT_EQ(rng->requests[1].algorithm, "") << c.name;
      EXPECT_EQ(rng->requests[1].length, 32u) << c.name;
      // Argument 3 is the output buffer: the second request must fill the same place in the record
      // as the first.
      EXPECT_EQ(fw.calls_of("Rng.GetRNG")[1].args[3], fw.calls_of("Rng.GetRNG")[0].args[3]) << c.name;
    }
    if (c.result == EFI_SUCCESS) {
      ASSERT_NE(installed(), nullptr) << c.name;
      EXPECT_EQ(installed()->seed_length, 32u) << c.name;
      EXPECT_EQ(installed()->seed_bytes[0], 1) << c.name;
      EXPECT_EQ(fw.console_text(), "") << c.name;
    } else {
      EXPECT_EQ(installed(), nullptr) << c.name;
      EXPECT_TRUE(fw.ledger().empty()) << c.name;
      EXPECT_EQ(fw.console_text(), obtain_warning) << c.name;  // no earlier table: no retaining warning
    }
  }
}

TEST_F(RandomSeed, WithoutGeneratorNothingHappens) {
  for (bool with_earlier : {false, true}) {
    fresh(false);
    rng_seed_record *earlier = with_earlier ? install_earlier(8) : nullptr;
    const fake::Ledger before = fw.ledger();
    EXPECT_EQ(install_rng_seed(), EFI_NOT_FOUND);
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_EQ(fw.ledger(), before);
    EXPECT_EQ(installed(), earlier);
    // The generator is looked up before anything is allocated or any earlier table is sought, so
    // without one the run ends after a single call.
    EXPECT_EQ(fw.service_sequence(), (std::vector<std::string>{"LocateProtocol"}));
    uint8_t buffer[4] = {};
    EXPECT_EQ(rng_fill(sizeof buffer, buffer), EFI_NOT_FOUND);
  }
}

// Every call of a run failed in turn, without an earlier table and with
// earlier seeds of 8 bytes (taken over), 0 and 513 bytes (not taken over).
// The fresh record is wiped before it is given back, the earlier table stays
// installed and intact, and the warnings name what failed; the retaining
// warning follows whenever an earlier table exists, taken over or not.
TEST_F(RandomSeed, FailureSweep) {
  for (int64_t earlier_length : {int64_t{-1}, int64_t{8}, int64_t{0}, int64_t{513}}) {
    const bool with_earlier = earlier_length >= 0;
    // Only the 8-byte seed gives a count other than 0 here; the cases of -1, 0 and 513 all take
    // over nothing.
    const uint32_t taken_over = earlier_length > 0 && earlier_length <= 512 ? uint32_t(earlier_length) : 0;
    fresh();
    if (with_earlier) install_earlier(uint32_t(earlier_length));
    ASSERT_EQ(install_rng_seed(), EFI_SUCCESS);
    const std::vector<fake::Call> first_run = fw.calls();
    for (size_t n = 0; n < first_run.size(); ++n) {
      const std::string service = first_run[n].service;
      if (service == "OutputString") continue;
      fresh();
      rng_seed_record *earlier = with_earlier ? install_earlier(uint32_t(earlier_length)) : nullptr;
      const fake::Ledger before = fw.ledger();
      // Set after the earlier table is in place, so that the failure hits a call of
      // install_rng_seed() and not the setup.
      fw.fail_call(n, EFI_DEVICE_ERROR);
      void *new_record = nullptr;
      bool wiped = false;
      fw.before_call = [&](const fake::Call &call) {
        // Before AllocatePool runs, the block's address does not exist yet, so the hook keeps the
        // place where it will be written. It is read only at FreePool, which relies on that place
        // still holding the address then.
        if (call.service == "AllocatePool" && !call.injected) new_record = reinterpret_cast<void *>(call.args[2]);
        if (call.service == "FreePool" && new_record && call.args[0] == reinterpret_cast<uintptr_t>(*static_cast<void **>(new_record))) {
          const auto *bytes = static_cast<const uint8_t *>(*static_cast<void **>(new_record));
          wiped = true;
          // The whole record must be zero, its length field included: 4 + 32 bytes plus those
          // taken over, so 44 with an earlier seed of 8.
          for (uint32_t i = 0; i < 36 + taken_over; ++i) wiped &= bytes[i] == 0;
        }
      };
      const EFI_STATUS status = install_rng_seed();
      fw.before_call = nullptr;
      const std::string context =
          service + " failed, earlier seed of " + (with_earlier ? std::to_string(earlier_length) : "none");

      // Reached only with the earlier seed of 8 bytes, the one that is taken over and therefore
      // freed. The other runs make no FreePool call when all goes well.
      if (service == "FreePool") {
        // Giving back the earlier table is the last step; the seed is in place.
        EXPECT_EQ(status, EFI_SUCCESS) << context;
        EXPECT_EQ(fw.console_text(), "") << context;
        continue;
      }
      EXPECT_EQ(status, EFI_DEVICE_ERROR) << context;
      // An equal ledger means that the new record was given back and the earlier table was not.
      EXPECT_EQ(fw.ledger(), before) << context << "\n" << fake::describe(fw.ledger());
      EXPECT_EQ(installed(), earlier) << context;
      if (earlier) {
        EXPECT_EQ(earlier->seed_length, uint32_t(earlier_length)) << context;
        if (earlier_length > 0) {
          // The last byte is checked: 0x87 for 8 bytes, and 0x80 again for 513, since 0x80 + 512
          // wraps to 8 bits.
          EXPECT_EQ(earlier->seed_bytes[earlier_length - 1], uint8_t(0x80 + earlier_length - 1)) << context;
        }
      }
      // A missing generator is silent. A failed GetRNG and a failed table installation share the
      // same warning.
      std::string expected;
      if (service == "AllocatePool") expected = allocate_warning;
      else if (service != "LocateProtocol") expected = obtain_warning;
      if (earlier && service != "LocateProtocol") expected += retain_warning;
      EXPECT_EQ(fw.console_text(), expected) << context;
      // Only at these two calls has the new record already been allocated; the earlier failures
      // have nothing to wipe.
      if (service == "Rng.GetRNG" || service == "InstallConfigurationTable") {
        EXPECT_TRUE(wiped) << context;
      }
    }
  }
}

// Every warning at level 4: printed under a threshold of 5, not under 4
// ("quiet").
TEST_F(RandomSeed, WarningsAreLevelFour) {
  // Failing either the allocation or the generator brings out both first warnings, each followed
  // by the retaining one because of the earlier table.
  for (bool allocation_fails : {false, true}) {
    for (int32_t threshold : {4, 5}) {
      SCOPED_TRACE(std::string(allocation_fails ? "allocation" : "GetRNG") + " fails, threshold " +
                   std::to_string(threshold));
      fresh();
      install_earlier(8);
      if (allocation_fails)  // the record's, after the earlier table's own
        fw.fail_service("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
      else
        rng->raw_status = EFI_DEVICE_ERROR;
      log_threshold = threshold;
      EXPECT_NE(install_rng_seed(), EFI_SUCCESS);
      const std::string printed = std::string(allocation_fails ? allocate_warning : obtain_warning) + retain_warning;
      // A message is printed only when its level is below the threshold, so 4 passes under 5 and
      // is held back under 4.
      EXPECT_EQ(fw.console_text(), threshold == 5 ? printed : "");
    }
  }
}

TEST_F(RandomSeed, FillUsesTheDefaultAlgorithm) {
  fresh();
  uint8_t buffer[5] = {};
  EXPECT_EQ(rng_fill(sizeof buffer, buffer), EFI_SUCCESS);
  // The fake counts from 1, so a 5 in the fifth place shows that the buffer was filled to its end.
  EXPECT_EQ(buffer[4], 5);
  ASSERT_EQ(rng->requests.size(), 1u);
  EXPECT_EQ(rng->requests[0].algorithm, "");
  // There is no other algorithm to turn to here, so the generator's status comes back unchanged.
  rng->default_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(rng_fill(sizeof buffer, buffer), EFI_DEVICE_ERROR);
}

}  // namespace
