// A file-system root object listing a tree of 20,000 files recursively and reading three attributes
// ("Name", "Size in Bytes", "Date Modified") of every listed object, beside KesBase's recursive listing
// alone (get_FileSystemObjects) in the same run, on the same tree. The difference is what the scope
// objects add: the definition string, the computer bound for the listing, one object per entry and the
// attribute reads. The tree lives in a network root of its own, made for the run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/startup.h"
#include "outside/kesbase/objects/computer.h"
#include "bench/benchroot.h"
#include "platform/text/qstring.h"
#include "scopeaction/objects/classes.h"
#include "scopeaction/objects/fsobjects.h"
#include "scopeaction/objects/objectdef.h"

namespace {

constexpr int kFolders = 20;
constexpr int kFilesPerFolder = 1000;
constexpr const char16_t* kDefinition = u"C:\\\\Tree|Tree|1";
constexpr const char16_t* kReported[] = {u"Name", u"Size in Bytes", u"Date Modified"};

using kes::bench::fail;

struct BenchTree : kes::bench::BenchRoot {
  BenchTree() {
    const std::filesystem::path tree = computer.folder() / "drive_c" / "Tree";
    for (int f = 0; f < kFolders; ++f) {
      const std::filesystem::path folder = tree / ("Folder" + std::to_string(f));
      std::filesystem::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i)
        std::ofstream(folder / ("file" + std::to_string(i) + ".txt"), std::ios::binary) << "bench file " << i;
    }
    startup.Add(SAO_DescriptorsStep());
    startup.Add(SAO_ScopeObjectsStep());
    startup.Start();
    for (const char16_t* name : kReported) {
      SA_ComputerFileSys definition(0);
      definition.SetRuntimeParams(kDefinition);
      for (const SAO_MEMBER& member : definition.m_Members)
        if (member.type == SMT_ATTRIBUTE && member.name == kes::text::toQString(name)) members.push_back(member);
    }
    if (members.size() != std::size(kReported)) fail("attribute members");
  }
  ~BenchTree() { startup.Shutdown(); }
  LibraryStartup startup;
  SAO_MEMBER_LIST members;
};

BenchTree& bench() {
  static BenchTree* tree = new BenchTree;
  return *tree;
}

void BM_KesBaseListing(benchmark::State& state) {
  bench();
  std::size_t listed = 0;
  for (auto _ : state) {
    CKesComputer computer;
    if (computer.BindResolve(u"KESBENCH") != S_OK) state.SkipWithError("bind failed");
    CKesChildObjectList items;
    if (computer.get_FileSystemObjects(u"C:\\Tree", 1, items, Services::KCoS::Operator::ORunAsMode()) != S_OK)
      state.SkipWithError("listing failed");
    listed = items.size();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["entries"] = static_cast<double>(listed);
}
BENCHMARK(BM_KesBaseListing)->Unit(benchmark::kMillisecond);

void BM_FileSystemRootReportsThree(benchmark::State& state) {
  SAO_MEMBER_LIST members = bench().members;
  std::size_t listed = 0;
  for (auto _ : state) {
    SA_ComputerFileSys root(1);
    root.Bind(u"KESBENCH");
    SA_OBJECT_LIST objects;
    if (root.InstanciateObjectChildMembers(kDefinition, &objects) != S_OK) state.SkipWithError("listing failed");
    for (const auto& object : objects)
      for (SAO_MEMBER& member : members)
        if (object->QueryObjectProperty(&member) != S_OK) state.SkipWithError("query failed");
    listed = objects.size();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["entries"] = static_cast<double>(listed);
}
BENCHMARK(BM_FileSystemRootReportsThree)->Unit(benchmark::kMillisecond);

}  // namespace
