#include "collectors/processes.h"

#include <algorithm>
#include <set>

#include "core/textutil.h"
#include "platform/fs/beneath.h"
#include "platform/files/files.h"
#include "platform/fs/winpath.h"
#include "platform/live/desktop.h"
#include "platform/machine/clock.h"
#include "platform/sessions/sessions.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"
#include "platform/win32/processes.h"

namespace kes::collectors {
namespace {

constexpr char16_t kIdleName[] = u"System Idle Process";
constexpr char16_t kWindowSeparator[] = u"<wndt>";
constexpr char16_t kWow64Suffix[] = u" *32";
// No icon file is larger; a bigger one is not an icon of ours.
constexpr std::size_t kMaxIconBytes = 1 << 20;

// The base priority a listing entry shows for a priority class.
DWORD BasePriority(DWORD priorityClass) {
  switch (priorityClass) {
    case IDLE_PRIORITY_CLASS: return 4;
    case BELOW_NORMAL_PRIORITY_CLASS: return 6;
    case ABOVE_NORMAL_PRIORITY_CLASS: return 10;
    case HIGH_PRIORITY_CLASS: return 13;
    case REALTIME_PRIORITY_CLASS: return 24;
    default: return 8;
  }
}

std::u16string ImageNameOf(const processes::ProcessRecord& record) {
  if (!record.name.empty()) return record.name;
  const std::size_t slash = record.imagePath.find_last_of(u"\\/");
  return slash == std::u16string::npos ? record.imagePath : record.imagePath.substr(slash + 1);
}

// A Windows path starts with a drive or a backslash; a Linux process's first argument does not.
bool IsLinuxProgram(std::u16string_view imagePath) {
  const bool drive = imagePath.size() >= 2 && imagePath[1] == u':';
  return !drive && !imagePath.starts_with(u'\\');
}

HRESULT ProcessesFromWin32(DWORD code) { return code ? HRESULT_FROM_WIN32(code) : S_OK; }

void KillTree(const processes::Processes& table, const std::vector<PROCITEM>& all, DWORD processId,
              std::set<DWORD>& visited, DWORD& last) {
  if (!visited.insert(processId).second) return;
  for (const PROCITEM& item : all)
    if (item.parentProcessId == processId && item.processId != processId)
      KillTree(table, all, item.processId, visited, last);
  if (const DWORD rc = table.terminate(processId, 0)) last = rc;
}

}  // namespace

void CKesProcessItem::Fill(const processes::ProcessRecord& record, bool light) {
  name = ImageNameOf(record);
  imagePath = record.imagePath;
  if (imagePath.starts_with(u"\\??\\")) imagePath.erase(0, 4);
  if (!imagePath.empty()) arguments = DeriveProcessArguments(record.commandLine, imagePath);
  if (!light) {
    owner = record.user.empty() || record.domain.empty() ? record.user : record.domain + u"\\" + record.user;
    sessionId = record.sessionId;
  }
  creationTime = record.creationTime;
  cpuTime = record.cpuTime;
  sampleTick = static_cast<DWORD>(machine::steadyNowMs());
  handleCount = record.handles;
  workingSetKB = static_cast<DWORD>(record.workingSet >> 10);
  pageFaults = record.pageFaults;
  ioReadKB = static_cast<DWORD>(record.ioRead >> 10);
  ioWrittenKB = static_cast<DWORD>(record.ioWritten >> 10);
  bitness = record.bitness == 32 ? 32 : 64;
  if (bitness == 32) name += kWow64Suffix;
}

DWORD CKesProcessItem::ReadFromSnapshotEntry(const machine::Machine&, const processes::ProcessRecord& entry,
                                              bool light) {
  Reset();
  processId = entry.pid;
  name = ImageNameOf(entry);
  if (processId == 0) {
    name = kIdleName;
    priority = static_cast<DWORD>(-1);
    return 0;
  }
  parentProcessId = entry.parentPid;
  priority = BasePriority(entry.priority);
  threadCount = entry.threads;
  Fill(entry, light);
  return 0;
}

DWORD CKesProcessItem::ReadById(const machine::Machine& computer, DWORD id, bool light) {
  Reset();
  processId = id;
  if (id == 0) {
    name = kIdleName;
    priority = static_cast<DWORD>(-1);
    return 0;
  }
  processes::ProcessRecord record;
  if (const DWORD rc = processes::Processes(computer).query(id, record)) return rc;
  priority = record.priority;
  Fill(record, light);
  return 0;
}

std::shared_ptr<const shell::IconImage> ReadProgramIcon(const machine::Machine& computer,
                                                        std::u16string_view imagePath) {
  if (imagePath.empty() || text::toLower(imagePath).find(u"tmbmsrv.exe") != std::u16string::npos) return nullptr;
  // The host's own programs are Linux ones: their desktop entries name their icons.
  if (computer.live() && IsLinuxProgram(imagePath)) return live::programIcon(text::toUtf8(imagePath));
  files::FileFacts facts;
  bool found = false;
  if (files::readFileFacts(computer, imagePath, facts, found) != 0 || !found || facts.icon.empty()) return nullptr;
  const fs::PathResult file = fs::fromWindowsPath(facts.icon, computer.name());
  std::string bytes;
  // A relative path would be read from this process's working folder, on no drive of the computer.
  if (!file || !file.path.is_absolute() || fs::readMappedFile(file.path, bytes, kMaxIconBytes) != 0) return nullptr;
  auto icon = shell::readIconImage(bytes);
  if (!icon) return nullptr;
  return std::make_shared<const shell::IconImage>(std::move(*icon));
}

bool CKesProcessItem::IsSameProcess(const CKesProcessItem& other) const {
  return processId == other.processId && text::equalsNoCase(name, other.name);
}

void CKesProcessItem::AppendWindowTitle(std::u16string_view title) {
  windowTitles += title;
  windowTitles += kWindowSeparator;
}

std::u16string DeriveProcessArguments(std::u16string_view commandLine, std::u16string_view imagePath) {
  std::u16string line(commandLine);
  CoreObjects::TrimLeftW(line);
  CoreObjects::TrimRightW(line);
  line.erase(std::remove_if(line.begin(), line.end(), [](char16_t c) { return c == u'"' || c == u'\''; }), line.end());
  const std::u16string lower = text::toLower(line);
  std::u16string path = text::toLower(imagePath);
  if (!path.empty() && lower.starts_with(path)) return line.substr(path.size());
  if (path.size() >= 4 && path[path.size() - 4] == u'.') {
    path.resize(path.size() - 4);
    if (!path.empty() && lower.starts_with(path)) return line.substr(path.size());
  }
  if (lower.find(u"winlogon.exe") != std::u16string::npos) return {};
  return line;
}

HRESULT ReadProcessItems(const machine::Machine& computer, bool light, std::vector<CKesProcessItem>& out) {
  out.clear();
  std::vector<processes::ProcessRecord> records;
  if (const DWORD rc = processes::Processes(computer).list(records)) return ProcessesFromWin32(rc);
  out.reserve(records.size() + 1);
  processes::ProcessRecord idle;
  out.emplace_back().ReadFromSnapshotEntry(computer, idle, light);
  for (const processes::ProcessRecord& record : records) {
    if (record.pid == 0) continue;
    out.emplace_back().ReadFromSnapshotEntry(computer, record, light);
  }
  return S_OK;
}

HRESULT ListProcesses(const machine::Machine& computer, std::vector<PROCITEM>& out) {
  out.clear();
  std::vector<processes::ProcessRecord> records;
  if (const DWORD rc = processes::Processes(computer).list(records)) return ProcessesFromWin32(rc);
  for (const processes::ProcessRecord& record : records) {
    std::u16string name = ImageNameOf(record);
    if (name.empty()) continue;
    out.push_back({record.pid, record.parentPid, std::move(name)});
  }
  return S_OK;
}

DWORD GetProcessBaseName(const machine::Machine& computer, DWORD processId, std::u16string& name) {
  name.clear();
  if (processId == 0) {
    name = kIdleName;
    return 0;
  }
  processes::ProcessRecord record;
  if (const DWORD rc = processes::Processes(computer).query(processId, record)) return rc;
  name = ImageNameOf(record);
  return 0;
}

DWORD KillProcess(const machine::Machine& computer, DWORD processId, bool withChildren) {
  const processes::Processes table(computer);
  std::vector<PROCITEM> all;
  // A tree that cannot be seen is not ended in part: its root gone, the rest would be beyond reach.
  if (withChildren)
    if (const HRESULT hr = ListProcesses(computer, all); FAILED(hr)) return static_cast<DWORD>(hr) & 0xFFFF;
  std::set<DWORD> visited;
  DWORD last = 0;
  KillTree(table, all, processId, visited, last);
  return last;
}

DWORD SetProcessPriority(const machine::Machine& computer, DWORD processId, DWORD priorityClass) {
  return processes::Processes(computer).setPriority(processId, priorityClass);
}

DWORD GetProcessTokenSessionId(const machine::Machine& computer, DWORD processId) {
  processes::ProcessRecord record;
  return processes::Processes(computer).query(processId, record) == 0 ? record.sessionId : 0;
}

DWORD ListProcessNamesAndIds(const machine::Machine& computer, std::vector<std::u16string>& lines) {
  lines.clear();
  std::vector<PROCITEM> all;
  const HRESULT hr = ListProcesses(computer, all);
  for (const PROCITEM& item : all) lines.push_back(text::formatW(u"%s|%u", item.text.c_str(), item.processId));
  return static_cast<DWORD>(hr) & 0xFFFF;
}

DWORD StopSessionScreenSaver(const machine::Machine& computer, DWORD sessionId) {
  if (sessionId == static_cast<DWORD>(-1)) {
    sessions::Sessions table;
    if (sessions::Sessions::open(computer.name(), table) != 0 || table.activeConsole(sessionId) != 0) sessionId = 0;
  }
  std::vector<std::u16string> lines;
  ListProcessNamesAndIds(computer, lines);
  for (const std::u16string& line : lines) {
    const std::size_t bar = line.rfind(u'|');
    // A screen saver is a ".scr" program: an image that only holds the letters ("notes.scratch.exe") is
    // the user's own program, which must not be ended.
    if (bar == std::u16string::npos || !text::toLower(line.substr(0, bar)).ends_with(u".scr")) continue;
    DWORD pid = 0;
    for (std::size_t i = bar + 1; i < line.size() && line[i] >= u'0' && line[i] <= u'9'; ++i) pid = pid * 10 + (line[i] - u'0');
    if (GetProcessTokenSessionId(computer, pid) != sessionId) continue;
    return processes::Processes(computer).terminate(pid, 0);
  }
  return 0;
}

}  // namespace kes::collectors
