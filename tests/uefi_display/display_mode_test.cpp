// Display mode selection against the fake firmware's graphics outputs: the
// choice of output, the four kinds of request, the listing with its key
// wait, the record filled at the end, and what is given back on every path.
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_devices.h"
#include "tests/fake_firmware/front_end_test.h"
#include "uefi/console/console.h"
#include "uefi/display/display_mode.h"
#include "uefi/display/display_request.h"

namespace {

using fake::GraphicsMode;
using fake::GraphicsOutput;

// The usable formats stay below PixelBltOnly when read as a signed number. The tests below also
// pass raw values outside the enumeration.
constexpr uint32_t bgr = PixelBlueGreenRedReserved8BitPerColor;
constexpr uint32_t rgb = PixelRedGreenBlueReserved8BitPerColor;
constexpr uint32_t bitmask = PixelBitMask;
constexpr uint32_t blt = PixelBltOnly;
// Red takes bits 11 to 15, green bits 5 to 10 and blue bits 0 to 4, with nothing reserved, so the
// masks together span 16 bits.
constexpr EFI_PIXEL_BITMASK masks_565 = {0xf800, 0x07e0, 0x001f, 0};

// Builds a mode with its size, format and masks, and a frame buffer base derived from the width
// alone. Modes of one width share a base, so tests with such modes also check current_mode().
GraphicsMode mode(uint32_t width, uint32_t height, uint32_t format = bgr, EFI_PIXEL_BITMASK masks = {}) {
  GraphicsMode m;
  m.width = width;
  m.height = height;
  m.pixel_format = format;
  m.masks = masks;
  m.frame_buffer_base = 0x80000000u + width;  // tells the modes apart in the record
  return m;
}

// Works on a copy and keeps its size and format. A test can so give the best or only matching mode
// a QueryMode that fails, and see it passed over for that reason alone.
GraphicsMode failing_query(GraphicsMode m) {
  m.query_status = EFI_DEVICE_ERROR;
  return m;
}

std::string error_line(const char *text) { return std::string("EFI stub: ERROR: ") + text + "\r\n"; }

// Holds one fake firmware's graphics outputs, their handles in the order of installation, and the
// record to be filled. Tests that loop over cases call reset() first in each round, then add
// outputs, then set the request, because reset() clears the request too.
class DisplayMode : public FrontEndTest {
 protected:
  // Held through pointers because the firmware keeps the interface pointers and add_output() hands
  // out references. Growth of the vector must not move the outputs.
  std::vector<std::unique_ptr<GraphicsOutput>> outputs;
  std::vector<EFI_HANDLE> handles;
  framebuffer_record record{};

  void SetUp() override {
    FrontEndTest::SetUp();
    // The request is a global that outlives a test, so it is cleared on both sides of the test
    // body.
    display_request = {};
  }
  void TearDown() override {
    display_request = {};
    FrontEndTest::TearDown();
  }

  void reset() {
    // Renewed before the outputs are destroyed, since the old firmware's handles carry pointers to
    // their interfaces.
    renew_firmware();
    outputs.clear();
    handles.clear();
    record = {};
    display_request = {};
  }

  // Installs one output on a handle of its own, so the order of the calls is the order the choice
  // scans in. The reference stays valid until reset().
  GraphicsOutput &add_output(std::vector<GraphicsMode> modes, uint32_t current, bool console_marker = false) {
    outputs.push_back(std::make_unique<GraphicsOutput>(std::move(modes), current));
    EFI_HANDLE h = fw.new_handle();
    fw.install_protocol(h, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, outputs.back()->interface());
    // Only the presence of the marker protocol counts for the choice, so the address of one shared
    // int serves as its interface.
    static int marker;
    if (console_marker) fw.install_protocol(h, TEXT_CONSOLE_MARKER_GUID, &marker);
    handles.push_back(h);
    return *outputs.back();
  }

  // As the entry does: the probe for the handle list's size, then the call.
  EFI_STATUS configure() {
    // With a size of zero and no buffer, LocateHandle answers EFI_BUFFER_TOO_SMALL and writes the
    // bytes needed, 8 for each handle on a 64-bit machine. It needs at least one output to be
    // installed, or the expectation fails.
    UINTN size = 0;
    EXPECT_EQ(fw.boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size,
                                               nullptr),
              EFI_BUFFER_TOO_SMALL);
    // Drops the probe from the record of calls, so counts and call numbers start with
    // configure_display()'s own first call.
    fw.clear_calls();
    return configure_display(&record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
  }

  // Both QueryMode and SetMode take the interface as argument 0 and the mode number as argument 1.
  // The result keeps the order of the calls, so it shows where a search stopped.
  std::vector<uint64_t> numbers_passed(const char *member) const {
    std::vector<uint64_t> out;
    for (const fake::Call &c : fw.calls_of(member)) out.push_back(c.args[1]);
    return out;
  }
  // Compares the bytes of the whole record, so a write to any field shows, not only to those a
  // test names.
  bool record_is_blank() const {
    static const framebuffer_record blank{};
    return std::memcmp(&record, &blank, sizeof record) == 0;
  }
};

// Sets only the fields its kind uses. The others keep the zeros that SetUp() or reset() left.
void request_mode_number(uint32_t n) {
  display_request.request_kind = request_kind_mode_number;
  display_request.mode_number = n;
}
// The defaults mean no preference: format -1 matches any usable format and depth 0 any depth. With
// them 800x600 is found whatever its pixel layout.
void request_resolution(uint32_t w, uint32_t h, int32_t format = -1, uint8_t depth = 0) {
  display_request.request_kind = request_kind_resolution;
  display_request.width = w;
  display_request.height = h;
  display_request.pixel_format = format;
  display_request.bits_per_pixel = depth;
}

// --- mode depth -------------------------------------------------------------

TEST(ModeBitsPerPixel, ThirtyTwoUnlessBitMaskThenTheSpanOfAllMasks) {
  struct Case {
    int32_t format;
    EFI_PIXEL_BITMASK m;
    uint8_t depth;
  };
  // For a bit mask the depth runs from the lowest to the highest bit set in any of the four masks,
  // gaps included. Masks 0x00f0 and 0x0f00 join to 0x0ff0, bits 4 to 11, giving 8. Without any bit
  // the depth is 0. Other formats give 32 and ignore the masks, even blt-only and -1.
  const Case cases[] = {
      {PixelRedGreenBlueReserved8BitPerColor, {0xf800, 0x07e0, 0x001f, 0}, 32},
      {PixelBlueGreenRedReserved8BitPerColor, {}, 32},
      {PixelBltOnly, {0xff, 0, 0, 0}, 32},
      {-1, {}, 32},
      {PixelBitMask, {0xf800, 0x07e0, 0x001f, 0}, 16},
      {PixelBitMask, {0xf800, 0x03e0, 0x001f, 0}, 16},  // the record's sum says 15
      {PixelBitMask, {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000u}, 32},
      {PixelBitMask, {0, 0, 0, 0xff000000u}, 8},
      {PixelBitMask, {0x00f0, 0, 0x0f00, 0}, 8},
      {PixelBitMask, {0, 0, 0, 0}, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(mode_bits_per_pixel(c.format, c.m.RedMask, c.m.GreenMask, c.m.BlueMask, c.m.ReservedMask), c.depth)
        << c.format << " " << std::hex << c.m.RedMask;
  }
}

// --- choice of the output ------------------------------------------------------

struct OutputSpec {
  // The widths differ within a case, so the width in the record tells which output was chosen.
  uint32_t width;
  uint32_t format;
  bool marked;
};

struct ChoiceCase {
  const char *name;
  std::vector<OutputSpec> outputs;
  int chosen;  // index, or -1 for EFI_NOT_FOUND
  // A usable output costs two calls, one for its interface and one for the marker; an unusable one
  // costs only the first. A marked usable output ends the scan. A marked blt-only output before an
  // unmarked usable one thus gives 1 + 2 = 3.
  size_t handle_protocol_calls;
};

TEST_F(DisplayMode, ChoosesTheMarkedUsableOutputElseTheFirstUsable) {
  // Usability is a signed comparison with PixelBltOnly, which is 3. Formats 4 and 7 fail it like 3
  // itself, while 0x80000000 and 0xffffffff turn negative and pass.
  const ChoiceCase cases[] = {
      {"only the second is marked", {{800, bgr, false}, {1024, bgr, true}}, 1, 4},
      {"none marked: the first usable", {{800, bgr, false}, {1024, rgb, false}}, 0, 4},
      {"the scan ends at the marked one", {{800, bgr, true}, {1024, bgr, true}, {640, bgr, false}}, 0, 2},
      {"a marked blt-only output is passed over", {{800, blt, true}, {1024, bitmask, false}}, 1, 3},
      {"larger formats are unusable", {{800, 7, true}, {1024, 4, false}, {640, bgr, false}}, 2, 4},
      {"a format with bit 31 set is negative, so usable", {{800, 7, false}, {1024, 0x80000000u, false}}, 1, 3},
      {"a negative format is usable", {{800, 0xffffffffu, false}}, 0, 2},
      {"every output blt-only", {{800, blt, true}, {1024, blt, false}}, -1, 2},
  };
  for (const ChoiceCase &c : cases) {
    reset();
    // The masks go to each output alike, but count only for the bit-mask format.
    for (const OutputSpec &o : c.outputs) add_output({mode(o.width, 600, o.format, masks_565)}, 0, o.marked);
    const EFI_STATUS status = configure();
    if (c.chosen < 0) {
      // Without a usable output nothing may be written to the record, and the handle buffer must
      // still be given back.
      EXPECT_EQ(status, EFI_NOT_FOUND) << c.name;
      EXPECT_TRUE(record_is_blank()) << c.name;
    } else {
      EXPECT_EQ(status, EFI_SUCCESS) << c.name;
      EXPECT_EQ(uint32_t{record.width_pixels}, c.outputs[c.chosen].width) << c.name;
    }
    EXPECT_EQ(fw.count_of("HandleProtocol"), c.handle_protocol_calls) << c.name;
    EXPECT_EQ(fw.console_text(), "") << c.name;
    EXPECT_TRUE(fw.ledger().empty()) << c.name << ": " << fake::describe(fw.ledger());
  }
}

TEST_F(DisplayMode, AnOutputWhoseInterfaceOrModeCannotBeHadIsPassedOver) {
  enum Fault { refused, null_interface, null_mode, null_info };
  const std::pair<Fault, const char *> faults[] = {{refused, "HandleProtocol refused"},
                                                   {null_interface, "success without an interface"},
                                                   {null_mode, "an interface without Mode"},
                                                   {null_info, "a Mode without Info"}};
  for (const auto &[fault, name] : faults) {
    SCOPED_TRACE(name);
    reset();
    GraphicsOutput &first = add_output({mode(800, 600)}, 0, true);
    add_output({mode(1024, 768)}, 0, false);
    switch (fault) {
      case refused: fw.fail_service("HandleProtocol", 0, EFI_UNSUPPORTED); break;
      case null_interface: fw.install_protocol(handles[0], EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr); break;
      case null_mode: first.interface()->Mode = nullptr; break;
      case null_info: first.interface()->Mode->Info = nullptr; break;
    }
    ASSERT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(uint32_t{record.width_pixels}, 1024);
    // The first output is left before its console marker is asked for.
    EXPECT_EQ(fw.count_of("HandleProtocol"), 3u);
    EXPECT_TRUE(fw.ledger().empty()) << fake::describe(fw.ledger());
  }
  // Such an output alone: none is usable.
  reset();
  add_output({mode(800, 600)}, 0, true).interface()->Mode->Info = nullptr;
  EXPECT_EQ(configure(), EFI_NOT_FOUND);
  EXPECT_TRUE(record_is_blank());
  EXPECT_TRUE(fw.ledger().empty()) << fake::describe(fw.ledger());
}

TEST_F(DisplayMode, HandleBufferFailuresReturnTheirStatusAndGiveItBack) {
  struct Case {
    const char *name;
    const char *service;  // failed by injection
    uint32_t excess;      // bytes that a successful LocateHandle claims beyond what it wrote
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"allocation refused", "AllocatePool", 0, EFI_DEVICE_ERROR},
      {"handle search refused", "LocateHandle", 0, EFI_DEVICE_ERROR},
      // A list longer than the buffer is no list to walk: handled like a refusal.
      {"a list one handle longer than the buffer", nullptr, sizeof(EFI_HANDLE), EFI_UNSUPPORTED},
      {"a list one byte longer than the buffer", nullptr, 1, EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    add_output({mode(800, 600)}, 0, true);
    if (c.service) fw.fail_service(c.service, c.service == std::string("LocateHandle") ? 1 : 0, EFI_DEVICE_ERROR);
    fw.set_handle_list_excess(c.excess);
    EXPECT_EQ(configure(), c.status);
    EXPECT_TRUE(record_is_blank());
    EXPECT_EQ(fw.count_of("HandleProtocol"), 0u) << "a handle of the list was used";
    EXPECT_TRUE(fw.ledger().empty()) << fake::describe(fw.ledger());
    EXPECT_EQ(fw.console_text(), "");
    const auto allocations = fw.calls_of("AllocatePool");
    ASSERT_EQ(allocations.size(), 1u);
    EXPECT_EQ(allocations[0].args[0], EfiLoaderData);
    EXPECT_EQ(allocations[0].args[1], sizeof(EFI_HANDLE));
  }
}

TEST_F(DisplayMode, WithoutRequestTheCurrentModeIsDescribed) {
  GraphicsOutput &gop = add_output({mode(800, 600), mode(1920, 1080, rgb)}, 1);
  ASSERT_EQ(configure(), EFI_SUCCESS);
  // The description comes from the output's current mode data, so no mode service is needed. Mode
  // 1 is current here, which also rules out a record that simply describes mode 0.
  EXPECT_EQ(fw.count_of("GraphicsOutput.QueryMode") + fw.count_of("GraphicsOutput.SetMode"), 0u);
  EXPECT_EQ(gop.current_mode(), 1u);
  EXPECT_EQ(uint32_t{record.width_pixels}, 1920);
  EXPECT_EQ(uint32_t{record.red_shift}, 0);  // rgb
  EXPECT_EQ(uint32_t{record.buffer_base_low}, 0x80000000u + 1920);
}

// --- requests ---------------------------------------------------------------------

struct RequestCase {
  const char *name;
  // A plain function pointer, so the lambdas capture nothing and run only after reset() has
  // cleared the request.
  void (*request)();
  // The mode numbers queried, in order. A search skips the current mode, goes upwards and stops at
  // the first match.
  std::vector<uint64_t> queried;
  uint32_t final_mode;
  std::string console;
};

// The modes of one output; mode 0 is current.
std::vector<GraphicsMode> request_modes() {
  return {
      mode(1024, 768, bgr),                  // 0, current, depth 32
      mode(1024, 768, bitmask, masks_565),   // 1, depth 16
      mode(800, 600, rgb),                   // 2
      mode(1024, 768, rgb),                  // 3
      failing_query(mode(1280, 1024, rgb)),  // 4
      mode(1280, 1024, blt),                 // 5
  };
}

TEST_F(DisplayMode, ModeNumberAndResolutionRequests) {
  const RequestCase cases[] = {
      {"the current mode number queries nothing", [] { request_mode_number(0); }, {}, 0, ""},
      {"a mode number is set", [] { request_mode_number(2); }, {2}, 2, ""},
      {"a number at MaxMode is invalid", [] { request_mode_number(6); }, {}, 0,
       error_line("Requested mode is invalid")},
      {"the largest number is invalid", [] { request_mode_number(0xffffffffu); }, {}, 0,
       error_line("Requested mode is invalid")},
      {"a failing query", [] { request_mode_number(4); }, {4}, 0, error_line("Couldn't get mode information")},
      {"an unusable mode", [] { request_mode_number(5); }, {5}, 0, error_line("Invalid PixelFormat")},
      {"the current resolution queries nothing", [] { request_resolution(1024, 768); }, {}, 0, ""},
      {"the current resolution and format", [] { request_resolution(1024, 768, 1); }, {}, 0, ""},
      {"the same size with another depth is searched", [] { request_resolution(1024, 768, -1, 16); }, {1}, 1,
       ""},
      {"the same size with another format", [] { request_resolution(1024, 768, 0); }, {1, 2, 3}, 3, ""},
      {"another size", [] { request_resolution(800, 600); }, {1, 2}, 2, ""},
      {"no depth matches", [] { request_resolution(1024, 768, -1, 24); }, {1, 2, 3, 4, 5}, 0,
       error_line("Couldn't find requested mode")},
      {"only failing and unusable modes have the size", [] { request_resolution(1280, 1024); }, {1, 2, 3, 4, 5},
       0, error_line("Couldn't find requested mode")},
      {"the format of a bit-mask mode does not match rgb", [] { request_resolution(1024, 768, 0, 16); },
       {1, 2, 3, 4, 5}, 0, error_line("Couldn't find requested mode")},
  };
  // Every message here is an error: "quiet" leaves the console as it is.
  for (const int32_t threshold : error_thresholds)
  for (const RequestCase &c : cases) {
    SCOPED_TRACE("threshold " + std::to_string(threshold));
    reset();
    log_threshold = threshold;
    GraphicsOutput &gop = add_output(request_modes(), 0);
    c.request();
    const display_request_record before = display_request;
    ASSERT_EQ(configure(), EFI_SUCCESS) << c.name;
    EXPECT_EQ(numbers_passed("GraphicsOutput.QueryMode"), c.queried) << c.name;
    EXPECT_EQ(numbers_passed("GraphicsOutput.SetMode"),
              c.final_mode == 0 ? std::vector<uint64_t>{} : std::vector<uint64_t>{c.final_mode})
        << c.name;
    EXPECT_EQ(gop.current_mode(), c.final_mode) << c.name;
    EXPECT_EQ(uint32_t{record.buffer_base_low}, gop.modes[c.final_mode].frame_buffer_base) << c.name;
    EXPECT_EQ(fw.console_text(), c.console) << c.name;
    EXPECT_TRUE(fw.ledger().empty()) << c.name << ": " << fake::describe(fw.ledger());
    EXPECT_EQ(std::memcmp(&before, &display_request, sizeof before), 0) << c.name;
  }
}

struct AutoCase {
  const char *name;
  std::vector<GraphicsMode> modes;
  uint32_t current;
  uint32_t chosen;
};

TEST_F(DisplayMode, AutoTakesTheLargestAreaThenTheLargestDepth) {
  // The current mode is the first best, and another replaces it only with a larger area, or with
  // equal area and larger depth. So 1920x1080 at 16 bits (2073600 pixels) beats 1280x1024 at 32
  // (1310720), and a full tie keeps the earlier choice. The area wraps at 32 bits: 0x10000 x
  // 0x10000 becomes 0 and loses to 800x600.
  const AutoCase cases[] = {
      {"area wins over depth", {mode(800, 600), mode(1920, 1080, bitmask, masks_565), mode(1280, 1024)}, 0, 1},
      {"of two equal modes the lower number",
       {mode(1280, 1024), mode(640, 480), mode(1280, 1024), mode(1024, 768)}, 1, 0},
      {"the current mode wins a full tie", {mode(640, 480), mode(1024, 768, rgb), mode(1024, 768)}, 1, 1},
      {"equal area, larger depth",
       {mode(1024, 768, bitmask, masks_565), mode(768, 1024, bitmask, masks_565), mode(768, 1024, rgb)}, 0, 2},
      {"a smaller depth at equal area does not replace",
       {mode(1024, 768), mode(1024, 768, bitmask, masks_565)}, 0, 0},
      {"unusable and unqueryable modes are passed over",
       {mode(800, 600), mode(4096, 2160, blt), failing_query(mode(3840, 2160)), mode(1024, 768)}, 0, 3},
      {"the area is a 32-bit product", {mode(800, 600), mode(0x10000, 0x10000)}, 0, 0},
      {"the current mode stays when it is the largest", {mode(640, 480), mode(1920, 1200)}, 1, 1},
  };
  for (const AutoCase &c : cases) {
    reset();
    GraphicsOutput &gop = add_output(c.modes, c.current);
    display_request.request_kind = request_kind_auto;
    ASSERT_EQ(configure(), EFI_SUCCESS) << c.name;
    EXPECT_EQ(gop.current_mode(), c.chosen) << c.name;
    EXPECT_EQ(numbers_passed("GraphicsOutput.SetMode"),
              c.chosen == c.current ? std::vector<uint64_t>{} : std::vector<uint64_t>{c.chosen})
        << c.name;
    // Each mode but the current one is queried once, in rising order. Unusable and failing modes
    // are in the list too, as only the query shows what they are.
    std::vector<uint64_t> others;
    for (uint32_t i = 0; i < c.modes.size(); ++i)
      if (i != c.current) others.push_back(i);
    EXPECT_EQ(numbers_passed("GraphicsOutput.QueryMode"), others) << c.name;
    EXPECT_EQ(uint32_t{record.width_pixels}, static_cast<uint16_t>(c.modes[c.chosen].width)) << c.name;
    EXPECT_EQ(fw.console_text(), "") << c.name;
    EXPECT_TRUE(fw.ledger().empty()) << c.name << ": " << fake::describe(fw.ledger());
  }
}

TEST_F(DisplayMode, RefusedSetModeIsReportedAndTheRecordDescribesTheModeStillCurrent) {
  for (const int32_t threshold : error_thresholds) {
    SCOPED_TRACE("threshold " + std::to_string(threshold));
    reset();
    log_threshold = threshold;
    GraphicsOutput &gop = add_output({mode(800, 600), mode(1024, 768, rgb)}, 0);
    gop.set_mode_status = EFI_DEVICE_ERROR;
    request_mode_number(1);
    ASSERT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(fw.console_text(), error_line("Failed to set requested mode"));
    EXPECT_EQ(gop.current_mode(), 0u);
    EXPECT_EQ(uint32_t{record.width_pixels}, 800);
    EXPECT_EQ(uint32_t{record.blue_shift}, 0);  // bgr
  }
}

TEST_F(DisplayMode, RecordIsFilledFromTheModeAfterSetMode) {
  GraphicsMode wide = mode(2560, 1440, rgb);
  // The lowest address that does not fit in 32 bits: the low half is 0 and the high half 1.
  wide.frame_buffer_base = 0x1'0000'0000ull;
  // Wider than the 2560 visible pixels, so the line length must come from the scan line: 2600
  // pixels x 4 bytes = 10400.
  wide.pixels_per_scan_line = 2600;
  GraphicsOutput &gop = add_output({mode(800, 600), wide}, 0);
  display_request.request_kind = request_kind_auto;
  ASSERT_EQ(configure(), EFI_SUCCESS);
  ASSERT_EQ(gop.current_mode(), 1u);
  EXPECT_EQ(uint32_t{record.width_pixels}, 2560);
  EXPECT_EQ(uint32_t{record.height_pixels}, 1440);
  EXPECT_EQ(uint32_t{record.bytes_per_line}, 10400);
  EXPECT_EQ(uint32_t{record.buffer_base_low}, 0u);
  EXPECT_EQ(uint32_t{record.buffer_base_high}, 1u);
  // The flags are 3 when the base needs its high half; a base below 4 GiB gives 1.
  EXPECT_EQ(uint32_t{record.feature_flags}, 3u);
}

// --- listing ----------------------------------------------------------------------

std::vector<GraphicsMode> listing_modes() {
  // Mode 4 cannot be queried and gets no line. Format 9 is unknown and prints as xxx, marked
  // unusable. Mode 6 is a bit mask without bits: it counts as usable, and its zero depth prints as
  // nothing after the hyphen.
  return {
      mode(800, 600, bgr),
      mode(1024, 768, rgb),  // current
      mode(640, 480, bitmask, masks_565),
      mode(320, 200, blt),
      failing_query(mode(1280, 1024)),
      mode(1600, 1200, 9),
      mode(2, 3, bitmask, {0, 0, 0, 0}),
  };
}

// The star and the minus sign have a column each, so the colons line up. The range 0-6 comes from
// the number of modes and includes mode 4, which has no line. A bit-mask mode shows its depth in
// place of a format name.
const char listing_text[] =
    "Available graphics modes are 0-6\r\n"
    "  * = current mode\r\n"
    "  - = unusable mode\r\n"
    "Mode   0   : Resolution 800x600-bgr\r\n"
    "Mode   1 * : Resolution 1024x768-rgb\r\n"
    "Mode   2   : Resolution 640x480-16\r\n"
    "Mode   3  -: Resolution 320x200-blt\r\n"
    "Mode   5  -: Resolution 1600x1200-xxx\r\n"
    "Mode   6   : Resolution 2x3-\r\n"
    "\r\nPress any key to continue (or wait 10 seconds)\r\n";

// Timer ticks are units of 100 ns, ten to a microsecond, so ten seconds are 100,000,000 ticks.
constexpr uint64_t ten_seconds_ticks = 10'000'000ull * fake::ticks_per_microsecond;

TEST_F(DisplayMode, ListingShowsEveryQueryableModeThenWaitsForAKey) {
  struct Case {
    const char *name;
    int32_t threshold;
    bool key;
    uint64_t elapsed;
  };
  for (const Case &c : {Case{"time-out", 7, false, ten_seconds_ticks}, Case{"key after 2 s", 7, true, 20'000'000},
                        Case{"quiet does not hide the listing", 4, false, ten_seconds_ticks}}) {
    reset();
    log_threshold = c.threshold;
    GraphicsOutput &gop = add_output(listing_modes(), 1);
    // The key becomes ready at tick 20,000,000, two seconds in, which is where the clock must
    // stand afterwards.
    if (c.key) fw.queue_key(EFI_INPUT_KEY{0, u'x'}, 20'000'000);
    display_request.request_kind = request_kind_list;
    ASSERT_EQ(configure(), EFI_SUCCESS) << c.name;
    EXPECT_EQ(fw.console_text(), listing_text) << c.name;
    // The listing queries the current mode as well, unlike the auto choice and the resolution
    // search.
    EXPECT_EQ(numbers_passed("GraphicsOutput.QueryMode"), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6})) << c.name;
    EXPECT_EQ(fw.count_of("GraphicsOutput.SetMode"), 0u) << c.name;
    EXPECT_EQ(gop.current_mode(), 1u) << c.name;
    EXPECT_EQ(fw.now(), c.elapsed) << c.name;
    // The wait rests on a timer event and the key event. A Stall would run its full time and could
    // not end early on a key.
    EXPECT_EQ(fw.count_of("Stall"), 0u) << c.name;
    const auto timers = fw.calls_of("SetTimer");
    ASSERT_EQ(timers.size(), 1u) << c.name;
    EXPECT_EQ(timers[0].args[2], ten_seconds_ticks) << c.name;
    EXPECT_EQ(uint32_t{record.width_pixels}, 1024) << c.name;
    EXPECT_TRUE(fw.ledger().empty()) << c.name << ": " << fake::describe(fw.ledger());
    // The timer event must be closed however the wait ended, whether by the key or by the
    // time-out.
    EXPECT_EQ(fw.open_events(), 0u) << c.name;
  }
}

TEST_F(DisplayMode, AFailingKeyReadIsReportedAndStallsTenSeconds) {
  for (const int32_t threshold : error_thresholds)
  for (bool without_console_input : {true, false}) {
    SCOPED_TRACE("threshold " + std::to_string(threshold));
    reset();
    log_threshold = threshold;
    add_output({mode(800, 600)}, 0);
    if (without_console_input)
      fw.remove_console_input();
    else
      fw.fail_service("WaitForEvent", 0, EFI_DEVICE_ERROR);
    display_request.request_kind = request_kind_list;
    ASSERT_EQ(configure(), EFI_SUCCESS);
    const std::string text = fw.console_text();
    const std::string tail = "\r\nPress any key to continue (or wait 10 seconds)\r\n" +
                             error_line("Unable to read key, continuing in 10 seconds");
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << without_console_input;
    const auto stalls = fw.calls_of("Stall");
    ASSERT_EQ(stalls.size(), 1u);
    EXPECT_EQ(stalls[0].args[0], 10'000'000u);
    EXPECT_EQ(fw.service_sequence().back(), "FreePool");  // the handle buffer, after the stall
  }
}

}  // namespace

// Repeats a whole configuration once for each firmware call it makes, with that call refused, and
// checks status, record, memory and events after each round.
class DisplayModeSweep : public DisplayMode {
 protected:
  // The first output is marked but blt-only, so the second is chosen as the first usable one. The
  // third is there to fall back on when the second's interface is refused. The second has a larger
  // mode, a failing query and a smaller mode, so an auto request passes through each branch of the
  // search.
  void build(uint32_t kind) {
    reset();
    add_output({mode(640, 480, blt)}, 0, true);
    add_output({mode(800, 600), mode(1920, 1080, bitmask, masks_565), failing_query(mode(4000, 4000)),
                mode(1280, 1024, rgb)},
               0, false);
    add_output({mode(1024, 768)}, 0, false);
    display_request.request_kind = kind;
  }

  void run_sweep(uint32_t kind) {
    build(kind);
    ASSERT_EQ(configure(), EFI_SUCCESS);
    // configure() dropped the probe, so this counts configure_display()'s calls alone, and each
    // index below stands for one of them.
    const size_t calls = fw.calls().size();
    for (size_t i = 0; i < calls; ++i) {
      build(kind);
      UINTN size = 0;
      // The probe is made by hand because the failure must be armed after it. Going through
      // configure() would let fail_call(0) hit the probe instead of AllocatePool.
      fw.boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr);
      fw.clear_calls();
      fw.fail_call(i, EFI_DEVICE_ERROR);
      const EFI_STATUS status = configure_display(&record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
      // A refused call may change the path behind it, but the calls up to it must repeat those of
      // the clean run. This also guards the index used next.
      ASSERT_LT(i, fw.calls().size()) << "call " << i;
      const fake::Call &failed = fw.calls()[i];
      ASSERT_TRUE(failed.injected);
      const std::string where = "call " + std::to_string(i) + " " + failed.service;
      const bool buffer_call = i <= 1;  // AllocatePool, LocateHandle
      // Without the handle list there is nothing to describe, so the status is passed on and the
      // record stays blank. A later failure still ends with success and a filled record.
      EXPECT_EQ(status, buffer_call ? EFI_DEVICE_ERROR : EFI_SUCCESS) << where;
      EXPECT_EQ(record_is_blank(), buffer_call) << where;
      const fake::Ledger left = fw.ledger();
      // When the release itself is refused, the handle buffer must be the one block left, and its
      // address must be the one FreePool was given.
      if (failed.service == "FreePool") {
        ASSERT_EQ(left.pool.size(), 1u) << where;
        EXPECT_EQ(left.pool[0].address, failed.args[0]) << where;
      } else {
        EXPECT_TRUE(left.empty()) << where << ": " << fake::describe(left);
      }
      const std::vector<std::string> sequence = fw.service_sequence();
      // With call 0 refused no buffer exists, so no release is expected. In the other rounds the
      // release must be the last call made.
      if (!buffer_call || i == 1) {
        EXPECT_EQ(sequence.back(), "FreePool") << where;
      }
      // A refused CloseEvent is the only way the key wait's timer stays.
      EXPECT_EQ(fw.open_events(), failed.service == "CloseEvent" ? 1u : 0u) << where;
      // Done within the round, since the next build() renews the firmware.
      report_violations();
    }
  }
};

// Takes the sweep through the mode queries and SetMode.
TEST_F(DisplayModeSweep, AutoWithEveryCallFailedInTurn) { run_sweep(request_kind_auto); }
// Takes the sweep through the key wait, where the timer event has to be closed again after a
// failure.
TEST_F(DisplayModeSweep, ListingWithEveryCallFailedInTurn) { run_sweep(request_kind_list); }
