// Commands 102 to 110: Windows Update settings, history, searches, downloads and installs by id,
// background runs and the service. Each runs inside a COM apartment scope, as on Windows.
#include "agent/operations/computerhandlers.h"
#include "agent/operations/systemhandlers.h"
#include "collectors/updates.h"
#include "platform/com/cominit.h"
#include "platform/win32/errors.h"

namespace kes::agent::operations {
namespace {

using Services::KCoS::Operator::OMacWUS_Settings;

constexpr std::int32_t kDefaultHistory = 200;

}  // namespace

DWORD SystemHandlers::GetUpdateSettings(KesCSFrame& frame, RequestContext&) {
  const CComInitScope com;
  frame.RemoveAllData();
  OMacWUS_Settings settings;
  const HRESULT hr = collectors::CWUSManager(computer_).GetSettings(settings);
  if (hr >= 0) frame.AddDataObject(settings, u"inf");
  return static_cast<DWORD>(hr);
}

DWORD SystemHandlers::SetUpdateSettings(KesCSFrame& frame, RequestContext&) {
  const CComInitScope com;
  OMacWUS_Settings settings;
  const bool readable = frame.GetDataObjectByName(u"inf", settings);
  frame.RemoveAllData();
  if (!readable) return static_cast<DWORD>(E_INVALIDARG);
  return static_cast<DWORD>(collectors::CWUSManager(computer_).SetSettings(
      settings.GetstartMode(), settings.GetInstallDay(), settings.GetInstallTime()));
}

DWORD SystemHandlers::GetUpdateHistory(KesCSFrame& frame, RequestContext&) {
  const CComInitScope com;
  const std::int32_t count = frame.Items().empty() ? kDefaultHistory : frame.GetDataInt(0);
  frame.RemoveAllData();
  CoreObjects::ODataObjectList list;
  const HRESULT hr = collectors::CWUSManager(computer_).GetHistory(list, 0, count);
  if (hr >= 0) frame.AddDataObjectList(list, u"inf");
  return static_cast<DWORD>(hr);
}

DWORD SystemHandlers::SearchUpdates(KesCSFrame& frame, RequestContext&) {
  const CComInitScope com;
  const bool offline = !frame.Items().empty() && frame.GetDataInt(0) != 0;
  frame.RemoveAllData();
  CoreObjects::ODataObjectList list;
  const HRESULT hr = collectors::CWUSManager(computer_).SearchUpdates(list, offline);
  if (hr >= 0) frame.AddDataObjectList(list, u"inf");
  return static_cast<DWORD>(hr);
}

DWORD SystemHandlers::UpdatesById(KesCSFrame& frame, bool install) {
  const CComInitScope com;
  CoreObjects::OStringList list;
  std::vector<std::u16string> ids;
  if (frame.GetDataObjectListByName(u"ids", list)) {
    ids.reserve(static_cast<std::size_t>(list.GetCount()));
    for (int position = 1; position <= list.GetCount(); ++position) ids.push_back(list.GetAt(position).GetWString());
  }
  frame.RemoveAllData();
  std::int32_t resultCode = 0;
  HRESULT hr = ValidateUpdateIds(ids);
  if (SUCCEEDED(hr)) {
    const collectors::CWUSManager manager(computer_);
    hr = install ? manager.InstallUpdatesById(ids, resultCode) : manager.DownloadUpdatesById(ids, resultCode);
  }
  frame.AddDataUInt(static_cast<std::uint32_t>(resultCode));
  return static_cast<DWORD>(hr);
}

DWORD SystemHandlers::DownloadUpdates(KesCSFrame& frame, RequestContext&) { return UpdatesById(frame, false); }
DWORD SystemHandlers::InstallUpdates(KesCSFrame& frame, RequestContext&) { return UpdatesById(frame, true); }

DWORD SystemHandlers::StartUpdateService(KesCSFrame& frame, RequestContext&) {
  const CComInitScope com;
  frame.RemoveAllData();
  const HRESULT hr = collectors::CWUSManager(computer_).StartService();
  // The row answers W(code): a Win32 failure travels as its code.
  const auto code = static_cast<DWORD>(hr);
  return win32::fromWForm(code);
}

DWORD SystemHandlers::BackgroundRun(KesCSFrame& frame, bool install) {
  const CComInitScope com;
  const std::u16string criteria = frame.GetDataString(0);
  frame.RemoveAllData();
  const collectors::CWUSManager manager(computer_);
  const bool started = install ? manager.StartInstallThread(criteria) : manager.StartDownloadThread(criteria);
  return started ? 0 : static_cast<DWORD>(collectors::kUpdateSearchFailed);
}

DWORD SystemHandlers::StartBackgroundInstall(KesCSFrame& frame, RequestContext&) { return BackgroundRun(frame, true); }
DWORD SystemHandlers::StartBackgroundDownload(KesCSFrame& frame, RequestContext&) {
  return BackgroundRun(frame, false);
}

}  // namespace kes::agent::operations
