// The option words: the argument splitter, the item lists, and whole command
// lines applied to the option state through the fake firmware.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/fake_firmware/fixture.h"
#include "uefi/console/console.h"
#include "uefi/display/display_request.h"
#include "uefi/options/option_words.h"

namespace {

// --- splitter, lists, blanks -----------------------------------------------

TEST(SplitParamAndValue, QuotesSplitPointAndNextArgument) {
  // The split point is the first '=' after the argument's first character, so "=x" has no value
  // and "=x=y" splits after "=x". Blanks inside quotes do not end the argument. Outside quotes
  // 0xA0 counts as a blank even as the second byte of a UTF-8 letter, so the bytes C3 A0 are cut
  // after C3.
  struct {
    const char *text;
    const char *param;
    const char *value;  // nullptr: no split point
    const char *rest;   // the text at the returned position
  } const cases[] = {
      {"quiet", "quiet", nullptr, ""},
      {"a=b=c", "a", "b=c", ""},
      {"=x", "=x", nullptr, ""},
      {"=x=y", "=x", "y", ""},
      {"efi= quiet", "efi", "", "quiet"},
      {"word   \t\n next", "word", nullptr, "next"},
      {"key=\"rest with blanks", "key", "rest with blanks", ""},
      {"\"efi=novamap debug\" quiet", "efi", "novamap debug", "quiet"},
      {"efi=\"novamap,debug\" x", "efi", "novamap,debug", "x"},
      {"\"a b\"", "a b", nullptr, ""},
      {"\"a=b\"", "a", "b", ""},
      {"\"a\"=b", "a\"", "b", ""},  // the quote before '=' stays
      {"a\"b c\"d e", "a\"b c\"d", nullptr, "e"},
      {"a=\"b\"c", "a", "b\"c", ""},  // no quote right before the end
      {"x=\"\"", "x", "", ""},
      {"x=\"", "x", "", ""},
      {"\"", "", nullptr, ""},
      {"a=\"b c\"=d e", "a", "b c\"=d", "e"},  // later '=' is ordinary
      {"noinitrd\xC3\xA0quiet", "noinitrd\xC3", nullptr, "quiet"},
      {"\"noinitrd\xC3\xA0quiet\" x", "noinitrd\xC3\xA0quiet", nullptr, "x"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // The splitter works in place and ends param and value inside the text itself, so each row
    // needs a writable copy with its terminator.
    std::vector<char> text(c.text, c.text + std::strlen(c.text) + 1);
    char *param = nullptr;
    // A non-null preset: in rows without a split point the call itself must store the null.
    char *value = reinterpret_cast<char *>(1);
    char *rest = split_param_and_value(text.data(), &param, &value);
    ASSERT_GE(rest, text.data());
    ASSERT_LT(rest, text.data() + text.size());
    EXPECT_STREQ(param, c.param);
    // Null and empty mean different things to the option words: "efi" alone changes nothing, while
    // "efi=" clears flags.
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.value);
    }
    EXPECT_STREQ(rest, c.rest);
  }
}

TEST(ListContainsWord, WholeItemsOnly) {
  // Only commas separate items, so "novamap debug" is one item and does not match "debug". A match
  // must span a whole item in the same letter case; after a near miss such as "debugx" the search
  // goes on to the next item.
  struct {
    const char *list;
    const char *word;
    int result;
  } const cases[] = {
      {"novamap,debug", "debug", 1},
      {"novamap,debug", "novamap", 1},
      {"novamapx", "novamap", 0},
      {"NOVAMAP", "novamap", 0},
      {"nova", "novamap", 0},
      {",,debug,", "debug", 1},
      {"debugx,debug", "debug", 1},
      {"xdebug", "debug", 0},
      {"novamap debug", "debug", 0},
      {"", "debug", 0},
      {"no_disable_early_pci_dma", "disable_early_pci_dma", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(list_contains_word(c.list, c.word), c.result) << c.list << " / " << c.word;
}

TEST(AdvancePastBlanks, EveryWhiteSpaceByte) {
  const char text[] = " \t\n\v\f\r\xA0x";
  EXPECT_EQ(advance_past_blanks(text), text + 7);
  const char none[] = "x ";
  EXPECT_EQ(advance_past_blanks(none), none);
  const char end[] = "  ";
  EXPECT_EQ(advance_past_blanks(end), end + 2);
  const char other[] = "\x85\x1f";  // no class, control: not blanks
  EXPECT_EQ(advance_past_blanks(other), other);
}

// --- whole command lines ---------------------------------------------------

struct option_state {
  int32_t log_threshold = 7;
  uint8_t skip_initrd = 0;
  uint8_t skip_virtual_map = 0;
  uint8_t quiesce_pci_before_exit = 0;
  uint8_t efi_option_cleared_flag = 0;
  uint32_t request_kind = 0;
  // Filled from display_request.width; a mode number is expected in the same place, so "mode=3"
  // gives 3 here.
  uint32_t mode_or_width = 0;
  uint32_t height = 0;
};

option_state current_state() {
  // The values are matched to the fields of option_state by position; if the struct is reordered,
  // this list must follow.
  return {log_threshold,    skip_initrd,        skip_virtual_map,
          quiesce_pci_before_exit, efi_option_cleared_flag, display_request.request_kind,
          display_request.width,   display_request.height};
}

void set_state(const option_state &s) {
  log_threshold = s.log_threshold;
  skip_initrd = s.skip_initrd;
  skip_virtual_map = s.skip_virtual_map;
  quiesce_pci_before_exit = s.quiesce_pci_before_exit;
  efi_option_cleared_flag = s.efi_option_cleared_flag;
  // The whole request is reset and the display fields of s are ignored, so a row's start state
  // cannot preset a display request.
  display_request = {};
}

void expect_state(const option_state &want) {
  const option_state got = current_state();
  EXPECT_EQ(got.log_threshold, want.log_threshold);
  EXPECT_EQ(got.skip_initrd, want.skip_initrd);
  EXPECT_EQ(got.skip_virtual_map, want.skip_virtual_map);
  EXPECT_EQ(got.quiesce_pci_before_exit, want.quiesce_pci_before_exit);
  EXPECT_EQ(got.efi_option_cleared_flag, want.efi_option_cleared_flag);
  EXPECT_EQ(got.request_kind, want.request_kind);
  EXPECT_EQ(got.mode_or_width, want.mode_or_width);
  EXPECT_EQ(got.height, want.height);
}

class OptionWords : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    // The options are globals that outlive a test; without this reset and the one in TearDown,
    // words applied by one test would show in the next.
    set_state({});
  }
  void TearDown() override {
    set_state({});
    FirmwareTest::TearDown();
  }

  // Applies the text from a buffer of its own and checks that the text was
  // left as it was and that the private copy was given back.
  void apply(const std::string &text) {
    // The option state is not reset here, so consecutive calls build on each other; a test that
    // needs a fresh start sets it first.
    std::vector<char> caller(text.begin(), text.end());
    caller.push_back(0);
    const std::vector<char> before = caller;
    EXPECT_EQ(apply_command_line_options(caller.data()), EFI_SUCCESS);
    EXPECT_EQ(caller, before) << "the caller's text was written";
    EXPECT_TRUE(fw.ledger().empty()) << fake::describe(fw.ledger());
  }
};

// Words are applied from left to right, and an "efi" word with a value treats its settings
// differently. The virtual map flag is assigned anew, so "efi=novamap efi=debug" ends with 0. The
// PCI flag changes only if one of its two items is present, so it survives a later "efi=novamap";
// with both in one value the "no_" item wins in either order. The threshold becomes 10 on "debug"
// and is otherwise left, so the later of "quiet" and "efi=debug" decides between 4 and 10.
TEST_F(OptionWords, CommandLinesSetTheOptionState) {
  // For "quiet" and "noinitrd" the parameter name alone counts, so "noinitrd=0" still sets its
  // flag. A bare "--" ends the option words, but "--=1" has a value and does not. A "video" word
  // that is not understood keeps the earlier request, and "auto" replaces just the kind: after
  // "800x600" the width and height remain.
  struct {
    const char *text;
    option_state start;  // the state before the words
    option_state want;
  } const cases[] = {
      {"quiet efi=debug", {}, {.log_threshold = 10}},
      {"efi=debug quiet", {}, {.log_threshold = 4}},
      {"efi=novamap efi=debug", {}, {.log_threshold = 10}},
      {"efi=novamap", {.efi_option_cleared_flag = 1}, {.skip_virtual_map = 1}},
      {"efi=disable_early_pci_dma efi=novamap", {}, {.skip_virtual_map = 1, .quiesce_pci_before_exit = 1}},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}, {}},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {.quiesce_pci_before_exit = 1}, {}},
      {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {}, {}},
      {"efi=no_disable_early_pci_dma efi=disable_early_pci_dma", {}, {.quiesce_pci_before_exit = 1}},
      {"efi=novamapx", {.skip_virtual_map = 1}, {}},
      {"efi=NOVAMAP", {.skip_virtual_map = 1}, {}},
      {"efi=", {.skip_virtual_map = 1, .efi_option_cleared_flag = 1}, {}},
      {"efi", {.skip_virtual_map = 1, .efi_option_cleared_flag = 1},
       {.skip_virtual_map = 1, .efi_option_cleared_flag = 1}},
      {"efi=debug", {.log_threshold = 4}, {.log_threshold = 10}},
      {"quiet=no noinitrd=0", {}, {.log_threshold = 4, .skip_initrd = 1}},
      {"-- quiet", {}, {}},
      {"--=1 quiet", {}, {.log_threshold = 4}},
      {"noinitrd -- quiet efi=debug", {}, {.skip_initrd = 1}},
      {"efi=\"novamap,debug\"", {}, {.log_threshold = 10, .skip_virtual_map = 1}},
      {"\"efi=novamap debug\"", {.skip_virtual_map = 1, .efi_option_cleared_flag = 1}, {}},
      {"efi=\"novamap debug", {}, {}},
      {"QUIET Quiet noinitrdx xquiet quiet_ =quiet", {}, {}},
      {"   quiet \t\n  noinitrd   ", {}, {.log_threshold = 4, .skip_initrd = 1}},
      {"\xA0quiet\xA0noinitrd", {}, {.log_threshold = 4, .skip_initrd = 1}},
      {"noinitrd\xC3\xA0quiet", {}, {.log_threshold = 4}},
      {"\"noinitrd\xC3\xA0quiet\"", {}, {}},
      {"", {}, {}},
      {"     ", {}, {}},
      {"video=efifb:mode=3", {}, {.request_kind = request_kind_mode_number, .mode_or_width = 3}},
      {"video=efifb:800x600 video=efifb:auto", {}, {.request_kind = request_kind_auto, .mode_or_width = 800, .height = 600}},
      {"video=efifb:auto video=efifb:bogus", {}, {.request_kind = request_kind_auto}},
      {"video=vesafb:mode=3 video=efifb video mode=3", {}, {}},
      {"video=\"efifb:list\"", {}, {.request_kind = request_kind_list}},
      {"video=EFIFB:list", {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    set_state(c.start);
    apply(c.text);
    expect_state(c.want);
  }
}

// efi_option_flag_is_clear reads the flag that each "efi" word with a value
// clears.
TEST_F(OptionWords, FlagIsClearAfterAnEfiWordWithAValue) {
  // Zero is also the initial value, so the flag starts at 1 to make the clearing visible.
  efi_option_cleared_flag = 1;
  EXPECT_EQ(efi_option_flag_is_clear(), 0);
  apply("efi quiet");
  EXPECT_EQ(efi_option_flag_is_clear(), 0);
  apply("efi=anything");
  EXPECT_EQ(efi_option_flag_is_clear(), 1);
}

// Only the first 1023 bytes are read: a word that ends at byte 1023 counts,
// one that ends a byte later is read cut short.
TEST_F(OptionWords, ReadsAtMost1023Bytes) {
  apply(std::string(1018, ' ') + "quiet");  // bytes 1018-1022
  EXPECT_EQ(log_threshold, 4);
  // The first call left 4 behind; only from 7 can the second call show that the cut word was not
  // taken for "quiet".
  log_threshold = 7;
  apply(std::string(1019, ' ') + "quiet");  // "quie" is read
  EXPECT_EQ(log_threshold, 7);
  const auto allocations = fw.calls_of("AllocatePool");
  ASSERT_EQ(allocations.size(), 2u);
  // Both requests are for 1023 bytes of text plus the NUL; the longer second text does not enlarge
  // the copy.
  for (const fake::Call &call : allocations) {
    EXPECT_EQ(call.args[0], static_cast<uint64_t>(EfiLoaderData));
    EXPECT_EQ(call.args[1], 1024u);
  }
}

TEST_F(OptionWords, CopySizedToTheTextAndGivenBack) {
  apply("noinitrd");
  const auto allocations = fw.calls_of("AllocatePool");
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].args[0], static_cast<uint64_t>(EfiLoaderData));
  EXPECT_EQ(allocations[0].args[1], 9u);
  EXPECT_EQ(fw.count_of("FreePool"), 1u);
  EXPECT_EQ(skip_initrd, 1);
}

TEST_F(OptionWords, NoTextChangesNothing) {
  EXPECT_EQ(apply_command_line_options(nullptr), EFI_SUCCESS);
  // Null text returns before a firmware service is called, so there is no copy to free.
  EXPECT_TRUE(fw.calls().empty());
  expect_state({});
}

TEST_F(OptionWords, FailedAllocationLeavesTheInitialState) {
  fw.fail_service("AllocatePool", 0, EFI_OUT_OF_RESOURCES);
  // The text has words for the threshold, the flags and the display, so applying part of it
  // despite the failed copy would change a field.
  EXPECT_EQ(apply_command_line_options("quiet noinitrd efi=novamap,disable_early_pci_dma,debug video=efifb:auto"),
            EFI_OUT_OF_RESOURCES);
  expect_state({});
  EXPECT_EQ(fw.count_of("FreePool"), 0u);
  EXPECT_TRUE(fw.ledger().empty());
}

}  // namespace
