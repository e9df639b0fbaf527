#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>

#include "loopback.h"
#include "platform/tests/await.h"
#include "transport/huffman.h"

using namespace NetworkCom;
using namespace NetworkCom::Support;
using namespace transport_test;

namespace {

// Collects the errors a connection reports.
struct NetcomErrorLog {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<retcode> errors;

  static void Callback(const NetComEvent& event) {
    auto* log = static_cast<NetcomErrorLog*>(event.context);
    std::lock_guard guard(log->lock);
    log->errors.push_back(event.error);
    log->changed.notify_all();
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(5), [&] { return errors.size() >= count; });
  }
};

// Bytes written to the socket that its peer has not acknowledged yet.
int Unacknowledged(int socket) {
  int bytes = 0;
  return ioctl(socket, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

std::string Text(const CNetComPacket& packet, const char* tag) {
  std::u16string text;
  packet.GetText(tag, text);
  return std::string(text.begin(), text.end());
}

// What a SlowClosingLink went through, kept apart from the link, which may be freed under it.
struct LinkWatch {
  std::mutex lock;
  std::condition_variable changed;
  std::atomic<bool> open{true};
  bool closing = false;
  bool freedWhileClosing = false;
};

// A link whose peer has left, and whose Close takes a while, as draining late data may.
class SlowClosingLink : public CNetCom_Link {
 public:
  explicit SlowClosingLink(std::shared_ptr<LinkWatch> watch) : watch_(std::move(watch)) {}
  ~SlowClosingLink() override {
    std::lock_guard guard(watch_->lock);
    if (watch_->closing) watch_->freedWhileClosing = true;
  }
  void Close() override {
    auto watch = watch_;
    watch->open = false;
    std::unique_lock guard(watch->lock);
    watch->closing = true;
    watch->changed.notify_all();
    watch->changed.wait_for(guard, std::chrono::milliseconds(200));
    watch->closing = false;
  }
  bool IsConnected(bool& listening) override {
    listening = false;
    return watch_->open;
  }
  bool IsOpen() override { return watch_->open; }
  retcode Receive(void*, std::uint32_t, int) override { return retcode::FromHRESULT(2250); }
  retcode Send(const void*, std::uint32_t) override { return retcode::FromHRESULT(0); }
  retcode Connect(ONetAddress) override { return retcode::FromHRESULT(0); }
  retcode Listen(const CoreObjects::ODataObject&) override { return retcode::FromHRESULT(0); }
  retcode Accept(std::unique_ptr<CNetCom_Link>&) override { return retcode::FromHRESULT(0); }
  std::u16string GetPeerAddress() override { return {}; }
  void DiscardPending() override {}
  bool HasPendingData() override { return false; }
  std::uint32_t GetPendingSize() override { return 0; }
  void Interrupt() override {}

 private:
  std::shared_ptr<LinkWatch> watch_;
};

// A layer whose exchange goes on step after step, each step after a pause, until its limit.
class ChattyLayer : public CNetCom_Compression {
 public:
  ChattyLayer(std::chrono::milliseconds pause, int limit) : pause_(pause), limit_(limit) {}
  std::uint8_t GetLayerType() override { return 7; }
  retcode Negotiate(bool, int step, CNetComPacket&, CNetComPacket&, int& nextAction) override {
    std::this_thread::sleep_for(pause_);
    steps = step + 1;
    nextAction = step < limit_ ? NA_SEND_AND_WAIT : NA_SEND_AND_FINISH;
    return retcode::FromHRESULT(0);
  }
  std::atomic<int> steps{0};

 private:
  std::chrono::milliseconds pause_;
  int limit_;
};

}  // namespace

TEST(NetCom, WireFrameOfAnEmptyBody) {
  CNetCom connection;
  CNetComPacket packet(PT_REQUEST, 9);
  auto frame = connection.BuildWireFrame(packet);
  ASSERT_EQ(frame.size(), 44u);
  FrameHeader header = ReadFrameHeader(frame.data());
  EXPECT_EQ(header[HW_FRAME_LENGTH], 44u);
  EXPECT_EQ(header[HW_CHECKSUM], 0u);
  EXPECT_EQ(header[HW_TYPE], 2u);
  EXPECT_EQ(header[HW_ID], 9u);
  EXPECT_EQ(header[HW_PAYLOAD_LENGTH], 0u);
}

TEST(NetCom, MalformedFramesAreRefused) {
  CNetCom connection;
  CNetComPacket packet(PT_REQUEST);
  packet.AddText(u"hello", "T");
  auto frame = connection.BuildWireFrame(packet);
  FrameHeader good = ReadFrameHeader(frame.data());
  std::vector<std::uint8_t> payload(frame.begin() + 44, frame.end());

  CNetComPacket out;
  ASSERT_TRUE(connection.DecodeWireFrame(good, payload, out).IsSuccess());
  EXPECT_EQ(Text(out, "T"), "hello");
  EXPECT_EQ(out.GetId(), packet.GetId());

  struct Case {
    const char* name;
    int word;
    std::uint32_t value;
  };
  const Case cases[] = {
      {"checksum", HW_CHECKSUM, good[HW_CHECKSUM] + 1},
      {"frame length", HW_FRAME_LENGTH, good[HW_FRAME_LENGTH] + 1},
      {"payload length", HW_PAYLOAD_LENGTH, good[HW_PAYLOAD_LENGTH] - 1},
      {"compressed without a compression layer", HW_COMPRESSED, 1},
      {"encrypted without an encryption layer", HW_ENCRYPTED, 1},
  };
  for (const auto& c : cases) {
    FrameHeader header = good;
    header[c.word] = c.value;
    EXPECT_EQ(connection.DecodeWireFrame(header, payload, out), retcode::FromHRESULT(87)) << c.name;
  }
  // A compressed flag over a block that does not decode.
  connection.SetCompression(std::make_unique<CNetCom_Comp_Huff>());
  connection.GetCompression()->SetLayerActive(true);
  std::vector<std::uint8_t> block = {'!', '*', 100, 0, 0, 0, 0, 0x43, 0x01, 0, 0, 0, 0, 0, 0, 0};
  FrameHeader header = good;
  header[HW_COMPRESSED] = 1;
  header[HW_PAYLOAD_LENGTH] = std::uint32_t(block.size());
  header[HW_FRAME_LENGTH] = std::uint32_t(block.size()) + 44;
  header[HW_CHECKSUM] = dataManagement::PayloadChecksum(block.data(), block.size());
  EXPECT_EQ(connection.DecodeWireFrame(header, block, out), retcode::FromHRESULT(87));
}

TEST(NetCom, NegotiationTexts) {
  EXPECT_EQ(CNetCom::GetNegotiationErrorText(retcode::Make(4, 8)),
            u"The connection broker server has rejected this request");
  EXPECT_EQ(CNetCom::GetNegotiationErrorText(retcode::Make(4, 1)),
            u"The network connection failed to be negociated properly");
  EXPECT_EQ(CNetCom::GetNegotiationErrorText(retcode::Make(4, 10)), u"");
  EXPECT_EQ(CNetCom::GetNegotiationErrorText(retcode::Make(4, 0)), u"");
}

TEST(NetCom, SendWithoutLinkFailsQuietly) {
  CNetCom connection;
  NetcomErrorLog log;
  connection.SetErrorCallback(&NetcomErrorLog::Callback, &log);
  connection.EnableErrorReporting(true);
  CNetComPacket packet(PT_REQUEST);
  EXPECT_FALSE(connection.SendPacket(packet));
  EXPECT_FALSE(connection.SendPacket(std::make_unique<CNetComPacket>(PT_REQUEST)));
  EXPECT_TRUE(log.errors.empty());
}

TEST(NetCom, RequestAndReplyAcrossLoopbackWithCompression) {
  ConnectionPair pair;
  pair.client.SetCompression(std::make_unique<CNetCom_Comp_Huff>());
  pair.server.SetCompression(std::make_unique<CNetCom_Comp_Huff>());
  auto [client, server] = pair.Negotiate();
  ASSERT_TRUE(client.IsSuccess());
  ASSERT_TRUE(server.IsSuccess());
  pair.client.StartReceiving();
  pair.server.StartReceiving();

  std::u16string big(2000, u'a');
  CNetComPacket request(PT_REQUEST);
  request.AddText(big, "pxmsg");
  auto frame = pair.client.BuildWireFrame(request);
  EXPECT_EQ(ReadFrameHeader(frame.data())[HW_COMPRESSED], 1u);
  EXPECT_LT(frame.size(), 1000u);
  ASSERT_TRUE(pair.client.SendPacket(request));

  auto received = pair.server.TakeNextPacket(5000);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->GetType(), PT_REQUEST);
  EXPECT_EQ(Text(*received, "pxmsg"), std::string(big.begin(), big.end()));

  CNetComPacket reply(PT_REPLY, received->GetId());
  reply.AddText(u"done", "pxmsg");
  ASSERT_TRUE(pair.server.SendPacket(reply));
  std::unique_ptr<CNetComPacket> answer;
  for (int i = 0; i < 500 && !answer; ++i) {
    answer = pair.client.TakeReplyPacket(request.GetId());
    if (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(Text(*answer, "pxmsg"), "done");
  EXPECT_FALSE(pair.client.TakeReplyPacket(request.GetId()));
}

TEST(NetCom, RepliesToGivenUpRequestsAreDropped) {
  ConnectionPair pair;
  ASSERT_TRUE(pair.Negotiate().first.IsSuccess());
  pair.client.StartReceiving();
  pair.client.AddCancelledId(41);
  EXPECT_TRUE(pair.client.IsCancelledId(41));
  CNetComPacket dropped(PT_REPLY, 41), kept(PT_REPLY, 42);
  ASSERT_TRUE(pair.server.SendPacket(dropped));
  ASSERT_TRUE(pair.server.SendPacket(kept));
  auto first = pair.client.TakeNextPacket(5000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetId(), 42u);
}

TEST(NetCom, DisconnectSendsGoodbye) {
  ConnectionPair pair;
  ASSERT_TRUE(pair.Negotiate().first.IsSuccess());
  pair.client.Disconnect(true);
  EXPECT_FALSE(pair.client.IsLinkConnected());
  std::unique_ptr<CNetComPacket> goodbye;
  ASSERT_TRUE(pair.server.ReceivePacket(goodbye, 5000).IsSuccess());
  EXPECT_EQ(goodbye->GetType(), PT_GOODBYE);
  pair.client.Disconnect(true);  // nothing left to do
}

TEST(NetCom, PeerLeavingReachesTheErrorCallback) {
  NetcomErrorLog log;
  ConnectionPair pair;
  ASSERT_TRUE(pair.Negotiate().first.IsSuccess());
  pair.server.SetErrorCallback(&NetcomErrorLog::Callback, &log);
  pair.server.EnableErrorReporting(true);
  pair.server.StartReceiving();
  pair.client.Disconnect(true);
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_EQ(log.errors[0], retcode::FromHRESULT(2250));
  // The report disconnects the server too.
  EXPECT_TRUE(kes::testing::Await([&] { return !pair.server.IsLinkConnected(); }, std::chrono::seconds(30)))
      << "awaited 30 s";
}

TEST(NetCom, DisconnectOfAListenerSendsNothing) {
  CNetCom connection;
  connection.SetLink(Listener());
  connection.Disconnect(true);
  EXPECT_FALSE(connection.IsLinkConnected());
}

TEST(NetCom, LayerMismatchIsRefusedByTheServer) {
  ConnectionPair pair;
  pair.client.SetCompression(std::make_unique<CNetCom_Comp_Huff>());
  auto [client, server] = pair.Negotiate();
  EXPECT_EQ(client, retcode::Make(4, 7));
  EXPECT_EQ(server, retcode::Make(4, 7));
}

TEST(NetCom, SilentPeerTimesOutTheNegotiation) {
  ConnectionPair pair;
  EXPECT_EQ(pair.client.Negotiate(true, 300), retcode::Make(4, 1));
}

TEST(NetCom, WaitingForPacketsEndsWithTheReceiver) {
  ConnectionPair pair;
  ASSERT_TRUE(pair.Negotiate().first.IsSuccess());
  pair.server.StartReceiving();
  CNetComPacket last(PT_REQUEST);
  ASSERT_TRUE(pair.client.SendPacket(last));
  pair.client.Disconnect(true);
  auto first = pair.server.TakeNextPacket(INFINITE);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetId(), last.GetId());
  EXPECT_FALSE(pair.server.TakeNextPacket(INFINITE));  // the goodbye ended the receiver
}

TEST(NetCom, NegotiationWorkerReceivesOrReports) {
  {
    ConnectionPair pair;
    pair.client.SetCompression(std::make_unique<CNetCom_Comp_Huff>());
    pair.server.SetCompression(std::make_unique<CNetCom_Comp_Huff>());
    pair.server.StartNegotiation(false, 5000);
    ASSERT_TRUE(pair.client.Negotiate(true, 5000).IsSuccess());
    CNetComPacket request(PT_REQUEST);
    ASSERT_TRUE(pair.client.SendPacket(request));
    auto received = pair.server.TakeNextPacket(5000);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->GetId(), request.GetId());
  }
  NetcomErrorLog log;  // outlives the connection that reports to it
  ConnectionPair mismatch;
  mismatch.client.SetCompression(std::make_unique<CNetCom_Comp_Huff>());
  mismatch.server.SetErrorCallback(&NetcomErrorLog::Callback, &log);
  mismatch.server.EnableErrorReporting(true);
  mismatch.server.StartNegotiation(false, 5000);
  EXPECT_EQ(mismatch.client.Negotiate(true, 5000), retcode::Make(4, 7));
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_EQ(log.errors[0], retcode::Make(4, 7));
  EXPECT_FALSE(mismatch.server.TakeNextPacket(INFINITE));
}

TEST(NetCom, DestroyedWhileItsReporterClosesTheLink) {
  auto watch = std::make_shared<LinkWatch>();
  NetcomErrorLog log;  // outlives the connection that reports to it
  auto connection = std::make_unique<CNetCom>();
  connection->SetLink(std::make_unique<SlowClosingLink>(watch));
  connection->SetErrorCallback(&NetcomErrorLog::Callback, &log);
  connection->EnableErrorReporting(true);
  connection->StartReceiving();  // the peer is gone: the reporter disconnects
  {
    std::unique_lock guard(watch->lock);
    ASSERT_TRUE(watch->changed.wait_for(guard, std::chrono::seconds(5), [&] { return watch->closing; }));
  }
  connection.reset();
  EXPECT_FALSE(watch->freedWhileClosing);
  EXPECT_FALSE(watch->closing);
  ASSERT_EQ(log.errors.size(), 1u);
  EXPECT_EQ(log.errors[0], retcode::FromHRESULT(2250));
}

TEST(NetCom, DisconnectFromManyThreadsAtOnce) {
  NetcomErrorLog log;
  for (int round = 0; round < 20; ++round) {
    ConnectionPair pair;
    ASSERT_TRUE(pair.Negotiate().first.IsSuccess());
    pair.server.SetErrorCallback(&NetcomErrorLog::Callback, &log);
    pair.server.EnableErrorReporting(true);
    pair.server.StartReceiving();
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        CNetComPacket request(PT_REQUEST);
        pair.client.SendPacket(request);
      }
      pair.client.Disconnect(true);  // the server's reporter disconnects too
    });
    for (int i = 0; i < 3; ++i) threads.emplace_back([&, i] { pair.server.Disconnect(i % 2 == 0); });
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < 500 && pair.server.IsLinkConnected(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(pair.server.IsLinkConnected());
  }
}

TEST(NetCom, TheTimeOutBoundsEachWholeAnswer) {
  struct Case {
    const char* name;
    bool waitingIsClient;
  };
  const Case cases[] = {
      {"server waiting for the hello", false},
      {"client waiting for the verdict on its hello", true},
  };
  // A frame that announces a payload and comes a byte at a time, each well within the time-out.
  FrameHeader header{};
  header[HW_TYPE] = PT_NEGOTIATE;
  header[HW_PAYLOAD_LENGTH] = 400;
  header[HW_FRAME_LENGTH] = 444;
  std::vector<std::uint8_t> frame(444);
  WriteFrameHeader(header, frame.data());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkPair links = ConnectedLinks();
    CNetCom waiting;
    CNetCom_Link* peer = c.waitingIsClient ? static_cast<CNetCom_Link*>(links.server.get()) : links.client.get();
    if (c.waitingIsClient)
      waiting.SetLink(std::move(links.client));
    else
      waiting.SetLink(std::move(links.server));
    auto start = std::chrono::steady_clock::now();
    retcode rc;
    {
      Dripper drip(*peer, frame, std::chrono::milliseconds(20));
      rc = waiting.Negotiate(c.waitingIsClient, 200);
    }
    EXPECT_EQ(rc, retcode::Make(4, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "a hang guard, over ten times the limit";
  }
}

TEST(NetCom, TheHandshakeHasADeadline) {
  // Each answer comes well within its time-out, but the peer's exchange goes on for some eight seconds.
  ConnectionPair pair;
  auto patient = std::make_unique<ChattyLayer>(std::chrono::milliseconds(0), 1000);
  ChattyLayer* steps = patient.get();
  pair.server.SetCompression(std::move(patient));
  pair.client.SetCompression(std::make_unique<ChattyLayer>(std::chrono::milliseconds(20), 400));
  auto client = std::async(std::launch::async, [&] { return pair.client.Negotiate(true, 10000); });
  // The hello is waiting before the clock starts, so a slow start of the peer's thread is not what ends it.
  for (int i = 0; i < 1000 && !pair.server.GetLink()->HasPendingData(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto start = std::chrono::steady_clock::now();
  // 400 ms for each answer: the hello and one exchange make a deadline of two seconds.
  retcode server = pair.server.Negotiate(false, 400);
  auto took = std::chrono::steady_clock::now() - start;
  pair.server.Disconnect(false);  // ends the peer's wait too
  client.get();
  EXPECT_EQ(server, retcode::Make(4, 1));
  EXPECT_LT(took, std::chrono::seconds(20)) << "a hang guard, ten times the deadline";
  EXPECT_GT(steps->steps, 10);  // the answers came in time; the deadline ended it
}

TEST(NetCom, NegotiationFramesAreSmall) {
  // A hello that asks for no layers, padded to the size under test: before the peer has proved who it
  // is, a frame larger than any handshake needs is refused.
  struct Case {
    const char* name;
    std::uint32_t payload;
    retcode verdict;
  };
  const Case cases[] = {
      {"at the limit", kMaxNegotiationPayload, retcode::FromHRESULT(0)},
      {"one byte over", kMaxNegotiationPayload + 1, retcode::Make(4, 1)},
      {"a megabyte", 1u << 20, retcode::Make(4, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkPair links = ConnectedLinks();
    CNetComPacket hello(PT_NEGOTIATE);
    const std::uint32_t none = 0;
    for (const char* tag : {"NA", "NE", "NC"}) hello.AddEntry(&none, 4, tag);
    hello.header[4] = NA_SEND_AND_WAIT;
    const std::size_t framing = hello.SerializedSize() + std::string("<PAD></PAD>").size();
    std::vector<std::uint8_t> pad(c.payload - framing, 'x');
    hello.AddEntry(pad.data(), std::uint32_t(pad.size()), "PAD");
    ASSERT_EQ(hello.SerializedSize(), c.payload);
    auto frame = CNetCom().BuildWireFrame(hello);
    auto sent = std::async(std::launch::async, [&] { return links.client->Send(frame.data(), std::uint32_t(frame.size())); });
    CNetCom server;
    server.SetLink(std::move(links.server));
    EXPECT_EQ(server.Negotiate(false, 5000), c.verdict);
    server.Disconnect(false);
    sent.get();
  }
}

TEST(NetCom, TheReceivedListIsBounded) {
  // The peer sends well beyond the bound and nobody takes anything: the receiver stops reading rather
  // than holding it all, and every packet still arrives, in order, once callers take them.
  ConnectionPair pair;
  ASSERT_TRUE(pair.Negotiate().first.IsSuccess());
  pair.server.StartReceiving();
  const std::vector<std::uint8_t> value(1u << 20, 'v');
  const int count = int(kMaxHeldBytes / value.size()) + 48;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < count; ++i) ids.push_back(NextPacketId());
  auto sent = std::async(std::launch::async, [&] {
    for (std::uint32_t id : ids) {
      CNetComPacket packet(PT_REQUEST, id);
      packet.AddEntry(value.data(), std::uint32_t(value.size()), "V");
      if (!pair.client.SendPacket(packet)) return false;
    }
    return true;
  });
  // Held up to where no further frame fits, with bytes waiting unread behind: the receiver has stopped.
  ASSERT_TRUE(kes::testing::Await(
      [&] {
        return pair.server.HeldBytes() + value.size() > kMaxHeldBytes && pair.server.GetLink()->GetPendingSize() > 0;
      },
      std::chrono::seconds(20)));
  EXPECT_LE(pair.server.HeldBytes(), kMaxHeldBytes);
  EXPECT_NE(sent.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the sender is held back";
  for (std::uint32_t id : ids) {
    auto packet = pair.server.TakeNextPacket(10000);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->GetId(), id);
    EXPECT_LE(pair.server.HeldBytes(), kMaxHeldBytes);
  }
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(pair.server.HeldBytes(), 0u);
}

TEST(NetCom, AReplyGivenUpDoesNotWaitForRoom) {
  // The list is full and nobody takes anything: a reply to a request given up, before it arrives or
  // while it waits for room, is dropped, and what comes after it still arrives.
  const struct {
    const char* name;
    bool whileWaiting;
  } cases[] = {{"given up before it arrives", false}, {"given up while it waits for room", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionPair pair;
    ASSERT_TRUE(pair.Negotiate().first.IsSuccess());
    pair.server.StartReceiving();
    const std::vector<std::uint8_t> value(1u << 20, 'v');
    const auto bulky = [&](PacketType type, std::uint32_t id) {
      auto packet = std::make_unique<CNetComPacket>(type, id);
      packet->AddEntry(value.data(), std::uint32_t(value.size()), "V");
      return packet;
    };
    const int fill = int(kMaxHeldBytes / value.size()) - 1;
    for (int i = 0; i < fill; ++i) ASSERT_TRUE(pair.client.SendPacket(bulky(PT_REQUEST, NextPacketId())));
    ASSERT_TRUE(kes::testing::Await([&] { return pair.server.HeldBytes() >= fill * value.size(); },
                                    std::chrono::seconds(20)));
    ASSERT_GT(pair.server.HeldBytes() + value.size(), kMaxHeldBytes) << "a bulky reply does not fit";

    const std::uint32_t givenUp = NextPacketId(), wanted = NextPacketId();
    if (!c.whileWaiting) pair.server.AddCancelledId(givenUp);
    ASSERT_TRUE(pair.client.SendPacket(bulky(PT_REPLY, givenUp)));
    if (c.whileWaiting) {
      // Every byte of it acknowledged by the server's socket and read from it: the worker holds it.
      const int socket = static_cast<CNetCom_Link_SocketS*>(pair.client.GetLink())->GetSocket();
      ASSERT_TRUE(kes::testing::Await(
          [&] { return Unacknowledged(socket) == 0 && pair.server.GetLink()->GetPendingSize() == 0; },
          std::chrono::seconds(20)));
      pair.server.AddCancelledId(givenUp);
    }
    ASSERT_TRUE(pair.client.SendPacket(std::make_unique<CNetComPacket>(PT_REPLY, wanted)));
    EXPECT_TRUE(kes::testing::Await([&] { return pair.server.TakeReplyPacket(wanted) != nullptr; },
                                    std::chrono::seconds(20)))
        << "a hang guard";
    EXPECT_FALSE(pair.server.TakeReplyPacket(givenUp));
  }
}

// A socket link that counts the sends begun on it.
class CountingLink : public CNetCom_Link_SocketS {
 public:
  retcode Send(const void* bytes, std::uint32_t length) override {
    ++sends;
    return CNetCom_Link_SocketS::Send(bytes, length);
  }
  std::atomic<int> sends{0};
};

TEST(NetCom, APeerThatReadsNothingDoesNotHoldTheClose) {
  // Nor is what it never took reported as a link error: the close was asked for.
  struct Case {
    const char* name;
    bool sendUnderWay;
    bool keptOpen;  // the link borrows a socket its owner keeps
  };
  const Case cases[] = {
      {"the goodbye alone", false, false},
      {"the goodbye behind a send", true, false},
      {"the goodbye alone, the socket kept open", false, true},
      {"the goodbye behind a send, the socket kept open", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetcomErrorLog log;
    LinkPair links = ConnectedLinks<CountingLink>();
    std::unique_ptr<CNetCom_Link_SocketS> owner;
    if (c.keptOpen) {
      auto borrowing = std::make_unique<CountingLink>();
      borrowing->Attach(links.client->GetSocket(), true);
      owner = std::exchange(links.client, std::move(borrowing));
    }
    auto& link = static_cast<CountingLink&>(*links.client);
    ConnectionPair pair(std::move(links));
    ASSERT_TRUE(pair.Negotiate().first.IsSuccess());
    pair.client.SetErrorCallback(&NetcomErrorLog::Callback, &log);
    pair.client.EnableErrorReporting(true);
    // The server never reads: fill the way to it until the socket takes nothing more.
    const std::vector<std::uint8_t> filler(1u << 16);
    while (send(link.GetSocket(), filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    std::future<bool> stuck;
    // Acknowledgements of what was on its way free some room once the fill stops; a send of 8 MiB is more
    // than any room so freed, however the system sizes its buffers.
    const std::vector<std::uint8_t> large(8u << 20);
    if (c.sendUnderWay) {
      const int before = link.sends;
      stuck = std::async(std::launch::async, [&] {
        CNetComPacket packet(PT_REQUEST);
        packet.AddEntry(large.data(), std::uint32_t(large.size()), "F");
        return pair.client.SendPacket(packet);
      });
      EXPECT_TRUE(kes::testing::Await([&] { return link.sends > before; }, std::chrono::seconds(20)))
          << "a hang guard";
    }
    auto closed = std::async(std::launch::async, [&] { pair.client.Disconnect(true); });
    const bool ended = closed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "a hang guard, ten times the goodbye's wait";
    if (!ended) pair.server.Disconnect(false);  // lets the stuck calls end
    closed.get();
    EXPECT_FALSE(pair.client.IsLinkConnected());
    if (stuck.valid()) {
      EXPECT_FALSE(stuck.get());
    }
    pair.client.DeleteLayers();  // waits for the error reporters
    std::lock_guard guard(log.lock);
    EXPECT_TRUE(log.errors.empty());
  }
}
