// The agent's universal-settings store: the values the central server sent as one settings text, with
// the text's header (version, flags, refresh interval), locked mode, and the group-policy and local
// readers used when the central value does not decide.
//
// Threads: the central client's monitor thread parses; any thread reads. A parse builds the whole new
// state aside and installs it in one step, so a reader sees the values and header of one text only; the
// locked-mode switch is an atomic. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "outside/kescentral/catalogue.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"

namespace kes::agent::central {

// One stored value and where it came from.
struct UNISETTING_VALUE {
  std::u16string text;
  SETTING_VALUE_TYPE source = SOURCE_DEFAULT;
};

// Bits of the header's flag word.
constexpr DWORD kSettingsSecured = 1;
constexpr DWORD kAuditEventsEnabled = 2;
constexpr DWORD kDefaultRefreshSeconds = 1800;

// Registry places, below HKEY_LOCAL_MACHINE and HKEY_USERS.
inline constexpr char16_t kPolicyRoot[] = u"SOFTWARE\\Policies\\Halbrook Systems\\Kestrava Universal Settings";
inline constexpr char16_t kProtectionPolicyKey[] =
    u"Software\\Policies\\Halbrook Systems\\KestrAVA Universal Settings\\KAGT";
inline constexpr char16_t kProtectionProductKey[] = u"Software\\Halbrook Systems\\KestrAVA Universal Settings\\KAGT";
// The product key of an account, below HKEY_USERS: "<SID>\Software\Halbrook Systems\Kestrava v8\<section>".
// The local values are the process's own account's: S-1-5-18's for the agent (SYSTEM), the user's for
// the programs a user starts.
inline constexpr char16_t kProductKeyFormat[] = u"%s\\Software\\Halbrook Systems\\Kestrava v8\\%s";
// The SID text of the account the process runs as; empty without one.
std::u16string OwnAccountSid();

// A decimal text as the agent's frames read it: leading blanks, a sign, the leading digits (none give
// 0), cut to 32 bits.
std::uint32_t DecimalField(std::u16string_view text);

// One parsed settings text: "version|flags|refresh|n|id=value...|m|id=value...".
struct SettingsText {
  std::uint32_t version = 0;
  std::uint32_t flags = 0;
  std::uint32_t refreshSeconds = kDefaultRefreshSeconds;
  std::unordered_map<KES_SETTING_UID, std::u16string> values;
};
// False for a text of fewer than four fields. Counts beyond the end of the text stop at the end; a later
// entry for an identifier replaces an earlier one.
bool ParseSettingsText(std::u16string_view text, SettingsText& out);

class CUniversalSettings {
 public:
  // The registry and event log of that computer.
  explicit CUniversalSettings(machine::Machine computer);
  CUniversalSettings(const CUniversalSettings&) = delete;
  CUniversalSettings& operator=(const CUniversalSettings&) = delete;

  // Parses the text and installs it: header values, the whole map, then the protection type written to
  // the registry when secured. A refused text empties the map and keeps the previous header. Checked:
  // the text came from a server that proved who it is; only such a text can be secured.
  bool DeSerializeValues(std::u16string_view text, bool checked = false);
  // Sets one value as sent by the central server.
  void SetSettingValue(KES_SETTING_UID id, std::u16string_view text);
  // Locked mode: the row's locked-mode value, else its default. Otherwise the stored value, else the
  // row's default (empty for an identifier the catalogue does not know).
  std::u16string GetSettingValueString(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) const;
  int GetSettingValueInt(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) const;
  // The value as GetSettingValueString gives it, but only when the central server decides: in locked
  // mode, or when the settings are secured (checked, and the text's flag asks for it); false otherwise.
  // Flags and value come from one text.
  bool GetCentralValue(KES_SETTING_UID id, SETTING_VALUE_TYPE* source, std::u16string* value) const;
  // Writes the protection type (43) to both KAGT keys when the settings are secured.
  void ApplyProtectionTypePolicy() const;

  std::uint32_t Version() const;
  std::uint32_t ServerFlags() const;
  std::uint32_t RefreshSeconds() const;
  // The text was checked and its flag word secures it: the flag alone secures nothing.
  bool Secured() const;
  bool Checked() const;
  bool LockedMode() const { return locked_.load(); }
  void SetLockedMode(bool on) { locked_.store(on); }
  // How many values the last text carried.
  std::size_t Count() const;

  // Group policy, else the process's own account's product key, else the row's default. fromPolicy tells
  // whether group policy gave the value. An identifier outside the catalogue gives empty text (-1) and false.
  std::u16string ReadPolicySettingString(KES_SETTING_UID id, bool* fromPolicy) const;
  int ReadPolicySettingInt(bool* fromPolicy, KES_SETTING_UID id) const;
  // The value of group policy alone, and of the own product key alone (cut to 512 characters); false
  // when that place does not hold it.
  bool ReadPolicyText(KES_SETTING_UID id, std::u16string& out) const;
  bool ReadProductText(KES_SETTING_UID id, std::u16string& out) const;
  // The section's policy key, opened for reading; a null key when it cannot be (a failure other than a
  // missing key is reported as a warning). The Win32 result in *error when given.
  registry::Key OpenUniversalSettingsPolicyKey(DWORD section, DWORD* error = nullptr) const;

  const machine::Machine& Computer() const { return computer_; }

 private:
  struct State {
    std::uint32_t version = 0;
    std::uint32_t flags = 0;
    std::uint32_t refreshSeconds = kDefaultRefreshSeconds;
    std::unordered_map<KES_SETTING_UID, std::u16string> values;
    bool checked = false;
    bool Secured() const { return checked && (flags & kSettingsSecured) != 0; }
  };
  std::shared_ptr<const State> Current() const;
  std::u16string Resolve(const State& state, KES_SETTING_UID id, SETTING_VALUE_TYPE* source) const;
  // The state's value, else the row's default, whatever locked mode says.
  std::u16string Stored(const State& state, KES_SETTING_UID id, SETTING_VALUE_TYPE* source) const;
  void Install(std::shared_ptr<const State> state);
  registry::Key OwnProductKey(DWORD section) const;

  machine::Machine computer_;
  mutable std::mutex lock_;  // the settings lock: guards the pointer to the current state
  std::shared_ptr<const State> state_;
  std::atomic<bool> locked_{false};
};

// A registry value as text: REG_SZ, REG_EXPAND_SZ (expanded) and REG_LINK as they are, REG_DWORD in
// decimal, any other type empty text. The registry's result.
DWORD ReadRegistryValueAsText(std::u16string_view name, const registry::Key& key, std::u16string& out);

}  // namespace kes::agent::central
