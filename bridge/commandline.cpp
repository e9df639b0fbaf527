#include "bridge/commandline.h"

#include "platform/text/utf.h"
#include "platform/win32/errors.h"
#include "records/o64baction.h"

namespace kes::bridge {

std::u16string JoinArguments(int argc, const char* const* argv) {
  std::u16string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += u' ';
    line += text::toUtf16(argv[i]);
  }
  return line;
}

DWORD ParseBridgeCommandLine(std::u16string_view commandLine, BridgeRequest& out) {
  out = BridgeRequest();
  constexpr std::u16string_view kData = u"-DATA:";
  const std::size_t at = commandLine.find(kData);
  if (at == std::u16string_view::npos) return ERROR_INVALID_PARAMETER;
  SRVBRIDGE_32to64::O64bAction record;
  if (!record.LoadHexText(commandLine.substr(at + kData.size()))) return ERROR_INVALID_PARAMETER;
  std::int32_t action = 0;
  if (!record.GetAction(action) ||
      (action != SRVBRIDGE_32to64::O64bAction::kEnable && action != SRVBRIDGE_32to64::O64bAction::kDisable))
    return ERROR_INVALID_PARAMETER;
  std::u16string instanceId = record.GetDevId().GetWString();
  if (instanceId.empty()) return ERROR_INVALID_PARAMETER;
  out.action = action;
  out.instanceId = std::move(instanceId);
  return ERROR_SUCCESS;
}

}  // namespace kes::bridge
