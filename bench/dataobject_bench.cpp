// Building, serialising and reading back property bags; building must stay linear in the property count.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/dataobject.h"

using namespace CoreObjects;

namespace {

std::vector<std::string> Names(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back("p" + std::to_string(i));
  return names;
}

void BM_Build(benchmark::State& state) {
  const auto names = Names(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ODataObject bag;
    for (const auto& name : names) bag.AddLong(name.c_str(), 42);
    benchmark::DoNotOptimize(bag.GetSize());
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Build)->RangeMultiplier(10)->Range(100, 100000)->Complexity(benchmark::oN);

void BM_BuildSerializeReadBack(benchmark::State& state) {
  const auto names = Names(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ODataObject bag;
    for (const auto& name : names) bag.AddStringW(name.c_str(), u"value");
    ODataObject back;
    back.Deserialize(bag.Serialize());
    benchmark::DoNotOptimize(back.GetStringW(names.back().c_str()));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildSerializeReadBack)->Arg(10000);

}  // namespace
