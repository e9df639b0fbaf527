// The operations on the service's own view of a handle: the caching and UI-generation switches of its
// bound object, forgetting what that object remembers, and the alternate credentials KesBase uses for a
// computer.
#include "outside/kesbase/objects/credentials.h"
#include "outside/kesbase/widetext.h"
#include "platform/text/qstring.h"
#include "services/operator/operatorservice.h"

namespace Services::KCoS::Operator {

using CoreObjects::ODataObject;
using CoreObjects::OSrvRequest;

namespace {

constexpr HRESULT kFailed = static_cast<HRESULT>(0x80004005u);  // E_FAIL

bool Disable(const ODataObject& params) { return params.GetInt32("_ds") != 0; }

// Runs the setting on the handle's bound object (a user too when `anyObject`); a handle with no object to
// bind changes nothing. Every setting answers success.
template <typename Setting>
void ApplySetting(IOperatorImpl& service, OSrvRequest& request, bool anyObject, Setting setting) {
  const ONetworkObjectHandle handle(request.GetParameters().GetObject("_oh"));
  CKesObjectStateMap& objects = service.Objects();
  if (CKesObjectState* state = anyObject ? objects.AcquireObjectState(handle) : objects.AcquireComputerState(handle)) {
    setting(*state);
    objects.ReleaseObjectState(state);
  }
  request.SetResult(HResult(0), false);
}

void SendSetting(IOperatorImpl& service, const char* name, const ONetworkObjectHandle& handle, const bool* disable) {
  OSrvRequest request;
  ODataObject params = request.GetParameters();
  params.SetObject("_oh", handle);
  if (disable) params.SetBool("_ds", *disable);
  service.Execute(request, name);
}

// The object's cached answers were had under the credentials it had: a refusal would outlive a credential
// that is now accepted, and answers got with a removed one would still be shown.
retcode ForgetAnswersOnSuccess(COperatorCache& cache, const ONetworkObjectHandle& handle, const retcode& rc) {
  if (rc.IsSuccess()) cache.Forget(handle);
  return rc;
}

}  // namespace

// --- server halves ---------------------------------------------------------------------------------------

void CachingSwitchHalf(IOperatorImpl& service, OSrvRequest request, const DispatchRow&) {
  const std::int32_t caching = Disable(request.GetParameters()) ? 0 : 1;
  ApplySetting(service, request, true, [caching](CKesObjectState& state) {
    state.object->m_CachingPair[0] = state.object->m_CachingPair[1] = caching;
  });
}

void ResetCachedInfoHalf(IOperatorImpl& service, OSrvRequest request, const DispatchRow&) {
  ApplySetting(service, request, true, [](CKesObjectState& state) { state.object->ResetCacheData(); });
}

// The UI switches are the computer's; a user's state is left as it is.
void UISwitchHalf(IOperatorImpl& service, OSrvRequest request, const DispatchRow&) {
  const std::int32_t noUI = Disable(request.GetParameters()) ? 1 : 0;
  ApplySetting(service, request, false, [noUI](CKesObjectState& state) {
    CKesComputer* computer = state.Computer();
    computer->m_NoUIPair[0] = computer->m_NoUIPair[1] = noUI;
  });
}

// A credential KesBase does not take is reported: the caller would otherwise believe later calls run
// under it.
void CredentialsRegisterHalf(IOperatorImpl& service, OSrvRequest request, const DispatchRow&) {
  const ODataObject params = request.GetParameters();
  const ONetworkObjectHandle handle(params.GetObject("_oh"));
  const NetworkCom::OCredentials credentials(params.GetObject("_oc"));
  const bool persist = params.GetInt32("_sc") != 0;
  retcode rc;
  if (CKesObjectState* state = service.Objects().AcquireComputerState(handle)) {
    KesCredentials::KESCRED_REALM realm;
    state->Computer()->get_CredentialsRealm(realm);
    KesCredentials::KESCREDENTIALS record;
    std::u16string domain, user;
    credentials.splitUid(domain, user);
    record.csDomain = kes::text::toQString(domain);
    record.csUser = kes::text::toQString(user);
    record.csPassword = kes::text::toQString(credentials.GetPwd());
    if (FAILED(KesCredentials::CKesAlternateCredentials::AddCredential(realm, record, persist ? 1 : 0)))
      rc = HResult(kFailed);
    service.Objects().ReleaseObjectState(state);
  } else {
    rc = HResult(kUnbindable);
  }
  request.SetResult(rc, false);
}

// So is a credential the store file still keeps: it would come back at the next start.
void CredentialsRemoveHalf(IOperatorImpl&, OSrvRequest request, const DispatchRow&) {
  const ONetworkObjectHandle handle(request.GetParameters().GetObject("_oh"));
  request.SetResult(HResult(KesCredentials::CKesAlternateCredentials::DelCredentialsForName(
                        kes::text::toQString(handle.GetName().GetWString()))),
                    false);
}

// --- client halves ---------------------------------------------------------------------------------------

void IOperatorImpl::disableNetworkObjectCaching(ONetworkObjectHandle handle, bool disable) {
  cache_.SetCachingDisabled(handle, disable);
  SendSetting(*this, "disableNetworkObjectCaching", handle, &disable);
}

void IOperatorImpl::resetNetworkObjectCachedInfo(ONetworkObjectHandle handle) {
  cache_.Reset(handle);
  SendSetting(*this, "resetNetworkObjectCachedInfo", handle, nullptr);
}

void IOperatorImpl::disableUIGeneration(ONetworkObjectHandle handle, bool disable) {
  SendSetting(*this, "disableUIGeneration", handle, &disable);
}

retcode IOperatorImpl::credentialsRegister(ONetworkObjectHandle handle, NetworkCom::OCredentials credentials,
                                           bool flag) {
  OSrvRequest request;
  ODataObject params = request.GetParameters();
  params.SetObject("_oh", handle);
  params.SetObject("_oc", credentials);
  params.SetBool("_sc", flag);
  Call("credentialsRegister", request, false, OSignal());
  return ForgetAnswersOnSuccess(cache_, handle, request.GetResult());
}

retcode IOperatorImpl::credentialsRemove(ONetworkObjectHandle handle) {
  OSrvRequest request;
  request.GetParameters().SetObject("_oh", handle);
  Call("credentialsRemove", request, false, OSignal());
  return ForgetAnswersOnSuccess(cache_, handle, request.GetResult());
}

}  // namespace Services::KCoS::Operator
