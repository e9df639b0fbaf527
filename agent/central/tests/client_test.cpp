// The central client against the stand-in central server in this process: finding a server that
// answers, loading and reloading settings, the identity items, locked mode, audit events, and servers
// that misbehave.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/central/client.h"
#include "agent/central/facade.h"
#include "agent/central/servicelog.h"
#include "agent/protocol/bytes.h"
#include "agent/protocol/ntlmusers.h"
#include "agent/protocol/tests/link_relay.h"
#include "agent/protocol/tests/scripted_agent.h"
#include "collectors/accounts.h"
#include "outside/centralserver/centralserver.h"
#include "platform/accounts/token.h"
#include "platform/eventlog/eventlog.h"
#include "platform/machine/clock.h"
#include "platform/registry/registry.h"
#include "platform/testing/network_root.h"
#include "platform/tests/await.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"

namespace kes::agent::central {
namespace {

using centralserver::Action;
using centralserver::CentralServer;
using centralserver::Script;
using centralserver::ScriptStep;
using std::chrono::milliseconds;

constexpr char16_t kText7[] = u"7|1|600|2|41=22000|36=30|0";
constexpr char16_t kText8[] = u"8|1|600|2|41=23000|36=40|0";

class ClientTest : public kes::testing::NetworkRootTest {
 protected:
  // The client runs as the agent does, as SYSTEM, and logs on as the computer's account; the servers in
  // this process know the network's accounts from the same user file.
  void SetUp() override {
    kes::testing::NetworkRootTest::SetUp();
    ASSERT_EQ(machine::Machine::open(u"SRV01", computer_), ERROR_SUCCESS);
    ASSERT_EQ(WriteNtlmUsers(root_ / "ntlm-users", CollectNtlmUsers(root_)), ERROR_SUCCESS);
    users_.emplace("NTLM_USER_FILE", (root_ / "ntlm-users").string());
    accounts::setServiceProcess(true);
  }
  void TearDown() override {
    accounts::setServiceProcess(false);
    users_.reset();
    kes::testing::NetworkRootTest::TearDown();
  }

  // A client of the servers given, without a monitor: the test runs the passes.
  std::unique_ptr<KCentral_ComClient> Client(CUniversalSettings& store,
                                             std::vector<KESCENTRAL_SERVERINFO> servers) {
    ClientOptions options;
    options.startMonitor = false;
    options.locate = [servers](std::vector<KESCENTRAL_SERVERINFO>& list) {
      list = servers;
      return !list.empty();
    };
    auto client = std::make_unique<KCentral_ComClient>(computer_, store, options);
    client->SetChangeCallback([this](DWORD code, DWORD user) {
      EXPECT_EQ(user, 77u);
      std::lock_guard hold(codesLock_);
      codes_.push_back(code);
    }, 77);
    client->RefreshServerList();
    return client;
  }
  // A facade whose client knows the one server and has run no pass.
  std::unique_ptr<KesCentral> FacadeOf(const CentralServer& server) {
    ClientOptions options;
    options.startMonitor = false;
    options.locate = [&server](std::vector<KESCENTRAL_SERVERINFO>& list) {
      list = {At(server)};
      return true;
    };
    auto facade = std::make_unique<KesCentral>(computer_, options);
    facade->CreateComClient();
    facade->Client()->RefreshServerList();
    return facade;
  }
  static KESCENTRAL_SERVERINFO At(const CentralServer& server) { return {u"127.0.0.1", server.Port(), u""}; }

  std::vector<DWORD> Codes() {
    std::lock_guard hold(codesLock_);
    std::vector<DWORD> out;
    out.swap(codes_);
    return out;
  }
  std::vector<eventlog::EventRecord> Events() {
    std::vector<eventlog::EventRecord> out;
    EXPECT_EQ(eventlog::EventLogReader(computer_).records(u"Application", out), ERROR_SUCCESS);
    std::erase_if(out, [](const eventlog::EventRecord& r) { return r.eventId != kServiceEventId; });
    return out;
  }

  kes::testing::ScopedEnv computerName_{"KESTRAVA_COMPUTERNAME", "SRV01"};
  std::optional<kes::testing::ScopedEnv> users_;
  machine::Machine computer_;
  std::mutex codesLock_;
  std::vector<DWORD> codes_;
};

TEST_F(ClientTest, TheFirstServerRefusingTheSecondServes) {
  CentralServer refusing, serving;
  Script refuse;
  refuse.refuse = true;
  ASSERT_EQ(refusing.Start(0, u"", refuse), ERROR_SUCCESS);
  ASSERT_EQ(serving.Start(0, kText7), ERROR_SUCCESS);
  CUniversalSettings store(computer_);
  auto client = Client(store, {At(refusing), At(serving)});
  EXPECT_TRUE(client->IsActive());
  EXPECT_EQ(Codes(), std::vector<DWORD>{kChangeSettings});  // it became active

  EXPECT_TRUE(client->CheckSettingsChange());
  EXPECT_EQ(Codes(), std::vector<DWORD>{kChangeSettings});
  EXPECT_EQ(store.Version(), 7u);
  EXPECT_EQ(store.GetSettingValueInt(41, nullptr), 22000);
  EXPECT_EQ(client->PollInterval(), 600000u);
  EXPECT_EQ(client->CurrentServer(), At(serving));
  EXPECT_EQ(client->LastError(), 0u);
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, eventlog::EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(events[0].category, kServiceEventCategory);
  ASSERT_EQ(events[0].strings.size(), 1u);
  const std::u16string expected =
      text::formatW(u"Failed to connect to Kestrava Central Server 127.0.0.1 on port %u.\n%s\nNext available server "
                    u"will be used.",
                    unsigned(refusing.Port()), GetSystemErrorText(1229).c_str());
  EXPECT_TRUE(events[0].strings[0].ends_with(u" #\t" + expected)) << text::toUtf8(events[0].strings[0]);

  // Unchanged: nothing reloads; a new version reloads and calls back.
  EXPECT_FALSE(client->CheckSettingsChange());
  EXPECT_TRUE(Codes().empty());
  serving.SetText(kText8);
  EXPECT_TRUE(client->CheckSettingsChange());
  EXPECT_EQ(Codes(), std::vector<DWORD>{kChangeSettings});
  EXPECT_EQ(store.GetSettingValueInt(41, nullptr), 23000);
  EXPECT_EQ(serving.Served(kRequestSettings), 1u);
  EXPECT_EQ(serving.Served(kRequestVersionCheck), 2u);
}

TEST_F(ClientTest, RequestsCarryTheComputersIdentity) {
  CentralServer server;
  ASSERT_EQ(server.Start(0, kText7), ERROR_SUCCESS);
  CUniversalSettings store(computer_);
  auto client = Client(store, {At(server)});
  ASSERT_TRUE(client->CheckSettingsChange());
  std::u16string sid;
  ASSERT_EQ(collectors::GetAccountSIDString(computer_, u"KESTRAVA\\SRV01$", sid), ERROR_SUCCESS);
  EXPECT_EQ(sid, u"S-1-5-21-67305985-134678021-202050057-1130");
  const CentralIdentity& identity = client->Identity();
  const std::string expected = "request 12 C_SN=SRV01 C_DN=KESTRAVA C_SID=" + text::toUtf8(sid) +
                               " C_VS=" + std::to_string(identity.version) + " C_ST=272 C_PD=3 C_PI=0 C_PV=8.5.4" +
                               " C_OW=NT AUTHORITY\\SYSTEM C_SI=0";
  ASSERT_FALSE(server.Log().empty());
  EXPECT_EQ(server.Log()[0], expected);
  EXPECT_NE(identity.version, 0u);
  EXPECT_EQ(GetProcessProductCode(u"/opt/kes/bin/agentwright"), 5u);
  EXPECT_EQ(GetProcessProductCode(u"/opt/kes/bin/KesTarmc.exe"), 2u);
  // Beside a "kestrava" program, in a folder whose name is not all lower case.
  const std::filesystem::path folder = root_ / "Program Files" / "Kes";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "kestrava").put('x');
  EXPECT_EQ(GetProcessProductCode((folder / "agentwright").u16string()), 1u);

  // A program that is no service names the account and session it runs in.
  accounts::setServiceProcess(false);
  const accounts::TokenPtr own = accounts::processToken();
  ASSERT_TRUE(own);
  ASSERT_FALSE(own->isSystem());
  const CentralIdentity program = CollectCentralIdentity(computer_);
  EXPECT_EQ(program.owner, own->domain().empty() ? own->name() : own->domain() + u"\\" + own->name());
  EXPECT_EQ(program.session, own->sessionId());
  accounts::setServiceProcess(true);

  // A computer whose account is found nowhere sends no identity.
  machine::Machine pc01;
  ASSERT_EQ(machine::Machine::open(u"PC01", pc01), ERROR_SUCCESS);
  EXPECT_FALSE(CollectCentralIdentity(pc01).Valid());
  CentralDataFrame frame(nullptr);
  frame.ID = kRequestSettings;
  const CentralIdentity none = CollectCentralIdentity(pc01);
  CentralDataFrame anonymous(&none);
  anonymous.ID = kRequestSettings;
  EXPECT_EQ(anonymous.GetFrameText(), frame.GetFrameText());
}

// While the server list is found anew (a name server slow to answer), an audit event goes to the servers
// found before.
TEST_F(ClientTest, AnAuditEventGoesWhileTheServerListIsFoundAnew) {
  CentralServer server;
  ASSERT_EQ(server.Start(0, kText7), ERROR_SUCCESS);
  std::mutex lock;
  std::condition_variable changed;
  int calls = 0;
  bool answer = false;
  ClientOptions options;
  options.startMonitor = false;
  options.locate = [&](std::vector<KESCENTRAL_SERVERINFO>& list) {
    list = {At(server)};
    std::unique_lock hold(lock);
    ++calls;
    changed.notify_all();
    // The second search waits for the test; the limit guards against a hang only.
    if (calls > 1) changed.wait_for(hold, std::chrono::seconds(30), [&] { return answer; });
    return true;
  };
  CUniversalSettings store(computer_);
  KCentral_ComClient client(computer_, store, options);
  client.RefreshServerList();
  std::thread refreshing([&] { client.RefreshServerList(); });
  {
    std::unique_lock hold(lock);
    EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return calls == 2; }));
  }
  EXPECT_TRUE(client.RegisterAuditEvent(1, 8, u"while the list is found"));
  {
    std::lock_guard hold(lock);
    answer = true;
  }
  changed.notify_all();
  refreshing.join();
  ASSERT_TRUE(kes::testing::Await([&] { return server.Served(kRequestAuditEvent) == 1; })) << "hang guard";
}

// An audit sender that finds the servers failing leaves the notice to the monitor thread: the service
// hears its changes on that one thread, never two at once.
TEST_F(ClientTest, AFailingAuditSendIsToldOnTheMonitorThread) {
  CentralServer server;
  ASSERT_EQ(server.Start(0, kText7), ERROR_SUCCESS);
  ClientOptions options;
  options.startMonitor = false;
  options.pollOverrideMs = 600000;  // one pass: any later notice is the audit sender's
  const KESCENTRAL_SERVERINFO at = At(server);
  options.locate = [at](std::vector<KESCENTRAL_SERVERINFO>& list) {
    list = {at};
    return true;
  };
  CUniversalSettings store(computer_);
  KCentral_ComClient client(computer_, store, options);
  std::mutex lock;
  std::vector<std::pair<DWORD, std::thread::id>> heard;
  client.SetChangeCallback([&](DWORD code, DWORD) {
    std::lock_guard hold(lock);
    heard.emplace_back(code, std::this_thread::get_id());
  }, 0);
  client.StartMonitor();
  ASSERT_TRUE(client.WaitInitialized(30000)) << "hang guard";
  ASSERT_EQ(store.Version(), 7u);
  server.Stop();
  EXPECT_FALSE(client.RegisterAuditEvent(1, 8, u"session|bob"));
  ASSERT_TRUE(kes::testing::Await([&] {
    std::lock_guard hold(lock);
    return !heard.empty() && heard.back().first == kChangeFailing;
  })) << "hang guard";
  // The next send that goes says the server is usable again, as a monitor's pass would: the pass after it
  // finds no error before it and would say nothing.
  CentralServer again;
  ASSERT_EQ(again.Start(static_cast<std::uint16_t>(at.port), kText7), ERROR_SUCCESS);
  EXPECT_TRUE(client.RegisterAuditEvent(1, 8, u"session|bob"));
  EXPECT_EQ(client.LastError(), 0u);
  EXPECT_TRUE(kes::testing::Await([&] {
    std::lock_guard hold(lock);
    return heard.back().first == kChangeSettings;
  })) << "hang guard";
  client.StopMonitor();
  std::lock_guard hold(lock);
  const std::thread::id monitor = heard.front().second;
  EXPECT_NE(monitor, std::this_thread::get_id());
  for (const auto& [code, thread] : heard) EXPECT_EQ(thread, monitor) << code;
}

TEST_F(ClientTest, AFailedPassThenAnUnchangedOneNotifiesOnce) {
  CentralServer server;
  ASSERT_EQ(server.Start(0, kText7), ERROR_SUCCESS);
  const std::uint16_t port = server.Port();
  CUniversalSettings store(computer_);
  auto client = Client(store, {At(server)});
  ASSERT_TRUE(client->CheckSettingsChange());
  Codes();
  server.Stop();
  EXPECT_FALSE(client->CheckSettingsChange());
  EXPECT_EQ(client->LastError(), 1229u);
  EXPECT_EQ(Codes(), std::vector<DWORD>{kChangeFailing});
  EXPECT_FALSE(client->CheckSettingsChange());  // the same error: no second notice
  EXPECT_TRUE(Codes().empty());
  EXPECT_EQ(store.GetSettingValueInt(41, nullptr), 22000);  // loaded settings stay
  EXPECT_FALSE(store.LockedMode());

  // A server that logs on but breaks off its answer is failing too, and the pass after it hears that the
  // server is usable again.
  CentralServer again;
  ASSERT_EQ(again.Start(port, kText7), ERROR_SUCCESS);
  again.AddStep({kRequestVersionCheck, Action::CloseMidFrame, u"", 0, 1});
  EXPECT_FALSE(client->CheckSettingsChange());
  EXPECT_EQ(client->LastError(), 2250u);
  EXPECT_EQ(Codes(), std::vector<DWORD>{kChangeFailing});
  EXPECT_TRUE(client->CheckSettingsChange());
  EXPECT_EQ(client->LastError(), 0u);
  EXPECT_EQ(Codes(), std::vector<DWORD>{kChangeSettings});
  EXPECT_FALSE(client->CheckSettingsChange());
  EXPECT_TRUE(Codes().empty());
}

// The server reads a text's version as the agent does: a client that loaded the text hears it unchanged,
// however the number is written.
TEST_F(ClientTest, AClientHoldingTheServersTextHearsItUnchanged) {
  for (const char16_t* text : {u"7|1|600|1|41=22000|0", u" 7|1|600|1|41=22000|0", u"+7|1|600|1|41=22000|0",
                               u"4294967303|1|600|1|41=22000|0"}) {
    const std::string label = text::toUtf8(text);
    CentralServer server;
    ASSERT_EQ(server.Start(0, text), ERROR_SUCCESS);
    CUniversalSettings store(computer_);
    auto client = Client(store, {At(server)});
    ASSERT_TRUE(client->CheckSettingsChange()) << label;
    EXPECT_EQ(store.Version(), 7u) << label;
    Codes();
    EXPECT_FALSE(client->CheckSettingsChange()) << label;
    EXPECT_TRUE(Codes().empty()) << label;
    EXPECT_EQ(server.Served(kRequestVersionCheck), 1u) << label;
    EXPECT_EQ(server.Served(kRequestSettings), 1u) << label;
  }
}

TEST_F(ClientTest, ReloadsThatFailBeforeAnySettingsLockTheAgent) {
  struct Case {
    const char* what;
    ScriptStep step;
    DWORD error;
  } cases[] = {
      {"unknown request", {kRequestSettings, Action::UnknownId, u"", 0, 1}, 1736},
      {"error code, no text", {kRequestSettings, Action::Code, u"", 0x80070005u, 1}, 5},
      {"text that is no settings text", {kRequestSettings, Action::Text, u"1|2", 0, 1}, 13},
      {"huge length", {kRequestSettings, Action::Length, u"", 0xFFFFFFFFu, 1}, 13},
      {"bad compressed block", {kRequestSettings, Action::BadBlock, u"", 0, 1}, 87},
      {"closed in mid-frame", {kRequestSettings, Action::CloseMidFrame, u"", 0, 1}, 2250},
  };
  for (const Case& c : cases) {
    CentralServer server;
    ASSERT_EQ(server.Start(0, u"7|1|600|2|41=22000|43=1|0"), ERROR_SUCCESS);
    server.AddStep(c.step);
    CUniversalSettings store(computer_);
    auto client = Client(store, {At(server)});
    EXPECT_FALSE(client->CheckSettingsChange()) << c.what;
    EXPECT_EQ(client->LastError(), c.error) << c.what;
    EXPECT_TRUE(store.LockedMode()) << c.what;
    EXPECT_EQ(store.GetSettingValueInt(21, nullptr), 4) << c.what;
    // The next pass finds the server answering: settings load and locked mode ends, and the registry
    // holds the server's protection type, not the locked mode's.
    EXPECT_TRUE(client->CheckSettingsChange()) << c.what;
    EXPECT_FALSE(store.LockedMode()) << c.what;
    EXPECT_EQ(store.GetSettingValueInt(41, nullptr), 22000) << c.what;
    registry::Registry reg;
    ASSERT_EQ(registry::Registry::open(reg, computer_.name()), ERROR_SUCCESS);
    for (const char16_t* path : {kProtectionPolicyKey, kProtectionProductKey}) {
      registry::Key key;
      DWORD value = 99;
      ASSERT_EQ(reg.openKey(registry::Hive::LocalMachine, path, KEY_READ, key), ERROR_SUCCESS) << c.what;
      EXPECT_EQ(key.getDword(u"KA_ProtectionType", value), ERROR_SUCCESS) << c.what;
      EXPECT_EQ(value, 1u) << c.what << " " << text::toUtf8(path);
    }
  }
}

TEST_F(ClientTest, ChangeNoticesThatFailKeepTheLoadedSettings) {
  struct Case {
    const char* what;
    ScriptStep step;
    bool loads;
    int port;
  } cases[] = {
      {"bad compressed block", {kRequestVersionCheck, Action::BadBlock, u"", 0, 1}, false, 22000},
      {"huge length", {kRequestVersionCheck, Action::Length, u"", 0xFFFFFFFFu, 1}, false, 22000},
      {"closed in mid-frame", {kRequestVersionCheck, Action::CloseMidFrame, u"", 0, 1}, false, 22000},
      {"changed without a text", {kRequestVersionCheck, Action::Code, u"", 1, 1}, false, 22000},
      {"a text that does not parse", {kRequestVersionCheck, Action::Text, u"9|1", 0, 1}, false, 21158},
      {"a count of 4294967295", {kRequestVersionCheck, Action::Text, u"9|1|600|4294967295|41=25000", 0, 1}, true,
       25000},
  };
  for (const Case& c : cases) {
    CentralServer server;
    ASSERT_EQ(server.Start(0, kText7), ERROR_SUCCESS);
    CUniversalSettings store(computer_);
    auto client = Client(store, {At(server)});
    ASSERT_TRUE(client->CheckSettingsChange()) << c.what;
    server.AddStep(c.step);
    EXPECT_EQ(client->CheckSettingsChange(), c.loads) << c.what;
    EXPECT_EQ(store.GetSettingValueInt(41, nullptr), c.port) << c.what;
    EXPECT_EQ(store.Version(), c.loads ? 9u : 7u) << c.what;
    EXPECT_FALSE(store.LockedMode()) << c.what;
  }
}

TEST_F(ClientTest, ASilentServerTimesOutAndFreesTheConnection) {
  CentralServer server;
  ASSERT_EQ(server.Start(0, kText7), ERROR_SUCCESS);
  server.AddStep({kRequestSettings, Action::Silence, u"", 0, 1});
  CUniversalSettings store(computer_);
  auto client = Client(store, {At(server)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->CheckSettingsChange());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(client->LastError(), 1460u);
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_LT(took, milliseconds(20000)) << "a hang guard, ten times the 2 s limit";
  // The connection lock is free again: an audit event goes at once, and the next pass loads.
  KCentral_ComClient::Exchange exchange;
  EXPECT_EQ(client->ConnectOne(u"127.0.0.1", server.Port(), exchange), 0u);
  client->Disconnect(exchange);
  EXPECT_TRUE(client->CheckSettingsChange());
}

// Without its account's line in the user file the agent cannot log on: it says so, asks nothing, and
// enters no locked mode.
TEST_F(ClientTest, WithoutItsAccountTheAgentSaysSoAndAsksNothing) {
  CentralServer server;
  ASSERT_EQ(server.Start(0, kText7), ERROR_SUCCESS);
  std::ofstream(root_ / "ntlm-users", std::ios::trunc).close();
  CUniversalSettings store(computer_);
  auto client = Client(store, {At(server)});
  EXPECT_FALSE(client->CheckSettingsChange());
  EXPECT_EQ(client->LastError(), static_cast<DWORD>(NetworkCom::Sspi::SEC_E_NO_CREDENTIALS));
  EXPECT_FALSE(store.LockedMode());
  EXPECT_EQ(store.Version(), 0u);
  EXPECT_EQ(server.Served(kRequestSettings), 0u);
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, eventlog::EVENTLOG_ERROR_TYPE);
  const std::u16string expected = text::formatW(
      u"Cannot log on to Kestrava Central Server 127.0.0.1 on port %u: the account this program logs on as has no "
      u"password in the NTLM user file.",
      unsigned(server.Port()));
  EXPECT_NE(events[0].strings.at(0).find(expected), std::u16string::npos) << text::toUtf8(events[0].strings[0]);
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A relay on the path: forwards every byte both ways and records what the server sent on each connection.
// With a pace, the server's bytes after its first 8 (the header's answer) go one at a time, that far apart.
class RecordingRelay {
 public:
  explicit RecordingRelay(std::uint16_t target, milliseconds pace = milliseconds(0)) : target_(target), pace_(pace) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    accepting_ = std::thread([this] { Accept(); });
  }
  ~RecordingRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    ::close(listener_);
    for (std::thread& pump : pumps_) pump.join();
  }
  std::uint16_t Port() const { return port_; }
  std::vector<std::vector<std::uint8_t>> ServerStreams() {
    std::lock_guard hold(lock_);
    return streams_;
  }

 private:
  void Accept() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = Loopback(target_);
      if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      std::size_t index;
      {
        std::lock_guard hold(lock_);
        index = streams_.size();
        streams_.emplace_back();
      }
      pumps_.emplace_back([this, client, server, index] {
        std::thread toServer([this, client, server] { Pump(client, server, SIZE_MAX, milliseconds(0)); });
        Pump(server, client, index, pace_);
        // The pump that reads the client has ended before the sockets close: it is woken, not cut off.
        ::shutdown(client, SHUT_RD);
        toServer.join();
        ::close(client);
        ::close(server);
      });
    }
  }
  // Until the source ends; the bytes are recorded under `index` unless it is SIZE_MAX.
  void Pump(int from, int to, std::size_t index, milliseconds pace) {
    std::uint8_t buffer[4096];
    for (std::size_t passed = 0;;) {
      const ssize_t got = ::recv(from, buffer, pace.count() && passed >= 8 ? 1 : sizeof buffer, 0);
      if (got <= 0) break;
      if (index != SIZE_MAX) {
        std::lock_guard hold(lock_);
        streams_[index].insert(streams_[index].end(), buffer, buffer + got);
      }
      if (pace.count() && passed >= 8) std::this_thread::sleep_for(pace);
      if (::send(to, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) break;
      passed += static_cast<std::size_t>(got);
    }
    ::shutdown(to, SHUT_WR);
  }

  std::uint16_t target_, port_ = 0;
  milliseconds pace_;
  int listener_ = -1;
  std::thread accepting_;
  std::vector<std::thread> pumps_;  // the accepting thread's alone until it is joined
  std::mutex lock_;
  std::vector<std::vector<std::uint8_t>> streams_;
};

// What anyone holding the program reads of a recorded server stream (its first 8 bytes the reply).
std::vector<std::vector<std::uint8_t>> ReadWithTheProgram(const std::vector<std::uint8_t>& stream) {
  if (stream.size() <= 8) return {};
  return testing::ReadWithTheProgram({reinterpret_cast<const char*>(stream.data()), stream.size()},
                                     IniHeader::Load(stream.data()).type);
}

bool Holds(const std::vector<std::uint8_t>& bytes, std::u16string_view text) {
  std::vector<std::uint8_t> wide;
  for (char16_t c : text) {
    wide.push_back(static_cast<std::uint8_t>(c));
    wide.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  const std::string narrow = text::toUtf8(text);
  return std::search(bytes.begin(), bytes.end(), wide.begin(), wide.end()) != bytes.end() ||
         std::search(bytes.begin(), bytes.end(), narrow.begin(), narrow.end()) != bytes.end();
}

// A server (or whoever answers its name) that sends its logon a byte at a time, each byte within the
// client's wait, holds the connection no longer than the logon's limit (5 s for the header and eight
// waits): the client gives up with a time-out, and the connection lock is free for the next exchange. The
// server here waits on a clock that stands still, so that only the client's limits end the logon.
TEST_F(ClientTest, AServerTricklingItsLogonIsCutOffAtTheLogonsLimit) {
  const machine::ScopedClock serverClock(std::make_shared<machine::ManualClock>(machine::fileTimeNow(), 1000));
  CentralServer server;
  ASSERT_EQ(server.Start(0, kText7), ERROR_SUCCESS);
  RecordingRelay slow(server.Port(), milliseconds(80));
  ASSERT_NE(slow.Port(), 0);
  CUniversalSettings store(computer_);
  ClientOptions options;
  options.startMonitor = false;
  options.receiveTimeoutMs = 400;
  KCentral_ComClient client(computer_, store, options);
  KCentral_ComClient::Exchange exchange;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.ConnectOne(u"127.0.0.1", slow.Port(), exchange), 1460u);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, milliseconds(90000)) << "a hang guard, ten times the limit of 8.2 s here";
  EXPECT_FALSE(exchange.Open());
  EXPECT_EQ(client.ConnectOne(u"127.0.0.1", server.Port(), exchange), 0u);
  client.Disconnect(exchange);
}

// A relay records every byte of the settings' way to the agent and reads it with the program: the
// passwords among the settings arrive, and the relay reads neither.
TEST_F(ClientTest, ARelayThatRecordsTheLinkReadsNoPassword) {
  CentralServer server;
  ASSERT_EQ(server.Start(0, u"7|1|600|3|30=MailPw#2013|606=DbPw#2013|41=22000|0"), ERROR_SUCCESS);
  RecordingRelay relay(server.Port());
  CUniversalSettings store(computer_);
  auto client = Client(store, {{u"127.0.0.1", relay.Port(), u""}});
  ASSERT_TRUE(client->CheckSettingsChange());
  EXPECT_EQ(store.GetSettingValueString(30, nullptr), u"MailPw#2013");
  EXPECT_EQ(store.GetSettingValueString(606, nullptr), u"DbPw#2013");
  const auto streams = relay.ServerStreams();
  ASSERT_FALSE(streams.empty());
  for (const std::vector<std::uint8_t>& stream : streams) {
    EXPECT_FALSE(Holds(stream, u"MailPw#2013") || Holds(stream, u"DbPw#2013"));
    for (const std::vector<std::uint8_t>& message : ReadWithTheProgram(stream)) {
      EXPECT_FALSE(Holds(message, u"MailPw#2013"));
      EXPECT_FALSE(Holds(message, u"DbPw#2013"));
    }
  }
}

// SYSTEM and NETWORK SERVICE act on the network as the computer and log on as its account; LOCAL SERVICE
// acts as nobody there, and gets no more than any other account: its own logon.
TEST_F(ClientTest, OnlyTheServicesThatActAsTheComputerLogOnAsIt) {
  struct Case {
    const char* what;
    accounts::Sid sid;
    bool asComputer;
  } cases[] = {
      {"SYSTEM", accounts::sids::localSystem(), true},
      {"NETWORK SERVICE", accounts::sids::networkService(), true},
      {"LOCAL SERVICE", accounts::sids::localService(), false},
  };
  accounts::setServiceProcess(false);
  CentralIdentity identity;
  identity.domain = u"KESTRAVA";
  identity.computer = u"SRV01";
  // A case that stops early leaves no service's token to the tests after it.
  struct ProcessAs {
    ~ProcessAs() { accounts::setProcessToken(nullptr); }
  } restore;
  for (const Case& c : cases) {
    accounts::TokenPtr token;
    ASSERT_EQ(accounts::makeToken(computer_, c.sid, LOGON32_LOGON_SERVICE, 0, token), ERROR_SUCCESS) << c.what;
    accounts::setProcessToken(token);
    AgentLogon logon;
    EXPECT_EQ(CentralLogon(identity, logon), 0) << c.what;
    EXPECT_EQ(logon.user, c.asComputer ? u"KESTRAVA\\SRV01$" : u"") << c.what;
    EXPECT_EQ(logon.ntHash.empty() && logon.password.empty(), !c.asComputer) << c.what;
  }
}

// A recorder in the path of the agent's logon to its central server reads it with the program: it finds
// nothing of the logon, neither the server's NTLM challenge nor the agent's answer.
TEST_F(ClientTest, ARecorderOfTheCentralLogonFindsNoChallengeAndNoAnswer) {
  CentralServer server;
  ASSERT_EQ(server.Start(0, kText7), ERROR_SUCCESS);
  testing::LinkRelay relay(server.Port());
  CUniversalSettings store(computer_);
  auto client = Client(store, {{u"127.0.0.1", relay.Port(), u""}});
  ASSERT_TRUE(client->CheckSettingsChange());
  client.reset();
  ASSERT_TRUE(relay.Ended(testing::LinkRelay::kToAgent));
  ASSERT_EQ(relay.Connections(), 1);
  const testing::RecordedLogon logon =
      testing::ReadTheLogon(relay.Recorded(testing::LinkRelay::kToAgent), relay.Recorded(testing::LinkRelay::kToClient));
  EXPECT_TRUE(logon.keyShares);
  EXPECT_FALSE(logon.challenge);
  EXPECT_FALSE(logon.answer);
}

// A server that goes wrong at any step of the logon (the link's own logon, a fake built like the agent's)
// proves nothing: the pass fails, no request reaches it, and no settings count.
TEST_F(ClientTest, NoWrongStepOfTheLogonPassesForAServer) {
  {
    // The fake's own logon passes: the pass asks it, and finds its forged answer no settings text.
    testing::ScriptedAgent honest(testing::LogonStep::kAfterKeyExchange, testing::LogonFault::kNone);
    CUniversalSettings store(computer_);
    auto client = Client(store, {{u"127.0.0.1", honest.Port(), u""}});
    EXPECT_FALSE(client->CheckSettingsChange());
    client.reset();
    EXPECT_GE(honest.Requests(), 1);
  }
  for (const testing::WrongLogon& row : testing::WrongLogons()) {
    SCOPED_TRACE(row.name);
    testing::ScriptedAgent fake(row.step, row.fault, {u"KESTRAVA\\anna", u"Anna#2011"});
    ASSERT_TRUE(fake.Ready());
    CUniversalSettings store(computer_);
    auto client = Client(store, {{u"127.0.0.1", fake.Port(), u""}});
    EXPECT_FALSE(client->CheckSettingsChange());
    EXPECT_NE(client->LastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(store.Version(), 0u);
    client.reset();
    EXPECT_TRUE(fake.WaitEnded(1));
    EXPECT_EQ(fake.Requests(), 0);
    EXPECT_EQ(fake.Outwaited(), 0);
  }
}

// Whatever status a server gives with its refusal before it has proved the session key, it is a failed
// logon: an agent without settings enters no locked mode for it.
TEST_F(ClientTest, ARefusalFromAServerThatProvedNothingLocksNothing) {
  for (const HRESULT status : {static_cast<HRESULT>(0x800704C9u), static_cast<HRESULT>(0x80070005u),
                               static_cast<HRESULT>(0x80072746u)}) {
    for (const testing::LogonStep step : {testing::LogonStep::kAfterKeyExchange, testing::LogonStep::kAfterAuthenticate}) {
      SCOPED_TRACE(static_cast<unsigned>(status));
      testing::ScriptedAgent fake(step, testing::LogonFault::kFailedMarkerStatus);
      fake.SetFailureStatus(status);
      ASSERT_TRUE(fake.Ready());
      CUniversalSettings store(computer_);
      auto client = Client(store, {{u"127.0.0.1", fake.Port(), u""}});
      EXPECT_FALSE(client->CheckSettingsChange());
      EXPECT_TRUE(IsTrustFailure(client->LastError()));
      EXPECT_FALSE(store.LockedMode());
      EXPECT_EQ(store.Version(), 0u);
    }
  }
}

// Nor does a server that proved nothing keep an agent out of locked mode: listed after one that cannot be
// reached, it leaves the agent without settings locked, as the unreachable one alone would.
TEST_F(ClientTest, AServerThatProvedNothingKeepsNoAgentOutOfLockedMode) {
  std::uint16_t unreachable = 0;
  {
    CentralServer gone;
    ASSERT_EQ(gone.Start(0, kText7), ERROR_SUCCESS);
    unreachable = gone.Port();
  }
  testing::ScriptedAgent fake(testing::LogonStep::kAfterKeyExchange, testing::LogonFault::kFailedMarkerStatus);
  fake.SetFailureStatus(static_cast<HRESULT>(0x80070005u));
  ASSERT_TRUE(fake.Ready());
  CUniversalSettings store(computer_);
  auto client = Client(store, {{u"127.0.0.1", unreachable, u""}, {u"127.0.0.1", fake.Port(), u""}});
  EXPECT_FALSE(client->CheckSettingsChange());
  EXPECT_TRUE(IsTrustFailure(client->LastError()));
  EXPECT_TRUE(store.LockedMode());
  EXPECT_EQ(store.Version(), 0u);
}

// The stand-in server keeps the password rows to itself on a link that is not secret, whatever the
// spelling of their identifiers; the counts of its lists follow.
TEST(StandInPasswordsTest, ALinkThatIsNotSecretGetsNoPasswordRow) {
  struct Case {
    const char16_t* text;
    const char16_t* kept;
  } cases[] = {
      {u"7|1|600|3|30=a|41=1|606=b|0", u"7|1|600|1|41=1|0"},
      {u"7|1|600|1|41=1|2| 30=a|4294967326=b", u"7|1|600|1|41=1|0"},  // 2^32 + 30 reads as 30
      {u"7|1|600|9|704=a|714=b|724=c", u"7|1|600|0"},
      {u"7|1|600|1|41=1|1|+606=x|extra|30=y", u"7|1|600|1|41=1|0|extra"},
      {u"30=a|x", u"x"},
      {u"7|1|600|2|41=1| 30|0", u"7|1|600|1|41=1|0"},  // an entry without "=" names its row too
  };
  for (const Case& c : cases)
    EXPECT_EQ(centralserver::WithoutPasswords(c.text), c.kept) << text::toUtf8(c.text);
}

TEST_F(ClientTest, AuditEvents) {
  CentralServer server;
  ASSERT_EQ(server.Start(0, u"7|2|600|1|200=3|0"), ERROR_SUCCESS);
  auto held = FacadeOf(server);
  KesCentral& facade = *held;
  ASSERT_TRUE(facade.Client()->CheckSettingsChange());
  facade.RegisterAuditEvent(1, 8, u"session|alice");
  facade.RegisterAuditEvent(4, 8, u"masked out");
  // No reply is read, so the server may log the event after the client is done.
  for (int i = 0; i < 100 && server.Log().size() < 2; ++i) std::this_thread::sleep_for(milliseconds(20));
  ASSERT_EQ(server.Log().size(), 2u);
  EXPECT_EQ(server.Served(kRequestAuditEvent), 1u);
  EXPECT_TRUE(server.Log()[1].starts_with("audit 1 8 session|alice C_SN=SRV01 C_DN=KESTRAVA")) << server.Log()[1];

  // Audit events off in the flags: nothing goes. What is awaited is the event sent once they are on
  // again: one that went while they were off was sent before it.
  ASSERT_TRUE(facade.Settings().DeSerializeValues(u"8|1|600|1|200=3|0"));
  facade.RegisterAuditEvent(1, 8, u"off");
  ASSERT_TRUE(facade.Settings().DeSerializeValues(u"8|2|600|1|200=3|0"));
  facade.RegisterAuditEvent(1, 8, u"on again");
  ASSERT_TRUE(kes::testing::Await([&] { return server.Served(kRequestAuditEvent) >= 2; })) << "hang guard";
  EXPECT_EQ(server.Served(kRequestAuditEvent), 2u);
  for (const std::string& line : server.Log()) EXPECT_EQ(line.find("audit 1 8 off"), std::string::npos) << line;

  // No server reachable: false, nothing kept for later, and an error event that names the lost event.
  const std::uint16_t port = server.Port();
  server.Stop();
  EXPECT_FALSE(facade.Client()->RegisterAuditEvent(1, 8, u"session|bob"));
  const auto events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, eventlog::EVENTLOG_ERROR_TYPE);
  EXPECT_NE(events.back().strings[0].find(
                u"Failed to send an Audit Event Registration to the Kestrava Central Server: 127.0.0.1. " +
                GetSystemErrorText(1229) + u"\nThe event is lost: kind 1, code 8, \"session|bob\"."),
            std::u16string::npos)
      << text::toUtf8(events.back().strings[0]);
  CentralServer again;
  ASSERT_EQ(again.Start(port, u"8|2|600|0|0"), ERROR_SUCCESS);
  EXPECT_TRUE(facade.Client()->CheckSettingsChange());
  EXPECT_EQ(again.Served(kRequestAuditEvent), 0u);

  // Not active: false at once, nothing reported.
  CUniversalSettings store(computer_);
  auto inactive = Client(store, {});
  const std::size_t before = Events().size();
  EXPECT_FALSE(inactive->RegisterAuditEvent(1, 8, u"x"));
  EXPECT_EQ(Events().size(), before);
}

// Outgoing ports come from the preferences' range when it fits below port 65536; one that does not is
// reported and left alone, never cut down to other ports.
TEST_F(ClientTest, OutgoingPortsFromThePreferences) {
  struct Case {
    DWORD start, range;
    bool used;
  } cases[] = {
      {41000, 50, true},
      {65486, 50, true},  // its last port is 65535
      {65000, 1000, false},
      {70000, 10, false},
      {41000, 65536, false},
  };
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.start) + "+" + std::to_string(c.range);
    KesSocket2::SetEphemeralPortRange(0, 0);
    {
      registry::Registry reg;
      registry::Key key;
      ASSERT_EQ(registry::Registry::open(reg, computer_.name()), ERROR_SUCCESS);
      ASSERT_EQ(reg.createKey(registry::Hive::LocalMachine, kPreferencesKey, KEY_ALL_ACCESS, key), ERROR_SUCCESS);
      ASSERT_EQ(key.setDword(u"ephemeralPortStart", c.start), ERROR_SUCCESS);
      ASSERT_EQ(key.setDword(u"ephemeralPortRange", c.range), ERROR_SUCCESS);
    }
    const std::size_t before = Events().size();
    CentralServer server;
    ASSERT_EQ(server.Start(0, kText7), ERROR_SUCCESS);
    auto held = FacadeOf(server);
    ASSERT_TRUE(held->Client()->CheckSettingsChange()) << label;
    const std::uint16_t used = KesSocket2::LastEphemeralPort();
    const auto events = Events();
    if (c.used) {
      EXPECT_GE(used, c.start) << label;
      EXPECT_LE(used, c.start + c.range - 1) << label;
      EXPECT_EQ(events.size(), before) << label;
      continue;
    }
    EXPECT_EQ(used, 0u) << label;
    ASSERT_EQ(events.size(), before + 1) << label;
    EXPECT_EQ(events.back().type, eventlog::EVENTLOG_WARNING_TYPE) << label;
    EXPECT_NE(events.back().strings[0].find(text::formatW(u"start %u, %u ports", unsigned(c.start), unsigned(c.range))),
              std::u16string::npos)
        << text::toUtf8(events.back().strings[0]);
  }
  KesSocket2::SetEphemeralPortRange(0, 0);
}

TEST_F(ClientTest, NoServerMeansNotActiveNoEventNotLocked) {
  ClientOptions options;
  options.locate = [](std::vector<KESCENTRAL_SERVERINFO>& list) {
    list.clear();
    return false;
  };
  KesCentral facade(computer_, options);
  EXPECT_TRUE(facade.WaitForInitialization(5000));
  EXPECT_FALSE(facade.IsActive());
  EXPECT_FALSE(facade.Settings().LockedMode());
  EXPECT_TRUE(Events().empty());
  SETTING_VALUE_TYPE source = SOURCE_LOCKED;
  EXPECT_EQ(facade.GetSettingInt(41, &source), 21158);
  EXPECT_EQ(source, SOURCE_DEFAULT);
}

TEST_F(ClientTest, ReadersSeeOneTextAtATimeWhileTheMonitorReloads) {
  CentralServer server;
  ASSERT_EQ(server.Start(0, u"1|1|600|2|41=1111|36=11|0"), ERROR_SUCCESS);
  ClientOptions options;
  options.pollOverrideMs = 10;
  options.locate = [&server](std::vector<KESCENTRAL_SERVERINFO>& list) {
    list = {At(server)};
    return true;
  };
  KesCentral facade(computer_, options);
  ASSERT_TRUE(facade.WaitForInitialization(5000));
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    for (int i = 0; !done; ++i) {
      server.SetText(i % 2 ? u"1|1|600|2|41=1111|36=11|0" : u"2|1|600|2|41=2222|36=22|0");
      std::this_thread::sleep_for(milliseconds(3));
    }
  });
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&] {
      while (!done) {
        SETTING_VALUE_TYPE source = SOURCE_DEFAULT;
        const int port = facade.GetSettingInt(41, &source);
        const std::u16string count = facade.GetSettingText(36, nullptr);
        if (!((port == 1111 || port == 2222) && source == SOURCE_SPECIFIED && (count == u"11" || count == u"22")))
          ++torn;
        ++reads;
      }
    });
  // Forty reloads (a hang guard's time at most): the monitor polls at a lower priority.
  const auto until = std::chrono::steady_clock::now() + milliseconds(30000);
  while (std::chrono::steady_clock::now() < until && server.Served(kRequestVersionCheck) < 40)
    std::this_thread::sleep_for(milliseconds(20));
  done = true;
  for (auto& r : readers) r.join();
  flipper.join();
  facade.Shutdown();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GE(server.Served(kRequestVersionCheck), 10u);
}

}  // namespace
}  // namespace kes::agent::central
