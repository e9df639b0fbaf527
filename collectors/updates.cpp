#include "collectors/updates.h"

#include <ctime>

#include "collectors/servicecontrol.h"
#include "core/trace.h"
#include "platform/registry/helpers.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"

namespace kes::collectors {
namespace {

using Services::KCoS::Operator::OMacService;
using Services::KCoS::Operator::OMacWUS_History;
using Services::KCoS::Operator::OMacWUS_Settings;
using Services::KCoS::Operator::OMacWUS_Update;

constexpr std::u16string_view kAutoUpdateKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update";
constexpr std::u16string_view kPendingCriteria = u"( IsInstalled = 0 and IsHidden = 0 )";
constexpr DWORD kServiceRunning = 4;
constexpr DWORD kServiceWaitMs = 5000;

std::uint64_t Seconds(ULONGLONG fileTime) {
  constexpr ULONGLONG kEpoch = 116444736000000000ULL;
  return fileTime > kEpoch ? (fileTime - kEpoch) / 10000000ULL : 0;
}

bool Succeeded(const updates::OperationResult& r) {
  return r.resultCode == updates::orcSucceeded || r.resultCode == updates::orcSucceededWithErrors;
}

OMacWUS_Update UpdateRecord(const updates::Update& u) {
  OMacWUS_Update record;
  record.SetTitle(u.title);
  record.SetDescription(u.description);
  record.SetSever(u.severity);
  record.SetID(u.updateId);
  record.SetRevNum(u.revision);
  record.SetType(u.type);
  record.SetIsInst(u.installed);
  record.SetIsDown(u.downloaded);
  record.SetIsHidden(u.hidden);
  record.SetIsMand(u.mandatory);
  record.SetIsDel(u.uninstallable);
  record.SetIsBeta(u.beta);
  record.SetdeployAct(u.deploymentAction);
  record.SettsPubhd(Seconds(u.lastDeploymentChange));
  if (u.deadline) record.SetDeadLine(Seconds(u.deadline));
  record.SetMinSize(static_cast<std::uint64_t>(u.minDownloadSize));
  if (record.GetMinSize() == 0) record.SetMinSize(static_cast<std::uint64_t>(u.maxDownloadSize));
  record.SetImpact(u.impact);
  record.SetUsrInput(u.canRequestUserInput);
  record.SetReboot(u.rebootBehavior);
  if (!u.classification.empty()) record.SetClass(u.classification);
  if (!u.product.empty()) record.SetProd(u.product);
  return record;
}

std::vector<updates::UpdateKey> KeysOf(const std::vector<updates::Update>& found) {
  std::vector<updates::UpdateKey> keys;
  for (const updates::Update& u : found) keys.push_back({u.updateId, u.revision});
  return keys;
}

// The operation's ResultCode, and its HResult when it did not succeed.
HRESULT Outcome(HRESULT hr, const updates::OperationResult& result, std::int32_t& resultCode) {
  if (FAILED(hr)) return hr;
  resultCode = result.resultCode;
  return result.resultCode == updates::orcSucceeded ? S_OK : result.hresult;
}

bool ParseNumber(std::u16string_view digits, int& out) {
  out = 0;
  if (digits.empty()) return false;
  for (const char16_t c : digits) {
    if (c < u'0' || c > u'9') return false;
    out = out * 10 + (c - u'0');
  }
  return true;
}

}  // namespace

HRESULT ParseNextDetectionTime(std::u16string_view text, std::int64_t& seconds) {
  seconds = 0;
  if (text.size() != 19 || text[4] != u'-' || text[7] != u'-' || text[10] != u' ' || text[13] != u':' ||
      text[16] != u':')
    return S_FALSE;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ParseNumber(text.substr(0, 4), year) || !ParseNumber(text.substr(5, 2), month) ||
      !ParseNumber(text.substr(8, 2), day) || !ParseNumber(text.substr(11, 2), hour) ||
      !ParseNumber(text.substr(14, 2), minute) || !ParseNumber(text.substr(17, 2), second))
    return S_FALSE;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (year < 1900 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59)
    return E_FAIL;
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  const std::time_t t = std::mktime(&fields);
  if (t == static_cast<std::time_t>(-1)) return E_FAIL;
  seconds = static_cast<std::int64_t>(t);
  return S_OK;
}

HRESULT BuildUpdateIdCriteria(const std::vector<std::u16string>& ids, std::u16string& criteria) {
  criteria.clear();
  std::u16string built;
  for (const std::u16string& entry : ids) {
    const std::size_t bar = entry.find(u'|');
    const std::u16string id = entry.substr(0, bar);
    if (id.find(u'\'') != std::u16string::npos) return E_INVALIDARG;
    // Nothing after the bar is a missing revision; anything but up to ten digits of a LONG would name
    // another revision, or none, and the request would act on updates it did not ask for.
    std::uint64_t revision = 0;
    if (bar != std::u16string::npos) {
      const std::u16string_view digits = std::u16string_view(entry).substr(bar + 1);
      if (digits.size() > 10) return E_INVALIDARG;
      for (const char16_t c : digits) {
        if (c < u'0' || c > u'9') return E_INVALIDARG;
        revision = revision * 10 + static_cast<unsigned>(c - u'0');
      }
      if (revision > 0x7FFFFFFF) return E_INVALIDARG;
    }
    std::u16string one = text::formatW(u"UpdateID='%s'", id.c_str());
    if (revision != 0) one += text::formatW(u" and RevisionNumber=%u", static_cast<unsigned>(revision));
    if (ids.size() > 1) one = u"(" + one + u")";
    if (!built.empty()) built += u" or ";
    built += one;
  }
  criteria = std::move(built);
  return S_OK;
}

HRESULT CWUSManager::GetSettings(OMacWUS_Settings settings) const {
  const updates::WindowsUpdate wu(computer_);
  HRESULT result = S_OK;
  bool reboot = false;
  if (const HRESULT hr = wu.rebootRequired(reboot); FAILED(hr))
    result = hr;
  else
    settings.SetRebootReq(reboot);
  OMacService service;
  if (const DWORD rc = ReadServiceConfig(computer_, u"wuauserv", service))
    TraceLog(u"CWUSManager::GetSettings - Failed to query the status of the wuauserv service. %u", rc);
  else
    settings.SetSrvON(static_cast<DWORD>(service.GetStatus()) == kServiceRunning);
  registry::Registry registry;
  registry::Key key;
  std::u16string next;
  if (computer_.registry(registry) == 0 &&
      registry.openKey(registry::Hive::LocalMachine, kAutoUpdateKey, KEY_READ, key) == 0 &&
      key.getString(u"NextDetectionTime", next) == 0) {
    std::int64_t seconds = 0;
    const HRESULT hr = ParseNextDetectionTime(next, seconds);
    if (FAILED(hr)) return hr;
    if (hr == S_OK) settings.SetNextDetect(static_cast<std::uint64_t>(seconds));
  }
  updates::AutomaticUpdates au;
  if (const HRESULT hr = wu.settings(au); FAILED(hr)) return hr;
  settings.SetReadO(au.readOnly);
  settings.SetReqGPO(au.required);
  settings.SetstartMode(au.notificationLevel);
  settings.SetInstallDay(au.installDay);
  settings.SetInstallTime(au.installTime);
  if (au.lastInstallationSuccess) settings.SetLastInst(Seconds(au.lastInstallationSuccess));
  if (au.lastSearchSuccess) settings.SetLastCheck(Seconds(au.lastSearchSuccess));
  return result;
}

HRESULT CWUSManager::SetSettings(std::int32_t notificationLevel, std::int32_t installDay,
                                 std::int32_t installTime) const {
  return updates::WindowsUpdate(computer_).saveSettings(notificationLevel, installDay, installTime);
}

HRESULT CWUSManager::GetUpdates(std::u16string_view criteria, std::vector<updates::Update>& found) const {
  found.clear();
  updates::OperationResult result;
  if (const HRESULT hr = updates::WindowsUpdate(computer_).search(criteria, result, found); FAILED(hr)) return hr;
  if (Succeeded(result)) return S_OK;
  found.clear();
  TraceLog(u"CWUSManager::GetUpdates Search failed with error %u", static_cast<unsigned>(result.resultCode));
  return kUpdateSearchFailed;
}

HRESULT CWUSManager::SearchUpdates(CoreObjects::ODataObjectList& list, bool) const {
  list.RemoveAll();
  std::vector<updates::Update> found;
  if (const HRESULT hr = GetUpdates(kPendingCriteria, found); FAILED(hr)) return hr;
  std::vector<std::pair<std::u16string, LONG>> seen;
  for (const updates::Update& u : found) {
    const std::pair<std::u16string, LONG> key{u.updateId, u.revision};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    list.AddTail(UpdateRecord(u));
  }
  return S_OK;
}

HRESULT CWUSManager::GetHistory(CoreObjects::ODataObjectList& list, std::int32_t start, std::int32_t count) const {
  list.RemoveAll();
  std::vector<updates::HistoryEntry> entries;
  if (const HRESULT hr = updates::WindowsUpdate(computer_).history(start, count, entries); FAILED(hr)) return hr;
  for (const updates::HistoryEntry& e : entries) {
    if (e.title.empty()) continue;
    OMacWUS_History record;
    record.SetTitle(e.title);
    record.SetDescription(e.description);
    record.SetCltAppID(e.clientApplicationId);
    record.SetSptURL(e.supportUrl);
    record.SetSrvSel(e.serverSelection);
    record.SetOper(e.operation);
    record.SetOCode(e.resultCode);
    record.SetRCode(e.hresult);
    record.SetUCode(e.unmappedResultCode);
    record.SetDate(Seconds(e.date));
    list.AddTail(record);
  }
  return S_OK;
}

HRESULT CWUSManager::DownloadUpdatesById(const std::vector<std::u16string>& ids, std::int32_t& resultCode) const {
  resultCode = 0;
  if (ids.empty()) return E_INVALIDARG;
  std::u16string criteria;
  if (const HRESULT hr = BuildUpdateIdCriteria(ids, criteria); FAILED(hr)) return hr;
  std::vector<updates::Update> found;
  if (const HRESULT hr = GetUpdates(criteria, found); FAILED(hr)) return hr;
  updates::OperationResult result;
  return Outcome(updates::WindowsUpdate(computer_).download(KeysOf(found), result), result, resultCode);
}

HRESULT CWUSManager::InstallUpdatesById(const std::vector<std::u16string>& ids, std::int32_t& resultCode) const {
  resultCode = 0;
  if (ids.empty()) return E_INVALIDARG;
  std::u16string criteria;
  if (const HRESULT hr = BuildUpdateIdCriteria(ids, criteria); FAILED(hr)) return hr;
  std::vector<updates::Update> found;
  if (const HRESULT hr = GetUpdates(criteria, found); FAILED(hr)) return hr;
  const updates::WindowsUpdate wu(computer_);
  const std::vector<updates::UpdateKey> keys = KeysOf(found);
  updates::OperationResult downloaded;
  wu.download(keys, downloaded);
  updates::OperationResult installed;
  return Outcome(wu.install(keys, installed), installed, resultCode);
}

bool CWUSManager::StartRun(std::u16string_view criteria, bool install, sync::Thread* thread) const {
  const CWUSManager manager = *this;
  const sync::Thread run = sync::Thread::start([manager, criteria = std::u16string(criteria), install] {
    std::vector<updates::Update> found;
    if (FAILED(manager.GetUpdates(criteria, found))) return;
    const updates::WindowsUpdate wu(manager.computer_);
    const std::vector<updates::UpdateKey> keys = KeysOf(found);
    updates::OperationResult result;
    wu.download(keys, result);
    if (install) wu.install(keys, result);
  });
  if (thread) *thread = run;
  return static_cast<bool>(run);
}

bool CWUSManager::StartDownloadThread(std::u16string_view criteria, sync::Thread* thread) const {
  return StartRun(criteria, false, thread);
}

bool CWUSManager::StartInstallThread(std::u16string_view criteria, sync::Thread* thread) const {
  return StartRun(criteria, true, thread);
}

HRESULT CWUSManager::StartService() const {
  const DWORD rc = StartServiceByName(computer_, u"wuauserv", true, kServiceWaitMs);
  return rc == 0 ? S_OK : HRESULT_FROM_WIN32(rc);
}

}  // namespace kes::collectors
