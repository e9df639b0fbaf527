// The agent's process monitor: CKesProcessTree keeps one connection's snapshot of the served computer's
// processes (command 6), answers each refresh (command 8) with the new processes, the ended ids and the
// changed values as GP_DELTA lists, and samples the system counters that go with them (command 94 uses
// one for its counters alone). MonitorPriority keeps the agent's priority class in its own row of the
// process table: REALTIME while a snapshot is taken, HIGH while any monitor runs, NORMAL after the last.
// A tree belongs to one connection's thread; MonitorPriority is shared by all and thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/protocol/processblob.h"
#include "collectors/counters.h"
#include "collectors/processes.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::agent::operations {

using collectors::CKesProcessItem;
using collectors::PROCITEM;
using collectors::SYSCOUNTER_VALUES;

class MonitorPriority {
 public:
  // agentPid: the process whose row holds the class (the agent's own).
  MonitorPriority(machine::Machine computer, DWORD agentPid);
  void BeginSnapshot();
  void EndSnapshot();
  // One more or one fewer running monitor.
  void Raise();
  void Restore();
  DWORD Monitors() const;
  // The class last written to the row (0 before any).
  DWORD Current() const;

 private:
  void Apply();  // under lock_
  machine::Machine computer_;
  DWORD pid_;
  mutable std::mutex lock_;
  int snapshots_ = 0, monitors_ = 0;
  DWORD written_ = 0;
  bool registered_ = false;
};

// The changes of a newer reading of the same process, taken over into `own`, in the order the refresh
// lists them.
void ComputeDelta(CKesProcessItem& own, const CKesProcessItem& newer, std::vector<GP_DELTA>& out);

// The counters text: compact for refresh blobs, full for snapshots and command 94.
std::u16string FormatCounters(const SYSCOUNTER_VALUES& values, bool compact, DWORD flags);

// The item's blob fields.
ProcessItemData ToItemData(const CKesProcessItem& item);

// The window-list answers of the session helpers ("x|pid|title") as PROCITEM entries: id 0 and empty
// titles are left out.
std::vector<PROCITEM> ParseWindowList(const std::vector<std::u16string>& answers);

class CKesProcessTree {
 public:
  CKesProcessTree(machine::Machine computer, std::shared_ptr<MonitorPriority> priority);
  // Clears without restoring the priority, except the count of running monitors, which it gives back.
  ~CKesProcessTree();
  CKesProcessTree(const CKesProcessTree&) = delete;
  CKesProcessTree& operator=(const CKesProcessTree&) = delete;

  // HRESULT-style codes: 0 or 0x80070000 | Win32 code. The counters are sampled on a thread of their own
  // meanwhile.
  HRESULT TakeSnapshot(const std::vector<PROCITEM>* windows, bool light);
  HRESULT Refresh(const std::vector<PROCITEM>* windows);
  // The blob of the last snapshot (deltas false) or refresh (deltas true).
  std::vector<std::uint8_t> SerializeSnapshot(bool deltas) const;
  // Drops counters, items and deltas; with restorePriority gives back this tree's raised priority.
  void Clear(bool restorePriority);
  void RaiseAgentPriority();
  HRESULT GetCounters(SYSCOUNTER_VALUES& out) { return counters_.GetCounters(out); }
  const collectors::SystemCounterSampler& Counters() const { return counters_; }

  const std::vector<std::unique_ptr<CKesProcessItem>>& Items() const { return items_; }
  const std::vector<std::uint32_t>& Ended() const { return ended_; }

 private:
  // The listing, the idle process first.
  HRESULT List();
  void Rebuild();

  machine::Machine computer_;
  std::shared_ptr<MonitorPriority> priority_;
  collectors::SystemCounterSampler counters_;
  std::vector<std::unique_ptr<CKesProcessItem>> items_;
  struct Entry {
    CKesProcessItem* item = nullptr;
    std::uint64_t seen = 0;  // the refresh that last found it
  };
  std::unordered_map<DWORD, Entry> byId_;
  // Kept between refreshes so that their buffers are reused.
  std::vector<processes::ProcessRecord> records_;
  CKesProcessItem reading_;
  std::unordered_map<DWORD, std::u16string> titles_;
  std::uint64_t refreshes_ = 0;
  std::vector<CKesProcessItem*> added_;
  std::vector<std::uint32_t> ended_;
  std::vector<ProcessChanges> changed_;
  // The snapshot's icon list and which lower-case image name shows which of its icons.
  std::vector<ProcessIcon> icons_;
  std::unordered_map<std::u16string, std::int32_t> iconIndex_;
  bool light_ = false;
  bool raised_ = false;
};

}  // namespace kes::agent::operations
