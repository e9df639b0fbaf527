#include "database/serviceversion.h"

#include <gtest/gtest.h>

#include "database/tests/provider_scope.h"
#include "database/tests/sqlite_database.h"

namespace Services::KCoS {
namespace {

using CoreObjects::ODataObject;
using kes::text::toUtf8;

class ServiceVersionTest : public KestravaDL::testing::SqliteDatabase {
 protected:
  ServiceVersionRecord Read(const std::u16string& name) {
    ServiceVersionRecord record;
    const retcode rc = ReadServiceVersion(*adapter_, name, record);
    EXPECT_TRUE(rc.IsSuccess()) << toUtf8(rc.GetText());
    return record;
  }
  retcode Write(const std::u16string& name, const std::string& version) {
    return WriteServiceVersion(*adapter_, name, &version, nullptr);
  }
  std::int32_t Rows() { return Number(u"SELECT Count(*) FROM ServiceDBVersion"); }
};

TEST_F(ServiceVersionTest, TheRowIsInsertedOnceThenUpdated) {
  EXPECT_FALSE(Read(u"Operator Service").found);
  ASSERT_TRUE(Write(u"Operator Service", JoinSchemaVersion(GetSchemaVersion(ServiceKind::Operator))).IsSuccess());
  ServiceVersionRecord record = Read(u"Operator Service");
  EXPECT_TRUE(record.found);
  EXPECT_EQ(record.version, "02.00.00");
  EXPECT_EQ(Number(u"SELECT ID FROM ServiceDBVersion"), 1);
  EXPECT_EQ(Counter(u"ServiceDBVersion"), 1);

  ASSERT_TRUE(Write(u"Operator Service", "02.01.00").IsSuccess());
  EXPECT_EQ(Read(u"Operator Service").version, "02.01.00");
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(Counter(u"ServiceDBVersion"), 1);
  EXPECT_FALSE(adapter_->InTransaction());
}

TEST_F(ServiceVersionTest, VersionAndSettingsReadBack) {
  ODataObject settings;
  settings.SetInt32("ServiceMode", 2);
  ASSERT_TRUE(WriteServiceVersion(*adapter_, u"Account Management Service", nullptr, &settings).IsSuccess());
  ServiceVersionRecord record = Read(u"Account Management Service");
  EXPECT_TRUE(record.found);
  EXPECT_EQ(record.version, "");
  EXPECT_EQ(record.metaData.GetInt32("ServiceMode"), 2);

  ASSERT_TRUE(Write(u"Account Management Service", "02.00.00").IsSuccess());  // the settings stay
  settings.SetBool("IsEnabled", true);
  const std::string version = "02.00.01";
  ASSERT_TRUE(WriteServiceVersion(*adapter_, u"Account Management Service", &version, &settings).IsSuccess());
  record = Read(u"Account Management Service");
  EXPECT_EQ(record.version, "02.00.01");
  EXPECT_EQ(record.metaData.GetInt32("ServiceMode"), 2);
  EXPECT_TRUE(record.metaData.GetBool("IsEnabled"));
  EXPECT_EQ(Rows(), 1);

  EXPECT_TRUE(WriteServiceVersion(*adapter_, u"Account Management Service", nullptr, nullptr).IsSuccess());
  EXPECT_EQ(Read(u"Account Management Service").version, "02.00.01");
}

TEST_F(ServiceVersionTest, NamesMatchExactly) {
  ASSERT_TRUE(Write(u"Svc_A", "02.00.00").IsSuccess());
  EXPECT_FALSE(Read(u"SvcXA").found);
  EXPECT_FALSE(Read(u"Svc%").found);
  ASSERT_TRUE(Write(u"SvcXA", "03.00.00").IsSuccess());
  EXPECT_EQ(Read(u"Svc_A").version, "02.00.00");
  EXPECT_EQ(Read(u"SvcXA").version, "03.00.00");
  EXPECT_EQ(Rows(), 2);
}

TEST_F(ServiceVersionTest, AFailedReadWritesNothing) {
  // The rows can be written but not read back: every read of the view fails.
  ASSERT_TRUE(adapter_->ExecuteScalar(u"ALTER TABLE ServiceDBVersion RENAME TO Stored").IsSuccess());
  ASSERT_TRUE(adapter_->ExecuteScalar(u"CREATE VIEW ServiceDBVersion AS SELECT * FROM Stored "
                                      u"WHERE abs(-9223372036854775807 - 1) > 0")
                  .IsSuccess());
  ASSERT_TRUE(adapter_->ExecuteScalar(u"CREATE TRIGGER Store INSTEAD OF INSERT ON ServiceDBVersion BEGIN "
                                      u"INSERT INTO Stored VALUES (NEW.ID, NEW.ServiceName, NEW.Version, NEW.MetaData); END")
                  .IsSuccess());
  ServiceVersionRecord record;
  EXPECT_EQ(ReadServiceVersion(*adapter_, u"Operator Service", record).GetCode(), 17);
  EXPECT_FALSE(record.found);
  const retcode rc = Write(u"Operator Service", "02.00.00");
  EXPECT_EQ(rc.GetKind(), RCK_DATABASE);
  EXPECT_EQ(rc.GetCode(), 17);
  EXPECT_EQ(Number(u"SELECT Count(*) FROM Stored"), 0);
  EXPECT_EQ(Counter(u"ServiceDBVersion"), 0);
}

TEST_F(ServiceVersionTest, SqlServerTexts) {
  KestravaDL::testing::ProviderScope provider(KestravaDL::DBProvider::SqlServer);
  KestravaDL::testing::TraceCapture trace;  // the SQLite file refuses the hints, so each text is traced
  ServiceVersionRecord record;
  EXPECT_FALSE(ReadServiceVersion(*adapter_, u"Operator Service", record).IsSuccess());
  EXPECT_FALSE(Write(u"Operator Service", "02.00.00").IsSuccess());
  const auto lines = trace.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, lines[0].find("]  failed")),
            "ExecuteNonScalar [SELECT  Version,MetaData  FROM ServiceDBVersion WITH (NOLOCK)   "
            "WHERE  (ServiceName = N'Operator Service') ");
  EXPECT_EQ(lines[1].substr(0, lines[1].find("]  failed")),
            "ExecuteNonScalar [SELECT  ID  FROM ServiceDBVersion WITH (NOLOCK)   "
            "WHERE  (ServiceName = N'Operator Service') ");

  ServiceDBVersionTable table(nullptr);
  EXPECT_EQ(table.GetTableMutex(), nullptr);
  auto values = table.CreateRow();
  values->SetStringW("Version", u"02.00.00");
  auto key = table.CreateRow();
  key->SetStringW("ServiceName", u"Operator Service");
  EXPECT_EQ(toUtf8(values->BuildUpdateWhereSQL(*key)),
            "UPDATE ServiceDBVersion SET Version = N'02.00.00' WHERE (ServiceName = N'Operator Service')");
  key->SetInt32("ID", 3);
  key->SetStringW("Version", u"02.00.00");
  ODataObject settings;
  settings.SetBool("IsEnabled", true);
  key->SetMetaData(settings);
  EXPECT_EQ(toUtf8(key->GetSQL(KestravaDL::SqlStatementKind::Insert)),
            "INSERT INTO ServiceDBVersion(ID,ServiceName,Version,MetaData) VALUES(3,N'Operator Service',N'02.00.00',N'" +
                toUtf8(settings.Serialize().ToHexStringW()) + "')");
}

TEST(SchemaVersionTextTest, PartsJoinedWithDots) {
  EXPECT_EQ(JoinSchemaVersion(GetSchemaVersion(ServiceKind::Inventory)), "02.01.00");
  EXPECT_EQ(JoinSchemaVersion(GetSchemaVersion(ServiceKind::Config)), "02.00.00");
}

}  // namespace
}  // namespace Services::KCoS
