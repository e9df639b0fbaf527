// The main job as kesconsole runs it: the demo's inventory definition over a make-network network, the
// library started and its central services connected, the run record and HTML report written, and the
// inventory queue drained by the library's shutdown. Shared by the main job's bench and its record test.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "demo/network.h"
#include "platform/text/utf.h"
#include "scopeaction/engine/scopeaction.h"
#include "scopeaction/scopewright/scopewright.h"

namespace kes::mainjob {

inline constexpr char kDefinition[] = "Demo Inventory.ksa";

// The computers the definition reaches: those of the workstation and laptop containers.
inline std::vector<std::string> Reached(const kes::demo::Network& network) {
  std::vector<std::string> names;
  for (const kes::demo::NetworkComputer& computer : network.computers)
    if (computer.dn.find(",OU=Workstations,") != std::string::npos || computer.dn.find(",OU=Laptops,") != std::string::npos)
      names.push_back(computer.name);
  return names;
}

// Where a job's wall time went: starting the library and connecting the central services, the run (nodes,
// run record, HTML report), saving the definition, and the shutdown that drains the inventory queue.
struct Phases {
  double connect = 0, run = 0, save = 0, shutdown = 0;
};

inline double SecondsSince(std::chrono::steady_clock::time_point& mark) {
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now - mark).count();
  mark = now;
  return seconds;
}

// Runs the definition, placed in the admin's C:\Demo, with up to maxNodes nodes at once; the number of
// nodes run. False when the run did not complete.
inline bool RunJob(const std::filesystem::path& root, const std::string& admin, DWORD maxNodes, DWORD& nodes,
                   Phases& phases) {
  auto mark = std::chrono::steady_clock::now();
  const std::filesystem::path definition = root / "hosts" / admin / "drive_c" / "Demo" / kDefinition;
  ScopewrightLibrary library;
  library.Start([](UINT, const std::string&) {});
  if (!library.ConnectCentralServices().IsSuccess()) return false;
  phases.connect = SecondsSince(mark);
  bool ran = false;
  {
    KesScopeAction action;
    const std::u16string path = u"C:\\Demo\\" + kes::text::toUtf16(kDefinition);
    if (action.LoadReportObject(path.c_str(), 1, 1, 0) != 0 || !std::filesystem::exists(definition)) return false;
    action.setSAO_DefinitionFilePath(path.c_str());
    KSAS_STATUSINFO block;
    if (action.Execute(maxNodes, 0, 0, 0, 0, &block, nullptr, 0, 0, KSAS_NORMAL) == 0) {
      DWORD code = 259;
      while (action.GetExecutionExitCode(&code) && code == 259) {
        if (block.hUpdateEvent && block.hUpdateEvent.isSet()) block.hUpdateEvent.reset();
        // Often enough to end the clock on time, seldom enough to cost nothing beside the job.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      nodes = block.dwNodeCountTotal.load();
      phases.run = SecondsSince(mark);
      ran = code == 0 && action.SaveReportObject() == 0;
      phases.save = SecondsSince(mark);
    }
    action.ReleaseStatus(&block);
  }
  library.Shutdown();  // the inventory service writes what it still has queued before it goes
  phases.shutdown = SecondsSince(mark);
  return ran;
}

}  // namespace kes::mainjob
