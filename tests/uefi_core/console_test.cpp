// Console output, the levelled log and the key wait, against the fake
// firmware's console.
#include <cstring>
#include <string>
#include <vector>

#include "tests/fake_firmware/front_end_test.h"
#include "uefi/console/console.h"

namespace {

// Checks how console text is converted and split into calls, which log messages print and what
// they return, and how a wait for a key ends. The tests call the console functions directly, then
// compare the returned status or count with the calls that the fake firmware fw recorded. Loops
// over a case table must begin each round with a fresh record: clear_console for output,
// renew_firmware for the key wait, whose checks also depend on the clock and on the first recorded
// call. log_message reads log_threshold, so a test that leaves it alone relies on its starting
// value.
class Console : public FrontEndTest {};

// --- console_write_utf8: conversion -------------------------------------

struct Utf8Case {
  const char *name;
  std::string bytes;
  std::u16string units;
};

// Valid sequences decode to one character: e2 82 ac gives 0x2000 + 0x80 + 0x2c = U+20AC. For f0 9f
// 98 80, U+1F600 less 0x10000 is 0xf600, whose upper bits make 0xd800 + 0x3d and lower ten bits
// 0xdc00 + 0x200. In an invalid sequence only the first byte is consumed, shown as the character
// of the same value, and decoding resumes at the next byte; that is why e2 82 before A yields
// three units.
const Utf8Case utf8_cases[] = {
    {"line feed gets a carriage return", "a\nb", u"a\r\nb"},
    {"two bytes", "\xc3\xa9", u"\u00e9"},
    {"three bytes", "\xe2\x82\xac", u"\u20ac"},
    {"four bytes make a surrogate pair", "\xf0\x9f\x98\x80", {0xd83d, 0xde00}},
    {"highest code point", "\xf4\x8f\xbf\xbf", {0xdbff, 0xdfff}},
    {"lone lead byte at the end", "\xc3", u"\u00c3"},
    {"lead byte before ASCII", "\xc3" "A", u"\u00c3A"},
    {"overlong two bytes", "\xc0\x80", u"\u00c0\u0080"},
    {"overlong three bytes", "\xe0\x80\xaf", u"\u00e0\u0080\u00af"},
    {"encoded surrogate", "\xed\xa0\x80", u"\u00ed\u00a0\u0080"},
    {"encoded surrogate, last of the block", "\xed\xbf\xbf", u"\u00ed\u00bf\u00bf"},
    // Outside the basic plane the surrogates' bit pattern is an ordinary character.
    {"U+1D800", "\xf0\x9d\xa0\x80", {0xd836, 0xdc00}},
    {"U+10DFFF", "\xf4\x8d\xbf\xbf", {0xdbf7, 0xdfff}},
    {"above U+10FFFF", "\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},
    {"five and eight leading ones", "\xf8\xff", u"\u00f8\u00ff"},
    {"lone continuation byte", "\x80x", u"\u0080x"},
    {"sequence broken by ASCII is read again", "\xe2\x82" "A", u"\u00e2\u0082A"},
    {"sequence cut by the end of the text", "a\xf0\x9f\x98", u"a\u00f0\u009f\u0098"},
    {"carriage return passes unchanged", "a\r\nb", u"a\r\r\nb"},
};

TEST_F(Console, Utf8ConvertsOrShowsEachByte) {
  for (const Utf8Case &c : utf8_cases) {
    fw.clear_console();
    console_write_utf8(c.bytes.c_str());
    // One call is expected for these short texts, and the assertion also protects the index below.
    ASSERT_EQ(fw.output_calls().size(), 1u) << c.name;
    EXPECT_EQ(fw.output_calls()[0], c.units) << c.name;
  }
}

TEST_F(Console, EmptyTextMakesNoCall) {
  console_write_utf8("");
  EXPECT_EQ(fw.count_of("OutputString"), 0u);
}

// --- console_write_utf8: chunks -----------------------------------------

struct ChunkCase {
  const char *name;
  std::string text;
  // Expected length of each OutputString call in UTF-16 units, in order, with the carriage return
  // added before a line feed counted.
  std::vector<size_t> chunk_units;
  std::u16string last_chunk_tail;
};

// A chunk closes once it holds 126 units, tested between characters, so a two-unit character that
// starts at 125 takes it to 127. With 126 letters before it, a line feed goes whole into the next
// chunk as carriage return and line feed, giving 126 and 2. In the last row each 0xc3 lacks a
// continuation byte and shows as one unit, so 130 bytes give 126 and 4.
const ChunkCase chunk_cases[] = {
    {"300 ASCII bytes", std::string(300, 'x'), {126, 126, 48}, u"xx"},
    {"126 ASCII bytes", std::string(126, 'x'), {126}, u"xx"},
    {"127 ASCII bytes", std::string(127, 'x'), {126, 1}, u"x"},
    {"125 bytes and a line feed close at 127", std::string(125, 'x') + "\n", {127}, u"x\r\n"},
    {"126 bytes and a line feed split the pair", std::string(126, 'x') + "\n", {126, 2}, u"\r\n"},
    {"124 bytes and a pair", std::string(124, 'x') + "\xf0\x9f\x98\x80", {126}, {u'x', 0xd83d, 0xde00}},
    {"125 bytes and a pair close at 127", std::string(125, 'x') + "\xf0\x9f\x98\x80" + "y", {127, 1}, u"y"},
    {"two-byte characters count one unit each", std::string(100, 'x') + std::string(30, '\xc3') , {126, 4}, u"\u00c3"},
};

TEST_F(Console, Utf8WritesBoundedChunks) {
  for (const ChunkCase &c : chunk_cases) {
    fw.clear_console();
    console_write_utf8(c.text.c_str());
    std::vector<size_t> sizes;
    for (const auto &chunk : fw.output_calls()) sizes.push_back(chunk.size());
    EXPECT_EQ(sizes, c.chunk_units) << c.name;
    ASSERT_FALSE(fw.output_calls().empty()) << c.name;
    const std::u16string &last = fw.output_calls().back();
    // Guards the subtraction below, which would wrap around if the last chunk were shorter than
    // the expected tail.
    ASSERT_GE(last.size(), c.last_chunk_tail.size()) << c.name;
    EXPECT_EQ(last.substr(last.size() - c.last_chunk_tail.size()), c.last_chunk_tail) << c.name;
  }
}

// The chunks together are the whole text: nothing lost or repeated at the
// boundaries, whatever the mix of one- and two-unit characters.
TEST_F(Console, ChunksJoinToTheWholeText) {
  std::string text;
  std::u16string want;
  // Five rounds add 2 + 2 + 1 + 1 + 1 = 7 units, so 400 rounds give 560 units, which need at least
  // five calls of up to 127.
  for (int i = 0; i < 400; ++i) {
    switch (i % 5) {
      case 0: text += "\n"; want += u"\r\n"; break;
      case 1: text += "\xf0\x9f\x98\x80"; want += u"\U0001F600"; break;
      case 2: text += "\xe2\x82\xac"; want += u"\u20ac"; break;
      default: text += static_cast<char>('a' + i % 26); want += static_cast<char16_t>('a' + i % 26); break;
    }
  }
  console_write_utf8(text.c_str());
  EXPECT_EQ(fw.console_utf16(), want);
  for (const auto &chunk : fw.output_calls()) EXPECT_LE(chunk.size(), 127u);
}

// --- console_write_utf16 ---------------------------------------------------

TEST_F(Console, Utf16PassesTextAndStatus) {
  EXPECT_EQ(console_write_utf16(u"h\u00e9"), EFI_SUCCESS);
  ASSERT_EQ(fw.calls_of("OutputString").size(), 1u);
  // The first argument of a firmware protocol call is the protocol itself, here the console output
  // installed in the system table.
  EXPECT_EQ(fw.calls_of("OutputString")[0].args[0], reinterpret_cast<uintptr_t>(fw.system_table()->ConOut));
  EXPECT_EQ(fw.console_utf16(), u"h\u00e9");
  // One OutputString call has already been made, so the failure is set for index 1, counting from
  // zero.
  fw.fail_service("OutputString", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(console_write_utf16(u"x"), EFI_DEVICE_ERROR);
}

TEST_F(Console, Utf16WithoutConsoleOutputCallsNothing) {
  fw.system_table()->ConOut = nullptr;
  EXPECT_EQ(console_write_utf16(u"x"), EFI_UNSUPPORTED);
  // log_message has to cope with the absent output as well, without a status to report it.
  log_message(LOG_ERROR "ERROR: nobody listens\n");
  EXPECT_EQ(fw.count_of("OutputString"), 0u);
}

// --- log_message -------------------------------------------------------------

// Every marker under the three thresholds that the system sets, and one
// below zero.
TEST_F(Console, LevelsPrintBelowTheThreshold) {
  // A level prints when it is below the threshold: 7 lets 0 to 6 through, 4 lets 0 to 3 through,
  // 10 lets all eight through, and -1 silences even level 0.
  const int32_t thresholds[] = {7, 4, 10, -1};
  for (int32_t threshold : thresholds) {
    for (char level = '0'; level <= '7'; ++level) {
      fw.clear_console();
      log_threshold = threshold;
      // The marker is the byte 1 followed by the level digit; it is built by hand because the
      // level varies at run time.
      const char format[] = {'\x01', level, 'h', 'i', '\n', 0};
      const int32_t result = log_message(format);
      const bool printed = level - '0' < threshold;
      // The count for "hi" and its line feed is 3: marker, prefix and added carriage return are
      // left out.
      EXPECT_EQ(result, printed ? 3 : 0) << threshold << " " << level;
      if (printed) {
        // Prefix and message go out as separate calls, so both indices below need two entries.
        ASSERT_EQ(fw.output_calls().size(), 2u);
        EXPECT_EQ(fw.output_calls()[0], u"EFI stub: ");
        EXPECT_EQ(fw.output_calls()[1], u"hi\r\n");
      } else {
        EXPECT_TRUE(fw.output_calls().empty()) << threshold << " " << level;
      }
    }
  }
}

struct UnmarkedCase {
  const char *name;
  std::string format;
  std::u16string shown;
  int32_t result;
};

// The literals are split after \x01 because a hex escape takes every hex digit that follows: \x01c
// would be the single byte 0x1c. The c marker is removed and not counted, so "more" returns 4,
// while an unrecognised marker is printed and counted as ordinary text.
const UnmarkedCase unmarked_cases[] = {
    {"plain text", "Mode 1\n", u"Mode 1\r\n", 7},
    {"continuation", "\x01" "cmore", u"more", 4},
    {"marker with another letter keeps its byte", "\x01" "xy", u"\u0001xy", 3},
    {"marker with digit 8 keeps its byte", "\x01" "8", u"\u00018", 2},
    {"lone marker byte", "\x01", u"\u0001", 1},
};

TEST_F(Console, UnmarkedTextPrintsWithoutPrefixUnlessThresholdIsNegative) {
  // Zero is the edge: it silences every numbered level, yet unmarked text still prints.
  for (int32_t threshold : {7, 4, 10, 0, -1}) {
    for (const UnmarkedCase &c : unmarked_cases) {
      fw.clear_console();
      log_threshold = threshold;
      const int32_t result = log_message(c.format.c_str());
      if (threshold < 0) {
        EXPECT_EQ(result, 0) << c.name;
        EXPECT_TRUE(fw.output_calls().empty()) << c.name;
      } else {
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(fw.console_utf16(), c.shown) << c.name;
      }
    }
  }
}

TEST_F(Console, ArgumentsReachTheFormatter) {
  const char16_t wide[] = u"\u20ac!";
  // 4000000000 does not fit a signed 32-bit integer, so it would come out negative if %u were read
  // as signed; %ls takes UTF-16 text.
  const int32_t result =
      log_message(LOG_INFO "%s %u %lld %ls %c %lx\n", "text", 4000000000u, -5ll, wide, 'Z', 0xabcdefu);
  EXPECT_EQ(fw.console_text(), "EFI stub: text 4000000000 -5 \xe2\x82\xac! Z abcdef\r\n");
  // The result counts UTF-8 bytes before console conversion: the euro sign counts three and the
  // line feed one, 33 in all, without the prefix.
  EXPECT_EQ(result, static_cast<int32_t>(std::strlen("text 4000000000 -5 \xe2\x82\xac! Z abcdef\n")));
}

TEST_F(Console, LongMessagesAreCutAt255Bytes) {
  struct Case {
    size_t length;
    int32_t result;
    bool note;
  };
  // 255 bytes is the longest message that fits; at 256 the result becomes -1 and the note follows
  // the first 255 bytes.
  for (const Case &c : {Case{254, 254, false}, Case{255, 255, false}, Case{256, -1, true}, Case{300, -1, true}}) {
    fw.clear_console();
    const std::string body(c.length, 'm');
    EXPECT_EQ(log_message(LOG_ERROR "%s", body.c_str()), c.result) << c.length;
    // The prefix lies outside the 255-byte limit.
    std::string want = "EFI stub: " + std::string(std::min<size_t>(c.length, 255), 'm');
    if (c.note) want += "[Message truncated]\r\n";
    EXPECT_EQ(fw.console_text(), want) << c.length;
  }
}

// A character made from UTF-16 text is never cut in part: with 254 bytes
// before it, a two-byte character does not fit the 255 and is left out.
TEST_F(Console, CutNeverSplitsACharacter) {
  const std::string head(254, 'a');
  EXPECT_EQ(log_message("%s%ls", head.c_str(), u"\u00e9"), -1);
  EXPECT_EQ(fw.console_text(), head + "[Message truncated]\r\n");
  fw.clear_console();
  const std::string shorter(253, 'a');
  // 253 + 2 bytes fill the limit exactly, so the character stays and the full count comes back.
  EXPECT_EQ(log_message("%s%ls", shorter.c_str(), u"\u00e9"), 255);
  EXPECT_EQ(fw.console_text(), shorter + "\xc3\xa9");
}

// The threshold is read when the message is printed, not cached.
TEST_F(Console, ThresholdChangesTakeEffectAtOnce) {
  // This expects debug messages to be off at the starting threshold, since the test has not set
  // one yet.
  EXPECT_EQ(log_message(LOG_DEBUG "DEBUG: a\n"), 0);
  log_threshold = 10;
  EXPECT_EQ(log_message(LOG_DEBUG "DEBUG: a\n"), 9);
  log_threshold = 4;
  EXPECT_EQ(log_message(LOG_WARNING "WARNING: b\n"), 0);
  EXPECT_EQ(log_message(LOG_ERROR "ERROR: c\n"), 9);
  EXPECT_EQ(fw.console_text(), "EFI stub: DEBUG: a\r\nEFI stub: ERROR: c\r\n");
}

// --- keystroke_with_deadline ---------------------------------------------------

constexpr EFI_INPUT_KEY key_x = {0, u'x'};
// Both fields differ from those of key_x, so any write to the caller's key on a failed wait shows
// up.
constexpr EFI_INPUT_KEY untouched = {0x1234, 0x5678};
// In microseconds; the timer counts units of 100 ns, so this becomes 100000000 ticks.
constexpr uint32_t ten_seconds = 10000000;

bool same_key(const EFI_INPUT_KEY &a, const EFI_INPUT_KEY &b) {
  return a.ScanCode == b.ScanCode && a.UnicodeChar == b.UnicodeChar;
}

TEST_F(Console, KeyWaitTimesOutAfterTheDelay) {
  EFI_INPUT_KEY key = untouched;
  EXPECT_EQ(keystroke_with_deadline(ten_seconds, &key), EFI_TIMEOUT);
  EXPECT_TRUE(same_key(key, untouched));
  EXPECT_EQ(fw.now(), 100000000u);
  EXPECT_EQ(fw.open_events(), 0u);
  // The exact order also shows that no keystroke is read after a time-out and that the event is
  // closed last.
  EXPECT_EQ(fw.service_sequence(),
            (std::vector<std::string>{"CreateEvent", "SetTimer", "WaitForEvent", "CloseEvent"}));
  const fake::Call create = fw.calls_of("CreateEvent")[0];
  EXPECT_EQ(create.args[0], EVT_TIMER);
  EXPECT_EQ(create.args[1], 0u);  // notify level
  EXPECT_EQ(create.args[2], 0u);  // no notify function
  EXPECT_EQ(create.args[3], 0u);  // no context
  const fake::Call timer = fw.calls_of("SetTimer")[0];
  EXPECT_EQ(timer.args[1], TimerRelative);
  EXPECT_EQ(timer.args[2], 100000000u);
  const fake::Call wait = fw.calls_of("WaitForEvent")[0];
  ASSERT_EQ(wait.args.size(), 4u);
  EXPECT_EQ(wait.args[0], 2u);
  // The waited events are recorded from index 2 on. The key event comes before the timer, which
  // decides the result when both are signalled at once.
  EXPECT_EQ(wait.args[2], reinterpret_cast<uintptr_t>(fw.wait_for_key_event()));
  // The handle passed to SetTimer identifies the created event, so this and the next check tie the
  // wait and the close to the same timer.
  EXPECT_EQ(wait.args[3], timer.args[0]);
  EXPECT_EQ(fw.calls_of("CloseEvent")[0].args[0], timer.args[0]);
}

struct KeyCase {
  const char *name;
  uint64_t key_delay_ticks;  // when the key arrives
  uint32_t microseconds;
  EFI_STATUS status;
  // Fake clock when the wait returns: the key's arrival or the deadline, whichever comes first.
  uint64_t clock_after;
};

// In the last row the deadline is 4294967295 * 10 = 42949672950 ticks, after the key at
// 40000000000. Cut to 32 bits it would be 4294967286, and the wait would time out before the key.
const KeyCase key_cases[] = {
    {"key already there", 0, ten_seconds, EFI_SUCCESS, 0},
    {"key after five seconds", 50000000, ten_seconds, EFI_SUCCESS, 50000000},
    {"key at the deadline wins, being first", 100000000, ten_seconds, EFI_SUCCESS, 100000000},
    {"key one tick late", 100000001, ten_seconds, EFI_TIMEOUT, 100000000},
    {"zero delay with a waiting key", 0, 0, EFI_SUCCESS, 0},
    {"zero delay without a key", 1, 0, EFI_TIMEOUT, 0},
    // The product of the 32-bit delay and 10 needs more than 32 bits.
    {"longest delay", 40000000000ull, 0xffffffffu, EFI_SUCCESS, 40000000000ull},
};

TEST_F(Console, KeyWaitEndsAtKeyOrDeadline) {
  for (const KeyCase &c : key_cases) {
    // A new firmware puts the clock back to 0 and drops earlier calls and keys, so SetTimer entry
    // 0 belongs to this case.
    renew_firmware();
    fw.queue_key(key_x, c.key_delay_ticks);
    EFI_INPUT_KEY key = untouched;
    EXPECT_EQ(keystroke_with_deadline(c.microseconds, &key), c.status) << c.name;
    EXPECT_TRUE(same_key(key, c.status == EFI_SUCCESS ? key_x : untouched)) << c.name;
    EXPECT_EQ(fw.now(), c.clock_after) << c.name;
    EXPECT_EQ(fw.open_events(), 0u) << c.name;
    // The delay is widened before the multiplication so that the expected value does not wrap
    // either.
    EXPECT_EQ(fw.calls_of("SetTimer")[0].args[2], uint64_t{c.microseconds} * 10) << c.name;
  }
}

TEST_F(Console, KeyWaitWithoutConsoleInputCreatesNoEvent) {
  fw.remove_console_input();
  EFI_INPUT_KEY key = untouched;
  EXPECT_EQ(keystroke_with_deadline(ten_seconds, &key), EFI_UNSUPPORTED);
  // The missing input has to be noticed before CreateEvent, otherwise there would be an event to
  // close.
  EXPECT_TRUE(fw.calls().empty());
  EXPECT_TRUE(same_key(key, untouched));
}

// Each service failing in turn: its status comes back, the key is untouched
// and the timer event, once created, is closed.
TEST_F(Console, KeyWaitReturnsEachFailureAndClosesTheEvent) {
  struct Case {
    const char *service;
    bool event_created;
  };
  for (const Case &c : {Case{"CreateEvent", false}, Case{"SetTimer", true}, Case{"WaitForEvent", true},
                        Case{"ReadKeyStroke", true}}) {
    renew_firmware();
    // With a key already waiting the call would succeed, so the error can come only from the
    // service made to fail; it also lets the wait reach ReadKeyStroke.
    fw.queue_key(key_x);
    fw.fail_service(c.service, 0, EFI_DEVICE_ERROR);
    EFI_INPUT_KEY key = untouched;
    EXPECT_EQ(keystroke_with_deadline(ten_seconds, &key), EFI_DEVICE_ERROR) << c.service;
    EXPECT_TRUE(same_key(key, untouched)) << c.service;
    // A failed CreateEvent leaves nothing to close; after the later failures exactly one close is
    // due.
    EXPECT_EQ(fw.count_of("CloseEvent"), c.event_created ? 1u : 0u) << c.service;
    EXPECT_EQ(fw.open_events(), 0u) << c.service;
  }
}

TEST_F(Console, KeyWaitIgnoresTheCloseStatus) {
  fw.queue_key(key_x);
  fw.fail_service("CloseEvent", 0, EFI_DEVICE_ERROR);
  EFI_INPUT_KEY key = untouched;
  // The key has been read by the time the close fails, so the caller still gets success and the
  // key.
  EXPECT_EQ(keystroke_with_deadline(ten_seconds, &key), EFI_SUCCESS);
  EXPECT_TRUE(same_key(key, key_x));
}

}  // namespace
