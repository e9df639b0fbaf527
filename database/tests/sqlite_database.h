// A fresh SQLite database made by the installed root schema (the row-id counters and the schema
// versions) with a Roles table, and adapters connected to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/adapter.h"
#include "database/tests/fixture.h"
#include "database/tests/tables.h"

namespace KestravaDL::testing {

class SqliteDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    TempScripts::UseInstalled();
    adapter_ = Open(u"primary");
    ASSERT_NE(adapter_->GetConnection(), nullptr);
    ASSERT_TRUE(adapter_->ExecuteScalar(RolesTable::kCreate).IsSuccess());
  }

  std::unique_ptr<DBAdapter> Open(const std::u16string& name) {
    auto adapter = std::make_unique<DBAdapter>(name, SqliteSettings(path_));
    const retcode rc = adapter->Connect(true);
    EXPECT_TRUE(rc.IsSuccess()) << kes::text::toUtf8(rc.GetText());
    return adapter;
  }

  // The first column of the first row a statement gives, as an integer; -1 when there is none.
  std::int32_t Number(const std::u16string& statement, DBAdapter* adapter = nullptr) {
    const ColumnDef value(u"Value", ColumnType::Int);
    CoreObjects::ODataObject result;
    if (!(adapter ? adapter : adapter_.get())->ExecuteQuery(statement, {&value}, result).IsSuccess()) return -1;
    const CoreObjects::ODataObject first = result.GetList("Rows").GetHead();
    return first.GetPropertyType("Value") ? first.GetInt32("Value") : -1;
  }
  std::int32_t Counter(const std::u16string& table) {
    return Number(u"SELECT Max_ID FROM Max_IDs WHERE TableName = '" + table + u"'");
  }

  TempScripts scripts_;
  std::u16string path_ = scripts_.WidePath("kes.db3");
  std::unique_ptr<DBAdapter> adapter_;
};

}  // namespace KestravaDL::testing
