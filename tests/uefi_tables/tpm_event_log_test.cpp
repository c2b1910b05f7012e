// TPM event log copy: sizing of crypto-agile events against the log's
// header, the copied block, the final-events overlap and the failure paths.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/fake_firmware/fake_boot_sources.h"
#include "tests/fake_firmware/fixture.h"
#include "uefi/console/console.h"
#include "uefi/tables/tpm_event_log.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Algorithms = std::vector<std::pair<uint16_t, uint16_t>>;  // algorithmId, digestSize

// The logs built here list sha1 and sha256 in their header as a rule, which leaves sm3 as the id
// that a lookup in the header's table fails to find.
constexpr uint16_t sha1 = 0x0004, sha256 = 0x000b, sm3 = 0x0012;

// Appends the low byte first, so 0x80000001 becomes 01 00 00 80. The tables are built byte by byte
// because their fields need not fall on aligned offsets.
void put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(Bytes &b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// The top byte is widened to uint32_t before its shift. As a promoted int, a byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

// What may be wrong with a header event.
struct HeaderFlaws {
  // The defaults describe a header that passes, so a case names only the field it spoils. In the
  // two fields that default to ~0u, that value means "no override".
  uint32_t pcr = 0;
  uint32_t type = 3;
  bool digest_byte = false;
  const char *signature = "Spec ID Event03";
  uint32_t claimed_algorithms = ~0u;  // numberOfAlgorithms other than the table's length
  uint32_t data_size = ~0u;           // EventSize (the event cut or zero-extended to it)
};

// A TCG_PCR_EVENT carrying TCG_EfiSpecIDEvent data.
Bytes header_event(const Algorithms &algorithms, HeaderFlaws flaws = {}) {
  // The data is 28 fixed bytes, 4 per algorithm and 1 for vendorInfoSize. With two algorithms that
  // makes 37, and the whole event is 32 + 37 = 69 bytes.
  Bytes data;
  char signature[16] = {};
  // "Spec ID Event03" has 15 characters, so the last byte of the zeroed 16-byte field stays as the
  // terminator.
  std::memcpy(signature, flaws.signature, std::min<size_t>(std::strlen(flaws.signature), sizeof signature));
  data.insert(data.end(), signature, signature + 16);
  put32(data, 0);                                       // platformClass
  data.insert(data.end(), {0, 2, 0, 2});                // versions, uintnSize
  put32(data, flaws.claimed_algorithms != ~0u ? flaws.claimed_algorithms : static_cast<uint32_t>(algorithms.size()));
  for (auto [id, size] : algorithms) {
    put16(data, id);
    put16(data, size);
  }
  data.push_back(0);  // vendorInfoSize
  // The cut comes before EventSize is written, so the size field and the bytes present agree. A
  // size of 36 drops only vendorInfoSize after two algorithms, while 27 leaves three of the
  // count's four bytes.
  if (flaws.data_size != ~0u) data.resize(flaws.data_size, 0);
  Bytes e;
  put32(e, flaws.pcr);
  put32(e, flaws.type);
  // Only the twentieth byte is set, so a check for a zero digest that stops early would let this
  // header pass.
  for (int i = 0; i < 20; ++i) e.push_back(flaws.digest_byte && i == 19 ? 1 : 0);
  put32(e, static_cast<uint32_t>(data.size()));
  e.insert(e.end(), data.begin(), data.end());
  return e;
}

// A TCG_PCR_EVENT2 with digests of the given algorithms and sizes (their
// bytes 0xd0, 0xd1, ...) and data_size bytes of event data.
Bytes event2(uint32_t pcr, uint32_t type, const Algorithms &digests, uint32_t data_size, uint32_t count_override = ~0u) {
  Bytes e;
  put32(e, pcr);
  put32(e, type);
  // An override changes the count alone. The digests that follow stay as given, so count and
  // contents can disagree.
  put32(e, count_override != ~0u ? count_override : static_cast<uint32_t>(digests.size()));
  // Each digest is written as its id and its bytes, with no size. A reader has to take the size
  // from the log's header to find the next digest.
  for (auto [id, size] : digests) {
    put16(e, id);
    for (uint32_t i = 0; i < size; ++i) e.push_back(static_cast<uint8_t>(0xd0 + i));
  }
  put32(e, data_size);
  for (uint32_t i = 0; i < data_size; ++i) e.push_back(static_cast<uint8_t>(i));
  return e;
}

// A TCG 1.2 event.
Bytes event12(uint32_t pcr, uint32_t type, uint32_t data_size) {
  Bytes e;
  put32(e, pcr);
  put32(e, type);
  for (int i = 0; i < 20; ++i) e.push_back(0x11);
  put32(e, data_size);
  for (uint32_t i = 0; i < data_size; ++i) e.push_back(static_cast<uint8_t>(0x40 + i));
  return e;
}

// In an event these two digests take 2 + 20 = 22 and 2 + 32 = 34 bytes, the terms that recur in
// the expected sizes.
const Algorithms both = {{sha1, 20}, {sha256, 32}};

TEST(CryptoAgileEventSize, Cases) {
  struct Case {
    const char *name;
    Bytes header, event;
    uint32_t size;
  };
  // A size of 0 means that the event cannot be sized or does not count. The sums read as 12 bytes
  // for PCR index, type and count, then id plus digest for each algorithm, 4 for the data size,
  // and the data. The first case gives 12 + 22 + 34 + 4 + 10 = 82.
  const Case cases[] = {
      {"SHA-1 and SHA-256, 10 bytes of data", header_event(both), event2(0, 1, both, 10), 12 + 22 + 34 + 4 + 10},
      {"digests in another order than the header's", header_event(both), event2(2, 1, {{sha256, 32}, {sha1, 20}}, 0),
       12 + 34 + 22 + 4},
      {"type 0 with data is counted", header_event({{sha256, 32}}), event2(0, 0, {{sha256, 32}}, 5), 12 + 34 + 4 + 5},
      {"type 0 and no data is not", header_event({{sha256, 32}}), event2(0, 0, {{sha256, 32}}, 0), 0},
      {"another type without data is", header_event({{sha256, 32}}), event2(0, 7, {{sha256, 32}}, 0), 12 + 34 + 4},
      {"a duplicated id takes the first pair", header_event({{sha1, 20}, {sha1, 32}}), event2(0, 1, {{sha1, 20}, {sha1, 20}}, 1),
       12 + 22 + 22 + 4 + 1},
      {"algorithm missing from the header", header_event(both), event2(0, 1, {{sha1, 20}, {sm3, 32}}, 10), 0},
      {"fewer digests than algorithms", header_event(both), event2(0, 1, {{sha1, 20}}, 10), 0},
      {"more digests than algorithms", header_event({{sha1, 20}}), event2(0, 1, both, 10), 0},
      {"no algorithms in the header", header_event({}), event2(0, 1, {}, 10), 0},
      {"header with a PCR index", header_event(both, {.pcr = 1}), event2(0, 1, both, 10), 0},
      {"header of another type", header_event(both, {.type = 4}), event2(0, 1, both, 10), 0},
      {"header with a digest", header_event(both, {.digest_byte = true}), event2(0, 1, both, 10), 0},
      {"header with another signature", header_event(both, {.signature = "Spec ID Event02"}), event2(0, 1, both, 10), 0},
      // The header's EventSize bounds what is read of it.
      {"a table that fills the header's data exactly", header_event(both, {.data_size = 28 + 8}),
       event2(0, 1, both, 10), 12 + 22 + 34 + 4 + 10},
      {"header claiming one algorithm more than its data holds",
       header_event(both, {.claimed_algorithms = 3, .data_size = 28 + 8}),
       event2(0, 1, {{sm3, 32}, {sha1, 20}, {sha256, 32}}, 10), 0},
      {"header claiming 0x10000 algorithms", header_event(both, {.claimed_algorithms = 0x10000}),
       event2(0, 1, {{sm3, 32}}, 10, 0x10000), 0},
      {"header data too short for the algorithm count", header_event(both, {.data_size = 27}),
       event2(0, 1, both, 10), 0},
  };
  for (const Case &c : cases) {
    // The event at an odd address: nothing may assume alignment.
    Bytes placed(1);
    placed.insert(placed.end(), c.event.begin(), c.event.end());
    // The header in a block of exactly its bytes, so that a read past its
    // EventSize is caught.
    const std::unique_ptr<uint8_t[]> header(new uint8_t[c.header.size()]);
    std::memcpy(header.get(), c.header.data(), c.header.size());
    EXPECT_EQ(crypto_agile_event_size(placed.data() + 1, header.get()), c.size) << c.name;
  }
}

const char *const allocation_error = "EFI stub: ERROR: Unable to allocate memory for event log\r\n";

class TpmEventLog : public FirmwareTest {
 protected:
  std::unique_ptr<fake::Tcg2> tcg;

  void SetUp() override {
    FirmwareTest::SetUp();
    // Errors are printed at this threshold, so an empty console in a test shows that no error was
    // reported.
    log_threshold = 7;
    tcg = std::make_unique<fake::Tcg2>(fw);
  }
  void TearDown() override {
    // The fake was built on fw, so it is destroyed before the base class takes the firmware down.
    // fresh() keeps the same order.
    tcg.reset();
    FirmwareTest::TearDown();
  }
  // Table-driven tests call this before each case, so that the calls, pool blocks and console text
  // checked afterwards belong to that case alone. A log set on the old fake has to be set again.
  void fresh() {
    tcg.reset();
    renew_firmware();
    tcg = std::make_unique<fake::Tcg2>(fw);
  }

  // Null means that no copy was installed, which is what the failure tests check for.
  const uint8_t *copy() {
    return static_cast<const uint8_t *>(fw.configuration_table(ORVIK_EVENT_LOG_COPY_GUID));
  }

  // The installed copy: its fields, its data equal to the start of `log`,
  // three zero bytes after it, and the pool block of the right size and type.
  void expect_copy(const Bytes &log, uint32_t length, uint32_t overlap, uint8_t format, const std::string &name) {
    const uint8_t *c = copy();
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(get32(c + 0), length) << name;
    EXPECT_EQ(get32(c + 4), overlap) << name;
    EXPECT_EQ(c[8], format) << name;
    // Has to hold before the next line, which would otherwise form a range beyond the end of log.
    ASSERT_LE(length, log.size()) << name;
    EXPECT_EQ(Bytes(c + 9, c + 9 + length), Bytes(log.begin(), log.begin() + length)) << name;
    EXPECT_EQ(Bytes(c + 9 + length, c + 12 + length), Bytes(3, 0)) << name;
    const fake::Ledger ledger = fw.ledger();
    // Exactly one block may remain, so a leftover temporary allocation fails the test as well.
    ASSERT_EQ(ledger.pool.size(), 1u) << name;
    EXPECT_EQ(ledger.pool[0], (fake::PoolBlock{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c)), length + 12,
                                               EfiACPIReclaimMemory}))
        << name;
    EXPECT_EQ(fw.console_text(), "") << name;
  }

  // The final-events table: the 64-bit count, then the events.
  void add_final_events(uint64_t count, const std::vector<Bytes> &events) {
    Bytes t;
    put32(t, 1);
    put32(t, 0);
    put32(t, static_cast<uint32_t>(count));
    put32(t, static_cast<uint32_t>(count >> 32));
    for (const Bytes &e : events) t.insert(t.end(), e.begin(), e.end());
    fw.add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fw.firmware_copy(t.data(), static_cast<uint32_t>(t.size())));
  }
};

// A crypto-agile log: the header, then three events of odd sizes.
struct AgileLog {
  Bytes bytes;
  // Where the last event starts. The firmware reports this position, not the end of the log, so
  // the code under test has to size that event itself.
  uint32_t last_offset = 0;
  // The end of the last event, without the filler bytes after it.
  uint32_t full_length = 0;
};
AgileLog agile_log(const Bytes &last) {
  AgileLog log;
  log.bytes = header_event(both);
  for (const Bytes &e : {event2(0, 1, both, 3), event2(7, 0x80000001, both, 17)})
    log.bytes.insert(log.bytes.end(), e.begin(), e.end());
  // With the two events above this is 69 + 75 + 89 = 233. A last event with 9 bytes of data takes
  // 81 more, for a full length of 314.
  log.last_offset = static_cast<uint32_t>(log.bytes.size());
  log.bytes.insert(log.bytes.end(), last.begin(), last.end());
  log.full_length = static_cast<uint32_t>(log.bytes.size());
  log.bytes.insert(log.bytes.end(), 16, 0xee);  // what follows the log in memory is not copied
  return log;
}

TEST_F(TpmEventLog, CryptoAgileLog) {
  struct Case {
    const char *name;
    Bytes last;
    bool last_counted;
  };
  // When the last event cannot be sized, the copy ends where that event starts: 233 bytes instead
  // of 314. The events before it are kept.
  const Case cases[] = {
      {"last event sized", event2(4, 5, both, 9), true},
      {"last event of an unknown algorithm is left out", event2(4, 5, {{sha1, 20}, {sm3, 32}}, 9), false},
      {"last event with another digest count is left out", event2(4, 5, both, 9, 3), false},
      {"last event without type and data is left out", event2(4, 0, both, 0), false},
  };
  for (const Case &c : cases) {
    fresh();
    const AgileLog log = agile_log(c.last);
    tcg->set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log.bytes, log.last_offset);
    publish_tpm_event_log();
    expect_copy(log.bytes, c.last_counted ? log.full_length : log.last_offset, 0, 2, c.name);
    // Format 2 yields a log, so format 1 must not be asked for.
    EXPECT_EQ(tcg->formats_asked, (std::vector<uint32_t>{2})) << c.name;
    EXPECT_EQ(fw.service_sequence(), (std::vector<std::string>{"LocateProtocol", "Tcg2.GetEventLog", "AllocatePool",
                                                                "InstallConfigurationTable"}))
        << c.name;
  }
}

TEST_F(TpmEventLog, HeaderThatIsNoSpecIdEventEndsTheCopyAtTheLastEvent) {
  AgileLog log = agile_log(event2(4, 5, both, 9));
  // Offset 4 is the low byte of EventType, after the four bytes of PCR index. The value 3 becomes
  // 4 and the header no longer counts.
  log.bytes[4] = 4;  // header's EventType
  tcg->set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log.bytes, log.last_offset);
  // Both events are well formed, yet the overlap stays 0, because final events are sized against
  // the same header as the log.
  add_final_events(2, {event2(1, 1, both, 1), event2(1, 1, both, 1)});
  publish_tpm_event_log();
  expect_copy(log.bytes, log.last_offset, 0, 2, "invalid header");
}

TEST_F(TpmEventLog, FinalEventsOverlap) {
  // a takes 73 bytes and b 102. The third event has the right digest count, so it is the id
  // missing from the header that makes it unsizable.
  const Bytes a = event2(1, 1, both, 1), b = event2(2, 2, both, 30), unsized = event2(3, 3, {{sm3, 32}, {sha1, 20}}, 1);
  const uint32_t sa = static_cast<uint32_t>(a.size()), sb = static_cast<uint32_t>(b.size());
  struct Case {
    const char *name;
    bool present;
    uint64_t count;
    std::vector<Bytes> events;
    uint32_t overlap;
  };
  // The walk adds up sizes until the count is reached or an event has no size. Beyond an unsized
  // event the start of the next is unknown, so b is not added there. A low word of 0xffffffff is
  // taken as negative and gives 0, where an unsigned reading would have started with a.
  const Case cases[] = {
      {"no table", false, 0, {}, 0},
      {"no events", true, 0, {a}, 0},
      {"two events", true, 2, {a, b}, sa + sb},
      {"count below the events present", true, 1, {a, b}, sa},
      {"an unsized event stops the walk", true, 3, {a, unsized, b}, sa},
      {"negative count in the low word", true, 0xffffffffu, {a, b}, 0},
      {"a count with only the high word set walks nothing", true, 0x100000000ull, {a, b}, 0},
      {"only the low word counts", true, 0x100000001ull, {a, b}, sa},
  };
  for (const Case &c : cases) {
    fresh();
    const AgileLog log = agile_log(event2(4, 5, both, 9));
    tcg->set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log.bytes, log.last_offset);
    if (c.present) add_final_events(c.count, c.events);
    publish_tpm_event_log();
    expect_copy(log.bytes, log.full_length, c.overlap, 2, c.name);
  }
}

TEST_F(TpmEventLog, Tcg12Log) {
  struct Case {
    const char *name;
    EFI_STATUS agile_status;  // the answer for the crypto-agile format
    bool agile_first_zero;    // success, but no log
    // The formats in the order they must be asked for: crypto-agile first, then TCG 1.2.
    std::vector<uint32_t> formats;
    bool header_first = false;  // the first event would pass as a crypto-agile header
  };
  const Case cases[] = {
      {"only the TCG 1.2 format", EFI_UNSUPPORTED, false, {2, 1}},
      {"crypto-agile answers with no log", EFI_SUCCESS, true, {2, 1}},
      // The final events, which that header would size, still do not count.
      {"first event shaped like a Spec ID header", EFI_UNSUPPORTED, false, {2, 1}, true},
  };
  for (const Case &c : cases) {
    fresh();
    Bytes log;
    for (const Bytes &e : {c.header_first ? header_event(both) : event12(0, 8, 4), event12(5, 1, 13)})
      log.insert(log.end(), e.begin(), e.end());
    const uint32_t last_offset = static_cast<uint32_t>(log.size());
    const Bytes last = event12(6, 2, 7);
    log.insert(log.end(), last.begin(), last.end());
    const uint32_t length = static_cast<uint32_t>(log.size());
    log.insert(log.end(), 8, 0xee);
    tcg->set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, log, last_offset);
    // The values are status, first address and last address. For a success without a log, the last
    // address is nonzero on purpose: the zero first address alone has to send the code on to the
    // other format.
    tcg->tcg_2 = {c.agile_status, 0, c.agile_first_zero ? 0x12345678u : 0u, false};
    add_final_events(1, {event2(1, 1, both, 1)});  // not consulted for this format
    publish_tpm_event_log();
    expect_copy(log, length, 0, 1, c.name);
    EXPECT_EQ(length, last_offset + 32 + 7) << c.name;
    EXPECT_EQ(tcg->formats_asked, c.formats) << c.name;
  }
}

TEST_F(TpmEventLog, LastAddressZeroGivesAnEmptyCopy) {
  const AgileLog log = agile_log(event2(4, 5, both, 9));
  tcg->set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log.bytes, 0);
  // Set after set_log so that this value stands. The first address still names a log, so a copy is
  // installed, with length 0 in a block of 12 bytes.
  tcg->tcg_2.last = 0;
  publish_tpm_event_log();
  expect_copy(log.bytes, 0, 0, 2, "last 0");
}

TEST_F(TpmEventLog, NoLogNoTable) {
  struct Case {
    const char *name;
    bool protocol;
    EFI_STATUS agile, tcg12;
  };
  // The absence of a log is not an error: nothing is installed, no block is left and the console
  // stays silent. In the last case both calls succeed, but with a first address of 0.
  const Case cases[] = {
      {"no TCG2 protocol", false, EFI_SUCCESS, EFI_SUCCESS},
      {"neither format", true, EFI_UNSUPPORTED, EFI_UNSUPPORTED},
      {"both formats without a log", true, EFI_SUCCESS, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    fresh();
    if (!c.protocol) fw.remove_protocol(tcg->handle, EFI_TCG2_PROTOCOL_GUID);
    tcg->tcg_2 = {c.agile, 0, 0, false};
    tcg->tcg_1_2 = {c.tcg12, 0, 0, false};
    publish_tpm_event_log();
    EXPECT_EQ(copy(), nullptr) << c.name;
    EXPECT_TRUE(fw.ledger().empty()) << c.name;
    EXPECT_EQ(fw.console_text(), "") << c.name;
  }
}

// A last address below the first makes the length wrap; the block size
// would wrap past 32 bits and the copy overrun it. It is refused like a
// failed allocation.
TEST_F(TpmEventLog, WrappingLengthIsRefused) {
  Bytes memory = event12(0, 1, 20);  // the "last" event, 52 bytes
  // Padding puts the first event at offset 64, above the last one at offset 0.
  memory.resize(64, 0);
  const Bytes first = event12(0, 1, 0);
  memory.insert(memory.end(), first.begin(), first.end());
  const uint64_t base = reinterpret_cast<uintptr_t>(fw.firmware_copy(memory.data(), static_cast<uint32_t>(memory.size())));
  // length = -64 + 32 + 20 = 0xfffffff4: with the 12 bytes, exactly 2^32.
  tcg->tcg_1_2 = {EFI_SUCCESS, base + 64, base, false};
  publish_tpm_event_log();
  EXPECT_EQ(copy(), nullptr);
  // The refusal has to come before any request. The wrapped size would be 0, and a pool call for
  // it might succeed.
  EXPECT_EQ(fw.count_of("AllocatePool"), 0u);
  EXPECT_EQ(fw.console_text(), allocation_error);
}

// Every call of a crypto-agile run failed in turn.
TEST_F(TpmEventLog, FailureSweep) {
  const AgileLog log = agile_log(event2(4, 5, both, 9));
  tcg->set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log.bytes, log.last_offset);
  publish_tpm_event_log();
  // Taken as a copy, because fresh() replaces the firmware that recorded the calls.
  const std::vector<fake::Call> first_run = fw.calls();
  // Without a complete first run, the list of calls would be short and the sweep would pass
  // without reaching the later ones.
  ASSERT_NE(copy(), nullptr);
  for (size_t n = 0; n < first_run.size(); ++n) {
    const std::string service = first_run[n].service;
    fresh();
    tcg->set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log.bytes, log.last_offset);
    // Call n of the new firmware matches entry n of the first run, since everything before the
    // failure repeats.
    fw.fail_call(n, EFI_DEVICE_ERROR);
    publish_tpm_event_log();
    EXPECT_EQ(copy(), nullptr) << service;
    EXPECT_TRUE(fw.ledger().empty()) << service << "\n" << fake::describe(fw.ledger());
    EXPECT_EQ(fw.console_text(), service == "AllocatePool" ? allocation_error : "") << service;
    if (service == "Tcg2.GetEventLog") {
      // The TCG 1.2 format is asked next; this firmware has no such log.
      EXPECT_EQ(fw.count_of("Tcg2.GetEventLog"), 2u);
    }
    if (service == "InstallConfigurationTable") {
      // The block was already allocated when the installation failed, so it has to be given back,
      // exactly once.
      EXPECT_EQ(fw.count_of("FreePool"), 1u);
    }
  }
}

TEST_F(TpmEventLog, AllocationErrorIsLevelThree) {
  const AgileLog log = agile_log(event2(4, 5, both, 9));
  tcg->set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log.bytes, log.last_offset);
  fw.fail_service("AllocatePool", 0, EFI_OUT_OF_RESOURCES);
  // The message has level 3 and is printed only while the threshold is above that: it appears at 4
  // and not at 3.
  log_threshold = 4;
  publish_tpm_event_log();
  EXPECT_EQ(fw.console_text(), allocation_error);
  log_threshold = 3;
  // The firmware is not renewed between the two runs, so the second allocation has index 1. It has
  // to fail too, or the silence would prove nothing about the threshold.
  fw.fail_service("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  fw.clear_console();
  publish_tpm_event_log();
  EXPECT_EQ(fw.console_text(), "");
}

}  // namespace
