// Test helpers of the category stores: a fresh SQLite database with the inventory schema, nodes in it,
// generated inventory items, and a comparison of data objects that looks into nested lists.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/dataobject.h"
#include "database/adapter.h"
#include "database/connection.h"
#include "database/pool.h"
#include "database/provider.h"
#include "platform/text/utf.h"
#include "services/inventory/inventoryservice.h"
#include "services/inventorystores/stores.h"
#include "services/inventorystores/tests/inventoryitems.h"

namespace Services::KCoS::Datastore::testing {

// Whose inventory a call is about: a computer, and for user-level types a user on it.
struct Owner {
  std::int32_t computer;
  std::int32_t user;
  std::int32_t pair;      // the "NetworkObjUsers" row of the two
  NETOBJ_INFO node;       // the computer's node
  NETOBJ_INFO userNode;
};

NETOBJ_INFO Node(std::int32_t type, const std::u16string& bindString);

// A fresh central database in a folder of its own with the inventory schema, the inventory data service
// on a pool of its own with the stores registered, and an adapter of the test's own.
class StoreDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    KestravaDL::SetScriptFolder(QStringLiteral(KES_DBSCRIPTS_FOLDER));
    const KestravaDL::DBConnectionSettings settings((dir_.path() + "/central.db3").toStdU16String(), u"", u"", u"",
                                                    static_cast<std::int32_t>(KestravaDL::DBProvider::Sqlite3));
    ASSERT_TRUE(pool_.Initialize(settings, true).IsSuccess());
    RegisterInventoryStores();
    InventoryServiceHooks hooks;
    hooks.hasInventoryRight = [] { return true; };
    // Every update finds the last one long past, so none is held back.
    hooks.now = [this] { return now_ += 100000; };
    service_ = std::make_unique<IInventoryDataImpl>(pool_, hooks);
    const retcode rc = service_->Initialize(true);
    ASSERT_TRUE(rc.IsSuccess()) << kes::text::toUtf8(rc.GetText());
    adapter_ = std::make_unique<KestravaDL::DBAdapter>(u"stores-test", settings);
    ASSERT_TRUE(adapter_->Connect(false).IsSuccess());
  }

  IInventoryDataImpl& Service() const { return *service_; }
  KestravaDL::DBAdapter* Adapter() const { return adapter_.get(); }

  // A new "NetworkObjects" row; its ID.
  std::int32_t AddNode(std::int32_t type, const std::u16string& bindString) {
    ODataObject row;
    row.SetInt32("Type", type);
    row.SetStringW("BindString", bindString);
    row.SetStringW("DisplayName", bindString);
    return AddRow(InventoryTableId::NetworkObjects, row);
  }
  // A computer (type 1) and a user (type 2) on it, with their user node.
  Owner AddOwner(const std::u16string& computer, const std::u16string& user) {
    Owner owner{AddNode(1, computer), AddNode(2, user), 0, Node(1, computer), Node(2, user)};
    owner.pair = AddPair(owner.computer, owner.user);
    return owner;
  }
  // A new "NetworkObjUsers" row pairing the computer and the user; its ID.
  std::int32_t AddPair(std::int32_t machineId, std::int32_t userId) {
    ODataObject row;
    row.SetInt32("MachineID", machineId);
    row.SetInt32("UserID", userId);
    return AddRow(InventoryTableId::NetworkObjUsers, row);
  }
  std::int32_t AddRow(InventoryTableId id, const ODataObject& values) {
    StoreTable table(id, adapter_.get());
    std::int32_t rowId = 0;
    EXPECT_TRUE(table->GetNextID(rowId).IsSuccess());
    auto row = table.RowFrom(values);
    row->SetInt32("ID", rowId);
    EXPECT_TRUE(table->InsertRow(*row).IsSuccess());
    return rowId;
  }

  void Execute(const std::u16string& statement) {
    const retcode rc = adapter_->ExecuteScalar(statement);
    ASSERT_TRUE(rc.IsSuccess()) << kes::text::toUtf8(rc.GetText());
  }
  // The first column of the first row, -1 when there is none.
  std::int64_t Number(const std::u16string& statement) {
    const KestravaDL::ColumnDef value(u"Value", KestravaDL::ColumnType::UInt64);
    ODataObject result;
    if (!adapter_->ExecuteQuery(statement, {&value}, result).IsSuccess()) return -1;
    const ODataObjectList rows = result.GetList("Rows");
    return rows.GetCount() == 0 ? -1 : static_cast<std::int64_t>(rows.GetHead().GetTime("Value"));
  }
  std::int64_t Count(const std::u16string& table) { return Number(u"SELECT count(*) FROM " + table); }
  // A trigger that aborts every INSERT into the table once it holds the given number of rows.
  void FailInsertsAfter(const std::u16string& table, int rows) {
    Execute(u"CREATE TRIGGER fail_" + table + u" BEFORE INSERT ON " + table + u" WHEN (SELECT count(*) FROM " +
            table + u") >= " + Decimal(rows) + u" BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  }
  void FailDeletes(const std::u16string& table) {
    Execute(u"CREATE TRIGGER fail_delete_" + table + u" BEFORE DELETE ON " + table +
            u" BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  }

 private:
  // Memory-backed where there is such a folder: the tests commit often and need no durability.
  static QString TempBase() {
    const QFileInfo shm(QStringLiteral("/dev/shm"));
    return (shm.isDir() && shm.isWritable() ? shm.filePath() : QDir::tempPath()) + "/kes-stores-XXXXXX";
  }

  QTemporaryDir dir_{TempBase()};
  KestravaDL::DBAdapterPool pool_;
  std::int64_t now_ = 1'700'000'000;
  std::unique_ptr<IInventoryDataImpl> service_;
  std::unique_ptr<KestravaDL::DBAdapter> adapter_;
};

// Whether actual holds every value of expected (the n-th value of a name against the n-th of the same
// name), nested lists element by element and nested objects both ways; on a difference, why.
::testing::AssertionResult Holds(const ODataObject& expected, const ODataObject& actual);
::testing::AssertionResult ListHolds(const ODataObjectList& expected, const ODataObjectList& actual);

}  // namespace Services::KCoS::Datastore::testing
