// The settings store: the settings text, the values and their sources, locked mode, the protection
// type written to the registry, and the group-policy and local readers.
#include <gtest/gtest.h>

#include <map>

#include "agent/central/settings.h"
#include "agent/central/tests/central_fixture.h"
#include "platform/accounts/token.h"

namespace kes::agent::central {
namespace {

using Values = std::map<KES_SETTING_UID, std::u16string>;

TEST(SettingsText, Parses) {
  struct Case {
    const char16_t* text;
    bool ok;
    std::uint32_t version, flags, refresh;
    Values values;
  } cases[] = {
      {u"7|1|600|2|41=22000|43=1|0", true, 7, 1, 600, {{41, u"22000"}, {43, u"1"}}},
      {u"7|0|600|1|41=1|1|41=2", true, 7, 0, 600, {{41, u"2"}}},  // the second list wins
      {u"5|0|60|1|36=a=b", true, 5, 0, 60, {{36, u"a"}}},           // a value ends at a further "="
      {u"7|1|600|1|41=5|1|44=0", true, 7, 1, 600, {{41, u"5"}, {44, u"0"}}},
      // Counts beyond the text stop at its end: no empty entries, nothing read past it.
      {u"7|1|600|4294967295|41=22000", true, 7, 1, 600, {{41, u"22000"}}},
      {u"7|1|600|4294967295", true, 7, 1, 600, {}},
      {u"7|1|600|1|41=5|4294967295|44=0", true, 7, 1, 600, {{41, u"5"}, {44, u"0"}}},
      {u"7|1|600|-1|41=5", true, 7, 1, 600, {{41, u"5"}}},
      // Entries are taken as they are: no "=" is an empty value, no number is identifier 0.
      {u"7|1|600|3|41|=9|38=", true, 7, 1, 600, {{41, u""}, {0, u"9"}, {38, u""}}},
      {u"x|y|z|w", true, 0, 0, 0, {}},
      {u" 12abc|+3|-1|0", true, 12, 3, 4294967295u, {}},
      {u"4294967295|4294967296|1|0", true, 4294967295u, 0, 1, {}},
      {u"7|0|600", false, 0, 0, 0, {}},
      {u"", false, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SettingsText parsed;
    const std::string label = text::toUtf8(c.text);
    ASSERT_EQ(ParseSettingsText(c.text, parsed), c.ok) << label;
    if (!c.ok) continue;
    EXPECT_EQ(parsed.version, c.version) << label;
    EXPECT_EQ(parsed.flags, c.flags) << label;
    EXPECT_EQ(parsed.refreshSeconds, c.refresh) << label;
    EXPECT_EQ(Values(parsed.values.begin(), parsed.values.end()), c.values) << label;
  }
}

using SettingsStoreTest = testing::CentralTest;

TEST_F(SettingsStoreTest, LoadsATextAndWritesTheProtectionType) {
  CUniversalSettings store(computer_);
  EXPECT_EQ(store.Version(), 0u);
  EXPECT_EQ(store.RefreshSeconds(), 1800u);
  // The secured bit of a text nobody checked writes nothing.
  ASSERT_TRUE(store.DeSerializeValues(u"6|1|600|2|41=22000|43=1|0"));
  EXPECT_FALSE(store.Secured());
  for (const char16_t* path : {kProtectionPolicyKey, kProtectionProductKey}) {
    DWORD value = 99;
    EXPECT_EQ(Create(registry::Hive::LocalMachine, path).getDword(u"KA_ProtectionType", value), ERROR_FILE_NOT_FOUND);
  }
  ASSERT_TRUE(store.DeSerializeValues(u"7|1|600|2|41=22000|43=1|0", true));
  EXPECT_EQ(store.Version(), 7u);
  EXPECT_TRUE(store.Secured());
  EXPECT_EQ(store.RefreshSeconds(), 600u);
  SETTING_VALUE_TYPE source = SOURCE_LOCKED;
  EXPECT_EQ(store.GetSettingValueInt(41, &source), 22000);
  EXPECT_EQ(source, SOURCE_SPECIFIED);
  EXPECT_EQ(store.GetSettingValueInt(44, &source), 1);
  EXPECT_EQ(source, SOURCE_DEFAULT);
  for (const char16_t* path : {kProtectionPolicyKey, kProtectionProductKey}) {
    DWORD value = 99;
    EXPECT_EQ(Create(registry::Hive::LocalMachine, path).getDword(u"KA_ProtectionType", value), ERROR_SUCCESS);
    EXPECT_EQ(value, 1u) << text::toUtf8(path);
  }

  // Not secured: nothing is written.
  for (const char16_t* path : {kProtectionPolicyKey, kProtectionProductKey})
    Create(registry::Hive::LocalMachine, path).deleteValue(u"KA_ProtectionType");
  ASSERT_TRUE(store.DeSerializeValues(u"8|0|600|1|41=1|1|41=2"));
  EXPECT_EQ(store.GetSettingValueString(41, nullptr), u"2");
  DWORD value = 0;
  EXPECT_EQ(Create(registry::Hive::LocalMachine, kProtectionPolicyKey).getDword(u"KA_ProtectionType", value),
            ERROR_FILE_NOT_FOUND);

  // A refused text leaves no values and the last good header.
  EXPECT_FALSE(store.DeSerializeValues(u"9|0|600"));
  EXPECT_EQ(store.Count(), 0u);
  EXPECT_EQ(store.Version(), 8u);
  EXPECT_EQ(store.GetSettingValueString(41, &source), u"21158");
  EXPECT_EQ(source, SOURCE_DEFAULT);

  // A value the catalogue does not know is kept and reads back as sent.
  store.SetSettingValue(4242, u"x");
  EXPECT_EQ(store.GetSettingValueString(4242, &source), u"x");
  EXPECT_EQ(source, SOURCE_SPECIFIED);
}

TEST_F(SettingsStoreTest, LockedModeGivesTheLockedValuesOrTheDefaults) {
  CUniversalSettings store(computer_);
  ASSERT_TRUE(store.DeSerializeValues(u"7|1|600|2|21=2|41=22000|0"));
  store.SetLockedMode(true);
  struct Case {
    KES_SETTING_UID id;
    const char16_t* text;
  } cases[] = {{21, u"4"}, {22, u"4"}, {43, u"3"}, {18, u"1"}, {37, u"0"}, {134, u"1"}, {41, u"21158"}, {999, u""}};
  for (const Case& c : cases) {
    SETTING_VALUE_TYPE source = SOURCE_DEFAULT;
    EXPECT_EQ(store.GetSettingValueString(c.id, &source), c.text) << c.id;
    EXPECT_EQ(source, SOURCE_LOCKED) << c.id;
  }
  std::u16string value;
  EXPECT_TRUE(store.GetCentralValue(41, nullptr, &value));
  EXPECT_EQ(value, u"21158");
  store.SetLockedMode(false);
  EXPECT_EQ(store.GetSettingValueInt(21, nullptr), 2);
}

TEST_F(SettingsStoreTest, CentralValuesDecideOnlyWhenSecured) {
  CUniversalSettings store(computer_);
  std::u16string value;
  SETTING_VALUE_TYPE source = SOURCE_LOCKED;
  // Secured takes both the text's bit and a server that proved who it is.
  struct Case {
    const char16_t* text;
    bool checked;
    bool decides;
  } cases[] = {{u"7|0|600|1|41=22000|0", true, false}, {u"7|1|600|1|41=22000|0", false, false},
               {u"7|3|600|1|41=22000|0", false, false}, {u"7|1|600|1|41=22000|0", true, true}};
  for (const Case& c : cases) {
    ASSERT_TRUE(store.DeSerializeValues(c.text, c.checked));
    EXPECT_EQ(store.GetCentralValue(41, &source, &value), c.decides) << text::toUtf8(c.text) << " " << c.checked;
    EXPECT_EQ(store.Secured(), c.decides);
  }
  EXPECT_TRUE(store.GetCentralValue(41, &source, &value));
  EXPECT_EQ(value, u"22000");
  EXPECT_EQ(source, SOURCE_SPECIFIED);
  EXPECT_TRUE(store.GetCentralValue(44, &source, &value));
  EXPECT_EQ(source, SOURCE_DEFAULT);
}

TEST_F(SettingsStoreTest, PolicyThenTheOwnAccountsKeyThenTheDefault) {
  CUniversalSettings store(computer_);
  bool fromPolicy = true;
  EXPECT_EQ(store.ReadPolicySettingInt(&fromPolicy, 41), 21158);
  EXPECT_FALSE(fromPolicy);
  EXPECT_EQ(store.ReadPolicySettingString(41, &fromPolicy), u"21158");

  ASSERT_EQ(Product(u"KAGT").setDword(u"communicationPort", 24000), ERROR_SUCCESS);
  EXPECT_EQ(store.ReadPolicySettingInt(&fromPolicy, 41), 24000);
  EXPECT_FALSE(fromPolicy);
  EXPECT_EQ(store.ReadPolicySettingString(41, &fromPolicy), u"24000");
  EXPECT_FALSE(fromPolicy);

  ASSERT_EQ(Policy(u"KAGT").setDword(u"communicationPort", 23000), ERROR_SUCCESS);
  EXPECT_EQ(store.ReadPolicySettingInt(&fromPolicy, 41), 23000);
  EXPECT_TRUE(fromPolicy);
  EXPECT_EQ(store.ReadPolicySettingString(41, &fromPolicy), u"23000");
  EXPECT_TRUE(fromPolicy);

  // Text values: a policy text of digits reads as its number; an expandable one is expanded.
  ASSERT_EQ(Policy(u"KRMS").setString(u"RMSEventMaxCount", u"40"), ERROR_SUCCESS);
  EXPECT_EQ(store.ReadPolicySettingInt(&fromPolicy, 36), 40);
  ASSERT_EQ(Policy(u"KMC").setExpandString(u"ApplicationTmpDataPath", u"%SystemDrive%\\T"), ERROR_SUCCESS);
  EXPECT_EQ(store.ReadPolicySettingString(17, &fromPolicy), u"C:\\T");

  // A binary policy value is a policy value with no text.
  const BYTE bytes[] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(Policy(u"KRMS").setBinary(u"smtp_Server", bytes), ERROR_SUCCESS);
  ASSERT_EQ(Product(u"KRMS").setString(u"smtp_Server", u"mail.local"), ERROR_SUCCESS);
  EXPECT_EQ(store.ReadPolicySettingString(27, &fromPolicy), u"");
  EXPECT_TRUE(fromPolicy);

  EXPECT_EQ(store.ReadPolicySettingInt(&fromPolicy, 999), -1);
  EXPECT_FALSE(fromPolicy);
  EXPECT_EQ(store.ReadPolicySettingString(999, &fromPolicy), u"");
  // The keyless audit mask has only its default outside the central server.
  EXPECT_EQ(store.ReadPolicySettingInt(&fromPolicy, 200), 1);
}

// A text of the own product key is read to 512 characters, and a surrogate pair it would part is left out
// whole.
TEST_F(SettingsStoreTest, TheOwnKeysTextIsCutBetweenCharacters) {
  const std::u16string a511(511, u'a');
  const struct {
    std::u16string stored, read;
  } cases[] = {
      {a511 + u"b", a511 + u"b"},
      {a511 + u"bc", a511 + u"b"},
      {a511 + u"\U0001F600", a511},
      {a511 + u"\U0001F600c", a511},
      {std::u16string(510, u'a') + u"\U0001F600c", std::u16string(510, u'a') + u"\U0001F600"},
  };
  CUniversalSettings store(computer_);
  for (const auto& c : cases) {
    ASSERT_EQ(Product(u"KDB").setString(u"DatabaseName", c.stored), ERROR_SUCCESS);
    std::u16string read;
    ASSERT_TRUE(store.ReadProductText(602, read));
    EXPECT_EQ(read, c.read) << c.stored.size();
  }
}

// The local values are those of the account the process runs as: the agent, a service acting as SYSTEM,
// reads S-1-5-18's key; a user's program reads its user's, whatever SYSTEM's holds.
TEST_F(SettingsStoreTest, TheLocalValuesAreTheProcesssOwnAccounts) {
  const std::u16string user = OwnAccountSid();
  ASSERT_FALSE(user.empty());
  ASSERT_NE(user, u"S-1-5-18");
  ASSERT_EQ(Product(u"KDB", u"S-1-5-18").setString(u"DatabaseName", u"SystemDb"), ERROR_SUCCESS);
  ASSERT_EQ(Product(u"KDB").setString(u"DatabaseName", u"UserDb"), ERROR_SUCCESS);
  CUniversalSettings store(computer_);
  bool fromPolicy = true;
  EXPECT_EQ(store.ReadPolicySettingString(602, &fromPolicy), u"UserDb");
  EXPECT_FALSE(fromPolicy);

  accounts::setServiceProcess(true);
  const std::u16string service = OwnAccountSid();
  const std::u16string read = store.ReadPolicySettingString(602, &fromPolicy);
  accounts::setServiceProcess(false);
  EXPECT_EQ(service, u"S-1-5-18");
  EXPECT_EQ(read, u"SystemDb");
  EXPECT_EQ(store.ReadPolicySettingString(602, &fromPolicy), u"UserDb");
}

}  // namespace
}  // namespace kes::agent::central
