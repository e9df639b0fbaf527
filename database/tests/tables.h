// Tables for the tests and the row-id worker: one of the shape of the account service's role table,
// and one with two text keys and columns of every other code.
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

class SoftwareRow : public DBTableRow {
 public:
  using DBTableRow::DBTableRow;
};

// Two text key columns, and columns of every other code.
class SoftwareTable : public DBTable<SoftwareRow> {
 public:
  explicit SoftwareTable(bool withPrimaryKey = true) : DBTable(nullptr) {
    schema_.SetTableName(u"SoftwareProducts");
    schema_.AddColumn(u"Name", ColumnType::Text);
    schema_.AddColumn(u"Version", ColumnType::Text);
    schema_.AddColumn(u"Installed", ColumnType::Date);
    schema_.AddColumn(u"ExtraData", ColumnType::Bytes);
    schema_.AddColumn(u"Size", ColumnType::UInt64);
    schema_.AddColumn(u"Seen", ColumnType::Time);
    schema_.AddColumn(u"Rating", ColumnType::Float);
    schema_.AddColumn(u"Count", ColumnType::Int);
    schema_.AddColumn(u"MetaData", ColumnType::DataObject);
    schema_.AddColumn(u"RoleID", ColumnType::Id);
    if (withPrimaryKey) {
      schema_.AddKey(KeyKind::PrimaryKey, u"Name", u"SoftwareProducts");
      schema_.AddKey(KeyKind::PrimaryKey, u"Version", u"SoftwareProducts");
    }
    schema_.AddKey(KeyKind::ForeignKey, u"RoleID", u"ID", u"Roles");
  }
  std::unique_ptr<SoftwareRow> CreateRow() override {
    return std::make_unique<SoftwareRow>(u"SoftwareProducts", &schema_);
  }
  kes::sync::Mutex* GetTableMutex() override { return nullptr; }
};

}  // namespace KestravaDL::testing
