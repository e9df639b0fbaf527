// IKesConfigManagerImpl: the configuration-object service of the central services. It keeps no state of
// its own: every operation takes an adapter from the process's pool for its duration, builds its table
// objects on it and gives it back on every path. Operations run on the caller's thread; the changes of
// one deletion, enforcement or publication call are one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/proxyservice.h"
#include "database/adapter.h"
#include "database/dbmanagement.h"
#include "database/query.h"
#include "database/tablerow.h"
#include "services/accounts/schemaversion.h"
#include "services/configuration/ikesconfigmanager.h"

namespace Services::KCoS::KesConfigManagement {

using KestravaDL::DBAdapter;
using KestravaDL::WhereCondition;

// Rights the account service is asked for.
constexpr std::int32_t kRightPublishOrEnforce = 0xE301;
constexpr std::int32_t kRightUnenforce = 0xE300;

class IKesConfigManagerImpl : public IKesConfigManager, public CProxyService, public Datastore::IDBManagement {
 public:
  IKesConfigManagerImpl();
  ~IKesConfigManagerImpl() override;

  // CProxyService: no sub-services and no named requests; everything goes through IKesConfigManager.
  CProxyService* CreateSubService(int id) override;
  void DestroySelf() override;
  void DispatchRequest(const char* name, OSrvRequest request) override;

  retcode AddPrivateObjects(std::int32_t type, OKesAccount creator, ODataObjectList objects,
                            std::int32_t update) override;
  retcode GetPrivateObjects(std::int32_t type, OKesAccount account, ODataObjectList out) override;
  retcode DeletePrivateObjects(OKesAccount account, ODataObjectList objects) override;
  retcode DeletePrivateObjectsOfType(OKesAccount account, std::int32_t type) override;
  retcode DeleteAllPrivateObjects(OKesAccount account) override;

  retcode EnforceObjects(std::int32_t type, OKesServiceGroup group, ODataObjectList objects) override;
  retcode GetEnforcedObjects(std::int32_t type, OKesServiceGroup group, ODataObjectList out) override;
  retcode UnenforceAllObjects(OKesServiceGroup group) override;
  retcode UnenforceObjectsOfType(OKesServiceGroup group, std::int32_t type) override;
  retcode UnenforceObjects(OKesServiceGroup group, ODataObjectList objects) override;

  retcode PublishObjects(std::int32_t type, OKesAccount account, OKesServiceGroup group,
                         ODataObjectList objects) override;
  retcode GetPublishedObjects(std::int32_t type, OKesServiceGroup group, ODataObjectList out) override;
  retcode UnpublishAllObjects(OKesServiceGroup group) override;
  retcode UnpublishObjectsOfType(OKesServiceGroup group, std::int32_t type) override;
  retcode UnpublishObjects(OKesServiceGroup group, ODataObjectList objects) override;

  retcode GetObjectByID(std::int32_t id, OKesConfigObject out) override;
  retcode UpdateObject(std::int32_t unused, OKesConfigObject oldObject, OKesConfigObject newObject) override;

  retcode Initialize(bool allow) override;

  // The configuration schema's version row, check and upgrade.
  retcode GetSchemaVersion(DBAdapter* adapter, std::string& version) override;
  retcode ReadUpgradeScript(DBAdapter* adapter, std::string storedVersion) override;
  retcode UpgradeSchema(DBAdapter* adapter, std::string storedVersion) override;

  // The version row, creation, check and upgrade of the configuration tables.
  Datastore::ServiceSchema& Schema() { return schema_; }

 private:
  // Whether the current account's display name is the one of the object's "Owner", exactly.
  bool IsOwnedByCurrentAccount(const OKesConfigObject& object);
  retcode SelectPrivateLinks(DBAdapter* adapter, const std::vector<WhereCondition>& conditions, ODataObjectList out);
  retcode RemovePrivateObjects(DBAdapter* adapter, const ODataObjectList& objects);
  // Whether the creator holds a link of the table to an object of the same name, type and definition;
  // objectId, when given, receives the first such object's "ID".
  retcode HasIdenticalLinkedObject(const std::u16string& linkTable, std::int32_t creatorId, DBAdapter* adapter,
                                   const OKesConfigObject& object, bool& found, std::int32_t* objectId = nullptr);
  retcode UpdateObjectRow(DBAdapter* adapter, const OKesConfigObject& oldObject, const OKesConfigObject& newObject);
  // Stores the row under a new id, with a private link of the creator.
  retcode InsertPrivateObject(DBAdapter* adapter, KestravaDL::DBTableRow& row, std::int32_t creatorId);

  retcode SelectLinks(DBAdapter* adapter, const std::u16string& linkTable,
                      const std::vector<WhereCondition>& conditions, ODataObjectList out);
  retcode QueryLinkedObjects(DBAdapter* adapter, const std::u16string& sql, bool published, ODataObjectList out);
  void AttachOwners(DBAdapter* adapter, ODataObjectList list);
  // Removes the listed objects' enforced links, those on the group when it is given, else the current
  // account's on every group, and makes the objects private to the current account (its stored "ID").
  retcode RemoveEnforcedLinks(DBAdapter* adapter, const ODataObjectList& objects, std::int32_t current,
                              std::optional<std::int32_t> group);
  retcode RemovePublishedCopies(DBAdapter* adapter, const ODataObjectList& objects);
  bool IsAlreadyPublished(DBAdapter* adapter, const OKesAccount& account, const OKesServiceGroup& group,
                          const ODataObjectList& objects);
  // The transaction of the bulk unenforce and unpublish operations on a group: with enforcedOn, the objects'
  // enforced links on that group alone go (the right was checked on it alone: links on other groups are not
  // the caller's to take); without, their published copies go.
  retcode RemoveInTransaction(DBAdapter* adapter, const ODataObjectList& objects, std::int32_t current,
                              std::optional<std::int32_t> enforcedOn);
  retcode RemoveOwnLinks(DBAdapter* adapter, const ODataObjectList& objects, std::int32_t current, bool published);

  Datastore::ServiceSchema schema_;
};

// The names, scripts and codes of the configuration schema.
Datastore::ServiceSchemaProfile ConfigSchemaProfile();

// A new service, owned by the caller (DestroySelf); null when it cannot be allocated.
CProxyService* CreateConfigService();

// The session record's service: created on first use; null while no session record is set.
IKesConfigManagerImpl* GetConfigService();

}  // namespace Services::KCoS::KesConfigManagement
