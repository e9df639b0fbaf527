#include "agent/sessions/remotecontrol.h"

#include "collectors/files.h"
#include "collectors/launch.h"

namespace kes::agent::sessions {
namespace {

constexpr std::u16string_view kServerFile = u"KestaRMS.EXE";
constexpr std::u16string_view kHookFile = u"KesRMHook.dll";
constexpr std::u16string_view kAppletFile = u"KesCPL.CPL";

bool TimeOf(const machine::Machine& computer, const std::u16string& path, FILETIME& time) {
  if (!collectors::FileSystemObjectExists(computer, path)) return false;
  return collectors::GetFileTimes(computer, path, time) == 0;
}

}  // namespace

bool GetRemoteControlComponentTimes(const machine::Machine& computer, FILETIME& server, FILETIME& hook,
                                    FILETIME& applet) {
  const std::u16string folder = collectors::GetModuleFolder(computer, true);
  std::u16string windows;
  if (folder.empty() || !TimeOf(computer, folder + std::u16string(kServerFile), server) ||
      !TimeOf(computer, folder + std::u16string(kHookFile), hook))
    return false;
  if (!collectors::GetWindowsFolder(computer, windows)) return false;
  collectors::RemoveTrailingBackslashes(windows);
  return TimeOf(computer, windows + u"\\system32\\" + std::u16string(kAppletFile), applet);
}

DWORD GetRemoteControlVersions(KesCSFrame& frame, const operations::OperationRequest& request) {
  frame.RemoveAllData();
  FILETIME times[3]{};
  const bool all = GetRemoteControlComponentTimes(request.computer(), times[0], times[1], times[2]);
  frame.AddDataUInt(all ? 1 : 0);
  if (all)
    for (const FILETIME& t : times) {
      frame.AddDataUInt(t.dwHighDateTime);
      frame.AddDataUInt(t.dwLowDateTime);
    }
  return 0;
}

}  // namespace kes::agent::sessions
