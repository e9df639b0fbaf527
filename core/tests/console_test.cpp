#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/console.h"

namespace {

class ConsoleTest : public testing::Test {
 protected:
  void SetUp() override {
    SetConsoleReceiver([this](UINT level, const std::string& text) { got.emplace_back(level, text); });
  }
  void TearDown() override { SetConsoleReceiver({}); }

  std::vector<std::pair<UINT, std::string>> got;
};

}  // namespace

TEST_F(ConsoleTest, PostedTextsAreCutAt256Characters) {
  struct Case {
    qsizetype length;
    std::string expected;
  } cases[] = {
      {255, std::string(255, 'a')},
      {256, std::string(252, 'a') + "..."},
      {1000, std::string(252, 'a') + "..."},
  };
  for (const auto& c : cases) {
    got.clear();
    PostConsoleMessage(MB_ICONWARNING, QString(c.length, 'a'));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, MB_ICONWARNING);
    EXPECT_EQ(got[0].second, c.expected);
  }
  got.clear();
  PostConsoleMessage(MB_ICONERROR, QString());
  SendConsoleMessage(MB_ICONERROR, u"%s", u"");
  EXPECT_TRUE(got.empty());
  // Characters, not bytes: 255 two-byte characters go whole.
  PostConsoleMessage(MB_ICONINFORMATION, QString(255, QChar(0xE9)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second.size(), 510u);
}

TEST_F(ConsoleTest, NarrowMessagesAreCutAt254Bytes) {
  const std::u16string longText(300, u'x');
  SendConsoleMsg(u"%s", longText.c_str());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, MB_ICONINFORMATION);
  EXPECT_EQ(got[0].second, std::string(251, 'x') + "...");

  got.clear();
  const std::u16string exact(254, u'y');
  SendConsoleMsg(u"%s", exact.c_str());
  EXPECT_EQ(got.at(0).second, std::string(254, 'y'));

  // A cut never splits a character: byte 251 is the second byte of an "é", so the cut falls before it.
  got.clear();
  SendConsoleMsg(u"%s", std::u16string(200, u'é').c_str());
  EXPECT_EQ(got.at(0).second, [] {
    std::string s;
    for (int i = 0; i < 125; ++i) s += "é";
    return s;
  }() + "...");
}

TEST_F(ConsoleTest, LevelsByCode) {
  SendConsoleMsgLevel(0, u"a %d", 1);
  SendConsoleMsgLevel(1, u"b");
  SendConsoleMsgLevel(7, u"c");
  SendConsoleMessage(MB_ICONERROR, u"Failed to query settings from key %s. Error %u", u"Software\\X", 5u);
  const std::vector<std::pair<UINT, std::string>> expected = {
      {64, "a 1"}, {48, "b"}, {16, "c"}, {16, "Failed to query settings from key Software\\X. Error 5"}};
  EXPECT_EQ(got, expected);
  SetConsoleReceiver({});
  SendConsoleMsg(u"nobody listens");
  EXPECT_EQ(got.size(), expected.size());
}
