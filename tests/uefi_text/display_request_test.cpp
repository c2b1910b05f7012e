// The display request read from the text after "efifb:".
#include <gtest/gtest.h>

#include <string>

#include "uefi/display/display_request.h"

namespace {

struct expected_request {
  uint32_t kind;
  uint32_t first;  // mode_number or width: one place
  uint32_t height;
  int32_t pixel_format;
  uint8_t bits_per_pixel;
};

void expect_request(const expected_request &want) {
  EXPECT_EQ(display_request.request_kind, want.kind);
  EXPECT_EQ(display_request.mode_number, want.first);
  EXPECT_EQ(display_request.width, want.first);
  EXPECT_EQ(display_request.height, want.height);
  EXPECT_EQ(display_request.pixel_format, want.pixel_format);
  EXPECT_EQ(display_request.bits_per_pixel, want.bits_per_pixel);
}

class DisplayRequest : public ::testing::Test {
 protected:
  void SetUp() override { display_request = {}; }
  void TearDown() override { display_request = {}; }
};

TEST_F(DisplayRequest, ItemsFromOneValue) {
  struct {
    const char *text;
    expected_request want;
  } const cases[] = {
      // Whole items of each form.
      {"mode=3", {request_kind_mode_number, 3, 0, 0, 0}},
      {"mode=0x10", {request_kind_mode_number, 16, 0, 0, 0}},
      {"mode=010", {request_kind_mode_number, 8, 0, 0, 0}},
      {"mode=", {request_kind_mode_number, 0, 0, 0, 0}},
      {"mode=,", {request_kind_mode_number, 0, 0, 0, 0}},
      {"1024x768", {request_kind_resolution, 1024, 768, -1, 0}},
      {"1024x768-rgb", {request_kind_resolution, 1024, 768, 0, 0}},
      {"1024x768-bgr", {request_kind_resolution, 1024, 768, 1, 0}},
      {"1024x768-16", {request_kind_resolution, 1024, 768, -1, 16}},
      {"1024x768-300", {request_kind_resolution, 1024, 768, -1, 44}},
      {"1024x768-256", {request_kind_resolution, 1024, 768, -1, 0}},
      {"0800x0600", {request_kind_resolution, 800, 600, -1, 0}},  // base 10
      {"auto", {request_kind_auto, 0, 0, 0, 0}},
      {"list", {request_kind_list, 0, 0, 0, 0}},
      // Several items: the last accepted one wins; bad and empty items are skipped.
      {"800x600,auto", {request_kind_auto, 800, 600, -1, 0}},
      {"auto,bogus", {request_kind_auto, 0, 0, 0, 0}},
      {",,list,", {request_kind_list, 0, 0, 0, 0}},
      {"mode=08,auto", {request_kind_auto, 0, 0, 0, 0}},
      {"list,1280x1024-bgr", {request_kind_resolution, 1280, 1024, 1, 0}},
      // Items that fit no form change nothing.
      {"mode=08", {}},
      {"mode=3x", {}},
      {"Mode=3", {}},
      {"1024X768", {}},
      {"1024x768-RGB", {}},
      {"1024x768-", {}},
      {"1024x768-rgb24", {}},
      {"1024x768x", {}},
      {"1024x", {}},
      {"1024xa", {}},
      {"x768", {}},
      {"automatic", {}},
      {"auto ", {}},
      {"lis", {}},
      {"", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    display_request = {};
    decode_video_request(c.text);
    expect_request(c.want);
  }
}

// An accepted item writes its own kind's fields only; what an earlier kind
// left stays, and a later call goes on from the record as it stands.
TEST_F(DisplayRequest, LaterItemsAndCallsOverwriteOnlyTheirFields) {
  decode_video_request("1024x768-16");
  decode_video_request("mode=5");
  expect_request({request_kind_mode_number, 5, 768, -1, 16});
  decode_video_request("bogus,auto");
  expect_request({request_kind_auto, 5, 768, -1, 16});
  decode_video_request("640x480-rgb,nothing");
  expect_request({request_kind_resolution, 640, 480, 0, 0});
}

TEST(TextHasPrefix, ComparesOverTheWordOnly) {
  struct {
    const char *text;
    const char *word;
    int result;
  } const cases[] = {
      {"efifb:mode=1", "efifb:", 1}, {"efifb:", "efifb:", 1}, {"efifb", "efifb:", 0},
      {"EFIFB:", "efifb:", 0},       {"anything", "", 1},     {"", "a", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(text_has_prefix(c.text, c.word), c.result) << c.text << " / " << c.word;
}

}  // namespace
