#include "core/centralservices.h"

#include <atomic>
#include <utility>

namespace Services::KCoS {
namespace {

std::array<std::atomic<ServiceFactory>, 4> gFactories{};
std::atomic<IKCoS*> gSession{nullptr};

std::size_t Index(ServiceKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

void RegisterServiceFactory(ServiceKind kind, ServiceFactory factory) { gFactories[Index(kind)] = factory; }

CProxyService* CreateService(ServiceKind kind) {
  const ServiceFactory factory = gFactories[Index(kind)];
  CProxyService* service = factory ? factory() : nullptr;
  if (service) service->CreateRemoteInterface();
  return service;
}

IKCoS::~IKCoS() {
  for (CProxyService* service : services_)
    if (service) service->DestroySelf();
}

CProxyService* IKCoS::GetService(ServiceKind kind) {
  std::lock_guard lock(lock_);
  CProxyService*& slot = services_[Index(kind)];
  if (!slot && !closed_) slot = CreateService(kind);
  return slot;
}

CProxyService* IKCoS::PeekService(ServiceKind kind) {
  std::lock_guard lock(lock_);
  return services_[Index(kind)];
}

void IKCoS::DeleteService(ServiceKind kind) {
  CProxyService* service = nullptr;
  {
    std::lock_guard lock(lock_);
    service = std::exchange(services_[Index(kind)], nullptr);
  }
  if (service) service->DestroySelf();
}

void IKCoS::StopMakingServices() {
  std::lock_guard lock(lock_);
  closed_ = true;
}

void SetGlobalIKCoS(IKCoS* record) { gSession = record; }

IKCoS* GetGlobalIKCoS() { return gSession; }

CProxyService* GetSessionService(ServiceKind kind) {
  IKCoS* record = gSession;
  return record ? record->GetService(kind) : nullptr;
}

}  // namespace Services::KCoS
