// The helper program's table and test modes, without a channel.
#include <gtest/gtest.h>

#include "outside/kessrvui/helperprogram.h"

using namespace kes::kessrvui;
using kes::agent::KesCSFrame_Base;

namespace {

TEST(KesSrvUITest, TestModesApplyToTheirChannel) {
  struct Case {
    const char* text;
    std::uint32_t channel;
    bool noConnect;
    DWORD slowMs;
    std::optional<DWORD> answer;
  } cases[] = {
      {"", 1, false, 0, {}},
      {"noconnect", 1, true, 0, {}},
      {"slow:250", 7, false, 250, {}},
      {"slow:250@501", 1, false, 0, {}},
      {"slow:250@501", 501, false, 250, {}},
      {"noconnect@2,slow:40", 2, true, 40, {}},
      {"slow:3600000", 1, false, 3600000, {}},
      {"answer:1", 1, false, 0, 1u},
      {"answer:2147500037@501,slow:5@1", 501, false, 0, 0x80004005u},
      {"answer:2147500037@501,slow:5@1", 1, false, 5, {}},
      {"answer:4294967295", 1, false, 0, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    const std::optional<TestMode> mode = ReadTestMode(c.text, c.channel);
    ASSERT_TRUE(mode) << c.text;
    EXPECT_EQ(mode->noConnect, c.noConnect) << c.text;
    EXPECT_EQ(mode->slowMs, c.slowMs) << c.text;
    EXPECT_EQ(mode->answer, c.answer) << c.text;
  }
}

// A mode the helper cannot read whole is no mode at all, whichever channel it names: the start-up check
// refuses it rather than run a helper that behaves as no test asked.
TEST(KesSrvUITest, AModeItCannotReadIsRefused) {
  for (const char* text : {"slow:x9", "other", "slow:99999999999", "slow:3600001", "answer", "answer:4294967296",
                           "exit", "late:x,exit:1", "noconnect:1", "slow:5@", "slow:5@x", "slow:5@501,bogus@501",
                           "noconnect,", "slow:-1", "slow: 5"}) {
    std::string why;
    EXPECT_FALSE(ReadTestMode(text, 1, &why)) << text;
    EXPECT_NE(why.find("has an entry it cannot read"), std::string::npos) << text << why;
  }
}

TEST(KesSrvUITest, BusyMachineModesApplyToTheirChannel) {
  struct Case {
    const char* text;
    std::uint32_t channel;
    DWORD lateMs, lateBeatMs;
    std::optional<DWORD> exitCode;
  } cases[] = {
      {"late:5000", 1, 5000, 0, {}},
      {"late:5000@501", 1, 0, 0, {}},
      {"latebeat:1500@501,late:20@501", 501, 20, 1500, {}},
      {"late:3600000,latebeat:3600000", 2, 3600000, 3600000, {}},
      {"exit:31@1", 1, 0, 0, 31u},
      {"exit:31@1", 2, 0, 0, {}},
      {"exit:0", 1, 0, 0, 0u},
  };
  for (const Case& c : cases) {
    const std::optional<TestMode> mode = ReadTestMode(c.text, c.channel);
    ASSERT_TRUE(mode) << c.text;
    EXPECT_EQ(mode->lateMs, c.lateMs) << c.text;
    EXPECT_EQ(mode->lateBeatMs, c.lateBeatMs) << c.text;
    EXPECT_EQ(mode->exitCode, c.exitCode) << c.text;
    EXPECT_FALSE(mode->noConnect) << c.text;
  }
}

TEST(KesSrvUITest, TheTableAnswersItsCommandsAndRefusesOthers) {
  HelperContext context;
  context.channel = 503;
  context.session = 3;
  KesCSFrame_Base frame;
  frame.ID = 38;
  frame.AddDataString(u"anything");
  ServeHelperRequest(frame, context);
  EXPECT_EQ(frame.frameType, 1);
  EXPECT_EQ(frame.resultCode, 0u);
  EXPECT_EQ(frame.GetDataString(0), u"3|503|");
  KesCSFrame_Base unknown;
  unknown.ID = 3;
  ServeHelperRequest(unknown, context);
  EXPECT_EQ(unknown.ID, 0);
  EXPECT_EQ(unknown.resultCode, 1u);
  // A module's handler replaces the table's.
  RegisterHelperHandler(154, [](KesCSFrame_Base& f, HelperContext&) {
    f.RemoveAllData();
    f.SetWin32Result(50);
  });
  KesCSFrame_Base replaced;
  replaced.ID = 154;
  ServeHelperRequest(replaced, context);
  EXPECT_EQ(replaced.resultCode, 0x80070032u);
}

}  // namespace
