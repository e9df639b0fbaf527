// Test support for the inventory service: a temporary SQLite database behind a pool of its own, a
// private copy of the DBScripts folder, small category stores behind the store factories, and capture
// of console messages and trace lines.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/trace.h"
#include "database/connection.h"
#include "database/pool.h"
#include "database/tests/fixture.h"
#include "platform/testing/temp_root.h"
#include "platform/text/utf.h"
#include "services/inventory/inventoryservice.h"
#include "services/inventory/inventorystores.h"

namespace Services::KCoS::Datastore::testing {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;
using KestravaDL::DBAdapter;

// Runs statements and counts on a connection of the pool.
class Sql {
 public:
  explicit Sql(KestravaDL::DBAdapterPool& pool) : pool_(pool) {}

  retcode Run(const std::u16string& statement) {
    Held held(pool_);
    return held->GetConnection()->ExecuteScalar(statement);
  }
  // The first column of the first row as a number; -1 when the query fails or gives no row.
  std::int64_t Number(const std::u16string& query) {
    Held held(pool_);
    const KestravaDL::ColumnDef column(u"N", KestravaDL::ColumnType::Time);
    std::vector<ODataObject> rows;
    if (!held->GetConnection()->ReadRows(query, {&column}, KestravaDL::QtSqlConnection::RowForm::Append, rows).IsSuccess() ||
        rows.empty())
      return -1;
    return static_cast<std::int64_t>(rows.front().GetTime("N"));
  }
  std::string Text(const std::u16string& query) {
    Held held(pool_);
    const KestravaDL::ColumnDef column(u"T", KestravaDL::ColumnType::Text);
    std::vector<ODataObject> rows;
    if (!held->GetConnection()->ReadRows(query, {&column}, KestravaDL::QtSqlConnection::RowForm::Append, rows).IsSuccess() ||
        rows.empty())
      return "<none>";
    return kes::text::toUtf8(rows.front().GetStringW("T"));
  }

 private:
  class Held {
   public:
    explicit Held(KestravaDL::DBAdapterPool& pool) : pool_(pool), adapter_(pool.TryAcquire()) {
      EXPECT_NE(adapter_, nullptr);
    }
    ~Held() { pool_.Release(adapter_); }
    DBAdapter* operator->() const { return adapter_; }

   private:
    KestravaDL::DBAdapterPool& pool_;
    DBAdapter* adapter_;
  };
  KestravaDL::DBAdapterPool& pool_;
};

// What the fake stores were asked and how they answer. Rows go to "FakeRows" (Owner: the machine ID,
// or the NetworkObjUsers ID of user-level types), so they live and die with the service's transactions.
struct FakeStores {
  std::mutex lock;
  std::map<std::int32_t, int> failuresLeft;  // by type: how many of the next calls fail
  retcode failure = MakeInventoryRetcode(kInvUpdateFailed);
  std::map<std::int32_t, int> updates;  // by type: update calls, failed ones included
  std::vector<std::int32_t> cleared;
  std::map<std::int32_t, std::vector<std::string>> statisticsTables;  // by type: names handed over
  std::function<void(std::int32_t type)> onUpdate;  // called first by every update, outside the lock

  bool TakeFailure(std::int32_t type) {
    std::lock_guard guard(lock);
    int& left = failuresLeft[type];
    if (left == 0) return false;
    --left;
    return true;
  }
  int Updates(std::int32_t type) {
    std::lock_guard guard(lock);
    return updates[type];
  }
};

class FakeStoreBase {
 public:
  FakeStoreBase(std::int32_t type, DBAdapter* adapter, FakeStores& state)
      : type_(type), adapter_(adapter), state_(state) {}

 protected:

  retcode Exec(const std::u16string& statement) { return adapter_->GetConnection()->ExecuteScalar(statement); }
  std::u16string TypeText() const { return kes::text::toUtf16(std::to_string(type_)); }
  static std::u16string Id(std::int32_t id) { return kes::text::toUtf16(std::to_string(id)); }

  retcode Update(std::int32_t owner, ODataObjectList objects) {
    if (state_.onUpdate) state_.onUpdate(type_);
    {
      std::lock_guard guard(state_.lock);
      ++state_.updates[type_];
    }
    if (state_.TakeFailure(type_)) return state_.failure;
    if (const retcode rc = Exec(u"DELETE FROM FakeRows WHERE Owner = " + Id(owner) + u" AND Type = " + TypeText());
        !rc.IsSuccess())
      return rc;
    for (int i = 1; i <= objects.GetCount(); ++i) {
      const retcode rc = Exec(u"INSERT INTO FakeRows (Owner, Type, Value) VALUES (" + Id(owner) + u", " + TypeText() +
                              u", '" + objects.GetAt(i).GetStringW("Value") + u"')");
      if (!rc.IsSuccess()) return rc;
    }
    return retcode::FromHRESULT(0);
  }
  retcode Read(std::int32_t owner, ODataObjectList rows) {
    if (state_.TakeFailure(type_)) return state_.failure;
    const KestravaDL::ColumnDef value(u"Value", KestravaDL::ColumnType::Text);
    std::vector<ODataObject> found;
    const retcode rc = adapter_->GetConnection()->ReadRows(
        u"SELECT Value FROM FakeRows WHERE Owner = " + Id(owner) + u" AND Type = " + TypeText(), {&value},
        KestravaDL::QtSqlConnection::RowForm::Append, found);
    if (!rc.IsSuccess()) return rc;
    rows.RemoveAll();
    for (const ODataObject& row : found) rows.AddTail(row);
    return retcode::FromHRESULT(0);
  }
  retcode Delete(std::int32_t owner) {
    if (state_.TakeFailure(type_)) return state_.failure;
    return Exec(u"DELETE FROM FakeRows WHERE Owner = " + Id(owner) + u" AND Type = " + TypeText());
  }
  retcode Clear() {
    if (state_.TakeFailure(type_)) return state_.failure;
    {
      std::lock_guard guard(state_.lock);
      state_.cleared.push_back(type_);
    }
    return Exec(u"DELETE FROM FakeRows WHERE Type = " + TypeText());
  }
  retcode Statistics(ODataObject setting, ODataObjectList tables) {
    std::vector<std::string> names;
    for (int i = 1; i <= tables.GetCount(); ++i) names.push_back(kes::text::toUtf8(tables.GetAt(i).GetStringW("TableName")));
    ODataObject stats;
    stats.SetInt32("inventoryDBRowCnt", tables.GetCount());
    setting.SetObject("Dbstats", stats);
    std::lock_guard guard(state_.lock);
    state_.statisticsTables[type_] = names;
    return retcode::FromHRESULT(0);
  }

  std::int32_t type_;
  DBAdapter* adapter_;
  FakeStores& state_;
};

class FakeMachineStore : public ICompInventory, FakeStoreBase {
 public:
  using FakeStoreBase::FakeStoreBase;
  retcode QueryInventory(NETOBJ_INFO node, ODataObjectList rows) override {
    std::int32_t id = 0;
    const retcode rc = IInventoryDataImpl::FindNetworkObject(adapter_, node, id);
    return rc.IsSuccess() ? Read(id, rows) : retcode::FromHRESULT(0);
  }
  retcode UpdateInventory(std::int32_t systemId, ODataObjectList objects) override { return Update(systemId, objects); }
  retcode ClearInventory() override { return Clear(); }
  retcode DeleteInventory(std::int32_t systemId) override { return Delete(systemId); }
  retcode GetDBStatistics(ODataObject setting, ODataObjectList tables) override { return Statistics(setting, tables); }
};

class FakeUserStore : public ICompUserInventory, FakeStoreBase {
 public:
  using FakeStoreBase::FakeStoreBase;
  retcode QueryInventory(std::int32_t machineId, std::int32_t userId, ODataObjectList rows) override {
    std::int32_t pair = 0;
    const retcode rc = IInventoryDataImpl::FindNetObjUser(adapter_, machineId, userId, pair);
    return rc.IsSuccess() ? Read(pair, rows) : retcode::FromHRESULT(0);
  }
  retcode UpdateInventory(std::int32_t, std::int32_t pairId, ODataObjectList objects) override {
    return Update(pairId, objects);
  }
  retcode ClearInventory() override { return Clear(); }
  retcode DeleteInventory(std::int32_t, std::int32_t, std::int32_t pairId) override { return Delete(pairId); }
  retcode GetDBStatistics(ODataObject setting, ODataObjectList tables) override { return Statistics(setting, tables); }
};

// Console messages and the lines of WriteTraceLine, while it lives.
class Messages {
 public:
  Messages() {
    SetConsoleReceiver([this](UINT, const std::string& text) {
      std::lock_guard guard(lock_);
      console_.push_back(text);
    });
    TraceHooks hooks;
    hooks.append = [this](const std::u16string&, std::string_view bytes) -> DWORD {
      std::lock_guard guard(lock_);
      trace_.emplace_back(bytes);
      return 0;
    };
    previous_ = SetTraceHooks(hooks);
  }
  ~Messages() {
    SetConsoleReceiver({});
    SetTraceHooks(previous_);
  }

  std::vector<std::string> Console() {
    std::lock_guard guard(lock_);
    return console_;
  }
  // Trace lines holding the text.
  int TraceCount(const std::string& text) {
    std::lock_guard guard(lock_);
    int n = 0;
    for (const std::string& line : trace_) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> console_;
  std::vector<std::string> trace_;
  TraceHooks previous_;
};

// A fresh database with the installed scripts, its own pool, and the fake stores registered. The database is an
// SQLite file, opened by SQLite's own driver or, with overOdbc_, through the SQL Server provider over unixODBC's
// SQLite driver (registered under the name the provider's connection text asks for).
class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CopyInstalledScripts();
    KestravaDL::SetScriptFolder(dir_.path());
    pool_.SetWaiter(std::make_shared<KestravaDL::testing::InstantWaiter>());
    const std::u16string file = (dir_.path() + "/central.db3").toStdU16String();
    KestravaDL::DBConnectionSettings settings(file, u"", u"", u"", 3);
    if (overOdbc_) {
      if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QODBC"))) GTEST_SKIP() << "no QODBC driver";
      std::ofstream((dir_.path() + "/odbcinst.ini").toStdString())
          << "[SQL SERVER]\nDescription=SQLite3 as SQL Server\nDriver=libsqlite3odbc.so\n";
      odbcIni_.emplace("ODBCSYSINI", dir_.path().toStdString());
      settings = KestravaDL::DBConnectionSettings(file, u"", u"", u"server", 6);
    }
    ASSERT_TRUE(pool_.Initialize(settings, true).IsSuccess());
    ASSERT_TRUE(sql_.Run(u"CREATE TABLE FakeRows (Owner INTEGER, Type INTEGER, Value TEXT)").IsSuccess());
    previousStores_ = GetInventoryStoreFactories();
    RegisterInventoryStoreFactories(
        [this](int index, DBAdapter* adapter) {
          return std::make_unique<FakeMachineStore>(index + 1, adapter, stores_);
        },
        [this](int index, DBAdapter* adapter) { return std::make_unique<FakeUserStore>(index + 4, adapter, stores_); });
  }
  void TearDown() override {
    service_.reset();
    RegisterInventoryStoreFactories(previousStores_.machine, previousStores_.user);
    KestravaDL::SetScriptFolder(savedScripts_);
  }

  // The service on this test's pool, with the right granted unless a test says otherwise, the test's
  // clock and pauses that only record their length.
  IInventoryDataImpl& Service() {
    if (!service_) {
      InventoryServiceHooks hooks;
      hooks.hasInventoryRight = [this] { return right_.load(); };
      hooks.now = [this] { return now_.load(); };
      hooks.pause = [this](DWORD ms) {
        std::lock_guard guard(pausesLock_);
        pauses_.push_back(ms);
      };
      hooks.queueFull = [this] {
        if (queueFull_) queueFull_();
      };
      service_ = std::make_unique<IInventoryDataImpl>(pool_, hooks);
    }
    return *service_;
  }
  IInventoryDataImpl& Initialized() {
    EXPECT_TRUE(Service().Initialize(true).IsSuccess());
    return Service();
  }

  void WriteUpgradeScript(const QByteArray& text) {
    QFile file(dir_.path() + "/DBScripts/SQLITE/InventoryUpgrade_Sqlite.sql");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
  }

  static ODataObjectList Objects(std::initializer_list<const char16_t*> values) {
    ODataObjectList list;
    for (const char16_t* value : values) {
      ODataObject object;
      object.SetStringW("Value", value);
      list.AddTail(object);
    }
    return list;
  }
  std::int64_t Count(const std::u16string& tableAndCondition) {
    return sql_.Number(u"SELECT count(*) FROM " + tableAndCondition);
  }

  const NETOBJ_INFO pc1_{1, u"LDAP://CN=PC1,DC=example,DC=net", u"PC1"};
  const NETOBJ_INFO pc2_{1, u"LDAP://CN=PC2,DC=example,DC=net", u"PC2"};
  const NETOBJ_INFO alice_{0, u"LDAP://CN=Alice,DC=example,DC=net", u"Alice"};
  const NETOBJ_INFO bob_{0, u"LDAP://CN=Bob,DC=example,DC=net", u"Bob"};

  bool overOdbc_ = false;
  QTemporaryDir dir_{TempBase()};
  std::optional<kes::testing::ScopedEnv> odbcIni_;
  QString savedScripts_ = KestravaDL::ScriptFolder();
  KestravaDL::DBAdapterPool pool_;
  Sql sql_{pool_};
  FakeStores stores_;
  std::atomic<bool> right_{true};
  std::atomic<std::int64_t> now_{1700000000};
  std::mutex pausesLock_;
  std::vector<DWORD> pauses_;
  // Called when an update waits for room in the service's queue; set before the service is made.
  std::function<void()> queueFull_;
  std::unique_ptr<IInventoryDataImpl> service_;

 private:
  // Memory-backed when the system has such a folder: the tests commit often, and need no durability.
  static QString TempBase() {
    const QString shm = QStringLiteral("/dev/shm");
    return (QFileInfo(shm).isDir() && QFileInfo(shm).isWritable() ? shm : QDir::tempPath()) + "/kes-inventory-XXXXXX";
  }
  void CopyInstalledScripts() {
    const QString from = QStringLiteral(KES_DBSCRIPTS_FOLDER "/DBScripts");
    for (QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
      const QString source = it.next();
      const QString target = dir_.path() + "/DBScripts/" + QDir(from).relativeFilePath(source);
      QDir().mkpath(QFileInfo(target).path());
      QFile::copy(source, target);
    }
  }

  InventoryStoreFactories previousStores_;
};

}  // namespace Services::KCoS::Datastore::testing
