// Command 42 (the secure attention sequence) and command 56 (the spooler's remote RPC end-point policy,
// set after the session's helper has answered).
#include "agent/operations/monitorhandlers.h"
#include "collectors/servicecontrol.h"
#include "platform/accounts/token.h"
#include "platform/machine/identity.h"
#include "platform/registry/registry.h"

namespace kes::agent::operations {
namespace {

using Context = MonitorDispatcher::Context;

constexpr char16_t kSystemPolicies[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
constexpr char16_t kSasPolicy[] = u"SoftwareSASGeneration";
constexpr char16_t kPrinterPolicies[] = u"SOFTWARE\\Policies\\Microsoft\\Windows NT\\Printers";
constexpr char16_t kSpoolerEndPoint[] = u"RegisterSpoolerRemoteRpcEndPoint";
constexpr DWORD kSpoolerRestartMs = 2000;
constexpr DWORD kPolicyNotWritten = 1260;  // ERROR_ACCESS_DISABLED_BY_POLICY
constexpr DWORD kMissing = 0xFFFFFFFFu;

// Reads (missing: -1) or writes (-1: deletes) the policy value; false when the step fails.
bool SoftwareSasPolicy(const machine::Machine& computer, bool write, DWORD& value) {
  registry::Registry hive;
  registry::Key key;
  if (computer.registry(hive) != 0) return false;
  if (!write) {
    if (hive.openKey(registry::Hive::LocalMachine, kSystemPolicies, KEY_READ, key) != 0) return false;
    if (key.getDword(kSasPolicy, value) != 0) value = kMissing;
    return true;
  }
  if (hive.createKey(registry::Hive::LocalMachine, kSystemPolicies, KEY_READ | KEY_SET_VALUE, key) != 0) return false;
  if (value == kMissing) {
    const DWORD rc = key.deleteValue(kSasPolicy);
    return rc == 0 || rc == ERROR_FILE_NOT_FOUND;
  }
  return key.setDword(kSasPolicy, value) == 0;
}

DWORD SendSecureAttention(const machine::Machine& computer) {
  accounts::revertToSelf();
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof version;
  machine::ComputerIdentity(computer).getVersionEx(version);
  if (version.dwMajorVersion < 6) {
    // The Winlogon desktop's hot key: the sequence itself is what the journal keeps.
    return computer.journal().record("winlogon", "SendSAS", {{u"method", u"hotkey"}}, 0);
  }
  DWORD previous = kMissing;
  if (!SoftwareSasPolicy(computer, false, previous)) previous = kMissing;
  const bool change = previous != 1 && previous != 3;
  if (change) {
    DWORD one = 1;
    if (!SoftwareSasPolicy(computer, true, one)) return kPolicyNotWritten;
  }
  computer.journal().record("winlogon", "SendSAS", {{u"method", u"service"}}, 0);
  if (change) SoftwareSasPolicy(computer, true, previous);
  return 0;
}

void EnsureSpoolerRemoteRpcEndPoint(const machine::Machine& computer) {
  registry::Registry hive;
  registry::Key key;
  if (computer.registry(hive) != 0) return;
  if (hive.createKey(registry::Hive::LocalMachine, kPrinterPolicies, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY,
                     key) != 0)
    return;
  DWORD value = 0;
  if (key.getDword(kSpoolerEndPoint, value) == 0 && value == 1) return;
  if (key.setDword(kSpoolerEndPoint, 1) != 0) return;
  collectors::RestartService(computer, u"Spooler", kSpoolerRestartMs);
}

}  // namespace

void RegisterSystemActionHandlers(MonitorDispatcher& dispatcher, const machine::Machine& computer) {
  dispatcher.Register("SendSecureAttention", [computer](KesCSFrame& frame, Context&) -> DWORD {
    frame.RemoveAllData();
    return SendSecureAttention(computer);
  });

  dispatcher.Register("SetSpoolerRemotePolicy", [&dispatcher, computer](KesCSFrame& frame, Context& context) -> DWORD {
    const host::CommandRow* row = host::FindCommand(frame.ID);
    const bool asked = row && dispatcher.Forward(frame, context, *row);
    accounts::revertToSelf();
    EnsureSpoolerRemoteRpcEndPoint(computer);
    if (!asked) {
      frame.RemoveAllData();
      return ERROR_NOT_SUPPORTED;
    }
    // A helper that left no answer failed to answer.
    return frame.frameType == 1 ? 0 : host::kHelperFailed;
  });
}

}  // namespace kes::agent::operations
