// The central services and the global session record. The services themselves live in modules above
// this one; each registers a factory for its kind at start-up, so this module creates them without
// depending on them. Thread-safe.
//
// A module reaches its typed service with a cast of the proxy part, for example
//   IOperatorImpl* GetOperatorService() {
//     return static_cast<IOperatorImpl*>(GetSessionService(ServiceKind::Operator));
//   }
#pragma once

#include <array>
#include <mutex>

#include "core/dataobject.h"
#include "core/proxyservice.h"

namespace Services::KCoS {

enum class ServiceKind { Operator, Inventory, Account, Config };

// The schema version each service's database tables are built for; checks join the parts with ".".
struct SchemaVersion {
  const char* major;
  const char* minor;
  const char* build;
};
constexpr SchemaVersion GetSchemaVersion(ServiceKind kind) {
  return kind == ServiceKind::Inventory ? SchemaVersion{"02", "01", "00"} : SchemaVersion{"02", "00", "00"};
}

// Makes a new service object and returns its CProxyService part; null when it can't be allocated.
using ServiceFactory = CProxyService* (*)();

// Sets the factory of one kind; null removes it.
void RegisterServiceFactory(ServiceKind kind, ServiceFactory factory);

// A new service of that kind, owned by the caller (destroyed with DestroySelf); null when no factory is
// registered or the factory made none. CreateRemoteInterface is called on every new service.
CProxyService* CreateService(ServiceKind kind);

// The global session record: the session's account (its "displayName", "Type", "Bindstring" and "ID"),
// whether this record connected the database pool, and one service of each kind, each created on first
// use and owned by the record.
class IKCoS : public CoreObjects::ODataObject {
 public:
  IKCoS() = default;
  IKCoS(const IKCoS&) = delete;
  IKCoS& operator=(const IKCoS&) = delete;
  ~IKCoS() override;

  // Null when no service can be made.
  CProxyService* GetService(ServiceKind kind);
  // The service if it was made; never makes one.
  CProxyService* PeekService(ServiceKind kind);
  // Destroys the service of that kind, if made.
  void DeleteService(ServiceKind kind);
  // From now on no service is made: a thread that still holds the record after the shutdown began gets
  // only the services not yet destroyed.
  void StopMakingServices();

  bool IsPoolOwner() const { return poolOwner_; }
  void SetPoolOwner(bool owner) { poolOwner_ = owner; }

 private:
  std::mutex lock_;  // two first requests for one kind create one service
  std::array<CProxyService*, 4> services_{};
  bool closed_ = false;
  bool poolOwner_ = false;
};

// The record the host set (null until then). The host keeps ownership.
void SetGlobalIKCoS(IKCoS* record);
IKCoS* GetGlobalIKCoS();

// The session record's service of that kind; null when no record is set.
CProxyService* GetSessionService(ServiceKind kind);

}  // namespace Services::KCoS
