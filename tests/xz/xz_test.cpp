// The XZ decoder against streams made by the xz command line: byte-exact
// round trips, the refusal table, truncated input and bounded output, what
// lies after the stream, and the memory it asks for.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lib/xz/xz.h"
#include "tests/xz/declared_size.h"
#include "tests/xz/fixtures.h"
#include "tests/xz/test_hooks.h"

#if defined(ORVIK_HOST_TEST)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// A heap copy of exactly n bytes, so that the host's address sanitizer sees
// any access just outside it.
std::unique_ptr<uint8_t[]> exact_copy(const uint8_t *p, size_t n) {
  std::unique_ptr<uint8_t[]> b(new uint8_t[n != 0 ? n : 1]);
  if (n != 0) memcpy(b.get(), p, n);
  return b;
}

uint32_t crc32_with_table(const uint32_t *lut, const void *data, size_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  uint32_t c = 0xFFFFFFFFu;
  while (n--) c = lut[(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}

TEST(XzCrc32, TableGivesTheStandardCrc32) {
  memset(test_crc32_lut, 0, sizeof test_crc32_lut);
  xz_crc32_init();
  EXPECT_EQ(test_crc32_lut[0], 0u);
  EXPECT_EQ(test_crc32_lut[1], 0x77073096u);
  EXPECT_EQ(test_crc32_lut[128], 0xEDB88320u);
  EXPECT_EQ(test_crc32_lut[255], 0x2D02EF8Du);
  EXPECT_EQ(crc32_with_table(test_crc32_lut, "123456789", 9), 0xCBF43926u);
}

TEST(XzRoundTrip, EveryFixtureDecodesToItsInput) {
  for (const manifest_entry &e : read_manifest("round")) {
    SCOPED_TRACE(e.name);
    const std::vector<uint8_t> stream = read_fixture(e.xz_file);
    const std::vector<uint8_t> raw = read_fixture(e.raw_file);
    ASSERT_FALSE(stream.empty());

    // The size the chunks declare is the output, as the refusals below and
    // the fuzzer take it.
    EXPECT_EQ(declared_output_size(stream.data(), stream.size()), raw.size());

    // Exactly sized buffers.
    auto in = exact_copy(stream.data(), stream.size());
    std::unique_ptr<uint8_t[]> out(new uint8_t[raw.size()]);
    decode_result r = decode(in.get(), stream.size(), out.get(), raw.size());
    ASSERT_EQ(r.ret, XZ_STREAM_END);
    EXPECT_EQ(r.in_pos, stream.size());
    ASSERT_EQ(r.out_pos, raw.size());
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), out.get())) << "output differs";

    // An output buffer on an odd address with room to spare, and a size word
    // after the stream: same bytes, nothing written past them, the size word
    // not taken.
    std::vector<uint8_t> in2(stream);
    const uint32_t size_word = static_cast<uint32_t>(raw.size());
    for (int i = 0; i < 4; ++i) in2.push_back(static_cast<uint8_t>(size_word >> (8 * i)));
    std::vector<uint8_t> out2(raw.size() + 65, 0xCC);
    r = decode(in2.data(), in2.size(), out2.data() + 1, raw.size() + 64);
    ASSERT_EQ(r.ret, XZ_STREAM_END);
    EXPECT_EQ(r.in_pos, stream.size());
    ASSERT_EQ(r.out_pos, raw.size());
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), out2.data() + 1)) << "output differs (odd address)";
    EXPECT_EQ(out2[0], 0xCC);
    for (size_t i = raw.size() + 1; i < out2.size(); ++i) ASSERT_EQ(out2[i], 0xCC) << "written past the output at " << i;
  }
}

TEST(XzRefusal, EveryFixtureGetsItsResult) {
  for (const manifest_entry &e : read_manifest("refuse")) {
    SCOPED_TRACE(e.name);
    const std::vector<uint8_t> stream = read_fixture(e.xz_file);
    auto in = exact_copy(stream.data(), stream.size());
    const size_t out_size = 1 << 20;
    std::unique_ptr<uint8_t[]> out(new uint8_t[out_size]);
    const decode_result r = decode(in.get(), stream.size(), out.get(), out_size);
    EXPECT_EQ(r.ret, e.expected);
    EXPECT_LE(r.in_pos, stream.size());
    EXPECT_LE(r.out_pos, out_size);

    // With no more room than the stream declares: the same result, and
    // nothing written past that room, neither into guard bytes after it (for
    // the ARM build) nor into an allocation of just that size (which the
    // host's address sanitizer watches).
    const size_t declared = declared_output_size(stream.data(), stream.size());
    constexpr size_t kGuard = 4096;
    std::vector<uint8_t> guarded(declared + kGuard, 0xCC);
    EXPECT_EQ(decode(in.get(), stream.size(), guarded.data(), declared).ret, e.expected) << "room " << declared;
    for (size_t i = declared; i < guarded.size(); ++i)
      ASSERT_EQ(guarded[i], 0xCC) << "room " << declared << ", written at " << i;
    std::unique_ptr<uint8_t[]> exact(new uint8_t[declared]);
    EXPECT_EQ(decode(in.get(), stream.size(), exact.get(), declared).ret, e.expected) << "room " << declared;
  }
}

TEST(XzTruncation, EveryPrefixOfAStreamIsRefused) {
  const std::vector<uint8_t> stream = read_fixture("small.xz");
  const std::vector<uint8_t> raw = read_fixture("small.raw");
  ASSERT_GT(stream.size(), 100u);
  std::vector<uint8_t> out(raw.size() + 16);
  for (size_t n = 0; n < stream.size(); ++n) {
    auto in = exact_copy(stream.data(), n);
    const decode_result r = decode(in.get(), n, out.data(), raw.size());
    ASSERT_TRUE(r.ret == XZ_DATA_ERROR || r.ret == XZ_BUF_ERROR) << "prefix of " << n << " bytes: " << r.ret;
    ASSERT_LE(r.in_pos, n);
  }
}

TEST(XzBoundedOutput, NeverWritesPastOutSize) {
  const std::vector<uint8_t> stream = read_fixture("small.xz");
  const std::vector<uint8_t> raw = read_fixture("small.raw");
  constexpr size_t kGuard = 300;  // longer than any match
  for (size_t n = 0; n < raw.size(); ++n) {
    std::vector<uint8_t> out(n + kGuard, 0xCC);
    const decode_result r = decode(stream.data(), stream.size(), out.data(), n);
    ASSERT_EQ(r.ret, XZ_BUF_ERROR) << "output of " << n << " bytes";
    ASSERT_LE(r.out_pos, n);
    for (size_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], 0xCC) << "output of " << n << " bytes, written at " << i;
  }
}

TEST(XzAfterTheStream, StopsAtTheFirstFooter) {
  const std::vector<uint8_t> first = read_fixture("small.xz");
  const std::vector<uint8_t> raw = read_fixture("small.raw");
  const std::vector<uint8_t> second = read_fixture("r00_empty.xz");
  struct {
    const char *what;
    std::vector<uint8_t> tail;
  } cases[] = {
      {"zero size word", {0, 0, 0, 0}},
      {"all-ones size word", {0xFF, 0xFF, 0xFF, 0xFF}},
      {"footer magic again", {'Y', 'Z', 'Y', 'Z'}},
      {"stream padding and a second stream", {}},
  };
  cases[3].tail.assign(4, 0);
  cases[3].tail.insert(cases[3].tail.end(), second.begin(), second.end());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> in(first);
    in.insert(in.end(), c.tail.begin(), c.tail.end());
    std::vector<uint8_t> out(raw.size());
    const decode_result r = decode(in.data(), in.size(), out.data(), out.size());
    ASSERT_EQ(r.ret, XZ_STREAM_END);
    EXPECT_EQ(r.in_pos, first.size());
    EXPECT_EQ(out, raw);
  }
}

#if defined(ORVIK_HOST_TEST)
// The bytes after the footer lie on a page that cannot be read, though the
// input length claims them: looking at any of them ends the test program.
TEST(XzAfterTheStream, ReadsNothingPastTheFooter) {
  const std::vector<uint8_t> stream = read_fixture("small.xz");
  const std::vector<uint8_t> raw = read_fixture("small.raw");
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t span = (stream.size() + page - 1) / page * page;
  uint8_t *map = static_cast<uint8_t *>(mmap(nullptr, span + page, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(map + span, page, PROT_NONE), 0);
  uint8_t *in = map + span - stream.size();
  memcpy(in, stream.data(), stream.size());
  std::vector<uint8_t> out(raw.size());
  const decode_result r = decode(in, stream.size() + 4, out.data(), out.size());
  EXPECT_EQ(r.ret, XZ_STREAM_END);
  EXPECT_EQ(r.in_pos, stream.size());
  EXPECT_EQ(out, raw);
  munmap(map, span + page);
}
#endif

#if defined(ORVIK_ARM_TEST)
// The image runs with the MMU off, where an unaligned word access faults on
// real cores (QEMU lets it pass unless alignment checking is on). With
// SCTLR.A set, every round trip decodes without one: the decoder's word
// copies and CRC loads happen only on aligned addresses.
TEST(XzRoundTrip, NoUnalignedAccessWithAlignmentChecking) {
  for (const manifest_entry &e : read_manifest("round")) {
    SCOPED_TRACE(e.name);
    const std::vector<uint8_t> stream = read_fixture(e.xz_file);
    const std::vector<uint8_t> raw = read_fixture(e.raw_file);
    for (size_t skew = 0; skew < 4; ++skew) {
      std::vector<uint8_t> out(raw.size() + 4);
      uint32_t sctlr;
      asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(sctlr));
      asm volatile("mcr p15, 0, %0, c1, c0, 0\n\tisb" : : "r"(sctlr | 2u) : "memory");
      const decode_result r = decode(stream.data(), stream.size(), out.data() + skew, raw.size());
      asm volatile("mcr p15, 0, %0, c1, c0, 0\n\tisb" : : "r"(sctlr) : "memory");
      ASSERT_EQ(r.ret, XZ_STREAM_END);
      ASSERT_TRUE(std::equal(raw.begin(), raw.end(), out.data() + skew));
    }
  }
}
#endif

TEST(XzDecoder, OneStateDecodesStreamAfterStream) {
  // Nothing of one run (index records, dictionary, filter) leaks into the next.
  const std::vector<manifest_entry> rounds = read_manifest("round");
  xz_crc32_init();
  xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
  ASSERT_NE(s, nullptr);
  for (const char *name : {"small.xz", "r00_empty.xz", "small.xz"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> stream = read_fixture(name);
    const std::vector<uint8_t> raw = read_fixture(std::string(name) == "small.xz" ? "small.raw" : "empty.raw");
    std::vector<uint8_t> out(raw.size() + 1);
    xz_buf b{stream.data(), 0, stream.size(), out.data(), 0, raw.size()};
    ASSERT_EQ(xz_dec_run(s, &b), XZ_STREAM_END);
    ASSERT_EQ(b.out_pos, raw.size());
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), out.data()));
  }
  xz_dec_end(s);
}

TEST(XzMemory, ThreeBlocksInOrderAndAllGivenBack) {
  test_ledger.clear();
  xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(test_ledger.live.size(), 3u);
  uint32_t total = 0;
  for (const auto &b : test_ledger.live) {
    EXPECT_EQ(b.size % 4, 0u);
    total += b.size;
  }
  // Main state, then the branch converter's (the smallest), then LZMA2's,
  // which holds the probabilities of lc + lp = 4: over 24 KiB.
  EXPECT_LT(test_ledger.live[1].size, test_ledger.live[0].size);
  EXPECT_GT(test_ledger.live[2].size, 24u * 1024);
  EXPECT_LE(total, 29720u);
  printf("decoder blocks: main %lu, branch converter %lu, LZMA2 %lu, total %lu bytes\n",
         static_cast<unsigned long>(test_ledger.live[0].size), static_cast<unsigned long>(test_ledger.live[1].size),
         static_cast<unsigned long>(test_ledger.live[2].size), static_cast<unsigned long>(total));

  // Decoding asks for nothing more, even for a stream declaring a 32 MiB
  // dictionary.
  const std::vector<uint8_t> stream = read_fixture("payload.xz");
  const std::vector<uint8_t> raw = read_fixture("arm.raw");
  std::vector<uint8_t> out(raw.size());
  xz_crc32_init();
  xz_buf b{stream.data(), 0, stream.size(), out.data(), 0, out.size()};
  EXPECT_EQ(xz_dec_run(s, &b), XZ_STREAM_END);
  EXPECT_EQ(test_ledger.requests.size(), 3u);
  xz_dec_end(s);
  EXPECT_TRUE(test_ledger.live.empty());
}

TEST(XzMemory, ARefusedBlockGivesBackTheOthers) {
  for (int fail = 0; fail < 3; ++fail) {
    SCOPED_TRACE(fail);
    test_ledger.clear();
    test_ledger.fail_request = fail;
    EXPECT_EQ(xz_dec_init(XZ_SINGLE, 0), nullptr);
    EXPECT_EQ(test_ledger.requests.size(), static_cast<size_t>(fail + 1));
    EXPECT_TRUE(test_ledger.live.empty());
  }
  xz_dec_end(nullptr);
}

}  // namespace
