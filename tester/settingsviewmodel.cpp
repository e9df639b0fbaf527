#include "tester/settingsviewmodel.h"

#include <QHash>
#include <QJsonArray>
#include <atomic>
#include <filesystem>

#include "outside/kesbase/reportgenerator.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/uxwin32.h"
#include "platform/fs/beneath.h"
#include "platform/registry/registry.h"
#include "platform/text/qstring.h"

namespace kes::tester {

namespace {

bool InternalSetting(KES_SETTING_UID id) { return id >= 200 && id <= 298; }

const char16_t* Wide(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

}  // namespace

int SourceIcon(SETTING_VALUE_TYPE source) {
  switch (source) {
    case SOURCE_SPECIFIED: return 2;
    case SOURCE_GPO: return 1;
    case SOURCE_DEFAULT: return 0;
    case SOURCE_LOCKED: return 3;
  }
  return 0;
}

QString SourceSentence(SETTING_VALUE_TYPE source) {
  switch (source) {
    case SOURCE_SPECIFIED: return QStringLiteral("This is a secure setting provided by a Kestrava Central Server\n");
    case SOURCE_GPO: return QStringLiteral("Read / Write settings provided by a group policy object or locally.\n");
    case SOURCE_DEFAULT: return QStringLiteral("Read / Write Default Value\n");
    case SOURCE_LOCKED:
      return QStringLiteral("This is a locked setting because the Kestrava Central Server in unavailable\n");
  }
  return {};
}

QString SourceLabel(SETTING_VALUE_TYPE source) {
  switch (source) {
    case SOURCE_SPECIFIED: return QStringLiteral("Secured Settings KCS");
    case SOURCE_GPO: return QStringLiteral("Group Policy Setting");
    case SOURCE_DEFAULT: return QStringLiteral("Local setting or default");
    case SOURCE_LOCKED: return QStringLiteral("Locked Setting");
  }
  return {};
}

QString ServerText(const KESCENTRAL_SERVERINFO& server) {
  const QString host = kes::text::toQString(server.host);
  if (server.description.empty()) return QStringLiteral("%1 [%2]").arg(host).arg(server.port);
  return QStringLiteral("%1 - %2 [%3]").arg(host, kes::text::toQString(server.description)).arg(server.port);
}

QString StatusText(DWORD code) {
  QString text = Uxwin32::GetErrorString(static_cast<HRESULT>(code));
  while (text.endsWith(u'\n') || text.endsWith(u'\r')) text.chop(1);
  if (text.endsWith(u'.')) text.chop(1);
  if (text.isEmpty()) return QStringLiteral("Error 0x%1").arg(QString::number(code, 16).toUpper());
  return text;
}

QString ShownValue(KES_SETTING_UID id, const QString& value) {
  if (!IsPasswordSetting(id)) return value;
  return value.isEmpty() ? QStringLiteral("(not set)") : QStringLiteral("(set)");
}

QString NormalizePortText(const QString& text) {
  return text.trimmed().isEmpty() ? QString::number(kDefaultCentralPort) : text;
}

void SettingsViewModel::Build(CentralView& central) {
  categories_.clear();
  QHash<QString, std::size_t> byPath;
  for (const UNIVERSAL_SETTING& row : central.GetAllSettingsInfo()) {
    QString path = kes::text::toQString(row.category);
    if (path.isEmpty()) path = QString::fromLatin1(kNoCategory);
    auto found = byPath.find(path);
    if (found == byPath.end()) {
      found = byPath.insert(path, categories_.size());
      categories_.push_back({path, {}});
    }
    GridItem item;
    item.id = row.id;
    item.name = kes::text::toQString(row.displayName);
    SETTING_VALUE_TYPE source = SOURCE_DEFAULT;
    item.value = ShownValue(row.id, central.GetSettingString(row.id, &source));
    item.source = source;
    item.readOnly = source == SOURCE_SPECIFIED || source == SOURCE_LOCKED || IsPasswordSetting(row.id);
    item.description = SourceSentence(source) + kes::text::toQString(row.description);
    if (InternalSetting(row.id)) {
      item.readOnly = true;
      item.description = QStringLiteral("<internal use>");
    }
    item.icon = SourceIcon(source);
    categories_[found.value()].items.push_back(std::move(item));
  }

  panel_ = {};
  panel_.serversFound = QStringLiteral("<* no server found *>");
  panel_.version = QString::number(central.GetUniSettingsVersionId());
  panel_.refresh = QString::number(central.GetClientRefreshInterval());
  panel_.lastStatus = QStringLiteral("N/A");
  panel_.srvNames = central.GetUsedSRVDnsNames();
  if (central.IsCentralServerActive()) {
    const KESCENTRAL_SERVERINFO used = central.GetUsedCentralServer();
    const auto detected = central.GetDetectedCentralServers();
    panel_.lastStatus = StatusText(central.GetLastConnectionStatus());
    const QString host = kes::text::toQString(used.host);
    if (used.host.empty()) {
      panel_.statusLine = QStringLiteral("Settings Source: A central server is registered but couldn't be contacted.");
      panel_.sourceValue = QStringLiteral("Failed to connect to registered server");
    } else if (used.description.empty()) {
      panel_.statusLine = QStringLiteral("Settings Source: Central Server %1").arg(host);
      panel_.sourceValue = ServerText(used);
    } else {
      panel_.statusLine = QStringLiteral("Settings Source: Central Server %1 - site: %2")
                              .arg(host, kes::text::toQString(used.description));
      panel_.sourceValue = ServerText(used);
      panel_.statusBlue = true;
    }
    if (!detected.empty()) {
      panel_.serversFound.clear();
      for (const auto& server : detected) panel_.serversFound += ServerText(server) + u'\n';
    }
  } else {
    panel_.statusLine = QStringLiteral("Settings Source: Group Policy or Default");
  }
  if (!central.IsFeatureOn_SettingsDist()) panel_.sourceValue += QString::fromLatin1(kFeatureOffText);
}

std::size_t SettingsViewModel::ItemCount() const {
  std::size_t count = 0;
  for (const auto& category : categories_) count += category.items.size();
  return count;
}

std::vector<ReportLine> SettingsViewModel::ReportHead(CentralView& central) {
  std::vector<ReportLine> lines;
  lines.push_back({QStringLiteral("Server Information"), {}, {}, false});
  lines.push_back({{}, QStringLiteral("SRV Resolution Info:"), central.GetUsedSRVDnsNames(), false});
  lines.push_back({{}, {}, {}, true});
  if (central.IsCentralServerActive()) {
    QString source = ServerText(central.GetUsedCentralServer());
    if (!central.IsFeatureOn_SettingsDist()) source += QString::fromLatin1(kFeatureOffText);
    lines.push_back({{}, QStringLiteral("Settings Source:"), source, false});
    lines.push_back({{}, QStringLiteral("Last Update Status"), StatusText(central.GetLastConnectionStatus()), false});
    lines.push_back({{}, {}, {}, true});
    lines.push_back({{}, QStringLiteral("Client Refresh Interval:"), QString::number(central.GetClientRefreshInterval()), false});
    lines.push_back({{}, QStringLiteral("Version ID:"), QString::number(central.GetUniSettingsVersionId()), false});
    lines.push_back({{}, {}, {}, true});
    QString found;
    for (const auto& server : central.GetDetectedCentralServers()) found += ServerText(server) + u'\n';
    lines.push_back({{}, QStringLiteral("Central Server(s) found"), found, false});
  } else {
    lines.push_back({{}, QStringLiteral("Settings Source"), QStringLiteral("Group Policy or Default"), false});
  }
  lines.push_back({{}, {}, {}, true});
  lines.push_back({{}, QStringLiteral("Central Database:"), central.GetCentralDatabase(), false});
  return lines;
}

std::vector<QStringList> SettingsViewModel::ReportTable(CentralView& central) {
  const auto rows = central.GetAllSettingsInfo();
  std::vector<QStringList> table;
  table.reserve(rows.size() + 1);
  table.push_back({QStringLiteral("Category"), QStringLiteral("Setting"), QStringLiteral("Type"), QStringLiteral("Value")});
  for (const UNIVERSAL_SETTING& row : rows) {
    SETTING_VALUE_TYPE source = SOURCE_DEFAULT;
    const QString value = ShownValue(row.id, central.GetSettingString(row.id, &source));
    QString path = kes::text::toQString(row.category);
    if (path.isEmpty()) path = QStringLiteral("none");
    table.push_back({path, kes::text::toQString(row.displayName), SourceLabel(source), value});
  }
  return table;
}

DWORD SettingsViewModel::WriteReport(CentralView& central, const QString& path, QString* written) {
  ReportGenerator report(0);
  for (const ReportLine& line : ReportHead(central)) {
    if (!line.category.isEmpty()) {
      report.InsertMainTitle(line.category);
    } else if (line.separator) {
      report.InsertLine(u"");
    } else {
      report.InsertLine(u"%s %s", Wide(line.label), Wide(line.value));
    }
  }
  report.InsertTable(QStringLiteral("Kestrava Universal Settings"), ReportTable(central));
  DWORD result = report.Create(QString(), 1);
  if (result != 0) return result;
  std::filesystem::path own;
  result = Uxfiles::ResolvePath(report.FilePath(), own);
  if (result != 0) return result;
  if (path.isEmpty()) {
    if (written) *written = QString::fromStdString(own.string());
    return 0;
  }
  // The report is complete in its own file first, so a failed move leaves the target as it was. On another
  // file system it is written beside the target and renamed: a copy into the target itself would leave it
  // cut short when the disk refuses the rest.
  const std::filesystem::path target = path.toStdString();
  std::error_code error;
  std::filesystem::rename(own, target, error);
  if (error) {
    std::string bytes;
    result = kes::fs::readMappedFile(own, bytes);
    if (result == 0) result = kes::fs::replaceHostFile(target, bytes);
    std::error_code ignored;
    std::filesystem::remove(own, ignored);
    if (result != 0) return result;
  }
  if (written) *written = path;
  return 0;
}

QJsonObject SettingsViewModel::ToJson() const {
  QJsonArray categories;
  for (const auto& category : categories_) {
    QJsonArray items;
    for (const auto& item : category.items) {
      items.append(QJsonObject{{"id", static_cast<int>(item.id)}, {"name", item.name}, {"value", item.value},
                               {"source", static_cast<int>(item.source)}, {"icon", item.icon},
                               {"readOnly", item.readOnly}});
    }
    categories.append(QJsonObject{{"name", category.name}, {"items", items}});
  }
  return QJsonObject{{"categories", categories},
                     {"items", static_cast<int>(ItemCount())},
                     {"statusLine", panel_.statusLine},
                     {"statusBlue", panel_.statusBlue},
                     {"source", panel_.sourceValue},
                     {"refresh", panel_.refresh},
                     {"version", panel_.version},
                     {"servers", panel_.serversFound},
                     {"lastStatus", panel_.lastStatus},
                     {"srv", panel_.srvNames}};
}

namespace {
constexpr char16_t kSettingsKey[] = u"Software\\Kestrava Settings Tester\\Probewright\\Settings";
constexpr char16_t kBeepValue[] = u"BeepOnUpdate";
}  // namespace

bool ReadBeepOnUpdate() {
  kes::registry::Key key;
  if (kes::registry::openKey(kes::registry::Hive::CurrentUser, kSettingsKey, KEY_READ, key) != 0) return false;
  return key.readDword(kBeepValue, 0) != 0;
}

DWORD WriteBeepOnUpdate(bool on) {
  kes::registry::Key key;
  if (const DWORD error = kes::registry::createKey(kes::registry::Hive::CurrentUser, kSettingsKey, KEY_WRITE, key))
    return error;
  return key.setDword(kBeepValue, on ? 1 : 0);
}

unsigned NextLogLineNumber() {
  static std::atomic<unsigned> counter{0};
  return counter.fetch_add(1);
}

QString TraceLog::Append(const QString& text) {
  QString line = QStringLiteral(" %1> %2").arg(NextLogLineNumber()).arg(text);
  line.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  text_ += QStringLiteral("\r\n") + line;
  return line;
}

}  // namespace kes::tester
