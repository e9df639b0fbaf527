// Commands 5, 6, 8, 9, 10, 11 and 94.
#include <optional>

#include "agent/operations/monitorhandlers.h"
#include "collectors/processes.h"
#include "platform/text/format.h"

namespace kes::agent::operations {
namespace {

using Context = MonitorDispatcher::Context;
using host::CommandRow;

constexpr DWORD kNoBlob = 1627;

// The trees of one connection: one for the monitor (6, 8, 9), one for the counters alone (94).
struct MonitorTree {
  MonitorTree(const machine::Machine& computer, std::shared_ptr<MonitorPriority> priority)
      : tree(computer, std::move(priority)) {}
  CKesProcessTree tree;
};
struct CountersTree {
  explicit CountersTree(const machine::Machine& computer) : tree(computer, nullptr) {}
  CKesProcessTree tree;
};

constexpr CommandRow HelperRow(std::uint16_t id, bool wait) {
  CommandRow row;
  row.first = row.last = id;
  row.route = host::Route::AllSessions;
  row.helper = host::HelperKind::System;
  row.allSessionsWait = wait;
  row.answer = host::AnswerForm::Helper;
  return row;
}

// What every session's helper sees of windows; none when no helper could be asked.
std::optional<std::vector<PROCITEM>> AskWindowList(MonitorDispatcher& dispatcher, const KesCSFrame& request,
                                                   Context& context) {
  KesCSFrame ask;
  ask.version = request.version;
  ask.session = request.session;
  ask.ID = kWindowListRequest;
  if (!dispatcher.Forward(ask, context, HelperRow(kWindowListRequest, true)) || ask.frameType != 1)
    return std::nullopt;
  std::vector<std::u16string> answers;
  for (const auto& item : ask.Items()) answers.push_back(item.value);
  return ParseWindowList(answers);
}

DWORD AnswerBlob(KesCSFrame& frame, const std::vector<std::uint8_t>& blob) {
  frame.RemoveAllData();
  if (blob.empty()) return kNoBlob;
  frame.AddDataUInt(static_cast<std::uint32_t>(blob.size()));
  frame.AddDataBinary(blob.data(), blob.size());
  return 0;
}

DWORD Low16(HRESULT hr) { return static_cast<DWORD>(hr) & 0xFFFF; }

}  // namespace

std::shared_ptr<MonitorPriority> RegisterProcessHandlers(MonitorDispatcher& dispatcher, const machine::Machine& computer,
                                                         DWORD agentPid) {
  auto priority = std::make_shared<MonitorPriority>(computer, agentPid);

  dispatcher.Register("ListProcesses", [computer](KesCSFrame& frame, Context&) -> DWORD {
    std::vector<std::u16string> lines;
    const DWORD rc = collectors::ListProcessNamesAndIds(computer, lines);
    frame.RemoveAllData();
    for (const std::u16string& line : lines) frame.AddDataString(line);
    return rc;
  });

  dispatcher.Register("ProcessTreeSnapshot", [&dispatcher, computer, priority](KesCSFrame& frame, Context& context) -> DWORD {
    if (!context.state) return kNoBlob;
    const bool light = frame.GetDataInt(0) != 0;
    const auto windows = AskWindowList(dispatcher, frame, context);
    CKesProcessTree& tree = context.state->Get<MonitorTree>(computer, priority).tree;
    priority->BeginSnapshot();
    const HRESULT hr = tree.TakeSnapshot(windows ? &*windows : nullptr, light);
    std::vector<std::uint8_t> blob;
    if (hr == S_OK) blob = tree.SerializeSnapshot(false);
    priority->EndSnapshot();
    if (hr != S_OK) {
      frame.RemoveAllData();
      tree.Clear(true);
      return Low16(hr);
    }
    tree.RaiseAgentPriority();
    return AnswerBlob(frame, blob);
  });

  dispatcher.Register("ProcessTreeRefresh", [&dispatcher, computer, priority](KesCSFrame& frame, Context& context) -> DWORD {
    if (!context.state) return kNoBlob;
    const auto windows = AskWindowList(dispatcher, frame, context);
    CKesProcessTree& tree = context.state->Get<MonitorTree>(computer, priority).tree;
    if (const HRESULT hr = tree.Refresh(windows ? &*windows : nullptr)) {
      frame.RemoveAllData();
      return Low16(hr);
    }
    return AnswerBlob(frame, tree.SerializeSnapshot(true));
  });

  dispatcher.Register("EndProcessMonitoring", [&dispatcher](KesCSFrame& frame, Context& context) -> DWORD {
    KesCSFrame passOn;
    passOn.CopyFrom(frame);
    dispatcher.Forward(passOn, context, HelperRow(static_cast<std::uint16_t>(frame.ID), false));
    if (context.state)
      if (MonitorTree* monitor = context.state->Find<MonitorTree>()) monitor->tree.Clear(true);
    frame.RemoveAllData();
    return 0;
  });

  dispatcher.Register("GetPerformanceCounters", [computer](KesCSFrame& frame, Context& context) -> DWORD {
    const auto flags = static_cast<DWORD>(frame.GetDataInt(0));
    frame.RemoveAllData();
    std::optional<CountersTree> alone;
    CKesProcessTree& tree = context.state ? context.state->Get<CountersTree>(computer).tree : alone.emplace(computer).tree;
    SYSCOUNTER_VALUES values;
    const HRESULT hr = tree.GetCounters(values);
    if (hr >= 0) frame.AddDataString(FormatCounters(values, false, flags));
    return static_cast<DWORD>(hr);
  });

  dispatcher.Register("TerminateProcess", [computer](KesCSFrame& frame, Context&) -> DWORD {
    const auto pid = static_cast<DWORD>(frame.GetDataInt(0));
    const bool withChildren = frame.GetDataInt(1) != 0;
    frame.RemoveAllData();
    return collectors::KillProcess(computer, pid, withChildren);
  });

  dispatcher.Register("SetProcessPriority", [computer](KesCSFrame& frame, Context&) -> DWORD {
    const auto pid = static_cast<DWORD>(frame.GetDataInt(0));
    const auto priorityClass = static_cast<DWORD>(frame.GetDataInt(1));
    frame.RemoveAllData();
    return collectors::SetProcessPriority(computer, pid, priorityClass);
  });

  return priority;
}

}  // namespace kes::agent::operations
