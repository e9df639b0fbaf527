#include "tools/proxyclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/console.h"
#include "core/proxyservice.h"
#include "platform/tests/await.h"
#include "platform/win32/errors.h"
#include "transport/tests/loopback.h"

namespace Services::KCoS {
namespace {

using CoreObjects::ODataObject;
using CoreObjects::OProxyMessage;
using CoreObjects::OSrvRequest;
using NetworkCom::CNetComPacket;

retcode Code(DWORD code) { return retcode::FromHRESULT(static_cast<HRESULT>(code)); }

// What the broker saw of one packet.
struct Seen {
  std::uint8_t type;
  std::uint32_t stamp;
  ODataObject message;
};

// A small broker on the far end of a loopback connection: every packet it receives is recorded and
// handed to the answer function, whose replies (messages, or an empty object for a reply without one)
// go back with the request's stamp.
class FakeBroker {
 public:
  using Answer = std::function<std::vector<ODataObject>(const Seen&)>;

  explicit FakeBroker(Answer answer) : answer_(std::move(answer)) {
    EXPECT_TRUE(pair_.Negotiate().first.IsSuccess());
    pair_.client.EnableErrorReporting(true);
    pair_.client.StartReceiving();
    pair_.server.StartReceiving();
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeBroker() { Stop(); }

  NetworkCom::CNetCom& Client() { return pair_.client; }
  // A reply with that message to the packet of that stamp, sent from the broker's side.
  bool SendReply(std::uint32_t stamp, const ODataObject& message) {
    CNetComPacket reply(NetworkCom::PT_REPLY, stamp);
    reply.AddDataObject(message, "pxmsg");
    return pair_.server.SendPacket(reply);
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The broker goes away: its side of the link closes.
  void Kill() {
    Stop();
    pair_.server.Disconnect(false);
  }
  std::vector<Seen> Received() {
    std::lock_guard lock(lock_);
    return seen_;
  }
  bool WaitForCount(std::size_t n) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
  }

  static ODataObject Reply(const retcode& rc, bool more = false, ODataObject data = ODataObject()) {
    ODataObject exec;
    exec.SetBool("mdc", more);
    exec.SetObject("mrd", data);
    ODataObject message;
    message.SetRetcode("pxrc", rc);
    message.SetObject("pxmer", exec);
    return message;
  }

 private:
  void Serve() {
    while (!stop_) {
      std::unique_ptr<CNetComPacket> packet = pair_.server.TakeNextPacket(50);
      if (!packet) continue;
      Seen seen{packet->GetType(), packet->GetId(), ODataObject()};
      packet->GetDataObject("pxmsg", seen.message);
      {
        std::lock_guard lock(lock_);
        seen_.push_back(seen);
      }
      changed_.notify_all();
      if (seen.type != NetworkCom::PT_REQUEST) continue;
      for (const ODataObject& message : answer_(seen)) {
        CNetComPacket reply(NetworkCom::PT_REPLY, seen.stamp);
        if (!message.IsEmpty()) reply.AddDataObject(message, "pxmsg");
        pair_.server.SendPacket(reply);
      }
    }
  }

  transport_test::ConnectionPair pair_;
  Answer answer_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

class ProxyClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetConsoleReceiver([this](UINT level, const std::string& text) {
      std::lock_guard lock(lock_);
      messages_.emplace_back(level, text);
    });
  }
  void TearDown() override {
    SetConsoleReceiver({});
    SetRemoteChannel(nullptr);
    SetRemoteShutdown(false);
  }
  std::vector<std::pair<UINT, std::string>> Messages() {
    std::lock_guard lock(lock_);
    return messages_;
  }

  std::mutex lock_;
  std::vector<std::pair<UINT, std::string>> messages_;
};

TEST_F(ProxyClientTest, WithoutALinkCreatingFailsAtOnce) {
  NetworkCom::CNetCom unlinked;
  CProxyClient client(unlinked);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.CreateInterface(0, 0xF010, 1), Code(2250));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000))
      << "a hang guard, below the reply's wait";
  EXPECT_EQ(kes::win32::getLastError(), 2250u);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0].first, MB_ICONINFORMATION);
  EXPECT_EQ(Messages()[0].second.rfind("Failed to create interface with id 61456.\n", 0), 0u);
}

TEST_F(ProxyClientTest, CreateInterfaceMessageAndReplies) {
  std::atomic<int> mode{0};
  FakeBroker broker([&](const Seen&) -> std::vector<ODataObject> {
    switch (mode.load()) {
      case 0: return {FakeBroker::Reply(Code(0))};
      case 1: return {FakeBroker::Reply(retcode::Make(RCK_DATABASE, 3, u"no database"))};
      case 2: return {ODataObject()};
      default: return {};  // silence
    }
  });
  CProxyClient client(broker.Client());
  EXPECT_TRUE(client.CreateInterface(0x1234, 0xA010, 0x5678).IsSuccess());
  ASSERT_TRUE(broker.WaitForCount(1));
  const Seen first = broker.Received()[0];
  EXPECT_EQ(first.type, NetworkCom::PT_REQUEST);
  EXPECT_EQ(first.message.GetInt32("pxid"), 30);
  EXPECT_EQ(first.message.GetPropertyType("pxsiid"), CoreObjects::DT_UINT32);
  EXPECT_EQ(first.message.GetInt32("pxsiid"), 0xA010);
  EXPECT_EQ(first.message.GetUInt64("sipid"), 0x1234u);
  EXPECT_EQ(first.message.GetUInt64("pxsich"), 0x5678u);

  mode = 1;
  EXPECT_EQ(client.CreateInterface(0, 0xD010, 1), retcode::Make(RCK_DATABASE, 3, u"no database"));
  EXPECT_EQ(kes::win32::getLastError(), 3u);
  mode = 2;
  EXPECT_EQ(client.CreateInterface(0, 0xD010, 1), Code(13));

  mode = 3;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.CreateInterface(0, 0xC010, 1), Code(1627));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(2500));
  EXPECT_LT(waited, std::chrono::seconds(30)) << "a hang guard, ten times the reply's wait";

  // A reply that comes after the wait gave up is not kept for a caller that will never claim it.
  ASSERT_TRUE(broker.WaitForCount(4));
  ASSERT_TRUE(broker.SendReply(broker.Received()[3].stamp, FakeBroker::Reply(Code(0))));
  mode = 0;
  EXPECT_TRUE(client.CreateInterface(0, 0xA010, 1).IsSuccess());
  EXPECT_EQ(broker.Client().HeldBytes(), 0u);
}

// A message without a result that reads is no success: not for a reply read alone, not for a created
// interface, not for a method call.
TEST_F(ProxyClientTest, AReplyWhoseResultDoesNotReadIsNoSuccess) {
  ODataObject exec;
  exec.SetBool("mdc", false);
  ODataObject noResult;
  noResult.SetObject("pxmer", exec);
  // Copies share their bag: each case is a clone.
  ODataObject numberResult = noResult.Clone();
  numberResult.SetInt32("pxrc", 0);
  ODataObject emptyResult = noResult.Clone();
  emptyResult.SetObject("pxrc", ODataObject());
  ODataObject textResult = noResult.Clone();
  ODataObject text;
  text.SetStringW("_re", u"done");
  textResult.SetObject("pxrc", text);
  // A success whose kind or code is not as long as written: read loosely, each would give a success.
  const auto sized = [&](std::size_t kindSize, std::size_t codeSize) {
    const std::uint8_t zeros[9] = {};
    ODataObject result;
    result.AddProperty("_rt", zeros, kindSize, CoreObjects::DT_BYTE);
    result.AddProperty("_rc", zeros, codeSize, CoreObjects::DT_TIME);
    ODataObject message = noResult.Clone();
    message.SetObject("pxrc", result);
    return message;
  };
  const struct {
    const char* name;
    ODataObject message;
  } cases[] = {{"no pxrc", noResult},
               {"a number", numberResult},
               {"an empty object", emptyResult},
               {"a text alone", textResult},
               {"an empty code", sized(1, 0)},
               {"a code of four bytes", sized(1, 4)},
               {"a code of nine bytes", sized(1, 9)},
               {"an empty kind", sized(0, 8)},
               {"a kind of two bytes", sized(2, 8)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CNetComPacket packet(NetworkCom::PT_REPLY, 1);
    packet.AddDataObject(c.message, "pxmsg");
    ProxyReply reply;
    EXPECT_FALSE(ReadProxyReply(packet, reply));
    EXPECT_EQ(reply.result, Code(13));

    FakeBroker broker([&](const Seen&) -> std::vector<ODataObject> { return {c.message}; });
    CProxyClient client(broker.Client());
    EXPECT_EQ(client.CreateInterface(0, 0xA010, 1), Code(13));
    OSrvRequest request;
    client.CallRemoteMethod("getComputer_AgentsInfo", 0, request);
    EXPECT_EQ(request.GetResult(), Code(13));
    EXPECT_TRUE(request.GetDoneSignal().IsSet());
  }
}

ODataObject Numbered(int n) {
  ODataObject data;
  data.SetInt32("n", n);
  return data;
}

// Three replies with more to come, then the last: four results and four data objects, and the
// request is done only with the fourth.
TEST_F(ProxyClientTest, AMethodCallDeliversEveryReply) {
  FakeBroker broker([&](const Seen& seen) -> std::vector<ODataObject> {
    EXPECT_EQ(seen.message.GetInt32("pxid"), 32);
    EXPECT_EQ(seen.message.GetPropertyType("simid"), CoreObjects::DT_STRINGA);
    EXPECT_EQ(seen.message.GetOString("simid").GetString(), std::u16string(u"getComputer_AgentsInfo"));
    EXPECT_EQ(seen.message.GetUInt64("sipid"), 7u);
    EXPECT_EQ(seen.message.GetObject("pxmpr").GetStringW("_oh"), u"PC01");
    return {FakeBroker::Reply(Code(0), true, Numbered(1)), FakeBroker::Reply(Code(0), true, Numbered(2)),
            FakeBroker::Reply(Code(0), true, Numbered(3))};
  });
  CProxyClient client(broker.Client());
  OSrvRequest request;
  request.GetParameters().SetStringW("_oh", u"PC01");
  std::thread call([&] { client.CallRemoteMethod("getComputer_AgentsInfo", 7, request); });
  std::vector<int> got;
  kes::testing::Await([&] {
    while (request.HasData()) got.push_back(request.PopData().GetInt32("n"));
    return got.size() >= 3;
  });
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(request.GetDoneSignal().IsSet());
  ASSERT_TRUE(broker.SendReply(broker.Received()[0].stamp, FakeBroker::Reply(retcode::Make(RCK_WIN32, 0), false, Numbered(4))));
  call.join();
  EXPECT_TRUE(request.GetDoneSignal().IsSet());
  while (request.HasData()) got.push_back(request.PopData().GetInt32("n"));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(request.GetResult(), retcode::Make(RCK_WIN32, 0));
}

// How a call ends when no further reply comes: a cancel costs one cancel packet, a broker that goes
// away ends it with 1627, a reply without a message with 13, a shutdown with 1223.
TEST_F(ProxyClientTest, CallsThatEndEarly) {
  std::atomic<int> mode{0};
  FakeBroker broker([&](const Seen&) -> std::vector<ODataObject> {
    if (mode == 1) return {ODataObject()};
    return {FakeBroker::Reply(Code(0), true, Numbered(1))};
  });
  CProxyClient client(broker.Client());

  OSrvRequest cancelled;
  std::thread call([&] { client.CallRemoteMethod("slow", 0, cancelled); });
  EXPECT_TRUE(kes::testing::Await([&] { return cancelled.HasData(); })) << "hang guard";
  cancelled.Cancel();
  call.join();
  ASSERT_TRUE(broker.WaitForCount(2));

  mode = 1;
  OSrvRequest empty;
  client.CallRemoteMethod("empty", 0, empty);
  EXPECT_EQ(empty.GetResult(), Code(13));
  EXPECT_TRUE(empty.GetDoneSignal().IsSet());
  // The call's answer came after the broker had all the link carried before it: every cancel sent.
  int cancels = 0;
  for (const Seen& seen : broker.Received()) {
    if (seen.type != NetworkCom::PT_CANCEL) continue;
    ++cancels;
    EXPECT_EQ(seen.stamp, broker.Received()[0].stamp);
  }
  EXPECT_EQ(cancels, 1);

  mode = 0;
  OSrvRequest shut;
  std::thread ending([&] { client.CallRemoteMethod("slow", 0, shut); });
  EXPECT_TRUE(kes::testing::Await([&] { return shut.HasData(); })) << "hang guard";
  SetRemoteShutdown(true);
  ending.join();
  EXPECT_EQ(shut.GetResult(), Code(1223));
  SetRemoteShutdown(false);

  OSrvRequest orphaned;
  std::thread waiting([&] { client.CallRemoteMethod("slow", 0, orphaned); });
  EXPECT_TRUE(kes::testing::Await([&] { return orphaned.HasData(); })) << "hang guard";
  broker.Kill();
  waiting.join();
  EXPECT_EQ(orphaned.GetResult(), Code(1627));
  EXPECT_TRUE(orphaned.GetDoneSignal().IsSet());
}

// A call that ended while the broker goes on answering: the later replies are dropped on arrival, not
// kept in the connection's list for ever.
TEST_F(ProxyClientTest, RepliesAfterTheCallEndedAreNotKept) {
  const struct {
    const char* name;
    bool unreadable;  // the call ends on a reply that does not read; else on a shutdown
  } cases[] = {{"a shutdown", false}, {"a reply that does not read", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker([&](const Seen& seen) -> std::vector<ODataObject> {
      if (seen.message.GetInt32("pxid") == PX_CREATE_INTERFACE) return {FakeBroker::Reply(Code(0))};
      std::vector<ODataObject> replies{FakeBroker::Reply(Code(0), true, Numbered(1))};
      if (c.unreadable) replies.emplace_back();
      return replies;
    });
    CProxyClient client(broker.Client());
    OSrvRequest request;
    std::thread call([&] { client.CallRemoteMethod("slow", 0, request); });
    if (!c.unreadable) {
      EXPECT_TRUE(kes::testing::Await([&] { return request.HasData(); })) << "hang guard";
      SetRemoteShutdown(true);
    }
    call.join();
    SetRemoteShutdown(false);
    EXPECT_TRUE(request.GetDoneSignal().IsSet());
    EXPECT_FALSE(request.GetResult().IsSuccess());
    // The create's reply comes after every reply sent before it.
    const std::uint32_t stamp = broker.Received()[0].stamp;
    for (int n = 2; n < 5; ++n) ASSERT_TRUE(broker.SendReply(stamp, FakeBroker::Reply(Code(0), true, Numbered(n))));
    EXPECT_TRUE(client.CreateInterface(0, 0xA010, 1).IsSuccess());
    EXPECT_EQ(broker.Client().HeldBytes(), 0u);
  }
}

// Each caller gets the replies to its own request.
TEST_F(ProxyClientTest, ConcurrentCallsGetTheirOwnReplies) {
  FakeBroker broker([&](const Seen& seen) -> std::vector<ODataObject> {
    return {FakeBroker::Reply(Code(0), false, seen.message.GetObject("pxmpr"))};
  });
  CProxyClient client(broker.Client());
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 50; ++t) {
    callers.emplace_back([&, t] {
      OSrvRequest request;
      request.GetParameters().SetInt32("n", t);
      client.CallRemoteMethod("echo", 0, request);
      if (!request.GetResult().IsSuccess() || !request.HasData() || request.PopData().GetInt32("n") != t) ++wrong;
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Registered as the services' channel: the service hooks reach the broker until the central services
// shut down, and nothing is sent after.
class Feeding : public CProxyService {
 public:
  Feeding() : CProxyService(kInventoryServiceId) {}
  ~Feeding() override { StopService(); }
  CProxyService* CreateSubService(int) override { return nullptr; }
  void DestroySelf() override { delete this; }
  void DispatchRequest(const char*, OSrvRequest) override {}
};

TEST_F(ProxyClientTest, ServiceHooksAndShutdown) {
  FakeBroker broker([&](const Seen& seen) -> std::vector<ODataObject> {
    if (seen.message.GetInt32("pxid") == 30) return {FakeBroker::Reply(Code(0))};
    return {};
  });
  CProxyClient client(broker.Client());
  SetRemoteChannel(&client);
  {
    Feeding service;
    service.CreateRemoteInterface();
    service.SubscribeFeed("status", CoreObjects::ODataFeedEvent());
    service.SubscribeFeed("status", CoreObjects::ODataFeedEvent());
  }
  ASSERT_TRUE(broker.WaitForCount(4));
  std::vector<int> kinds;
  for (const Seen& seen : broker.Received()) kinds.push_back(seen.message.GetInt32("pxid"));
  EXPECT_EQ(kinds, (std::vector<int>{30, 40, 41, 31}));
  EXPECT_EQ(broker.Received()[1].message.GetOString("pxdfn").GetString(), std::u16string(u"status"));

  {
    Feeding service;
    service.SubscribeFeed("events", CoreObjects::ODataFeedEvent());
    CProxyService::UnsubscribeAllRemoteFeeds();
    SetRemoteShutdown(true);
    service.CreateRemoteInterface();
    client.ReleaseRemoteInterface(1);
    OSrvRequest request;
    client.CallRemoteMethod("late", 0, request);
    EXPECT_EQ(request.GetResult(), Code(2250));
  }
  // An interface made once the shutdown is over is answered after all the link carried before it.
  SetRemoteShutdown(false);
  EXPECT_TRUE(client.CreateInterface(0x1234, 0xA010, 0x5678).IsSuccess());
  kinds.clear();
  for (const Seen& seen : broker.Received()) kinds.push_back(seen.message.GetInt32("pxid"));
  EXPECT_EQ(kinds, (std::vector<int>{30, 40, 41, 31, 40, 41, 30}));
}

}  // namespace
}  // namespace Services::KCoS
