#include "agent/operations/processtree.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "platform/processes/processes.h"
#include "platform/text/format.h"

namespace kes::agent::operations {
namespace {

constexpr char16_t kWindowSeparator[] = u"<wndt>";

HRESULT FromWin32(DWORD code) { return code ? HRESULT_FROM_WIN32(code) : S_OK; }

std::u16string Number(DWORD value) { return text::formatW(u"%u", value); }

// Titles split at the separator; a text without one is one title.
std::vector<std::u16string_view> SplitTitles(std::u16string_view titles) {
  std::vector<std::u16string_view> out;
  const std::u16string_view separator = kWindowSeparator;
  while (!titles.empty()) {
    const std::size_t at = titles.find(separator);
    if (at == std::u16string_view::npos) {
      out.push_back(titles);
      break;
    }
    out.push_back(titles.substr(0, at));
    titles.remove_prefix(at + separator.size());
  }
  return out;
}

bool TitlesDiffer(std::u16string_view a, std::u16string_view b) {
  std::vector<std::u16string_view> left = SplitTitles(a), right = SplitTitles(b);
  std::sort(left.begin(), left.end());
  std::sort(right.begin(), right.end());
  return left != right;
}

void AttachWindowTitles(std::vector<CKesProcessItem>& items, const std::vector<PROCITEM>* windows) {
  if (!windows) return;
  for (const PROCITEM& window : *windows)
    for (CKesProcessItem& item : items)
      if (item.processId == window.processId) {
        item.AppendWindowTitle(window.text);
        break;
      }
}

void AppendInstances(std::u16string& out, const std::vector<collectors::INSTANCE_COUNTERS>& list, bool compact,
                     bool processor, std::initializer_list<DWORD> order) {
  out += Number(static_cast<DWORD>(list.size()));
  for (const auto& instance : list) {
    std::u16string body;
    if (!compact) body = instance.name + u",";
    body += Number(static_cast<DWORD>(instance.values.size())) + u",";
    bool first = true;
    auto put = [&](DWORD flag, const collectors::CounterValue& value) {
      if (!first) body += u",";
      first = false;
      body += processor ? text::formatW(u"%u=%.2f", flag, value.real)
                        : text::formatW(u"%u=%u", flag, static_cast<DWORD>(value.integer));
    };
    // The listed flags in their order, then any other the map holds.
    for (DWORD flag : order)
      if (const auto it = instance.values.find(flag); it != instance.values.end()) put(flag, it->second);
    for (const auto& [flag, value] : instance.values)
      if (std::find(order.begin(), order.end(), flag) == order.end()) put(flag, value);
    if (instance.values.empty()) body.pop_back();
    std::replace(body.begin(), body.end(), u'[', u'{');
    std::replace(body.begin(), body.end(), u']', u'}');
    out += u"[" + body + u"]";
  }
}

}  // namespace

MonitorPriority::MonitorPriority(machine::Machine computer, DWORD agentPid)
    : computer_(std::move(computer)), pid_(agentPid) {}

void MonitorPriority::Apply() {
  const DWORD wanted = snapshots_ > 0  ? static_cast<DWORD>(REALTIME_PRIORITY_CLASS)
                       : monitors_ > 0 ? static_cast<DWORD>(HIGH_PRIORITY_CLASS)
                                       : static_cast<DWORD>(NORMAL_PRIORITY_CLASS);
  if (wanted == written_) return;
  const processes::Processes table(computer_);
  if (!registered_) {
    processes::ProcessRecord own;
    registered_ = table.registered(pid_, own) == ERROR_SUCCESS ||
                  table.registerLaunched(pid_, 0, u"SYSTEM", u"NT AUTHORITY") == ERROR_SUCCESS;
  }
  if (table.setPriority(pid_, wanted) == ERROR_SUCCESS) written_ = wanted;
}

void MonitorPriority::BeginSnapshot() {
  std::lock_guard hold(lock_);
  ++snapshots_;
  Apply();
}

void MonitorPriority::EndSnapshot() {
  std::lock_guard hold(lock_);
  if (snapshots_ > 0) --snapshots_;
  Apply();
}

void MonitorPriority::Raise() {
  std::lock_guard hold(lock_);
  ++monitors_;
  Apply();
}

void MonitorPriority::Restore() {
  std::lock_guard hold(lock_);
  if (monitors_ > 0) --monitors_;
  Apply();
}

DWORD MonitorPriority::Monitors() const {
  std::lock_guard hold(lock_);
  return static_cast<DWORD>(monitors_);
}

DWORD MonitorPriority::Current() const {
  std::lock_guard hold(lock_);
  return written_;
}

void ComputeDelta(CKesProcessItem& own, const CKesProcessItem& newer, std::vector<GP_DELTA>& out) {
  bool cpu = false;
  if (own.sampleTick != 0 && newer.sampleTick != 0) {
    // The same tick twice counts as one millisecond, so the share stays finite.
    const DWORD elapsed = std::max<DWORD>(newer.sampleTick - own.sampleTick, 1);
    if (newer.cpuTime != own.cpuTime) {
      const double used = (static_cast<double>(newer.cpuTime) - static_cast<double>(own.cpuTime)) / 10000.0;
      const double percent = std::ceil(used / elapsed * 100.0);
      own.cpuPercent = percent <= 0 ? 0 : percent >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<DWORD>(percent);
      own.cpuTime = newer.cpuTime;
      cpu = true;
    } else if (own.cpuPercent != 0) {
      own.cpuPercent = 0;
      cpu = true;
    }
    own.sampleTick = newer.sampleTick;
  }
  if (TitlesDiffer(own.windowTitles, newer.windowTitles)) {
    out.push_back({kDeltaWindowTitles, newer.windowTitles});
    own.windowTitles = newer.windowTitles;
  }
  if (own.priority != newer.priority) {
    own.priority = newer.priority;
    out.push_back({kDeltaPriority, Number(own.priority)});
  }
  if (cpu) {
    out.push_back({kDeltaCpuPercent, Number(own.cpuPercent)});
    out.push_back({kDeltaCpuTime, text::formatW(u"%u|%u", static_cast<DWORD>(own.cpuTime >> 32),
                                                static_cast<DWORD>(own.cpuTime))});
  }
  auto check = [&](std::uint32_t id, DWORD& mine, DWORD theirs) {
    if (mine == theirs) return;
    mine = theirs;
    out.push_back({id, Number(mine)});
  };
  check(kDeltaHandles, own.handleCount, newer.handleCount);
  check(kDeltaIoRead, own.ioReadKB, newer.ioReadKB);
  check(kDeltaIoWritten, own.ioWrittenKB, newer.ioWrittenKB);
  check(kDeltaWorkingSet, own.workingSetKB, newer.workingSetKB);
  check(kDeltaGdiObjects, own.gdiObjects, newer.gdiObjects);
  check(kDeltaUserObjects, own.userObjects, newer.userObjects);
  check(kDeltaPageFaults, own.pageFaults, newer.pageFaults);
  check(kDeltaThreads, own.threadCount, newer.threadCount);
}

std::u16string FormatCounters(const SYSCOUNTER_VALUES& values, bool compact, DWORD flags) {
  std::u16string out;
  if (flags & collectors::kCounterTotals)
    out = text::formatW(u"%u|%u|%u", values.processes, values.threads, values.handles);
  else
    out = u"||";
  out += u"|";
  if (flags & collectors::kCounterMemory) {
    out += compact ? text::formatW(u"%u,%u", values.availPhysKB, values.availCommitKB)
                   : text::formatW(u"%u,%u|%u,%u", values.availPhysKB, values.availCommitKB, values.totalPhysKB,
                                   values.commitLimitKB);
  } else if (!compact) {
    out += u"|";
  }
  out += u"|";
  if (flags & collectors::kCounterCpu) AppendInstances(out, values.processors, compact, true, {collectors::kCounterCpu});
  out += u"|";
  if (flags & 0xF0)
    AppendInstances(out, values.disks, compact, false,
                    {collectors::kCounterDiskFree, collectors::kCounterDiskRead, collectors::kCounterDiskTime,
                     collectors::kCounterDiskWrite});
  out += u"|";
  if (flags & 0xF00)
    AppendInstances(out, values.networks, compact, false,
                    {collectors::kCounterNetReceived, collectors::kCounterNetSent, collectors::kCounterNetBandwidth});
  return out;
}

ProcessItemData ToItemData(const CKesProcessItem& item) {
  ProcessItemData d;
  d.processId = item.processId;
  d.parentProcessId = item.parentProcessId;
  d.owner = item.owner;
  d.sessionId = item.sessionId;
  d.name = item.name;
  d.imagePath = item.imagePath;
  d.arguments = item.arguments;
  d.windowTitles = item.windowTitles;
  d.companyName = item.companyName;
  d.fileDescription = item.fileDescription;
  d.fileVersion = item.fileVersion;
  d.productName = item.productName;
  d.productVersion = item.productVersion;
  d.creationTime = item.creationTime;
  d.priority = item.priority;
  d.cpuPercent = item.cpuPercent;
  d.cpuTime = item.cpuTime;
  d.handleCount = item.handleCount;
  d.ioReadKB = item.ioReadKB;
  d.ioWrittenKB = item.ioWrittenKB;
  d.gdiObjects = item.gdiObjects;
  d.userObjects = item.userObjects;
  d.pageFaults = item.pageFaults;
  d.workingSetKB = item.workingSetKB;
  d.threadCount = item.threadCount;
  d.iconIndex = item.iconIndex;
  return d;
}

std::vector<PROCITEM> ParseWindowList(const std::vector<std::u16string>& answers) {
  std::vector<PROCITEM> out;
  for (const std::u16string& answer : answers) {
    const std::size_t first = answer.find(u'|');
    if (first == std::u16string::npos) continue;
    const std::size_t second = answer.find(u'|', first + 1);
    if (second == std::u16string::npos) continue;
    const std::u16string_view id = std::u16string_view(answer).substr(first + 1, second - first - 1);
    std::uint64_t pid = 0;
    bool digits = !id.empty() && id.size() <= 10;
    for (char16_t c : id) {
      if (c < u'0' || c > u'9') digits = false;
      else pid = pid * 10 + static_cast<std::uint64_t>(c - u'0');
    }
    std::u16string title = answer.substr(second + 1);
    if (!digits || pid == 0 || pid > 0xFFFFFFFFu || title.empty()) continue;
    out.push_back({static_cast<DWORD>(pid), 0, std::move(title)});
  }
  return out;
}

CKesProcessTree::CKesProcessTree(machine::Machine computer, std::shared_ptr<MonitorPriority> priority)
    : computer_(computer), priority_(std::move(priority)), counters_(std::move(computer)) {}

CKesProcessTree::~CKesProcessTree() {
  // A connection that ends while monitoring no longer holds the agent at HIGH.
  Clear(true);
}

HRESULT CKesProcessTree::Enumerate(bool light, std::vector<CKesProcessItem>& out,
                                   std::vector<processes::ProcessRecord>& records) {
  out.clear();
  if (const DWORD rc = processes::Processes(computer_).list(records)) return FromWin32(rc);
  std::erase_if(records, [](const processes::ProcessRecord& r) { return r.pid == 0; });
  records.insert(records.begin(), processes::ProcessRecord());
  out.resize(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) out[i].ReadFromSnapshotEntry(computer_, records[i], light);
  return S_OK;
}

void CKesProcessTree::Rebuild() {
  byId_.clear();
  for (const auto& item : items_) byId_.emplace(item->processId, item.get());
}

HRESULT CKesProcessTree::TakeSnapshot(const std::vector<PROCITEM>* windows, bool light) {
  Clear(false);
  light_ = light;
  SYSCOUNTER_VALUES ignored;
  std::thread sampler([this, &ignored] { counters_.GetCounters(ignored); });
  std::vector<CKesProcessItem> read;
  std::vector<processes::ProcessRecord> records;
  const HRESULT hr = Enumerate(false, read, records);
  if (hr == S_OK) {
    AttachWindowTitles(read, windows);
    for (CKesProcessItem& item : read) items_.push_back(std::make_unique<CKesProcessItem>(std::move(item)));
    Rebuild();
  }
  sampler.join();
  return hr;
}

HRESULT CKesProcessTree::Refresh(const std::vector<PROCITEM>* windows) {
  added_.clear();
  ended_.clear();
  changed_.clear();
  counters_.SampleCounters();
  std::vector<CKesProcessItem> fresh;
  std::vector<processes::ProcessRecord> records;
  if (const HRESULT hr = Enumerate(true, fresh, records)) return hr;
  AttachWindowTitles(fresh, windows);

  std::unordered_map<DWORD, const CKesProcessItem*> freshById;
  freshById.reserve(fresh.size());
  for (const CKesProcessItem& item : fresh) freshById.emplace(item.processId, &item);
  std::erase_if(items_, [&](const std::unique_ptr<CKesProcessItem>& item) {
    const auto it = freshById.find(item->processId);
    if (it != freshById.end() && item->IsSameProcess(*it->second)) return false;
    ended_.push_back(item->processId);
    byId_.erase(item->processId);
    return true;
  });
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    CKesProcessItem& item = fresh[i];
    const auto it = byId_.find(item.processId);
    if (it != byId_.end() && it->second->IsSameProcess(item)) {
      std::vector<GP_DELTA> deltas;
      ComputeDelta(*it->second, item, deltas);
      if (!deltas.empty()) changed_.push_back({item.processId, std::move(deltas)});
      continue;
    }
    // A new process gets its owner, session and priority class from the same reading.
    const std::u16string titles = item.windowTitles;
    item.ReadFromSnapshotEntry(computer_, records[i], false);
    item.windowTitles = titles;
    if (item.processId != 0) item.priority = records[i].priority;
    items_.push_back(std::make_unique<CKesProcessItem>(std::move(item)));
    byId_[items_.back()->processId] = items_.back().get();
    added_.push_back(items_.back().get());
  }
  return S_OK;
}

std::vector<std::uint8_t> CKesProcessTree::SerializeSnapshot(bool deltas) const {
  ArchiveWriter out;
  std::vector<std::vector<std::uint8_t>> blobs;
  if (deltas) {
    blobs.reserve(added_.size());
    for (const CKesProcessItem* item : added_) blobs.push_back(SerializeProcessItem(ToItemData(*item), light_));
    WriteRefreshBlob(out, FormatCounters(counters_.Values(), true, 0xFFFFFFFFu), blobs, ended_, changed_);
  } else {
    blobs.reserve(items_.size());
    for (const auto& item : items_) blobs.push_back(SerializeProcessItem(ToItemData(*item), light_));
    WriteSnapshotBlob(out, FormatCounters(counters_.Values(), false, 0xFFFFFFFFu), blobs, {});
  }
  return std::move(out.Data());
}

void CKesProcessTree::Clear(bool restorePriority) {
  counters_.Clear();
  items_.clear();
  byId_.clear();
  added_.clear();
  ended_.clear();
  changed_.clear();
  if (restorePriority && raised_) {
    raised_ = false;
    if (priority_) priority_->Restore();
  }
}

void CKesProcessTree::RaiseAgentPriority() {
  if (raised_ || !priority_) return;
  raised_ = true;
  priority_->Raise();
}

}  // namespace kes::agent::operations
