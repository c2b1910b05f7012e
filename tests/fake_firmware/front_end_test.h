// FirmwareTest for the front-end's operations: every test also starts and
// ends with the log threshold at its initial value (7), so that a test that
// changes it cannot change what the next one prints.
#pragma once

#include "tests/fake_firmware/fixture.h"
#include "uefi/console/console.h"
#include "uefi/options/option_words.h"

#include <string>

// The log thresholds under which every error prints: the initial one and
// what "quiet" stores, which hides every other levelled message. A test of
// messages runs under both and expects under the second only the error
// lines of what it expects under the first (shown_under).
inline constexpr int32_t error_thresholds[] = {7, quiet_log_threshold};

// Whether a line of the console (prefix and text) is a levelled error: the
// text of every level-3 message begins "ERROR: ", and no other's does.
inline bool is_error_line(const std::string &line) { return line.rfind("EFI stub: ERROR: ", 0) == 0; }

// What the console shows of the levelled lines `text` under `threshold` of
// error_thresholds: all of them, or under "quiet" its error lines only.
// (Text without a level shows under both; it is not told apart here.)
inline std::string shown_under(int32_t threshold, const std::string &text) {
  if (threshold != quiet_log_threshold) return text;
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t line_feed = text.find('\n', at);
    const size_t end = line_feed == std::string::npos ? text.size() : line_feed + 1;
    const std::string line = text.substr(at, end - at);
    if (is_error_line(line)) out += line;
    at = end;
  }
  return out;
}

class FrontEndTest : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    log_threshold = 7;
  }
  void TearDown() override {
    log_threshold = 7;
    FirmwareTest::TearDown();
  }
};
