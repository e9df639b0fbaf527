#include "outside/kessrvui/sessionactions.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "agent/helpers/requests.h"
#include "collectors/launch.h"
#include "collectors/power.h"
#include "collectors/registrypath.h"
#include "collectors/sessions.h"
#include "collectors/software.h"
#include "outside/kessrvui/helperprogram.h"
#include "platform/fs/lockfile.h"
#include "platform/power/power.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"
#include "records/configpayloads.h"
#include "records/inventoryrecords.h"

namespace kes::kessrvui {
namespace {

using agent::KesCSFrame_Base;

constexpr DWORD kNoLimit = 0xFFFFFFFFu;
constexpr std::int32_t kNoAnswerState = 6;

std::u16string Number(DWORD value) { return text::formatW(u"%u", static_cast<unsigned>(value)); }

void AnswerW(KesCSFrame_Base& frame, DWORD code) { frame.SetWin32Result(code); }

void Refuse(KesCSFrame_Base& frame, DWORD code) {
  frame.RemoveAllData();
  AnswerW(frame, code);
}

void Journal(const HelperContext& context, std::string_view op, std::vector<machine::Arg> args, DWORD result) {
  args.insert(args.begin(), {{u"session", Number(context.session)}, {u"channel", Number(context.channel)}});
  context.computer.journal().record("kessrvui", op, args, result);
}

DWORD TimeoutMs(std::int32_t seconds) {
  if (seconds < 0) return kNoLimit;
  const std::uint64_t ms = static_cast<std::uint64_t>(seconds) * 1000u;
  return ms >= kNoLimit ? kNoLimit - 1 : static_cast<DWORD>(ms);
}

// The program starts with this helper's own rights, never the client's. On a connection the agent handed
// over the request is answered as the agent answers it: a named user's password goes through the
// connection's count and the brake, and only a helper that is SYSTEM starts a program as SYSTEM.
void RunProgram(KesCSFrame_Base& frame, HelperContext& context) {
  const std::u16string mode = frame.GetDataString(3);
  std::optional<agent::helpers::PasswordRequest> admitted;
  if (context.client) {
    if (text::equalsNoCase(mode, u"AS_LOCAL_SYSTEM") && !(context.token && context.token->isSystem()))
      return Refuse(frame, ERROR_ACCESS_DENIED);
    if (collectors::IsNamedUserMode(mode)) {
      admitted.emplace(context.guesses.get(),
                       collectors::NamedModeTarget(context.computer, mode, frame.GetDataString(2)));
      if (const DWORD refused = admitted->refused()) return Refuse(frame, refused);
    }
  }
  const bool returnOutput = frame.GetDataInt(8) != 0;
  std::u16string output;
  const DWORD rc = collectors::RunProgram(context.computer, frame.GetDataString(0), frame.GetDataString(1),
                                          frame.GetDataString(2), frame.GetDataString(3), frame.GetDataString(4),
                                          frame.GetDataInt(5) != 0, TimeoutMs(frame.GetDataInt(6)),
                                          frame.GetDataInt(7) != 0, returnOutput, output, frame.GetDataInt(9) != 0,
                                          frame.GetDataInt(10) != 0);
  if (admitted) admitted->settle(rc);
  frame.RemoveAllData();
  if (returnOutput && !output.empty()) frame.AddDataString(output);
  AnswerW(frame, rc);
}

void AddPrinterConnection(KesCSFrame_Base& frame, HelperContext& context) {
  const std::u16string fields = frame.GetDataString(0);
  const std::size_t bar = fields.find(u'|');
  frame.RemoveAllData();
  if (bar == std::u16string::npos || bar + 1 == fields.size()) return AnswerW(frame, ERROR_INVALID_PARAMETER);
  AnswerW(frame, collectors::InstallPrinterConnection(context.computer, fields.substr(bar + 1)));
}

// The helpers of one computer's sessions look at its power state and act one at a time: a helper that
// cannot hold the lock does not act.
fs::LockFile PowerLock(const machine::Machine& computer) {
  const std::filesystem::path file = computer.folder() / "run" / "kessrvui-power.lock";
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  return fs::LockFile(file);
}

std::int32_t ScriptedPowerState(const HelperContext& context) {
  DWORD value = 0;
  const std::u16string path = std::u16string(u"HKEY_LOCAL_MACHINE\\") + kPowerStateKey;
  if (collectors::RegReadDwordByPath(context.computer, path, Number(context.session), value) != 0)
    return kNoAnswerState;
  return static_cast<std::int32_t>(value);
}

void PowerAction(KesCSFrame_Base& frame, HelperContext& context) {
  Services::KCoS::Operator::OPowerActionSettings settings;
  if (!frame.GetDataObjectByName(u"inf", settings)) return AnswerW(frame, ERROR_INVALID_PARAMETER);
  const std::int32_t type = settings.GetActType();
  frame.RemoveAllData();
  switch (type) {
    case collectors::kPowerShutdown:
    case collectors::kPowerRestart:
    case collectors::kPowerStandby:
    case collectors::kPowerSafeModeRestart:
    case collectors::kPowerHibernate: {
      // Every session's helper is told; the first carries the action out (after the countdown the
      // administrator gave), the others find it under way.
      const fs::LockFile held = PowerLock(context.computer);
      if (held.error()) return AnswerW(frame, held.error());
      power::PowerRecord record;
      if (power::Power(context.computer).read(record) == 0 &&
          (record.state != power::PowerState::On || record.pending)) {
        Journal(context, "PowerActionUnderWay", {{u"type", Number(static_cast<DWORD>(type))}}, 0);
        return AnswerW(frame, 0);
      }
      const DWORD countdown = static_cast<DWORD>(std::max(settings.GetTimeO(), 0));
      return AnswerW(frame, collectors::StartPowerAction(context.computer, type, countdown,
                                                         settings.GetMsgTxt().GetWString(), settings.GetFORCE(),
                                                         context.session));
    }
    case collectors::kPowerLogoff:
    case 11:
      return AnswerW(frame, collectors::LogoffWtsSession(context.computer, context.session, false));
    case collectors::kPowerState:
      frame.AddDataUInt(static_cast<std::uint32_t>(ScriptedPowerState(context)));
      return AnswerW(frame, 0);
    default:
      return AnswerW(frame, 0);
  }
}

void ShowPopup(KesCSFrame_Base& frame, HelperContext& context) {
  std::vector<machine::Arg> texts{{u"title", frame.GetDataString(0)}, {u"text", frame.GetDataString(1)},
                                  {u"extra", frame.GetDataString(2)}};
  frame.RemoveAllData();
  Journal(context, "Popup", std::move(texts), 0);
  AnswerW(frame, 0);
}

void RunSetupProgram(KesCSFrame_Base& frame, HelperContext& context) {
  Services::KCoS::Operator::OAppPackageInfo package;
  const bool readable = frame.GetFirstDataObject(package);
  frame.RemoveAllData();
  frame.frameType = 1;
  frame.resultCode = readable ? static_cast<DWORD>(collectors::RunSetupProgram(
                                    context.computer, package.GetPath().GetWString(),
                                    package.GetCommandLine().GetWString()))
                              : static_cast<DWORD>(E_INVALIDARG);
}

void RefreshUserPolicy(KesCSFrame_Base& frame, HelperContext& context) {
  const bool force = frame.GetDataIntByName(u"Force") != 0, wait = frame.GetDataIntByName(u"Wait") != 0;
  frame.RemoveAllData();
  AnswerW(frame, collectors::RunGpUpdate(context.computer, false, true, force, wait));
}

}  // namespace

void RegisterSessionActionHandlers() {
  RegisterHelperHandler(18, RunProgram);
  RegisterHelperHandler(33, AddPrinterConnection);
  RegisterHelperHandler(43, PowerAction);
  RegisterHelperHandler(49, ShowPopup);
  RegisterHelperHandler(79, RunSetupProgram);
  RegisterHelperHandler(151, RefreshUserPolicy);
}

}  // namespace kes::kessrvui
