// KesCentral: the one way the agent reads universal settings, learns whether auditing is on, reports
// audit events and hears about setting changes. A value comes from the central server when a server that
// proved who it is secured its settings or the agent is in locked mode, else from group policy, else from
// the agent's own product key, else from the catalogue's default. The settings that send a secret or make
// the agent write (mail 24-30 and 167, the central session log 31-33, the database 601-607) are taken
// per group: all from the first of those sources that sets any of the group. Path settings (and the session log's file, 32) have
// their %NAME% references expanded; every other text comes back as stored.
//
// Threads: any thread reads; the central client is created once, even when first callers race; changes
// arrive on the client's monitor thread. Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "agent/central/client.h"
#include "agent/central/settings.h"
#include "outside/kescentral/kescentral.h"
#include "platform/machine/machine.h"

namespace kes::agent::central {

// The agent's preferences key, below HKEY_LOCAL_MACHINE, with the outgoing port range.
inline constexpr char16_t kPreferencesKey[] = u"Software\\Halbrook Systems\\Kestrava v8\\Preferences";
// Every audit-event kind.
constexpr unsigned kAllAuditEvents = 0xFFFFFFFFu;
// The audit mask setting.
constexpr KES_SETTING_UID kAuditMaskSetting = 200;

class KesCentral final : public IKesCentral {
 public:
  // The facade of that computer; the client's options (tests set the locator and the poll).
  explicit KesCentral(machine::Machine computer, ClientOptions options = {});
  ~KesCentral() override;
  KesCentral(const KesCentral&) = delete;
  KesCentral& operator=(const KesCentral&) = delete;

  // The agent's process-wide facade over the computer it serves; made on first use, never freed.
  static KesCentral& Instance();

  // Creates the client once (first applying the outgoing port range of the preferences key), which
  // starts its monitor thread. Every operation below calls it.
  void CreateComClient();
  // The callback gets the client's change codes (0 changed, 1 failing) and the user value.
  void SetChangeCallback(ChangeCallback callback, DWORD user);
  // Stops the client's monitor thread (the process is ending).
  void Shutdown();

  // Waits for the client's first pass; false when the wait timed out.
  BOOL WaitForInitialization(DWORD milliseconds) override;
  int GetSettingInt(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) override;
  QString GetSettingString(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) override;
  std::u16string GetSettingText(KES_SETTING_UID id, SETTING_VALUE_TYPE* source);

  // Audit events are on when the central server's flags say so; a kind is enabled when all its bits
  // are in the audit mask (200). With waitForSettings, first waits up to 10 s for the first pass.
  BOOL IsAuditEventEnabled(unsigned kind, BOOL waitForSettings);
  // Sends the event when the client is active and the kind is enabled; failures are reported by the
  // client.
  void RegisterAuditEvent(unsigned kind, WORD code, std::u16string_view data);

  // The first "%NAME%" replaced by the process's variable (else the fallback), and so on through the
  // rest; a text without a pair of "%" comes back unchanged.
  static std::u16string ExpandPathVariables(std::u16string_view text);
  // APPDATA, ALLUSERSPROFILE and TEMP on the system drive; any other name as given.
  static std::u16string GetPathVariableFallback(std::u16string_view name);

  QString KesAppData_GetDataDir(const QString& sub, DWORD* error) override;
  QString KesAppData_GetDataDirShared(const QString& sub, DWORD* error) override;
  QString KesAppData_GetOutputDir(const QString& sub, DWORD* error) override;
  bool HasSharedLocation() override;

  CUniversalSettings& Settings() { return settings_; }
  // Null until created.
  KCentral_ComClient* Client();
  bool IsActive();

 private:
  QString Folder(KES_SETTING_UID id, const QString& sub, DWORD* error);
  // Whether the central value decides the setting (its value and source then given).
  bool CentralDecides(KES_SETTING_UID id, SETTING_VALUE_TYPE* source, std::u16string* value);
  std::u16string GroupValue(std::span<const KES_SETTING_UID> group, KES_SETTING_UID id, SETTING_VALUE_TYPE* source);

  machine::Machine computer_;
  ClientOptions options_;
  CUniversalSettings settings_;
  std::once_flag created_;
  std::atomic<KCentral_ComClient*> clientPointer_{nullptr};
  std::unique_ptr<KCentral_ComClient> client_;
};

}  // namespace kes::agent::central
