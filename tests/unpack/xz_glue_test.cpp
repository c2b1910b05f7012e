// The XZ glue against a stand-in decoder: the calls it makes, the buffer it
// hands over, and the text for every result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unpack/xz_glue.h"

namespace {
std::vector<std::string> calls;
xz_buf seen_buf;
xz_ret run_result;
bool init_refuses;
int fake_state;

void record_error(const char *text) { calls.push_back(std::string("error: ") + text); }
}  // namespace

extern "C" {
void xz_crc32_init(void) { calls.push_back("xz_crc32_init"); }
struct xz_dec *xz_dec_init(enum xz_mode mode, uint32_t dict_max) {
  calls.push_back("xz_dec_init " + std::to_string(mode) + " " + std::to_string(dict_max));
  return init_refuses ? nullptr : reinterpret_cast<xz_dec *>(&fake_state);
}
enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b) {
  calls.push_back(s == reinterpret_cast<xz_dec *>(&fake_state) ? "xz_dec_run" : "xz_dec_run on a wrong state");
  // Copied by value, because the caller's buffer struct need not outlive the call, while the test
  // looks at its fields afterwards.
  seen_buf = *b;
  return run_result;
}
void xz_dec_end(struct xz_dec *s) {
  calls.push_back(s == reinterpret_cast<xz_dec *>(&fake_state) ? "xz_dec_end" : "xz_dec_end on a wrong state");
}
}

namespace {

const uint8_t kInput[8] = {1, 2, 3, 4, 5, 6, 7, 8};
uint8_t output[4];

TEST(XzGlue, TextForEveryResult) {
  const char *const kBug = "Bug in the XZ decompressor";
  const char *const kCorrupt = "XZ-compressed data is corrupt";
  const struct {
    int ret;
    const char *text;  // null: success
  } cases[] = {
      {XZ_OK, kBug},
      {XZ_STREAM_END, nullptr},
      {XZ_UNSUPPORTED_CHECK, kBug},
      {XZ_MEM_ERROR, "XZ decompressor ran out of memory"},
      {XZ_MEMLIMIT_ERROR, kBug},
      {XZ_FORMAT_ERROR, "Input is not in the XZ format (wrong magic bytes)"},
      {XZ_OPTIONS_ERROR, "Input was encoded with settings that are not supported by this XZ decoder"},
      {XZ_DATA_ERROR, kCorrupt},
      {XZ_BUF_ERROR, kCorrupt},
      {9, kBug},
      {15, kBug},
  };
  // The values 9 and 15 in the table lie past XZ_BUF_ERROR, so they check that a result without a
  // name still ends in an error text.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ret);
    calls.clear();
    init_refuses = false;
    run_result = static_cast<xz_ret>(c.ret);
    // Cleared so that fields left by the previous case cannot satisfy the checks below.
    seen_buf = {};
    const int32_t r = decode_xz_in_one_call(kInput, sizeof kInput, output, record_error);
    // The two zeros are XZ_SINGLE and a dict_max of 0. xz_dec_end comes before any error text, so
    // the state is released even when decoding fails.
    std::vector<std::string> expected = {"xz_crc32_init", "xz_dec_init 0 0", "xz_dec_run", "xz_dec_end"};
    if (c.text != nullptr) expected.push_back(std::string("error: ") + c.text);
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(r, c.text != nullptr ? -1 : 0);
    // The whole input, the output unbounded.
    EXPECT_EQ(seen_buf.in, kInput);
    EXPECT_EQ(seen_buf.in_pos, 0u);
    EXPECT_EQ(seen_buf.in_size, sizeof kInput);
    EXPECT_EQ(seen_buf.out, output);
    EXPECT_EQ(seen_buf.out_pos, 0u);
    EXPECT_EQ(seen_buf.out_size, size_t{0xFFFFFFFFu});
  }
}

// When xz_dec_init returns null, neither xz_dec_run nor xz_dec_end may follow, and the text is the
// one used for XZ_MEM_ERROR.
TEST(XzGlue, NoStateIsOutOfMemory) {
  calls.clear();
  init_refuses = true;
  EXPECT_EQ(decode_xz_in_one_call(kInput, sizeof kInput, output, record_error), -1);
  const std::vector<std::string> expected = {"xz_crc32_init", "xz_dec_init 0 0",
                                             "error: XZ decompressor ran out of memory"};
  EXPECT_EQ(calls, expected);
}

}  // namespace
