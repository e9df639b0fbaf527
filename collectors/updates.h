// Windows Update of one computer as the agent steers it: the Automatic Updates settings with the service
// state and the next detection time, changing them, the updates neither installed nor hidden, the
// history, downloads and installs of chosen updates by id, background download and install runs, and
// starting the service. Every call acts as the calling thread's token; answers are HRESULTs. A manager
// is a small copyable value; its calls are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/dataobject.h"
#include "platform/machine/machine.h"
#include "platform/sync/thread.h"
#include "platform/updates/updates.h"
#include "records/inventoryrecords.h"

namespace kes::collectors {

// What the agent names itself to Windows Update.
inline constexpr char16_t kUpdateClientId[] = u"Kestrava";
// The answer of a search that did not succeed, and of a background run that could not start.
constexpr HRESULT kUpdateSearchFailed = static_cast<HRESULT>(0x8007065Bu);

// "yyyy-mm-dd hh:mm:ss" as local time: S_OK with the seconds since 1970; S_FALSE (nothing read) for
// text of another shape; E_FAIL for a year before 1900 or a part outside its calendar range.
HRESULT ParseNextDetectionTime(std::u16string_view text, std::int64_t& seconds);
// The search criterion of "id|revision" texts: "UpdateID='..' and RevisionNumber=n" (the revision left
// out when 0 or missing), several each in parentheses joined with " or ". E_INVALIDARG for an id
// holding a quote, which would end its literal, and for a revision that is not up to ten decimal digits
// of at most 2147483647 (a LONG); the criterion is empty then.
HRESULT BuildUpdateIdCriteria(const std::vector<std::u16string>& ids, std::u16string& criteria);

class CWUSManager {
 public:
  explicit CWUSManager(machine::Machine computer) : computer_(std::move(computer)) {}

  // Keys already written stay when a later step fails; the result is the last failure or S_OK.
  HRESULT GetSettings(Services::KCoS::Operator::OMacWUS_Settings settings) const;
  HRESULT SetSettings(std::int32_t notificationLevel, std::int32_t installDay, std::int32_t installTime) const;
  // Updates neither installed nor hidden, one record per id and revision. An offline search sees what the
  // computer already knows, which for a simulated computer is all its store holds, as online.
  HRESULT SearchUpdates(CoreObjects::ODataObjectList& list, bool offline) const;
  // Entries without a title are left out.
  HRESULT GetHistory(CoreObjects::ODataObjectList& list, std::int32_t start, std::int32_t count) const;
  // By "id|revision" texts; `resultCode` is the operation's ResultCode (0 when nothing ran), and a
  // ResultCode other than succeeded answers its HResult. E_INVALIDARG for no ids.
  HRESULT DownloadUpdatesById(const std::vector<std::u16string>& ids, std::int32_t& resultCode) const;
  HRESULT InstallUpdatesById(const std::vector<std::u16string>& ids, std::int32_t& resultCode) const;
  // Runs of their own for a criterion, whose results go nowhere; false when no thread could be made.
  // The thread is handed out when asked for, so a caller can wait for it.
  bool StartDownloadThread(std::u16string_view criteria, sync::Thread* thread = nullptr) const;
  bool StartInstallThread(std::u16string_view criteria, sync::Thread* thread = nullptr) const;
  // Starts "wuauserv" and waits up to 5 s for it to run.
  HRESULT StartService() const;

 private:
  HRESULT GetUpdates(std::u16string_view criteria, std::vector<updates::Update>& found) const;
  bool StartRun(std::u16string_view criteria, bool install, sync::Thread* thread) const;
  machine::Machine computer_;
};

}  // namespace kes::collectors
