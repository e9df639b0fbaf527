#include "outside/kesuiext/uiscript.h"

#include <gtest/gtest.h>

namespace {

TEST(UiScriptTest, ParsesEveryStep) {
  UiScript script;
  QString error;
  ASSERT_TRUE(UiScript::Parse(QStringLiteral("# a comment\n"
                                             "shift\n"
                                             "dialog CIPScannerDlg 5000\r\n"
                                             "set first \"127.0.0.1\"\n"
                                             "\n"
                                             "tick ping on\n"
                                             "press \"Scan now\"\n"
                                             "wait state done 20000\n"
                                             "answer 3 tick\n"
                                             "answer 0 notick 700\n"
                                             "answer 5 900\n"
                                             "dump \"/tmp/a b.json\"\n"
                                             "shot after\n"
                                             "set name \"say \\\"hi\\\" \\\\\"\n"
                                             "close\n"),
                              script, error))
      << error.toStdString();
  EXPECT_TRUE(script.shiftHeld);
  ASSERT_EQ(script.steps.size(), 12u);
  const UiStep& d = script.steps[0];
  EXPECT_EQ(d.kind, UiStep::Dialog);
  EXPECT_EQ(d.name, "CIPScannerDlg");
  EXPECT_EQ(d.limitMs, 5000);
  EXPECT_EQ(d.line, 3);
  EXPECT_EQ(script.steps[1].value, "127.0.0.1");
  EXPECT_TRUE(script.steps[2].flag);
  EXPECT_EQ(script.steps[3].name, "Scan now");
  EXPECT_EQ(script.steps[3].limitMs, 10000);
  EXPECT_EQ(script.steps[4].value, "done");
  EXPECT_EQ(script.steps[4].limitMs, 20000);
  EXPECT_EQ(script.steps[5].number, 3);
  EXPECT_TRUE(script.steps[5].hasFlag && script.steps[5].flag);
  EXPECT_TRUE(script.steps[6].hasFlag && !script.steps[6].flag);
  EXPECT_EQ(script.steps[6].limitMs, 700);
  EXPECT_FALSE(script.steps[7].hasFlag);
  EXPECT_EQ(script.steps[7].limitMs, 900);
  EXPECT_EQ(script.steps[8].name, "/tmp/a b.json");
  EXPECT_EQ(script.steps[9].kind, UiStep::Shot);
  EXPECT_EQ(script.steps[10].value, "say \"hi\" \\");
  EXPECT_EQ(script.steps[11].kind, UiStep::Close);
}

TEST(UiScriptTest, SelectNamesAListARowAndALimit) {
  UiScript script;
  QString error;
  ASSERT_TRUE(UiScript::Parse(QStringLiteral("select processes 3\nselect remote \"a b.txt\" 30000\n"), script, error))
      << error.toStdString();
  ASSERT_EQ(script.steps.size(), 2u);
  EXPECT_EQ(script.steps[0].kind, UiStep::Select);
  EXPECT_EQ(script.steps[0].name, "processes");
  EXPECT_EQ(script.steps[0].value, "3");
  EXPECT_EQ(script.steps[0].limitMs, 10000);
  EXPECT_EQ(script.steps[1].value, "a b.txt");
  EXPECT_EQ(script.steps[1].limitMs, 30000);
  for (const char* bad : {"select processes", "select processes 1 x", "select processes 1 2 3"})
    EXPECT_FALSE(UiScript::Parse(QString::fromUtf8(bad), script, error)) << bad;
}

TEST(UiScriptTest, RefusesMalformedScriptsNamingTheLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"jump x", "line 1: not a step: jump"},
      {"close\npress", "line 2: press takes BUTTON, not 0 words"},
      {"set command echo hello", "line 1: set takes FIELD TEXT, not 3 words (a text with blanks goes in double quotes)"},
      {"dialog A -1", "line 1: a time limit"},
      {"dialog A 600001", "line 1: a time limit"},
      {"dialog A x", "line 1: a time limit"},
      {"tick a maybe", "line 1: tick takes on or off"},
      {"answer x", "line 1: answer takes a button id"},
      {"answer 1 tick 5 6", "line 1: answer takes ID [tick|notick] [MS], not 4 words"},
      {"answer 1 later", "line 1: answer takes"},
      {"set a \"open", "line 1: an unterminated quote"},
      {"set a \"bad\\n\"", "line 1: an unterminated quote or a bad escape"},
      {"set a b\"c\"", "line 1: an unterminated quote"},
      {"press \"\"", "line 1: an empty name"},
      {"close now", "line 1: close takes no word after it, not 1 word"},
      {"shift 1", "line 1: shift takes no word after it, not 1 word"},
  };
  for (const auto& c : cases) {
    UiScript script;
    QString error;
    EXPECT_FALSE(UiScript::Parse(QString::fromUtf8(c.text), script, error)) << c.text;
    EXPECT_TRUE(error.startsWith(QString::fromUtf8(c.error))) << c.text << " -> " << error.toStdString();
    EXPECT_TRUE(script.steps.empty());
  }
  UiScript script;
  QString error;
  EXPECT_FALSE(UiScript::Parse(QString(5000, u'x'), script, error));
  EXPECT_FALSE(UiScript::Parse(QStringLiteral("close\n").repeated(UiScript::kMaxSteps + 1), script, error));
  EXPECT_TRUE(error.contains("too many steps"));
}

}  // namespace
