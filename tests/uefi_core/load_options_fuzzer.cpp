// Fuzzes the conversion of the load options into the command line against a
// model written independently of it: the text is taken character by
// character, cut as a whole, and the formatter's one exception (an unpaired
// high surrogate as the last measured character is not written) applied to
// the result. The fake firmware's buffers hold the load options exactly, so
// a read past them is caught by AddressSanitizer.
//
// Input: one byte of flags, then the raw bytes of LoadOptions (odd sizes
// included).
//   bit 0: the pool allocation fails
//   bit 1: LoadOptions is NULL (with the size of the bytes)
//   bit 2: the bytes are repeated to at least 2100, so that cuts are common
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"
#include "uefi/console/console.h"
#include "uefi/entry/firmware/firmware.h"
#include "uefi/options/load_options.h"

namespace {

void check(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "load options fuzzer: %s\n", what);
    std::abort();
  }
}

void append_utf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

struct Model {
  std::string text;  // the command line
  uint32_t size;     // the reported size
  int cut_to;        // the size in the truncation message, -1 for none
};

Model model(const std::vector<char16_t> &units) {
  struct Character {
    std::string bytes;
    bool unpaired_high;
    bool blank_outside_quotes;
  };
  std::vector<Character> chars;
  bool quoted = false;
  for (size_t i = 0; i < units.size(); ++i) {
    const uint32_t u = units[i];
    if (u == 0 || u == '\n') break;
    Character c{"", false, false};
    if (u >= 0xd800 && u < 0xdc00) {
      if (i + 1 == units.size()) break;
      const uint32_t next = units[i + 1];
      if (next >= 0xdc00 && next < 0xe000) {
        append_utf8(c.bytes, 0x10000 + ((u - 0xd800) << 10) + (next - 0xdc00));
        ++i;
      } else {
        append_utf8(c.bytes, 0xfffd);
        c.unpaired_high = true;
      }
    } else if (u >= 0xdc00 && u < 0xe000) {
      append_utf8(c.bytes, 0xfffd);
    } else {
      append_utf8(c.bytes, u);
      if (u == '"') quoted = !quoted;
      const bool blank = u == ' ' || (u >= 0x09 && u <= 0x0d);
      c.blank_outside_quotes = blank && !quoted;
    }
    chars.push_back(c);
  }
  // The cut: the characters before the last unquoted blank among those
  // that end below 1024 bytes, or all of them when they all fit.
  size_t keep = chars.size();
  int cut_to = -1;
  size_t bytes = 0;
  size_t safe_chars = 0, safe_bytes = 0;
  for (size_t i = 0; i < chars.size(); ++i) {
    if (chars[i].blank_outside_quotes) {
      safe_chars = i;
      safe_bytes = bytes;
    }
    bytes += chars[i].bytes.size();
    if (bytes >= 1024) {
      keep = safe_chars;
      cut_to = static_cast<int>(safe_bytes);
      break;
    }
  }
  Model m{"", 1, cut_to};
  for (size_t i = 0; i < keep; ++i) {
    m.size += static_cast<uint32_t>(chars[i].bytes.size());
    if (i + 1 == keep && chars[i].unpaired_high) break;  // measured, not written
    m.text += chars[i].bytes;
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::vector<uint8_t> bytes(data + 1, data + size);
  if ((flags & 4) && !bytes.empty()) {
    const std::vector<uint8_t> once = bytes;
    while (bytes.size() < 2100) bytes.insert(bytes.end(), once.begin(), once.end());
  }

  fake::FakeFirmware fw;
  firmware_system_table = fw.system_table();
  log_threshold = 7;
  const bool null_pointer = (flags & 2) != 0;
  fw.set_load_options_bytes(bytes, null_pointer);
  if (flags & 1) fw.fail_service("AllocatePool", 0, EFI_OUT_OF_RESOURCES);

  std::vector<char16_t> units;
  if (!null_pointer) {
    units.resize(bytes.size() / 2);
    if (!units.empty()) std::memcpy(units.data(), bytes.data(), units.size() * 2);
  }
  const Model want = model(units);

  uint32_t reported = 0xdeadbeef;
  char *line = load_options_to_command_line(fw.loaded_image(), &reported);
  const std::string message =
      want.cut_to < 0 ? ""
                      : "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(want.cut_to) +
                            " bytes\r\n";
  check(fw.console_text() == message, "console");
  if (flags & 1) {
    check(line == nullptr, "failed allocation gives NULL");
    check(reported == 0xdeadbeef, "size untouched on failure");
    check(fw.ledger().empty(), "nothing allocated on failure");
  } else {
    check(line != nullptr, "command line");
    check(reported == want.size, "reported size");
    check(std::strlen(line) == want.text.size() && want.text == line, "command line text");
    check(reported <= 1024, "below the limit");
    const fake::Ledger ledger = fw.ledger();
    check(ledger.pages.empty() && ledger.pool.size() == 1 && ledger.pool[0].size == reported, "one buffer");
    check(boot_services()->FreePool(line) == EFI_SUCCESS, "buffer from the pool");
  }
  check(fw.violations().empty(), "firmware misuse");
  firmware_system_table = nullptr;
  return 0;
}
