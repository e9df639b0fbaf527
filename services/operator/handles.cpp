// Server halves of the handle operations: opening a handle on a computer or user (a name or a directory
// path), closing it, and the two operations that need nothing but the handle's computer.
#include <algorithm>
#include <limits>

#include "outside/kesbase/objects/user.h"
#include "outside/kesbase/widetext.h"
#include "records/replies.h"
#include "services/operator/operatorservice.h"

namespace Services::KCoS::Operator {

using CoreObjects::ODataObject;
using CoreObjects::OSrvRequest;

namespace {

bool StartsNoCaseAscii(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
    if (fold(text[i]) != fold(prefix[i])) return false;
  }
  return true;
}

struct DirectoryPath {
  bool isPath = false;
  bool isWinNT = false;
};

// A text longer than 7 characters that starts with "LDAP://" or "WinNT://", either in any letter case.
DirectoryPath IsADsPath(std::u16string_view name) {
  DirectoryPath path;
  if (name.size() <= 7) return path;
  path.isWinNT = StartsNoCaseAscii(name, u"WinNT://");
  path.isPath = path.isWinNT || StartsNoCaseAscii(name, u"LDAP://");
  return path;
}

// "WinNT://<name>,computer" names a computer by its plain name; other NT paths stay paths. Only a
// trailing suffix counts: "WinNT://WS01,computer/labtech" names an account of WS01, not WS01.
bool WinNTPathToName(std::u16string& name) {
  constexpr std::u16string_view kSuffix = u",computer";
  const std::u16string rest = name.substr(8);
  const std::size_t suffix = rest.rfind(kSuffix);
  if (suffix == std::u16string::npos || suffix + kSuffix.size() != rest.size()) return false;
  name = rest.substr(0, suffix);
  return true;
}

HRESULT BindObject(CKesRootObject& object, const std::u16string& name, bool isPath) {
  return isPath ? object.Bind(name.c_str()) : object.BindResolve(name.c_str());
}

}  // namespace

void GetNetworkObjectHandleHalf(IOperatorImpl& service, OSrvRequest request, const DispatchRow&) {
  const ODataObject params = request.GetParameters();
  const std::int32_t type = params.GetInt32("_tp");
  std::u16string name = ReadText(params, "_tn").GetWString();
  const bool disableCaching = params.GetInt32("_dc") != 0;
  const bool disableUI = params.GetInt32("_dui") != 0;
  const std::int32_t port = params.GetInt32("_cp");

  DirectoryPath path = IsADsPath(name);
  if (path.isWinNT && WinNTPathToName(name)) path.isPath = false;

  std::unique_ptr<CKesObjectState> state;
  ONetworkObjectHandle handle;
  const std::int32_t caching = disableCaching ? 0 : 1;
  if (type == ONetworkObjectHandle::kComputer) {
    auto computer = std::make_unique<CKesComputer>();
    if (const HRESULT hr = BindObject(*computer, name, path.isPath); hr < 0) {
      request.SetResult(HResult(hr), false);
      return;
    }
    computer->m_CachingPair[0] = computer->m_CachingPair[1] = caching;
    computer->m_NoUIPair[0] = computer->m_NoUIPair[1] = disableUI ? 1 : 0;
    if (port != -1) computer->SetComPort(port);
    handle.SetName(kesbase::ToWide(computer->get_Name()));
    handle.SetBindString(kesbase::ToWide(computer->get_Bindstring()));
    handle.SetType(ONetworkObjectHandle::kComputer);
    state = std::make_unique<CKesObjectState>(std::move(computer));
  } else if (type == ONetworkObjectHandle::kUser) {
    auto user = std::make_unique<CKesUser>();
    if (const HRESULT hr = BindObject(*user, name, path.isPath); hr < 0) {
      request.SetResult(HResult(hr), false);
      return;
    }
    user->m_CachingPair[0] = user->m_CachingPair[1] = caching;
    QString unc;
    if (FAILED(user->get_SamAccountNameUNC(unc))) unc = user->get_Name();
    int local = 0;
    user->get_IsLocalAccount(local);
    handle.SetName(kesbase::ToWide(user->get_Name()));
    handle.SetUNCName(kesbase::ToWide(unc));
    handle.SetBindString(kesbase::ToWide(user->get_Bindstring()));
    handle.SetType(ONetworkObjectHandle::kUser);
    handle.SetIsLocalAct(local != 0);
    state = std::make_unique<CKesObjectState>(std::move(user));
  } else {
    request.SetResult(HResult(kUnbindable), false);
    return;
  }
  service.Objects().RegisterObjectState(handle, std::move(state));
  request.PostData(OHandleReply(handle), false);
}

void CloseNetworkObjectHandleHalf(IOperatorImpl& service, OSrvRequest request, const DispatchRow&) {
  service.Objects().CloseObjectState(ONetworkObjectHandle(request.GetParameters().GetObject("_oh")));
  request.SetResult(HResult(0), false);
}

void GetComputerIPAddressHalf(IOperatorImpl& service, OSrvRequest request, const DispatchRow&) {
  const ONetworkObjectHandle handle(request.GetParameters().GetObject("_oh"));
  retcode rc = HResult(kWrongObject);
  QString address;
  if (handle.GetType() == ONetworkObjectHandle::kComputer) {
    if (CKesObjectState* state = service.Objects().AcquireComputerState(handle)) {
      rc = HResult(state->Computer()->get_IPAddress(address));
      service.Objects().ReleaseObjectState(state);
    }
  }
  request.PostData(OValueReply(CoreObjects::OString(kesbase::ToWide(address))), true);
  request.SetResult(rc, false);
}

void AgentsCheckConnectHalf(IOperatorImpl& service, OSrvRequest request, const DispatchRow&) {
  const ODataObject params = request.GetParameters();
  const ONetworkObjectHandle handle(params.GetObject("_oh"));
  bool reachable = false;
  if (handle.GetType() == ONetworkObjectHandle::kComputer) {
    if (CKesObjectState* state = service.Objects().AcquireComputerState(handle)) {
      // KesBase finds the agent's port in the network's address table; it takes the time the caller
      // allows (the caller waits 50 ms more) so that its answer still arrives.
      const int to = std::max(params.GetInt32("_to"), 0);
      const int allowed = to > std::numeric_limits<int>::max() - 50 ? std::numeric_limits<int>::max() : to + 50;
      const std::u16string name = kesbase::ToWide(state->Computer()->get_NetworkName());
      reachable = CKesComputer::fastcheck_CanConnectViaAgents(name.c_str(), allowed) != 0;
      service.Objects().ReleaseObjectState(state);
    }
  }
  ODataObject reply;
  reply.SetBool("reachable", reachable);
  request.PostData(reply, false);
}

}  // namespace Services::KCoS::Operator
