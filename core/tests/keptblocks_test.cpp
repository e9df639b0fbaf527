#include "core/keptblocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "core/dataobject.h"

using namespace CoreObjects;

namespace {

struct Sized {
  char bytes[40];
};
using Blocks = KeptBlocks<sizeof(Sized)>;

// Blocks given back are taken again by the thread, up to what it keeps; the rest go to the heap and
// every block taken stays usable whoever gave it back.
TEST(KeptBlocks, AThreadTakesBackWhatItGaveUpToWhatItKeeps) {
  const std::size_t counts[] = {1, 7, Blocks::kKept, Blocks::kKept + 50};
  for (const std::size_t count : counts) {
    std::thread([count] {
      std::vector<void*> taken(count);
      for (void*& block : taken) block = Blocks::Take();
      for (void* block : taken) static_cast<Sized*>(block)->bytes[39] = 1;
      for (void* block : taken) Blocks::Give(block);
      const std::set<void*> given(taken.begin(), taken.end());
      std::vector<void*> again(std::min(count, Blocks::kKept));
      for (void*& block : again) block = Blocks::Take();
      for (void* block : again) EXPECT_TRUE(given.count(block)) << count;
      for (void* block : again) Blocks::Give(block);
    }).join();
  }
}

// Records made on one thread and dropped on others, their bodies and blocks shared meanwhile.
TEST(KeptBlocks, HandlesMadeOnOneThreadAndDroppedOnAnotherStayWhole) {
  constexpr int kRecords = 2000;
  std::vector<ODataObject> made(kRecords);
  std::thread([&made] {
    for (int i = 0; i < kRecords; ++i) made[i].SetInt32("n", i);
  }).join();
  std::vector<ODataObject> copies(made.begin(), made.end());
  std::thread([&made] { made.clear(); }).join();
  for (int i = 0; i < kRecords; ++i) ASSERT_EQ(copies[i].GetInt32("n"), i);
  std::thread([&copies] {
    for (ODataObject& record : copies) record.SetInt32("n", record.GetInt32("n") + 1);
  }).join();
  for (int i = 0; i < kRecords; ++i) ASSERT_EQ(copies[i].GetInt32("n"), i + 1);
}

}  // namespace
