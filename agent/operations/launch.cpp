// Commands 18, 33 and 151: programs started for the administrator, printer connections and group-policy
// refreshes, each in the session helper its route names or in the agent.
#include "agent/host/helperroutes.h"
#include "agent/operations/systemhandlers.h"
#include "collectors/launch.h"
#include "collectors/sessionuser.h"
#include "collectors/software.h"
#include "collectors/systeminfo.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace kes::agent::operations {
namespace {

using host::HelperKind;

constexpr DWORD kNoLogonSession = 1365;
constexpr DWORD kGpWaitMs = 60000, kGpLimitMs = 30000;

bool SameTextNoCase(std::u16string_view a, std::u16string_view b) { return text::toUpper(a) == text::toUpper(b); }

// A result as the helper or the frame carries it (W form, 0x8007xxxx) back as its Win32 code.
constexpr auto Win32Code = win32::fromWForm;

// Seconds as the request gives them; -1 (or any negative) waits without limit.
DWORD TimeoutMs(std::int32_t seconds) {
  if (seconds < 0) return host::kNoLimit;
  const std::uint64_t ms = static_cast<std::uint64_t>(seconds) * 1000u;
  return ms >= host::kNoLimit ? host::kNoLimit - 1 : static_cast<DWORD>(ms);
}

}  // namespace

DWORD SystemHandlers::RunProgram(KesCSFrame& frame, RequestContext& context) {
  // A named user's password is checked in the helper or below: the connection's count and the brake
  // are the agent's, so they are asked here and told how the logon went.
  const std::u16string mode = frame.GetDataString(3);
  if (!collectors::IsNamedUserMode(mode)) return StartProgram(frame);
  helpers::PasswordRequest admitted(host::ConnectionGuesses(context.state),
                                    collectors::NamedModeTarget(computer_, mode, frame.GetDataString(2)));
  if (const DWORD refused = admitted.refused()) {
    frame.RemoveAllData();
    frame.SetWin32Result(refused);
    return refused;
  }
  const DWORD rc = StartProgram(frame);
  admitted.settle(Win32Code(rc));
  return rc;
}

DWORD SystemHandlers::StartProgram(KesCSFrame& frame) {
  KesCSFrame request;
  request.CopyFrom(frame);
  const bool asUser = SameTextNoCase(request.GetDataString(3), u"AS_REMOTE_USER");
  seams_.routes.ToHelper(frame, asUser ? HelperKind::User : HelperKind::System, host::kNoLimit);
  if ((frame.resultCode & 0xFFFFu) != kNoLogonSession || (request.session != -1 && request.session != 0))
    return frame.resultCode;

  const bool returnOutput = request.GetDataInt(8) != 0;
  std::u16string output;
  const DWORD rc = collectors::RunProgram(
      computer_, request.GetDataString(0), request.GetDataString(1), request.GetDataString(2),
      request.GetDataString(3), request.GetDataString(4), request.GetDataInt(5) != 0,
      TimeoutMs(request.GetDataInt(6)), request.GetDataInt(7) != 0, returnOutput, output,
      request.GetDataInt(9) != 0, request.GetDataInt(10) != 0);
  frame.RemoveAllData();
  if (returnOutput && !output.empty()) frame.AddDataString(output);
  frame.SetWin32Result(rc);
  return rc;
}

DWORD SystemHandlers::AddPrinterConnection(KesCSFrame& frame, RequestContext& context) {
  if (frame.GetDataInt(1) != 0) {
    const std::u16string fields = frame.GetDataString(0);
    const std::size_t bar = fields.find(u'|');
    const std::u16string printer = bar == std::u16string::npos ? std::u16string() : fields.substr(bar + 1);
    frame.RemoveAllData();
    DWORD rc = ERROR_INVALID_PARAMETER;
    if (!printer.empty()) {
      accounts::TokenPtr client = context.clientToken;
      rc = collectors::ImpersonateWithToken(client);
      if (rc == 0) rc = collectors::InstallPrinterConnection(computer_, printer);
      accounts::revertToSelf();
    }
    frame.SetWin32Result(rc);
    return rc;
  }
  collectors::DisableLegacyPointAndPrintWarning(computer_);
  collectors::SetPointAndPrintPolicies(computer_);
  const bool vista = collectors::IsOSVersionAtLeast(computer_, 6, 0);
  seams_.routes.ToHelper(frame, vista ? HelperKind::User : HelperKind::System, host::kNoLimit);
  return frame.resultCode;
}

DWORD SystemHandlers::RefreshGroupPolicy(KesCSFrame& frame, RequestContext& context) {
  const bool wait = frame.GetDataIntByName(u"Wait") != 0;
  if (frame.GetDataIntByName(u"UsrSide") != 0) {
    if (frame.session == -1)
      seams_.routes.ToAllSessions(frame, HelperKind::User, wait);
    else
      seams_.routes.ToHelper(frame, HelperKind::User, wait ? kGpWaitMs : kGpLimitMs, &context);
    return frame.resultCode;
  }
  const bool machineSide = frame.GetDataIntByName(u"MacSide") != 0;
  const bool force = frame.GetDataIntByName(u"Force") != 0;
  frame.RemoveAllData();
  const DWORD rc = collectors::RunGpUpdate(computer_, machineSide, false, force, wait);
  frame.SetWin32Result(rc);
  return rc;
}

}  // namespace kes::agent::operations
