#include <QFile>

#include "database/provider.h"
#include "services/operator/operatorschema.h"
#include "services/operator/tests/database_fixture.h"

namespace Services::KCoS::Operator::testing {
namespace {

using SchemaTest = OperatorDatabaseTest;

retcode Kind(std::uint8_t kind, std::int64_t code) { return retcode::Make(kind, code); }
const retcode kOk = retcode::FromHRESULT(0);

TEST_F(SchemaTest, ANewDatabaseIsCreatedOnlyWhenChangesAreAllowed) {
  KestravaDL::testing::TraceCapture trace;
  EXPECT_EQ(Service().Initialize(false), Kind(RCK_INVENTORY, kOperatorNoSchema));
  EXPECT_EQ(trace.Count("Operator Service :: Initialize returns OPERATOR_SCHEMA_DOES_NOT_EXIST"), 1);
  EXPECT_FALSE(HasWOLCache());
  EXPECT_TRUE(StoredVersions().empty());

  EXPECT_EQ(Service().Initialize(true), kOk);
  EXPECT_TRUE(HasWOLCache());
  EXPECT_EQ(StoredVersions(), std::vector<std::string>{"02.00.00"});

  // Created once: both modes now accept it, and nothing more is written.
  EXPECT_EQ(Service().Initialize(false), kOk);
  EXPECT_EQ(Service().Initialize(true), kOk);
  EXPECT_EQ(StoredVersions(), std::vector<std::string>{"02.00.00"});
  EXPECT_EQ(trace.Count("Operator Service :: Initialize returns OPERATOR_SCHEMA_DOES_NOT_EXIST"), 1);
}

TEST_F(SchemaTest, AnExistingCacheTableWithoutAVersionRowIsTakenAsTheSchema) {
  Exec(u"CREATE TABLE WOLCache (wcIP TEXT NOT NULL PRIMARY KEY, wcHost TEXT, wcMAC TEXT)");
  Exec(u"INSERT INTO WOLCache (wcIP, wcHost, wcMAC) VALUES ('10.0.0.1', 'PC01', '00-11-22-33-44-55')");
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(Service().Initialize(true), kOk);
    EXPECT_TRUE(StoredVersions().empty());
  }
  EXPECT_EQ(Texts(u"SELECT wcHost FROM WOLCache"), std::vector<std::string>{"PC01"});
}

// A version row that cannot be looked up says nothing of the stored schema: the start stops with the
// look-up's own error instead of taking the database for a new one.
TEST_F(SchemaTest, AFailedVersionLookUpStopsTheStartAndChangesNothing) {
  ASSERT_EQ(Service().Initialize(true), kOk);
  for (const auto& broken : KestravaDL::testing::kBrokenVersionQueries) {
    SCOPED_TRACE(broken.what);
    Exec(broken.breakIt);
    const std::vector<std::string> before = Texts(KestravaDL::testing::kSqliteSchemaDump);
    KestravaDL::testing::TraceCapture trace;
    KestravaDL::testing::ExpectStartStoppedByTheDatabase([&](bool allow) { return Service().Initialize(allow); });
    EXPECT_EQ(trace.Count("Operator Service :: Initialize returns OPERATOR_SCHEMA_DOES_NOT_EXIST"), 0);
    EXPECT_EQ(Texts(KestravaDL::testing::kSqliteSchemaDump), before);
    Exec(broken.mendIt);
    EXPECT_EQ(Service().Initialize(false), kOk);
  }
  EXPECT_EQ(StoredVersions(), std::vector<std::string>{"02.00.00"});
}

TEST_F(SchemaTest, StoredVersionsAreAcceptedOrRefusedByTheirDistanceFromTheProgram) {
  ASSERT_EQ(Service().Initialize(true), kOk);
  struct Case {
    const char* stored;
    retcode checking;  // allowChanges false
    retcode changing;  // allowChanges true
  };
  const Case cases[] = {
      {"02.00.00", kOk, kOk},
      {"02.00.01", Kind(RCK_DATABASE, 21), kOk},
      {"02.01.00", Kind(RCK_DATABASE, 19), kOk},
      {"03.00.00", Kind(RCK_DATABASE, 19), kOk},
      {"01.09.09", Kind(RCK_DATABASE, 23), Kind(RCK_DATABASE, 23)},
      {"2", kOk, kOk},
      {"2.0", kOk, kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Exec(u"UPDATE ServiceDBVersion SET Version = '" + kes::text::toUtf16(c.stored) +
         u"' WHERE ServiceName = 'Operator Service'");
    EXPECT_EQ(Service().Initialize(false), c.checking);
    EXPECT_EQ(Service().Initialize(true), c.changing);
    // Neither mode rewrites a version it only accepts or refuses.
    EXPECT_EQ(StoredVersions(), std::vector<std::string>{c.stored});
  }
}

// A version row that cannot be read is not a missing schema: neither mode takes the start as done, and
// the stored version is left as it was.
TEST_F(SchemaTest, AnUnreadableVersionRowFailsTheStart) {
  ASSERT_EQ(Service().Initialize(true), kOk);
  Exec(u"UPDATE ServiceDBVersion SET Version = '01.09.09', MetaData = 'ZZ' WHERE ServiceName = 'Operator Service'");
  for (const bool allowChanges : {false, true}) {
    SCOPED_TRACE(allowChanges);
    const retcode rc = Service().Initialize(allowChanges);
    EXPECT_EQ(rc.GetKind(), RCK_DATABASE);
    EXPECT_EQ(rc.GetCode(), 17);
    EXPECT_EQ(StoredVersions(), std::vector<std::string>{"01.09.09"});
  }
}

TEST_F(SchemaTest, AFailingCreationScriptWritesNoVersion) {
  KestravaDL::testing::TempScripts broken;  // the script runner now reads this folder
  broken.Write("SQLITE/Operator_Sqlite.sql", "CREATE TABLE WOLCache (wcIP TEXT PRIMARY KEY);\nTHIS IS NOT SQL;\n");
  const retcode rc = Service().Initialize(true);
  EXPECT_EQ(rc.GetKind(), RCK_INVENTORY);
  EXPECT_EQ(rc.GetCode(), kOperatorCreationFailed);
  EXPECT_FALSE(rc.GetText().empty());
  EXPECT_TRUE(StoredVersions().empty());
}

TEST_F(SchemaTest, WithoutAnAdapterNothingIsTouched) {
  KestravaDL::DBAdapterPool empty;  // never initialised: it has no adapter to give
  empty.SetWaiter(std::make_shared<KestravaDL::testing::InstantWaiter>());
  OperatorServiceHooks hooks;
  hooks.databasePool = &empty;
  IOperatorImpl service(hooks);
  EXPECT_EQ(service.Initialize(true), Kind(RCK_INVENTORY, kOperatorNoAdapter));
  EXPECT_FALSE(HasWOLCache());
  EXPECT_TRUE(StoredVersions().empty());
}

TEST(OperatorSchemaProfile, EachProviderHasItsCreationScript) {
  const Datastore::ServiceSchema schema(OperatorSchemaProfile());
  using KestravaDL::DBProvider;
  const std::pair<DBProvider, std::u16string> cases[] = {
      {DBProvider::Sqlite2, u"/DBScripts/SQLITE/Operator_Sqlite.sql"},
      {DBProvider::Sqlite3, u"/DBScripts/SQLITE/Operator_Sqlite.sql"},
      {DBProvider::MySql, u"Operator_MySql.sql"},
      {DBProvider::PostgreSql, u"Operator_PostgreSql.sql"},
      {DBProvider::SqlServer, u"/DBScripts/SQLServer/Operator_SqlServer.sql"},
  };
  for (const auto& [provider, script] : cases)
    EXPECT_EQ(schema.CreationScript(static_cast<std::int32_t>(provider)), script) << static_cast<int>(provider);
}

TEST(OperatorSchemaScripts, TheSqlServerScriptIsAsWritten) {
  QFile file(QStringLiteral(KES_DBSCRIPTS_FOLDER "/DBScripts/SQLServer/Operator_SqlServer.sql"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll().toStdString(),
            "# Operator service: the Wake-on-LAN cache, one row per IP address with the host name and the MAC address\n"
            "# that wake the computer. The texts are kept as the callers give them; the key stays within the index\n"
            "# size the server allows.\n"
            "CREATE TABLE WOLCache (\n"
            "  wcIP NVARCHAR(255) NOT NULL PRIMARY KEY,\n"
            "  wcHost NVARCHAR(255) NOT NULL DEFAULT N'',\n"
            "  wcMAC NVARCHAR(64) NOT NULL DEFAULT N''\n"
            ");\n");
}

}  // namespace
}  // namespace Services::KCoS::Operator::testing
