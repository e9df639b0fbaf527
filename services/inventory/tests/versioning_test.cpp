#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <functional>

#include "services/inventory/tests/inventory_fixture.h"

namespace Services::KCoS::Datastore::testing {
namespace {

using kes::text::toUtf8;

class InventoryVersionTest : public InventoryTest {
 protected:
  void SetUp() override {
    InventoryTest::SetUp();
    ASSERT_TRUE(Service().Initialize(true).IsSuccess());
    service_.reset();
  }
  void Store(const char16_t* version) {
    ASSERT_TRUE(sql_.Run(u"UPDATE ServiceDBVersion SET Version = '" + std::u16string(version) +
                         u"' WHERE ServiceName = 'InventoryService'")
                    .IsSuccess());
  }
  std::string Stored() { return sql_.Text(u"SELECT Version FROM ServiceDBVersion WHERE ServiceName = 'InventoryService'"); }
  retcode Check(const char* version) {
    DBAdapter* adapter = pool_.TryAcquire();
    const retcode rc = Service().ReadUpgradeScript(adapter, version);
    pool_.Release(adapter);
    return rc;
  }
};

void ExpectCode(const retcode& rc, std::uint8_t kind, std::int64_t code, const std::string& what) {
  EXPECT_EQ(rc.GetKind(), kind) << what << " " << toUtf8(rc.GetText());
  EXPECT_EQ(rc.GetCode(), code) << what << " " << toUtf8(rc.GetText());
}

// Versions the program does not upgrade from: what the check says, and what each start makes of it.
TEST_F(InventoryVersionTest, VersionsThatNeedNoUpgrade) {
  struct Case {
    const char16_t* stored;
    int check;
    std::uint8_t strictKind;  // Initialize(false)
    int strictCode;
    std::uint8_t allowedKind;  // Initialize(true)
    int allowedCode;
  } const cases[] = {
      {u"02.01.00", 18, RCK_HRESULT, 0, RCK_HRESULT, 0},
      {u"03.00.00", 19, RCK_DATABASE, 19, RCK_HRESULT, 0},
      {u"02.02.00", 19, RCK_DATABASE, 19, RCK_HRESULT, 0},
      {u"02.01.07", 21, RCK_DATABASE, 21, RCK_HRESULT, 0},
      {u"01.05.00", 23, RCK_DATABASE, 23, RCK_DATABASE, 23},
  };
  for (const Case& c : cases) {
    const std::string what = toUtf8(c.stored);
    Store(c.stored);
    ExpectCode(Check(toUtf8(c.stored).c_str()), RCK_DATABASE, c.check, what);
    ExpectCode(Service().Initialize(false), c.strictKind, c.strictCode, what + " strict");
    // Only a usable schema loads the settings and the enabled state (21 included).
    const bool usable = c.check != 23 && c.check != 19;
    EXPECT_EQ(Service().IsEnabled(), usable) << what;
    EXPECT_EQ(Service().GetSettingsCache().GetCount(), usable ? 30 : 0) << what;
    service_.reset();
    ExpectCode(Service().Initialize(true), c.allowedKind, c.allowedCode, what + " allowed");
    service_.reset();
    EXPECT_EQ(Stored(), what);
  }
}

constexpr char kTwoStatements[] =
    "# upgrades of the inventory schema\n"
    "x<InventoryService = 02.00.05-02.01.00>\n"
    "CREATE TABLE Upgraded (A INTEGER)\n"
    "\n"
    "INSERT INTO Upgraded VALUES (1)\n"
    "</InventoryService>\n";

TEST_F(InventoryVersionTest, AnOlderMinorVersionIsUpgradedOnlyWhenAllowed) {
  WriteUpgradeScript(kTwoStatements);
  Store(u"02.00.05");
  ExpectCode(Check("02.00.05"), RCK_DATABASE, 20, "check");
  ExpectCode(Service().Initialize(false), RCK_DATABASE, 20, "strict");
  EXPECT_EQ(Stored(), "02.00.05");
  EXPECT_EQ(Count(u"sqlite_master WHERE name = 'Upgraded'"), 0);

  ExpectCode(Service().Initialize(true), RCK_HRESULT, 0, "allowed");
  EXPECT_EQ(Stored(), "02.01.00");
  EXPECT_EQ(Count(u"Upgraded"), 1);
}

TEST_F(InventoryVersionTest, ASectionTagInTheFirstColumnCounts) {
  WriteUpgradeScript(QByteArray(kTwoStatements).replace("x<", "<"));
  Store(u"02.00.05");
  ExpectCode(Check("02.00.05"), RCK_DATABASE, 20, "check");
  ASSERT_TRUE(Service().Initialize(true).IsSuccess());
  EXPECT_EQ(Count(u"Upgraded"), 1);
}

TEST_F(InventoryVersionTest, BuildSectionsAreFollowedToTheProgramsVersion) {
  WriteUpgradeScript(
      "<InventoryService = 02.00.05-02.00.09>\n"
      "CREATE TABLE Upgraded (A INTEGER)\n"
      "</InventoryService>\n"
      "<InventoryService = 02.00.09-02.01.00>\n"
      "INSERT INTO Upgraded VALUES (9)\n"
      "</InventoryService>\n");
  Store(u"02.00.05");
  ASSERT_TRUE(Service().Initialize(true).IsSuccess());
  EXPECT_EQ(sql_.Number(u"SELECT A FROM Upgraded"), 9);
  EXPECT_EQ(Stored(), "02.01.00");
}

TEST_F(InventoryVersionTest, AFailingStatementRollsTheUpgradeBack) {
  WriteUpgradeScript(QByteArray(kTwoStatements).replace("INSERT INTO Upgraded", "INSERT INTO Missing"));
  Store(u"02.00.05");
  const retcode rc = Service().Initialize(true);
  ExpectCode(rc, RCK_DATABASE, 24, "upgrade");
  EXPECT_NE(toUtf8(rc.GetText()).find("Missing"), std::string::npos) << toUtf8(rc.GetText());
  EXPECT_EQ(Count(u"sqlite_master WHERE name = 'Upgraded'"), 0);
  EXPECT_EQ(Stored(), "02.00.05");
}

TEST_F(InventoryVersionTest, ASectionWithoutItsEndRunsNothing) {
  WriteUpgradeScript("<InventoryService = 02.00.05-02.01.00>\nCREATE TABLE Upgraded (A INTEGER)\n");
  Store(u"02.00.05");
  ExpectCode(Service().Initialize(true), RCK_DATABASE, 24, "upgrade");
  EXPECT_EQ(Count(u"sqlite_master WHERE name = 'Upgraded'"), 0);
  EXPECT_EQ(Stored(), "02.00.05");
}

// With nothing to run the older schema is current as it is, and is marked so only when changes are
// allowed.
TEST_F(InventoryVersionTest, AnOlderVersionWithoutASectionIsMarkedOnlyWhenAllowed) {
  WriteUpgradeScript("<InventoryService = 02.00.04-02.01.00>\nSELECT 1\n</InventoryService>\n");
  Store(u"02.00.05");
  ExpectCode(Check("02.00.05"), RCK_DATABASE, 18, "check");
  EXPECT_EQ(Stored(), "02.00.05");
  ExpectCode(Service().Initialize(false), RCK_HRESULT, 0, "strict");
  EXPECT_EQ(Stored(), "02.00.05");
  ExpectCode(Service().Initialize(true), RCK_HRESULT, 0, "allowed");
  EXPECT_EQ(Stored(), "02.01.00");
}

// Without its upgrade script an older schema is matching for now, but stays marked with its own version,
// so that the upgrade runs once the script is back.
TEST_F(InventoryVersionTest, AnUnreadableUpgradeScriptWritesNothing) {
  const QString script = dir_.path() + "/DBScripts/SQLITE/InventoryUpgrade_Sqlite.sql";
  struct Case {
    const char* what;
    std::function<void()> makeUnreadable;
  };
  const Case cases[] = {
      {"missing", [&] { ASSERT_TRUE(QFile::remove(script)); }},
      {"a folder",
       [&] {
         ASSERT_TRUE(QFile::remove(script));
         ASSERT_TRUE(QDir().mkpath(script));
       }},
      {"not UTF-8", [&] { WriteUpgradeScript(QByteArray(kTwoStatements).replace("(1)", "('\xC3(')")); }},
      {"a NUL", [&] { WriteUpgradeScript(QByteArray(kTwoStatements).replace("(1)", QByteArray("('\0')", 5))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteUpgradeScript(kTwoStatements);
    c.makeUnreadable();
    Store(u"02.00.05");
    ExpectCode(Check("02.00.05"), RCK_DATABASE, 18, "check");
    ExpectCode(Service().Initialize(true), RCK_HRESULT, 0, "allowed");
    service_.reset();
    EXPECT_EQ(Stored(), "02.00.05");

    QDir(script).removeRecursively();
    WriteUpgradeScript(kTwoStatements);
    ExpectCode(Service().Initialize(true), RCK_HRESULT, 0, "script back");
    service_.reset();
    EXPECT_EQ(Stored(), "02.01.00");
    EXPECT_EQ(Count(u"Upgraded"), 1);
    ASSERT_TRUE(sql_.Run(u"DROP TABLE Upgraded").IsSuccess());
  }
}

// A version row that cannot be looked up says nothing of the stored schema: the start stops with the
// look-up's own error instead of taking the database for a new one.
TEST_F(InventoryVersionTest, AFailedVersionLookUpStopsTheStartAndChangesNothing) {
  const std::string stored = Stored();
  for (const auto& broken : KestravaDL::testing::kBrokenVersionQueries) {
    SCOPED_TRACE(broken.what);
    ASSERT_TRUE(sql_.Run(broken.breakIt).IsSuccess());
    const std::string before = sql_.Text(KestravaDL::testing::kSqliteSchemaDump);
    KestravaDL::testing::TraceCapture trace;
    KestravaDL::testing::ExpectStartStoppedByTheDatabase([&](bool allow) {
      const retcode rc = Service().Initialize(allow);
      service_.reset();
      return rc;
    });
    for (const std::string& line : trace.Lines()) EXPECT_EQ(line.find("schema does not exist"), std::string::npos) << line;
    EXPECT_EQ(sql_.Text(KestravaDL::testing::kSqliteSchemaDump), before);
    ASSERT_TRUE(sql_.Run(broken.mendIt).IsSuccess());
    ExpectCode(Service().Initialize(false), RCK_HRESULT, 0, "mended");
    service_.reset();
  }
  EXPECT_EQ(Stored(), stored);
}

TEST_F(InventoryVersionTest, SchemaCreationStopsAtTheFirstFailingStep) {
  ASSERT_TRUE(sql_.Run(u"DROP TABLE NetworkObjects").IsSuccess());
  ASSERT_TRUE(sql_.Run(u"DELETE FROM ServiceDBVersion").IsSuccess());
  // The script's tables exist already but for the hub: the script fails and nothing else is written.
  const retcode rc = Service().Initialize(true);
  ExpectCode(rc, RCK_INVENTORY, kInvSchemaCreationFailed, "create");
  EXPECT_FALSE(rc.GetText().empty());
  EXPECT_EQ(Count(u"ServiceDBVersion"), 0);
}

// The script the check found can go before the upgrade reads it: the upgrade fails, and the schema keeps
// its version, to be upgraded when the script is back.
TEST_F(InventoryVersionTest, AnUpgradeWhoseScriptWentFailsAndMarksNothing) {
  WriteUpgradeScript(kTwoStatements);
  Store(u"02.00.05");
  ExpectCode(Check("02.00.05"), RCK_DATABASE, 20, "check");
  ASSERT_TRUE(QFile::remove(dir_.path() + "/DBScripts/SQLITE/InventoryUpgrade_Sqlite.sql"));
  DBAdapter* adapter = pool_.TryAcquire();
  const retcode rc = Service().UpgradeSchema(adapter, "02.00.05");
  pool_.Release(adapter);
  ExpectCode(rc, RCK_DATABASE, 24, "upgrade");
  EXPECT_EQ(Stored(), "02.00.05");
}

}  // namespace
}  // namespace Services::KCoS::Datastore::testing
