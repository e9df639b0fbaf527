// The computer's child objects: the kind's row of the child tables names where the items come from (an
// Operator request, the KesBase computer, or one pass-through root), the record of each item, the KesBase
// child wrapping it and the class made for it. Every child of one listing carries the listing's result.
#include <functional>
#include <thread>

#include "platform/sync/event.h"
#include "scopeaction/objects/childtables.h"
#include "scopeaction/objects/computerobject.h"
#include "scopeaction/objects/fsobjects.h"
#include "scopeaction/objects/groupobjects.h"
#include "scopeaction/objects/historyobjects.h"
#include "scopeaction/objects/runstate.h"
#include "scopeaction/objects/systemobjects.h"
#include "scopeaction/objects/userobjects.h"
#include "scopeaction/objects/wmiobjects.h"
#include "services/operator/ioperator.h"

namespace {

namespace op = Services::KCoS::Operator;
using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;
using CoreObjects::OSignal;

// Sets a request's abort signal when the run is cancelled, for a request that has no time limit of its
// own; stops watching when it goes.
class RunAbortRelay {
 public:
  explicit RunAbortRelay(OSignal signal)
      : done_(kes::sync::Event::create(kes::sync::Reset::Manual, false)) {
    if (SAO_RunState::IsAborted()) signal.Set();
    watcher_ = std::thread([this, signal]() mutable {
      const kes::sync::Event events[] = {SAO_RunState::AbortSignal(), done_};
      if (kes::sync::waitForMultiple(events, false, INFINITE) == WAIT_OBJECT_0) signal.Set();
    });
  }
  ~RunAbortRelay() {
    done_.set();
    watcher_.join();
  }
  RunAbortRelay(const RunAbortRelay&) = delete;
  RunAbortRelay& operator=(const RunAbortRelay&) = delete;

 private:
  kes::sync::Event done_;
  std::thread watcher_;
};

// One Operator request of a kind: the service, the computer's handle, the items' list, the kind's
// argument and the abort signal; the request's result.
using ListRequest = std::function<op::OQryResult(op::IOperator&, const op::ONetworkObjectHandle&, ODataObjectList,
                                                 std::int64_t, OSignal)>;

struct RequestRow {
  const char* name;
  bool untimed;  // waits without a time limit, until the run is cancelled
  ListRequest call;
};

// Requests whose items are a list nested in the answer.
template <typename Answer>
op::OQryResult Nested(op::OQryResult (op::IOperator::*query)(op::ONetworkObjectHandle, Answer, OSignal),
                      const char* key, op::IOperator& service, const op::ONetworkObjectHandle& handle,
                      ODataObjectList items, OSignal abort) {
  Answer answer;
  const op::OQryResult result = (service.*query)(handle, answer, abort);
  if (result.Succeeded()) items.CopyFrom(answer.GetList(key));
  return result;
}

#define KES_PLAIN(request)                                                                                   \
  {#request, false, [](op::IOperator& s, const op::ONetworkObjectHandle& h, ODataObjectList l, std::int64_t, \
                       OSignal a) { return s.request(h, l, a); }}
#define KES_FOR_USER(request)                                                                                \
  {#request, false, [](op::IOperator& s, const op::ONetworkObjectHandle& h, ODataObjectList l, std::int64_t, \
                       OSignal a) { return s.request(h, op::OUserObjectHandle(), l, a); }}

const RequestRow kRequests[] = {
    KES_PLAIN(getComputer_Shares),
    KES_PLAIN(getComputer_Drives),
    KES_PLAIN(getComputer_PnPDevices),
    KES_PLAIN(getComputer_CPUs),
    KES_PLAIN(getComputer_VideoOuts),
    KES_PLAIN(getComputer_EnvVar_Sys),
    KES_PLAIN(getComputer_SoftwareProducts),
    KES_PLAIN(getComputer_WinStartupPrograms),
    KES_PLAIN(getComputer_WinLoginEvents),
    KES_PLAIN(getComputer_RCEvents),
    KES_PLAIN(getComputer_LoggedInUsers),
    KES_FOR_USER(getComputer_EnvVar_Usr),
    KES_FOR_USER(getComputer_UserDriveMaps),
    {"getComputer_MOBOInformation", false,
     [](op::IOperator& s, const op::ONetworkObjectHandle& h, ODataObjectList l, std::int64_t, OSignal a) {
       return Nested(&op::IOperator::getComputer_MOBOInformation, "BoardDev", s, h, l, a);
     }},
    {"getComputer_NetworkConfig", false,
     [](op::IOperator& s, const op::ONetworkObjectHandle& h, ODataObjectList l, std::int64_t, OSignal a) {
       return Nested(&op::IOperator::getComputer_NetworkConfig, "NetAdapters", s, h, l, a);
     }},
    {"getComputer_wusGetHistory", false,
     [](op::IOperator& s, const op::ONetworkObjectHandle& h, ODataObjectList l, std::int64_t n, OSignal a) {
       return s.getComputer_wusGetHistory(h, l, static_cast<std::uint32_t>(n), a);
     }},
    {"getComputer_wusGetUpdates", true,
     [](op::IOperator& s, const op::ONetworkObjectHandle& h, ODataObjectList l, std::int64_t n, OSignal a) {
       return s.getComputer_wusGetUpdates(h, l, static_cast<int>(n), a);
     }},
    {"getComputer_Services", false,
     [](op::IOperator& s, const op::ONetworkObjectHandle& h, ODataObjectList l, std::int64_t n, OSignal a) {
       return s.getComputer_Services(h, n != 0, l, a);
     }},
    // The computer's printers, then the console user's; the user's request only adds what it finds.
    {"getComputer_Printers", false,
     [](op::IOperator& s, const op::ONetworkObjectHandle& h, ODataObjectList l, std::int64_t, OSignal a) {
       ODataObjectList users;
       s.getComputer_UserPrinters(h, op::OUserObjectHandle(), users, SA_ComputerObject::RequestSignal());
       const op::OQryResult result = s.getComputer_Printers(h, op::OUserObjectHandle(), l, a);
       if (result.Succeeded())
         for (int at = users.GetHeadPosition(); at != 0;) l.AddTail(users.GetNext(at));
       return result;
     }},
};

#undef KES_PLAIN
#undef KES_FOR_USER

// Makes the child of one item: an Operator record, or the KesBase object the computer listed.
struct ItemFactory {
  const char* item;
  const char* wrapper;
  const char16_t* className;
  std::unique_ptr<SA_baseObject> (*fromRecord)(const ODataObject& record, const QString& computer);
};

template <typename Class, typename Record>
std::unique_ptr<SA_baseObject> Data(const ODataObject& record, const QString&) {
  auto child = std::make_unique<Class>(1);
  child->FromHandle(Record(record));
  return child;
}

template <typename Class, typename Wrapper, typename Record>
std::unique_ptr<SA_baseObject> Wrapped(const ODataObject& record, const QString& computer) {
  auto wrapper = std::make_unique<Wrapper>(computer);
  wrapper->FromHandle(Record(record));
  auto child = std::make_unique<Class>(1);
  child->FromHandle(std::move(wrapper));
  return child;
}

std::unique_ptr<SA_baseObject> LoggedInUser(const ODataObject& record, const QString&) {
  auto user = std::make_unique<CKesUser>();
  user->BindFromHandle(op::OUserObjectHandle(record));
  auto child = std::make_unique<SA_UserDomainObject>(1);
  child->FromHandle(std::move(user));
  return child;
}

const ItemFactory kFactories[] = {
    {"OMacShare", "CKesComputerShare", u"SA_ComputerShare", &Wrapped<SA_ComputerShare, CKesComputerShare, op::OMacShare>},
    {"OMacDrive", "none", u"SA_ComputerDrive", &Data<SA_ComputerDrive, op::OMacDrive>},
    {"OMacPnPDevice", "none", u"SA_ComputerDevice", &Data<SA_ComputerDevice, op::OMacPnPDevice>},
    {"OMacBaseboardDevice", "none", u"SA_ComputerBoardDevice",
     &Data<SA_ComputerBoardDevice, op::OMacBaseboardDevice>},
    {"OMacCPU", "none", u"SA_ComputerProcessor", &Data<SA_ComputerProcessor, op::OMacCPU>},
    {"OMacVideoOut", "none", u"SA_ComputerVideoOutput", &Data<SA_ComputerVideoOutput, op::OMacVideoOut>},
    {"OEnvVariable", "CKesComputerEnvVariable", u"SA_ComputerEnvVariableSys",
     &Wrapped<SA_ComputerEnvVariableSys, CKesComputerEnvVariable, op::OEnvVariable>},
    {"OEnvVariable", "CKesComputerEnvVariable", u"SA_ComputerEnvVariableUsr",
     &Wrapped<SA_ComputerEnvVariableUsr, CKesComputerEnvVariable, op::OEnvVariable>},
    {"OSoftwareProduct", "CKesComputerProgram", u"SA_ComputerProgram",
     &Wrapped<SA_ComputerProgram, CKesComputerProgram, op::OSoftwareProduct>},
    {"OMacWUS_History", "CKesWusHistory", u"SA_ComputerWusHistory",
     &Wrapped<SA_ComputerWusHistory, CKesWusHistory, op::OMacWUS_History>},
    {"OMacWUS_Update", "CKesWusUpdate", u"SA_ComputerWusUpdate",
     &Wrapped<SA_ComputerWusUpdate, CKesWusUpdate, op::OMacWUS_Update>},
    {"OMacDrive", "CKesComputerNetworkMap", u"SA_ComputerNetworkMap",
     &Wrapped<SA_ComputerNetworkMap, CKesComputerNetworkMap, op::OMacDrive>},
    {"OPrinter", "CKesComputerPrinter", u"SA_ComputerPrinter",
     &Wrapped<SA_ComputerPrinter, CKesComputerPrinter, op::OPrinter>},
    {"OSysNetAdapter", "none", u"SA_ComputerNetAdapter", &Data<SA_ComputerNetAdapter, op::OSysNetAdapter>},
    {"OWinStartupProgram", "CKesComputerProcessStartup", u"SA_ComputerStartupProgram",
     &Wrapped<SA_ComputerStartupProgram, CKesComputerProcessStartup, op::OWinStartupProgram>},
    {"OMacService", "CKesComputerService", u"SA_ComputerServiceSrv",
     &Wrapped<SA_ComputerServiceSrv, CKesComputerService, op::OMacService>},
    {"OMacService", "CKesComputerService", u"SA_ComputerServiceDvc",
     &Wrapped<SA_ComputerServiceDvc, CKesComputerService, op::OMacService>},
    {"OWinLoginEvent", "none", u"SA_LoginHistoryUser", &Data<SA_LoginHistoryUser, op::OWinLoginEvent>},
    {"ORCEvent", "none", u"SA_RMCSessionsHistory", &Data<SA_RMCSessionsHistory, op::ORCEvent>},
    {"OUserObjectHandle", "CKesUser", u"SA_UserDomainObject", &LoggedInUser},
};

// The pass-through roots: one object bound to the computer's network name; the listing is its own.
struct RootFactory {
  const char16_t* className;
  std::unique_ptr<SA_baseObject> (*make)();
};

template <typename Class>
std::unique_ptr<SA_baseObject> Root() {
  return std::make_unique<Class>(1);
}

const RootFactory kRoots[] = {
    {u"SA_ComputerWMI", &Root<SA_ComputerWMI>},
    {u"SA_ComputerRegistry", &Root<SA_ComputerRegistry>},
    {u"SA_ComputerFileSys", &Root<SA_ComputerFileSys>},
};

const RequestRow* FindRequest(const std::string& name) {
  for (const RequestRow& row : kRequests)
    if (name == row.name) return &row;
  return nullptr;
}

const ItemFactory* FindFactory(const SA_CHILD_KIND& kind) {
  for (const ItemFactory& factory : kFactories)
    if (kind.item == factory.item && kind.wrapper == factory.wrapper && kind.className == factory.className)
      return &factory;
  return nullptr;
}

// The result of a KesBase listing: live, with its HRESULT as the list result.
op::OQryResult KesBaseResult(HRESULT hr) {
  op::OQryResult result;
  result.SetInfoLoaded(true);
  result.SetListRetcode(retcode::FromHRESULT(hr));
  return result;
}

// Hands a KesBase object the computer listed to a new child of the class; one of another kind is dropped.
template <typename Class, typename Item, typename Base>
void Adopt(std::unique_ptr<Base> taken, SA_OBJECT_LIST& children) {
  auto* item = dynamic_cast<Item*>(taken.get());
  if (!item) return;
  taken.release();
  auto child = std::make_unique<Class>(1);
  child->FromHandle(std::unique_ptr<Item>(item));
  children.push_back(std::move(child));
}

// 0 for a listing that succeeded, else its list result as an HRESULT. A Win32 code the request layer
// kept as an HRESULT (995 for a cancelled request) would read as success, so it becomes a failure.
HRESULT ListingResult(const op::OQryResult& result) {
  if (result.Succeeded()) return S_OK;
  const auto hr = static_cast<HRESULT>(result.GetListRetcode().ToHRESULT());
  if (FAILED(hr)) return hr;
  return hr == 0 ? E_FAIL : static_cast<HRESULT>(0x80070000u | (static_cast<std::uint32_t>(hr) & 0xFFFFu));
}

}  // namespace

HRESULT SA_ComputerObject::InstanciateObjectChildMembers(const char16_t* childParams, SA_OBJECT_LIST* list) {
  if (!list) return E_INVALIDARG;
  list->clear();
  op::OQryResult result;
  const int index = getObjectChildObjectIndex(childParams);
  const std::vector<SA_CHILD_KIND>& kinds = SA_GetChildTables().Kinds();
  if (index < 0 || static_cast<std::size_t>(index) >= kinds.size()) return ListingResult(result);
  const SA_CHILD_KIND& kind = kinds[static_cast<std::size_t>(index)];
  SA_OBJECT_LIST children;

  if (kind.source == "localusers" || kind.source == "localgroups" || kind.source == "processes") {
    // The KesBase computer's own listings: a failure is its own code, and no child.
    if (!m_pComputer) return E_HANDLE;
    if (kind.source == "processes") {
      CKesChildObjectList processes;
      if (const HRESULT hr = m_pComputer->get_RunningProcesses(processes); FAILED(hr)) return hr;
      result = KesBaseResult(S_OK);
      for (std::size_t i = 0; i < processes.size(); ++i)
        Adopt<SA_ComputerProcess, CKesComputerProcess>(processes.take(i), children);
    } else {
      const bool users = kind.source == "localusers";
      CKesRootObjectList accounts;
      const HRESULT hr = users ? m_pComputer->get_LocalUsers(accounts) : m_pComputer->get_LocalGroups(accounts);
      if (FAILED(hr)) return hr;
      result = KesBaseResult(hr);
      for (std::size_t i = 0; i < accounts.size(); ++i) {
        if (users)
          Adopt<SA_UserLocalObject, CKesUser>(accounts.take(i), children);
        else
          Adopt<SA_GroupLocalObject, CKesGroup>(accounts.take(i), children);
      }
    }
  } else if (kind.source == "root") {
    const RootFactory* factory = nullptr;
    for (const RootFactory& root : kRoots)
      if (kind.className == root.className) factory = &root;
    if (!factory) return E_NOTIMPL;
    std::unique_ptr<SA_baseObject> root = factory->make();
    const QString name = GetNetworkName();
    if (const HRESULT hr = root->Bind(reinterpret_cast<const char16_t*>(name.utf16())); FAILED(hr)) return hr;
    result = KesBaseResult(S_OK);
    children.push_back(std::move(root));
  } else {
    const RequestRow* request = FindRequest(kind.source);
    const ItemFactory* factory = FindFactory(kind);
    op::IOperator* service = Operator();
    if (!request || !factory) return E_NOTIMPL;
    if (!service) return E_HANDLE;
    ODataObjectList items;
    if (request->untimed) {
      OSignal abort;
      RunAbortRelay relay(abort);
      result = request->call(*service, m_Handle, items, kind.number, abort);
    } else {
      result = request->call(*service, m_Handle, items, kind.number, RequestSignal());
    }
    // The KesBase children bind their computer by this name when they act; a directory path would not do.
    const QString computer = GetNetworkName();
    if (result.Succeeded())
      for (int at = items.GetHeadPosition(); at != 0;) children.push_back(factory->fromRecord(items.GetNext(at), computer));
  }

  for (std::unique_ptr<SA_baseObject>& child : children) {
    child->setQueryResultCode(result);
    list->push_back(std::move(child));
  }
  return ListingResult(result);
}
