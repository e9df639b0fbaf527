// 10,000 scope objects, each reporting 20 attributes through ExecuteSAO into a run record (one module of
// 20 report items on a class that answers from memory), beside the same values written by the run
// record's writers alone (node, metadata once, 20 properties, good node) in the same run; each into a
// fresh record. Objects are named by plain texts, so no directory look-up enters the figures. The files
// live in a network root of their own, made for the run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/janitor.h"
#include "core/startup.h"
#include "scopeaction/engine/record/database.h"
#include "scopeaction/objects/baseobject.h"
#include "scopeaction/objects/runstate.h"

namespace {

using namespace nsScopeActionData;

constexpr int kObjects = 10000;
constexpr int kValues = 20;

void PrepareRoot() {
  static const bool made = [] {
    const std::string pattern = kes::bench::temporaryFolder().string();
    ::setenv("KESTRAVA_ROOT", pattern.c_str(), 1);
    ::setenv("KESTRAVA_COMPUTERNAME", "BENCHHOST", 1);
    std::filesystem::create_directories(std::filesystem::path(pattern) / "hosts" / "BENCHHOST" / "drive_c");
    return true;
  }();
  (void)made;
}

class BenchObject : public SA_baseObject {
 public:
  explicit BenchObject(int noDeclare) : SA_baseObject(SAO_GetObjectDef(u"SA_ComputerObject"), noDeclare) {}
  HRESULT SetRuntimeParams(const char16_t*) override { return S_OK; }
  int GetAttributeSetProperties(const char16_t* set, SAO_MEMBER_LIST* list) override {
    return getAttributeSetMembers(set, list);
  }
  HRESULT QueryObjectProperty(SAO_MEMBER* member) override {
    member->SetObjectStatus(m_QueryResult);
    return member->SetValueAsString(u"1234");
  }
  HRESULT SetObjectProperty(SAO_MEMBER*) override { return S_OK; }
  HRESULT SetObjectPropertiesApply() override { return S_OK; }
  HRESULT ExecObjectMethod(SAO_MEMBER*, QString*) override { return S_OK; }
  HRESULT InstanciateObjectChildMembers(const char16_t*, SA_OBJECT_LIST*) override { return S_OK; }
};

struct Setup {
  LibraryStartup startup;
  SAO_ActionModules modules;
  SAO_MEMBER_LIST members;  // the 20 reported attributes, valued as the class answers them
  Services::KCoS::Operator::OQryResult live;

  Setup() {
    PrepareRoot();
    startup.Add(SAO_DescriptorsStep());
    startup.Start();
    live.SetListRetcode(retcode::FromHRESULT(S_OK));
    live.SetInfoLoaded(true);
    BenchObject definition(0);
    auto module = std::make_unique<SAO_ActionModule>();
    module->SetName(u"Report");
    for (const SAO_MEMBER& member : definition.m_Members) {
      if (member.type != SMT_ATTRIBUTE || !member.readable || member.name.isEmpty()) continue;
      SAO_ACTION_ITEM item;
      if (!definition.Find_Property(reinterpret_cast<const char16_t*>(member.name.utf16()), SAIT_REPORT, &item))
        std::abort();
      item.actionType = SAIT_REPORT;
      module->GetActions()->AddAction(&item);
      SAO_MEMBER valued = item;
      valued.SetObjectStatus(live);
      valued.SetValueAsString(u"1234");
      members.push_back(valued);
      if (static_cast<int>(members.size()) == kValues) break;
    }
    modules.AddModule(std::move(module));
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

QString Name(int i) { return QStringLiteral("PC-%1").arg(i, 5, 10, QChar(u'0')); }

template <typename Write>
void Measure(benchmark::State& state, const QString& run, Write write) {
  Setup& setup = TheSetup();
  for (auto _ : state) {
    CKesSA_Database store;
    SAO_RunState::ResetRun();
    if (!store.initializeWrite(QStringLiteral("C:\\Bench\\Objects"), run, QString(), QString(), ST_COMPUTERS,
                               KSAS_NORMAL, 0, 0)
             .IsSuccess())
      std::abort();
    const auto start = std::chrono::steady_clock::now();
    write(setup, store);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!store.complete().IsSuccess()) std::abort();
  }
  state.counters["objects"] = kObjects;
  state.counters["values"] = static_cast<double>(kObjects) * kValues;
}

void BM_ExecuteSAO(benchmark::State& state) {
  Measure(state, QStringLiteral("Executed"), [](Setup& setup, CKesSA_Database& store) {
    for (int i = 0; i < kObjects; ++i) {
      BenchObject object(1);
      object.m_csBindString = object.m_csObjectName = Name(i);
      object.setQueryResultCode(setup.live);
      SAOEXEC_PARAM param;
      param.modules = &setup.modules;
      param.store = &store;
      if (object.ExecuteSAO(&param, -1, nullptr, nullptr) != SAEXEC_GOOD) std::abort();
    }
  });
}

void BM_StoreWritersAlone(benchmark::State& state) {
  Measure(state, QStringLiteral("Written"), [](Setup& setup, CKesSA_Database& store) {
    const LONG metadata = store.metadata_AddNode(QStringLiteral("Computer"), 0);
    for (const SAO_MEMBER& member : setup.members) store.metadata_AddProperty(metadata, member);
    store.CloseHandleReport(metadata);
    for (int i = 0; i < kObjects; ++i) {
      const QString name = Name(i);
      const LONG node = store.data_AddNode(QStringLiteral("Computer"), name, 0);
      for (const SAO_MEMBER& member : setup.members) store.data_RegisterProperty(node, member);
      store.CloseHandleReport(node);
      store.log_RegisterGoodNode(ST_COMPUTERS, name, 0);
    }
  });
}

}  // namespace

BENCHMARK(BM_StoreWritersAlone)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ExecuteSAO)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
