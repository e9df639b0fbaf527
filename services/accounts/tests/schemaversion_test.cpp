// The schema version of a service: creation with the built-in catalogue, the version check over stored
// versions and upgrade scripts, and the upgrade's all-or-nothing run.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <optional>
#include <string>
#include <vector>

#include "platform/testing/process.h"
#include "platform/testing/temp_root.h"
#include "services/accounts/accountschema.h"
#include "services/accounts/builtin.h"
#include "services/accounts/tests/schema_fixture.h"

namespace Services::KCoS::KesActManagement {
namespace {

using Datastore::ServiceSchema;
using Datastore::ServiceSchemaProfile;
using testing::CentralDatabaseTest;
using testing::Utf8;

constexpr char16_t kService[] = u"Account Management Service";

TEST(UpgradeLines, HeadersAndSections) {
  const std::vector<std::u16string> lines = {
      u"Account Management Service = 02.00.00-02.01.00>",  // no character before the key: not for the check
      u"<Account Management Service = 02.00.00-03.01.00>",  // another major
      u"<Account Management Service = 02.00.00-02.00.01>",
      u"CREATE TABLE A (x INTEGER)",
      u"",
      u"</Account Management Service>",
  };
  EXPECT_EQ(Datastore::CheckUpgradeLines(kService, lines, {2, 0, 0}, {2, 1, 0}), 22);
  EXPECT_EQ(Datastore::CheckUpgradeLines(kService, lines, {2, 1, 0}, {2, 2, 0}), 18);

  // The upgrade run takes the first line holding the key, the first character included, and stops at
  // the first line naming the service.
  std::vector<std::u16string> statements;
  ASSERT_TRUE(Datastore::CollectUpgradeStatements(kService, lines, {2, 0, 0}, {2, 1, 0}, statements).IsSuccess());
  EXPECT_TRUE(statements.empty());

  const std::vector<std::u16string> open = {u"<Account Management Service = 02.00.00-02.01.00>", u"SELECT 1"};
  const retcode rc = Datastore::CollectUpgradeStatements(kService, open, {2, 0, 0}, {2, 1, 0}, statements);
  EXPECT_EQ(rc.GetKind(), RCK_DATABASE);
  EXPECT_EQ(rc.GetCode(), 24);
}

class SchemaVersionTest : public CentralDatabaseTest {
 protected:
  // A profile like the account service's at another program version, reading its upgrade script from
  // the test's folder.
  ServiceSchema Schema(Datastore::SchemaVersionNumber program, const QByteArray& script) {
    ServiceSchemaProfile profile = AccountSchemaProfile();
    profile.program = program;
    profile.programVersionText = Datastore::FormatSchemaVersion(program);
    ServiceSchema schema(profile);
    schema.SetScriptFolder(folder_.WidePath("prog/"));
    // The scripts are the program's own files, read from its folder.
    program_.emplace("KESTRAVA_PROGRAM_DIR", folder_.Path("prog").toStdString());
    if (!script.isNull()) {
      QDir().mkpath(folder_.Path("prog/DBScripts/SQLITE"));
      QFile file(folder_.Path("prog/DBScripts/SQLITE/AccountsMgmtUpgrade_Sqlite.sql"));
      EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
      file.write(script);
    }
    return schema;
  }

  void StoreVersion(const std::u16string& version) {
    Exec(u"DELETE FROM ServiceDBVersion");
    Exec(u"INSERT INTO ServiceDBVersion (ID, ServiceName, Version) VALUES (7, 'Account Management Service', '" +
         version + u"')");
  }
  std::string StoredVersion() { return Single(u"SELECT Version FROM ServiceDBVersion WHERE ID = 7"); }

  std::optional<kes::testing::ScopedEnv> program_;
};

TEST_F(SchemaVersionTest, CreationSeedsTheCatalogueAndStoresVersionAndMode) {
  ServiceSchema schema = AccountSchema();
  std::string version;
  std::int32_t mode = -1;
  EXPECT_EQ(schema.ReadServiceVersionRow(Adapter(), version, mode), MakeAccountRetcode(kAccountNoSchema));

  ASSERT_TRUE(schema.CreateSchema(Adapter()).IsSuccess());
  EXPECT_EQ(Single(u"SELECT COUNT(*) FROM Rights"), "15");
  EXPECT_EQ(Single(u"SELECT COUNT(*) FROM Roles WHERE IsSystemRole = 1"), "6");
  EXPECT_EQ(Single(u"SELECT COUNT(*) FROM Roles"), "6");
  EXPECT_EQ(Single(u"SELECT COUNT(*) FROM RoleRights"), "22");
  EXPECT_EQ(Single(u"SELECT Name FROM Rights WHERE ID = 57858"), "Control a remote machine's keyboard and mouse ");
  EXPECT_EQ(Single(u"SELECT Description FROM Rights WHERE ID = 57344"), "Special access to all rights withing Kestrava.");
  EXPECT_EQ(Rows(u"SELECT RightID FROM RoleRights WHERE RoleID = 61443 ORDER BY RightID", 1),
            (std::vector<std::string>{"57682", "57683", "57684", "57857", "57858", "57859"}));
  for (const BuiltInRight& right : BuiltInRights())
    EXPECT_EQ(Rows(u"SELECT Name, Category, Description FROM Rights WHERE ID = " +
                       kes::text::toUtf16(std::to_string(right.id)), 3),
              std::vector<std::string>{Utf8(right.name) + "|" + Utf8(right.category) + "|" + Utf8(right.description)});

  ASSERT_TRUE(schema.ReadServiceVersionRow(Adapter(), version, mode).IsSuccess());
  EXPECT_EQ(version, "02.00.00");
  EXPECT_EQ(mode, 0);

  // A second creation finds the tables and changes nothing.
  Exec(u"UPDATE Rights SET Name = 'kept' WHERE ID = 57344");
  EXPECT_TRUE(schema.CreateSchema(Adapter()).IsSuccess());
  EXPECT_EQ(Single(u"SELECT Name FROM Rights WHERE ID = 57344"), "kept");
  EXPECT_EQ(Single(u"SELECT COUNT(*) FROM RoleRights"), "22");
  // Seeding over existing rows leaves them.
  EXPECT_TRUE(SeedBuiltInRightsAndRoles(Adapter()));
  EXPECT_EQ(Single(u"SELECT Name FROM Rights WHERE ID = 57344"), "kept");
  EXPECT_EQ(Single(u"SELECT COUNT(*) FROM RoleRights"), "22");
}

// Programs started at once on a fresh database each find the schema missing: one makes and seeds it, the
// others, waiting for it, find it made; none fails on tables another made.
TEST_F(SchemaVersionTest, ProgramsCreatingAtOnceMakeTheSchemaOnceAndAllSucceed) {
  constexpr int kProcesses = 4;
  // All of them look for the schema at the same moment.
  const std::vector<int> statuses = kes::testing::RunAtOnce(kProcesses, [&](int) {
    KestravaDL::DBAdapter adapter(u"starter", KestravaDL::testing::SqliteSettings(folder_.WidePath("central.db3")));
    if (!adapter.Connect(false).IsSuccess()) return 2;
    return AccountSchema().CreateSchema(&adapter).IsSuccess() ? 0 : 1;
  });
  EXPECT_EQ(statuses, std::vector<int>(kProcesses, 0)) << "1: the creation failed, 2: the connect failed";
  EXPECT_EQ(Single(u"SELECT COUNT(*) FROM Rights"), "15");
  EXPECT_EQ(Single(u"SELECT COUNT(*) FROM RoleRights"), "22");
  EXPECT_EQ(Single(u"SELECT COUNT(*) FROM ServiceDBVersion WHERE ServiceName = 'Account Management Service'"), "1");
}

TEST_F(SchemaVersionTest, VersionCheckOverStoredVersions) {
  const QByteArray script =
      "<Account Management Service = 02.00.00-02.01.00>\n"
      "CREATE TABLE Upgraded (x INTEGER)\n"
      "</Account Management Service>\n"
      "<Account Management Service = 02.01.00-02.01.01>\n"
      "</Account Management Service>\n";
  struct Case {
    std::u16string stored;
    Datastore::SchemaVersionNumber program;
    int code;
  };
  const Case cases[] = {
      {u"02.00.00", {2, 0, 0}, 18}, {u"2", {2, 0, 0}, 18},        {u"02.01", {2, 0, 0}, 19},
      {u"", {2, 0, 0}, 24},         {u"01.05.00", {2, 0, 0}, 23}, {u"03.00.00", {2, 0, 0}, 19},
      {u"unknown", {2, 0, 0}, 24},  // no number: not an unsupported older schema, whose database goes
      {u"0.0.0", {2, 0, 0}, 24},    {u"01.05", {2, 0, 0}, 24},    {u"01.05.00 ", {2, 0, 0}, 24},
      {u"02.00.05", {2, 0, 0}, 21}, {u"02.00.00", {2, 1, 0}, 20}, {u"02.01.00", {2, 1, 1}, 22},
      {u"02.01.01", {2, 2, 0}, 18},  // older, but no section: brought forward only with permission
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.stored));
    ServiceSchema schema = Schema(c.program, script);
    StoreVersion(c.stored);
    const retcode rc = schema.ReadUpgradeScript(Adapter(), Utf8(c.stored));
    EXPECT_EQ(rc, retcode::Make(RCK_DATABASE, c.code));
    EXPECT_EQ(StoredVersion(), Utf8(c.stored));
    EXPECT_EQ(schema.CheckAndUpgradeSchema(Adapter(), Utf8(c.stored), false).GetCode(), c.code);
    EXPECT_EQ(StoredVersion(), Utf8(c.stored)) << "nothing is written without permission";
  }
}

TEST_F(SchemaVersionTest, OlderSchemaWithoutSectionIsBroughtForwardWhenAllowed) {
  ServiceSchema schema = Schema({2, 2, 0}, "nothing for us\r\n");
  StoreVersion(u"02.01.01");
  EXPECT_EQ(schema.CheckAndUpgradeSchema(Adapter(), "02.01.01", true), retcode::Make(RCK_DATABASE, 18));
  EXPECT_EQ(StoredVersion(), "02.02.00");

  // Without a script the check answers 18 and the version stays.
  ServiceSchema scriptless = Schema({2, 3, 0}, QByteArray());
  QFile::remove(folder_.Path("prog/DBScripts/SQLITE/AccountsMgmtUpgrade_Sqlite.sql"));
  EXPECT_EQ(scriptless.CheckAndUpgradeSchema(Adapter(), "02.02.00", true), retcode::Make(RCK_DATABASE, 18));
  EXPECT_EQ(StoredVersion(), "02.02.00");
  // The upgrade itself calls an unreadable script a failure.
  EXPECT_EQ(scriptless.UpgradeSchema(Adapter(), "02.02.00").GetCode(), 24);
  EXPECT_EQ(StoredVersion(), "02.02.00");
}

// A script that does not decode exactly, holds a NUL or is larger than any the program ships is no script:
// the check leaves the version as it is and the upgrade fails, running none of its lines.
TEST_F(SchemaVersionTest, AnUpgradeScriptThatDoesNotReadExactlyRunsNothing) {
  const QByteArray good = "<Account Management Service = 02.00.00-02.01.00>\n"
                          "CREATE TABLE Upgraded (x TEXT)\n"
                          "INSERT INTO Upgraded VALUES ('a')\n"
                          "</Account Management Service>\n";
  const struct {
    const char* what;
    QByteArray script;
  } cases[] = {
      {"not UTF-8", QByteArray(good).replace("'a'", "'\xC3('")},
      {"a NUL", QByteArray(good).replace("'a'", QByteArray("'\0'", 3))},
      {"too large", good + QByteArray(static_cast<qsizetype>(Datastore::kMaxUpgradeScriptBytes), '-') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceSchema schema = Schema({2, 1, 0}, c.script);
    StoreVersion(u"02.00.00");
    EXPECT_EQ(schema.CheckAndUpgradeSchema(Adapter(), "02.00.00", true), retcode::Make(RCK_DATABASE, 18));
    EXPECT_EQ(schema.UpgradeSchema(Adapter(), "02.00.00").GetCode(), 24);
    EXPECT_EQ(Single(u"SELECT COUNT(*) FROM sqlite_master WHERE name = 'Upgraded'"), "0");
    EXPECT_EQ(StoredVersion(), "02.00.00");
  }
  // The same script read exactly upgrades.
  ServiceSchema schema = Schema({2, 1, 0}, good);
  ASSERT_TRUE(schema.UpgradeSchema(Adapter(), "02.00.00").IsSuccess());
  EXPECT_EQ(Single(u"SELECT x FROM Upgraded"), "a");
  EXPECT_EQ(StoredVersion(), "02.01.00");
}

TEST_F(SchemaVersionTest, UpgradeRunsSectionsInOrderWithEitherLineEnding) {
  ServiceSchema schema = Schema({2, 2, 0},
                                "preamble\r\n"
                                "<Account Management Service = 02.01.00-02.02.00>\r\n"
                                "INSERT INTO Steps (n) VALUES (3)\r\n"
                                "</Account Management Service>\r\n"
                                "<Account Management Service = 02.00.00-02.01.00>\n"
                                "CREATE TABLE Steps (n INTEGER, seq INTEGER PRIMARY KEY AUTOINCREMENT)\n"
                                "INSERT INTO Steps (n) VALUES (1)\n"
                                "INSERT INTO Steps (n) VALUES (2)\n"
                                "</Account Management Service>\n");
  StoreVersion(u"02.00.00");
  EXPECT_EQ(schema.ReadUpgradeScript(Adapter(), "02.00.00"), retcode::Make(RCK_DATABASE, 20));
  const retcode rc = schema.CheckAndUpgradeSchema(Adapter(), "02.00.00", true);
  ASSERT_TRUE(rc.IsSuccess()) << Utf8(rc.GetText());
  EXPECT_EQ(Rows(u"SELECT n FROM Steps ORDER BY seq", 1), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(StoredVersion(), "02.02.00");
}

TEST_F(SchemaVersionTest, FailingLineLeavesTheDatabaseUnchanged) {
  ServiceSchema schema = Schema({2, 1, 0},
                                "<Account Management Service = 02.00.00-02.01.00>\n"
                                "CREATE TABLE Partial (x INTEGER)\n"
                                "INSERT INTO NoSuchTable VALUES (1)\n"
                                "</Account Management Service>\n");
  StoreVersion(u"02.00.00");
  const retcode rc = schema.UpgradeSchema(Adapter(), "02.00.00");
  EXPECT_EQ(rc.GetKind(), RCK_DATABASE);
  EXPECT_EQ(rc.GetCode(), 24);
  EXPECT_FALSE(rc.GetText().empty());
  EXPECT_EQ(Single(u"SELECT COUNT(*) FROM sqlite_master WHERE name = 'Partial'"), "0");
  EXPECT_EQ(StoredVersion(), "02.00.00");
  EXPECT_FALSE(Adapter()->InTransaction());
}

}  // namespace
}  // namespace Services::KCoS::KesActManagement
