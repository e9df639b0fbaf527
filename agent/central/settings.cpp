#include "agent/central/settings.h"

#include <vector>

#include "agent/central/servicelog.h"
#include "agent/protocol/frame.h"
#include "core/trace.h"
#include "platform/accounts/token.h"
#include "platform/registry/environment.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"

namespace kes::agent::central {

namespace {

// The local product key's texts are read to this many characters.
constexpr std::size_t kProductValueChars = 512;

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// "identifier=value": the value ends at a further "=".
void StoreEntry(std::u16string_view entry, std::unordered_map<KES_SETTING_UID, std::u16string>& values) {
  const std::size_t first = entry.find(u'=');
  std::u16string value;
  if (first != std::u16string_view::npos) {
    const std::size_t second = entry.find(u'=', first + 1);
    value = entry.substr(first + 1, second == std::u16string_view::npos ? second : second - first - 1);
  }
  values[DecimalField(entry.substr(0, first))] = std::move(value);
}

}  // namespace

std::uint32_t DecimalField(std::u16string_view text) { return static_cast<std::uint32_t>(ReadFrameNumber(text)); }

bool ParseSettingsText(std::u16string_view text, SettingsText& out) {
  const std::vector<std::u16string_view> fields = SplitSettingsFields(text);
  if (fields.size() < 4) return false;
  out = SettingsText();
  out.version = DecimalField(fields[0]);
  out.flags = DecimalField(fields[1]);
  out.refreshSeconds = DecimalField(fields[2]);
  std::size_t at = 3;
  for (int list = 0; list < 2 && at < fields.size(); ++list) {
    // A count larger than what follows stops at the end of the text.
    std::uint64_t count = DecimalField(fields[at++]);
    for (; count > 0 && at < fields.size(); --count) StoreEntry(fields[at++], out.values);
  }
  return true;
}

CUniversalSettings::CUniversalSettings(machine::Machine computer)
    : computer_(std::move(computer)), state_(std::make_shared<const State>()) {}

std::shared_ptr<const CUniversalSettings::State> CUniversalSettings::Current() const {
  std::lock_guard hold(lock_);
  return state_;
}

void CUniversalSettings::Install(std::shared_ptr<const State> state) {
  std::lock_guard hold(lock_);
  state_ = std::move(state);
}

std::uint32_t CUniversalSettings::Version() const { return Current()->version; }
std::uint32_t CUniversalSettings::ServerFlags() const { return Current()->flags; }
std::uint32_t CUniversalSettings::RefreshSeconds() const { return Current()->refreshSeconds; }
std::size_t CUniversalSettings::Count() const { return Current()->values.size(); }
bool CUniversalSettings::Secured() const { return Current()->Secured(); }
bool CUniversalSettings::Checked() const { return Current()->checked; }

bool CUniversalSettings::DeSerializeValues(std::u16string_view text, bool checked) {
  SettingsText parsed;
  if (!ParseSettingsText(text, parsed)) {
    // A refused text leaves no values, and the header of the last good one.
    auto emptied = std::make_shared<State>(*Current());
    emptied->values.clear();
    Install(std::move(emptied));
    return false;
  }
  auto state = std::make_shared<State>();
  state->version = parsed.version;
  state->flags = parsed.flags;
  state->refreshSeconds = parsed.refreshSeconds;
  state->values = std::move(parsed.values);
  state->checked = checked;
  Install(std::move(state));
  ApplyProtectionTypePolicy();
  return true;
}

void CUniversalSettings::SetSettingValue(KES_SETTING_UID id, std::u16string_view text) {
  std::lock_guard hold(lock_);
  auto changed = std::make_shared<State>(*state_);
  changed->values[id] = std::u16string(text);
  state_ = std::move(changed);
}

std::u16string CUniversalSettings::Resolve(const State& state, KES_SETTING_UID id, SETTING_VALUE_TYPE* source) const {
  if (!LockedMode()) return Stored(state, id, source);
  const UNIVERSAL_SETTING* row = FindSettingDefinition(id);
  std::u16string text;
  if (row) text = row->lockedValue ? row->lockedValue : row->defaultValue;
  if (id == 104) TraceLogIfEnabled(u"CUniversalSettings::GetSettingValueString(CDR) in Locked Mode");
  if (source) *source = SOURCE_LOCKED;
  return text;
}

std::u16string CUniversalSettings::Stored(const State& state, KES_SETTING_UID id, SETTING_VALUE_TYPE* source) const {
  std::u16string text;
  SETTING_VALUE_TYPE from = SOURCE_DEFAULT;
  if (const auto found = state.values.find(id); found != state.values.end()) {
    text = found->second;
    from = SOURCE_SPECIFIED;
    if (id == 104) TraceLogIfEnabled(u"CUniversalSettings::GetSettingValueString(CDR) is %s (via SPECIFIED)", text.c_str());
  } else {
    if (const UNIVERSAL_SETTING* row = FindSettingDefinition(id)) text = row->defaultValue;
    if (id == 104) TraceLogIfEnabled(u"CUniversalSettings::GetSettingValueString(CDR) is %s (not detected)", text.c_str());
  }
  if (source) *source = from;
  return text;
}

std::u16string CUniversalSettings::GetSettingValueString(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) const {
  return Resolve(*Current(), id, source);
}

bool CUniversalSettings::GetCentralValue(KES_SETTING_UID id, SETTING_VALUE_TYPE* source, std::u16string* value) const {
  const std::shared_ptr<const State> state = Current();
  if (!LockedMode() && !state->Secured()) return false;
  std::u16string text = Resolve(*state, id, source);
  if (value) *value = std::move(text);
  return true;
}

int CUniversalSettings::GetSettingValueInt(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) const {
  return static_cast<int>(DecimalField(GetSettingValueString(id, source)));
}

void CUniversalSettings::ApplyProtectionTypePolicy() const {
  // The text just loaded decides, not locked mode: the first text that loads still finds it on, and
  // its value (3, no protection type) would stay in the registry until the version changes.
  const std::shared_ptr<const State> state = Current();
  if (!state->Secured()) return;
  const DWORD value = DecimalField(Stored(*state, 43, nullptr));
  registry::Registry reg;
  if (registry::Registry::open(reg, computer_.name())) return;
  for (const char16_t* path : {kProtectionPolicyKey, kProtectionProductKey}) {
    registry::Key key;
    if (reg.createKey(registry::Hive::LocalMachine, path, KEY_WRITE, key) == ERROR_SUCCESS)
      key.setDword(u"KA_ProtectionType", value);
  }
}

registry::Key CUniversalSettings::OpenUniversalSettingsPolicyKey(DWORD section, DWORD* error) const {
  const std::u16string path = text::formatW(u"%s\\%s", kPolicyRoot, GetUniversalSettingsSectionName(section).c_str());
  registry::Registry reg;
  registry::Key key;
  DWORD result = registry::Registry::open(reg, computer_.name());
  // Reading creates nothing: a missing policy key is no policy.
  if (result == ERROR_SUCCESS) result = reg.openKey(registry::Hive::LocalMachine, path, KEY_READ, key);
  if (result != ERROR_SUCCESS && !IsMissing(result))
    ReportServiceEvent(computer_, eventlog::EVENTLOG_WARNING_TYPE, true,
                       text::formatW(u"Failed to open the Group Policy Registry Key: '%s'.\n%s", path.c_str(),
                                     GetSystemErrorText(result).c_str()));
  if (error) *error = result;
  return result == ERROR_SUCCESS ? key : registry::Key();
}

std::u16string OwnAccountSid() {
  const accounts::TokenPtr token = accounts::processToken();
  return token ? token->user().text() : std::u16string();
}

// The process's account, not the thread's: a request thread acting as its client still reads the
// values of the account the program runs as.
registry::Key CUniversalSettings::OwnProductKey(DWORD section) const {
  registry::Registry reg;
  registry::Key key;
  const std::u16string sid = OwnAccountSid();
  if (!sid.empty() && registry::Registry::open(reg, computer_.name()) == ERROR_SUCCESS)
    reg.openKey(registry::Hive::Users,
                text::formatW(kProductKeyFormat, sid.c_str(), GetUniversalSettingsSectionName(section).c_str()),
                KEY_READ, key);
  return key;
}

bool CUniversalSettings::ReadPolicyText(KES_SETTING_UID id, std::u16string& out) const {
  const UNIVERSAL_SETTING* row = FindSettingDefinition(id);
  if (!row || !*row->key) return false;
  const registry::Key policy = OpenUniversalSettingsPolicyKey(row->section);
  if (!policy) return false;
  const DWORD error = ReadRegistryValueAsText(row->key, policy, out);
  if (error != ERROR_SUCCESS && !IsMissing(error))
    ReportServiceEvent(computer_, eventlog::EVENTLOG_WARNING_TYPE, true,
                       text::formatW(u"Failed to read the Group Policy Registry Value: '%s'.\n%s", row->key,
                                     GetSystemErrorText(error).c_str()));
  return error == ERROR_SUCCESS;
}

bool CUniversalSettings::ReadProductText(KES_SETTING_UID id, std::u16string& out) const {
  const UNIVERSAL_SETTING* row = FindSettingDefinition(id);
  if (!row || !*row->key) return false;
  const registry::Key product = OwnProductKey(row->section);
  if (!product || ReadRegistryValueAsText(row->key, product, out) != ERROR_SUCCESS) return false;
  out.resize(kes::text::wholeCharacters(out, kProductValueChars).size());
  return true;
}

std::u16string CUniversalSettings::ReadPolicySettingString(KES_SETTING_UID id, bool* fromPolicy) const {
  if (fromPolicy) *fromPolicy = false;
  const UNIVERSAL_SETTING* row = FindSettingDefinition(id);
  if (!row) return {};
  std::u16string value;
  if (ReadPolicyText(id, value)) {
    if (fromPolicy) *fromPolicy = true;
    return value;
  }
  if (ReadProductText(id, value)) return value;
  return row->defaultValue;
}

namespace {

// A 4-byte number from a value: a DWORD by its value, a text by its decimal digits, any other value of
// at most four bytes as a little-endian number; a longer one does not fit (ERROR_MORE_DATA).
DWORD ReadNumber(const registry::Key& key, std::u16string_view name, DWORD& out) {
  registry::Value value;
  if (const DWORD error = key.queryValue(name, value)) return error;
  if (value.toDword(out) == ERROR_SUCCESS) return ERROR_SUCCESS;
  std::u16string text;
  if (value.toString(text) == ERROR_SUCCESS) {
    out = DecimalField(text);
    return ERROR_SUCCESS;
  }
  if (value.data.size() > 4) return ERROR_MORE_DATA;
  out = 0;
  for (std::size_t i = 0; i < value.data.size(); ++i) out |= DWORD(value.data[i]) << (8 * i);
  return ERROR_SUCCESS;
}

}  // namespace

int CUniversalSettings::ReadPolicySettingInt(bool* fromPolicy, KES_SETTING_UID id) const {
  if (fromPolicy) *fromPolicy = false;
  const UNIVERSAL_SETTING* row = FindSettingDefinition(id);
  if (!row) return -1;
  const int fallback = static_cast<int>(DecimalField(row->defaultValue));
  if (!*row->key) return fallback;
  if (const registry::Key policy = OpenUniversalSettingsPolicyKey(row->section)) {
    DWORD number = 0;
    const DWORD error = ReadNumber(policy, row->key, number);
    if (error == ERROR_SUCCESS) {
      if (fromPolicy) *fromPolicy = true;
      return static_cast<int>(number);
    }
    if (!IsMissing(error))
      ReportServiceEvent(computer_, eventlog::EVENTLOG_WARNING_TYPE, true,
                         text::formatW(u"Failed to read the Group Policy Registry Value: '%s'.\n%s", row->key,
                                       GetSystemErrorText(error).c_str()));
  }
  DWORD number = 0;
  if (const registry::Key product = OwnProductKey(row->section);
      product && ReadNumber(product, row->key, number) == ERROR_SUCCESS)
    return static_cast<int>(number);
  return fallback;
}

DWORD ReadRegistryValueAsText(std::u16string_view name, const registry::Key& key, std::u16string& out) {
  out.clear();
  registry::Value value;
  const DWORD error = key.queryValue(name, value);
  if (error != ERROR_SUCCESS) return error;
  switch (value.type) {
    case REG_SZ:
    case REG_LINK:
      if (!value.data.empty()) out = registry::utf16leText(value.data).c_str();
      break;
    case REG_EXPAND_SZ:
      if (!value.data.empty())
        out = registry::expandEnvironmentStrings(key.registry(), registry::utf16leText(value.data).c_str());
      break;
    case REG_DWORD: {
      DWORD number = 0;
      if (value.toDword(number) == ERROR_SUCCESS) out = text::formatW(u"%u", number);
      break;
    }
    default:
      break;
  }
  return ERROR_SUCCESS;
}

}  // namespace kes::agent::central
