// Report types 1 (HTML tables), 2 (Excel) and 3 (text) from run records of 1,000 and 10,000 computers,
// beside the readers' own pass over the same record (every object, child and value read once) in the
// same run. Items are computers, so each type's cost per computer, set against the pass's, shows whether
// the reports grow with the record as the readers do.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench/janitor.h"
#include "scopeaction/engine/record/database.h"
#include "scopeaction/reports/generator.h"

namespace {

using namespace nsScopeActionData;
using nsScopeActionReportGenerator::CKesSA_ReportGenerator;
using nsScopeActionReportGenerator::OSAReportParams;

constexpr int kServices = 3;

const std::filesystem::path& BenchRoot() {
  static const std::filesystem::path root = [] {
    const std::string pattern = kes::bench::temporaryFolder().string();
    ::setenv("KESTRAVA_ROOT", pattern.c_str(), 1);
    ::setenv("KESTRAVA_COMPUTERNAME", "BENCHHOST", 1);
    ::setenv("KESTRAVA_PROGRAM_DIR", KES_HTMLTEMPLATE_FOLDER, 1);
    std::filesystem::create_directories(std::filesystem::path(pattern) / "hosts" / "BENCHHOST" / "drive_c");
    return std::filesystem::path(pattern);
  }();
  return root;
}

std::filesystem::path Drive() { return BenchRoot() / "hosts" / "BENCHHOST" / "drive_c"; }

// The record "Fleet" of that many computers in C:\Records\<count>: ten values in two categories and three
// services of two values each per computer. Written once per size.
QString Record(int computers) {
  static std::map<int, QString> made;
  if (const auto found = made.find(computers); found != made.end()) return found->second;
  const std::filesystem::path folder = Drive() / "Records" / std::to_string(computers);
  std::filesystem::create_directories(folder);
  const std::string stamp = "20130107100000.000000+060";
  const std::string header = "<Header><Name>Fleet</Name><Description>Bench</Description><CreatorOwner>Anna</CreatorOwner>"
                             "<ScopeType>Computer</ScopeType><ExecutionMode>0</ExecutionMode>"
                             "<VariableScope>0</VariableScope><TimeStamp>" + stamp + "</TimeStamp></Header>";
  std::string data = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KesDOG Name=\"Fleet\" Description=\"\">" + header +
                     "<Metadata><Computer><Service>"
                     "<Property data_type=\"8\" Category=\"\" atr_dataname=\"Name\">Name</Property>"
                     "<Property data_type=\"8\" Category=\"\" atr_dataname=\"State\">State</Property></Service>";
  for (int p = 0; p < 10; ++p) {
    data += "<Property data_type=\"" + std::string(p % 3 == 0 ? "5" : "8") + "\" Category=\"" +
            (p % 2 ? "Hardware" : "System") + "\" atr_dataname=\"P" + std::to_string(p) + "\">Property " +
            std::to_string(p) + "</Property>";
  }
  data += "</Computer></Metadata><Data>\n";
  std::string good;
  for (int c = 0; c < computers; ++c) {
    const std::string name = "WS" + std::to_string(c);
    data += "<Computer Name=\"" + name + "\" Source=\"kestrava.test/Fleet\" Timestamp=\"" + stamp + "\">";
    for (int p = 0; p < 10; ++p) {
      data += "<P" + std::to_string(p) + " Category=\"" + (p % 2 ? "Hardware" : "System") + "\">" +
              (p % 3 == 0 ? std::to_string(c * 10 + p) : "value " + std::to_string(p) + " of " + name) + "</P" +
              std::to_string(p) + ">";
    }
    for (int s = 0; s < kServices; ++s) {
      data += "<Service Name=\"svc" + std::to_string(s) + "\" Source=\"\" Timestamp=\"" + stamp + "\"><Name>svc" +
              std::to_string(s) + "</Name><State>Running</State></Service>";
    }
    data += "</Computer>\n";
    good += "<Computer Name=\"" + name + "\" Source=\"kestrava.test/Fleet\" Bindstring=\"LDAP://CN=" + name +
            "\" Partial=\"0\" Timestamp=\"" + stamp + "\" />\n";
  }
  data += "</Data></KesDOG>\n";
  const std::string log = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KesDOG Name=\"Fleet\" Description=\"\">" + header +
                          "<Statistics><RunStat><RunOperator>Anna</RunOperator><RunTime>" + stamp +
                          "</RunTime><ScopeNodeGrandCount>" + std::to_string(computers) +
                          "</ScopeNodeGrandCount><ScopeProcessedNodes>" + std::to_string(computers) +
                          "</ScopeProcessedNodes><GoodNodesCount>" + std::to_string(computers) +
                          "</GoodNodesCount></RunStat></Statistics><Good_Nodes>" + good +
                          "</Good_Nodes><Error_Nodes /></KesDOG>\n";
  std::ofstream(folder / "Fleet.xml", std::ios::binary) << data;
  std::ofstream(folder / "Fleet_log.xml", std::ios::binary) << log;
  return made[computers] = QStringLiteral("C:\\Records\\%1").arg(computers);
}

void ReaderPass(benchmark::State& state) {
  const int computers = static_cast<int>(state.range(0));
  const QString source = Record(computers);
  for (auto _ : state) {
    CKesSA_Database database;
    if (!database.initializeRead(source, QStringLiteral("Fleet"), nullptr).IsSuccess()) state.SkipWithError("no record");
    DATA_SCOPE_OBJECTS objects;
    database.read_ScopeObjects(objects, 0);
    std::size_t values = 0;
    for (const DATA_SCOPE_OBJECT& object : objects) {
      OReportObjInfo info;
      DATA_SCOPE_OBJECTS children;
      QStringList types;
      database.read_ObjectInfo(object, info, &children, types, nullptr);
      values += static_cast<std::size_t>(info.GetHProps().GetCount());
      for (const DATA_SCOPE_OBJECT& child : children) {
        OReportObjInfo childInfo;
        QStringList none;
        database.read_ObjectInfo(child, childInfo, nullptr, none, nullptr);
        values += static_cast<std::size_t>(childInfo.GetHProps().GetCount());
      }
      database.CloseHandleReport(children);
    }
    database.CloseHandleReport(objects);
    benchmark::DoNotOptimize(values);
  }
  state.SetItemsProcessed(state.iterations() * computers);
}

void Report(benchmark::State& state) {
  const int type = static_cast<int>(state.range(0));
  const int computers = static_cast<int>(state.range(1));
  const QString source = Record(computers);
  for (auto _ : state) {
    OSAReportParams params;
    params.SetInt32(OSAReportParams::kType, type);
    params.SetStringW(OSAReportParams::kRName, u"Fleet");
    params.SetStringW(OSAReportParams::kDataSrc, source.toStdU16String().c_str());
    params.SetStringW(OSAReportParams::kOutDir, QStringLiteral("C:\\Out\\%1_%2").arg(type).arg(computers).toStdU16String().c_str());
    CKesSA_ReportGenerator generator;
    QString out;
    if (!generator.GenerateReport(params, &out, nullptr, nullptr, 0).IsSuccess()) state.SkipWithError("report failed");
  }
  state.SetItemsProcessed(state.iterations() * computers);
}

}  // namespace

BENCHMARK(ReaderPass)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Report)
    ->ArgsProduct({{1, 2, 3}, {1000, 10000}})
    ->ArgNames({"type", "computers"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
