#include "agent/operations/processtree.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "collectors/accounts.h"
#include "collectors/files.h"
#include "platform/processes/processes.h"
#include "platform/text/utf.h"
#include "platform/text/format.h"

namespace kes::agent::operations {
namespace {

constexpr char16_t kWindowSeparator[] = u"<wndt>";
// Marks an item whose id a new process took during a refresh; no process has this id.
constexpr DWORD kReplaced = 0xFFFFFFFFu;

HRESULT FromWin32(DWORD code) { return code ? HRESULT_FROM_WIN32(code) : S_OK; }

// The image file's version strings (its file facts; none for a Linux program), except for the one program
// that never gets them.
void AddVersionStrings(const machine::Machine& computer, CKesProcessItem& item) {
  if (item.imagePath.empty() || text::toLower(item.imagePath).find(u"tmbmsrv.exe") != std::u16string::npos) return;
  collectors::FileVersionStrings strings;
  if (collectors::ReadFileVersionStrings(computer, item.imagePath, strings) != 0) return;
  item.companyName = std::move(strings.company);
  item.productName = std::move(strings.product);
  item.fileDescription = std::move(strings.description);
  item.productVersion = std::move(strings.productVersion);
  item.fileVersion = std::move(strings.fileVersion);
}

std::u16string Number(DWORD value) { return text::formatW(u"%u", value); }

ProcessIcon ToProcessIcon(const shell::IconImage& image) {
  return {{image.color.info, image.color.bits}, {image.mask.info, image.mask.bits}};
}

// The entry of the list showing the same picture, or -1.
std::int32_t FindIcon(const std::vector<ProcessIcon>& icons, const shell::IconImage& image) {
  for (std::size_t i = 0; i < icons.size(); ++i)
    if (icons[i].color.info == image.color.info && icons[i].color.bits == image.color.bits &&
        icons[i].mask.info == image.mask.info && icons[i].mask.bits == image.mask.bits)
      return static_cast<std::int32_t>(i);
  return -1;
}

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

// SeDebugPrivilege stays enabled in the agent's token while any tree lives.
std::mutex debugLock;
int debugHolders = 0;

void HoldDebugPrivilege(bool hold) {
  std::lock_guard guard(debugLock);
  debugHolders += hold ? 1 : -1;
  if ((hold && debugHolders == 1) || (!hold && debugHolders == 0))
    collectors::EnableProcessPrivilege(u"SeDebugPrivilege", hold);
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
  if (item.icon) {
    d.hasIcon = true;
    d.icon = ToProcessIcon(*item.icon);
  }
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
    : computer_(computer), priority_(std::move(priority)), counters_(std::move(computer)) {
  HoldDebugPrivilege(true);
}

CKesProcessTree::~CKesProcessTree() {
  // A connection that ends while monitoring no longer holds the agent at HIGH.
  Clear(true);
  HoldDebugPrivilege(false);
}

HRESULT CKesProcessTree::List() {
  if (const DWORD rc = processes::Processes(computer_).list(records_)) return FromWin32(rc);
  std::erase_if(records_, [](const processes::ProcessRecord& r) { return r.pid == 0; });
  records_.insert(records_.begin(), processes::ProcessRecord());
  return S_OK;
}

void CKesProcessTree::Rebuild() {
  byId_.clear();
  for (const auto& item : items_) byId_[item->processId] = {item.get(), refreshes_};
}

HRESULT CKesProcessTree::TakeSnapshot(const std::vector<PROCITEM>* windows, bool light) {
  Clear(false);
  light_ = light;
  SYSCOUNTER_VALUES ignored;
  std::thread sampler([this, &ignored] { counters_.GetCounters(ignored); });
  const HRESULT hr = List();
  if (hr == S_OK) {
    std::vector<CKesProcessItem> read(records_.size());
    // Every process of one image shows its icon: the file is read once.
    std::unordered_map<std::u16string, std::shared_ptr<const shell::IconImage>> iconOfImage;
    for (std::size_t i = 0; i < records_.size(); ++i) {
      read[i].ReadFromSnapshotEntry(computer_, records_[i], false);
      AddVersionStrings(computer_, read[i]);
      if (light || read[i].imagePath.empty()) continue;
      const std::u16string image = text::toLower(read[i].imagePath);
      auto known = iconOfImage.find(image);
      if (known == iconOfImage.end())
        known = iconOfImage.emplace(image, collectors::ReadProgramIcon(computer_, read[i].imagePath)).first;
      read[i].icon = known->second;
    }
    // The list holds each picture once (programs of one desktop share theirs); the items point into it.
    for (CKesProcessItem& item : read) {
      const std::u16string key = text::toLower(item.name);
      auto mapped = iconIndex_.find(key);
      if (mapped == iconIndex_.end() && item.icon) {
        std::int32_t index = FindIcon(icons_, *item.icon);
        if (index < 0) {
          index = static_cast<std::int32_t>(icons_.size());
          icons_.push_back(ToProcessIcon(*item.icon));
        }
        mapped = iconIndex_.emplace(key, index).first;
      }
      item.icon.reset();
      item.iconIndex = mapped == iconIndex_.end() ? -1 : mapped->second;
    }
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
  if (const HRESULT hr = List()) return hr;
  const std::uint64_t now = ++refreshes_;
  titles_.clear();
  if (windows)
    for (const PROCITEM& window : *windows) (titles_[window.processId] += window.text) += kWindowSeparator;

  // One reading at a time: most processes only give deltas, so no item is made for them.
  bool replaced = false;
  for (const processes::ProcessRecord& record : records_) {
    reading_.ReadFromSnapshotEntry(computer_, record, true);
    if (const auto titles = titles_.find(record.pid); titles != titles_.end()) reading_.windowTitles = titles->second;
    auto known = byId_.find(record.pid);
    if (known != byId_.end() && known->second.item->IsSameProcess(reading_)) {
      known->second.seen = now;
      std::vector<GP_DELTA> deltas;
      ComputeDelta(*known->second.item, reading_, deltas);
      if (!deltas.empty()) changed_.push_back({record.pid, std::move(deltas)});
      continue;
    }
    // A reused id with another image: the old process has ended.
    if (known != byId_.end()) {
      ended_.push_back(record.pid);
      known->second.item->processId = kReplaced;
      replaced = true;
    }
    // A new process gets its owner, session and priority class from the same reading.
    auto item = std::make_unique<CKesProcessItem>();
    item->ReadFromSnapshotEntry(computer_, record, false);
    AddVersionStrings(computer_, *item);
    if (!light_) {
      // A program the snapshot's list already shows points there; any other brings its icon along.
      if (const auto mapped = iconIndex_.find(text::toLower(item->name)); mapped != iconIndex_.end())
        item->iconIndex = mapped->second;
      else
        item->icon = collectors::ReadProgramIcon(computer_, item->imagePath);
    }
    item->windowTitles = reading_.windowTitles;
    if (item->processId != 0) item->priority = record.priority;
    byId_[record.pid] = {item.get(), now};
    added_.push_back(item.get());
    items_.push_back(std::move(item));
  }
  std::erase_if(items_, [&](const std::unique_ptr<CKesProcessItem>& item) {
    if (replaced && item->processId == kReplaced) return true;
    const auto entry = byId_.find(item->processId);
    if (entry == byId_.end()) return true;
    if (entry->second.seen == now) return false;
    ended_.push_back(item->processId);
    byId_.erase(entry);
    return true;
  });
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
    WriteSnapshotBlob(out, FormatCounters(counters_.Values(), false, 0xFFFFFFFFu), blobs,
                      light_ ? std::vector<ProcessIcon>() : icons_);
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
  icons_.clear();
  iconIndex_.clear();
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
