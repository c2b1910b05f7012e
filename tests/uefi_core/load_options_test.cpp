// The command line from the load options: measurement, the cut below 1024
// bytes, the UTF-16 to UTF-8 conversion and the pool buffer.
#include <cstring>
#include <string>
#include <vector>

#include "tests/fake_firmware/front_end_test.h"
#include "uefi/console/console.h"
#include "uefi/options/load_options.h"

namespace {

class LoadOptions : public FrontEndTest {
 protected:
  struct Result {
    std::string text;   // the bytes before the NUL
    uint32_t size;      // the reported size
    std::string shown;  // the console
  };

  // Converts the current load options; checks that the only thing left
  // allocated is the command line itself: size bytes of EfiLoaderData pool.
  Result convert() {
    uint32_t size = 0xdeadbeef;
    char *line = load_options_to_command_line(fw.loaded_image(), &size);
    EXPECT_NE(line, nullptr);
    if (!line) return {};
    const fake::Ledger ledger = fw.ledger();
    EXPECT_TRUE(ledger.pages.empty());
    EXPECT_EQ(ledger.pool.size(), 1u);
    if (ledger.pool.size() == 1) {
      EXPECT_EQ(ledger.pool[0].address, reinterpret_cast<uintptr_t>(line));
      EXPECT_EQ(ledger.pool[0].size, size);
      EXPECT_EQ(ledger.pool[0].type, EfiLoaderData);
    }
    // The NUL lies inside the buffer.
    const size_t length = strnlen(line, size);
    EXPECT_LT(length, size);
    Result r{std::string(line, length), size, fw.console_text()};
    EXPECT_EQ(boot_services()->FreePool(line), EFI_SUCCESS);
    return r;
  }
};

std::string truncation_message(int safe) {
  return "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(safe) + " bytes\r\n";
}

std::u16string ascii(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// --- texts that stay below the limit -------------------------------------

struct TextCase {
  const char *name;
  std::u16string units;
  std::string text;
  uint32_t size;
};

const TextCase text_cases[] = {
    {"plain", u"quiet efi=debug", "quiet efi=debug", 16},
    {"line feed ends the text", u"quiet\nnoinitrd", "quiet", 6},
    {"NUL ends the text", std::u16string(u"quiet\0noinitrd", 14), "quiet", 6},
    {"empty", u"", "", 1},
    {"two-byte character", u"\u00e9", "\xc3\xa9", 3},
    {"three-byte character", u"\u20ac", "\xe2\x82\xac", 4},
    {"surrogate pair", u"\U0001F600", "\xf0\x9f\x98\x80", 5},
    {"boundaries of the widths", {0x7f, 0x80, 0x7ff, 0x800}, "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80", 9},
    {"lone low surrogate", {u'a', 0xdc00, u'b'}, "a\xef\xbf\xbd" "b", 6},
    {"unpaired high surrogate", {u'a', 0xd800, u'b'}, "a\xef\xbf\xbd" "b", 6},
    {"high surrogate as the last unit is dropped", {u'a', 0xd800}, "a", 2},
    // Counted as three bytes but not written: the formatter takes a high
    // surrogate only with four bytes of budget left.
    {"unpaired high surrogate before a line feed", {u'a', 0xd800, u'\n', u'b'}, "a", 5},
    {"quotes stay in the text", u"a=\"b c\"", "a=\"b c\"", 8},
    {"U+00A0 is no blank but converted", u"a\u00a0b", "a\xc2\xa0" "b", 5},
};

TEST_F(LoadOptions, ConvertsTheTextBeforeNulOrLineFeed) {
  for (const TextCase &c : text_cases) {
    renew_firmware();
    fw.set_load_options(c.units);
    const Result r = convert();
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.size, c.size) << c.name;
    EXPECT_EQ(r.shown, "") << c.name;
  }
}

// Load options without a whole unit; nothing past the last whole unit is
// read (the fake firmware's buffers are exactly this long, so a read past
// them fails under AddressSanitizer).
TEST_F(LoadOptions, AbsentOrPartialOptionsGiveTheEmptyText) {
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    bool null_pointer;
    std::string text;
  };
  const Case cases[] = {
      {"NULL pointer", {}, true, ""},
      {"NULL pointer with a size", std::vector<uint8_t>(8, 'a'), true, ""},
      {"size 0", {}, false, ""},
      {"size 1", {'a'}, false, ""},
      {"odd last byte ignored", {'a', 0, 'b', 0, 'c'}, false, "ab"},
      {"no terminator needed", {'a', 0, 'b', 0, 'c', 0}, false, "abc"},
  };
  for (const Case &c : cases) {
    renew_firmware();
    fw.set_load_options_bytes(c.bytes, c.null_pointer);
    const Result r = convert();
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.size, c.text.size() + 1) << c.name;
  }
}

// --- the cut -------------------------------------------------------------------

struct CutCase {
  const char *name;
  std::u16string units;
  std::string text;  // what remains
  int message;       // the size in the message, -1 for none
};

std::vector<CutCase> cut_cases() {
  const std::u16string euro = u"\u20ac";
  const std::u16string pair = u"\U0001F600";
  return {
      {"1023 bytes stay whole", ascii(std::string(1023, 'x')), std::string(1023, 'x'), -1},
      {"1024 bytes without a blank", ascii(std::string(1024, 'x')), "", 0},
      {"one word of 1500 bytes", ascii(std::string(1500, 'x')), "", 0},
      {"cut before the last blank seen", ascii(std::string(500, 'a') + " " + std::string(499, 'b') + " " +
                                               std::string(100, 'c') + " d"),
       std::string(500, 'a') + " " + std::string(499, 'b'), 1000},
      {"a blank as the 1024th byte", ascii(std::string(1023, 'a') + " b"), std::string(1023, 'a'), 1023},
      {"the text ends at the line feed, not at the limit", ascii(std::string(1000, 'a') + "\n" + std::string(100, 'b')),
       std::string(1000, 'a'), -1},
      {"tab and carriage return are blanks", ascii("a\tb\rc" + std::string(1100, 'x')), "a\tb", 3},
      {"vertical tab and form feed are blanks", ascii("a\vb\fc" + std::string(1100, 'x')), "a\vb", 3},
      {"U+00A0 is no cut point", u"a\u00a0" + ascii(std::string(1100, 'x')), "", 0},
      {"blank inside quotes is no cut point", ascii("a \"b " + std::string(1100, 'x')), "a", 1},
      {"blank after the closing quote is", ascii("\"a b\" " + std::string(1100, 'x')), "\"a b\"", 5},
      {"1020 bytes and a euro sign stay whole", ascii(std::string(1020, 'a')) + euro,
       std::string(1020, 'a') + "\xe2\x82\xac", -1},
      {"1021 bytes and a euro sign are cut", ascii("a " + std::string(1019, 'a')) + euro, "a", 1},
      {"a character past the limit is never written in part", ascii("a " + std::string(1020, 'a')) + pair, "a", 1},
      {"1019 bytes and a pair stay whole", ascii(std::string(1019, 'a')) + pair,
       std::string(1019, 'a') + "\xf0\x9f\x98\x80", -1},
  };
}

TEST_F(LoadOptions, LongTextsAreCutBeforeTheLastBlankOutsideQuotes) {
  for (const CutCase &c : cut_cases()) {
    renew_firmware();
    fw.set_load_options(c.units);
    const Result r = convert();
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.size, c.text.size() + 1) << c.name;
    EXPECT_EQ(r.shown, c.message < 0 ? "" : truncation_message(c.message)) << c.name;
  }
}

// The message is printed under the threshold in force while measuring: a
// "quiet" inside the overlong text changes nothing yet; a threshold at or
// below 3 silences it.
TEST_F(LoadOptions, TruncationMessageIsALevelThreeError) {
  fw.set_load_options(ascii("quiet " + std::string(1100, 'x')));
  log_threshold = 4;
  EXPECT_EQ(convert().shown, truncation_message(5));
  fw.clear_console();
  log_threshold = 3;
  EXPECT_EQ(convert().shown, "");
}

TEST_F(LoadOptions, AsksThePoolForTheMeasuredBytesAndOne) {
  fw.set_load_options(u"ab\u20ac");
  convert();
  const std::vector<fake::Call> allocations = fw.calls_of("AllocatePool");
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].args[0], EfiLoaderData);
  EXPECT_EQ(allocations[0].args[1], 6u);
}

// A failed pool allocation: NULL, the size untouched, nothing left allocated
// and nothing printed by the conversion itself.
TEST_F(LoadOptions, FailedAllocationLeavesNothing) {
  for (const std::u16string &units : {std::u16string(u"quiet"), ascii(std::string(1100, 'x'))}) {
    renew_firmware();
    fw.set_load_options(units);
    fw.fail_service("AllocatePool", 0, EFI_OUT_OF_RESOURCES);
    uint32_t size = 77;
    EXPECT_EQ(load_options_to_command_line(fw.loaded_image(), &size), nullptr);
    EXPECT_EQ(size, 77u);
    EXPECT_TRUE(fw.ledger().empty()) << fake::describe(fw.ledger());
    EXPECT_EQ(fw.console_text(), units.size() > 1000 ? truncation_message(0) : "");
  }
}

TEST_F(LoadOptions, NoopChangesNothing) {
  const CHAR16 text[] = u"dtb=x";
  const CHAR16 *pointer = text;
  uint32_t size = 10;
  load_options_noop(&pointer, &size);
  EXPECT_EQ(pointer, text);
  EXPECT_EQ(size, 10u);
  EXPECT_TRUE(fw.calls().empty());
}

}  // namespace
