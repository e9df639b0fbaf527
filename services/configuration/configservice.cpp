#include "services/configuration/configservice.h"

#include <algorithm>
#include <ctime>
#include <new>
#include <optional>
#include <set>
#include <utility>

#include "core/centralservices.h"
#include "core/console.h"
#include "core/textutil.h"
#include "core/trace.h"
#include "database/pool.h"
#include "services/accounts/accounttables.h"
#include "services/configuration/accountqueries.h"
#include "services/configuration/configsql.h"
#include "services/configuration/configtables.h"

namespace Services::KCoS::KesConfigManagement {

using KestravaDL::CompareOp;
using KestravaDL::DBAdapterGuard;
using KestravaDL::SelectQuery;

namespace {

constexpr char16_t kPrivateTable[] = u"PrivateKesConfigObjects";
constexpr char16_t kEnforcedTable[] = u"EnforcedKesConfigObjects";
constexpr char16_t kPublishedTable[] = u"PublishedKesConfigObjects";

retcode Success() { return retcode::FromHRESULT(0); }

// The test the deletions and the initialisation hold results to: the low 32 bits of the code.
bool IsZeroCode(const retcode& rc) { return static_cast<std::uint32_t>(rc.GetCode()) == 0; }

std::int32_t IdOf(const ODataObject& value) { return value.GetInt32("ID"); }

// The registered account the value names, under its stored "ID": code 5 when there is none, or when the
// value carries another account's "ID", whose rights and links it would otherwise take; code 2 when the
// account service had no adapter to look.
retcode ResolveAccount(const OKesAccount& account, OKesAccount& resolved) {
  const std::int32_t stored = GetAccountQueries()->StoredAccountId(account);
  if (stored == AccountQueries::kNoAdapter) return MakeConfigRetcode(kConfigNoAdapter);
  const std::int32_t named = IdOf(account);
  if (stored == -1 || (named != 0 && named != stored)) return MakeConfigRetcode(kConfigUnknownAccount);
  resolved = OKesAccount(account.Clone());
  resolved.SetInt32("ID", stored);
  return Success();
}

// The account a private-object call names, under its stored "ID": the current account, or the shared
// account, whose objects are open to every account (as for an update). Another account's value is refused
// (code 17): whoever named it would add to, rewrite, list or delete that account's private objects.
retcode ResolveOwnAccount(const OKesAccount& account, OKesAccount& resolved) {
  if (const retcode rc = ResolveAccount(account, resolved); !rc.IsSuccess()) return rc;
  if (IdOf(resolved) == KesActManagement::kSharedAccountId) return Success();
  OKesAccount current;
  if (const retcode rc = ResolveAccount(GetAccountQueries()->GetCurrentAccount(), current); !rc.IsSuccess())
    return rc;
  return IdOf(current) == IdOf(resolved) ? Success() : MakeConfigRetcode(kConfigNotOwned);
}

// An operation on a group's links needs a registered account holding the right in the group: success,
// or the first refusal. resolved, when given, receives the account under its stored "ID". The account
// service takes adapters of its own, so callers check before taking theirs: callers each holding one
// while waiting for another would starve together once the pool runs low.
retcode CheckAccountRight(const OKesAccount& account, const OKesServiceGroup& group, std::int32_t right,
                          std::int32_t refusedCode, OKesAccount* resolved = nullptr) {
  OKesAccount stored;
  if (const retcode rc = ResolveAccount(account, stored); !rc.IsSuccess()) return rc;
  if (!GetAccountQueries()->HasRight(group, right, stored)) return MakeConfigRetcode(refusedCode);
  if (resolved) *resolved = stored;
  return Success();
}

retcode CheckCurrentAccountRight(const OKesServiceGroup& group, std::int32_t right, std::int32_t refusedCode,
                                 OKesAccount& current) {
  return CheckAccountRight(GetAccountQueries()->GetCurrentAccount(), group, right, refusedCode, &current);
}

// A "KesConfigObjects" row of the object's texts, the given type and the definition text for that type
// (none when withDefinition is false); fails when a definition to be encrypted cannot be.
retcode FillObjectRow(KestravaDL::DBTableRow& row, const OKesConfigObject& object, std::int32_t type,
                      bool withDefinition) {
  row.SetInt32("Type", type);
  row.SetStringW("Name", object.GetStringW("Name"));
  row.SetStringW("Description", object.GetStringW("Description"));
  if (!withDefinition) return Success();
  std::u16string text;
  if (const retcode rc = DefinitionText(object.GetODefinition(), type, text); !rc.IsSuccess()) return rc;
  row.SetStringW("ODefinition", text);
  return Success();
}

// Replaces the list's content by the result's "Rows" and decodes their definitions.
retcode TakeRows(const ODataObject& result, ODataObjectList out) {
  out.RemoveAll();
  out.AppendList(result.GetList("Rows"));
  return DecodeDefinitions(out);
}

void SetListFlags(ODataObjectList list, bool enforced) {
  for (int position = list.GetHeadPosition(); position != 0;) {
    OKesConfigObject object(list.GetNext(position));
    object.SetBool("IsEnforced", enforced);
    object.SetBool("IsPublished", !enforced);
    if (enforced) object.ResetPublishedDate();
  }
}

std::vector<const KestravaDL::ColumnDef*> Concat(std::vector<const KestravaDL::ColumnDef*> a,
                                                  const std::vector<const KestravaDL::ColumnDef*>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Whether a link of any kind records one of the two accounts as the object's creator.
retcode HasLinkByEither(DBAdapter* adapter, std::int32_t objectId, std::int32_t creator, std::int32_t other,
                        bool& found) {
  found = false;
  static const KestravaDL::ColumnDef kObjectId(u"ObjectID", KestravaDL::ColumnType::Id);
  for (const char16_t* table : {kPrivateTable, kEnforcedTable, kPublishedTable}) {
    SelectQuery query;
    query.SetColumns({&kObjectId});
    query.tables = {table};
    query.AddWhere(u"ObjectID", CompareOp::Equal, Decimal(objectId));
    query.AddWhere(u"CreatorID", CompareOp::In, Decimal(creator) + u"," + Decimal(other));
    ODataObject result;
    const retcode rc = adapter->ExecuteNonScalar(query, result, false);
    if (!rc.IsSuccess()) return rc;
    if (result.GetList("Rows").GetCount() > 0) {
      found = true;
      break;
    }
  }
  return Success();
}

// The IDs of the listed objects that a link of the table names; only links of the creator when one is
// given.
retcode LinkedObjects(DBAdapter* adapter, const char16_t* table, const ODataObjectList& objects,
                      std::optional<std::int32_t> creator, std::set<std::int32_t>& linked) {
  linked.clear();
  static const KestravaDL::ColumnDef kObjectId(u"ObjectID", KestravaDL::ColumnType::Id);
  SelectQuery query;
  query.distinct = true;
  query.SetColumns({&kObjectId});
  query.tables = {table};
  if (creator) query.AddWhere(u"CreatorID", CompareOp::Equal, Decimal(*creator));
  query.AddWhere(u"ObjectID", CompareOp::In, IdListText(objects));
  ODataObject result;
  const retcode rc = adapter->ExecuteNonScalar(query, result, false);
  if (!rc.IsSuccess()) return rc;
  const ODataObjectList rows = result.GetList("Rows");
  for (int position = rows.GetHeadPosition(); position != 0;) linked.insert(rows.GetNext(position).GetInt32("ObjectID"));
  return rc;
}

// Whether every listed object has a link of the table whose creator is the account: the "Owner" a listed
// value carries is the caller's word.
retcode AllLinkedBy(DBAdapter* adapter, const char16_t* table, const ODataObjectList& objects, std::int32_t creator,
                    bool& all) {
  all = true;
  if (objects.GetCount() == 0) return Success();
  std::set<std::int32_t> listed;
  for (int position = objects.GetHeadPosition(); position != 0;) listed.insert(IdOf(objects.GetNext(position)));
  std::set<std::int32_t> linked;
  const retcode rc = LinkedObjects(adapter, table, objects, creator, linked);
  if (!rc.IsSuccess()) return rc;
  all = linked == listed;
  return rc;
}

// Rolls back unless the result is a success, which commits; a commit the database refuses is the result.
retcode Finish(DBAdapter* adapter, const retcode& rc) {
  if (!IsZeroCode(rc)) {
    adapter->RollbackTransaction();
    return rc;
  }
  const retcode committed = adapter->CommitTransaction();
  return committed.IsSuccess() ? rc : committed;
}

}  // namespace

IKesConfigManagerImpl::IKesConfigManagerImpl()
    : CProxyService(kConfigServiceId),
      schema_(ConfigSchemaProfile()) {}

IKesConfigManagerImpl::~IKesConfigManagerImpl() = default;

CProxyService* IKesConfigManagerImpl::CreateSubService(int) { return nullptr; }

void IKesConfigManagerImpl::DestroySelf() { delete this; }

void IKesConfigManagerImpl::DispatchRequest(const char*, OSrvRequest) {}

// --- private objects ------------------------------------------------------------------------------

// The object and its link go in together: an object row whose link the database refused would be kept,
// listed and deleted by nobody.
retcode IKesConfigManagerImpl::InsertPrivateObject(DBAdapter* adapter, KestravaDL::DBTableRow& row,
                                                   std::int32_t creatorId) {
  return adapter->RunInTransaction([&] {
    KesConfigObjectsTable objects(adapter);
    PrivateKesConfigObjectsTable links(adapter);
    std::int32_t id = 0;
    retcode rc = objects.GetNextID(id);
    if (!rc.IsSuccess()) return rc;
    row.SetInt32("ID", id);
    rc = objects.InsertRow(row);
    if (!rc.IsSuccess()) return rc;
    std::unique_ptr<PrivateKesConfigObjectsTableRow> link = links.CreateRow();
    link->SetInt32("CreatorID", creatorId);
    link->SetInt32("ObjectID", id);
    return links.InsertRow(*link);
  });
}

retcode IKesConfigManagerImpl::AddPrivateObjects(std::int32_t type, OKesAccount creator, ODataObjectList objects,
                                                 std::int32_t update) {
  OKesAccount stored;
  if (const retcode refused = ResolveOwnAccount(creator, stored); !refused.IsSuccess()) return refused;
  DBAdapterGuard guard;
  if (!guard) return MakeConfigRetcode(kConfigNoAdapter);
  DBAdapter* adapter = guard.GetAdapter();
  KesConfigObjectsTable table(adapter);
  const std::int32_t creatorId = IdOf(stored);
  retcode rc = Success();
  for (int position = objects.GetHeadPosition(); position != 0;) {
    const OKesConfigObject object(objects.GetNext(position));
    const std::u16string name = object.GetStringW("Name");
    std::unique_ptr<KesConfigObjectsTableRow> row = table.CreateRow();
    if (const retcode filled = FillObjectRow(*row, object, type, type != kNoDefinitionType); !filled.IsSuccess())
      return filled;
    std::int32_t foundId = -1;
    // A look-up that failed found nothing out: taken for "none", it would store a second copy.
    if (const retcode found = table.FindRowID(*row, foundId); !found.IsSuccess()) return found;
    if (foundId == -1) {
      rc = InsertPrivateObject(adapter, *row, creatorId);
      if (!rc.IsSuccess()) return rc;
      continue;
    }
    bool identical = false;
    std::int32_t ownId = 0;
    rc = HasIdenticalLinkedObject(kPrivateTable, creatorId, adapter, object, identical, &ownId);
    if (!rc.IsSuccess()) return rc;
    if (identical) {
      if (update != 1)
        return MakeConfigRetcode(
            kConfigObjectExists,
            CoreObjects::FormatWString(u"The object %s is already a private object for current logged in user.", name.c_str()).c_str());
      SendConsoleMsgLevel(0, u"The object %s is already a private object for current user. Updating the object.",
                          name.c_str());
      // The creator's own copy: the row found above may be another account's that only reads as equal.
      OKesConfigObject stored;
      rc = GetObjectByID(ownId, stored);
      if (rc.IsSuccess()) rc = UpdateObjectRow(adapter, stored, object);
      if (!rc.IsSuccess()) {
        rc.SetText(CoreObjects::FormatWString(u"Could not retrieve old object for update. %s", rc.GetText().c_str()));
        return rc;
      }
      continue;
    }
    rc = HasIdenticalLinkedObject(kEnforcedTable, creatorId, adapter, object, identical);
    if (!rc.IsSuccess()) return rc;
    if (identical) {
      if (update != 1)
        return MakeConfigRetcode(
            kConfigObjectExists,
            CoreObjects::FormatWString(u"The object %s already exists for current user and is also enforced.", name.c_str()).c_str());
      SendConsoleMsgLevel(0, u"The object %s is already a private object for current user. Ignoring the request.",
                          name.c_str());
      continue;
    }
    row->RemoveProperty("ID");
    rc = InsertPrivateObject(adapter, *row, creatorId);
    if (!rc.IsSuccess()) return rc;
  }
  return rc;
}

retcode IKesConfigManagerImpl::HasIdenticalLinkedObject(const std::u16string& linkTable, std::int32_t creatorId,
                                                        DBAdapter* adapter, const OKesConfigObject& object,
                                                        bool& found, std::int32_t* objectId) {
  KesConfigObjectsTable objects(adapter);
  PrivateKesConfigObjectsTable privateLinks(adapter);
  EnforcedKesConfigObjectsTable enforcedLinks(adapter);
  const KestravaDL::DBTableSchema& links = linkTable == kPrivateTable ? privateLinks.Schema() : enforcedLinks.Schema();
  SelectQuery outer = BuildIdenticalLinkQuery(objects.Schema(), links, creatorId, object);
  ODataObject result;
  const retcode rc = adapter->ExecuteNonScalar(outer, result, false);
  if (!rc.IsSuccess()) return rc;
  const ODataObjectList rows = result.GetList("Rows");
  found = rows.GetCount() > 0;
  if (found && objectId) *objectId = rows.GetHead().GetInt32("ObjectID");
  return rc;
}

retcode IKesConfigManagerImpl::GetPrivateObjects(std::int32_t type, OKesAccount named, ODataObjectList out) {
  OKesAccount account;
  if (const retcode refused = ResolveOwnAccount(named, account); !refused.IsSuccess()) return refused;
  DBAdapterGuard guard;
  if (!guard) return MakeConfigRetcode(kConfigNoAdapter);
  const retcode rc = SelectPrivateLinks(guard.GetAdapter(),
                                        {WhereCondition(u"CreatorID", CompareOp::Equal, Decimal(IdOf(account))),
                                         WhereCondition(u"KesConfigObjects.Type", CompareOp::Equal, Decimal(type))},
                                        out);
  if (!rc.IsSuccess()) return rc;
  for (int position = out.GetHeadPosition(); position != 0;) {
    OKesConfigObject object(out.GetNext(position));
    object.SetOwner(OKesAccount(account.Clone()));
    object.SetBool("IsEnforced", false);
    object.SetBool("IsPublished", false);
    object.ResetPublishedDate();
  }
  return rc;
}

retcode IKesConfigManagerImpl::SelectLinks(DBAdapter* adapter, const std::u16string& linkTable,
                                           const std::vector<WhereCondition>& conditions, ODataObjectList out) {
  KesConfigObjectsTable objects(adapter);
  PrivateKesConfigObjectsTable privateLinks(adapter);
  EnforcedKesConfigObjectsTable enforcedLinks(adapter);
  PublishedKesConfigObjectsTable publishedLinks(adapter);
  const KestravaDL::DBTableSchema& links = linkTable == kPrivateTable    ? privateLinks.Schema()
                                           : linkTable == kEnforcedTable ? enforcedLinks.Schema()
                                                                         : publishedLinks.Schema();
  SelectQuery query;
  query.SetColumns(Concat(links.ColumnList(), objects.Schema().ColumnList()));
  query.tables = {links.TableName(), objects.Schema().TableName()};
  for (const WhereCondition& condition : conditions) query.AddWhereCondition(condition);
  query.AddWhere(u"ObjectID", CompareOp::Equal, u"KesConfigObjects.ID");
  ODataObject result;
  const retcode rc = adapter->ExecuteNonScalar(query, result, false);
  if (!rc.IsSuccess()) return rc;
  return TakeRows(result, out);
}

retcode IKesConfigManagerImpl::SelectPrivateLinks(DBAdapter* adapter, const std::vector<WhereCondition>& conditions,
                                                  ODataObjectList out) {
  return SelectLinks(adapter, kPrivateTable, conditions, out);
}

// Deletes the listed objects' rows in one link table, and the objects no link of any kind names then: an
// object still enforced or published elsewhere stays, or its link would point at nothing.
template <typename LinkTable>
retcode RemoveObjectsAndLinks(DBAdapter* adapter, const ODataObjectList& objects) {
  // Nothing listed: nothing to delete, and "IN ()" is no statement every database takes.
  if (objects.GetCount() == 0) return Success();
  const std::u16string ids = IdListText(objects);
  LinkTable links(adapter);
  KestravaDL::WhereClause byObject;
  byObject.AddComparison(u"ObjectID", CompareOp::In, ids);
  const retcode rc = links.DeleteWhere(byObject);
  if (!rc.IsSuccess()) return rc;
  KesConfigObjectsTable table(adapter);
  KestravaDL::WhereClause byId;
  byId.AddComparison(u"ID", CompareOp::In, ids);
  for (const char16_t* linkTable : {kPrivateTable, kEnforcedTable, kPublishedTable})
    byId.AddComparison(u"ID", CompareOp::NotIn,
                       u"SELECT ObjectID FROM " + std::u16string(linkTable) + u" WHERE ObjectID IN (" + ids + u")");
  return table.DeleteWhere(byId);
}

retcode IKesConfigManagerImpl::RemovePrivateObjects(DBAdapter* adapter, const ODataObjectList& objects) {
  return RemoveObjectsAndLinks<PrivateKesConfigObjectsTable>(adapter, objects);
}

retcode IKesConfigManagerImpl::DeletePrivateObjects(OKesAccount named, ODataObjectList objects) {
  if (objects.GetCount() == 0) return Success();
  OKesAccount account;
  if (const retcode refused = ResolveOwnAccount(named, account); !refused.IsSuccess()) return refused;
  DBAdapterGuard guard;
  const OString owner = account.GetOString("displayName");
  for (int position = objects.GetHeadPosition(); position != 0;) {
    if (!(OKesConfigObject(objects.GetNext(position)).GetOwner().GetOString("displayName") == owner))
      return MakeConfigRetcode(kConfigNotOwned);
  }
  if (!guard) return MakeConfigRetcode(kConfigNoAdapter);
  DBAdapter* adapter = guard.GetAdapter();
  const retcode begun = adapter->BeginTransaction();
  if (!begun.IsSuccess()) {
    adapter->RollbackTransaction();
    return begun;
  }
  // Checked in the transaction that deletes, so no link can change hands in between.
  bool owned = false;
  if (const retcode rc = AllLinkedBy(adapter, kPrivateTable, objects, IdOf(account), owned); !rc.IsSuccess())
    return Finish(adapter, rc);
  if (!owned) return Finish(adapter, MakeConfigRetcode(kConfigNotOwned));
  return Finish(adapter, RemovePrivateObjects(adapter, objects));
}

retcode IKesConfigManagerImpl::DeletePrivateObjectsOfType(OKesAccount named, std::int32_t type) {
  OKesAccount account;
  if (const retcode refused = ResolveOwnAccount(named, account); !refused.IsSuccess()) return refused;
  DBAdapterGuard guard;
  if (!guard) return MakeConfigRetcode(kConfigNoAdapter);
  DBAdapter* adapter = guard.GetAdapter();
  ODataObjectList selected;
  retcode rc = SelectPrivateLinks(adapter,
                                  {WhereCondition(u"Type", CompareOp::Equal, Decimal(type)),
                                   WhereCondition(u"CreatorID", CompareOp::Equal, Decimal(IdOf(account)))},
                                  selected);
  if (!rc.IsSuccess()) return rc;
  rc = adapter->BeginTransaction();
  if (!rc.IsSuccess()) {
    adapter->RollbackTransaction();
    return rc;
  }
  return Finish(adapter, RemovePrivateObjects(adapter, selected));
}

retcode IKesConfigManagerImpl::DeleteAllPrivateObjects(OKesAccount named) {
  OKesAccount account;
  if (const retcode refused = ResolveOwnAccount(named, account); !refused.IsSuccess()) return refused;
  DBAdapterGuard guard;
  if (!guard) return MakeConfigRetcode(kConfigNoAdapter);
  DBAdapter* adapter = guard.GetAdapter();
  ODataObjectList selected;
  retcode rc = SelectPrivateLinks(adapter, {WhereCondition(u"CreatorID", CompareOp::Equal, Decimal(IdOf(account)))},
                                  selected);
  if (!rc.IsSuccess()) return rc;
  rc = adapter->BeginTransaction();
  if (!rc.IsSuccess()) {
    adapter->RollbackTransaction();
    return rc;
  }
  return Finish(adapter, RemovePrivateObjects(adapter, selected));
}

retcode IKesConfigManagerImpl::GetObjectByID(std::int32_t id, OKesConfigObject out) {
  DBAdapterGuard guard;
  if (!guard) return MakeConfigRetcode(kConfigNoAdapter);
  KesConfigObjectsTable table(guard.GetAdapter());
  SelectQuery query;
  query.SetColumns(table.Schema().ColumnList());
  query.tables = {table.Schema().TableName()};
  query.AddWhere(u"ID", CompareOp::Equal, Decimal(id));
  ODataObject result;
  const retcode rc = guard->ExecuteNonScalar(query, result, false);
  if (!rc.IsSuccess()) return MakeConfigRetcode(kConfigNoObject);
  ODataObjectList rows = result.GetList("Rows");
  if (rows.GetCount() == 0) return MakeConfigRetcode(kConfigNoObject);
  if (const retcode decoded = DecodeDefinitions(rows); !decoded.IsSuccess()) return decoded;
  out.CopyFrom(rows.GetHead());
  return rc;
}

retcode IKesConfigManagerImpl::UpdateObjectRow(DBAdapter* adapter, const OKesConfigObject& oldObject,
                                               const OKesConfigObject& newObject) {
  KesConfigObjectsTable table(adapter);
  std::unique_ptr<KesConfigObjectsTableRow> row = table.CreateRow();
  if (const retcode rc = FillObjectRow(*row, newObject, newObject.GetInt32("Type"), true); !rc.IsSuccess()) return rc;
  row->SetInt32("ID", IdOf(oldObject));
  return table.UpdateRow(*row);
}

retcode IKesConfigManagerImpl::UpdateObject(std::int32_t, OKesConfigObject oldObject, OKesConfigObject newObject) {
  if (oldObject.IsEmpty() || IdOf(oldObject) == 0) return MakeConfigRetcode(kConfigOldObjectEmpty);
  if (newObject.IsEmpty()) return MakeConfigRetcode(kConfigNewObjectEmpty);
  if (!IsOwnedByCurrentAccount(oldObject) && IdOf(oldObject.GetOwner()) != KesActManagement::kSharedAccountId)
    return MakeConfigRetcode(kConfigNotOwned);
  // The account looked up before the adapter is taken, as the look-up takes one of its own; an account
  // not registered links nothing, though the shared account's objects stay open to it.
  OKesAccount current;
  const retcode resolved = ResolveAccount(GetAccountQueries()->GetCurrentAccount(), current);
  if (resolved == MakeConfigRetcode(kConfigNoAdapter)) return resolved;
  const std::int32_t currentId = resolved.IsSuccess() ? IdOf(current) : -1;
  DBAdapterGuard guard;
  if (!guard) return MakeConfigRetcode(kConfigNoAdapter);
  // The owner the value names is the caller's word: the object must be linked to the current account or
  // the shared one, or anyone could rewrite another account's object, an enforced batch included.
  bool linked = false;
  const retcode found = HasLinkByEither(guard.GetAdapter(), IdOf(oldObject), currentId,
                                        KesActManagement::kSharedAccountId, linked);
  if (!found.IsSuccess()) return found;
  if (!linked) return MakeConfigRetcode(kConfigNotOwned);
  return UpdateObjectRow(guard.GetAdapter(), oldObject, newObject);
}

bool IKesConfigManagerImpl::IsOwnedByCurrentAccount(const OKesConfigObject& object) {
  return GetAccountQueries()->GetCurrentAccount().GetOString("displayName") ==
         object.GetOwner().GetOString("displayName");
}

// --- enforced and published objects ---------------------------------------------------------------

retcode IKesConfigManagerImpl::QueryLinkedObjects(DBAdapter* adapter, const std::u16string& sql, bool published,
                                                  ODataObjectList out) {
  KesConfigObjectsTable objects(adapter);
  EnforcedKesConfigObjectsTable enforced(adapter);
  PublishedKesConfigObjectsTable publications(adapter);
  std::vector<const KestravaDL::ColumnDef*> columns = objects.Schema().ColumnList();
  const KestravaDL::ColumnDef* column = nullptr;
  if (published) {
    publications.FindColumn(u"CreatorID", column);
    columns.push_back(column);
    // Read back as a time value, the form the objects carry it in.
    static const KestravaDL::ColumnDef kPublishedDate(u"PublishedDate", KestravaDL::ColumnType::Time);
    columns.push_back(&kPublishedDate);
  } else {
    enforced.FindColumn(u"CreatorID", column);
    columns.push_back(column);
  }
  ODataObject result;
  const retcode rc = adapter->ExecuteQuery(sql, columns, result);
  if (!rc.IsSuccess()) return rc;
  return TakeRows(result, out);
}

void IKesConfigManagerImpl::AttachOwners(DBAdapter* adapter, ODataObjectList list) {
  std::vector<std::int32_t> creators;
  for (int position = list.GetHeadPosition(); position != 0;) {
    const ODataObject object = list.GetNext(position);
    if (object.CountProperty("CreatorID") > 0) creators.push_back(object.GetInt32("CreatorID"));
  }
  if (creators.empty()) return;
  std::sort(creators.begin(), creators.end());
  creators.erase(std::unique(creators.begin(), creators.end()), creators.end());
  std::u16string ids;
  for (std::int32_t id : creators) ids += (ids.empty() ? u"" : u",") + Decimal(id);

  KesActManagement::KesAccountsTable accounts(adapter);
  SelectQuery query;
  query.SetColumns(accounts.Schema().ColumnList());
  query.tables = {accounts.Schema().TableName()};
  query.AddWhere(u"ID", CompareOp::In, ids);
  ODataObject result;
  adapter->ExecuteNonScalar(query, result, false);
  const ODataObjectList rows = result.GetList("Rows");
  for (int position = list.GetHeadPosition(); position != 0;) {
    ODataObject object = list.GetNext(position);
    if (object.CountProperty("CreatorID") == 0) continue;
    const std::int32_t creator = object.GetInt32("CreatorID");
    for (int at = rows.GetHeadPosition(); at != 0;) {
      const ODataObject account = rows.GetNext(at);
      if (IdOf(account) != creator) continue;
      object.RemoveProperty("CreatorID");
      OKesConfigObject(object).SetOwner(OKesAccount(account.Clone()));
      break;
    }
  }
}

retcode IKesConfigManagerImpl::RemoveEnforcedLinks(DBAdapter* adapter, const ODataObjectList& objects,
                                                   std::int32_t current, std::optional<std::int32_t> group) {
  if (objects.GetCount() == 0) return Success();
  EnforcedKesConfigObjectsTable links(adapter);
  KestravaDL::WhereClause byObject;
  byObject.AddComparison(u"ObjectID", CompareOp::In, IdListText(objects));
  if (group)
    byObject.AddComparison(u"EnforcedOn", CompareOp::Equal, Decimal(*group));
  else
    byObject.AddComparison(u"CreatorID", CompareOp::Equal, Decimal(current));
  retcode rc = links.DeleteWhere(byObject);
  if (!rc.IsSuccess()) return rc;
  // An object still in force elsewhere becomes nobody's private object: the link would let this account
  // rewrite or delete what another account keeps in force on a group this one holds no right in.
  std::set<std::int32_t> inForce;
  rc = LinkedObjects(adapter, kEnforcedTable, objects, std::nullopt, inForce);
  if (!rc.IsSuccess()) return rc;
  PrivateKesConfigObjectsTable privateLinks(adapter);
  for (int position = objects.GetHeadPosition(); position != 0;) {
    const std::int32_t objectId = IdOf(objects.GetNext(position));
    if (inForce.count(objectId) > 0) continue;
    std::unique_ptr<PrivateKesConfigObjectsTableRow> link = privateLinks.CreateRow();
    link->SetInt32("CreatorID", current);
    link->SetInt32("ObjectID", objectId);
    rc = privateLinks.InsertRow(*link);
    if (!rc.IsSuccess()) return rc;
  }
  return Success();
}

retcode IKesConfigManagerImpl::RemovePublishedCopies(DBAdapter* adapter, const ODataObjectList& objects) {
  return RemoveObjectsAndLinks<PublishedKesConfigObjectsTable>(adapter, objects);
}

retcode IKesConfigManagerImpl::RemoveInTransaction(DBAdapter* adapter, const ODataObjectList& objects,
                                                   std::int32_t current, std::optional<std::int32_t> enforcedOn) {
  const retcode begun = adapter->BeginTransaction();
  if (!begun.IsSuccess()) return begun;
  const retcode rc = enforcedOn ? RemoveEnforcedLinks(adapter, objects, current, *enforcedOn)
                                : RemovePublishedCopies(adapter, objects);
  return Finish(adapter, rc);
}

// The listed objects' published or enforced links go when the current account made one of each object's;
// of the enforced links only the current account's go, on whatever group, as nobody's right covers
// another account's links on every group.
retcode IKesConfigManagerImpl::RemoveOwnLinks(DBAdapter* adapter, const ODataObjectList& objects, std::int32_t current,
                                              bool published) {
  const retcode begun = adapter->BeginTransaction();
  if (!begun.IsSuccess()) return begun;
  bool owned = false;
  const retcode rc = AllLinkedBy(adapter, published ? kPublishedTable : kEnforcedTable, objects, current, owned);
  if (!rc.IsSuccess()) return Finish(adapter, rc);
  if (!owned) return Finish(adapter, MakeConfigRetcode(kConfigNotOwned));
  return Finish(adapter, published ? RemovePublishedCopies(adapter, objects)
                                   : RemoveEnforcedLinks(adapter, objects, current, std::nullopt));
}

// The type the caller names is not the object's: the object in force is found by its ID alone, or a
// wrong type would have it linked to the same group a second time.
retcode IKesConfigManagerImpl::EnforceObjects(std::int32_t, OKesServiceGroup group, ODataObjectList objects) {
  OKesAccount current;
  const retcode refused = CheckAccountRight(GetAccountQueries()->GetCurrentAccount(), group, kRightPublishOrEnforce,
                                            kConfigNoPublishRight, &current);
  if (!refused.IsSuccess()) return refused;
  DBAdapterGuard guard;
  if (!guard) return MakeConfigRetcode(kConfigNoAdapter);
  DBAdapter* adapter = guard.GetAdapter();
  EnforcedKesConfigObjectsTable links(adapter);
  PrivateKesConfigObjectsTable privateLinks(adapter);
  const std::int32_t groupId = IdOf(group);
  if (const retcode begun = adapter->BeginTransaction(); !begun.IsSuccess()) return begun;
  for (int position = objects.GetHeadPosition(); position != 0;) {
    const std::int32_t objectId = IdOf(objects.GetNext(position));
    // Only what the account or the shared account holds: a link of its own would let it rewrite,
    // unenforce and delete another account's object.
    bool linked = false;
    retcode rc = HasLinkByEither(adapter, objectId, IdOf(current), KesActManagement::kSharedAccountId, linked);
    if (!rc.IsSuccess()) return Finish(adapter, rc);
    if (!linked) return Finish(adapter, MakeConfigRetcode(kConfigNotOwned));
    std::unique_ptr<EnforcedKesConfigObjectsTableRow> link = links.CreateRow();
    link->SetInt32("CreatorID", IdOf(current));
    link->SetInt32("ObjectID", objectId);
    link->SetInt32("EnforcedOn", groupId);
    ODataObject found;
    rc = adapter->ExecuteQuery(BuildEnforcementReachingSQL(groupId, objectId), {}, found);
    if (!rc.IsSuccess()) return Finish(adapter, rc);
    if (found.GetList("Rows").GetCount() > 0) return Finish(adapter, MakeConfigRetcode(kConfigObjectExists));
    rc = links.InsertRow(*link);
    if (!rc.IsSuccess()) return Finish(adapter, rc);
    KestravaDL::WhereClause mine;
    mine.AddComparison(u"ObjectID", CompareOp::Equal, Decimal(objectId));
    mine.AddComparison(u"CreatorID", CompareOp::Equal, Decimal(IdOf(current)));
    rc = privateLinks.DeleteWhere(mine);
    if (!rc.IsSuccess()) return Finish(adapter, rc);
  }
  return Finish(adapter, Success());
}

retcode IKesConfigManagerImpl::GetEnforcedObjects(std::int32_t type, OKesServiceGroup group, ODataObjectList out) {
  DBAdapterGuard guard;
  if (!guard) return MakeConfigRetcode(kConfigNoAdapter);
  const retcode rc = QueryLinkedObjects(guard.GetAdapter(), BuildEnforcedObjectsSQL(type, IdOf(group), 0), false, out);
  AttachOwners(guard.GetAdapter(), out);
  if (rc.IsSuccess()) SetListFlags(out, true);
  return rc;
}

retcode IKesConfigManagerImpl::UnenforceAllObjects(OKesServiceGroup group) {
  OKesAccount current;
  const retcode refused = CheckCurrentAccountRight(group, kRightUnenforce, kConfigNoUnenforceRight, current);
  if (!refused.IsSuccess()) return refused;
  DBAdapterGuard guard;
  if (!guard) return MakeConfigRetcode(kConfigNoAdapter);
  ODataObjectList selected;
  const retcode rc = SelectLinks(guard.GetAdapter(), kEnforcedTable,
                                 {WhereCondition(u"EnforcedOn", CompareOp::Equal, Decimal(IdOf(group)))}, selected);
  if (!rc.IsSuccess()) return rc;
  return RemoveInTransaction(guard.GetAdapter(), selected, IdOf(current), IdOf(group));
}

retcode IKesConfigManagerImpl::UnenforceObjectsOfType(OKesServiceGroup group, std::int32_t type) {
  OKesAccount current;
  const retcode refused = CheckCurrentAccountRight(group, kRightUnenforce, kConfigNoUnenforceRight, current);
  if (!refused.IsSuccess()) return refused;
  DBAdapterGuard guard;
  if (!guard) return MakeConfigRetcode(kConfigNoAdapter);
  ODataObjectList selected;
  const retcode rc = SelectLinks(guard.GetAdapter(), kEnforcedTable,
                                 {WhereCondition(u"Type", CompareOp::Equal, Decimal(type)),
                                  WhereCondition(u"EnforcedOn", CompareOp::Equal, Decimal(IdOf(group)))},
                                 selected);
  if (!rc.IsSuccess()) return rc;
  return RemoveInTransaction(guard.GetAdapter(), selected, IdOf(current), IdOf(group));
}

retcode IKesConfigManagerImpl::UnenforceObjects(OKesServiceGroup group, ODataObjectList objects) {
  OKesAccount current;
  const retcode refused = CheckCurrentAccountRight(group, kRightUnenforce, kConfigNoUnenforceRight, current);
  if (!refused.IsSuccess()) return refused;
  for (int position = objects.GetHeadPosition(); position != 0;)
    if (!IsOwnedByCurrentAccount(objects.GetNext(position))) return MakeConfigRetcode(kConfigNotOwned);
  DBAdapterGuard guard;
  if (!guard) return MakeConfigRetcode(kConfigNoAdapter);
  return RemoveOwnLinks(guard.GetAdapter(), objects, IdOf(current), false);
}

bool IKesConfigManagerImpl::IsAlreadyPublished(DBAdapter* adapter, const OKesAccount& account,
                                               const OKesServiceGroup& group, const ODataObjectList& objects) {
  KesConfigObjectsTable table(adapter);
  PublishedKesConfigObjectsTable links(adapter);
  for (int position = objects.GetHeadPosition(); position != 0;) {
    SelectQuery outer =
        BuildPublishedCopyQuery(table.Schema(), links.Schema(), IdOf(account), IdOf(group), objects.GetNext(position));
    ODataObject result;
    if (adapter->ExecuteNonScalar(outer, result, false).IsSuccess() && result.GetList("Rows").GetCount() > 0)
      return true;
  }
  return false;
}

// The copies are the current account's, published on its own right: an account value naming another
// account, the shared one included, would borrow that account's right, and the link would let whoever
// that account stands for rewrite or unpublish them.
retcode IKesConfigManagerImpl::PublishObjects(std::int32_t type, OKesAccount account, OKesServiceGroup group,
                                              ODataObjectList objects) {
  OKesAccount named, publisher;
  if (const retcode unknown = ResolveAccount(account, named); !unknown.IsSuccess()) return unknown;
  const retcode refused = CheckCurrentAccountRight(group, kRightPublishOrEnforce, kConfigNoPublishRight, publisher);
  if (!refused.IsSuccess()) return refused;
  if (IdOf(named) != IdOf(publisher)) return MakeConfigRetcode(kConfigNotOwned);
  DBAdapterGuard guard;
  if (!guard) return MakeConfigRetcode(kConfigNoAdapter);
  DBAdapter* adapter = guard.GetAdapter();
  // None of the list is published then; the caller learns why instead of reading a success.
  if (IsAlreadyPublished(adapter, publisher, group, objects)) return MakeConfigRetcode(kConfigAlreadyPublished);
  KesConfigObjectsTable table(adapter);
  PublishedKesConfigObjectsTable links(adapter);
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  if (const retcode begun = adapter->BeginTransaction(); !begun.IsSuccess()) return begun;
  for (int position = objects.GetHeadPosition(); position != 0;) {
    const OKesConfigObject object(objects.GetNext(position));
    std::unique_ptr<KesConfigObjectsTableRow> row = table.CreateRow();
    retcode rc = FillObjectRow(*row, object, type, true);
    if (!rc.IsSuccess()) return Finish(adapter, rc);
    std::int32_t id = 0;
    rc = table.GetNextID(id);
    if (!rc.IsSuccess()) return Finish(adapter, rc);
    row->SetInt32("ID", id);
    rc = table.InsertRow(*row);
    if (!rc.IsSuccess()) return Finish(adapter, rc);
    std::unique_ptr<PublishedKesConfigObjectsTableRow> link = links.CreateRow();
    link->SetInt32("CreatorID", IdOf(publisher));
    link->SetInt32("ObjectID", id);
    link->SetInt32("PublishedTo", IdOf(group));
    link->SetUInt64("PublishedDate", now);
    rc = links.InsertRow(*link);
    if (!rc.IsSuccess()) return Finish(adapter, rc);
  }
  return Finish(adapter, Success());
}

retcode IKesConfigManagerImpl::GetPublishedObjects(std::int32_t type, OKesServiceGroup group, ODataObjectList out) {
  DBAdapterGuard guard;
  if (!guard) return MakeConfigRetcode(kConfigNoAdapter);
  const retcode rc = QueryLinkedObjects(guard.GetAdapter(), BuildPublishedObjectsSQL(type, IdOf(group)), true, out);
  AttachOwners(guard.GetAdapter(), out);
  if (rc.IsSuccess()) SetListFlags(out, false);
  return rc;
}

retcode IKesConfigManagerImpl::UnpublishAllObjects(OKesServiceGroup group) {
  return UnpublishObjectsOfType(group, -1);
}

retcode IKesConfigManagerImpl::UnpublishObjectsOfType(OKesServiceGroup group, std::int32_t type) {
  OKesAccount current;
  const retcode refused = CheckCurrentAccountRight(group, kRightPublishOrEnforce, kConfigNoPublishRight, current);
  if (!refused.IsSuccess()) return refused;
  DBAdapterGuard guard;
  if (!guard) return MakeConfigRetcode(kConfigNoAdapter);
  std::vector<WhereCondition> conditions;
  if (type != -1) conditions.emplace_back(u"Type", CompareOp::Equal, Decimal(type));
  conditions.emplace_back(u"PublishedTo", CompareOp::Equal, Decimal(IdOf(group)));
  ODataObjectList selected;
  const retcode rc = SelectLinks(guard.GetAdapter(), kPublishedTable, conditions, selected);
  if (!rc.IsSuccess()) return rc;
  return RemoveInTransaction(guard.GetAdapter(), selected, IdOf(current), std::nullopt);
}

retcode IKesConfigManagerImpl::UnpublishObjects(OKesServiceGroup group, ODataObjectList objects) {
  OKesAccount current;
  const retcode refused = CheckCurrentAccountRight(group, kRightPublishOrEnforce, kConfigNoPublishRight, current);
  if (!refused.IsSuccess()) return refused;
  for (int position = objects.GetHeadPosition(); position != 0;)
    if (!IsOwnedByCurrentAccount(objects.GetNext(position))) return MakeConfigRetcode(kConfigNotOwned);
  DBAdapterGuard guard;
  if (!guard) return MakeConfigRetcode(kConfigNoAdapter);
  return RemoveOwnLinks(guard.GetAdapter(), objects, IdOf(current), true);
}

// --- schema ---------------------------------------------------------------------------------------

Datastore::ServiceSchemaProfile ConfigSchemaProfile() {
  Datastore::ServiceSchemaProfile profile;
  profile.serviceName = u"Kestrava Configuration Service";
  profile.program = {2, 0, 0};
  profile.programVersionText = u"02.00.00";
  profile.sqliteUpgradeScript = u"DBScripts\\SQLITE\\ConfigObjectsUpgrade_Sqlite.sql";
  profile.sqlServerUpgradeScript = u"DBScripts\\SQLServer\\ConfigObjectsUpgrade_SqlServer.sql";
  profile.sqliteCreateScript = u"/DBScripts/SQLITE/ConfigObjects_Sqlite.sql";
  profile.sqlServerCreateScript = u"/DBScripts/SQLServer/ConfigObjects_SqlServer.sql";
  profile.markerTable = u"KesConfigObjects";
  profile.resultKind = RCK_CONFIG;
  profile.noVersionCode = kConfigNoSchema;
  profile.creationFailedCode = kConfigCreationFailed;
  return profile;
}

retcode IKesConfigManagerImpl::GetSchemaVersion(DBAdapter* adapter, std::string& version) {
  return schema_.GetSchemaVersion(adapter, version);
}

retcode IKesConfigManagerImpl::ReadUpgradeScript(DBAdapter* adapter, std::string storedVersion) {
  return schema_.ReadUpgradeScript(adapter, std::move(storedVersion));
}

retcode IKesConfigManagerImpl::UpgradeSchema(DBAdapter* adapter, std::string storedVersion) {
  return schema_.UpgradeSchema(adapter, std::move(storedVersion));
}

retcode IKesConfigManagerImpl::Initialize(bool allow) {
  DBAdapterGuard guard;
  if (!guard) return MakeDatabaseRetcode(4);
  std::string version;
  const retcode rc = schema_.GetSchemaVersion(guard.GetAdapter(), version);
  if (schema_.IsNoVersion(rc)) {
    if (allow) return schema_.CreateSchema(guard.GetAdapter());
    DebugTrace(u"Configuration Service :: Initialize returns KXOERR_SCHEMA_DOES_NOT_EXIST");
    return rc;
  }
  // A look-up that failed knows nothing of the stored schema, so nothing is made or checked over it.
  if (!IsZeroCode(rc)) return rc;
  const retcode checked = schema_.CheckAndUpgradeSchema(guard.GetAdapter(), version, allow);
  if (static_cast<std::uint32_t>(checked.GetCode()) == Datastore::kSchemaMatching) return Success();
  return checked;
}

// --- the service object ---------------------------------------------------------------------------

CProxyService* CreateConfigService() { return new (std::nothrow) IKesConfigManagerImpl; }

IKesConfigManagerImpl* GetConfigService() {
  return static_cast<IKesConfigManagerImpl*>(GetSessionService(ServiceKind::Config));
}

}  // namespace Services::KCoS::KesConfigManagement
