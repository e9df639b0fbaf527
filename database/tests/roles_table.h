// A table of the shape of the account service's role table, for the tests and the row-id worker.
#pragma once

#include <memory>

#include "database/tablerow.h"

namespace KestravaDL::testing {

class RolesRow : public DBTableRow {
 public:
  using DBTableRow::DBTableRow;
};

class RolesTable : public DBTable<RolesRow> {
 public:
  static constexpr char16_t kCreate[] =
      u"CREATE TABLE Roles (ID INTEGER PRIMARY KEY, Name TEXT, Description TEXT, IsSystemRole INTEGER)";

  explicit RolesTable(DBAdapter* adapter = nullptr) : DBTable(adapter) {
    schema_.SetTableName(u"Roles");
    schema_.AddColumn(u"ID", ColumnType::Id, 0);
    schema_.AddColumn(u"Name", ColumnType::Text);
    schema_.AddColumn(u"Description", ColumnType::Text);
    schema_.AddColumn(u"IsSystemRole", ColumnType::Bool);
    schema_.AddKey(KeyKind::PrimaryKey, u"ID", u"Roles");
  }
  std::unique_ptr<RolesRow> CreateRow() override { return std::make_unique<RolesRow>(u"Roles", &schema_); }
  kes::sync::Mutex* GetTableMutex() override { return nullptr; }
};

}  // namespace KestravaDL::testing
