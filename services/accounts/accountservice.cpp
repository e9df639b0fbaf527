#include "services/accounts/accountservice.h"

#include <mutex>
#include <new>

#include "core/centralservices.h"
#include "core/startup.h"
#include "database/pool.h"
#include "services/accounts/accesschecks.h"
#include "services/accounts/accountsql.h"
#include "services/accounts/accounttables.h"
#include "services/accounts/serviceframe.h"
#include "services/operator/adnames/adnames.h"

namespace Services::KCoS::KesActManagement {


IKesActManagerImpl::IKesActManagerImpl()
    : CProxyService(kAccountServiceId),
      sqliteUpgradeScript_(u"DBScripts\\SQLITE\\AccountsMgmtUpgrade_Sqlite.sql"),
      sqlServerUpgradeScript_(u"DBScripts\\SQLServer\\AccountsMgmtUpgrade_SqlServer.sql"),
      serviceName_(u"Account Management Service") {}

IKesActManagerImpl::~IKesActManagerImpl() { StopService(); }

CProxyService* IKesActManagerImpl::CreateSubService(int) { return nullptr; }

void IKesActManagerImpl::DestroySelf() { delete this; }

void IKesActManagerImpl::DispatchRequest(const char*, OSrvRequest) {}

// --- accounts -------------------------------------------------------------------------------------

OKesAccount IKesActManagerImpl::GetCurrentAccount() { return OKesAccount::ConstructForCurrentUser(); }

bool IKesActManagerImpl::HasAccounts() {
  KestravaDL::DBAdapterGuard guard;
  if (!guard) return false;
  KesAccountsTable table(guard.GetAdapter());
  return table.GetRowCount() > 1;
}

retcode IKesActManagerImpl::GetAccountFromNTName(const char16_t* ntName, OKesAccount account) {
  account.Clear();
  std::u16string path;
  const retcode converted = Operator::NTAccountToLDAPPath(ntName, &path);
  if (!converted.IsSuccess()) return converted;
  account.SetInt32("Type", 1);
  account.SetStringW("Bindstring", path);
  account.SetStringW("displayName", ntName ? ntName : u"");
  account.SetBool("isDeleted", false);

  KestravaDL::DBAdapterGuard guard;
  if (guard) {
    KesAccountsTable table(guard.GetAdapter());
    const std::unique_ptr<KesAccountsTableRow> row = table.CreateRow();
    row->SetInt32("Type", 1);
    row->SetStringW("Bindstring", path);
    row->SetBool("isDeleted", false);
    row->SetStringW("displayName", account.GetStringW("displayName"));
    std::int32_t id = -1;
    if (FindRowId(table, *row, id)) account.SetInt32("ID", id);
  }
  return converted;
}

retcode IKesActManagerImpl::GetNTAccountName(OKesAccount account, std::u16string* name) {
  return Operator::LDAPPathToNTAccount(GetBindstringText(account).c_str(), name);
}

retcode IKesActManagerImpl::AddAccount(OKesAccount account, std::int32_t* newId) {
  return WithAdapter([&](DBAdapter* adapter) {
    if (!IsZeroCode(CheckManagementAccess(adapter, RootServiceGroup(), GetCurrentAccount())))
      return MakeAccountRetcode(kAccessDenied);
    std::int32_t stored = -1;
    if (FindActiveAccount(adapter, account, &stored)) {
      if (newId) *newId = stored;
      return MakeAccountRetcode(kAccountExists);
    }
    account.SetBool("isDeleted", false);
    KesAccountsTable table(adapter);
    const std::unique_ptr<KesAccountsTableRow> row = table.CreateRow();
    row->FillFrom(account);
    std::int32_t id = 0;
    const retcode inserted = InsertWithNextId(table, *row, id);
    if (newId) *newId = id;
    return inserted;
  });
}

retcode IKesActManagerImpl::DeleteAccount(OKesAccount account) {
  return WithAdapter([&](DBAdapter* adapter) {
    // Without a transaction a failure of the second update would leave memberships of a deleted account.
    const retcode begun = adapter->BeginTransaction();
    if (!begun.IsSuccess()) return begun;
    retcode rc = CheckManagementAccess(adapter, RootServiceGroup(), GetCurrentAccount());
    // Both steps go by the ID of the live account the value's path names; a value that carries an ID must
    // carry that one, or another account would lose its memberships while the one named stayed.
    std::int32_t stored = -1;
    const std::int32_t given = OKesAccount::GetID(account);
    if (IsZeroCode(rc) && (!FindActiveAccount(adapter, account, &stored) || (given != 0 && stored != given)))
      rc = MakeAccountRetcode(kAccountMissing);
    if (IsZeroCode(rc)) {
      KesAccountsTable accounts(adapter);
      const std::unique_ptr<KesAccountsTableRow> condition = accounts.CreateRow();
      condition->SetInt32("ID", stored);
      condition->SetBool("isDeleted", false);
      const std::unique_ptr<KesAccountsTableRow> values = accounts.CreateRow();
      values->SetBool("isDeleted", true);
      rc = accounts.UpdateRowsWhere(*condition, *values);
    }
    if (!IsZeroCode(rc)) {
      adapter->RollbackTransaction();
      return rc;
    }
    rc = CheckManagementAccess(adapter, RootServiceGroup(), GetCurrentAccount());
    if (IsZeroCode(rc)) {
      ServiceGroupAccountsTable memberships(adapter);
      const std::unique_ptr<ServiceGroupAccountsTableRow> condition = memberships.CreateRow();
      condition->SetInt32("KesAccountID", stored);
      const std::unique_ptr<ServiceGroupAccountsTableRow> values = memberships.CreateRow();
      values->SetBool("isDeleted", true);
      rc = memberships.UpdateRowsWhere(*condition, *values);
    }
    if (!IsZeroCode(rc)) {
      adapter->RollbackTransaction();
      return rc;
    }
    if (const retcode committed = adapter->CommitTransaction(); !committed.IsSuccess()) return committed;
    return rc;
  });
}

bool IKesActManagerImpl::AccountExists(OKesAccount account, std::int32_t* id) {
  KestravaDL::DBAdapterGuard guard;
  if (!guard) return true;
  return FindActiveAccount(guard.GetAdapter(), account, id);
}

retcode IKesActManagerImpl::GetAccounts(ODataObjectList list) {
  return WithAdapter([&](DBAdapter* adapter) {
    KesAccountsTable table(adapter);
    std::vector<ODataObject> rows;
    const retcode rc = QueryRows(adapter, BuildAccountsSQL(), table.Schema().ColumnList(), rows);
    if (!rc.IsSuccess()) return rc;
    for (const ODataObject& row : rows) list.AddHead(OKesAccount(row));
    return rc;
  });
}

bool IKesActManagerImpl::HasRight(OKesServiceGroup group, std::int32_t right, OKesAccount account) {
  KestravaDL::DBAdapterGuard guard;
  return guard && AccountHasRight(guard.GetAdapter(), group, right, account);
}

bool IKesActManagerImpl::MemberHasRight(OKesServiceGroup group, std::int32_t right, OKesAccount account) {
  KestravaDL::DBAdapterGuard guard;
  return guard && KesActManagement::MemberHasRight(guard.GetAdapter(), group, right, account);
}

// --- the service in the process ---------------------------------------------------------------------

IKesActManagerImpl* CreateAccountService() {
  IKesActManagerImpl* service = new (std::nothrow) IKesActManagerImpl;
  if (service) service->CreateRemoteInterface();
  return service;
}

IKesActManagerImpl* GetAccountService() {
  return static_cast<IKesActManagerImpl*>(GetSessionService(ServiceKind::Account));
}

void AddAccountManagementStartup(LibraryStartup& startup) {
  startup.Add({"account management",
               [] {
                 SetRetcodeFormatter(RCK_ACCOUNT, FormatAccountRetcode);
                 RegisterServiceFactory(ServiceKind::Account, []() -> CProxyService* { return new (std::nothrow) IKesActManagerImpl; });
               },
               [] {
                 RegisterServiceFactory(ServiceKind::Account, nullptr);
                 SetRetcodeFormatter(RCK_ACCOUNT, nullptr);
               }});
}

}  // namespace Services::KCoS::KesActManagement
