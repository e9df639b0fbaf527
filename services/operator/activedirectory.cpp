#include "services/operator/activedirectory.h"

#include <exception>
#include <memory>
#include <vector>

#include "core/textutil.h"
#include "outside/kesbase/uxnet.h"
#include "outside/kesbase/uxnetadsibase.h"
#include "outside/kesbase/widetext.h"
#include "services/operator/dispatch.h"

namespace Services::KCoS::Operator {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;
using CoreObjects::OSrvRequest;

namespace {

constexpr HRESULT kUnexpected = static_cast<HRESULT>(0x8000FFFFu);

bool EqualsNoCaseAscii(const char* a, const char* b) {
  const auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  for (; *a && *b; ++a, ++b)
    if (fold(static_cast<unsigned char>(*a)) != fold(static_cast<unsigned char>(*b))) return false;
  return *a == *b;
}

// The entry's texts under the record's keys, in the order readers of the bag's bytes meet them. "na"
// keeps its "<pass> - <name>" form; the list goes out in one pass, pass 0.
OADObject DescribeEntry(const ADSNETOBJECT& entry) {
  OADObject object;
  object.Setna(kesbase::ToWide(QStringLiteral("0 - ") + entry.m_Name));
  object.Setnb(kesbase::ToWide(entry.m_NTName));
  object.Setoc(kesbase::ToWide(entry.m_ObjectClass));
  object.Settp(entry.m_Type);
  object.Setcn(kesbase::ToWide(entry.m_CanonicalName));
  object.Setde(kesbase::ToWide(entry.m_Description));
  object.Setdi(kesbase::ToWide(entry.m_DN));
  object.Setdt(kesbase::ToWide(entry.m_DisplayName));
  return object;
}

}  // namespace

IActiveDirectoryImpl::IActiveDirectoryImpl() : CProxyService(kActiveDirectoryServiceId) {}

IActiveDirectoryImpl::~IActiveDirectoryImpl() { StopService(); }

void IActiveDirectoryImpl::StartStatusListener(ADStatusCallback callback, OSignal stop, int context) {
  CProxyService::StartStatusListener(std::move(callback), std::move(stop), context);
}

retcode IActiveDirectoryImpl::getDcDomainName(NetworkCom::ONetAddress dc, std::u16string* domain, OSignal abort) {
  OSrvRequest request;
  request.GetParameters().SetObject("dc", dc);
  if (domain) domain->clear();
  Call("getDcDomainName", request, false, abort);
  const retcode rc = request.GetResult();
  if (static_cast<std::uint32_t>(rc.GetCode()) == 0 && domain) *domain = request.PopData().GetStringW("dom");
  return rc;
}

void IActiveDirectoryImpl::enumContainerObjects(OSrvRequest request) {
  Call("enumContainerObjects", request, true, OSignal());
}

void IActiveDirectoryImpl::DispatchRequest(const char* name, OSrvRequest request) {
  try {
    if (name && EqualsNoCaseAscii(name, "getDcDomainName"))
      GetDcDomainNameHalf(request);
    else if (name && EqualsNoCaseAscii(name, "enumContainerObjects"))
      EnumContainerObjectsHalf(srqADNetEnumObject(request));
    else
      request.SetResult(HResult(kNotBuilt), false);
  } catch (const std::exception&) {
    request.SetResult(HResult(kUnexpected), false);
  }
}

void IActiveDirectoryImpl::GetDcDomainNameHalf(OSrvRequest request) {
  const ODataObject params = request.GetParameters();
  retcode rc = HResult(kWrongObject);
  QString domain;
  if (params.GetPropertyType("dc") != 0) {
    NetworkCom::ONetAddress dc(params.GetObject("dc"));
    const std::u16string server = dc.GetResolvedAddress(0);
    rc = retcode(static_cast<DWORD>(UxNetADSIbase::ValidateLDAPServer(server.c_str(), &domain)));
  }
  if (rc.IsSuccess()) {
    ODataObject answer;
    answer.SetStringW("dom", kesbase::ToWide(domain));
    request.PostData(answer, false);
  } else {
    request.SetResult(rc, false);
  }
  PostStatus(u"_getDcDomainName executed on ");
}

// The list goes out once and the request is done: a reader that gathers the stream gets each object once.
void IActiveDirectoryImpl::EnumContainerObjectsHalf(srqADNetEnumObject request) {
  const ODataObject params = request.GetParameters();
  NetworkCom::ONetAddress dc = request.GetDC();
  const std::u16string dn = request.GetDN();
  const int flag = params.GetInt32("fr") != 0 ? 1 : 0;

  const std::u16string server = dc.GetResolvedAddress(0);
  Uxnet net(server.c_str());
  std::vector<std::unique_ptr<ADSNETOBJECT>> entries;
  const retcode rc = HResult(net.NetEnumObjects(0, dn.c_str(), &entries, flag));
  if (!rc.IsSuccess()) {
    request.SetResult(rc, false);
    return;
  }
  ODataObjectList objects;
  for (const auto& entry : entries) objects.AddTail(DescribeEntry(*entry));
  ODataObject answer;
  answer.SetList("adobjects", objects);
  request.PostData(answer, true);
  request.SetDone();
  PostStatus(u"_enumContainerObjects executed on ");
}

void IActiveDirectoryImpl::PostStatus(const char16_t* prefix) {
  ODataObject status;
  status.SetStringW("string", prefix + CoreObjects::GetPhysicalComputerName());
  PostFeedData("status", status);
}

}  // namespace Services::KCoS::Operator
