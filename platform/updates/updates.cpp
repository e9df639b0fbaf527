#include "platform/updates/updates.h"

#include "platform/machine/clock.h"
#include "platform/machine/facilities.h"
#include "platform/machine/identity.h"
#include "platform/machine/opening.h"
#include "platform/services/services.h"
#include "platform/text/utf.h"

namespace kes::embedded {
extern const std::string_view updatesSeed;
}

namespace kes::updates {
namespace {

using machine::Arg;
using machine::Column;
using machine::ColumnType;
using machine::Facility;
using machine::Machine;
using machine::Statement;
using machine::Table;
using machine::Transaction;

constexpr Column kUpdateColumns[] = {
    {"updateId", ColumnType::Text, true, true},
    {"revision", ColumnType::Integer, true},
    {"title", ColumnType::Text, false, false, "\"\""},
    {"description", ColumnType::Text, false, false, "\"\""},
    {"severity", ColumnType::Text, false, false, "\"\""},
    {"type", ColumnType::Integer, false, false, "1"},
    {"isInstalled", ColumnType::Boolean, false, false, "false"},
    {"isDownloaded", ColumnType::Boolean, false, false, "false"},
    {"isHidden", ColumnType::Boolean, false, false, "false"},
    {"isMandatory", ColumnType::Boolean, false, false, "false"},
    {"isUninstallable", ColumnType::Boolean, false, false, "false"},
    {"isBeta", ColumnType::Boolean, false, false, "false"},
    {"deploymentAction", ColumnType::Integer, false, false, "1"},
    {"lastDeploymentChange", ColumnType::Time},
    {"deadline", ColumnType::Time},
    {"minDownloadSize", ColumnType::Integer, false, false, "0"},
    {"maxDownloadSize", ColumnType::Integer, false, false, "0"},
    {"impact", ColumnType::Integer, false, false, "0"},
    {"canRequestUserInput", ColumnType::Boolean, false, false, "false"},
    {"rebootBehavior", ColumnType::Integer, false, false, "0"},
    {"classification", ColumnType::Text, false, false, "\"\""},
    {"product", ColumnType::Text, false, false, "\"\""},
    // What a download and an install of the update answer (0: they succeed).
    {"downloadHResult", ColumnType::Integer, false, false, "0"},
    {"installHResult", ColumnType::Integer, false, false, "0"},
    {"installedAt", ColumnType::Time},
};
constexpr Column kHistoryColumns[] = {
    {"seq", ColumnType::Integer, true},
    {"operation", ColumnType::Integer, false, false, "1"},
    {"resultCode", ColumnType::Integer, false, false, "2"},
    {"hresult", ColumnType::Integer, false, false, "0"},
    {"unmappedResultCode", ColumnType::Integer, false, false, "0"},
    {"date", ColumnType::Time},
    {"updateId", ColumnType::Text, false, true, "\"\""},
    {"revision", ColumnType::Integer, false, false, "0"},
    {"title", ColumnType::Text, false, false, "\"\""},
    {"description", ColumnType::Text, false, false, "\"\""},
    {"clientApplicationId", ColumnType::Text, false, false, "\"\""},
    {"supportUrl", ColumnType::Text, false, false, "\"\""},
    {"serverSelection", ColumnType::Integer, false, false, "0"},
};
constexpr Column kSettingsColumns[] = {
    {"notificationLevel", ColumnType::Integer, false, false, "4"},
    {"installDay", ColumnType::Integer, false, false, "0"},
    {"installTime", ColumnType::Integer, false, false, "3"},
    {"readOnly", ColumnType::Boolean, false, false, "false"},
    {"required", ColumnType::Boolean, false, false, "false"},
    {"lastInstallationSuccess", ColumnType::Time},
    {"lastSearchSuccess", ColumnType::Time},
};
constexpr Table kTables[] = {
    {"wu_update", kUpdateColumns},
    {"wu_history", kHistoryColumns},
    {"wu_settings", kSettingsColumns},
};
constexpr Facility kFacility{"updates", 1, kTables};

constexpr std::string_view kUpdateFields =
    "updateId, revision, title, description, severity, type, isInstalled, isDownloaded, isHidden, isMandatory, "
    "isUninstallable, isBeta, deploymentAction, lastDeploymentChange, deadline, minDownloadSize, maxDownloadSize, "
    "impact, canRequestUserInput, rebootBehavior, classification, product, downloadHResult, installHResult";

HRESULT fromWin32(DWORD code) { return code & 0x80000000u ? static_cast<HRESULT>(code) : HRESULT_FROM_WIN32(code); }
std::u16string number(std::int64_t n) { return text::toUtf16(std::to_string(n)); }
ULONGLONG timeOf(const Statement& q, int column) {
  return q.isNull(column) || q.integer(column) <= 0 ? 0 : static_cast<ULONGLONG>(q.integer(column));
}

struct Row {
  Update update;
  HRESULT downloadHResult = S_OK;
  HRESULT installHResult = S_OK;
};

DWORD readUpdates(Transaction& tx, std::vector<Row>& out) {
  Statement q = tx.prepare("SELECT " + std::string(kUpdateFields) + " FROM wu_update ORDER BY updateId, revision");
  while (q.next()) {
    Row& r = out.emplace_back();
    Update& u = r.update;
    u.updateId = q.text(0);
    u.revision = static_cast<LONG>(q.integer(1));
    u.title = q.text(2);
    u.description = q.text(3);
    u.severity = q.text(4);
    u.type = static_cast<LONG>(q.integer(5));
    u.installed = q.integer(6) != 0;
    u.downloaded = q.integer(7) != 0;
    u.hidden = q.integer(8) != 0;
    u.mandatory = q.integer(9) != 0;
    u.uninstallable = q.integer(10) != 0;
    u.beta = q.integer(11) != 0;
    u.deploymentAction = static_cast<LONG>(q.integer(12));
    u.lastDeploymentChange = timeOf(q, 13);
    u.deadline = timeOf(q, 14);
    u.minDownloadSize = q.integer(15);
    u.maxDownloadSize = q.integer(16);
    u.impact = static_cast<LONG>(q.integer(17));
    u.canRequestUserInput = q.integer(18) != 0;
    u.rebootBehavior = static_cast<LONG>(q.integer(19));
    u.classification = q.text(20);
    u.product = q.text(21);
    r.downloadHResult = static_cast<HRESULT>(q.integer(22));
    r.installHResult = static_cast<HRESULT>(q.integer(23));
  }
  return q.error();
}

bool picked(const Update& u, const std::vector<UpdateKey>& ids) {
  for (const UpdateKey& k : ids)
    if (text::equalsNoCase(u.updateId, k.updateId) && (k.revision == 0 || k.revision == u.revision)) return true;
  return false;
}

OperationResult summary(std::size_t succeeded, std::size_t failed, HRESULT firstFailure) {
  if (failed == 0) return {orcSucceeded, S_OK};
  return {succeeded ? orcSucceededWithErrors : orcFailed, firstFailure};
}

}  // namespace

const Facility& updatesFacility() { return machine::seededFacility<kFacility, embedded::updatesSeed>(); }
[[maybe_unused]] const bool updatesFacilityRegistered = machine::registerFacility(updatesFacility);

DWORD WindowsUpdate::open(std::u16string_view computer, WindowsUpdate& out) {
  return machine::openHandle(computer, out);
}

HRESULT WindowsUpdate::serviceEnabled() const {
  if (!machine_) return E_HANDLE;
  services::ServiceManager scm;
  services::Service service;
  services::ServiceConfig config;
  if (services::ServiceManager::open(machine_.name(), SC_MANAGER_CONNECT, scm) ||
      scm.openService(u"wuauserv", SERVICE_QUERY_CONFIG, service) || service.config(config) ||
      config.startType == SERVICE_DISABLED)
    return kUpdateServiceDisabled;
  return S_OK;
}

HRESULT WindowsUpdate::search(std::u16string_view criteria, OperationResult& result, std::vector<Update>& out) const {
  out.clear();
  result = {};
  if (const HRESULT hr = serviceEnabled()) return hr;
  Criteria parsed;
  if (const HRESULT hr = Criteria::parse(criteria, parsed)) return hr;
  std::vector<Row> rows;
  if (const DWORD err = machine_.read(updatesFacility(), "Search", criteria, [&](Transaction& tx) { return readUpdates(tx, rows); })) {
    result = {orcFailed, fromWin32(err)};
    return S_OK;
  }
  for (Row& r : rows)
    if (parsed.matches({r.update.updateId, r.update.revision, r.update.type, r.update.installed, r.update.hidden}))
      out.push_back(std::move(r.update));
  result = {orcSucceeded, S_OK};
  return S_OK;
}

HRESULT WindowsUpdate::download(const std::vector<UpdateKey>& ids, OperationResult& result) const {
  return run(false, ids, result);
}

HRESULT WindowsUpdate::install(const std::vector<UpdateKey>& ids, OperationResult& result) const {
  return run(true, ids, result);
}

HRESULT WindowsUpdate::run(bool install, const std::vector<UpdateKey>& ids, OperationResult& result) const {
  result = {};
  if (const HRESULT hr = serviceEnabled()) return hr;
  if (ids.empty()) return E_INVALIDARG;
  std::u16string idText;
  for (const UpdateKey& k : ids) idText += (idText.empty() ? u"" : u",") + k.updateId + u"|" + number(k.revision);
  bool none = false;
  // One write transaction: installs of other threads and processes wait, and see what this one did.
  const DWORD err = machine_.write(
      updatesFacility(), install ? "Install" : "Download", {}, {{u"ids", idText}}, [&](Transaction& tx) -> DWORD {
        std::vector<Row> rows;
        if (const DWORD readErr = readUpdates(tx, rows)) return readErr;
        const ULONGLONG now = machine::fileTimeNow();
        std::size_t succeeded = 0, failed = 0;
        HRESULT firstFailure = S_OK;
        auto fail = [&](HRESULT hr) {
          ++failed;
          if (firstFailure == S_OK) firstFailure = hr;
        };
        for (const Row& r : rows) {
          const Update& u = r.update;
          if (!picked(u, ids)) continue;
          if (install && u.installed) {
            ++succeeded;
            continue;
          }
          HRESULT hr = u.downloaded ? S_OK : r.downloadHResult;
          if (hr == S_OK && !u.downloaded) {
            if (const DWORD e = tx.prepare("UPDATE wu_update SET isDownloaded = 1 WHERE updateId = ? AND revision = ?")
                                    .bind(1, u.updateId)
                                    .bind(2, u.revision)
                                    .run())
              return e;
          }
          if (install && hr == S_OK) {
            hr = r.installHResult;
            if (hr == S_OK) {
              if (const DWORD e =
                      tx.prepare("UPDATE wu_update SET isInstalled = 1, installedAt = ? WHERE updateId = ? AND revision = ?")
                          .bind(1, static_cast<std::int64_t>(now))
                          .bind(2, u.updateId)
                          .bind(3, u.revision)
                          .run())
                return e;
            }
          }
          if (install) {
            Statement add = tx.prepare(
                "INSERT INTO wu_history(seq, operation, resultCode, hresult, date, updateId, revision, title, description, "
                "clientApplicationId) VALUES((SELECT COALESCE(MAX(seq), 0) + 1 FROM wu_history), ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            add.bind(1, uoInstallation)
                .bind(2, hr == S_OK ? orcSucceeded : orcFailed)
                .bind(3, hr)
                .bind(4, static_cast<std::int64_t>(now))
                .bind(5, u.updateId)
                .bind(6, u.revision)
                .bind(7, u.title)
                .bind(8, u.description)
                .bind(9, u"Kestrava");
            if (const DWORD e = add.run()) return e;
          }
          if (hr == S_OK)
            ++succeeded;
          else
            fail(hr);
        }
        if (succeeded + failed == 0) {
          none = true;
          return ERROR_SUCCESS;
        }
        if (install && succeeded > 0) {
          if (const DWORD e = tx.prepare("UPDATE wu_settings SET lastInstallationSuccess = ?").bind(1, static_cast<std::int64_t>(now)).run())
            return e;
        }
        result = summary(succeeded, failed, firstFailure);
        return ERROR_SUCCESS;
      });
  if (err) return fromWin32(err);
  return none ? kNoUpdate : S_OK;
}

HRESULT WindowsUpdate::history(LONG start, LONG count, std::vector<HistoryEntry>& out) const {
  out.clear();
  if (const HRESULT hr = serviceEnabled()) return hr;
  if (start < 0 || count < 0) return E_INVALIDARG;
  return fromWin32(machine_.read(updatesFacility(), "QueryHistory", {}, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare(
        "SELECT operation, resultCode, hresult, unmappedResultCode, date, updateId, revision, title, description, "
        "clientApplicationId, supportUrl, serverSelection FROM wu_history ORDER BY seq DESC LIMIT ? OFFSET ?");
    q.bind(1, count).bind(2, start);
    while (q.next()) {
      HistoryEntry& e = out.emplace_back();
      e.operation = static_cast<LONG>(q.integer(0));
      e.resultCode = static_cast<LONG>(q.integer(1));
      e.hresult = static_cast<HRESULT>(q.integer(2));
      e.unmappedResultCode = static_cast<LONG>(q.integer(3));
      e.date = timeOf(q, 4);
      e.updateId = q.text(5);
      e.revision = static_cast<LONG>(q.integer(6));
      e.title = q.text(7);
      e.description = q.text(8);
      e.clientApplicationId = q.text(9);
      e.supportUrl = q.text(10);
      e.serverSelection = static_cast<LONG>(q.integer(11));
    }
    return q.error();
  }));
}

HRESULT WindowsUpdate::settings(AutomaticUpdates& out) const {
  out = AutomaticUpdates{};
  if (const HRESULT hr = serviceEnabled()) return hr;
  return fromWin32(machine_.read(updatesFacility(), "Settings", {}, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare(
        "SELECT notificationLevel, installDay, installTime, readOnly, required, lastInstallationSuccess, lastSearchSuccess "
        "FROM wu_settings");
    if (!q.next()) return q.error();
    out.notificationLevel = static_cast<LONG>(q.integer(0));
    out.installDay = static_cast<LONG>(q.integer(1));
    out.installTime = static_cast<LONG>(q.integer(2));
    out.readOnly = q.integer(3) != 0;
    out.required = q.integer(4) != 0;
    out.lastInstallationSuccess = timeOf(q, 5);
    out.lastSearchSuccess = timeOf(q, 6);
    return q.run();
  }));
}

HRESULT WindowsUpdate::saveSettings(LONG notificationLevel, LONG installDay, LONG installTime) const {
  if (const HRESULT hr = serviceEnabled()) return hr;
  if (notificationLevel < 0 || notificationLevel > 4 || installDay < 0 || installDay > 7 || installTime < 0 || installTime > 23)
    return E_INVALIDARG;
  const std::vector<Arg> args{{u"notificationLevel", number(notificationLevel)},
                              {u"installDay", number(installDay)},
                              {u"installTime", number(installTime)}};
  return fromWin32(machine_.write(updatesFacility(), "SaveSettings", {}, args, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare("SELECT readOnly FROM wu_settings");
    const bool readOnly = q.next() && q.integer(0) != 0;
    if (const DWORD err = q.error()) return err;
    if (const DWORD err = q.run()) return err;
    if (readOnly) return ERROR_ACCESS_DENIED;
    return tx.prepare("UPDATE wu_settings SET notificationLevel = ?, installDay = ?, installTime = ?")
        .bind(1, notificationLevel)
        .bind(2, installDay)
        .bind(3, installTime)
        .run();
  }));
}

HRESULT WindowsUpdate::rebootRequired(bool& out) const {
  out = false;
  if (const HRESULT hr = serviceEnabled()) return hr;
  machine::ComputerIdentity identity(machine_);
  machine::IdentityRecord record;
  if (const DWORD err = identity.read(record)) return fromWin32(err);
  return fromWin32(machine_.read(updatesFacility(), "RebootRequired", {}, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare("SELECT COUNT(*) FROM wu_update WHERE isInstalled = 1 AND rebootBehavior <> 0 AND installedAt > ?");
    q.bind(1, static_cast<std::int64_t>(record.lastBoot));
    if (q.next()) out = q.integer(0) > 0;
    return q.error();
  }));
}

}  // namespace kes::updates
