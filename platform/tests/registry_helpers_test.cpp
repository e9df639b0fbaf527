// The shared registry helpers (every value as text, typed writers and readers) and the computer's
// environment variables with their expansion.
#include <gtest/gtest.h>

#include "platform/accounts/access.h"
#include "platform/fs/root.h"
#include "platform/registry/environment.h"
#include "platform/registry/helpers.h"
#include "platform/testing/temp_root.h"

using namespace kes::registry;
using kes::testing::ScopedEnv;

namespace {

class RegistryHelpersTest : public kes::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    ASSERT_EQ(Registry::open(reg_), ERROR_SUCCESS);
    ASSERT_EQ(reg_.createKey(Hive::LocalMachine, u"Software\\Test", KEY_ALL_ACCESS, key_), ERROR_SUCCESS);
  }

  void SetUserVariable(std::u16string_view name, const Value& value) {
    Key env;
    ASSERT_EQ(reg_.createKey(Hive::CurrentUser, u"Environment", KEY_ALL_ACCESS, env), ERROR_SUCCESS);
    ASSERT_EQ(env.setValue(name, value), ERROR_SUCCESS);
  }

  ScopedEnv computer_{"KESTRAVA_COMPUTERNAME", "TESTHOST"};
  ScopedEnv user_{"KESTRAVA_USER", "KESTRAVA\\alice"};
  Registry reg_;
  Key key_;
};

TEST_F(RegistryHelpersTest, KesRegQueryValueGivesEveryTypeAsText) {
  const BYTE binary[] = {0x01, 0xAB};
  const BYTE none[] = {0x07};
  struct Case {
    const char16_t* name;
    Value value;
    bool expand;
    const char16_t* text;
  } cases[] = {
      {u"Binary", Value::binary(binary), false, u"01AB"},
      {u"EmptyBinary", Value::binary({}), false, u""},
      {u"Qword", Value::qword(5000000000ull), false, u"5000000000"},
      {u"EmptyMulti", Value::multiString({}), false, u""},
      {u"Multi", Value::multiString({u"one", u"two"}), false, u"one\r\ntwo"},
      {u"Dword", Value::dword(4294967295u), false, u"4294967295"},
      {u"BigEndian", Value::dwordBigEndian(0x01020304u), false, u"16909060"},
      {u"Sz", Value::string(u"plain %SystemRoot%"), true, u"plain %SystemRoot%"},
      {u"Kept", Value::expandString(u"%SystemRoot%\\x"), false, u"%SystemRoot%\\x"},
      {u"Expanded", Value::expandString(u"%SystemRoot%\\x"), true, u"C:\\Windows\\x"},
      {u"Link", Value::binary(utf16leBytes(u"\\Registry\\Machine"), REG_LINK), false, u"\\Registry\\Machine"},
      {u"None", Value::binary(none, REG_NONE), false, u"<** unsupported data format **>"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(key_.setValue(c.name, c.value), ERROR_SUCCESS);
    std::u16string text = u"stale";
    EXPECT_EQ(KesRegQueryValue(key_, c.name, text, c.expand), ERROR_SUCCESS);
    EXPECT_EQ(text, c.text) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
  }

  std::u16string text = u"stale";
  EXPECT_EQ(KesRegQueryValue(key_, u"Missing", text, false), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(text.empty());
}

// Reading a key's values at once answers every name exactly as reading them one by one does: the same
// code, type and bytes, the same text and number through the helpers.
TEST_F(RegistryHelpersTest, ValuesReadAtOnceAnswerAsValueByValueReads) {
  const BYTE binary[] = {0x00, 0xFF, 0x10};
  const std::pair<const char16_t*, Value> stored[] = {
      {u"", Value::string(u"the default")},
      {u"DisplayName", Value::string(u"  Product  ")},
      {u"Empty", Value::string(u"")},
      {u"NoBytes", Value::binary({}, REG_SZ)},
      {u"Where", Value::expandString(u"%SystemRoot%\\app")},
      {u"Blob", Value::binary(binary)},
      {u"Size", Value::dword(1536)},
      {u"Order", Value::dwordBigEndian(0x01020304u)},
      {u"NumberText", Value::string(u"12")},
      {u"Big", Value::qword(5000000000ull)},
      {u"List", Value::multiString({u"a", u"b"})},
      {u"Nothing", Value::binary(binary, REG_NONE)},
  };
  for (const auto& [name, value] : stored) ASSERT_EQ(key_.setValue(name, value), ERROR_SUCCESS);

  KeyValues values;
  ASSERT_EQ(values.read(key_), ERROR_SUCCESS);
  std::vector<std::u16string> asked;
  for (const auto& [name, value] : stored) asked.emplace_back(name);
  // Names match without case; a missing one, and one no value may have, answer as the store does.
  for (const char16_t* other : {u"DISPLAYNAME", u"size", u"Missing"}) asked.emplace_back(other);
  asked.emplace_back(u"Bad\0Name", 8);
  asked.emplace_back(kMaxValueNameLength + 1, u'x');
  for (const std::u16string& name : asked) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    Value one{99, {1}}, all{99, {1}};
    const DWORD oneRc = key_.queryValue(name, one);
    EXPECT_EQ(values.queryValue(name, all), oneRc);
    if (oneRc == ERROR_SUCCESS) {
      EXPECT_EQ(all.type, one.type);
      EXPECT_EQ(all.data, one.data);
    }
    for (const bool expand : {false, true}) {
      std::u16string oneText = u"stale", allText = u"stale";
      EXPECT_EQ(KesRegQueryValue(values, name, allText, expand), KesRegQueryValue(key_, name, oneText, expand));
      EXPECT_EQ(allText, oneText);
    }
    DWORD oneNumber = 7, allNumber = 8;
    EXPECT_EQ(RegReadDword(values, name, allNumber), RegReadDword(key_, name, oneNumber));
    EXPECT_EQ(allNumber, oneNumber);
  }

  // What was read stays as it was when read; a later read sees the change.
  ASSERT_EQ(key_.setValue(u"Size", Value::dword(1)), ERROR_SUCCESS);
  ASSERT_EQ(key_.deleteValue(u"Blob"), ERROR_SUCCESS);
  Value value;
  ASSERT_EQ(values.queryValue(u"Size", value), ERROR_SUCCESS);
  EXPECT_EQ(value.data, Value::dword(1536).data);
  EXPECT_EQ(values.queryValue(u"Blob", value), ERROR_SUCCESS);
  KeyValues again;
  ASSERT_EQ(again.read(key_), ERROR_SUCCESS);
  EXPECT_EQ(again.queryValue(u"Blob", value), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryHelpersTest, ValuesReadAtOnceFailAsAValueReadWould) {
  Key product, readOnly, enumerateOnly;
  ASSERT_EQ(key_.createKey(u"Product", KEY_ALL_ACCESS, product), ERROR_SUCCESS);
  ASSERT_EQ(product.setString(u"DisplayName", u"x"), ERROR_SUCCESS);
  ASSERT_EQ(key_.openKey(u"Product", KEY_READ, readOnly), ERROR_SUCCESS);
  ASSERT_EQ(key_.openKey(u"Product", KEY_ENUMERATE_SUB_KEYS, enumerateOnly), ERROR_SUCCESS);
  KeyValues held;
  ASSERT_EQ(held.read(readOnly), ERROR_SUCCESS);
  ASSERT_EQ(key_.deleteTree(u"Product"), ERROR_SUCCESS);
  Value kept;
  ASSERT_EQ(held.queryValue(u"DisplayName", kept), ERROR_SUCCESS);  // read before the key went
  EXPECT_EQ(kept.data, Value::string(u"x").data);

  struct Case {
    const char* what;
    Key key;
  } cases[] = {
      {"a null handle", Key()},
      {"a key opened without the right to read values", enumerateOnly},
      {"a key deleted before the read", readOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Value one, all;
    const DWORD oneRc = c.key.queryValue(u"DisplayName", one);
    ASSERT_NE(oneRc, ERROR_SUCCESS);
    KeyValues values;
    values = held;  // an earlier read is let go by a failing one
    EXPECT_EQ(values.read(c.key), oneRc);
    EXPECT_EQ(values.queryValue(u"DisplayName", all), ERROR_INVALID_HANDLE);
  }
}

TEST_F(RegistryHelpersTest, WritersAndReadersRoundTrip) {
  ASSERT_EQ(RegWriteDword(key_, u"D", 7), ERROR_SUCCESS);
  ASSERT_EQ(RegWriteString(key_, u"S", u"text"), ERROR_SUCCESS);
  ASSERT_EQ(RegWriteString(key_, u"E", u"%TEMP%", REG_EXPAND_SZ), ERROR_SUCCESS);
  EXPECT_EQ(RegWriteString(key_, u"X", u"text", REG_BINARY), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(RegWriteStringList(key_, u"L", {u"a", u"b c"}), ERROR_SUCCESS);
  ASSERT_EQ(RegWriteStringList(key_, u"Empty", {}), ERROR_SUCCESS);
  // An empty item would end the list early on reading: refused, and the stored list stays.
  EXPECT_EQ(RegWriteStringList(key_, u"L", {u"a", u"", u"c"}), ERROR_INVALID_PARAMETER);

  DWORD number = 99;
  EXPECT_EQ(RegReadDword(key_, u"D", number), ERROR_SUCCESS);
  EXPECT_EQ(number, 7u);
  EXPECT_EQ(RegReadDword(key_, u"S", number), ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(number, 0u);

  Value stored;
  ASSERT_EQ(key_.queryValue(u"E", stored), ERROR_SUCCESS);
  EXPECT_EQ(stored, Value::expandString(u"%TEMP%"));
  ASSERT_EQ(key_.queryValue(u"Empty", stored), ERROR_SUCCESS);
  EXPECT_EQ(stored.data, std::vector<BYTE>(4, 0));

  std::vector<std::u16string> items = {u"stale"};
  EXPECT_EQ(RegReadStringList(key_, u"L", items), ERROR_SUCCESS);
  EXPECT_EQ(items, (std::vector<std::u16string>{u"a", u"b c"}));
  EXPECT_EQ(RegReadStringList(key_, u"Empty", items), ERROR_SUCCESS);
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(RegReadStringList(key_, u"S", items), ERROR_SUCCESS);
  EXPECT_EQ(items, std::vector<std::u16string>{u"text"});
  EXPECT_EQ(RegReadStringList(key_, u"Missing", items), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(items.empty());
}

TEST_F(RegistryHelpersTest, VariablesComeFromTheRegistryWellKnownFoldersThenTheProcess) {
  ScopedEnv process("KES_HELPERS_ONLY_IN_PROCESS", "from the process");
  ScopedEnv twice("KES_HELPERS_TWICE", "%SystemRoot%");
  SetUserVariable(u"TEMP", Value::expandString(u"%USERPROFILE%\\Local Settings\\Temp"));
  SetUserVariable(u"Path", Value::string(u"C:\\Tools"));
  SetUserVariable(u"Loop", Value::expandString(u"<%Loop%>"));

  struct Case {
    const char16_t* text;
    const char16_t* expanded;
  } cases[] = {
      {u"%SystemRoot%\\system32", u"C:\\Windows\\system32"},
      {u"%WINDIR%", u"C:\\Windows"},
      {u"%SystemDrive%", u"C:"},
      {u"%ProgramFiles%", u"C:\\Program Files"},
      {u"%CommonProgramFiles%", u"C:\\Program Files\\Common Files"},
      {u"%ALLUSERSPROFILE%\\Application Data", u"C:\\Documents and Settings\\All Users\\Application Data"},
      {u"%APPDATA%\\Kestrava", u"C:\\Documents and Settings\\alice\\Application Data\\Kestrava"},
      {u"%USERNAME%@%COMPUTERNAME%", u"alice@TESTHOST"},
      // the user's variable wins over the system's, and is expanded where it is stored as REG_EXPAND_SZ
      {u"%TEMP%", u"C:\\Documents and Settings\\alice\\Local Settings\\Temp"},
      {u"%ComSpec%", u"C:\\Windows\\system32\\cmd.exe"},
      {u"%Path%", u"C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem;C:\\Tools"},
      {u"%kes_helpers_only_in_process%", u"from the process"},
      // a value is put in as it is: no second expansion
      {u"%KES_HELPERS_TWICE%", u"%SystemRoot%"},
      {u"%NoSuchVariable%\\x", u"%NoSuchVariable%\\x"},
      {u"100% sure", u"100% sure"},
      {u"%%SystemRoot%", u"%C:\\Windows"},
      {u"%NoSuch%SystemRoot%", u"%NoSuchC:\\Windows"},
      {u"%", u"%"},
      {u"", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(expandEnvironmentStrings(c.text), c.expanded);

  // Values naming each other end the chain, whatever depth they reach.
  const std::optional<std::u16string> loop = environmentVariable(u"Loop");
  ASSERT_TRUE(loop);
  EXPECT_TRUE(loop->starts_with(u"<<<")) << std::string(loop->begin(), loop->end());
  EXPECT_FALSE(environmentVariable(u""));
  EXPECT_FALSE(environmentVariable(u"NoSuchVariable"));
}

// A user writes their own variables: each naming the one before a hundred times would multiply it at every
// level. The expansion ends within bounds, and what it gives stays within any program's reach.
TEST_F(RegistryHelpersTest, VariablesNamingEachOtherManyTimesOverEndWithinBounds) {
  const auto nameOf = [](int i) { return u"KES_CHAIN" + std::u16string(1, static_cast<char16_t>(u'0' + i)); };
  SetUserVariable(nameOf(0), Value::string(std::u16string(1000, u'x')));
  for (int i = 1; i < 8; ++i) {
    std::u16string value;
    for (int k = 0; k < 100; ++k) value += u"%" + nameOf(i - 1) + u"%";
    SetUserVariable(nameOf(i), Value::expandString(value));
  }
  EXPECT_EQ(expandEnvironmentStrings(u"%KES_CHAIN0%"), std::u16string(1000, u'x'));
  std::u16string asWritten;
  for (int k = 0; k < 100; ++k) asWritten += u"%KES_CHAIN0%";
  EXPECT_EQ(expandEnvironmentStrings(u"%KES_CHAIN1%"), asWritten) << "past the reach";
  for (int i = 2; i < 8; ++i) EXPECT_LE(expandEnvironmentStrings(u"%" + nameOf(i) + u"%").size(), 32767u) << i;
  EXPECT_EQ(expandEnvironmentStrings(u"%KES_CHAIN0%;%KES_CHAIN0%"), std::u16string(1000, u'x') + u";" + std::u16string(1000, u'x'));
}

TEST_F(RegistryHelpersTest, TheMachinesFoldersFollowItsRegistry) {
  Key nt;
  ASSERT_EQ(reg_.createKey(Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", KEY_ALL_ACCESS, nt),
            ERROR_SUCCESS);
  ASSERT_EQ(nt.setString(u"SystemRoot", u"D:\\WINNT"), ERROR_SUCCESS);
  Key profiles;
  ASSERT_EQ(reg_.createKey(Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
                           KEY_ALL_ACCESS, profiles),
            ERROR_SUCCESS);
  ASSERT_EQ(profiles.setExpandString(u"ProfilesDirectory", u"%SystemDrive%\\Users"), ERROR_SUCCESS);

  EXPECT_EQ(expandEnvironmentStrings(u"%SystemRoot%|%APPDATA%"), u"D:\\WINNT|C:\\Users\\alice\\Application Data");
}

TEST_F(RegistryHelpersTest, AnotherComputersValueExpandsWithThatComputersEnvironment) {
  ScopedEnv process("KES_HELPERS_ONLY_HERE", "this host");
  ASSERT_TRUE(kes::fs::machineRoot(u"OTHER"));
  Registry other;
  ASSERT_EQ(Registry::open(other, u"OTHER"), ERROR_SUCCESS);
  constexpr std::u16string_view kSystemEnvironment =
      u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
  const std::u16string_view text =
      u"%KES_DATA%|%COMPUTERNAME%|%KES_HELPERS_ONLY_HERE%|%SystemRoot%|%APPDATA%|%KES_MINE%";
  struct Case {
    const char* computer;
    Registry* registry;
    const char16_t* data;
    const char16_t* expanded;
  } cases[] = {
      {"this computer", &reg_, u"C:\\Here",
       u"C:\\Here|TESTHOST|this host|C:\\Windows|C:\\Documents and Settings\\alice\\Application Data|%KES_MINE%"},
      {"another computer", &other, u"E:\\There",
       u"E:\\There|OTHER|%KES_HELPERS_ONLY_HERE%|C:\\Windows|C:\\Documents and Settings\\alice\\Application "
       u"Data|mine there"},
  };
  // The caller's own variables on the other computer.
  std::u16string sid;
  ASSERT_EQ(kes::accounts::currentUserHive(sid), ERROR_SUCCESS);
  Key mine;
  ASSERT_EQ(other.createKey(Hive::Users, sid + u"\\Environment", KEY_ALL_ACCESS, mine), ERROR_SUCCESS);
  ASSERT_EQ(mine.setString(u"KES_MINE", u"mine there"), ERROR_SUCCESS);
  for (const Case& c : cases) {
    Key environment, key;
    ASSERT_EQ(c.registry->createKey(Hive::LocalMachine, kSystemEnvironment, KEY_ALL_ACCESS, environment),
              ERROR_SUCCESS);
    ASSERT_EQ(environment.setString(u"KES_DATA", c.data), ERROR_SUCCESS);
    ASSERT_EQ(c.registry->createKey(Hive::LocalMachine, u"Software\\Test", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    ASSERT_EQ(key.setValue(u"Where", Value::expandString(text)), ERROR_SUCCESS);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.computer);
    Key key;
    ASSERT_EQ(c.registry->openKey(Hive::LocalMachine, u"Software\\Test", KEY_READ, key), ERROR_SUCCESS);
    std::u16string expanded;
    EXPECT_EQ(KesRegQueryValue(key, u"Where", expanded, true), ERROR_SUCCESS);
    EXPECT_EQ(expanded, c.expanded);
  }

  // A renamed computer answers with the name its registry holds.
  Key name;
  ASSERT_EQ(other.createKey(Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName",
                            KEY_ALL_ACCESS, name),
            ERROR_SUCCESS);
  ASSERT_EQ(name.setString(u"ComputerName", u"RENAMED"), ERROR_SUCCESS);
  EXPECT_EQ(expandEnvironmentStrings(other, u"%COMPUTERNAME%"), u"RENAMED");
}

TEST_F(RegistryHelpersTest, NamesTypesAndTheDefaultValue) {
  Key sub;
  ASSERT_EQ(key_.createKey(u"Zeta", KEY_ALL_ACCESS, sub), ERROR_SUCCESS);
  ASSERT_EQ(key_.createKey(u"alpha", KEY_ALL_ACCESS, sub), ERROR_SUCCESS);
  ASSERT_EQ(key_.setValue(u"Second", Value::dword(2)), ERROR_SUCCESS);
  ASSERT_EQ(key_.setValue(u"First", Value::string(u"one")), ERROR_SUCCESS);
  std::vector<std::u16string> names;
  ASSERT_EQ(RegEnumSubKeyNames(key_, names), ERROR_SUCCESS);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"alpha", u"Zeta"}));
  ASSERT_EQ(RegEnumValueNames(key_, names), ERROR_SUCCESS);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Second", u"First"}));

  DWORD type = 0;
  std::u16string text = u"stale";
  ASSERT_EQ(RegReadDefaultValueText(key_, type, text), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_NONE));
  EXPECT_EQ(text, u"");
  ASSERT_EQ(key_.setValue(u"", Value::expandString(u"%SystemRoot%")), ERROR_SUCCESS);
  ASSERT_EQ(RegEnumValueNames(key_, names), ERROR_SUCCESS);
  EXPECT_EQ(names.size(), 2u);
  ASSERT_EQ(RegReadDefaultValueText(key_, type, text), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(text, u"%SystemRoot%");
  EXPECT_EQ(RegQueryValueType(key_, u"Second", type), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(RegQueryValueType(key_, u"Missing", type), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
