// Secure Boot state from the firmware's variables.
#include <optional>
#include <string>
#include <vector>

#include "tests/fake_firmware/front_end_test.h"
#include "uefi/console/console.h"
#include "uefi/tables/secure_boot.h"

namespace {

// Plants variables in the fake firmware, calls query_secure_boot_state() and compares the returned
// state and the exact console text. A table covers the combinations of the three variables,
// including absent, oversized and failing ones. The remaining tests look at the GetVariable calls
// themselves, at the vendor GUIDs and at the log threshold. Variables, injected failures and the
// threshold must be in place before the query, and the console is read after it.
constexpr uint32_t volatile_attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Differs from volatile_attributes in the non-volatile bit alone, so two rows with the same
// MokSBStateRT value can show that this bit decides.
constexpr uint32_t stored_attributes = EFI_VARIABLE_NON_VOLATILE | volatile_attributes;

// The default lets a row name attributes only where they matter, which is for MokSBStateRT.
struct Var {
  std::vector<uint8_t> value;
  uint32_t attributes = stored_attributes;
};

struct Case {
  const char *name;
  // An empty optional leaves the variable unset, which is not the same as Var{{}}, a variable that
  // exists with no bytes.
  std::optional<Var> secure_boot, setup_mode, mok_state;
  secure_boot_state result;
  const char *console;  // what is printed
  std::optional<std::string> failing_read;  // the name whose GetVariable fails
};

const char *const enabled_message = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const char *const undetermined_message = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

// A two-byte value does not fit the one-byte read. For SecureBoot that gives undetermined, while
// for SetupMode and MokSBStateRT it counts as not set, so {1} with SetupMode {1, 1} stays enabled.
// An absent SecureBoot means disabled, but a failed read of it means undetermined.
const Case cases[] = {
    {"no SecureBoot variable", {}, {}, {}, secure_boot_disabled, "", {}},
    {"SecureBoot 0", Var{{0}}, Var{{0}}, {}, secure_boot_disabled, "", {}},
    {"SecureBoot 1 alone", Var{{1}}, {}, {}, secure_boot_enabled, enabled_message, {}},
    {"any value but 0 is on", Var{{2}}, Var{{0}}, {}, secure_boot_enabled, enabled_message, {}},
    {"setup mode", Var{{1}}, Var{{1}}, {}, secure_boot_disabled, "", {}},
    {"only SetupMode 1 is setup mode", Var{{1}}, Var{{2}}, {}, secure_boot_enabled, enabled_message, {}},
    {"shim switched it off for this boot", Var{{1}}, Var{{0}}, Var{{1}, volatile_attributes}, secure_boot_disabled,
     "", {}},
    {"a non-volatile MokSBStateRT is not believed", Var{{1}}, Var{{0}}, Var{{1}, stored_attributes},
     secure_boot_enabled, enabled_message, {}},
    {"only MokSBStateRT 1 counts", Var{{1}}, Var{{0}}, Var{{2}, volatile_attributes}, secure_boot_enabled,
     enabled_message, {}},
    {"a longer SecureBoot cannot be read", Var{{0, 0}}, {}, {}, secure_boot_undetermined, undetermined_message, {}},
    {"an empty SecureBoot counts as on", Var{{}}, Var{{0}}, {}, secure_boot_enabled, enabled_message, {}},
    {"a longer SetupMode counts as 0", Var{{1}}, Var{{1, 1}}, {}, secure_boot_enabled, enabled_message, {}},
    {"a longer MokSBStateRT leaves it enabled", Var{{1}}, Var{{0}}, Var{{1, 0}, volatile_attributes},
     secure_boot_enabled, enabled_message, {}},
    {"SecureBoot unreadable", Var{{0}}, {}, {}, secure_boot_undetermined, undetermined_message, "SecureBoot"},
    {"SetupMode unreadable counts as 0", Var{{1}}, Var{{1}}, {}, secure_boot_enabled, enabled_message, "SetupMode"},
    {"MokSBStateRT unreadable", Var{{1}}, Var{{0}}, Var{{1}, volatile_attributes}, secure_boot_enabled,
     enabled_message, "MokSBStateRT"},
};

class SecureBoot : public FrontEndTest {};

TEST_F(SecureBoot, StateFromTheVariables) {
  for (const Case &c : cases) {
    // A fresh firmware for each row, since a variable left from the row before would stand in for
    // one this row leaves out.
    renew_firmware();
    if (c.secure_boot) fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot->attributes, c.secure_boot->value);
    if (c.setup_mode) fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode->attributes, c.setup_mode->value);
    if (c.mok_state) fw.set_variable(u"MokSBStateRT", MOK_STATE_VENDOR_GUID, c.mok_state->attributes, c.mok_state->value);
    if (c.failing_read) {
      // The n-th GetVariable is the read of that variable: SecureBoot,
      // SetupMode, MokSBStateRT in this order.
      const size_t nth = *c.failing_read == "SecureBoot" ? 0 : *c.failing_read == "SetupMode" ? 1 : 2;
      // The index counts from 0, so 2 reaches MokSBStateRT only if both earlier reads took place;
      // that row has SecureBoot 1 and SetupMode 0.
      fw.fail_service("GetVariable", nth, EFI_DEVICE_ERROR);
    }
    EXPECT_EQ(query_secure_boot_state(), c.result) << c.name;
    EXPECT_EQ(fw.console_text(), c.console) << c.name;
  }
}

// Each read offers one byte; only the shim's variable is asked for its
// attributes; the names and vendor GUIDs are the firmware's.
TEST_F(SecureBoot, ReadsOneByteOfEachVariable) {
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, stored_attributes, {1});
  fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, stored_attributes, {0});
  std::vector<std::u16string> names;
  std::vector<std::string> guids;
  // Names and GUIDs are copied while the call is running, because the recorded arguments are bare
  // addresses whose targets may be gone once the query returns.
  fw.before_call = [&](const fake::Call &call) {
    if (call.service != "GetVariable") return;
    names.emplace_back(reinterpret_cast<const char16_t *>(call.args[0]));
    guids.push_back(fake::guid_text(*reinterpret_cast<const EFI_GUID *>(call.args[1])));
  };
  EXPECT_EQ(query_secure_boot_state(), secure_boot_enabled);
  const std::vector<fake::Call> reads = fw.calls_of("GetVariable");
  // Must stop the test on a mismatch, as reads[2] is indexed below.
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"SecureBoot", u"SetupMode", u"MokSBStateRT"}));
  EXPECT_EQ(guids, (std::vector<std::string>{"8be4df61-93ca-11d2-aa0d-00e098032b8c",
                                             "8be4df61-93ca-11d2-aa0d-00e098032b8c",
                                             "605dab50-e046-4300-abb6-3dd810dd8b23"}));
  for (const fake::Call &read : reads) EXPECT_EQ(read.args[3], 1u);  // DataSize
  EXPECT_EQ(reads[0].args[2], 0u);                                   // no attributes
  EXPECT_EQ(reads[1].args[2], 0u);
  // The attributes are needed here to tell a volatile MokSBStateRT from a stored one.
  EXPECT_NE(reads[2].args[2], 0u);
}

// A variable of that name under another vendor GUID is another variable.
TEST_F(SecureBoot, VendorGuidMatters) {
  fw.set_variable(u"SecureBoot", MOK_STATE_VENDOR_GUID, stored_attributes, {1});
  EXPECT_EQ(query_secure_boot_state(), secure_boot_disabled);
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, stored_attributes, {1});
  // With value 1 and volatile attributes this would switch the state to disabled if the GUID were
  // ignored.
  fw.set_variable(u"MokSBStateRT", EFI_GLOBAL_VARIABLE, volatile_attributes, {1});
  EXPECT_EQ(query_secure_boot_state(), secure_boot_enabled);
}

// Each message at its level: printed under a threshold one above it, not
// under its own.
TEST_F(SecureBoot, MessagesObeyTheThreshold) {
  struct Level {
    std::vector<uint8_t> secure_boot;
    secure_boot_state result;
    int32_t level;
    const char *message;
  };
  // The two bytes in the second entry overflow the one-byte read and so bring out the error
  // message.
  const Level levels[] = {{{1}, secure_boot_enabled, 6, enabled_message},
                          {{1, 1}, secure_boot_undetermined, 3, undetermined_message}};
  for (const Level &l : levels) {
    // Level 6 is silent at threshold 6 and printed at 7; level 3 is silent at 3 and printed at 4.
    for (int32_t threshold : {l.level, l.level + 1}) {
      SCOPED_TRACE(std::string(l.message) + " under threshold " + std::to_string(threshold));
      renew_firmware();
      fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, stored_attributes, l.secure_boot);
      log_threshold = threshold;
      // The state is the same under both thresholds; only the printing depends on them.
      EXPECT_EQ(query_secure_boot_state(), l.result);
      EXPECT_EQ(fw.console_text(), threshold > l.level ? l.message : "");
    }
  }
}

}  // namespace
