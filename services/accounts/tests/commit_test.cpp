// A commit that the database refuses is the operation's result, and nothing the operation changed stays.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <functional>
#include <optional>

#include "platform/testing/temp_root.h"
#include "services/accounts/accountschema.h"
#include "services/accounts/builtin.h"
#include "services/accounts/tests/account_fixture.h"

namespace Services::KCoS::KesActManagement::testing {
namespace {

// The connections wait 50 ms for another's lock, so that a reader outlasts a commit's wait.
class RefusedCommitTest : public AccountServiceTest {
 protected:
  void SetUp() override {
    AccountServiceTest::SetUp();
    KestravaDL::DBAdapterGuard guard;
    SeedBuiltInRightsAndRoles(guard.GetAdapter());
    ASSERT_TRUE(AccountSchema().WriteSchemaVersionAndMode(guard.GetAdapter(), kServiceModeAllAdministrators).IsSuccess());
  }

  // What the operations below change, as text.
  std::string Stored() {
    std::string text;
    for (const std::string& path : Paths()) text += path + ";";
    for (const char16_t* sql : {u"SELECT ID FROM KesAccounts WHERE isDeleted = 0",
                                u"SELECT ID FROM ServiceGroupAccounts WHERE isDeleted = 0",
                                u"SELECT ID FROM KesAccountRoles", u"SELECT Count(*) FROM sqlite_master"}) {
      for (const std::int32_t value : Ints(sql)) text += std::to_string(value) + ",";
      text += ";";
    }
    std::string version;
    std::int32_t mode = -1;
    KestravaDL::DBAdapterGuard guard;
    AccountSchema().ReadServiceVersionRow(guard.GetAdapter(), version, mode);
    return text + version + " mode " + std::to_string(mode);
  }

  // The account schema at 02.01.00, with an upgrade from 02.00.00 in the test's folder.
  Datastore::ServiceSchema NextSchema() {
    Datastore::ServiceSchemaProfile profile = AccountSchemaProfile();
    profile.program = {2, 1, 0};
    profile.programVersionText = u"02.01.00";
    Datastore::ServiceSchema schema(profile);
    schema.SetScriptFolder(scripts_.WidePath("prog/"));
    // The scripts are the program's own files, read from its folder.
    program_.emplace("KESTRAVA_PROGRAM_DIR", scripts_.Path("prog").toStdString());
    QDir().mkpath(scripts_.Path("prog/DBScripts/SQLITE"));
    QFile file(scripts_.Path("prog/DBScripts/SQLITE/AccountsMgmtUpgrade_Sqlite.sql"));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("<Account Management Service = 02.00.00-02.01.00>\n"
               "CREATE TABLE Added (x INTEGER)\n"
               "</Account Management Service>\n");
    return schema;
  }

  KestravaDL::testing::BusyTimeoutScope busy_{50};
  std::optional<kes::testing::ScopedEnv> program_;
};

TEST_F(RefusedCommitTest, TheFailedCommitIsTheResultAndNothingIsStored) {
  MakeGroups({u"/ROOT/A", u"/ROOT/A/B", u"/ROOT/C"});
  const OKesAccount bert = StoredAccount(60);
  Join(u"/ROOT/A", 60);
  Datastore::ServiceSchema next = NextSchema();
  struct Case {
    const char* what;
    std::function<retcode()> change;
  };
  const Case cases[] = {
      {"delete a group", [&] { return service_.DeleteServiceGroup(Group(u"/ROOT/A"), 0); }},
      {"rename a group", [&] { return service_.RenameServiceGroup(Group(u"/ROOT/A"), OString(u"Z")); }},
      {"move a group", [&] { return service_.MoveServiceGroup(Group(u"/ROOT/A"), Group(u"/ROOT/C")); }},
      {"delete an account", [&] { return service_.DeleteAccount(bert); }},
      {"switch to roles", [&] { return service_.SetServiceMode(kServiceModeRoles); }},
      {"upgrade the schema",
       [&] {
         KestravaDL::DBAdapterGuard guard;
         return next.UpgradeSchema(guard.GetAdapter(), "02.00.00");
       }},
  };
  const std::string before = Stored();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KestravaDL::testing::ReadLock reader(scripts_.WidePath("central.db3"));
    ASSERT_TRUE(reader.Held());
    const retcode rc = c.change();
    EXPECT_EQ(rc.GetKind(), RCK_DATABASE);
    EXPECT_EQ(rc.GetCode(), 7) << Utf8(rc.GetText());
    reader.Release();
    EXPECT_EQ(Stored(), before);
    EXPECT_TRUE(KestravaDL::testing::WriteMutexFree());
  }
}

}  // namespace
}  // namespace Services::KCoS::KesActManagement::testing
