// The settings catalogue: its size, its sections, the locked-mode rows and the rows the agent reads.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "outside/kescentral/catalogue.h"

namespace {

TEST(SettingsCatalogue, RowsBySection) {
  const auto rows = UniversalSettingsCatalogue();
  ASSERT_EQ(rows.size(), 122u);
  std::map<std::u16string, int> perSection;
  std::set<KES_SETTING_UID> ids;
  for (const UNIVERSAL_SETTING& row : rows) {
    ++perSection[GetUniversalSettingsSectionName(row.section)];
    EXPECT_TRUE(ids.insert(row.id).second) << row.id;
    EXPECT_EQ(FindSettingDefinition(row.id), &row);
    if (row.kind == SETTING_KIND_BOOL) {
      EXPECT_EQ(row.minimum + row.maximum, 0u) << row.id;
    }
  }
  const std::map<std::u16string, int> expected = {{u"KMC", 14}, {u"KRMC", 5},       {u"KRMS", 22},
                                                  {u"KAGT", 6}, {u"TXT_CUSTOM", 52}, {u"IMG_CUSTOM", 2},
                                                  {u"KDB", 7},  {u"AMT", 14}};
  EXPECT_EQ(perSection, expected);
  EXPECT_EQ(rows.front().id, 701u);
  EXPECT_EQ(GetUniversalSettingsSectionName(8), u"");
  EXPECT_EQ(FindSettingDefinition(999), nullptr);
}

TEST(SettingsCatalogue, ExactlySixLockedModeValues) {
  std::map<KES_SETTING_UID, std::u16string> locked;
  for (const UNIVERSAL_SETTING& row : UniversalSettingsCatalogue())
    if (row.lockedValue) locked[row.id] = row.lockedValue;
  const std::map<KES_SETTING_UID, std::u16string> expected = {{18, u"1"}, {21, u"4"}, {22, u"4"},
                                                              {37, u"0"}, {43, u"3"}, {134, u"1"}};
  EXPECT_EQ(locked, expected);
}

TEST(SettingsCatalogue, RowsTheAgentReads) {
  struct Case {
    KES_SETTING_UID id;
    const char16_t* section;
    const char16_t* key;
    DWORD kind;
    const char16_t* defaultValue;
  } cases[] = {
      {41, u"KAGT", u"communicationPort", SETTING_KIND_INT, u"21158"},
      {43, u"KAGT", u"KA_ProtectionType", SETTING_KIND_INT, u"0"},
      {44, u"KAGT", u"AutoFWConfig", SETTING_KIND_BOOL, u"1"},
      {38, u"KRMS", u"AuthorizeLocalAdmins", SETTING_KIND_BOOL, u"1"},
      {36, u"KRMS", u"RMSEventMaxCount", SETTING_KIND_INT, u"25"},
      {17, u"KMC", u"ApplicationTmpDataPath", SETTING_KIND_PATH, u"%TEMP%\\Kestrava"},
      {104, u"KMC", u"ApplicationCentralDataRepoDir", SETTING_KIND_PATH, u""},
      {32, u"KRMS", u"NotifyPastSession_CLogPath", SETTING_KIND_TEXT, u""},
      {602, u"KDB", u"DatabaseName", SETTING_KIND_TEXT, u"KestravaV8_DB"},
      {310, u"TXT_CUSTOM", u"IDS_NOTIFY_HIDDINGIN", SETTING_KIND_TEXT, u"Hidding in"},
      {501, u"IMG_CUSTOM", u"IDS_RCADMIN_256", SETTING_KIND_TEXT, u""},
  };
  for (const Case& c : cases) {
    const UNIVERSAL_SETTING* row = FindSettingDefinition(c.id);
    ASSERT_NE(row, nullptr) << c.id;
    EXPECT_EQ(GetUniversalSettingsSectionName(row->section), c.section) << c.id;
    EXPECT_EQ(std::u16string(row->key), c.key) << c.id;
    EXPECT_EQ(row->kind, c.kind) << c.id;
    EXPECT_EQ(std::u16string(row->defaultValue), c.defaultValue) << c.id;
  }
  // The audit mask closes the catalogue: no key, no path, no group, no upper bound.
  const UNIVERSAL_SETTING& last = UniversalSettingsCatalogue().back();
  EXPECT_EQ(last.id, 200u);
  EXPECT_EQ(last.section, 0u);
  EXPECT_EQ(std::u16string(last.key), u"");
  EXPECT_EQ(std::u16string(last.category), u"");
  EXPECT_EQ(std::u16string(last.displayName), u"Audit Event Flag");
  EXPECT_EQ(last.maximum, 4294967295u);
  EXPECT_EQ(std::u16string(last.defaultValue), u"1");
}

}  // namespace
