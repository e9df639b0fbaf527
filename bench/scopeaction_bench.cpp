// One scope action end to end over networks from the demo's generator: a container scope (the whole domain),
// a condition, three report properties and one execute action, run with up to 16 nodes; and the same reads
// and action through KesBase on one thread in a plain loop. Roots answer at once, or 10 ms later every time.
// The Operator and inventory services run as kesconsole has them, the inventory on the root's SQLite
// database and written before the clock stops. The network is made (and its stores prepared) outside the
// timing and removed afterwards; counters give the cost per computer.
#include <benchmark/benchmark.h>

#include <QString>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/centralservices.h"
#include "core/startup.h"
#include "database/connection.h"
#include "database/pool.h"
#include "database/provider.h"
#include "demo/network.h"
#include "bench/benchnetwork.h"
#include "bench/scopeaction_loop.h"
#include "scopeaction/engine/scopeaction.h"
#include "scopeaction/engine/tests/operatorsession.h"
#include "scopeaction/model/objectclass.h"
#include "scopeaction/objects/baseobject.h"
#include "scopeaction/objects/classes.h"
#include "scopeaction/objects/objectdef.h"
#include "services/inventory/inventoryservice.h"
#include "services/inventorystores/stores.h"
#include "platform/text/utf.h"

namespace {

using kes::bench::BenchNetwork;

class Library {
 public:
  Library() {
    startup_.Add(SAO_DescriptorsStep());
    startup_.Add(SAO_ScopeObjectsStep());
    startup_.Add(BenchComputerObjectsStep());
    startup_.Add({"inventory service", [] { Services::KCoS::Datastore::RegisterInventoryService(); },
                  [] { Services::KCoS::RegisterServiceFactory(Services::KCoS::ServiceKind::Inventory, nullptr); }});
    startup_.Add(Services::KCoS::Datastore::InventoryStoresStep());
    startup_.Start();
  }
  ~Library() { startup_.Shutdown(); }

 private:
  LibraryStartup startup_;
};

// The services a run calls, as kesconsole has them: the computer's rows are Operator requests (without the
// service every node fails at its condition), and what they collect goes to the inventory service on the
// network root's database. Ending the session writes what the inventory service still has queued.
class Session {
 public:
  explicit Session(const std::filesystem::path& root) {
    kes::testing::StartOperatorSession();
    KestravaDL::SetScriptFolder(QStringLiteral(KES_DBSCRIPTS_FOLDER));
    const KestravaDL::DBConnectionSettings settings(kes::text::toUtf16((root / "KestravaV8_DB.db").string()), u"", u"",
                                                    u"", static_cast<std::int32_t>(KestravaDL::DBProvider::Sqlite3));
    ready_ = KestravaDL::DBAdapterPool::Instance().Initialize(settings, true).IsSuccess();
    auto* inventory = Services::KCoS::Datastore::GetInventoryService();
    ready_ = ready_ && inventory && inventory->Initialize(true).IsSuccess();
  }
  ~Session() { kes::testing::StopOperatorSession(); }
  bool ready() const { return ready_; }

 private:
  bool ready_ = false;
};

// "Total Physical RAM (KB)" above 0; report "OS Display Name", "Service Pack", "Available Physical RAM (KB)";
// execute "Update Group Policies".
bool MakeAction(KesScopeAction& action, const std::string& domainDn) {
  const SAO_RUNTIME_CLASS* computerClass = SAO_GetObjectClass(u"SA_ComputerObject");
  if (!computerClass) return false;
  const std::unique_ptr<SAO_RuntimeObject> made = computerClass->CreateObject();
  auto* computer = dynamic_cast<SA_baseObject*>(made.get());
  if (!computer) return false;
  action.setSAO_DefinitionDir(u"C:\\Bench");
  action.setSAO_Name(u"Bench");
  action.SetScopeType(ST_COMPUTERS);
  action.GetOutput()->SetOutputFolder(u"C:\\Bench\\Reports");
  action.GetOutput()->SetConvertType(SCVT_NONE);
  action.GetOutput()->SetAutoOpen(0);
  SAO_SCP_OBJECT record;
  record.Type = SOT_CONTAINER;
  record.container.BindString = QStringLiteral("LDAP://") + QString::fromStdString(domainDn);
  record.container.RecurseSubDirectory = 1;
  action.GetScope()->AddScopeObject(record, u"Bench");
  auto module = std::make_unique<SAO_ActionModule>();
  module->SetName(u"Bench");
  module->SetScopeType(ST_COMPUTERS);
  SAO_MEMBER ram;
  if (computer->Find_Property(u"Total Physical RAM (KB)", SAIT_REPORT, &ram) != 1) return false;
  ram.SetValueAsString(u"0");
  module->GetConditions()->Add(ram, SCT_GREATER, CS_ANY_INSTANCE);
  for (const char16_t* path : {u"OS Display Name", u"Service Pack", u"Available Physical RAM (KB)"}) {
    SAO_ACTION_ITEM item;
    if (computer->Find_Property(path, SAIT_REPORT, &item) != 1) return false;
    module->GetActions()->AddAction(&item);
  }
  SAO_ACTION_ITEM execute;
  if (computer->Find_Property(u"Update Group Policies", SAIT_EXECUTE, &execute) != 1) return false;
  execute.actionType = SAIT_EXECUTE;
  module->GetActions()->AddAction(&execute);
  action.GetActionModules()->AddModule(std::move(module));
  return true;
}

// Runs to the end, taking every status text as a host does.
DWORD RunToEnd(KesScopeAction& action, KSAS_STATUSINFO& status) {
  if (action.Execute(16, 0, 0, 0, 0, &status, nullptr, 0, 0, KSAS_NORMAL) != 0) return 1;
  DWORD code = 259;
  while (action.GetExecutionExitCode(&code) && code == 259) {
    if (status.hUpdateEvent && status.hUpdateEvent.isSet()) status.hUpdateEvent.reset();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return code;
}

void BM_ScopeAction(benchmark::State& state) {
  const auto computers = static_cast<std::size_t>(state.range(0));
  const auto delayMs = static_cast<DWORD>(state.range(1));
  BenchNetwork net(computers, delayMs, KES_DEMO_DESCRIPTION);
  if (!net.ok()) return state.SkipWithError(net.message().c_str());
  Library library;
  std::size_t nodes = 0, failed = 0;
  for (auto _ : state) {
    // One pass on roots that make-network prepared, the inventory written before the clock stops.
    Session session(net.root());
    if (!session.ready()) return state.SkipWithError("the inventory service has no database");
    KSAS_STATUSINFO status;
    KesScopeAction action;
    if (!MakeAction(action, net.network().domainDn)) return state.SkipWithError("the computer class offers no such member");
    if (RunToEnd(action, status) != 0) return state.SkipWithError("the run did not complete");
    nodes = status.dwNodeCountTotal.load();
    failed = status.dwNodeCountFailed.load();
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["per_computer"] =
      benchmark::Counter(static_cast<double>(computers), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The same reads and action through KesBase, one computer after another.
void BM_KesBaseLoop(benchmark::State& state) {
  const auto computers = static_cast<std::size_t>(state.range(0));
  const auto delayMs = static_cast<DWORD>(state.range(1));
  BenchNetwork net(computers, delayMs, KES_DEMO_DESCRIPTION);
  if (!net.ok()) return state.SkipWithError(net.message().c_str());
  Library library;
  Session session(net.root());
  if (!session.ready()) return state.SkipWithError("the inventory service has no database");
  std::size_t acted = 0;
  for (auto _ : state) acted = BenchKesBaseLoop(net.network());
  state.counters["acted"] = static_cast<double>(acted);
  state.counters["per_computer"] =
      benchmark::Counter(static_cast<double>(computers), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_ScopeAction)
    ->ArgsProduct({{100, 1000, 10000}, {0, 10}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_KesBaseLoop)->ArgsProduct({{100, 1000}, {0, 10}})->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
