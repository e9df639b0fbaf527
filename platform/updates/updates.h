// Windows Update of a simulated computer, as the Windows Update Agent shows it: the updates it knows
// (with scripted download and install results), the history of installs, the Automatic Updates settings
// and result dates, and whether a reboot is pending. Kept in the `updates` facility of machine.db
// ("NextDetectionTime" stays in the registry). Every call answers 0x80070422 while "wuauserv" is
// disabled. Installs run one at a time across processes, so no update is installed twice. WindowsUpdate
// is a small copyable handle; its operations are thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/updates/criteria.h"

namespace kes::updates {

// OperationResultCode
constexpr LONG orcSucceeded = 2;
constexpr LONG orcSucceededWithErrors = 3;
constexpr LONG orcFailed = 4;
// UpdateOperation
constexpr LONG uoInstallation = 1;
// What every call answers while "wuauserv" is disabled (ERROR_SERVICE_DISABLED).
constexpr HRESULT kUpdateServiceDisabled = static_cast<HRESULT>(0x80070422u);
// WU_E_NO_UPDATE: no update matched the ids.
constexpr HRESULT kNoUpdate = static_cast<HRESULT>(0x80240024u);

// The `updates` facility: tables wu_update, wu_history and wu_settings.
const machine::Facility& updatesFacility();

struct Update {
  std::u16string updateId;
  LONG revision = 0;
  std::u16string title, description, severity;
  LONG type = 1;  // 1 software, 2 driver
  bool installed = false, downloaded = false, hidden = false, mandatory = false, uninstallable = false, beta = false;
  LONG deploymentAction = 1;
  ULONGLONG lastDeploymentChange = 0, deadline = 0;  // FILETIME; 0 when none
  LONGLONG minDownloadSize = 0, maxDownloadSize = 0;
  LONG impact = 0;
  bool canRequestUserInput = false;
  LONG rebootBehavior = 0;  // 0 never, 1 always, 2 can request
  std::u16string classification, product;
};

struct HistoryEntry {
  LONG operation = uoInstallation;
  LONG resultCode = orcSucceeded;
  HRESULT hresult = S_OK;
  LONG unmappedResultCode = 0;
  ULONGLONG date = 0;  // FILETIME (UTC)
  std::u16string updateId;
  LONG revision = 0;
  std::u16string title, description, clientApplicationId, supportUrl;
  LONG serverSelection = 0;
};

struct AutomaticUpdates {
  LONG notificationLevel = 0;  // 0-4
  LONG installDay = 0;         // 0 every day, 1-7 Sunday to Saturday
  LONG installTime = 3;        // hour
  bool readOnly = false;
  bool required = false;
  ULONGLONG lastInstallationSuccess = 0, lastSearchSuccess = 0;  // FILETIME; 0 when none
};

// An update picked by id; revision 0 takes any revision.
struct UpdateKey {
  std::u16string updateId;
  LONG revision = 0;
};

struct OperationResult {
  LONG resultCode = 0;
  HRESULT hresult = S_OK;
};

class WindowsUpdate {
 public:
  WindowsUpdate() = default;
  explicit WindowsUpdate(machine::Machine machine) : machine_(std::move(machine)) {}
  static DWORD open(std::u16string_view computer, WindowsUpdate& out);
  const machine::Machine& machine() const { return machine_; }

  // Search: ResultCode 2 with the matching updates in id order; ResultCode 4 with its HResult when the
  // search fails (a scripted fault). kInvalidCriteria for a criterion outside the subset.
  HRESULT search(std::u16string_view criteria, OperationResult& result, std::vector<Update>& out) const;
  // Download and install by ids: ResultCode 2 when all succeeded, 3 when some failed, 4 when all failed,
  // with the first failure's HResult; kNoUpdate when no id matched. Installing downloads first, appends a
  // history entry per update it installs (or fails to) and sets the last installation success date.
  HRESULT download(const std::vector<UpdateKey>& ids, OperationResult& result) const;
  HRESULT install(const std::vector<UpdateKey>& ids, OperationResult& result) const;
  // QueryHistory: newest first, from `start`, at most `count` entries.
  HRESULT history(LONG start, LONG count, std::vector<HistoryEntry>& out) const;

  HRESULT settings(AutomaticUpdates& out) const;
  // 0x80070005 when the settings are read-only or the caller is no administrator; E_INVALIDARG for a
  // level outside 0-4, a day outside 0-7 or an hour outside 0-23.
  HRESULT saveSettings(LONG notificationLevel, LONG installDay, LONG installTime) const;
  // ISystemInformation.RebootRequired: an update that needs a reboot was installed after the last boot.
  HRESULT rebootRequired(bool& out) const;

 private:
  HRESULT serviceEnabled() const;
  HRESULT run(bool install, const std::vector<UpdateKey>& ids, OperationResult& result) const;
  machine::Machine machine_;
};

}  // namespace kes::updates
