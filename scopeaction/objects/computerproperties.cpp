// The computer's attribute rows: each runs the Operator request its row names and converts the answer as
// the row says; the answer's query result becomes the member's status unchanged.
#include <QString>
#include <algorithm>
#include <string_view>

#include "core/timestamp.h"
#include "platform/text/qstring.h"
#include "scopeaction/objects/computerobject.h"
#include "scopeaction/objects/rowtables.h"
#include "services/operator/ioperator.h"

namespace {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;
using CoreObjects::OString;
using Services::KCoS::Operator::IOperator;
using Services::KCoS::Operator::OKesAgentInfo;
using Services::KCoS::Operator::OMacAccountInfo;
using Services::KCoS::Operator::OMacBaseBoardInfo;
using Services::KCoS::Operator::OMacMemoryArray;
using Services::KCoS::Operator::OMacMemoryDevice;
using Services::KCoS::Operator::OMacMemoryInfo;
using Services::KCoS::Operator::OMacWUS_Settings;
using Services::KCoS::Operator::ONetworkObjectHandle;
using Services::KCoS::Operator::OOSInfoSnapshot;
using Services::KCoS::Operator::OQryResult;
using Services::KCoS::Operator::OSysNetConfig;
using Services::KCoS::Operator::OWAutoLoginInfo;

constexpr DWORD kUnknownProperty = 1608;             // ERROR_UNKNOWN_PROPERTY
constexpr std::uint32_t kNoLogonSession = 0x800704DDu;  // nobody is logged on
constexpr int kNoInventoryEntry = 16;

using Answer = SA_ComputerAnswer;

// Without a session record there is no service to ask.
OQryResult Unavailable() {
  OQryResult result;
  result.SetInfoLoaded(true);
  result.SetListRetcode(retcode::FromHRESULT(E_UNEXPECTED));
  return result;
}

template <typename Record, OQryResult (IOperator::*Get)(ONetworkObjectHandle, Record, CoreObjects::OSignal)>
void RecordRequest(IOperator& service, const ONetworkObjectHandle& handle, CoreObjects::OSignal abort, Answer& a) {
  Record record;
  a.result = (service.*Get)(handle, record, abort);
  a.record = record;
}

template <OQryResult (IOperator::*Get)(ONetworkObjectHandle, ODataObjectList, CoreObjects::OSignal)>
void ListRequest(IOperator& service, const ONetworkObjectHandle& handle, CoreObjects::OSignal abort, Answer& a) {
  a.result = (service.*Get)(handle, a.list, abort);
}

void OSRequest(IOperator& service, const ONetworkObjectHandle& handle, CoreObjects::OSignal abort, Answer& a) {
  OOSInfoSnapshot info;
  a.result = service.getComputer_OSInfo(handle, info, false, abort);
  a.record = info;
}

void PowerRequest(IOperator& service, const ONetworkObjectHandle& handle, CoreObjects::OSignal abort, Answer& a) {
  a.result = service.getComputer_PowerActionScheduled(handle, &a.scheduled, &a.time, &a.actionType, abort);
}

// Whether the computer answers is the value; asking never fails.
void PingRequest(IOperator& service, const ONetworkObjectHandle& handle, CoreObjects::OSignal abort, Answer& a) {
  a.yes = service.execComputer_IsPingable(handle, true, -1, abort);
  a.result = OQryResult();
  a.result.SetInfoLoaded(true);
  a.result.SetListRetcode(retcode::FromHRESULT(S_OK));
}

struct Request {
  std::u16string_view name;
  void (*run)(IOperator&, const ONetworkObjectHandle&, CoreObjects::OSignal, Answer&);
};

// By the row table's request names; "none" rows never run one.
constexpr Request kRequests[] = {
    {u"acct", RecordRequest<OMacAccountInfo, &IOperator::getComputer_AccountInfo>},
    {u"os", OSRequest},
    {u"wus", RecordRequest<OMacWUS_Settings, &IOperator::getComputer_wusSettings>},
    {u"mem", RecordRequest<OMacMemoryInfo, &IOperator::getComputer_MemoryInfo>},
    {u"agt", RecordRequest<OKesAgentInfo, &IOperator::getComputer_AgentsInfo>},
    {u"netcfg", RecordRequest<OSysNetConfig, &IOperator::getComputer_NetworkConfig>},
    {u"autologin", RecordRequest<OWAutoLoginInfo, &IOperator::getComputer_AutoLoginInfo>},
    {u"mobo", RecordRequest<OMacBaseBoardInfo, &IOperator::getComputer_MOBOInformation>},
    {u"users", ListRequest<&IOperator::getComputer_LoggedInUsers>},
    {u"cpus", ListRequest<&IOperator::getComputer_CPUs>},
    {u"videos", ListRequest<&IOperator::getComputer_VideoOuts>},
    {u"power", PowerRequest},
    {u"ping", PingRequest},
};

// Runs the request a row names with a fresh abort signal.
Answer Run(std::u16string_view name, const ONetworkObjectHandle& handle) {
  Answer a;
  IOperator* service = SA_ComputerObject::Operator();
  const auto request = std::find_if(std::begin(kRequests), std::end(kRequests),
                                    [name](const Request& r) { return r.name == name; });
  if (!service || request == std::end(kRequests)) {
    a.result = Unavailable();
    return a;
  }
  request->run(*service, handle, SA_ComputerObject::RequestSignal(), a);
  return a;
}

void SetText(SAO_MEMBER* m, const QString& text) { m->SetValue(reinterpret_cast<const char16_t*>(text.utf16())); }
void SetText(SAO_MEMBER* m, const std::u16string& text) { m->SetValue(text.c_str()); }
void SetFlag(SAO_MEMBER* m, bool flag) { m->SetValue(flag ? 1 : 0); }
void SetNumber(SAO_MEMBER* m, std::int32_t number) { m->SetValue(static_cast<long>(number)); }

QString ScheduledActionText(std::int32_t type, std::int64_t time) {
  KESTIMESTAMP stamp;
  stamp.SetTime(time);
  const char* format;
  switch (type) {
    case 1:
    case 2:
      format = "A shutdown or reboot action is scheduled for %1";
      break;
    case 3:
      format = "A logoff action is scheduled for %1";
      break;
    case 4:
      format = "A stand-by action is scheduled for %1";
      break;
    case 9:
      format = "A reboot to safe mode action is scheduled for %1";
      break;
    case 10:
      format = "A hibernate action is scheduled for %1";
      break;
    default:
      format = "An unknown action is scheduled for %1";
  }
  return QString::fromLatin1(format).arg(kes::text::toQString(stamp.GetDisplayString(true)));
}

QString Pick(std::int32_t code, std::initializer_list<const char*> texts) {
  if (code < 0 || code >= static_cast<std::int32_t>(texts.size())) return {};
  return QString::fromLatin1(texts.begin()[code]);
}

// Memory arrays summed by `of`.
template <typename Of>
std::uint64_t OverArrays(const ODataObject& record, Of of) {
  const ODataObjectList arrays = OMacMemoryInfo(record).GetMemArrays();
  std::uint64_t sum = 0;
  for (int position = 1; position <= arrays.GetCount(); ++position) sum += of(OMacMemoryArray(arrays.GetAt(position)));
  return sum;
}

std::uint64_t InstalledKB(const OMacMemoryArray& array) {
  const ODataObjectList devices = array.GetMemDevs();
  std::uint64_t sum = 0;
  for (int position = 1; position <= devices.GetCount(); ++position)
    sum += OMacMemoryDevice(devices.GetAt(position)).GetCapaKB();
  return sum;
}

std::uint64_t SlotsOf(const OMacMemoryArray& array) {
  return static_cast<std::uint64_t>(std::max<std::int32_t>(array.GetSlotCount(), 0));
}

// An array that reports more modules than slots has no free slot, rather than taking free slots from
// the other arrays.
std::uint64_t FreeSlotsOf(const OMacMemoryArray& array) {
  const std::int64_t free = std::int64_t{array.GetSlotCount()} - array.GetMemDevs().GetCount();
  return free > 0 ? static_cast<std::uint64_t>(free) : 0;
}

// The vPro rows when the snapshot has no vPro state: the computer's address probed live.
void ProbeVPro(const ONetworkObjectHandle& handle, bool availability, SAO_MEMBER* member, OQryResult* result) {
  IOperator* service = SA_ComputerObject::Operator();
  if (!service) {
    *result = Unavailable();
    return;
  }
  OString address;
  const retcode found = service->getComputer_IPAddress(handle, address, SA_ComputerObject::RequestSignal());
  bool ready = false;
  if (found.IsSuccess()) {
    const std::u16string host = address.GetWString();
    ready = service->getIVP_IsAMTReady(host.c_str(), nullptr, SA_ComputerObject::RequestSignal());
  }
  *result = OQryResult();
  result->SetInfoLoaded(true);
  result->SetListRetcode(found);
  result->SetInventoryRetcode(MakeDatabaseRetcode(kNoInventoryEntry));
  if (availability)
    SetText(member, QString::fromLatin1(ready ? "available/ready" : "unavailable"));
  else
    SetText(member, ready ? address.GetWString() : std::u16string());
}

// Sets the member's value from the answer as the row's conversion says; a row that gives no value in
// the answer's case leaves the member without one.
void Convert(const SA_COMPUTER_ROW& row, const Answer& a, const ONetworkObjectHandle& handle, SAO_MEMBER* m,
             OQryResult* result) {
  const std::u16string_view c = row.conversion;
  const char* key = row.key.c_str();
  const ODataObject& r = a.record;
  const bool ok = a.result.Succeeded();
  if (c == u"text") {
    SetText(m, r.GetStringW(key));
  } else if (c == u"bool") {
    SetFlag(m, r.GetInt32(key) != 0);
  } else if (c.starts_with(u"flag:0x")) {
    const std::u16string mask(c.substr(5));
    SetFlag(m, (static_cast<std::uint32_t>(r.GetInt32(key)) & kes::text::toQString(mask).toUInt(nullptr, 16)) != 0);
  } else if (c == u"zero") {
    SetFlag(m, r.GetInt32(key) == 0);
  } else if (c == u"u32") {
    SetNumber(m, r.GetInt32(key));
  } else if (c == u"u64") {
    m->SetValue(static_cast<unsigned long long>(r.GetUInt64(key)));
  } else if (c == u"time") {
    m->SetValue(static_cast<long long>(r.GetInt64(key)));
  } else if (c == u"count") {
    SetNumber(m, a.list.GetCount());
  } else if (c == u"version") {
    SetText(m, QStringLiteral("%1.%2.%3")
                   .arg(static_cast<std::uint32_t>(r.GetInt32("MajorVersion")))
                   .arg(static_cast<std::uint32_t>(r.GetInt32("MinorVersion")))
                   .arg(static_cast<std::uint32_t>(r.GetInt32("BuildNumber"))));
  } else if (c == u"domainrole") {
    if (ok) SetText(m, CKesComputer::osinfo_GetDomainRoleString(r.GetInt32(key)));
  } else if (c == u"suite") {
    SetText(m, CKesComputer::osinfo_GetProductSuiteString(r.GetInt32(key)));
  } else if (c == u"waketype") {
    SetText(m, CKesComputer::osinfo_GetWakeTypeString(r.GetInt32(key)));
  } else if (c == u"language") {
    SetText(m, CKesComputer::osinfo_GetOSLanguageString(r.GetInt32(key)));
  } else if (c == u"chassis") {
    SetText(m, CKesComputer::osinfo_GetChassisTypeString(r.GetInt32(key)));
  } else if (c == u"wusmode") {
    SetText(m, Pick(r.GetInt32(key), {"Not Configured", "Disabled", "Notify Before Download",
                                      "Notify Before Installation", "Scheduled Installation"}));
  } else if (c == u"wusday") {
    SetText(m, Pick(r.GetInt32(key), {"Every Day", "Every Sunday", "Every Monday", "Every Tuesday", "Every Wednesday",
                                      "Every Thursday", "Every Friday", "Every Saturday"}));
  } else if (c == u"memtotal") {
    m->SetValue(static_cast<unsigned long long>(OverArrays(r, InstalledKB)));
  } else if (c == u"memarrays") {
    SetNumber(m, OMacMemoryInfo(r).GetMemArrays().GetCount());
  } else if (c == u"memslots") {
    SetNumber(m, static_cast<std::int32_t>(OverArrays(r, SlotsOf)));
  } else if (c == u"memfree") {
    SetNumber(m, static_cast<std::int32_t>(OverArrays(r, FreeSlotsOf)));
  } else if (c == u"crypt") {
    SetText(m, r.GetInt32("cptAct") != 0 ? r.GetStringW(key) : std::u16string(u"no encryption"));
  } else if (c == u"loggedin") {
    if (ok)
      SetFlag(m, a.list.GetCount() > 0);
    else if (a.result.IsInfoLoaded() &&
             static_cast<std::uint32_t>(a.result.GetListRetcode().GetCode()) == kNoLogonSession)
      SetFlag(m, false);
  } else if (c == u"poweraction") {
    SetText(m, ok && a.scheduled ? ScheduledActionText(a.actionType, a.time) : QString());
  } else if (c == u"ping") {
    SetFlag(m, a.yes);
  } else if (c == u"vproavail" || c == u"vproaddr") {
    const std::int32_t state = r.GetInt32("ivpState");
    if (!ok || state == 0)
      ProbeVPro(handle, c == u"vproavail", m, result);
    else if (c == u"vproaddr")
      SetText(m, r.GetStringW(key));
    else if (state >= 1 && state <= 3)
      SetText(m, Pick(state, {"", "unavailable", "available/disabled", "available/ready"}));
  }
}

}  // namespace

SA_ComputerAnswer SA_ComputerObject::Answered(std::u16string_view request) {
  for (const auto& [name, kept] : m_Answers)
    if (name == request) {
      // The member's status is a result of its own, as a request of its own would give it.
      Answer answer = kept;
      answer.result = OQryResult(kept.result.Clone());
      return answer;
    }
  Answer answer = Run(request, m_Handle);
  if (m_bKeepAnswers && answer.result.Succeeded()) {
    Answer kept = answer;
    answer.result = OQryResult(kept.result.Clone());
    m_Answers.emplace_back(std::u16string(request), std::move(kept));
  }
  return answer;
}

HRESULT SA_ComputerObject::QueryObjectProperty(SAO_MEMBER* member) {
  if (!member) return E_INVALIDARG;
  if (member->uID >= SA_EXTENDED_MEMBER_BASE) {
    if (!m_pComputer) return kesobjects::kNotBound;
    return SA_ADSI_ExtendedHelper::adexQueryObjectProperty(m_pComputer.get(), member);
  }
  member->ResetValue();
  OQryResult result;
  result.SetInfoLoaded(true);
  const std::vector<SA_COMPUTER_ROW>& rows = SA_GetRowTables().ComputerRows();
  const int index = getObjectMemberIndex(member);
  if (index < 0 || index >= static_cast<int>(rows.size()) || rows[index].request == u"none") {
    result.SetListRetcode(retcode(kUnknownProperty));
  } else {
    const SA_COMPUTER_ROW& row = rows[index];
    const Answer answer = Answered(row.request);
    result = answer.result;
    Convert(row, answer, m_Handle, member, &result);
  }
  member->SetObjectStatus(result);
  if (result.Succeeded()) return S_OK;
  // A failure whose code is not an HRESULT failure (the service's 13 for a computer it has no handle for)
  // must not read as a success to the caller.
  const HRESULT hr = result.GetListRetcode().ToHRESULT();
  return FAILED(hr) ? hr : static_cast<HRESULT>(0x80070000u | (static_cast<std::uint32_t>(hr) & 0xFFFFu));
}
