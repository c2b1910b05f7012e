// Configuration-table lookup through the system table.
#include <cstring>

#include "tests/fake_firmware/fixture.h"

namespace {

constexpr EFI_GUID guid_a = {0x11223344, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00}};
constexpr EFI_GUID guid_b = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}};

EFI_GUID with_last_byte(EFI_GUID g, uint8_t last) {
  g.Data4[7] = last;
  return g;
}

using ConfigurationTableLookup = FirmwareTest;

TEST_F(ConfigurationTableLookup, NoTablesFindsNothing) {
  ASSERT_EQ(fw.system_table()->NumberOfTableEntries, 0u);
  EXPECT_EQ(find_configuration_table(guid_a), nullptr);
  EXPECT_EQ(find_configuration_table(EFI_DTB_TABLE_GUID), nullptr);
}

TEST_F(ConfigurationTableLookup, FirstOfEqualGuidsAndExactBytes) {
  int first = 0, second = 0, other = 0;
  fw.add_configuration_table(guid_b, &other);
  fw.add_configuration_table(guid_a, &first);
  fw.add_configuration_table(guid_a, &second);
  EXPECT_EQ(find_configuration_table(guid_a), &first);
  EXPECT_EQ(find_configuration_table(guid_b), &other);
  // A GUID that differs in its last byte only is another GUID.
  EXPECT_EQ(find_configuration_table(with_last_byte(guid_a, 0x01)), nullptr);
}

TEST_F(ConfigurationTableLookup, SeesTablesInstalledLater) {
  int table = 0;
  EXPECT_EQ(find_configuration_table(guid_a), nullptr);
  ASSERT_EQ(boot_services()->InstallConfigurationTable(&guid_a, &table), EFI_SUCCESS);
  EXPECT_EQ(find_configuration_table(guid_a), &table);
  ASSERT_EQ(boot_services()->InstallConfigurationTable(&guid_a, nullptr), EFI_SUCCESS);
  EXPECT_EQ(find_configuration_table(guid_a), nullptr);
}

// The count is compared as a signed number: a count with bit 31 set is
// negative and the walk reads no entry.
TEST_F(ConfigurationTableLookup, CountIsSigned) {
  int table = 0;
  fw.add_configuration_table(guid_a, &table);
  fw.system_table()->NumberOfTableEntries = 0x80000001u;
  EXPECT_EQ(find_configuration_table(guid_a), nullptr);
}

TEST(FirmwareAddresses, HighWordZeroAndLowWordKept) {
  EXPECT_EQ(to_physical(0xfffff000u), 0x00000000fffff000ull);
  EXPECT_EQ(low_word(0x12345678abcdef00ull), 0xabcdef00u);
}

}  // namespace
