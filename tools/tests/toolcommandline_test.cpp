#include "tools/toolwright/toolcommandline.h"

#include <gtest/gtest.h>

namespace {

TEST(ToolCommandLineTest, SwitchesTargetsAndTheFinalMRule) {
  const struct {
    const char* text;
    ToolKind kind;
    const char* host;
    const char* second;
    int port;
  } cases[] = {
      {"", ToolKind::TaskManager, "", "", -1},
      {"/TASKMAN SRV01", ToolKind::TaskManager, "srv01", "", -1},
      {"/taskman /m:srv01", ToolKind::TaskManager, "srv01", "", -1},
      {"/m:srv01", ToolKind::TaskManager, "srv01", "", -1},
      {"/taskman", ToolKind::TaskManager, "", "", -1},
      {"/TaskMan Srv01:8080", ToolKind::TaskManager, "srv01", "", 8080},
      {"/taskman /m:srv01:8080", ToolKind::TaskManager, "srv01", "", 8080},
      {"/m:srv02:99", ToolKind::TaskManager, "srv02", "", 99},
      {"/rcmd srv01", ToolKind::RemoteCommand, "srv01", "", -1},
      {"/RCMD srv01 C:\\Work", ToolKind::RemoteCommand, "srv01", "c:\\work", -1},
      {"/rcmd /m:srv03", ToolKind::RemoteCommand, "srv03", "", -1},
      {"/fileman srv01:22 d:\\", ToolKind::FileManager, "srv01", "d:\\", 22},
      {"/fileman /m:[::1]:9", ToolKind::FileManager, "::1", "", 9},
      {"/IPSCN", ToolKind::IpScanner, "", "", -1},
      {"/ipscn /migrate", ToolKind::IpScanner, "", "", -1},
      {"/Migrate", ToolKind::Migrator, "", "", -1},
      {"/migrate /rcmd srv01", ToolKind::Migrator, "", "", -1},
      {"/ipscn /m:srv09", ToolKind::IpScanner, "srv09", "", -1},
      {"/rcmd srv01 /taskman srv02", ToolKind::RemoteCommand, "srv01", "/taskman srv02", -1},
      {"/taskman srv01 /m:srv02", ToolKind::TaskManager, "srv02", "", -1},
      // Only the first word picks the tool; a switch's letters in the target's second part stay there.
      {"/fileman srv01 /srv/migrate-data", ToolKind::FileManager, "srv01", "/srv/migrate-data", -1},
      {"/rcmd srv01 /opt/ipscn", ToolKind::RemoteCommand, "srv01", "/opt/ipscn", -1},
      {"/taskman srv01 /rcmd", ToolKind::TaskManager, "srv01", "/rcmd", -1},
      {"  /IPSCN  ", ToolKind::IpScanner, "", "", -1},
  };
  for (const auto& c : cases) {
    ToolTarget t;
    QString error;
    ASSERT_TRUE(ParseToolCommandLine(QString::fromUtf8(c.text), t, &error)) << c.text << ": " << error.toStdString();
    EXPECT_EQ(t.kind, c.kind) << c.text;
    EXPECT_EQ(t.host, QString::fromUtf8(c.host)) << c.text;
    EXPECT_EQ(t.secondPart, QString::fromUtf8(c.second)) << c.text;
    EXPECT_EQ(t.port, c.port) << c.text;
    EXPECT_TRUE(t.spare.isEmpty());
  }
  ToolTarget null;
  null.host = "left";
  ASSERT_TRUE(ParseToolCommandLine(QString(), null));
  EXPECT_EQ(null.kind, ToolKind::TaskManager);
  EXPECT_TRUE(null.host.isEmpty());
  EXPECT_EQ(null.port, -1);
}

TEST(ToolCommandLineTest, MalformedTargetsAreRefused) {
  for (const char* text : {"/taskman host:", "/taskman h:0", "/taskman h:70000", "/fileman [::1", "/rcmd", "/rcmd   ",
                           "/rcmd /m:", "/m:h:0", "/taskman a:b:c", "/taskman srv01 /m:[::1", "srv01",
                           "srv01 /fileman", "srv01 /ipscn"}) {
    ToolTarget t;
    QString error;
    EXPECT_FALSE(ParseToolCommandLine(QString::fromUtf8(text), t, &error)) << text;
    EXPECT_FALSE(error.isEmpty()) << text;
    EXPECT_FALSE(error.contains(u'\n'));
    EXPECT_TRUE(t.host.isEmpty()) << text;
  }
  ToolTarget t;
  QString error;
  ASSERT_FALSE(ParseToolCommandLine("Srv01", t, &error));
  EXPECT_TRUE(error.contains("\"Srv01\"") && error.contains("/taskman TARGET") && error.contains("/m:TARGET"))
      << error.toStdString();
}

TEST(ToolCommandLineTest, TheToolsGetHostOrHostAndPort) {
  ToolTarget t;
  ASSERT_TRUE(ParseToolCommandLine("/taskman srv01:8080", t));
  EXPECT_EQ(ToolTargetText(t), "srv01:8080");
  ASSERT_TRUE(ParseToolCommandLine("/taskman srv01", t));
  EXPECT_EQ(ToolTargetText(t), "srv01");
}

}  // namespace
