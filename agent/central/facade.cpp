#include "agent/central/facade.h"

#include <algorithm>
#include <cstdlib>

#include "agent/central/servicelog.h"
#include "platform/registry/environment.h"
#include "platform/registry/registry.h"
#include "platform/text/format.h"
#include "platform/text/qstring.h"
#include "platform/text/utf.h"

namespace kes::agent::central {

namespace {

constexpr DWORD kAuditSettingsWaitMs = 10000;
// The session log's file: a text row that names a path.
constexpr KES_SETTING_UID kSessionLogPathSetting = 32;

// Settings that send a secret or make the agent write, each group taken whole from one source: a mail
// server or database that one source names never gets the password or account of another, and no
// writer's file comes with another source's line.
constexpr KES_SETTING_UID kMailGroup[] = {24, 25, 26, 27, 28, 29, 30, 167};
constexpr KES_SETTING_UID kSessionLogGroup[] = {31, 32, 33};
constexpr KES_SETTING_UID kDatabaseGroup[] = {601, 602, 603, 604, 605, 606, 607};
constexpr std::span<const KES_SETTING_UID> kGroups[] = {kMailGroup, kSessionLogGroup, kDatabaseGroup};

std::span<const KES_SETTING_UID> GroupOf(KES_SETTING_UID id) {
  for (const std::span<const KES_SETTING_UID> group : kGroups)
    if (std::find(group.begin(), group.end(), id) != group.end()) return group;
  return {};
}

bool ExpandsVariables(KES_SETTING_UID id) {
  const UNIVERSAL_SETTING* row = FindSettingDefinition(id);
  return id == kSessionLogPathSetting || (row && row->kind == SETTING_KIND_PATH);
}

std::u16string ProcessVariable(std::u16string_view name) {
  const char* value = std::getenv(text::toUtf8(name).c_str());
  return value ? text::toUtf16(value) : std::u16string();
}

}  // namespace

KesCentral::KesCentral(machine::Machine computer, ClientOptions options)
    : computer_(computer), options_(std::move(options)), settings_(std::move(computer)) {}

KesCentral::~KesCentral() { Shutdown(); }

KesCentral& KesCentral::Instance() {
  static KesCentral* instance = [] {
    machine::Machine computer;
    machine::Machine::open({}, computer);
    return new KesCentral(computer);
  }();
  return *instance;
}

void KesCentral::CreateComClient() {
  std::call_once(created_, [this] {
    registry::Registry reg;
    registry::Key key;
    if (registry::Registry::open(reg, computer_.name()) == ERROR_SUCCESS &&
        reg.openKey(registry::Hive::LocalMachine, kPreferencesKey, KEY_READ, key) == ERROR_SUCCESS) {
      const DWORD start = key.readDword(u"ephemeralPortStart", 0);
      const DWORD range = key.readDword(u"ephemeralPortRange", 0);
      // A range cut to 16 bits, or running past 65535, would bind ports outside it, even the privileged ones.
      if (start > 0 && range > 0 && start <= 0xFFFF && range <= 0x10000 - start)
        KesSocket2::SetEphemeralPortRange(static_cast<std::uint16_t>(start), static_cast<std::int32_t>(range));
      else if (start > 0 && range > 0)
        ReportServiceEvent(computer_, eventlog::EVENTLOG_WARNING_TYPE, true,
                           text::formatW(u"The outgoing port range of the preferences (start %u, %u ports) does not "
                                         u"end below port 65536 and is not used.",
                                         unsigned(start), unsigned(range)));
    }
    client_ = std::make_unique<KCentral_ComClient>(computer_, settings_, options_);
    clientPointer_.store(client_.get());
  });
}

KCentral_ComClient* KesCentral::Client() { return clientPointer_.load(); }

bool KesCentral::IsActive() {
  CreateComClient();
  return Client()->IsActive();
}

void KesCentral::SetChangeCallback(ChangeCallback callback, DWORD user) {
  CreateComClient();
  Client()->SetChangeCallback(std::move(callback), user);
}

void KesCentral::Shutdown() {
  if (KCentral_ComClient* client = Client()) client->StopMonitor();
}

BOOL KesCentral::WaitForInitialization(DWORD milliseconds) {
  CreateComClient();
  return Client()->WaitInitialized(milliseconds) ? 1 : 0;
}

bool KesCentral::CentralDecides(KES_SETTING_UID id, SETTING_VALUE_TYPE* source, std::u16string* value) {
  SETTING_VALUE_TYPE from = SOURCE_DEFAULT;
  const bool decides = Client()->IsActive() && settings_.GetCentralValue(id, &from, value) &&
                       (from == SOURCE_SPECIFIED || from == SOURCE_LOCKED);
  if (source) *source = from;
  return decides;
}

std::u16string KesCentral::GroupValue(std::span<const KES_SETTING_UID> group, KES_SETTING_UID id,
                                      SETTING_VALUE_TYPE* source) {
  std::u16string value;
  const auto any = [&](auto&& decides) {
    return std::any_of(group.begin(), group.end(), [&](KES_SETTING_UID member) { return decides(member); });
  };
  // The central server, when it decides any member: a member its text leaves out is the row's default.
  if (any([&](KES_SETTING_UID member) { return CentralDecides(member, nullptr, nullptr); })) {
    SETTING_VALUE_TYPE from = SOURCE_DEFAULT;
    settings_.GetCentralValue(id, &from, &value);
    if (source) *source = from;
    return value;
  }
  const UNIVERSAL_SETTING* row = FindSettingDefinition(id);
  std::u16string ignored;
  if (any([&](KES_SETTING_UID member) { return settings_.ReadPolicyText(member, ignored); })) {
    if (source) *source = SOURCE_GPO;
    return settings_.ReadPolicyText(id, value) ? value : std::u16string(row ? row->defaultValue : u"");
  }
  if (source) *source = SOURCE_DEFAULT;
  if (any([&](KES_SETTING_UID member) { return settings_.ReadProductText(member, ignored); }))
    return settings_.ReadProductText(id, value) ? value : std::u16string(row ? row->defaultValue : u"");
  return row ? row->defaultValue : u"";
}

int KesCentral::GetSettingInt(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) {
  CreateComClient();
  if (!GroupOf(id).empty()) return static_cast<int>(DecimalField(GetSettingText(id, source)));
  std::u16string central;
  if (CentralDecides(id, source, &central)) return static_cast<int>(DecimalField(central));
  bool fromPolicy = false;
  const int value = settings_.ReadPolicySettingInt(&fromPolicy, id);
  if (source) *source = fromPolicy ? SOURCE_GPO : SOURCE_DEFAULT;
  return value;
}

std::u16string KesCentral::GetSettingText(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) {
  CreateComClient();
  SETTING_VALUE_TYPE from = SOURCE_DEFAULT;
  std::u16string value;
  if (const std::span<const KES_SETTING_UID> group = GroupOf(id); !group.empty()) {
    value = GroupValue(group, id, &from);
  } else if (!CentralDecides(id, &from, &value)) {
    bool fromPolicy = false;
    value = settings_.ReadPolicySettingString(id, &fromPolicy);
    from = fromPolicy ? SOURCE_GPO : SOURCE_DEFAULT;
  }
  if (source) *source = from;
  // Only paths hold variables; a password's "%" is its own.
  return ExpandsVariables(id) ? ExpandPathVariables(value) : value;
}

QString KesCentral::GetSettingString(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) {
  return kes::text::toQString(GetSettingText(id, source));
}

BOOL KesCentral::IsAuditEventEnabled(unsigned kind, BOOL waitForSettings) {
  CreateComClient();
  if (waitForSettings) Client()->WaitInitialized(kAuditSettingsWaitMs);
  if ((settings_.ServerFlags() & kAuditEventsEnabled) == 0) return 0;
  if (kind == kAllAuditEvents) return 1;
  const auto mask = static_cast<unsigned>(settings_.GetSettingValueInt(kAuditMaskSetting, nullptr));
  return (mask & kind) == kind ? 1 : 0;
}

void KesCentral::RegisterAuditEvent(unsigned kind, WORD code, std::u16string_view data) {
  CreateComClient();
  if (!Client()->IsActive() || !IsAuditEventEnabled(kind, 0)) return;
  Client()->RegisterAuditEvent(kind, code, data);
}

std::u16string KesCentral::ExpandPathVariables(std::u16string_view text) {
  std::u16string out;
  for (;;) {
    const std::size_t first = text.find(u'%');
    const std::size_t second = first == std::u16string_view::npos ? first : text.find(u'%', first + 1);
    if (second == std::u16string_view::npos) {
      out.append(text);
      return out;
    }
    const std::u16string_view name = text.substr(first + 1, second - first - 1);
    std::u16string value = ProcessVariable(name);
    if (value.empty()) value = GetPathVariableFallback(name);
    out.append(text.substr(0, first));
    out.append(value);
    text.remove_prefix(second + 1);
  }
}

std::u16string KesCentral::GetPathVariableFallback(std::u16string_view name) {
  std::u16string_view trimmed = name;
  while (!trimmed.empty() && trimmed.front() == u'%') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == u'%') trimmed.remove_suffix(1);
  const std::u16string upper = text::toUpper(trimmed);
  std::u16string drive = ProcessVariable(u"SystemDrive");
  if (drive.empty()) drive = u"C:";
  if (upper == u"APPDATA") {
    const std::optional<std::u16string> folder = registry::environmentVariable(u"APPDATA");
    if (folder && !folder->empty()) return *folder;
    return drive + u"\\Documents and Settings\\All Users\\Application Data";
  }
  if (upper == u"ALLUSERSPROFILE") return drive + u"\\Documents and Settings\\All Users";
  if (upper == u"TEMP") return drive + u"\\TEMP";
  return std::u16string(name);
}

QString KesCentral::Folder(KES_SETTING_UID id, const QString& sub, DWORD* error) {
  return MakeFolder(GetSettingString(id, nullptr), sub, error);
}

QString KesCentral::KesAppData_GetDataDir(const QString& sub, DWORD* error) { return Folder(14, sub, error); }
QString KesCentral::KesAppData_GetDataDirShared(const QString& sub, DWORD* error) { return Folder(15, sub, error); }
QString KesCentral::KesAppData_GetOutputDir(const QString& sub, DWORD* error) { return Folder(16, sub, error); }
bool KesCentral::HasSharedLocation() { return !GetSettingText(15, nullptr).empty(); }

}  // namespace kes::agent::central
