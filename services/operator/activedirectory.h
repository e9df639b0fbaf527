// IActiveDirectoryImpl: the Active Directory service (0xF012), the Operator service's sub-service. It
// asks a domain controller for its domain ("getDcDomainName") and lists a container's objects as a
// stream posted to a request the caller keeps open ("enumContainerObjects"); each request that ran
// announces itself on the feed "status". The caller of CreateSubService owns it. Thread-safe: every
// request runs on a thread of its own, and the destructor waits for them.
#pragma once

#include <string>

#include "core/proxyservice.h"
#include "services/operator/ioperator.h"
#include "services/operator/operatorrecords.h"

namespace Services::KCoS::Operator {

class IActiveDirectoryImpl final : public IActiveDirectory, public CProxyService {
 public:
  IActiveDirectoryImpl();
  ~IActiveDirectoryImpl() override;

  // --- IActiveDirectory -----------------------------------------------------------------------------
  void StartStatusListener(ADStatusCallback callback, OSignal stop, int context) override;
  retcode getDcDomainName(NetworkCom::ONetAddress dc, std::u16string* domain, OSignal abort) override;
  void enumContainerObjects(CoreObjects::OSrvRequest request) override;

  // --- CProxyService ----------------------------------------------------------------------------------
  CProxyService* CreateSubService(int) override { return nullptr; }
  void DestroySelf() override { delete this; }
  void DispatchRequest(const char* name, CoreObjects::OSrvRequest request) override;

 private:
  void GetDcDomainNameHalf(CoreObjects::OSrvRequest request);
  void EnumContainerObjectsHalf(srqADNetEnumObject request);
  void PostStatus(const char16_t* format);
};

}  // namespace Services::KCoS::Operator
