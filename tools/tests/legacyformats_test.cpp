#include "tools/migrator/legacyformats.h"

#include <gtest/gtest.h>

namespace LEGACY_OBJECTS {
namespace {

TEST(LegacyFormats, CustomControlLines) {
  struct Case {
    const char* line;
    bool ok;
    const char* name;
    const char* path;
    const char* arguments;
    int type;
    int console;
    int ccType;
  };
  const Case cases[] = {
      {"Remote|mstsc.exe|/v:x|7|0", true, "Remote", "mstsc.exe", "/v:x", 7, 0, 0},
      {"Cmd|cmd.exe|/k|2|1", true, "Cmd", "cmd.exe", "/k", 2, 1, 2},
      {"Viewer|eventvwr.exe|", true, "Viewer", "eventvwr.exe", "", 5, 0, 0},
      {"Viewer|eventvwr.exe|x|3", true, "Viewer", "eventvwr.exe", "x", 3, 0, 3},
      {"A|b|c| 12abc|-4", true, "A", "b", "c", 12, -4, 0},
      {"A|b|c|x|y", true, "A", "b", "c", 0, 0, 0},
      {"A|b|c|99999999999|1", true, "A", "b", "c", 2147483647, 1, 0},
      {"Two|fields", false, "", "", "", 0, 0, 0},
      {"|path|args", false, "", "", "", 0, 0, 0},
      {"name||args", false, "", "", "", 0, 0, 0},
      {"", false, "", "", "", 0, 0, 0},
      // Bytes that are no UTF-8 (a Latin-1 name): the line is not read as some other name.
      {"Caf\xE9|c.exe|", false, "", "", "", 0, 0, 0},
      {"Cafe|C:\\Tools\\\xFF.exe|", false, "", "", "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CUSTOMCONTROLS record;
    ASSERT_EQ(ParseCustomControlLine(QString::fromUtf8(c.line), record), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(record.name.isEmpty());
      continue;
    }
    EXPECT_EQ(record.name, QString::fromUtf8(c.name));
    EXPECT_EQ(record.path, QString::fromUtf8(c.path));
    EXPECT_EQ(record.arguments, QString::fromUtf8(c.arguments));
    EXPECT_EQ(record.controlType, c.type);
    EXPECT_EQ(record.console, c.console);
    EXPECT_EQ(CustomControlType(record.controlType), c.ccType);
  }
}

TEST(LegacyFormats, PackageInfo) {
  struct Case {
    const char* text;
    bool ok;
    const char* path;
    const char* command;
    int allUsers;
  };
  const Case cases[] = {
      {"\\\\srv\\p\\a.msi|/qn|0", true, "\\\\srv\\p\\a.msi", "/qn", 0},
      {"a.exe| |", true, "a.exe", "", 1},
      {"a.exe", true, "a.exe", "", 1},
      {"a.exe|/s| ", true, "a.exe", "/s", 1},
      {"a.exe|  |2", true, "a.exe", "  ", 2},
      {" |setup.exe|1", false, "", "", 1},
      {"|setup.exe|1", false, "", "", 1},
      {"", false, "", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PACKAGE_INFO info;
    ASSERT_EQ(ParsePackageInfo(QString::fromUtf8(c.text), info), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(info.path, QString::fromUtf8(c.path));
    EXPECT_EQ(info.command, QString::fromUtf8(c.command));
    EXPECT_EQ(info.allUsers, c.allUsers);
  }
}

TEST(LegacyFormats, ScheduleBlockIsReplacedOnlyWhenWhole) {
  QString out = QStringLiteral("unchanged");
  const QString text = QStringLiteral("<a/><Schedule><x>1</x></Schedule><b/><Schedule>2</Schedule>");
  ASSERT_TRUE(ReplaceScheduleBlock(text, out));
  EXPECT_EQ(out, QStringLiteral("<a/>") + kEmptyScheduleBlock + QStringLiteral("<b/><Schedule>2</Schedule>"));

  for (const char* bad : {"<a/><Schedule><x>1</x>", "</Schedule><Schedule>", "<Schedule/>", "", "<schedule></schedule>"}) {
    SCOPED_TRACE(bad);
    out = QStringLiteral("unchanged");
    EXPECT_FALSE(ReplaceScheduleBlock(QString::fromUtf8(bad), out));
    EXPECT_EQ(out, QStringLiteral("unchanged"));
  }
  EXPECT_TRUE(kEmptyScheduleBlock.startsWith(QStringLiteral("<Schedule><csScheduleTaskName></csScheduleTaskName>")));
  EXPECT_TRUE(kEmptyScheduleBlock.endsWith(QStringLiteral("<smtpDefined>FALSE</smtpDefined></Schedule>")));
}

}  // namespace
}  // namespace LEGACY_OBJECTS
