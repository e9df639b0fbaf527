// The processes of one computer as the agent's process monitor and its callers read and act on them: one
// process's record (read from a listing entry or by id, arguments derived from its command line), plain
// process lists, names with ids, ending a process with its children, priorities, the session of a
// process and the session's screen saver. Simulated rows on every root, /proc merged in on the host's.
// Results are Win32 codes unless said otherwise. Stateless functions; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/processes/processes.h"
#include "platform/shell/icon.h"
#include "platform/win32/types.h"

namespace kes::collectors {

// One entry of a process list: ids and the image name (or a window title in a window list).
struct PROCITEM {
  DWORD processId = 0;
  DWORD parentProcessId = 0;
  std::u16string text;
};

// One process as the monitor shows it.
class CKesProcessItem {
 public:
  // Empty texts, zero numbers, no icon.
  void Reset() { *this = CKesProcessItem(); }

  // From a listing entry (the process stays with what the entry gives when it cannot be read further);
  // light leaves out the owner and session. A 32-bit program's name ends in " *32".
  DWORD ReadFromSnapshotEntry(const machine::Machine& computer, const processes::ProcessRecord& entry, bool light);
  // By id: the process's error when it cannot be read; the parent and thread count stay 0.
  DWORD ReadById(const machine::Machine& computer, DWORD processId, bool light);
  // Same id and names equal without case.
  bool IsSameProcess(const CKesProcessItem& other) const;
  void AppendWindowTitle(std::u16string_view title);

  DWORD processId = 0;
  DWORD parentProcessId = 0;
  std::u16string owner;
  DWORD sessionId = 0;
  DWORD bitness = 64;
  std::int32_t iconIndex = -1;
  std::u16string name;
  std::u16string imagePath;
  std::u16string arguments;
  std::u16string windowTitles;
  std::u16string productName, fileDescription, productVersion, fileVersion, companyName;
  std::uint64_t creationTime = 0;
  DWORD priority = 0;
  DWORD cpuPercent = 0;
  std::uint64_t cpuTime = 0;
  DWORD handleCount = 0;
  DWORD gdiObjects = 0, userObjects = 0;
  DWORD pageFaults = 0;
  DWORD workingSetKB = 0;
  DWORD ioWrittenKB = 0, ioReadKB = 0;
  DWORD threadCount = 0;
  DWORD sampleTick = 0;
  // The small icon of the image file; shared, as every process of one program shows the same.
  std::shared_ptr<const shell::IconImage> icon;

 private:
  void Fill(const processes::ProcessRecord& record, bool light);
};

// The arguments of a command line: trimmed, quotes and apostrophes removed, and the image path (or the
// path without a three-letter extension) cut from its start; a line naming "winlogon.exe" that starts
// with neither has none.
std::u16string DeriveProcessArguments(std::u16string_view commandLine, std::u16string_view imagePath);

// The icon the program's file carries: the icon file (".ico", PNG or XPM) its file facts name on a simulated
// computer; for a Linux program of the host's own root, the icon its desktop entry names in the icon
// theme. None for a program without one, and never for "TMBMSRV.exe".
std::shared_ptr<const shell::IconImage> ReadProgramIcon(const machine::Machine& computer, std::u16string_view imagePath);

// Every process, the idle process first, each read from its listing entry.
HRESULT ReadProcessItems(const machine::Machine& computer, bool light, std::vector<CKesProcessItem>& out);
// Every process with a name; 0 or 0x80070000 | code.
HRESULT ListProcesses(const machine::Machine& computer, std::vector<PROCITEM>& out);
// "System Idle Process" for 0.
DWORD GetProcessBaseName(const machine::Machine& computer, DWORD processId, std::u16string& name);
// Ends the process, with its children and theirs first when asked; each process once, never the idle
// process as its own child. When the processes cannot be listed for the children, nothing is ended and
// the listing's error returned.
DWORD KillProcess(const machine::Machine& computer, DWORD processId, bool withChildren);
DWORD SetProcessPriority(const machine::Machine& computer, DWORD processId, DWORD priorityClass);
// The session of the process's token; 0 when it cannot be read.
DWORD GetProcessTokenSessionId(const machine::Machine& computer, DWORD processId);
// "name|pid" per process; the low 16 bits of the listing's code.
DWORD ListProcessNamesAndIds(const machine::Machine& computer, std::vector<std::u16string>& lines);
// Ends the first screen saver running in the session (-1: the active console session); 0 when none runs.
DWORD StopSessionScreenSaver(const machine::Machine& computer, DWORD sessionId);

}  // namespace kes::collectors
