#include "agent/operations/devicebridge.h"

#include <string>

#include "collectors/devices.h"
#include "collectors/launch.h"
#include "collectors/systeminfo.h"
#include "platform/win32/errors.h"

namespace kes::agent {
namespace {

constexpr char16_t kBridgeProgram[] = u"Bridgewright.exe";

}  // namespace

retcode LaunchDeviceBridge(const machine::Machine& computer, const SRVBRIDGE_32to64::O64bAction& record,
                                        DWORD timeoutMs, DWORD& exitCode) {
  exitCode = 0;
  const std::u16string folder = collectors::GetModuleFolder(computer, false);
  if (folder.empty()) return retcode(static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  const std::u16string program = folder + u"\\" + kBridgeProgram;
  const std::filesystem::path binary = collectors::AgentProgramBinary(computer, program);
  if (binary.empty()) return retcode(static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  collectors::LaunchOptions options;
  options.hostProgram = true;
  options.wait = true;
  options.timeoutMs = timeoutMs;
  const std::u16string arguments = u"-DATA:" + record.ToStringW(false);
  return retcode(
      collectors::StartProcessAndWait(computer, binary.u16string(), arguments, options, exitCode));
}

HRESULT RunDeviceCommand(const machine::Machine& computer, std::u16string_view instanceId, std::int32_t disableFlag,
                         DWORD timeoutMs) {
  // The bridge's record keeps an id up to its first NUL, which would name another device than the one asked.
  if (instanceId.find(u'\0') != std::u16string_view::npos) return HRESULT_FROM_WIN32(ERROR_BAD_DEVICE);
  if (!collectors::IsWindows64Bit(computer))
    return HRESULT_FROM_WIN32(collectors::ChangeDeviceState(computer, instanceId, disableFlag != 0));
  SRVBRIDGE_32to64::O64bAction record;
  record.SetAction(disableFlag != 0 ? SRVBRIDGE_32to64::O64bAction::kDisable : SRVBRIDGE_32to64::O64bAction::kEnable);
  record.SetDevId(instanceId);
  DWORD exitCode = 0;
  const retcode launched = LaunchDeviceBridge(computer, record, timeoutMs, exitCode);
  const DWORD result = launched.GetCode() != 0 ? static_cast<DWORD>(launched.GetCode()) : exitCode;
  return HRESULT_FROM_WIN32(result);
}

}  // namespace kes::agent
