#include <functional>
#include <future>
#include <latch>
#include <random>

#include "services/operator/tests/operator_fixture.h"

namespace Services::KCoS::Operator::testing {
namespace {

using StateTest = OperatorTest;

TEST_F(StateTest, ABusyStateIsServedByATemporaryObject) {
  Service().SetQueryMode(3, false);
  const ONetworkObjectHandle pc01 = Open(u"PC01", ONetworkObjectHandle::kComputer, true);
  CKesObjectState* mapped = Service().Objects().FindObjectState(pc01);
  ASSERT_NE(mapped, nullptr);
  // The state's lock held by another thread while `use` runs (up to a hang guard's 30 s), however late
  // that thread runs.
  const auto whileHeldElsewhere = [mapped](const std::function<void()>& use) {
    ASSERT_TRUE(mapped->lock.Lock(INFINITE));
    std::promise<void> used;
    std::thread holder([mapped, back = used.get_future()] {
      back.wait_for(std::chrono::seconds(30));
      mapped->lock.Unlock();
    });
    use();
    used.set_value();
    holder.join();
  };
  CKesObjectState* temporary = nullptr;
  whileHeldElsewhere([&] { temporary = Service().Objects().AcquireComputerState(pc01); });
  ASSERT_NE(temporary, nullptr);
  EXPECT_NE(temporary, mapped);
  EXPECT_TRUE(temporary->temporary);
  EXPECT_EQ(temporary->inUse, 1);
  EXPECT_EQ(kes::text::toUtf8(kesbase::ToWide(temporary->Computer()->get_NetworkName())), "PC01");
  Service().Objects().ReleaseObjectState(temporary);

  // Through a query: the map entry is left as it was.
  ODataObject answer;
  whileHeldElsewhere([&] {
    EXPECT_TRUE(Service().getComputer_NetworkConfig(pc01, OSysNetConfig(answer), OSignal()).Succeeded());
  });
  EXPECT_EQ(Service().Objects().FindObjectState(pc01), mapped);
  EXPECT_EQ(mapped->inUse, 0);
  EXPECT_FALSE(mapped->temporary);
}

TEST_F(StateTest, ClosingAStateInUseDefersIt) {
  const ONetworkObjectHandle pc01 = Open(u"PC01");
  const ONetworkObjectHandle srv01 = Open(u"SRV01");
  const ONetworkObjectHandle copy = pc01;
  CKesObjectState* state = Service().Objects().AcquireComputerState(pc01);
  ASSERT_EQ(state, Service().Objects().FindObjectState(pc01));
  ASSERT_EQ(state->inUse, 1);

  Service().closeNetworkObjectHandle(ONetworkObjectHandle(pc01.Clone()));
  EXPECT_EQ(Service().Objects().FindObjectState(copy), nullptr);
  EXPECT_EQ(Service().Objects().DeferredCount(), 1u);
  // The half still using it goes on; its release leaves the state for the next sweep.
  EXPECT_FALSE(state->Computer()->get_NetworkName().isEmpty());
  Service().Objects().ReleaseObjectState(state);
  EXPECT_EQ(Service().Objects().DeferredCount(), 1u);

  Service().closeNetworkObjectHandle(srv01);
  EXPECT_EQ(Service().Objects().DeferredCount(), 0u);
  EXPECT_EQ(Service().Objects().MappedCount(), 0u);
}

TEST_F(StateTest, AStateStillInUseAtDestructionIsFreedWithTheMap) {
  CKesObjectStateMap map;
  ONetworkObjectHandle handle;
  auto computer = std::make_unique<CKesComputer>();
  ASSERT_EQ(computer->BindResolve(u"PC01"), S_OK);
  map.RegisterObjectState(handle, std::make_unique<CKesObjectState>(std::move(computer)));
  CKesObjectState* state = map.AcquireComputerState(handle);
  ASSERT_NE(state, nullptr);
  map.CloseObjectState(handle);
  EXPECT_EQ(map.DeferredCount(), 1u);
  map.SweepDeferredStates(false);
  EXPECT_EQ(map.DeferredCount(), 1u);
  map.SweepDeferredStates(true);
  EXPECT_EQ(map.DeferredCount(), 0u);
}

// The last user of a closed state lets it go while another close sweeps the deferred states: the sweep
// frees it only once the release is done with it (a thread sanitizer sees any overlap).
TEST(StateMapTest, AReleaseRacingASweepIsDoneWithTheStateBeforeItIsFreed) {
  CKesObjectStateMap map;
  const ONetworkObjectHandle handle;
  for (int round = 0; round < 300; ++round) {
    map.RegisterObjectState(handle, std::make_unique<CKesObjectState>(nullptr));
    CKesObjectState* state = map.AcquireObjectState(handle);
    ASSERT_NE(state, nullptr);
    map.CloseObjectState(handle);
    ASSERT_EQ(map.DeferredCount(), 1u);
    std::latch start(2);
    std::thread releaser([&] {
      start.arrive_and_wait();
      map.ReleaseObjectState(state);
    });
    start.arrive_and_wait();
    while (map.DeferredCount() != 0) map.SweepDeferredStates(false);
    releaser.join();
  }
}

TEST_F(StateTest, EightThreadsOfQueriesAndClosesRunClean) {
  Service().SetQueryMode(3, false);
  std::vector<ONetworkObjectHandle> shared;
  for (const char16_t* name : {u"PC01", u"SRV01", u"PC01"}) shared.push_back(Open(name));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int round = 0; round < 6; ++round) {
        ONetworkObjectHandle own;
        if (!Service().getNetworkObjectHandle(1, t % 2 ? u"PC01" : u"SRV01", own, t % 3 == 0, false, -1).IsSuccess())
          ++failures;
        const ONetworkObjectHandle& target = random() % 2 ? own : shared[random() % shared.size()];
        ODataObject answer;
        const OQryResult result = random() % 2
                                      ? Service().getComputer_NetworkConfig(target, OSysNetConfig(answer), OSignal())
                                      : Service().getComputer_OSInfo(target, OOSInfoSnapshot(answer), round % 2, OSignal());
        // A shared handle another thread closed is bound anew from its bind string.
        if (!result.Succeeded()) ++failures;
        if (t == 0 && round == 3) Service().closeNetworkObjectHandle(ONetworkObjectHandle(shared[0].Clone()));
        Service().closeNetworkObjectHandle(own);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Service().Objects().MappedCount(), 2u);
  EXPECT_EQ(Service().Objects().DeferredCount(), 0u);
}

}  // namespace
}  // namespace Services::KCoS::Operator::testing
