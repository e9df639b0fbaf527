#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/console.h"
#include "core/profile.h"
#include "platform/testing/temp_root.h"
#include "platform/win32/errors.h"

using kes::registry::Hive;
using kes::registry::Key;

namespace {

class ProfileTest : public kes::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    SetConsoleReceiver([this](UINT level, const std::string& text) { console.emplace_back(level, text); });
  }
  void TearDown() override {
    SetConsoleReceiver({});
    TempRootTest::TearDown();
  }

  void SetSwitch(Hive hive, std::optional<DWORD> value) {
    Key key;
    ASSERT_EQ(kes::registry::createKey(hive, u"SOFTWARE\\Halbrook Systems", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    if (value)
      ASSERT_EQ(key.setDword(u"EnableDebugTrace", *value), ERROR_SUCCESS);
    else
      key.deleteValue(u"EnableDebugTrace");
  }

  std::vector<std::pair<UINT, std::string>> console;
};

}  // namespace

TEST_F(ProfileTest, SettingsOfUserAndMachineAreKeptApart) {
  kes::win32::setLastError(0);
  EXPECT_EQ(ReadProfileString(u"", u"Server", u"fallback", false), u"fallback");
  EXPECT_EQ(kes::win32::getLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(OpenProfileKey(u"Missing", true, true));
  EXPECT_TRUE(console.empty());  // a missing key is not worth a message

  EXPECT_TRUE(WriteProfileString(u"", u"Server", u"user-side", false));
  EXPECT_TRUE(WriteProfileString(u"", u"Server", u"machine-side", true));
  EXPECT_TRUE(WriteProfileString(u"Sub", u"Name", u"Grüße", false));
  EXPECT_EQ(ReadProfileString(u"", u"Server", u"x", false), u"user-side");
  EXPECT_EQ(ReadProfileString(u"", u"Server", u"x", true), u"machine-side");
  EXPECT_EQ(ReadProfileString(u"sub", u"NAME", u"x", false), u"Grüße");
  EXPECT_EQ(ReadProfileString(u"Sub", u"Other", u"x", false), u"x");

  Key key;
  ASSERT_EQ(kes::registry::openKey(Hive::CurrentUser, u"Software\\Halbrook Systems\\Kestrava v8\\Sub", KEY_READ, key),
            ERROR_SUCCESS);
  std::u16string stored;
  EXPECT_EQ(key.getString(u"Name", stored), ERROR_SUCCESS);
  EXPECT_EQ(stored, u"Grüße");

  // 511 characters and the terminator fill the 1024-byte buffer; one more does not fit.
  EXPECT_TRUE(WriteProfileString(u"", u"Fits", std::u16string(511, u'a'), false));
  EXPECT_TRUE(WriteProfileString(u"", u"TooLong", std::u16string(512, u'a'), false));
  EXPECT_EQ(ReadProfileString(u"", u"Fits", u"d", false), std::u16string(511, u'a'));
  EXPECT_EQ(ReadProfileString(u"", u"TooLong", u"d", false), u"d");
  // Stored without a terminator, 512 characters fill the buffer whole: no text fits, not the first 511.
  Key profile;
  ASSERT_EQ(kes::registry::openKey(Hive::CurrentUser, u"Software\\Halbrook Systems\\Kestrava v8", KEY_ALL_ACCESS,
                                   profile),
            ERROR_SUCCESS);
  const std::u16string full(512, u'b');
  ASSERT_EQ(profile.setValue(u"Unterminated", REG_SZ,
                             {reinterpret_cast<const BYTE*>(full.data()), full.size() * sizeof(char16_t)}),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadProfileString(u"", u"Unterminated", u"d", false), u"d");
  EXPECT_TRUE(console.empty());
}

TEST_F(ProfileTest, DebugSwitchReadsTheUserBeforeTheMachine) {
  struct Case {
    std::optional<DWORD> user, machine;
    bool enabled;
  } cases[] = {
      {std::nullopt, std::nullopt, false}, {0, 1, true},  {std::nullopt, 1, true}, {1, 0, true},
      {7, std::nullopt, true},             {0, 0, false}, {0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SetSwitch(Hive::CurrentUser, c.user);
    SetSwitch(Hive::LocalMachine, c.machine);
    EXPECT_EQ(ReadDebugTraceSwitch(), c.enabled) << c.user.value_or(99) << "/" << c.machine.value_or(99);
  }
}

TEST_F(ProfileTest, IntegersAreReadOnlyFromFourByteValues) {
  Key key;
  ASSERT_EQ(kes::registry::createKey(Hive::LocalMachine, u"Software\\Halbrook Systems\\Kestrava v8\\Agent",
                                     KEY_ALL_ACCESS, key),
            ERROR_SUCCESS);
  ASSERT_EQ(key.setDword(u"Port", 4000), ERROR_SUCCESS);
  ASSERT_EQ(key.setDword(u"Negative", 0xFFFFFFFEu), ERROR_SUCCESS);
  ASSERT_EQ(key.setQword(u"Wide", 7), ERROR_SUCCESS);
  ASSERT_EQ(key.setString(u"Text", u"12"), ERROR_SUCCESS);
  EXPECT_EQ(ReadProfileInt(u"Agent", u"Port", 9, true), 4000);
  EXPECT_EQ(ReadProfileInt(u"Agent", u"Negative", 9, true), -2);
  EXPECT_EQ(ReadProfileInt(u"Agent", u"Wide", 9, true), 9);
  EXPECT_EQ(ReadProfileInt(u"Agent", u"Text", 9, true), 9);
  EXPECT_EQ(ReadProfileInt(u"Agent", u"Missing", 9, true), 9);
  EXPECT_EQ(ReadProfileInt(u"Agent", u"Port", 9, false), 9);  // the user's key has none
}
