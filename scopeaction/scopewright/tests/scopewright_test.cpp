#include "scopeaction/scopewright/scopewright.h"

#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "database/adapter.h"
#include "platform/fs/winpath.h"
#include "platform/tests/directory_root.h"
#include "platform/text/utf.h"

namespace {

namespace fs = std::filesystem;

class ScopewrightCentral : public kes::testing::DirectoryRootTest {
 protected:
  void SetUp() override {
    DirectoryRootTest::SetUp();
    KestravaDL::SetScriptFolder(QStringLiteral(KES_DBSCRIPTS_FOLDER));
    library_.Start({});
  }
  void TearDown() override {
    library_.Shutdown();
    KestravaDL::SetScriptFolder(QStringLiteral(KES_DBSCRIPTS_FOLDER));
    DirectoryRootTest::TearDown();
  }
  // Where the central client's settings put the database: "KestravaV8_DB.db3" in the data folder.
  fs::path ConfiguredDatabase() {
    const QString folder = library_.Central()->KesAppData_GetDataDir(QString(), nullptr);
    return kes::fs::fromWindowsPath(folder.toStdU16String() + u"\\KestravaV8_DB.db3").path;
  }

  ScopewrightLibrary library_;
};

// A start that fails part-way leaves nothing running, so a second call fails the same way and a later
// one, once the cause is gone, brings the services up.
TEST_F(ScopewrightCentral, ASecondCallAfterAFailureIsNoSuccess) {
  const fs::path scripts = root_ / "scripts";
  fs::create_directories(scripts / "DBScripts" / "SQLITE");
  fs::copy_file(fs::path(KES_DBSCRIPTS_FOLDER) / "DBScripts" / "SQLITE" / "RootSchema_Sqlite.sql",
                scripts / "DBScripts" / "SQLITE" / "RootSchema_Sqlite.sql");
  KestravaDL::SetScriptFolder(QString::fromStdString(scripts.string()));

  const retcode first = library_.ConnectCentralServices();
  EXPECT_FALSE(first.IsSuccess());
  const retcode second = library_.ConnectCentralServices();
  EXPECT_FALSE(second.IsSuccess());
  EXPECT_EQ(second.GetCode(), first.GetCode());
  EXPECT_EQ(Services::KCoS::GetGlobalIKCoS(), nullptr);

  KestravaDL::SetScriptFolder(QStringLiteral(KES_DBSCRIPTS_FOLDER));
  const retcode third = library_.ConnectCentralServices();
  EXPECT_TRUE(third.IsSuccess()) << kes::text::toUtf8(third.GetText());
  EXPECT_NE(Services::KCoS::GetGlobalIKCoS(), nullptr);
}

// The database earlier versions kept in the network root moves to the configured place, with what it holds.
TEST_F(ScopewrightCentral, TheNetworkRootDatabaseMovesOnce) {
  const std::string legacy = kes::text::toUtf8(ScopewrightLibrary::LegacyDatabasePath());
  {
    KestravaDL::DBAdapter adapter(u"legacy", KestravaDL::DBConnectionSettings(
                                                 kes::text::toUtf16(legacy), u"", u"", u"",
                                                 static_cast<std::int32_t>(KestravaDL::DBProvider::Sqlite3)));
    ASSERT_TRUE(adapter.Connect(true).IsSuccess());
    ASSERT_TRUE(adapter.ExecuteScalar(u"CREATE TABLE Kept (Value TEXT)").IsSuccess());
    ASSERT_TRUE(adapter.ExecuteScalar(u"INSERT INTO Kept VALUES ('from the root')").IsSuccess());
  }

  const retcode rc = library_.ConnectCentralServices();
  ASSERT_TRUE(rc.IsSuccess()) << kes::text::toUtf8(rc.GetText());
  EXPECT_FALSE(fs::exists(legacy));
  const fs::path configured = ConfiguredDatabase();
  ASSERT_TRUE(fs::exists(configured));
  library_.Shutdown();

  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("moved"));
  db.setDatabaseName(QString::fromStdString(configured.string()));
  ASSERT_TRUE(db.open());
  {
    QSqlQuery query(db);
    ASSERT_TRUE(query.exec(QStringLiteral("SELECT Value FROM Kept")));
    ASSERT_TRUE(query.next());
    EXPECT_EQ(query.value(0).toString(), QStringLiteral("from the root"));
    ASSERT_TRUE(query.exec(QStringLiteral("SELECT Count(*) FROM ServiceDBVersion")));
    ASSERT_TRUE(query.next());
    EXPECT_GE(query.value(0).toInt(), 4);
  }
  db.close();
  db = QSqlDatabase();
  QSqlDatabase::removeDatabase(QStringLiteral("moved"));

}

// A move that fails part-way leaves the root's database with its companion files, as they were, and starts
// nothing on a new database in its place: committed rows may be in the log alone.
TEST_F(ScopewrightCentral, AFailedMoveLeavesTheDatabaseWithItsLog) {
  const std::string legacy = kes::text::toUtf8(ScopewrightLibrary::LegacyDatabasePath());
  const std::pair<const char*, const char*> files[] = {
      {"", "the database"}, {"-wal", "its log"}, {"-shm", "its index"}, {"-journal", "its journal"}};
  for (const char* blocked : {"-wal", "-shm", "-journal"}) {
    SCOPED_TRACE(blocked);
    for (const auto& [suffix, content] : files) std::ofstream(legacy + suffix) << content;
    const fs::path configured = ConfiguredDatabase();
    // A folder where a file is to go makes that one step fail.
    fs::create_directories(configured.string() + blocked + "/kept");

    const retcode rc = library_.ConnectCentralServices();
    EXPECT_FALSE(rc.IsSuccess());
    EXPECT_NE(kes::text::toUtf8(rc.GetText()).find(legacy + blocked), std::string::npos)
        << kes::text::toUtf8(rc.GetText());
    EXPECT_EQ(Services::KCoS::GetGlobalIKCoS(), nullptr);
    EXPECT_FALSE(fs::exists(configured));
    for (const auto& [suffix, content] : files) {
      std::ifstream in(legacy + suffix);
      const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(held, content) << suffix;
      EXPECT_FALSE(fs::is_regular_file(configured.string() + suffix)) << suffix;
    }
    fs::remove_all(configured.string() + blocked);
  }
}

// A log or journal already at the configured place that the database does not bring belongs to another
// database: nothing moves, and the start says which file is in the way.
TEST_F(ScopewrightCentral, AStrayLogAtTheConfiguredPlaceStopsTheMove) {
  const std::string legacy = kes::text::toUtf8(ScopewrightLibrary::LegacyDatabasePath());
  const fs::path configured = ConfiguredDatabase();
  for (const char* stray : {"-wal", "-journal"}) {
    SCOPED_TRACE(stray);
    std::ofstream(legacy) << "the database";
    fs::create_directories(configured.parent_path());
    std::ofstream(configured.string() + stray) << "another's";
    const retcode rc = library_.ConnectCentralServices();
    EXPECT_FALSE(rc.IsSuccess());
    EXPECT_NE(kes::text::toUtf8(rc.GetText()).find(configured.string() + stray + " is there already"), std::string::npos)
        << kes::text::toUtf8(rc.GetText());
    EXPECT_FALSE(fs::exists(configured));
    std::ifstream in(legacy);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "the database");
    fs::remove(configured.string() + stray);
  }
}

// Once the configured place holds a database, a file in the root is left alone.
TEST_F(ScopewrightCentral, NothingMovesOverAConfiguredDatabase) {
  const std::string legacy = kes::text::toUtf8(ScopewrightLibrary::LegacyDatabasePath());
  {
    KestravaDL::DBAdapter adapter(u"configured", KestravaDL::DBConnectionSettings(
                                                     kes::text::toUtf16(ConfiguredDatabase().string()), u"", u"",
                                                     u"", static_cast<std::int32_t>(KestravaDL::DBProvider::Sqlite3)));
    ASSERT_TRUE(adapter.Connect(true).IsSuccess());
  }
  std::ofstream(legacy) << "not a database";
  const retcode rc = library_.ConnectCentralServices();
  EXPECT_TRUE(rc.IsSuccess()) << kes::text::toUtf8(rc.GetText());
  EXPECT_TRUE(fs::exists(legacy));
}

}  // namespace
