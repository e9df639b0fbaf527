// The four tables of configuration objects: the objects and their private, published and enforced links.
// A table object is built on the adapter of one operation and used by its thread; each class has one
// table lock for the whole process, which no operation waits on.
#pragma once

#include <memory>

#include "database/tablerow.h"

namespace Services::KCoS::KesConfigManagement {

enum class ConfigTableId { Objects, Private, Published, Enforced };

// Fills a schema with the table's name, columns in statement order and keys.
void DeclareConfigTable(KestravaDL::DBTableSchema& schema, ConfigTableId id);

template <typename Row, ConfigTableId Id>
class ConfigTable : public KestravaDL::DBTable<Row> {
 public:
  explicit ConfigTable(KestravaDL::DBAdapter* adapter) : KestravaDL::DBTable<Row>(adapter) {
    DeclareConfigTable(this->schema_, Id);
  }

  std::unique_ptr<Row> CreateRow() override {
    return std::make_unique<Row>(this->schema_.TableName(), &this->schema_);
  }
  kes::sync::Mutex* GetTableMutex() override {
    static kes::sync::Mutex lock;
    return &lock;
  }
};

#define KES_CONFIG_TABLE(Name, Id)                                       \
  class Name##TableRow : public KestravaDL::DBTableRow {                 \
   public:                                                               \
    using KestravaDL::DBTableRow::DBTableRow;                            \
  };                                                                     \
  class Name##Table : public ConfigTable<Name##TableRow, ConfigTableId::Id> { \
   public:                                                               \
    using ConfigTable::ConfigTable;                                      \
  };

KES_CONFIG_TABLE(KesConfigObjects, Objects)
KES_CONFIG_TABLE(PrivateKesConfigObjects, Private)
KES_CONFIG_TABLE(PublishedKesConfigObjects, Published)
KES_CONFIG_TABLE(EnforcedKesConfigObjects, Enforced)

#undef KES_CONFIG_TABLE

}  // namespace Services::KCoS::KesConfigManagement
