#include <gtest/gtest.h>

#include "core/messagetable.h"
#include "platform/testing/temp_root.h"

TEST(MessageTable, LooksUpByLanguageWithEnglishFallback) {
  struct Case {
    DWORD id;
    WORD language;
    bool found;
    const char16_t* text;
  } cases[] = {
      {90009, 1036, true, u"Ready"},  // no French row
      {90044, 1036, true, u"Jour"},
      {90044, 0x080C, true, u"Jour"},  // any French sub-language
      {90044, 1033, true, u"Day"},
      {90003, 0, true, u"Undefined"},
      {90053, 1033, true,
       u"Target Host: [*MACID*] - From: [*R_USER*] on: [*R_MACID*] - Started on:  [*S_START*] - Ended on: [*S_END*] - "
       u"Visual Notification: [*VFLAG*]"},
      {90054, 1036, true, u"Franklin Gothic Medium Cond"},
      {89999, 1033, false, u""},
      {90055, 1036, false, u""},
  };
  for (const auto& c : cases) {
    std::u16string out = u"stale";
    EXPECT_EQ(LookupBuiltinMessage(out, c.id, c.language), c.found) << c.id;
    EXPECT_EQ(out, c.text) << c.id;
  }
}

TEST(MessageTable, FormatsInTheUsersLanguage) {
  EXPECT_EQ(FormatResourceString(90001, u"x"), QString("Failed to read process output console text. x"));
  EXPECT_EQ(FormatResourceString(90042, u"a.exe", u"-q"), QString("Process:\t\ta.exe\nArguments:\t-q\n"));
  EXPECT_TRUE(FormatResourceString(12345).isEmpty());
  kes::testing::ScopedEnv french("LC_ALL", "fr_FR.UTF-8");
  EXPECT_EQ(FormatResourceString(90001, u"x"), QString::fromUtf8("La sortie de donnée du programme n'a pas pus être lu. x"));
}
