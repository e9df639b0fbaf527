// The eight tables of account management. Each table class is built on the adapter of one operation and
// declares its columns and keys from the table of declarations in accounttables.cpp; each row class is a
// plain row of its table. Every class has one table lock for the whole process, which the tables hand out
// and no operation waits on. A table object lives within one operation on one thread.
#pragma once

#include <memory>

#include "database/tablerow.h"

namespace Services::KCoS::KesActManagement {

extern const KestravaDL::TableSpec kKesAccountsSpec;
extern const KestravaDL::TableSpec kServiceGroupsSpec;
extern const KestravaDL::TableSpec kServiceGroupAccountsSpec;
extern const KestravaDL::TableSpec kRolesSpec;
extern const KestravaDL::TableSpec kRightsSpec;
extern const KestravaDL::TableSpec kRoleRightsSpec;
extern const KestravaDL::TableSpec kServiceGroupRolesSpec;
extern const KestravaDL::TableSpec kKesAccountRolesSpec;

template <typename Row, const KestravaDL::TableSpec& Spec>
class AccountTable : public KestravaDL::DBTable<Row> {
 public:
  explicit AccountTable(KestravaDL::DBAdapter* adapter) : KestravaDL::DBTable<Row>(adapter) {
    KestravaDL::DeclareTable(this->schema_, Spec);
  }

  std::unique_ptr<Row> CreateRow() override {
    return std::make_unique<Row>(this->schema_.TableName(), &this->schema_);
  }
  kes::sync::Mutex* GetTableMutex() override {
    static kes::sync::Mutex lock;
    return &lock;
  }
};

#define KES_ACCOUNT_TABLE(Name)                                              \
  class Name##TableRow : public KestravaDL::DBTableRow {                     \
   public:                                                                   \
    using KestravaDL::DBTableRow::DBTableRow;                                \
  };                                                                         \
  class Name##Table : public AccountTable<Name##TableRow, k##Name##Spec> {   \
   public:                                                                   \
    using AccountTable::AccountTable;                                        \
  };

KES_ACCOUNT_TABLE(KesAccounts)
KES_ACCOUNT_TABLE(ServiceGroups)
KES_ACCOUNT_TABLE(ServiceGroupAccounts)
KES_ACCOUNT_TABLE(Roles)
KES_ACCOUNT_TABLE(Rights)
KES_ACCOUNT_TABLE(RoleRights)
KES_ACCOUNT_TABLE(ServiceGroupRoles)
KES_ACCOUNT_TABLE(KesAccountRoles)

#undef KES_ACCOUNT_TABLE

}  // namespace Services::KCoS::KesActManagement
