#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include "database/adapter.h"
#include "database/tests/fixture.h"

namespace KestravaDL {
namespace {

using testing::SqliteSettings;
using testing::TempScripts;

TEST(DropStatements, NamesAreQuotedForTheirPlace) {
  EXPECT_EQ(BuildDropDatabaseStatement(u"Kes]ta'v[DB"), u"DROP DATABASE [Kes]]ta'v[DB]");
  EXPECT_EQ(BuildDatabaseExistsStatement(u"Kes]ta'v[DB"), u"SELECT DB_ID(N'Kes]ta''v[DB') AS DBID");
  EXPECT_EQ(BuildDropDatabaseStatement(u"x]; DROP DATABASE master; --"),
            u"DROP DATABASE [x]]; DROP DATABASE master; --]");
}

class DropTest : public ::testing::Test {
 protected:
  void SetUp() override { scripts_.Write("SQLITE/RootSchema_Sqlite.sql", "CREATE TABLE Created (Stamp INTEGER);\n"); }
  static void Touch(const QString& path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
  }

  TempScripts scripts_;
};

TEST_F(DropTest, SqliteFileGoesWithItsCompanions) {
  const QString path = scripts_.Path("Main.db3");
  {
    DBAdapter adapter(u"make", SqliteSettings(path.toStdU16String()));
    ASSERT_TRUE(adapter.Connect(true).IsSuccess());
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) Touch(path + suffix);
  const retcode dropped = DBAdapter::DropDatabase(SqliteSettings(path.toStdU16String()));
  EXPECT_TRUE(dropped.IsSuccess());
  EXPECT_EQ(dropped.GetKind(), RCK_HRESULT);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) EXPECT_FALSE(QFileInfo::exists(path + suffix)) << suffix;

  const retcode missing = DBAdapter::DropDatabase(SqliteSettings(path.toStdU16String()));
  EXPECT_EQ(missing.GetKind(), RCK_DATABASE);
  EXPECT_EQ(missing.GetCode(), 2);
  EXPECT_EQ(missing.GetText(), u"The database " + path.toStdU16String() + u" does not exist.");
}

TEST_F(DropTest, OtherProvidersAreLeftAlone) {
  const QString path = scripts_.Path("Main.db2");
  Touch(path);
  const DBConnectionSettings settings(path.toStdU16String(), u"", u"", u"", static_cast<std::int32_t>(DBProvider::Sqlite2));
  const retcode rc = DBAdapter::DropDatabase(settings);
  EXPECT_EQ(rc.GetKind(), RCK_HRESULT);
  EXPECT_EQ(rc.GetCode(), 0);
  EXPECT_TRUE(QFileInfo::exists(path));
}

}  // namespace
}  // namespace KestravaDL
