#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/centralservices.h"
#include "core/proxyservice.h"
#include "core/remotechannel.h"
#include "core/srvrequest.h"
#include "platform/sync/threadstate.h"
#include "platform/win32/errors.h"

using namespace CoreObjects;
using namespace Services::KCoS;
using namespace std::chrono_literals;

namespace {

using Handler = std::function<void(const char* name, OSrvRequest request)>;

class TestService : public CProxyService {
 public:
  explicit TestService(Handler handler = {}) : CProxyService(0x1234), handler_(std::move(handler)) { ++alive; }
  ~TestService() override {
    StopService();
    --alive;
  }
  CProxyService* CreateSubService(int) override { return nullptr; }
  void DestroySelf() override { delete this; }
  void DispatchRequest(const char* name, OSrvRequest request) override {
    if (handler_) handler_(name, request);
  }

  static inline std::atomic<int> alive{0};

 private:
  Handler handler_;
};

ODataObject Numbered(int n) {
  ODataObject o;
  o.SetInt32("n", n);
  return o;
}

// A gate a handler waits at until the test opens it.
struct Gate {
  OSignal open;
  OSignal reached;
  void Pass() {
    reached.Set();
    open.Wait(INFINITE);
  }
};

std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

bool IsCancelResult(const retcode& rc) { return rc.GetKind() == RCK_HRESULT && rc.GetCode() == 995; }

}  // namespace

TEST(SrvRequest, ResultsDataAndCancel) {
  OSrvRequest r;
  EXPECT_TRUE(r.IsPending());
  EXPECT_FALSE(r.HasData());
  EXPECT_EQ(r.GetResult().GetKind(), RCK_NONE);
  EXPECT_FALSE(r.WaitAny(0));

  ODataObject posted = Numbered(7);
  r.PostData(posted, true);
  EXPECT_TRUE(r.IsPending());
  r.SetResult(retcode(static_cast<DWORD>(5)), false);
  EXPECT_FALSE(r.IsPending());
  EXPECT_TRUE(r.HasData());
  ODataObject popped = r.PopData();
  EXPECT_EQ(popped.GetInt32("n"), 7);
  popped.SetInt32("n", 8);
  EXPECT_EQ(posted.GetInt32("n"), 7);  // a copy, not the posted object
  EXPECT_FALSE(r.HasData());
  EXPECT_EQ(r.GetResult(), retcode(static_cast<DWORD>(5)));
  EXPECT_TRUE(r.WaitAny(0));

  OSrvRequest c;
  for (int i = 0; i < 3; ++i) c.PostData(Numbered(i), true);
  c.Cancel();
  EXPECT_FALSE(c.IsPending());
  EXPECT_FALSE(c.HasData());
  EXPECT_TRUE(c.PopData().IsEmpty());
  EXPECT_TRUE(IsCancelResult(c.GetResult()));
  c.PostData(Numbered(9), false);
  c.SetResult(retcode(0), false);
  EXPECT_FALSE(c.HasData());
  EXPECT_TRUE(IsCancelResult(c.GetResult()));
  EXPECT_TRUE(c.WaitAny(0));
  EXPECT_TRUE(c.GetCancelSignal().IsSet());
}

// A bag its poster let go is handed over whole; its changes still stay off bags that share its bytes.
TEST(SrvRequest, ABagItsPosterLetGoIsHandedOverAndItsChangesStayItsOwn) {
  const ODataObject source = Numbered(7);
  OSrvRequest r;
  {
    ODataObject posted;
    posted.CopyFrom(static_cast<const OList<OMemObject>&>(source));
    r.PostData(posted, false);
  }
  ODataObject popped = r.PopData();
  EXPECT_EQ(popped.GetInt32("n"), 7);
  popped.SetInt32("n", 8);
  popped.SetInt32("m", 9);
  EXPECT_EQ(popped.GetInt32("n"), 8);
  EXPECT_EQ(source.GetInt32("n"), 7);
  EXPECT_EQ(source.CountProperty("m"), 0);
}

TEST(SrvRequest, WaitAnyWakesOnTheExtraSignal) {
  OSrvRequest r;
  OSignal extra;
  EXPECT_FALSE(r.WaitAny(0, extra));
  extra.Set();
  EXPECT_TRUE(r.WaitAny(1000, extra));
  EXPECT_TRUE(r.IsPending());
}

TEST(DataFeed, PostsReachLiveSubscribersAndDropStoppedOnes) {
  ODataFeeders feed;
  ODataFeedEvent a, b;
  feed.Add(a);
  feed.Add(b);
  feed.Post(Numbered(1));
  EXPECT_EQ(feed.GetCount(), 2u);
  EXPECT_EQ(a.PopData().GetInt32("n"), 1);
  EXPECT_EQ(b.PopData().GetInt32("n"), 1);

  OSignal stopA;
  a.SetStopSignal(stopA);
  a.PostData(Numbered(2));
  EXPECT_TRUE(a.WaitForData());
  stopA.Set();
  EXPECT_FALSE(a.WaitForData());  // stopped, though an object is still queued
  feed.Post(Numbered(3));
  EXPECT_EQ(feed.GetCount(), 1u);
  EXPECT_EQ(a.PopData().GetInt32("n"), 2);
  EXPECT_TRUE(a.PopData().IsEmpty());
  EXPECT_EQ(b.PopData().GetInt32("n"), 3);

  feed.StopAll();
  EXPECT_TRUE(b.IsStopped());
  EXPECT_EQ(feed.GetCount(), 0u);
}

TEST(ProxyService, SynchronousCallReturnsWithTheHandlersResult) {
  TestService service([](const char* name, OSrvRequest r) {
    EXPECT_STREQ(name, "getThing");
    r.SetResult(retcode(static_cast<DWORD>(r.GetParameters().GetInt32("x"))), false);
  });
  OSrvRequest r;
  r.GetParameters().SetInt32("x", 42);
  const auto start = std::chrono::steady_clock::now();
  service.Call("getThing", r, false, OSignal());
  EXPECT_LT(Since(start), 5000ms) << "a hang guard: a few 20 ms polls";
  EXPECT_EQ(r.GetResult(), retcode(static_cast<DWORD>(42)));
}

TEST(ProxyService, QueuedDataReachesTheCallerInOrder) {
  TestService service([](const char*, OSrvRequest r) {
    for (int i = 0; i < 50; ++i) r.PostData(Numbered(i), true);
    r.SetResult(retcode(0), false);
  });
  OSrvRequest r;
  service.Call("stream", r, true, OSignal());
  std::vector<int> got;
  while (r.IsPending() || r.HasData()) {
    if (r.HasData())
      got.push_back(r.PopData().GetInt32("n"));
    else
      r.WaitAny(5000);
  }
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
  EXPECT_TRUE(r.GetResult().IsSuccess());
}

TEST(ProxyService, AbortCancelsASynchronousCallWhileTheHandlerRunsOn) {
  Gate gate;
  std::atomic<bool> handlerEnded{false};
  TestService service([&](const char*, OSrvRequest r) {
    gate.Pass();
    r.SetResult(retcode(0), false);
    handlerEnded = true;
  });
  OSrvRequest r;
  OSignal abort;
  auto caller = std::async(std::launch::async, [&] { service.Call("slow", r, false, abort); });
  ASSERT_TRUE(gate.reached.Wait(5000));
  abort.Set();
  ASSERT_EQ(caller.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(IsCancelResult(r.GetResult()));
  EXPECT_FALSE(handlerEnded);
  gate.open.Set();
}

// A caller's time limit lets the caller's thread run the request: the handler's waits know the limit, what
// the handler leaves on the thread does not stay with the caller, and a request that outlived its limit
// still answers as cancelled.
TEST(ProxyService, ARequestRunWithinTheCallersTimeLimitEndsAsOneOnARequestThreadWould) {
  struct Case {
    const char* name;
    DWORD limitMs;
    bool cancelled;  // the handler runs on until the limit has passed
  };
  const Case cases[] = {{"within its limit", 5000, false}, {"past its limit", 20, true}};
  for (const Case& c : cases) {
    std::atomic<bool> handlerEnded{false};
    kes::sync::RequestDue seen;
    const auto made = std::chrono::steady_clock::now();
    const OTimeLimit limit(c.limitMs);
    TestService service([&, due = OSignal(limit)](const char*, OSrvRequest r) mutable {
      seen = kes::sync::requestDue();
      if (c.cancelled) { EXPECT_TRUE(due.Wait(5000)) << "hang guard"; }
      kes::win32::setLastError(1234);
      r.PostData(Numbered(5), false);
      r.SetResult(retcode(0), false);
      handlerEnded = true;
    });
    OSrvRequest r;
    kes::win32::setLastError(0);
    ASSERT_TRUE(limit.TimeLimitDue()) << c.name;
    EXPECT_GE(*limit.TimeLimitDue(), made + std::chrono::milliseconds(c.limitMs)) << c.name;
    service.Call("limited", r, false, limit);
    EXPECT_TRUE(handlerEnded) << c.name;
    EXPECT_EQ(seen, limit.TimeLimitDue()) << c.name << ": the handler's waits know the caller's limit";
    EXPECT_FALSE(kes::sync::requestDue()) << c.name;
    EXPECT_EQ(kes::win32::getLastError(), 0u) << c.name;
    EXPECT_EQ(IsCancelResult(r.GetResult()), c.cancelled) << c.name;
    EXPECT_EQ(r.PopData().GetInt32("n"), c.cancelled ? 0 : 5) << c.name;
  }
}

// A kind of thread state as the impersonation token is one: cleared for a pooled thread's next function,
// taken off a thread and put back whole.
thread_local std::string tActingAs;
[[maybe_unused]] const bool actingAsKept = kes::sync::registerThreadStateReset(
    [] { tActingAs.clear(); },
    []() -> kes::sync::ThreadStateRestore { return [kept = std::exchange(tActingAs, {})] { tActingAs = kept; }; });

// A request run in its caller's thread starts as on a request thread of its own, without the caller's
// impersonation or last error, and leaves the caller's as they were, whatever it set.
TEST(ProxyService, ARequestRunInItsCallersThreadNeitherSeesNorChangesTheCallersState) {
  std::string seenActing = "not run";
  DWORD seenError = 1;
  TestService service([&](const char*, OSrvRequest r) {
    seenActing = tActingAs;
    seenError = kes::win32::getLastError();
    tActingAs = "the handler's";
    kes::win32::setLastError(1234);
    r.SetResult(retcode(0), false);
  });
  tActingAs = "the caller's";
  kes::win32::setLastError(77);
  OSrvRequest r;
  service.Call("limited", r, false, OTimeLimit(5000));
  EXPECT_EQ(seenActing, "");
  EXPECT_EQ(seenError, 0u);
  EXPECT_EQ(tActingAs, "the caller's");
  EXPECT_EQ(kes::win32::getLastError(), 77u);
  EXPECT_FALSE(IsCancelResult(r.GetResult()));
  tActingAs.clear();
}

// A request run in its caller's thread that calls another under a limit of its own keeps the earlier of the
// two: an inner call cannot stretch the time the outer caller waits.
TEST(ProxyService, ANestedRequestKeepsTheEarlierOfTheTwoLimits) {
  struct Case {
    const char* name;
    DWORD outerMs, innerMs;
    bool outerDue;
  };
  const Case cases[] = {{"a longer inner limit", 5000, 60000, true}, {"a shorter inner limit", 60000, 5000, false}};
  for (const Case& c : cases) {
    const OTimeLimit outer(c.outerMs), inner(c.innerMs);
    kes::sync::RequestDue seen;
    TestService innerService([&](const char*, OSrvRequest r) {
      seen = kes::sync::requestDue();
      r.SetResult(retcode(0), false);
    });
    TestService outerService([&](const char*, OSrvRequest r) {
      OSrvRequest nested;
      innerService.Call("inner", nested, false, inner);
      r.SetResult(retcode(0), false);
    });
    OSrvRequest r;
    outerService.Call("outer", r, false, outer);
    EXPECT_EQ(seen, (c.outerDue ? outer : inner).TimeLimitDue()) << c.name;
  }
}

TEST(ProxyService, DestructionWaitsForARequestRunInItsCallersThreadWhichThenAnswersCancelled) {
  Gate gate;
  std::atomic<bool> handlerEnded{false};
  auto* service = new TestService([&](const char*, OSrvRequest r) {
    gate.Pass();
    handlerEnded = true;
    r.SetResult(retcode(0), false);
  });
  OSrvRequest r;
  auto caller = std::async(std::launch::async, [&] { service->Call("slow", r, false, OTimeLimit(60000)); });
  ASSERT_TRUE(gate.reached.Wait(5000));
  auto destroyer = std::async(std::launch::async, [&] { service->DestroySelf(); });
  EXPECT_EQ(destroyer.wait_for(100ms), std::future_status::timeout);
  gate.open.Set();
  ASSERT_EQ(caller.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(destroyer.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(handlerEnded);
  EXPECT_TRUE(IsCancelResult(r.GetResult()));
  EXPECT_EQ(TestService::alive, 0);
}

TEST(ProxyService, AsynchronousCallReturnsBeforeTheHandlerRuns) {
  Gate gate;
  TestService service([&](const char*, OSrvRequest r) {
    gate.Pass();
    r.SetResult(retcode(static_cast<DWORD>(3)), false);
  });
  OSrvRequest r;
  service.Call("later", r, true, OSignal());
  EXPECT_TRUE(r.IsPending());
  gate.open.Set();
  EXPECT_TRUE(r.WaitAny(5000));
  r.GetDoneSignal().Wait(5000);
  EXPECT_EQ(r.GetResult(), retcode(static_cast<DWORD>(3)));
}

TEST(ProxyService, DestructionCancelsWaitingCallersAndWaitsForRunningRequests) {
  Gate gate;
  std::atomic<bool> handlerEnded{false};
  auto* service = new TestService([&](const char*, OSrvRequest r) {
    gate.Pass();
    std::this_thread::sleep_for(10ms);
    handlerEnded = true;
    r.SetResult(retcode(0), false);
  });
  OSrvRequest r;
  auto caller = std::async(std::launch::async, [&] { service->Call("slow", r, false, OSignal()); });
  ASSERT_TRUE(gate.reached.Wait(5000));
  std::atomic<bool> destroyed{false};
  auto destroyer = std::async(std::launch::async, [&] {
    service->DestroySelf();
    destroyed = true;
  });
  ASSERT_EQ(caller.wait_for(5s), std::future_status::ready);  // the caller stops waiting at its next poll
  EXPECT_TRUE(IsCancelResult(r.GetResult()));
  EXPECT_EQ(destroyer.wait_for(100ms), std::future_status::timeout);  // but the service waits for its handler
  EXPECT_FALSE(destroyed);
  gate.open.Set();
  ASSERT_EQ(destroyer.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(handlerEnded);
  EXPECT_EQ(TestService::alive, 0);
}

// More requests than the service runs at once: the later ones wait their turn, and a handler's own
// synchronous request never waits behind the requests that wait for it.
TEST(ProxyService, ManyRequestsWhoseHandlersCallTheServiceAgainAllEnd) {
  constexpr int kRequests = 600;
  std::unique_ptr<TestService> service;
  service = std::make_unique<TestService>([&](const char* name, OSrvRequest r) {
    if (std::string_view(name) == "inner") return r.SetResult(retcode(static_cast<DWORD>(7)), false);
    OSrvRequest inner;
    service->Call("inner", inner, false, OSignal());
    r.SetResult(inner.GetResult(), false);
  });
  std::vector<OSrvRequest> requests(kRequests);
  for (OSrvRequest& r : requests) service->Call("outer", r, true, OSignal());
  for (OSrvRequest& r : requests) {
    ASSERT_TRUE(r.GetDoneSignal().Wait(30000));
    EXPECT_EQ(r.GetResult(), retcode(static_cast<DWORD>(7)));
  }
  service.reset();
}

TEST(ProxyService, StatusListenerStopsWithItsService) {
  auto* service = new TestService;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::mutex lock;
  std::vector<int> got;
  OSignal delivered;
  service->StartStatusListener(
      [token, &lock, &got, &delivered](const char* feed, ODataObject data, int user) {
        EXPECT_STREQ(feed, "status");
        EXPECT_EQ(user, 77);
        std::lock_guard guard(lock);
        got.push_back(data.GetInt32("n"));
        if (got.size() == 2) delivered.Set();
      },
      OSignal(), 77);
  token.reset();
  service->PostFeedData("status", Numbered(1));
  service->PostFeedData("other", Numbered(9));
  service->PostFeedData("status", Numbered(2));
  ASSERT_TRUE(delivered.Wait(5000));
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
  }
  service->DestroySelf();
  // The listener thread ends and lets go of its callback.
  for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watch.expired());
}

TEST(ProxyService, StoppedListenerIsDroppedAtTheNextPost) {
  TestService service;
  OSignal stop;
  std::atomic<int> calls{0};
  service.StartStatusListener([&](const char*, ODataObject, int) { ++calls; }, stop, 0);
  ODataFeedEvent watcher;
  service.SubscribeFeed("status", watcher);
  stop.Set();
  service.PostFeedData("status", Numbered(1));
  EXPECT_TRUE(watcher.WaitForData());
  EXPECT_EQ(watcher.PopData().GetInt32("n"), 1);
  EXPECT_EQ(calls, 0);
}

namespace {

// Counts the feed announcements a remote channel receives.
class CountingChannel : public IRemoteChannel {
 public:
  void CreateRemoteInterface(std::uint64_t, std::uint32_t, std::uint64_t) override {}
  void ReleaseRemoteInterface(std::uint64_t) override {}
  void CallRemoteMethod(const char*, std::uint64_t, OSrvRequest) override {}
  void SubscribeRemoteFeed(const char* name, std::uint64_t) override { subscribed.emplace_back(name); }
  void UnsubscribeRemoteFeed(const char*, std::uint64_t) override {}
  void UnsubscribeAllRemoteFeeds() override {}
  std::vector<std::string> subscribed;
};

}  // namespace

TEST(ProxyService, AFeedPostedToBeforeItsFirstSubscriberIsStillAnnounced) {
  CountingChannel channel;
  SetRemoteChannel(&channel);
  {
    TestService service;
    service.PostFeedData("status", Numbered(1));
    ODataFeedEvent first, second;
    service.SubscribeFeed("status", first);
    service.SubscribeFeed("status", second);
    service.PostFeedData("status", Numbered(2));
    EXPECT_TRUE(first.WaitForData());
    EXPECT_EQ(first.PopData().GetInt32("n"), 2);
  }
  SetRemoteChannel(nullptr);
  EXPECT_EQ(channel.subscribed, std::vector<std::string>{"status"});
}

namespace {

std::atomic<int> gMade{0};
CProxyService* MakeTestService() {
  ++gMade;
  return new TestService;
}
CProxyService* MakeNothing() { return nullptr; }

class CentralServicesTest : public testing::Test {
 protected:
  void SetUp() override { gMade = 0; }
  void TearDown() override {
    SetGlobalIKCoS(nullptr);
    for (auto kind : {ServiceKind::Operator, ServiceKind::Inventory, ServiceKind::Account, ServiceKind::Config})
      RegisterServiceFactory(kind, nullptr);
  }
};

}  // namespace

TEST_F(CentralServicesTest, SessionServicesAreMadeOnceAndOnlyWithARecord) {
  RegisterServiceFactory(ServiceKind::Inventory, MakeTestService);
  RegisterServiceFactory(ServiceKind::Account, MakeTestService);
  EXPECT_EQ(GetSessionService(ServiceKind::Inventory), nullptr);
  EXPECT_EQ(gMade, 0);
  {
    IKCoS record;
    SetGlobalIKCoS(&record);
    CProxyService* first = GetSessionService(ServiceKind::Inventory);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetSessionService(ServiceKind::Inventory), first);
    EXPECT_EQ(first->GetServiceId(), 0x1234);
    EXPECT_EQ(GetSessionService(ServiceKind::Operator), nullptr);  // nothing registered
    CProxyService* account = GetSessionService(ServiceKind::Account);
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(record.PeekService(ServiceKind::Account), account);
    EXPECT_EQ(record.PeekService(ServiceKind::Config), nullptr);  // peeking makes none
    EXPECT_EQ(gMade, 2);
    EXPECT_EQ(TestService::alive, 2);
    record.DeleteService(ServiceKind::Account);
    EXPECT_EQ(TestService::alive, 1);
    EXPECT_EQ(record.PeekService(ServiceKind::Account), nullptr);
    // Once shutting down, a late caller gets what is left and no new service.
    record.StopMakingServices();
    EXPECT_EQ(GetSessionService(ServiceKind::Account), nullptr);
    EXPECT_EQ(GetSessionService(ServiceKind::Inventory), first);
    EXPECT_EQ(gMade, 2);
    SetGlobalIKCoS(nullptr);
  }
  EXPECT_EQ(TestService::alive, 0);  // the record owned it

  CProxyService* own = CreateService(ServiceKind::Account);
  ASSERT_NE(own, nullptr);
  own->DestroySelf();
  RegisterServiceFactory(ServiceKind::Config, MakeNothing);
  EXPECT_EQ(CreateService(ServiceKind::Config), nullptr);
}

TEST_F(CentralServicesTest, TwoFirstRequestsAtOnceMakeOneService) {
  RegisterServiceFactory(ServiceKind::Operator, MakeTestService);
  IKCoS record;
  SetGlobalIKCoS(&record);
  std::vector<std::future<CProxyService*>> askers;
  for (int i = 0; i < 8; ++i)
    askers.push_back(std::async(std::launch::async, [] { return GetSessionService(ServiceKind::Operator); }));
  CProxyService* first = askers[0].get();
  for (std::size_t i = 1; i < askers.size(); ++i) EXPECT_EQ(askers[i].get(), first);
  EXPECT_EQ(gMade, 1);
}
