#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "platform/fs/root.h"
#include "platform/accounts/token.h"
#include "platform/machine/clock.h"
#include "platform/machine/machine.h"
#include "platform/network/adapters.h"
#include "platform/registry/registry.h"
#include "platform/registry/regfile.h"
#include "platform/registry/store.h"
#include "platform/sync/readingscope.h"
#include "platform/tests/outside_connection.h"
#include "platform/testing/temp_root.h"
#include "platform/text/utf.h"

using namespace kes::registry;
using kes::testing::ScopedEnv;

namespace {

std::vector<BYTE> bytes(std::initializer_list<int> list) {
  std::vector<BYTE> out;
  for (int b : list) out.push_back(static_cast<BYTE>(b));
  return out;
}

class RegistryTest : public kes::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    ASSERT_EQ(Registry::open(reg_), ERROR_SUCCESS);
    ASSERT_EQ(reg_.createKey(Hive::LocalMachine, u"Software\\Test", KEY_ALL_ACCESS, key_), ERROR_SUCCESS);
  }

  ScopedEnv computer_{"KESTRAVA_COMPUTERNAME", "TESTHOST"};
  ScopedEnv user_{"KESTRAVA_USER", "alice"};
  Registry reg_;
  Key key_;
};

}  // namespace

TEST_F(RegistryTest, TypedValuesKeepWindowsByteImages) {
  struct Case {
    const char16_t* name;
    std::function<DWORD(const Key&)> set;
    DWORD type;
    std::vector<BYTE> image;
  } cases[] = {
      {u"Sz", [](const Key& k) { return k.setString(u"Sz", u"Aé😀"); }, REG_SZ,
       bytes({'A', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0})},
      {u"Expand", [](const Key& k) { return k.setExpandString(u"Expand", u"%x%"); }, REG_EXPAND_SZ,
       bytes({'%', 0, 'x', 0, '%', 0, 0, 0})},
      {u"Dword", [](const Key& k) { return k.setDword(u"Dword", 0x0A0B0C0D); }, REG_DWORD,
       bytes({0x0D, 0x0C, 0x0B, 0x0A})},
      {u"BigEndian", [](const Key& k) { return k.setValue(u"BigEndian", Value::dwordBigEndian(0x0A0B0C0D)); },
       REG_DWORD_BIG_ENDIAN, bytes({0x0A, 0x0B, 0x0C, 0x0D})},
      {u"Qword", [](const Key& k) { return k.setQword(u"Qword", 0x0102030405060708ULL); }, REG_QWORD,
       bytes({8, 7, 6, 5, 4, 3, 2, 1})},
      {u"Multi", [](const Key& k) { return k.setMultiString(u"Multi", {u"a", u"bc"}); }, REG_MULTI_SZ,
       bytes({'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0})},
      {u"EmptyMulti", [](const Key& k) { return k.setMultiString(u"EmptyMulti", {}); }, REG_MULTI_SZ,
       bytes({0, 0, 0, 0})},
      {u"Binary", [](const Key& k) { return k.setBinary(u"Binary", bytes({0, 1, 0xFF})); }, REG_BINARY,
       bytes({0, 1, 0xFF})},
      {u"None", [](const Key& k) { return k.setValue(u"None", REG_NONE, {}); }, REG_NONE, {}},
  };
  for (const auto& c : cases) {
    const std::string name = kes::text::toUtf8(c.name);
    ASSERT_EQ(c.set(key_), ERROR_SUCCESS) << name;
    Value v;
    ASSERT_EQ(key_.queryValue(c.name, v), ERROR_SUCCESS) << name;
    EXPECT_EQ(v.type, c.type) << name;
    EXPECT_EQ(v.data, c.image) << name;
  }

  std::u16string s;
  DWORD d = 0;
  ULONGLONG q = 0;
  std::vector<std::u16string> multi;
  std::vector<BYTE> bin;
  EXPECT_EQ(key_.getString(u"Sz", s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"Aé😀");
  EXPECT_EQ(key_.getString(u"Expand", s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"%x%");  // kept unexpanded
  EXPECT_EQ(key_.getDword(u"Dword", d), ERROR_SUCCESS);
  EXPECT_EQ(d, 0x0A0B0C0Du);
  EXPECT_EQ(key_.getDword(u"BigEndian", d), ERROR_SUCCESS);
  EXPECT_EQ(d, 0x0A0B0C0Du);
  EXPECT_EQ(key_.getQword(u"Qword", q), ERROR_SUCCESS);
  EXPECT_EQ(q, 0x0102030405060708ULL);
  EXPECT_EQ(key_.getMultiString(u"Multi", multi), ERROR_SUCCESS);
  EXPECT_EQ(multi, (std::vector<std::u16string>{u"a", u"bc"}));
  EXPECT_EQ(key_.getMultiString(u"EmptyMulti", multi), ERROR_SUCCESS);
  EXPECT_TRUE(multi.empty());
  EXPECT_EQ(key_.getBinary(u"Binary", bin), ERROR_SUCCESS);
  EXPECT_EQ(bin, bytes({0, 1, 0xFF}));
  EXPECT_EQ(key_.getBinary(u"None", bin), ERROR_SUCCESS);
  EXPECT_TRUE(bin.empty());
}

TEST_F(RegistryTest, TypedReadsRefuseOtherTypesAndBadImages) {
  key_.setString(u"S", u"text");
  key_.setDword(u"D", 7);
  std::u16string s;
  DWORD d;
  ULONGLONG q;
  EXPECT_EQ(key_.getDword(u"S", d), ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(key_.getString(u"D", s), ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(key_.getQword(u"D", q), ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(key_.getDword(u"Missing", d), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key_.readDword(u"S", 42), 42u);
  EXPECT_EQ(key_.readDword(u"D", 42), 7u);
  EXPECT_EQ(key_.readString(u"Missing", u"fallback"), u"fallback");

  EXPECT_EQ(key_.setValue(u"Bad", REG_DWORD, bytes({1, 2, 3})), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(key_.setValue(u"Bad", REG_QWORD, bytes({1, 2, 3, 4})), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(key_.setMultiString(u"Bad", {u"a", u""}), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(key_.setMultiString(u"Bad", {std::u16string(u"a\0b", 3)}), ERROR_INVALID_PARAMETER);
  Value v;
  EXPECT_EQ(key_.queryValue(u"Bad", v), ERROR_FILE_NOT_FOUND);

  // Text written by others without its terminator still reads.
  key_.setValue(u"Raw", REG_SZ, bytes({'h', 0, 'i', 0}));
  EXPECT_EQ(key_.getString(u"Raw", s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"hi");
}

TEST_F(RegistryTest, NamesMatchWithoutCaseAndKeepTheirCase) {
  Key k;
  bool created = false;
  ASSERT_EQ(key_.createKey(u"Ärger\\Sub", KEY_ALL_ACCESS, k, &created), ERROR_SUCCESS);
  EXPECT_TRUE(created);
  ASSERT_EQ(key_.createKey(u"äRGER\\sub", KEY_ALL_ACCESS, k, &created), ERROR_SUCCESS);
  EXPECT_FALSE(created);
  std::u16string path;
  ASSERT_EQ(k.path(path), ERROR_SUCCESS);
  EXPECT_EQ(path, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Ärger\\Sub");  // SOFTWARE comes from the base registry
  ASSERT_EQ(reg_.openKey(Hive::LocalMachine, u"SOFTWARE\\test\\ÄRGER\\SUB", KEY_READ, k), ERROR_SUCCESS);

  key_.setDword(u"MixedCase", 1);
  key_.setDword(u"MIXEDCASE", 2);
  DWORD d = 0;
  EXPECT_EQ(key_.getDword(u"mixedcase", d), ERROR_SUCCESS);
  EXPECT_EQ(d, 2u);
  std::u16string name;
  ASSERT_EQ(key_.enumValue(0, name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"MixedCase");
  EXPECT_EQ(key_.enumValue(1, name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(key_.deleteValue(u"MIXEDcase"), ERROR_SUCCESS);
  EXPECT_EQ(key_.deleteValue(u"MixedCase"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, AValueIsFoundByItsFoldedNameByEveryWayOfReadingIt) {
  // ASCII folds letter by letter and nothing else: the signs beside the letters stay. The rest goes through
  // the full case map, which may fold a name onto an ASCII one (KELVIN SIGN to k) or keep two apart
  // (final sigma).
  struct Case {
    std::u16string_view stored, asked;
    bool found;
  };
  const Case cases[] = {
      {u"DisplayName", u"dISPLAYnAME", true},
      {u"DisplayName", u"DisplayNam", false},
      {u"DisplayName", u"DisplayNames", false},
      {u"@[", u"@[", true},
      {u"@", u"`", false},
      {u"[", u"{", false},
      {u"Ärger", u"äRGER", true},
      {u"abÄ", u"ABä", true},
      {u"abÄ", u"ABa", false},
      {u"ab", u"ABä", false},
      {u"\u212Aey", u"KEY", true},
      {u"key", u"\u212AEY", true},
      {u"ΣΑΣ", u"σασ", true},
      {u"ΣΑΣ", u"σας", false},
      {u"x\U0001F600", u"X\U0001F600", true},
      {u"", u"", true},
      {u"a", u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kes::text::toUtf8(c.stored) + " asked as " + kes::text::toUtf8(c.asked));
    ASSERT_EQ(key_.deleteTree(), ERROR_SUCCESS);
    ASSERT_EQ(key_.setDword(c.stored, 7), ERROR_SUCCESS);
    const DWORD expected = c.found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    Value value;
    EXPECT_EQ(key_.queryValue(c.asked, value), expected) << "one value";
    KeyValues values;
    ASSERT_EQ(values.read(key_), ERROR_SUCCESS);
    EXPECT_EQ(values.queryValue(c.asked, value), expected) << "all values at once";
    kes::sync::ReadingScope scope;
    EXPECT_EQ(key_.queryValue(c.asked, value), expected) << "in a reading scope";
  }
}

TEST_F(RegistryTest, SubKeysOpenedAtOnceAreThoseOpenKeyGives) {
  for (const char16_t* name : {u"b", u"A", u"_x", u"C"}) {
    Key k;
    ASSERT_EQ(key_.createKey(name, KEY_ALL_ACCESS, k), ERROR_SUCCESS);
    ASSERT_EQ(k.setString(u"own", name), ERROR_SUCCESS);
  }
  std::vector<std::pair<std::u16string, Key>> subKeys;
  ASSERT_EQ(key_.openSubKeys(KEY_READ, subKeys), ERROR_SUCCESS);
  std::vector<std::u16string> names;
  for (const auto& [name, sub] : subKeys) {
    names.push_back(name);
    EXPECT_EQ(sub.readString(u"own"), name);
    std::u16string path;
    ASSERT_EQ(sub.path(path), ERROR_SUCCESS);
    EXPECT_EQ(path, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\" + name);
    EXPECT_EQ(sub.setString(u"own", u"changed"), ERROR_ACCESS_DENIED) << "opened for reading only";
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"_x", u"A", u"b", u"C"}));

  Key valuesOnly, gone;
  ASSERT_EQ(key_.openKey(u"", KEY_QUERY_VALUE, valuesOnly), ERROR_SUCCESS);
  EXPECT_EQ(valuesOnly.openSubKeys(KEY_READ, subKeys), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(subKeys.empty());
  ASSERT_EQ(key_.createKey(u"Gone", KEY_ALL_ACCESS, gone), ERROR_SUCCESS);
  ASSERT_EQ(key_.deleteKey(u"Gone"), ERROR_SUCCESS);
  EXPECT_EQ(gone.openSubKeys(KEY_READ, subKeys), ERROR_KEY_DELETED);
  EXPECT_EQ(Key().openSubKeys(KEY_READ, subKeys), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, EnumerationOrderEndAndInfo) {
  Key k;
  for (const char16_t* name : {u"b", u"A", u"_x", u"C"}) key_.createKey(name, KEY_READ, k);
  std::vector<std::u16string> keys;
  std::u16string name;
  DWORD i = 0;
  for (; key_.enumKey(i, name) == ERROR_SUCCESS; ++i) keys.push_back(name);
  EXPECT_EQ(key_.enumKey(i, name), ERROR_NO_MORE_ITEMS);
  // Folded to lower case as _wcsicmp does, so '_' sorts before the letters.
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"_x", u"A", u"b", u"C"}));

  key_.setDword(u"z", 1);
  key_.setString(u"a", u"x");
  key_.setDword(u"m", 3);
  key_.setDword(u"a", 2);  // overwriting keeps its place
  std::vector<std::u16string> values;
  Value v;
  for (i = 0; key_.enumValue(i, name, &v) == ERROR_SUCCESS; ++i) values.push_back(name);
  EXPECT_EQ(values, (std::vector<std::u16string>{u"z", u"a", u"m"}));
  EXPECT_EQ(key_.enumValue(3, name), ERROR_NO_MORE_ITEMS);

  KeyInfo info;
  ASSERT_EQ(key_.queryInfo(info), ERROR_SUCCESS);
  EXPECT_EQ(info.subKeys, 4u);
  EXPECT_EQ(info.maxSubKeyLength, 2u);
  EXPECT_EQ(info.values, 3u);
  EXPECT_EQ(info.maxValueNameLength, 1u);
  EXPECT_EQ(info.maxValueLength, 4u);
  EXPECT_GT(info.lastWriteTime, 116444736000000000ULL);  // after 1970 as a FILETIME
}

TEST_F(RegistryTest, SizedQueryReportsMoreData) {
  key_.setString(u"S", u"hello");
  DWORD type = 0, size = 0;
  EXPECT_EQ(key_.queryValue(u"S", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 12u);

  BYTE buf[16] = {};
  size = 4;
  type = 0;
  EXPECT_EQ(key_.queryValue(u"S", &type, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(type, REG_SZ);
  size = sizeof buf;
  EXPECT_EQ(key_.queryValue(u"S", nullptr, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(std::vector<BYTE>(buf, buf + size), Value::string(u"hello").data);
  EXPECT_EQ(key_.queryValue(u"S", nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(key_.queryValue(u"Missing", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, DeleteKeyNeedsNoSubKeysDeleteTreeTakesAll) {
  Key c;
  ASSERT_EQ(key_.createKey(u"A\\B\\C", KEY_ALL_ACCESS, c), ERROR_SUCCESS);
  c.setDword(u"v", 1);
  EXPECT_EQ(key_.deleteKey(u"A"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(key_.deleteKey(u"A\\B\\C"), ERROR_SUCCESS);
  EXPECT_EQ(key_.deleteKey(u"A\\B\\C"), ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(key_.createKey(u"A\\B\\C", KEY_ALL_ACCESS, c), ERROR_SUCCESS);
  EXPECT_EQ(key_.deleteTree(u"a"), ERROR_SUCCESS);
  Key k;
  EXPECT_EQ(key_.openKey(u"A", KEY_READ, k), ERROR_FILE_NOT_FOUND);

  // "" empties the key itself but keeps it.
  key_.createKey(u"X\\Y", KEY_READ, k);
  key_.setDword(u"v", 1);
  EXPECT_EQ(key_.deleteTree(), ERROR_SUCCESS);
  KeyInfo info;
  ASSERT_EQ(key_.queryInfo(info), ERROR_SUCCESS);
  EXPECT_EQ(info.subKeys + info.values, 0u);

  // The key itself, with DELETE; never a hive.
  ASSERT_EQ(key_.createKey(u"Leaf", KEY_ALL_ACCESS, k), ERROR_SUCCESS);
  EXPECT_EQ(k.deleteKey(u""), ERROR_SUCCESS);
  Key hklm;
  ASSERT_EQ(reg_.openKey(Hive::LocalMachine, u"", KEY_ALL_ACCESS, hklm), ERROR_SUCCESS);
  EXPECT_EQ(hklm.deleteKey(u""), ERROR_ACCESS_DENIED);

  // Nor a user's hive, named below HKEY_USERS.
  const auto self = kes::accounts::currentToken();
  ASSERT_TRUE(self);
  const std::u16string sid = self->user().text();
  ASSERT_EQ(reg_.createKey(Hive::CurrentUser, u"Software\\Kept", KEY_ALL_ACCESS, k), ERROR_SUCCESS);
  Key users;
  ASSERT_EQ(reg_.openKey(Hive::Users, u"", KEY_ALL_ACCESS, users), ERROR_SUCCESS);
  EXPECT_EQ(users.deleteTree(sid), ERROR_ACCESS_DENIED);
  EXPECT_EQ(users.deleteKey(sid), ERROR_ACCESS_DENIED);
  // Nor every user's hive at once, by emptying HKEY_USERS.
  EXPECT_EQ(users.deleteTree(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(reg_.openKey(Hive::Users, sid + u"\\Software\\Kept", KEY_READ, k), ERROR_SUCCESS);
}

TEST_F(RegistryTest, HandleOfADeletedKeyGivesKeyDeleted) {
  Key k;
  ASSERT_EQ(key_.createKey(u"Gone", KEY_ALL_ACCESS, k), ERROR_SUCCESS);
  ASSERT_EQ(key_.deleteTree(u"Gone"), ERROR_SUCCESS);
  Key again;
  ASSERT_EQ(key_.createKey(u"Gone", KEY_ALL_ACCESS, again), ERROR_SUCCESS);  // a new key, not the old one

  Value v;
  std::u16string name;
  Key sub;
  KeyInfo info;
  EXPECT_EQ(k.setDword(u"v", 1), ERROR_KEY_DELETED);
  EXPECT_EQ(k.queryValue(u"v", v), ERROR_KEY_DELETED);
  EXPECT_EQ(k.enumKey(0, name), ERROR_KEY_DELETED);
  EXPECT_EQ(k.enumValue(0, name), ERROR_KEY_DELETED);
  EXPECT_EQ(k.createKey(u"sub", KEY_ALL_ACCESS, sub), ERROR_KEY_DELETED);
  EXPECT_EQ(k.openKey(u"", KEY_READ, sub), ERROR_KEY_DELETED);
  EXPECT_EQ(k.queryInfo(info), ERROR_KEY_DELETED);
  EXPECT_EQ(k.path(name), ERROR_KEY_DELETED);
}

TEST_F(RegistryTest, AccessMaskIsEnforced) {
  key_.setDword(u"v", 1);
  Key ro;
  ASSERT_EQ(reg_.openKey(Hive::LocalMachine, u"Software\\Test", KEY_READ, ro), ERROR_SUCCESS);
  DWORD d;
  Key k;
  EXPECT_EQ(ro.getDword(u"v", d), ERROR_SUCCESS);
  EXPECT_EQ(ro.setDword(u"v", 2), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ro.deleteValue(u"v"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ro.createKey(u"New", KEY_READ, k), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ro.deleteTree(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ro.deleteKey(u""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(key_.getDword(u"v", d), ERROR_SUCCESS);
  EXPECT_EQ(d, 1u);

  Key wo;
  ASSERT_EQ(reg_.openKey(Hive::LocalMachine, u"Software\\Test", KEY_WRITE, wo), ERROR_SUCCESS);
  std::u16string name;
  EXPECT_EQ(wo.setDword(u"v", 3), ERROR_SUCCESS);
  EXPECT_EQ(wo.getDword(u"v", d), ERROR_ACCESS_DENIED);
  EXPECT_EQ(wo.enumKey(0, name), ERROR_ACCESS_DENIED);
  EXPECT_EQ(wo.deleteKey(u""), ERROR_ACCESS_DENIED);  // KEY_WRITE lacks DELETE

  EXPECT_EQ(Key().getDword(u"v", d), ERROR_INVALID_HANDLE);
  EXPECT_EQ(Registry().openKey(Hive::LocalMachine, u"", KEY_READ, k), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, BadNamesAreRefused) {
  Key k;
  const std::u16string longest(kMaxKeyNameLength, u'k');
  std::u16string deep = u"d";
  for (std::size_t i = 1; i <= kMaxKeyDepth; ++i) deep += u"\\d";
  for (const std::u16string& bad : {std::u16string(u"A\\\\B"), std::u16string(u"\\A"), std::u16string(u"A\\"),
                                    longest + u"k", std::u16string(u"a\0b", 3), deep}) {
    EXPECT_EQ(key_.createKey(bad, KEY_ALL_ACCESS, k), ERROR_INVALID_PARAMETER) << kes::text::toUtf8(bad);
    EXPECT_EQ(key_.openKey(bad, KEY_READ, k), ERROR_INVALID_PARAMETER) << kes::text::toUtf8(bad);
  }
  EXPECT_EQ(key_.createKey(longest, KEY_ALL_ACCESS, k), ERROR_SUCCESS);
  EXPECT_EQ(key_.setDword(std::u16string(u"v\0x", 3), 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(key_.setDword(std::u16string(kMaxValueNameLength + 1, u'v'), 1), ERROR_INVALID_PARAMETER);
  KeyInfo info;
  key_.queryInfo(info);
  EXPECT_EQ(info.subKeys, 1u);
  EXPECT_EQ(info.values, 0u);
}

// Every key can be named by a path from each hive it lies in, so an export reads back: a key is made no deeper
// than a path may go below HKEY_LOCAL_MACHINE or HKEY_USERS, however it is reached.
TEST_F(RegistryTest, NoKeyIsMadeDeeperThanAPathCanName) {
  const auto chain = [](std::size_t names) {
    std::u16string path = u"d";
    for (std::size_t i = 1; i < names; ++i) path += u"\\d";
    return path;
  };
  const auto self = kes::accounts::currentToken();
  ASSERT_TRUE(self);
  const std::u16string sid = self->user().text();
  struct Case {
    Hive hive;
    std::u16string base;  // the key the chain is made below, from the hive
    std::u16string full;  // the same key below its stored top
    Hive top;
    std::size_t names;    // the most the chain may hold
  } cases[] = {
      {Hive::LocalMachine, u"Software\\Test", u"Software\\Test", Hive::LocalMachine, kMaxKeyDepth - 2},
      {Hive::ClassesRoot, u"Deep", u"SOFTWARE\\Classes\\Deep", Hive::LocalMachine, kMaxKeyDepth - 3},
      {Hive::CurrentUser, u"Deep", sid + u"\\Deep", Hive::Users, kMaxKeyDepth - 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kes::text::toUtf8(c.full));
    Key base, deepest, k;
    ASSERT_EQ(reg_.createKey(c.hive, c.base, KEY_ALL_ACCESS, base), ERROR_SUCCESS);
    EXPECT_EQ(base.createKey(u"x\\" + chain(c.names), KEY_ALL_ACCESS, k), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(base.openKey(u"x", KEY_READ, k), ERROR_FILE_NOT_FOUND) << "nothing on the way is left";
    ASSERT_EQ(base.createKey(chain(c.names), KEY_ALL_ACCESS, deepest), ERROR_SUCCESS);
    EXPECT_EQ(deepest.createKey(u"x", KEY_ALL_ACCESS, k), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(deepest.createKey(u"", KEY_ALL_ACCESS, k), ERROR_SUCCESS) << "an existing key opens";
    EXPECT_EQ(reg_.openKey(c.top, c.full + u"\\" + chain(c.names), KEY_READ, k), ERROR_SUCCESS);

    Key top;
    ASSERT_EQ(reg_.openKey(c.top, c.full, KEY_READ, top), ERROR_SUCCESS);
    std::u16string text;
    ASSERT_EQ(exportRegText(top, text), ERROR_SUCCESS);
    std::vector<RegSection> sections;
    RegFileError error;
    EXPECT_EQ(parseRegText(text, sections, &error), ERROR_SUCCESS) << error.message;
    ASSERT_EQ(base.deleteTree(), ERROR_SUCCESS);
  }

  // A .reg file is held to the same depth, its HKEY_CLASSES_ROOT below HKEY_LOCAL_MACHINE\SOFTWARE\Classes.
  RegFileError error;
  const std::u16string header = u"Windows Registry Editor Version 5.00\r\n\r\n";
  EXPECT_EQ(reg_.importRegText(header + u"[HKEY_CLASSES_ROOT\\Deep\\" + chain(kMaxKeyDepth - 2) + u"]\r\n", &error),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(error.line, 3);
  Key k;
  EXPECT_EQ(reg_.openKey(Hive::ClassesRoot, u"Deep\\d", KEY_READ, k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(reg_.importRegText(header + u"[HKEY_CLASSES_ROOT\\Deep\\" + chain(kMaxKeyDepth - 3) + u"]\r\n", &error),
            ERROR_SUCCESS)
      << error.message;
}

TEST_F(RegistryTest, HiveViewsAgreeWithTheirKeys) {
  Key cu, u;
  ASSERT_EQ(reg_.createKey(Hive::CurrentUser, u"Software\\App", KEY_ALL_ACCESS, cu), ERROR_SUCCESS);
  cu.setDword(u"v", 5);
  // HKEY_CURRENT_USER is the hive of the thread's account, named by its SID.
  const auto alice = kes::accounts::currentToken();
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->name(), u"alice");
  const std::u16string aliceSid = alice->user().text();
  ASSERT_EQ(reg_.openKey(Hive::Users, aliceSid + u"\\Software\\App", KEY_READ, u), ERROR_SUCCESS);
  EXPECT_EQ(u.readDword(u"v", 0), 5u);
  std::u16string path;
  cu.path(path);
  EXPECT_EQ(path, u"HKEY_CURRENT_USER\\Software\\App");
  u.path(path);
  EXPECT_EQ(path, u"HKEY_USERS\\" + aliceSid + u"\\Software\\App");

  Key cr, lm;
  ASSERT_EQ(reg_.createKey(Hive::ClassesRoot, u".txt", KEY_ALL_ACCESS, cr), ERROR_SUCCESS);
  cr.setString(u"", u"txtfile");
  ASSERT_EQ(reg_.openKey(Hive::LocalMachine, u"Software\\Classes\\.TXT", KEY_READ, lm), ERROR_SUCCESS);
  EXPECT_EQ(lm.readString(u""), u"txtfile");

  // A domain the directory does not know: the process runs as a local account of the name.
  ScopedEnv domainUser("KESTRAVA_USER", "CORP\\bob");
  ASSERT_EQ(reg_.createKey(Hive::CurrentUser, u"Software", KEY_ALL_ACCESS, cu), ERROR_SUCCESS);
  const auto bob = kes::accounts::currentToken();
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->name(), u"bob");
  EXPECT_EQ(reg_.openKey(Hive::Users, bob->user().text() + u"\\Software", KEY_READ, u), ERROR_SUCCESS);

  ScopedEnv noAccount("KESTRAVA_USER", "CORP\\");
  EXPECT_EQ(reg_.createKey(Hive::CurrentUser, u"Software", KEY_ALL_ACCESS, cu), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, ValueSurvivesClosingAndReopeningTheStore) {
  key_.setString(u"Kept", u"yes");
  key_ = Key();
  const auto file = reg_.file();
  reg_ = Registry();
  EXPECT_EQ(file, root_ / "hosts/TESTHOST/registry.db");

  Key k;
  ASSERT_EQ(openKey(Hive::LocalMachine, u"Software\\Test", KEY_READ, k), ERROR_SUCCESS);
  EXPECT_EQ(k.readString(u"Kept"), u"yes");
}

TEST_F(RegistryTest, EachComputerHasItsOwnStore) {
  Registry other;
  EXPECT_EQ(Registry::open(other, u"PC9"), ERROR_BAD_NETPATH);
  kes::fs::machineRoot(u"PC1");
  ASSERT_EQ(Registry::open(other, u"pc1"), ERROR_SUCCESS);
  EXPECT_EQ(other.file(), root_ / "hosts/PC1/registry.db");
  Key k;
  EXPECT_EQ(other.openKey(Hive::LocalMachine, u"Software\\Test", KEY_READ, k), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ReadOnlyStoreRefusesWrites) {
  key_.setDword(u"v", 1);
  Registry ro;
  ASSERT_EQ(Registry::open(ro, {}, Registry::Mode::ReadOnly), ERROR_SUCCESS);
  EXPECT_TRUE(ro.readOnly());
  Key k;
  ASSERT_EQ(ro.openKey(Hive::LocalMachine, u"Software\\Test", KEY_READ, k), ERROR_SUCCESS);
  EXPECT_EQ(k.readDword(u"v", 0), 1u);
  std::vector<std::pair<std::u16string, Key>> subKeys;
  EXPECT_EQ(k.openSubKeys(KEY_WRITE, subKeys), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ro.openKey(Hive::LocalMachine, u"Software\\Test", KEY_WRITE, k), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ro.createKey(Hive::LocalMachine, u"Software\\New", KEY_READ, k), ERROR_ACCESS_DENIED);
  RegFileError error;
  EXPECT_EQ(ro.importRegText(u"Windows Registry Editor Version 5.00\r\n", &error), ERROR_ACCESS_DENIED);
  EXPECT_EQ(error.code, ERROR_ACCESS_DENIED);

  kes::fs::machineRoot(u"PC1");
  EXPECT_EQ(Registry::open(ro, u"PC1", Registry::Mode::ReadOnly), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, DamagedStoreFileIsReportedNotTrusted) {
  kes::fs::machineRoot(u"PC1");
  const auto dir = root_ / "hosts/PC1";
  std::ofstream(dir / "registry.db") << "this is not a database, just some text that is long enough";
  Registry r;
  EXPECT_EQ(Registry::open(r, u"PC1"), ERROR_REGISTRY_CORRUPT);
  EXPECT_FALSE(r);

  kes::fs::machineRoot(u"PC2");
  std::filesystem::create_directory(root_ / "hosts/PC2/registry.db");
  EXPECT_NE(Registry::open(r, u"PC2"), ERROR_SUCCESS);
}

// A damaged file whose keys are each other's parents: naming a key walks up no further than it can, and
// emptying one walks down no further.
TEST_F(RegistryTest, KeysThatAreEachOthersParentsEndTheWalks) {
  Key b;
  ASSERT_EQ(createKey(Hive::LocalMachine, u"Software\\Test\\A\\B", KEY_ALL_ACCESS, b), ERROR_SUCCESS);
  ASSERT_EQ(b.setDword(u"v", 1), ERROR_SUCCESS);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root_ / "hosts/TESTHOST/registry.db").c_str(), &db), SQLITE_OK);
  // B, made last, becomes its own parent's parent.
  const int changed = sqlite3_exec(db,
                                   "UPDATE keys SET parent = (SELECT max(id) FROM keys)"
                                   " WHERE id = (SELECT parent FROM keys WHERE id = (SELECT max(id) FROM keys))",
                                   nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ASSERT_EQ(changed, SQLITE_OK);
  std::u16string path;
  EXPECT_EQ(b.path(path), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(b.deleteTree(), ERROR_SUCCESS);
  EXPECT_EQ(b.readDword(u"v", 0), 0u);
}

TEST_F(RegistryTest, ThreadsShareOneStore) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      Key k;
      ASSERT_EQ(createKey(Hive::LocalMachine, u"Software\\Threads", KEY_ALL_ACCESS, k), ERROR_SUCCESS);
      for (int i = 0; i < 50; ++i)
        ASSERT_EQ(k.setDword(kes::text::toUtf16("t" + std::to_string(t) + "_" + std::to_string(i)), i), ERROR_SUCCESS);
    });
  }
  for (auto& th : threads) th.join();
  Key k;
  KeyInfo info;
  ASSERT_EQ(openKey(Hive::LocalMachine, u"Software\\Threads", KEY_READ, k), ERROR_SUCCESS);
  ASSERT_EQ(k.queryInfo(info), ERROR_SUCCESS);
  EXPECT_EQ(info.values, 200u);
}

TEST_F(RegistryTest, TwoProcessesWriteOneStore) {
  constexpr int kPerProcess = 200;
  key_ = Key();
  reg_ = Registry();
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = ::fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      Key k;
      bool ok = createKey(Hive::LocalMachine, u"Software\\Shared", KEY_ALL_ACCESS, k) == ERROR_SUCCESS;
      for (int i = 0; ok && i < kPerProcess; ++i)
        ok = k.setDword(kes::text::toUtf16("p" + std::to_string(p) + "_" + std::to_string(i)), i) == ERROR_SUCCESS;
      ::_exit(ok ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Key k;
  ASSERT_EQ(openKey(Hive::LocalMachine, u"Software\\Shared", KEY_READ, k), ERROR_SUCCESS);
  KeyInfo info;
  ASSERT_EQ(k.queryInfo(info), ERROR_SUCCESS);
  EXPECT_EQ(info.values, 2u * kPerProcess);
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kPerProcess; ++i)
      EXPECT_EQ(k.readDword(kes::text::toUtf16("p" + std::to_string(p) + "_" + std::to_string(i)), 9999), DWORD(i));
}

// Reads in a reading scope share one transaction: they see this thread's writes, another thread's and another
// connection's at once, even on a clock that stands still, and nothing is held after the scope.
TEST_F(RegistryTest, AReadingScopeSharesOneTransactionAndHoldsNothingAfterIt) {
  ASSERT_EQ(key_.setString(u"v", u"1"), ERROR_SUCCESS);
  {
    const kes::machine::ScopedClock frozen(std::make_shared<kes::machine::ManualClock>());
    kes::sync::ReadingScope scope;
    EXPECT_EQ(key_.readString(u"v"), u"1");
    EXPECT_FALSE(kes::testing::noSnapshotHeld(reg_.file())) << "the scope's reads share one open transaction";
    std::u16string missing;
    EXPECT_EQ(key_.getString(u"none", missing), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key_.readString(u"v"), u"1") << "a failed read leaves the shared transaction usable";

    DWORD otherThread = ERROR_GEN_FAILURE;
    std::thread([&] { otherThread = key_.setString(u"v", u"2"); }).join();
    EXPECT_EQ(otherThread, ERROR_SUCCESS) << "another thread's write takes the connection from the scope";
    EXPECT_EQ(key_.readString(u"v"), u"2");

    // "3" as the store keeps a string, for the value whose folded name is "v".
    ASSERT_EQ(kes::testing::changeOutside(reg_.file(), "UPDATE vals SET data = X'33000000' WHERE fold = X'0076'"), 1);
    EXPECT_EQ(key_.readString(u"v"), u"3") << "another connection's commit ends the snapshot held";

    ASSERT_EQ(key_.setString(u"v", u"4"), ERROR_SUCCESS);
    EXPECT_EQ(key_.readString(u"v"), u"4");
  }
  EXPECT_TRUE(kes::testing::noSnapshotHeld(reg_.file())) << "the scope's transaction ends with it";
}

// A scope's snapshot goes once it has been held for its time on the process's clock: the next read begins
// another, from after all the log holds, which then no longer keeps the log from being folded into the file.
TEST_F(RegistryTest, AReadingScopesSnapshotIsHeldForItsTimeOnTheProcessClock) {
  const auto clock = std::make_shared<kes::machine::ManualClock>();
  const kes::machine::ScopedClock scoped(clock);
  ASSERT_EQ(key_.setString(u"v", u"1"), ERROR_SUCCESS);
  kes::sync::ReadingScope scope;
  EXPECT_EQ(key_.readString(u"v"), u"1");
  EXPECT_FALSE(kes::testing::noSnapshotHeld(reg_.file()));
  clock->advanceMs(kes::sync::ReadingScope::kHoldFor.count() - 1);
  EXPECT_EQ(key_.readString(u"v"), u"1");
  EXPECT_FALSE(kes::testing::noSnapshotHeld(reg_.file())) << "held within its time";
  clock->advanceMs(1);
  EXPECT_EQ(key_.readString(u"v"), u"1");
  EXPECT_TRUE(kes::testing::noSnapshotHeld(reg_.file())) << "let go once its time is up";
}

// Who makes a change a reading scope must see: the scope's own thread or another.
struct Changer {
  const char* who;
  std::function<void(const std::function<void()>&)> run;
};
const Changer kChangers[] = {
    {"this thread", [](const std::function<void()>& change) { change(); }},
    {"another thread", [](const std::function<void()>& change) { std::thread(change).join(); }},
};

// Keys opened again in a reading scope are the ones there now: a key made, removed or made anew since the
// last look-up, by this thread or another, is found as it is.
TEST_F(RegistryTest, AKeyOpenedAgainInAReadingScopeIsTheOneThereNow) {
  for (const Changer& changer : kChangers) {
    SCOPED_TRACE(changer.who);
    ASSERT_EQ(key_.deleteTree(), ERROR_SUCCESS);
    kes::sync::ReadingScope scope;
    Key sub;
    std::vector<std::u16string> names;
    EXPECT_EQ(reg_.openKey(Hive::LocalMachine, u"Software\\Test\\Sub", KEY_READ, sub), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(reg_.openKey(Hive::LocalMachine, u"Software\\Test\\Sub\\Deeper", KEY_READ, sub), ERROR_FILE_NOT_FOUND);
    changer.run([&] {
      Key made;
      ASSERT_EQ(reg_.createKey(Hive::LocalMachine, u"Software\\Test\\Sub\\Deeper", KEY_ALL_ACCESS, made), ERROR_SUCCESS);
      ASSERT_EQ(reg_.createKey(Hive::LocalMachine, u"Software\\Test\\Sub", KEY_ALL_ACCESS, made), ERROR_SUCCESS);
      ASSERT_EQ(made.setString(u"v", u"first"), ERROR_SUCCESS);
    });
    EXPECT_EQ(reg_.openKey(Hive::LocalMachine, u"Software\\Test\\Sub\\Deeper", KEY_READ, sub), ERROR_SUCCESS)
        << "a key made below one that was missing";
    ASSERT_EQ(reg_.openKey(Hive::LocalMachine, u"SOFTWARE\\test\\sub", KEY_READ, sub), ERROR_SUCCESS)
        << "a key made since it was missing";
    EXPECT_EQ(sub.readString(u"v"), u"first");
    EXPECT_EQ(sub.enumKeys(names), ERROR_SUCCESS);
    EXPECT_EQ(names, std::vector<std::u16string>{u"Deeper"});
    changer.run([&] {
      ASSERT_EQ(key_.deleteTree(u"Sub"), ERROR_SUCCESS);
      Key made;
      ASSERT_EQ(reg_.createKey(Hive::LocalMachine, u"Software\\Test\\Sub", KEY_ALL_ACCESS, made), ERROR_SUCCESS);
      ASSERT_EQ(made.setString(u"v", u"second"), ERROR_SUCCESS);
    });
    std::u16string text;
    EXPECT_EQ(sub.getString(u"v", text), ERROR_KEY_DELETED) << "the old handle's key was removed";
    EXPECT_EQ(sub.enumKeys(names), ERROR_KEY_DELETED);
    ASSERT_EQ(reg_.openKey(Hive::LocalMachine, u"Software\\Test\\Sub", KEY_READ, sub), ERROR_SUCCESS);
    EXPECT_EQ(sub.readString(u"v"), u"second") << "the key made anew, not the removed one";
    changer.run([&] { ASSERT_EQ(key_.deleteTree(u"Sub"), ERROR_SUCCESS); });
    EXPECT_EQ(reg_.openKey(Hive::LocalMachine, u"Software\\Test\\Sub", KEY_READ, sub), ERROR_FILE_NOT_FOUND);
  }
}

// A path opened before leads to the key there now: one removed since, through the store or by another
// connection to its file, is missing, and one made anew at the path is found instead.
TEST_F(RegistryTest, APathOpenedBeforeLeadsToTheKeyThereNow) {
  const std::pair<const char*, std::function<void()>> removers[] = {
      {"the store", [&] { ASSERT_EQ(key_.deleteTree(u"Zq7"), ERROR_SUCCESS); }},
      {"another connection",
       [&] { ASSERT_EQ(kes::testing::changeOutside(reg_.file(), "DELETE FROM keys WHERE fold = x'007a00710037'"), 1); }},
  };
  for (const auto& [who, remove] : removers) {
    SCOPED_TRACE(who);
    for (const char16_t* text : {u"first", u"second"}) {
      Key made, opened;
      ASSERT_EQ(key_.createKey(u"Zq7", KEY_ALL_ACCESS, made), ERROR_SUCCESS);
      ASSERT_EQ(made.setString(u"v", text), ERROR_SUCCESS);
      ASSERT_EQ(reg_.openKey(Hive::LocalMachine, u"Software\\Test\\ZQ7", KEY_READ, opened), ERROR_SUCCESS);
      EXPECT_EQ(opened.readString(u"v"), text);
      remove();
      EXPECT_EQ(reg_.openKey(Hive::LocalMachine, u"Software\\Test\\zq7", KEY_READ, opened), ERROR_FILE_NOT_FOUND);
    }
  }
}

// Values read at once in a reading scope answer the reads after them only until the key changes: a value
// set or removed since, by this thread or another, is read as it is, at once or by name.
TEST_F(RegistryTest, ValuesReadAtOnceInAReadingScopeAreThoseThereNow) {
  const auto byName = [](const KeyValues& values, std::u16string_view name) {
    Value value;
    std::u16string text;
    return values.queryValue(name, value) == ERROR_SUCCESS && value.toString(text) == ERROR_SUCCESS ? text : u"-";
  };
  for (const Changer& changer : kChangers) {
    SCOPED_TRACE(changer.who);
    ASSERT_EQ(key_.deleteTree(), ERROR_SUCCESS);
    ASSERT_EQ(key_.setString(u"kept", u"1"), ERROR_SUCCESS);
    kes::sync::ReadingScope scope;
    KeyValues values;
    ASSERT_EQ(values.read(key_), ERROR_SUCCESS);
    EXPECT_EQ(byName(values, u"added"), u"-");
    std::u16string missing;
    EXPECT_EQ(key_.getString(u"added", missing), ERROR_FILE_NOT_FOUND) << "a name the key did not hold";
    changer.run([&] {
      ASSERT_EQ(key_.setString(u"added", u"2"), ERROR_SUCCESS);
      ASSERT_EQ(key_.setString(u"kept", u"3"), ERROR_SUCCESS);
    });
    EXPECT_EQ(key_.readString(u"added"), u"2");
    EXPECT_EQ(key_.readString(u"kept"), u"3");
    ASSERT_EQ(values.read(key_), ERROR_SUCCESS);
    EXPECT_EQ(byName(values, u"added"), u"2");
    changer.run([&] { ASSERT_EQ(key_.deleteValue(u"kept"), ERROR_SUCCESS); });
    ASSERT_EQ(values.read(key_), ERROR_SUCCESS);
    EXPECT_EQ(byName(values, u"kept"), u"-");
    EXPECT_EQ(key_.readString(u"kept", u"gone"), u"gone");
  }
}

TEST_F(RegistryTest, AReadOnlyHandleInAReadingScopeSeesEveryWriteAtOnce) {
  ASSERT_EQ(key_.setString(u"v", u"1"), ERROR_SUCCESS);
  Registry readOnly;
  ASSERT_EQ(Registry::open(readOnly, {}, Registry::Mode::ReadOnly), ERROR_SUCCESS);
  Key seen;
  ASSERT_EQ(readOnly.openKey(Hive::LocalMachine, u"Software\\Test", KEY_READ, seen), ERROR_SUCCESS);
  kes::sync::ReadingScope scope;
  EXPECT_EQ(seen.readString(u"v"), u"1");
  ASSERT_EQ(key_.setString(u"v", u"2"), ERROR_SUCCESS);
  EXPECT_EQ(seen.readString(u"v"), u"2") << "this thread's write through the writing handle";
  std::thread([&] { EXPECT_EQ(key_.setString(u"v", u"3"), ERROR_SUCCESS); }).join();
  EXPECT_EQ(seen.readString(u"v"), u"3") << "another thread's write";
  EXPECT_TRUE(kes::testing::noSnapshotHeld(reg_.file()));
}

// Stores stay open after their last handle goes; a root removed and made again is not served from the
// connection to its old file.
TEST_F(RegistryTest, ARootMadeAgainGetsItsNewStore) {
  ASSERT_EQ(key_.setDword(u"old", 1), ERROR_SUCCESS);
  const std::filesystem::path file = reg_.file();
  key_ = Key();
  reg_ = Registry();
  std::error_code ec;
  std::filesystem::remove_all(file.parent_path(), ec);
  ASSERT_FALSE(ec);

  Registry again;
  ASSERT_EQ(Registry::open(again), ERROR_SUCCESS);
  Key key;
  ASSERT_EQ(again.createKey(Hive::LocalMachine, u"Software\\Test", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  DWORD value = 0;
  EXPECT_EQ(key.getDword(u"old", value), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(key.setDword(u"new", 2), ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(file));
}

// A facility that writes registry keys as it is made may be made by another store of the file while this
// thread's reading scope holds its registry read: that read looks again at once, and still once the facility
// is ready.
TEST_F(RegistryTest, KeysAFacilityWroteWhileAReadWasHeldAreSeenOnceItIsReady) {
  kes::machine::Machine m;
  ASSERT_EQ(kes::machine::Machine::open(u"", m), ERROR_SUCCESS);
  Registry reg;
  ASSERT_EQ(m.registry(reg), ERROR_SUCCESS);
  // The same file under another name: a store of its own in this process, as one made while the file was
  // being made is.
  std::filesystem::create_directory_symlink(reg.file().parent_path(), root_ / "alias");
  std::shared_ptr<Store> other;
  ASSERT_EQ(Store::open(root_ / "alias" / reg.file().filename(), false, other), ERROR_SUCCESS);
  kes::sync::ReadingScope scope;
  Key held;
  ASSERT_EQ(reg.openKey(Hive::LocalMachine, u"Software\\Test", KEY_READ, held), ERROR_SUCCESS);
  RegSection section;
  section.path = u"Software\\Test\\Made";
  int line = 0;
  ASSERT_EQ(other->transact(true, [&] { return other->apply({section}, line, u".DEFAULT"); }), ERROR_SUCCESS);
  Key made;
  EXPECT_EQ(reg.openKey(Hive::LocalMachine, u"Software\\Test\\Made", KEY_READ, made), ERROR_SUCCESS)
      << "the other store's commit ends the read held";
  ASSERT_EQ(m.prepare(kes::network::networkFacility()), ERROR_SUCCESS);
  EXPECT_EQ(reg.openKey(Hive::LocalMachine, u"Software\\Test\\Made", KEY_READ, made), ERROR_SUCCESS);
}
