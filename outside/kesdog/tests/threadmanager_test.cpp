#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "outside/kesdog/threadmanager.h"
#include "platform/accounts/token.h"
#include "platform/machine/journal.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace {

using kes::sync::Event;
using kes::sync::Reset;
using Clock = std::chrono::steady_clock;

DWORD ReturnAtOnce(void*) { return 0; }

// A clock that stands still: the manager's idle workers never time out, whatever the machine's load.
Clock::time_point Frozen() { return Clock::time_point(); }

// A worker that runs until its gate opens or its manager stops it, and says when it has ended. It keeps
// its own copies of the events, so it touches nothing of the test's after signalling.
struct Worker {
  Event gate = Event::create(Reset::Manual, false);
  Event ended = Event::create(Reset::Manual, false);
  std::atomic<bool> stopped{false};
};

DWORD RunUntilStoppedOrOpened(void* parameter) {
  auto* worker = static_cast<Worker*>(parameter);
  const Event gate = worker->gate, ended = worker->ended;
  const Event stop = KesThreadManager::GetStopEvent();
  const std::array<Event, 2> either{gate, stop};
  const bool wasStopped = kes::sync::waitForMultiple(either, false, INFINITE) == WAIT_OBJECT_0 + 1;
  worker->stopped = wasStopped;
  ended.set();
  return 0;
}

TEST(KesThreadManager, TwentyThreadsGiveTwentyCompletionsThenNone) {
  KesThreadManager manager(u"KesScopeActionManager");
  manager.Reset();
  int parameters[20];
  for (int& p : parameters) ASSERT_NE(manager.StartNewThread(ReturnAtOnce, &p, 1, 0, 0), nullptr);
  std::set<void*> seen;
  for (int i = 0; i < 20; ++i) {
    void* parameter = nullptr;
    ASSERT_EQ(manager.WaitForNextCompletion(&parameter, 0, 10000), 0u);
    seen.insert(parameter);
  }
  EXPECT_EQ(seen.size(), 20u);
  for (int& p : parameters) EXPECT_EQ(seen.count(&p), 1u);
  void* none = &parameters[0];
  EXPECT_EQ(manager.WaitForNextCompletion(&none, 0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(manager.GetActiveThreadsCount() + manager.GetPendingThreadsCount(), 0u);
  EXPECT_EQ(manager.StartNewThread(nullptr, nullptr, 1, 0, 0), nullptr);
}

// A round of functions that record the thread they run on and wait until all of the round have started.
struct Round {
  explicit Round(int size) : size(size) {}
  const int size;
  std::atomic<int> arrived{0};
  Event allArrived = Event::create(Reset::Manual, false);
};

struct Recorded {
  Round* round = nullptr;
  Worker worker;
  pid_t ranOn = 0;  // the kernel's id: a new thread gets a new one, though it may reuse an old one's stack
};

DWORD RecordAndRun(void* parameter) {
  auto* recorded = static_cast<Recorded*>(parameter);
  recorded->ranOn = ::gettid();
  if (++recorded->round->arrived == recorded->round->size) recorded->round->allArrived.set();
  return RunUntilStoppedOrOpened(&recorded->worker);
}

// A function started after others have ended runs on a thread that ran one of them: a run makes as many
// threads as functions run at once, not one per function.
TEST(KesThreadManager, ThreadsThatRanAFunctionRunTheNextOnes) {
  KesThreadManager manager(u"reuse", Frozen);
  // The threads of a round of functions running at once, once all have ended.
  auto round = [&manager](int size) {
    Round together(size);
    std::vector<Recorded> recorded(static_cast<std::size_t>(size));
    for (Recorded& r : recorded) {
      r.round = &together;
      EXPECT_NE(manager.StartNewThread(RecordAndRun, &r, 1, 0, 0), nullptr);
    }
    EXPECT_EQ(together.allArrived.wait(10000), WAIT_OBJECT_0);  // hang guard
    for (Recorded& r : recorded) r.worker.gate.set();
    for (int i = 0; i < size; ++i) EXPECT_EQ(manager.WaitForNextCompletion(nullptr, 0, 10000), 0u);
    std::set<pid_t> threads;
    for (const Recorded& r : recorded) threads.insert(r.ranOn);
    return threads;
  };
  const std::set<pid_t> first = round(3);
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(round(3), first);
  for (int i = 0; i < 5; ++i) {
    const std::set<pid_t> one = round(1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(first.count(*one.begin()), 1u) << "function " << i << " ran on a new thread";
  }
}

// What one function leaves on its thread, and what the next one on the same thread finds there.
struct ThreadState {
  bool throws = false;
  pid_t ranOn = 0;
  kes::accounts::TokenPtr token;
  DWORD lastError = 0;
  std::u16string actor;
};

DWORD ActAsPatAndLeave(void* parameter) {
  auto* state = static_cast<ThreadState*>(parameter);
  state->ranOn = ::gettid();
  kes::accounts::TokenInfo pat;
  pat.computer = pat.domain = u"PC01";
  pat.name = u"pat";
  kes::accounts::impersonate(std::make_shared<kes::accounts::Token>(pat));
  kes::win32::setLastError(ERROR_ACCESS_DENIED);
  kes::machine::setActor(u"PC01\\pat");
  if (state->throws) throw std::runtime_error("left without reverting");
  return 0;
}

DWORD ReadThreadState(void* parameter) {
  auto* state = static_cast<ThreadState*>(parameter);
  state->ranOn = ::gettid();
  state->token = kes::accounts::threadToken();
  state->lastError = kes::win32::getLastError();
  state->actor = kes::machine::actor();
  return 0;
}

// A worker starts each function as a new thread would, whether the one before returned or threw: no
// token impersonated, no last error, no journal actor.
TEST(KesThreadManager, AWorkersNextFunctionFindsNothingTheLastOneLeft) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "the last one threw" : "the last one returned");
    KesThreadManager manager(u"clean", Frozen);
    ThreadState left, found;
    left.throws = throws;
    ASSERT_NE(manager.StartNewThread(ActAsPatAndLeave, &left, 1, 0, 0), nullptr);
    ASSERT_EQ(manager.WaitForNextCompletion(nullptr, 0, 10000), 0u);  // hang guard
    ASSERT_NE(manager.StartNewThread(ReadThreadState, &found, 1, 0, 0), nullptr);
    ASSERT_EQ(manager.WaitForNextCompletion(nullptr, 0, 10000), 0u);
    ASSERT_EQ(found.ranOn, left.ranOn) << "the second function ran on a thread of its own";
    EXPECT_EQ(found.token, nullptr) << kes::text::toUtf8(found.token->name());
    EXPECT_EQ(found.lastError, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(kes::text::toUtf8(found.actor), "");
  }
}

TEST(KesThreadManager, CountsRunningAndEndedThreadsApart) {
  KesThreadManager manager(u"counts");
  Worker workers[3];
  for (Worker& w : workers) ASSERT_NE(manager.StartNewThread(RunUntilStoppedOrOpened, &w, 1, 0, 0), nullptr);
  EXPECT_EQ(manager.GetActiveThreadsCount(), 3u);
  EXPECT_EQ(manager.GetPendingThreadsCount(), 0u);
  void* parameter = nullptr;
  EXPECT_EQ(manager.WaitForNextCompletion(&parameter, 0, 20), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(manager.WaitForNextCompletion(&parameter, 1, 20), static_cast<DWORD>(WAIT_TIMEOUT));

  for (Worker& w : workers) w.gate.set();
  EXPECT_EQ(manager.WaitForNextCompletion(nullptr, 1, 10000), 0u);  // all ended, none collected
  EXPECT_EQ(manager.GetActiveThreadsCount(), 0u);
  EXPECT_EQ(manager.GetPendingThreadsCount(), 3u);
  EXPECT_EQ(manager.GetOldestThread(), nullptr);
  ASSERT_EQ(manager.WaitForNextCompletion(&parameter, 0, 0), 0u);
  EXPECT_EQ(manager.GetPendingThreadsCount(), 2u);
  for (Worker& w : workers) EXPECT_FALSE(w.stopped);
}

TEST(KesThreadManager, ATerminatedThreadEndsOnItsStopAndIsNeverReported) {
  KesThreadManager manager(u"terminate");
  auto worker = std::make_unique<Worker>();
  const HKESTHREAD thread = manager.StartNewThread(RunUntilStoppedOrOpened, worker.get(), 1, 0, 0);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(manager.GetOldestThread(), thread);
  EXPECT_EQ(manager.GetPParam(thread), worker.get());

  EXPECT_EQ(KesThreadManager::CloseThread_WaitOrKill(thread, 20), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(manager.TerminateThread(thread));
  EXPECT_EQ(KesThreadManager::CloseThread_WaitOrKill(thread, 100), WAIT_OBJECT_0);  // forgotten, still awaitable
  EXPECT_EQ(worker->ended.wait(0), WAIT_OBJECT_0);
  EXPECT_TRUE(worker->stopped);
  EXPECT_FALSE(manager.TerminateThread(thread));  // already forgotten
  EXPECT_EQ(manager.GetActiveThreadsCount() + manager.GetPendingThreadsCount(), 0u);
  void* parameter = nullptr;
  EXPECT_EQ(manager.WaitForNextCompletion(&parameter, 0, 50), 0xFFFFFFFFu);
  EXPECT_EQ(parameter, nullptr);
  EXPECT_FALSE(KesThreadManager::GetStopEvent());  // this thread was not started by a manager
}

TEST(KesThreadManager, DestroyingTheManagerUnderRunningThreadsStopsThemCleanly) {
  std::vector<std::unique_ptr<Worker>> workers;
  {
    KesThreadManager manager(u"destroyed");
    for (int i = 0; i < 8; ++i) {
      workers.push_back(std::make_unique<Worker>());
      ASSERT_NE(manager.StartNewThread(RunUntilStoppedOrOpened, workers.back().get(), 1, 0, 0), nullptr);
    }
    workers[0]->gate.set();  // one ends by itself while the manager still exists, never collected
    ASSERT_EQ(workers[0]->ended.wait(10000), WAIT_OBJECT_0);
  }
  for (const auto& w : workers) EXPECT_EQ(w->ended.wait(10000), WAIT_OBJECT_0);
  for (std::size_t i = 1; i < workers.size(); ++i) EXPECT_TRUE(workers[i]->stopped);
}

TEST(KesThreadManager, WaitingIsCutShortWhenAnotherCallerTerminatesEverything) {
  KesThreadManager manager(u"cut short");
  Worker worker;
  ASSERT_NE(manager.StartNewThread(RunUntilStoppedOrOpened, &worker, 1, 0, 0), nullptr);
  std::atomic<DWORD> answer{1};
  const kes::sync::Thread waiter =
      kes::sync::Thread::start([&] { answer = manager.WaitForNextCompletion(nullptr, 0, INFINITE); });
  EXPECT_EQ(waiter.wait(20), static_cast<DWORD>(WAIT_TIMEOUT));
  manager.TerminateAllThreads();
  ASSERT_EQ(waiter.wait(10000), WAIT_OBJECT_0);
  EXPECT_EQ(answer.load(), 0xFFFFFFFFu);
  EXPECT_EQ(worker.ended.wait(10000), WAIT_OBJECT_0);
}

TEST(KesThreadManager, RunningTimeAndTheOldestThreadFollowTheClock) {
  auto now = std::make_shared<std::atomic<long long>>(0);
  KesThreadManager manager(u"clock", [now] { return Clock::time_point(std::chrono::milliseconds(now->load())); });
  Worker first, second;
  const HKESTHREAD a = manager.StartNewThread(RunUntilStoppedOrOpened, &first, 1, 0, 0);
  *now = 400;
  const HKESTHREAD b = manager.StartNewThread(RunUntilStoppedOrOpened, &second, 1, 0, 0);
  *now = 1000;
  EXPECT_EQ(KesThreadManager::GetThreadRunningTime(a), 1000u);
  EXPECT_EQ(KesThreadManager::GetThreadRunningTime(b), 600u);
  EXPECT_EQ(KesThreadManager::GetThreadRunningTime(nullptr), 0u);
  EXPECT_EQ(manager.GetOldestThread(), a);
  manager.TerminateThread(a);
  EXPECT_EQ(manager.GetOldestThread(), b);
  manager.TerminateAllThreads();
  EXPECT_EQ(manager.GetOldestThread(), nullptr);
  EXPECT_EQ(first.ended.wait(10000), WAIT_OBJECT_0);
  EXPECT_EQ(second.ended.wait(10000), WAIT_OBJECT_0);
}

TEST(KesThreadManager, CloseThreadWaitsAboutItsTimeAndNeverKills) {
  const Event gate = Event::create(Reset::Manual, false);
  const kes::sync::Thread stubborn = kes::sync::Thread::start([gate] { gate.wait(INFINITE); });
  const auto start = Clock::now();
  EXPECT_EQ(KesThreadManager::CloseThread_WaitOrKill(stubborn, 200), static_cast<DWORD>(WAIT_TIMEOUT));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(waited, 190);
  EXPECT_LT(waited, 2000) << "a hang guard, ten times the wait";
  gate.set();  // it still runs, and ends on its own
  EXPECT_EQ(KesThreadManager::CloseThread_WaitOrKill(stubborn, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(KesThreadManager::CloseThread_WaitOrKill(kes::sync::Thread(), 0), WAIT_FAILED);
  EXPECT_EQ(KesThreadManager::CloseThread_WaitOrKill(HKESTHREAD(), 0), WAIT_FAILED);
}

TEST(KesThreadManager, UniqueEventsStaySetUntilReset) {
  const Event event = KesThreadManager::GetUniqueEvent(0, nullptr, 1);
  EXPECT_EQ(event.wait(0), static_cast<DWORD>(WAIT_TIMEOUT));
  event.set();
  EXPECT_EQ(event.wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(event.wait(0), WAIT_OBJECT_0);
  event.reset();
  EXPECT_EQ(event.wait(0), static_cast<DWORD>(WAIT_TIMEOUT));
  const Event named = KesThreadManager::GetUniqueEvent(1, u"SameName", 1);
  const Event other = KesThreadManager::GetUniqueEvent(1, u"SameName", 1);
  EXPECT_TRUE(named.isSet());
  EXPECT_FALSE(named == other);
}

}  // namespace
