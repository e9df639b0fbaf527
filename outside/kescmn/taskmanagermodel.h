// The task manager's model: one agent connection, the process table it keeps from the snapshot (6) and
// the refreshes (8, every second or every 5 s on a slow connection), the end of monitoring (9) when it
// closes, ending a process or its tree (10) and setting a priority (11). The table merges each refresh's
// new and ended processes and changed values, sorts by a column and keeps its selection on the process
// id. A failure shows its text, keeps the table, and the next refresh connects again. GUI thread only.
#pragma once

#include <QAbstractTableModel>
#include <QJsonObject>
#include <QTime>
#include <QTimer>

#include <cstdint>
#include <vector>

#include "agent/protocol/processblob.h"
#include "outside/kescmn/agenttool.h"

class CKesTaskManagerModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { kName, kPid, kCpu, kCpuTime, kMemory, kPriority, kOwner, kTitle, kColumnCount };

  CKesTaskManagerModel(Kescmn::AgentToolTarget target, bool slowConnection, QObject* parent = nullptr);
  ~CKesTaskManagerModel() override;

  // The snapshot, then the refreshes on the timer. 0 or the failure (also in Error()).
  HRESULT Open();
  // One refresh now (a snapshot again after a failure). 0 or the failure.
  HRESULT Refresh();
  // Stops the refreshes and sends the end of monitoring; the connection closes.
  void Close();
  // 10 and 11, then a refresh. 0 or the failure (the agent's answer code when it refused).
  HRESULT EndProcess(std::uint32_t pid, bool withDescendants);
  HRESULT SetPriority(std::uint32_t pid, std::uint32_t priorityClass);

  int IntervalMs() const { return slow_ ? 5000 : 1000; }
  bool Refreshing() const { return timer_.isActive(); }
  QString Error() const { return error_; }
  QString StatusText() const;
  const std::vector<kes::agent::ProcessItemData>& Processes() const { return rows_; }
  const kes::agent::ProcessItemData* Find(std::uint32_t pid) const;
  int RowOfPid(std::uint32_t pid) const;

  // The process chosen in the view, followed through sorts and refreshes; kNoPid for none.
  static constexpr std::uint32_t kNoPid = 0xFFFFFFFFu;
  void SetSelectedPid(std::uint32_t pid) { selected_ = pid; }
  std::uint32_t SelectedPid() const { return selected_; }

  void GetTargetFocus(QString& host, QString& secondPart) const;
  // Bringing the tool to the front is counted, so tests see it.
  void SetForegroundFocus() { ++foreground_; }
  int ForegroundCount() const { return foreground_; }

  // "host", "state" (idle, monitoring, closed), "error", "processes" ([{pid, parent, name, cpu, memory,
  // priority, title, owner}] in the table's order), "selected" (-1 for none), "refreshes", "interval",
  // "foreground".
  QJsonObject ToJson() const;
  // The name of a priority class or base priority ("Normal", "High" ...), else its number.
  static QString PriorityName(std::uint32_t priority);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

 signals:
  // Anything shown changed: the rows, the error or the status.
  void Changed();

 private:
  HRESULT Snapshot();
  HRESULT Fail(HRESULT code);
  HRESULT Simple(std::int32_t id, std::uint32_t pid, std::uint32_t value);
  void Sort();
  bool ReadBlob(const kes::agent::KesCSFrame& answer, std::vector<std::uint8_t>& blob);

  Kescmn::AgentToolLink link_;
  const bool slow_;
  QTimer timer_;
  std::vector<kes::agent::ProcessItemData> rows_;
  kes::agent::CountersText counters_;
  bool monitoring_ = false;  // the connection holds a snapshot
  bool closed_ = false;
  QString error_;
  std::uint32_t selected_ = kNoPid;
  int sortColumn_ = kName;
  Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
  int refreshes_ = 0;
  QTime listedAt_;  // when the list was last refreshed
  int foreground_ = 0;
};
