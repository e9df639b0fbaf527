#include "outside/kescmn/taskmanagermodel.h"

#include <QJsonArray>

#include <algorithm>
#include <unordered_map>

#include "platform/text/qstring.h"

namespace {

using kes::agent::KesCSFrame;
using kes::agent::ProcessItemData;

// Command ids (named apart from the table's columns).
constexpr std::int32_t kCmdSnapshot = 6, kCmdRefresh = 8, kCmdEndMonitoring = 9, kCmdTerminate = 10, kCmdPriority = 11;
// A blob whose size item and bytes disagree, or that does not decode.
constexpr HRESULT kBadBlob = static_cast<HRESULT>(0x8007000Du);

using kes::text::toQString;

QString CpuTimeText(std::uint64_t hundredNs) {
  const std::uint64_t seconds = hundredNs / 10000000u;
  return QStringLiteral("%1:%2:%3")
      .arg(seconds / 3600)
      .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

CKesTaskManagerModel::CKesTaskManagerModel(Kescmn::AgentToolTarget target, bool slowConnection, QObject* parent)
    : QAbstractTableModel(parent), link_(std::move(target)), slow_(slowConnection) {
  link_.SetTimeout(15000);
  timer_.setInterval(IntervalMs());
  connect(&timer_, &QTimer::timeout, this, [this] { Refresh(); });
}

CKesTaskManagerModel::~CKesTaskManagerModel() { Close(); }

HRESULT CKesTaskManagerModel::Fail(HRESULT code) {
  if (code != 0) {
    error_ = link_.ErrorText(code);
    if (!link_.IsConnected()) monitoring_ = false;
  }
  emit Changed();
  return code;
}

bool CKesTaskManagerModel::ReadBlob(const KesCSFrame& answer, std::vector<std::uint8_t>& blob) {
  if (answer.Items().size() != 2) return false;
  const auto announced = static_cast<std::uint32_t>(answer.GetDataInt(0));
  // The size item is checked against the bytes that came, never allocated as announced.
  if (announced != answer.GetDataBinary(1, nullptr, 0)) return false;
  blob.resize(announced);
  return answer.GetDataBinary(1, blob.data(), blob.size()) == announced;
}

HRESULT CKesTaskManagerModel::Open() {
  closed_ = false;
  const HRESULT result = Snapshot();
  timer_.start();
  return result;
}

HRESULT CKesTaskManagerModel::Snapshot() {
  KesCSFrame request, answer;
  request.ID = kCmdSnapshot;
  request.AddDataUInt(slow_ ? 1 : 0);
  if (const HRESULT sent = link_.Call(request, answer)) return Fail(sent);
  if (answer.resultCode != 0) return Fail(static_cast<HRESULT>(answer.resultCode));
  std::vector<std::uint8_t> blob;
  kes::agent::ProcessSnapshotBlob snapshot;
  if (!ReadBlob(answer, blob) || !kes::agent::ReadSnapshotBlob(blob.data(), blob.size(), snapshot)) {
    // A blob that does not read leaves the connection's tree in an unknown state: start again.
    link_.Disconnect();
    return Fail(kBadBlob);
  }
  beginResetModel();
  rows_ = std::move(snapshot.items);
  Sort();
  endResetModel();
  kes::agent::CountersText counters;
  if (kes::agent::ParseCountersText(snapshot.counters, false, counters)) counters_ = counters;
  monitoring_ = true;
  ++refreshes_;
  listedAt_ = QTime::currentTime();
  error_.clear();
  emit Changed();
  return 0;
}

HRESULT CKesTaskManagerModel::Refresh() {
  if (closed_) return 0;
  if (!monitoring_) return Snapshot();
  KesCSFrame request, answer;
  request.ID = kCmdRefresh;
  if (const HRESULT sent = link_.Call(request, answer)) return Fail(sent);
  if (answer.resultCode != 0) return Fail(static_cast<HRESULT>(answer.resultCode));
  std::vector<std::uint8_t> blob;
  kes::agent::ProcessRefreshBlob refresh;
  if (!ReadBlob(answer, blob) || !kes::agent::ReadRefreshBlob(blob.data(), blob.size(), refresh)) {
    link_.Disconnect();
    monitoring_ = false;
    return Fail(kBadBlob);
  }
  // Merged into a copy first, so a delta that does not read leaves the table as it was.
  std::vector<ProcessItemData> merged = rows_;
  std::unordered_map<std::uint32_t, std::size_t> at;
  for (std::size_t i = 0; i < merged.size(); ++i) at[merged[i].processId] = i;
  for (const auto& changes : refresh.changed) {
    const auto found = at.find(changes.processId);
    if (found == at.end()) continue;
    for (const auto& delta : changes.deltas)
      if (!kes::agent::ApplyProcessDelta(merged[found->second], delta)) {
        link_.Disconnect();
        monitoring_ = false;
        return Fail(kBadBlob);
      }
  }
  if (!refresh.ended.empty()) {
    const std::unordered_map<std::uint32_t, bool> ended = [&] {
      std::unordered_map<std::uint32_t, bool> out;
      for (std::uint32_t pid : refresh.ended) out[pid] = true;
      return out;
    }();
    std::erase_if(merged, [&](const ProcessItemData& p) { return ended.count(p.processId) != 0; });
  }
  for (auto& item : refresh.added) {
    std::erase_if(merged, [&](const ProcessItemData& p) { return p.processId == item.processId; });
    merged.push_back(std::move(item));
  }
  beginResetModel();
  rows_ = std::move(merged);
  Sort();
  endResetModel();
  kes::agent::CountersText counters;
  if (kes::agent::ParseCountersText(refresh.counters, true, counters)) {
    // The compact form leaves out the totals of memory, and all of it when nothing changed; keep what the
    // snapshot gave.
    if (!counters.hasMemory && counters_.hasMemory) {
      counters.hasMemory = true;
      counters.availPhysKB = counters_.availPhysKB;
      counters.availCommitKB = counters_.availCommitKB;
    }
    if (counters.hasMemory && counters.totalPhysKB == 0) {
      counters.totalPhysKB = counters_.totalPhysKB;
      counters.commitLimitKB = counters_.commitLimitKB;
    }
    counters_ = counters;
  }
  ++refreshes_;
  listedAt_ = QTime::currentTime();
  error_.clear();
  emit Changed();
  return 0;
}

void CKesTaskManagerModel::Close() {
  timer_.stop();
  if (closed_) return;
  closed_ = true;
  if (monitoring_ && link_.IsConnected()) {
    KesCSFrame request, answer;
    request.ID = kCmdEndMonitoring;
    link_.Call(request, answer);
    if (link_.Client()) link_.Client()->Close();
  }
  monitoring_ = false;
  link_.Disconnect();
}

HRESULT CKesTaskManagerModel::Simple(std::int32_t id, std::uint32_t pid, std::uint32_t value) {
  KesCSFrame request, answer;
  request.ID = id;
  request.AddDataUInt(pid);
  request.AddDataUInt(value);
  if (const HRESULT sent = link_.Call(request, answer)) return Fail(sent);
  if (answer.resultCode != 0) return Fail(static_cast<HRESULT>(answer.resultCode));
  error_.clear();
  return Refresh();
}

HRESULT CKesTaskManagerModel::EndProcess(std::uint32_t pid, bool withDescendants) {
  return Simple(kCmdTerminate, pid, withDescendants ? 1 : 0);
}

HRESULT CKesTaskManagerModel::SetPriority(std::uint32_t pid, std::uint32_t priorityClass) {
  const HRESULT result = Simple(kCmdPriority, pid, priorityClass);
  // The refresh reports base priorities, which need not move with the class: show the class set.
  const int row = RowOfPid(pid);
  if (result == 0 && row >= 0) {
    rows_[static_cast<std::size_t>(row)].priority = priorityClass;
    emit dataChanged(index(row, kPriority), index(row, kPriority));
  }
  return result;
}

const ProcessItemData* CKesTaskManagerModel::Find(std::uint32_t pid) const {
  const int row = RowOfPid(pid);
  return row < 0 ? nullptr : &rows_[static_cast<std::size_t>(row)];
}

int CKesTaskManagerModel::RowOfPid(std::uint32_t pid) const {
  for (std::size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].processId == pid) return static_cast<int>(i);
  return -1;
}

QString CKesTaskManagerModel::StatusText() const {
  // A list the agent no longer refreshes may show processes that are gone, the agent's own among them.
  if (!error_.isEmpty() && !link_.IsConnected() && !rows_.empty())
    return QStringLiteral("No answer from the agent: the %1 processes listed at %2 may have ended since")
        .arg(rows_.size())
        .arg(listedAt_.toString(QStringLiteral("HH:mm:ss")));
  QString text = QStringLiteral("%1 processes").arg(rows_.size());
  // The listed processes' own threads and handles: the computer's totals count what the list does not show.
  std::uint64_t threads = 0, handles = 0;
  for (const ProcessItemData& row : rows_) {
    threads += row.threadCount;
    handles += row.handleCount;
  }
  if (!rows_.empty()) text += QStringLiteral(", %1 threads, %2 handles").arg(threads).arg(handles);
  if (counters_.hasMemory && counters_.totalPhysKB)
    text += QStringLiteral(", memory %1 MB free of %2 MB").arg(counters_.availPhysKB / 1024).arg(counters_.totalPhysKB / 1024);
  return text;
}

void CKesTaskManagerModel::GetTargetFocus(QString& host, QString& secondPart) const {
  host = link_.Target().host;
  secondPart.clear();
}

QString CKesTaskManagerModel::PriorityName(std::uint32_t priority) {
  // A snapshot gives the base priority, a new process and a change its class.
  switch (priority) {
    case 4: case 64: return QStringLiteral("Low");
    case 6: case 16384: return QStringLiteral("Below normal");
    case 8: case 32: return QStringLiteral("Normal");
    case 10: case 32768: return QStringLiteral("Above normal");
    case 13: case 128: return QStringLiteral("High");
    case 24: case 256: return QStringLiteral("Realtime");
    case 0xFFFFFFFFu: return QString();
    default: return QString::number(priority);
  }
}

QJsonObject CKesTaskManagerModel::ToJson() const {
  QJsonArray processes;
  for (const ProcessItemData& p : rows_)
    processes.append(QJsonObject{{"pid", static_cast<qint64>(p.processId)},
                                 {"parent", static_cast<qint64>(p.parentProcessId)},
                                 {"name", toQString(p.name)},
                                 {"cpu", static_cast<qint64>(p.cpuPercent)},
                                 {"memory", static_cast<qint64>(p.workingSetKB)},
                                 {"priority", static_cast<qint64>(p.priority)},
                                 {"title", toQString(p.windowTitles)},
                                 {"owner", toQString(p.owner)}});
  const QString state = closed_ ? QStringLiteral("closed") : monitoring_ ? QStringLiteral("monitoring") : QStringLiteral("idle");
  return QJsonObject{{"host", link_.Target().host},
                     {"state", state},
                     {"error", error_},
                     {"processes", processes},
                     {"selected", selected_ == kNoPid ? qint64{-1} : static_cast<qint64>(selected_)},
                     {"refreshes", refreshes_},
                     {"interval", IntervalMs()},
                     {"foreground", foreground_}};
}

int CKesTaskManagerModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int CKesTaskManagerModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumnCount; }

QVariant CKesTaskManagerModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const ProcessItemData& p = rows_[static_cast<std::size_t>(index.row())];
  if (role == Qt::TextAlignmentRole && index.column() != kName && index.column() != kOwner && index.column() != kTitle &&
      index.column() != kPriority)
    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  if (role != Qt::DisplayRole) return {};
  switch (index.column()) {
    case kName: return toQString(p.name);
    case kPid: return static_cast<qint64>(p.processId);
    case kCpu: return static_cast<qint64>(p.cpuPercent);
    case kCpuTime: return CpuTimeText(p.cpuTime);
    case kMemory: return QStringLiteral("%1 K").arg(p.workingSetKB);
    case kPriority: return PriorityName(p.priority);
    case kOwner: return toQString(p.owner);
    case kTitle: return toQString(p.windowTitles);
    default: return {};
  }
}

QVariant CKesTaskManagerModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const char* const kNames[kColumnCount] = {"Image", "PID", "CPU", "CPU time", "Memory", "Priority", "User", "Window title"};
  return section >= 0 && section < kColumnCount ? QString::fromLatin1(kNames[section]) : QVariant();
}

void CKesTaskManagerModel::sort(int column, Qt::SortOrder order) {
  if (column < 0 || column >= kColumnCount) return;
  sortColumn_ = column;
  sortOrder_ = order;
  beginResetModel();
  Sort();
  endResetModel();
  emit Changed();
}

void CKesTaskManagerModel::Sort() {
  auto key = [this](const ProcessItemData& a, const ProcessItemData& b) -> int {
    auto cmp = [](auto x, auto y) { return x < y ? -1 : y < x ? 1 : 0; };
    switch (sortColumn_) {
      case kName: return toQString(a.name).compare(toQString(b.name), Qt::CaseInsensitive);
      case kCpu: return cmp(a.cpuPercent, b.cpuPercent);
      case kCpuTime: return cmp(a.cpuTime, b.cpuTime);
      case kMemory: return cmp(a.workingSetKB, b.workingSetKB);
      case kPriority: return cmp(a.priority, b.priority);
      case kOwner: return toQString(a.owner).compare(toQString(b.owner), Qt::CaseInsensitive);
      case kTitle: return toQString(a.windowTitles).compare(toQString(b.windowTitles), Qt::CaseInsensitive);
      default: return 0;
    }
  };
  // Ties fall back to the process id, so the order is the same from one refresh to the next.
  std::stable_sort(rows_.begin(), rows_.end(), [&](const ProcessItemData& a, const ProcessItemData& b) {
    int c = key(a, b);
    if (c == 0) c = a.processId < b.processId ? -1 : a.processId > b.processId ? 1 : 0;
    return sortOrder_ == Qt::AscendingOrder ? c < 0 : c > 0;
  });
}
