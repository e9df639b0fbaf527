// A real agentwright under hostile and heavy load: one host holding a thousand silent or trickling
// connections, accounts over their share of connections, two hundred clients at once, a thousand idle
// authenticated connections and thousands of logons one after another. Figures the runs see (the slowest
// administrator, the peaks, threads and resident sizes) go to the test's properties.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "agent/helpers/proxy.h"
#include "agent/host/server.h"
#include "agent/host/testing/harness_test.h"
#include "agent/host/testing/hostile_host.h"
#include "agent/protocol/bytes.h"
#include "agent/protocol/messagebudget.h"
#include "agent/protocol/frame.h"
#include "agent/protocol/huffman.h"
#include "platform/accounts/accounts.h"
#include "platform/processes/processes.h"
#include "platform/testing/sessions.h"
#include "platform/tests/await.h"
#include "platform/tests/sanitized.h"
#include "platform/text/utf.h"

using namespace kes::agent;
using namespace kes::agent::testing;
using kes::agent::host::ConnectionLimits;
using kes::agent::host::kTooManyConnections;

// gss-ntlmssp keeps its NTLM contexts' OpenSSL state for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\nleak:libcrypto.so\n"; }

namespace {

using Clock = std::chrono::steady_clock;

// What /proc/<pid>/status says of a process.
struct ProcessFigures {
  int threads = 0;
  long rssKiB = 0;
  long peakKiB = 0;  // since the start, or since ResetPeak
};

ProcessFigures Figures(pid_t pid) {
  ProcessFigures out;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) out.threads = std::stoi(line.substr(8));
    if (line.starts_with("VmRSS:")) out.rssKiB = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) out.peakKiB = std::stol(line.substr(6));
  }
  return out;
}

// The process's peak resident size starts again from its present one.
bool ResetPeak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

KesCSFrame Request(int id, std::u16string item = {}) {
  KesCSFrame frame;
  frame.ID = id;
  if (!item.empty()) frame.AddDataString(std::u16string_view(item));
  return frame;
}

std::vector<std::u16string> Values(const KesCSFrame& frame) {
  std::vector<std::u16string> out;
  for (const auto& item : frame.Items()) out.push_back(item.value);
  return out;
}

// A binary value "Blob" of `size` bytes under the key, set by request 19: the answer's result, or the call's
// error.
DWORD SetBlob(AgentClient& admin, std::u16string_view key, std::size_t size) {
  std::vector<std::uint8_t> blob(size);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  KesCSFrame set = Request(19), answer;
  set.AddDataString(key);
  set.AddDataString(std::u16string_view(u"Blob"));
  set.AddDataString(std::u16string_view(u"3"));
  set.AddDataString(std::u16string_view(kes::agent::BytesToHexString(blob.data(), blob.size())));
  if (const DWORD error = admin.Call(set, answer)) return error;
  return answer.resultCode;
}

// This process's descriptor limit raised to at least `needed` (the agent it starts inherits it), and
// put back at the end.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t needed) {
    ::getrlimit(RLIMIT_NOFILE, &previous_);
    rlimit raised = previous_;
    if (raised.rlim_cur >= needed) {
      raised_ = true;
      return;
    }
    raised.rlim_cur = needed;
    raised_ = raised.rlim_max >= needed && ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &previous_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool Raised() const { return raised_; }

 private:
  rlimit previous_{};
  bool raised_ = false;
};

// Runs work(i) for i in [0, count) on `threads` threads at once.
template <class Work>
void InParallel(int count, int threads, Work work) {
  std::atomic<int> next{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t)
    running.emplace_back([&] {
      for (int i = next++; i < count; i = next++) work(i);
    });
  for (auto& thread : running) thread.join();
}

class AgentLoadTest : public AgentHarnessTest {
 protected:
  // The agent's figures once its start-up threads have settled.
  ProcessFigures Idle(pid_t pid) {
    ProcessFigures last = Figures(pid);
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const ProcessFigures now = Figures(pid);
      if (now.threads == last.threads && i >= 3) return now;
      last = now;
    }
    return last;
  }
  // The agent's figures once its resident size has stopped moving (a hang guard of 10 s).
  ProcessFigures Settled(pid_t pid) {
    ProcessFigures last = Figures(pid);
    kes::testing::Await([&] {
      const ProcessFigures now = Figures(pid);
      const bool still = now.rssKiB == last.rssKiB;
      last = now;
      return still;
    }, std::chrono::seconds(10), std::chrono::milliseconds(200));
    return last;
  }
  // Connections to PC01 of the account, each logged on.
  std::vector<std::unique_ptr<AgentClient>> Connected(int count, Account account) {
    std::vector<std::unique_ptr<AgentClient>> clients;
    for (int i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<AgentClient>());
      EXPECT_EQ(harness_->Connect(*clients.back(), u"PC01", account), 0);
    }
    return clients;
  }
  // Whether an administrator logs on to PC01 and gets its version.
  bool AdministratorServed() {
    AgentClient admin;
    KesCSFrame request = Request(3), answer;
    return harness_->Connect(admin, u"PC01", Account::Administrator) == 0 && admin.Call(request, answer) == 0 &&
           Values(answer) == std::vector<std::u16string>{u"8.05.04"};
  }
  // Waits (up to deadlineMs) until the agent's threads are down to `threads`: the last figures read.
  ProcessFigures WindDown(pid_t pid, int threads, int deadlineMs = 15000) {
    ProcessFigures now = Figures(pid);
    for (const auto end = Clock::now() + std::chrono::milliseconds(deadlineMs);
         now.threads > threads && Clock::now() < end; now = Figures(pid))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return now;
  }
};

}  // namespace

TEST_F(AgentLoadTest, OneHostHoldingAThousandSilentOrTricklingConnectionsLocksNobodyElseOut) {
  const std::string hostile = OtherPeerAddress();
  if (hostile.empty()) GTEST_SKIP() << "no address but loopback";
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const pid_t pid = harness_->Pid(u"PC01");
  const std::uint16_t port = harness_->Port(u"PC01");
  const ProcessFigures idle = Idle(pid);

  // Another peer (this host's address on its network: all loopback addresses are this host) keeps 1,000
  // connections open, reopening each one the agent drops; every other one sends a byte of its header now
  // and then and never the whole of it.
  constexpr int kHeld = 1000;
  std::atomic<bool> reopen{true};
  std::atomic<int> opened{0};
  std::vector<int> fds(kHeld, -1), sent(kHeld, 0);
  std::thread host([&] {
    const auto open = [&](int i) {
      fds[i] = ConnectFrom(hostile.c_str(), port);
      sent[i] = 0;
      ++opened;
    };
    for (int i = 0; i < kHeld; ++i) open(i);
    auto trickled = Clock::now();
    while (reopen) {
      std::vector<pollfd> polled(kHeld);
      for (int i = 0; i < kHeld; ++i) polled[i] = {fds[i], POLLIN, 0};
      ::poll(polled.data(), polled.size(), 20);
      for (int i = 0; i < kHeld; ++i)
        if (fds[i] < 0 || (polled[i].revents && Closed(fds[i]))) {
          if (fds[i] >= 0) ::close(fds[i]);
          open(i);
        }
      if (Clock::now() - trickled > std::chrono::milliseconds(200)) {
        trickled = Clock::now();
        for (int i = 1; i < kHeld; i += 2)
          if (sent[i] < 7 && ::send(fds[i], "\x01", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++sent[i];
      }
    }
  });
  EXPECT_TRUE(kes::testing::Await([&] { return opened >= kHeld; }, std::chrono::minutes(1))) << "hang guard";
  // A moment for the agent to take them up, filling its handshake places, before the rounds that
  // show an administrator served beside them: nothing the agent shows from outside says it has.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // An administrator from 127.0.0.1 is served each time, at once.
  // A hang guard, ten times the 2 s an administrator may wait; it is served in well under that.
  constexpr auto kHangGuard = std::chrono::seconds(20);
  Clock::duration slowest{};
  int served = 0;
  for (int round = 0; round < 10; ++round) {
    const auto begin = Clock::now();
    AgentClient admin;
    admin.SetTimeout(static_cast<int>(std::chrono::milliseconds(kHangGuard).count()));
    KesCSFrame request = Request(153), answer;
    if (harness_->Connect(admin, u"PC01", Account::Administrator) == 0 && admin.Call(request, answer) == 0 &&
        Values(answer) == std::vector<std::u16string>{u"PC01"})
      ++served;
    slowest = std::max(slowest, Clock::now() - begin);
    if (slowest >= kHangGuard) break;
  }
  const auto slowestMs = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
  RecordProperty("slowest_admin_ms", std::to_string(slowestMs));
  RecordProperty("connections_opened_by_the_host", std::to_string(opened.load()));
  EXPECT_EQ(served, 10);
  EXPECT_LT(slowest, kHangGuard) << "hang guard";

  // The host holds no more than half of the handshake slots: the rest the agent closes.
  reopen = false;
  host.join();
  int held = kHeld;
  for (const auto end = Clock::now() + std::chrono::seconds(10); held > ConnectionLimits{}.handshakes / 2 && Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held = static_cast<int>(std::count_if(fds.begin(), fds.end(), [](int fd) { return fd >= 0 && !Closed(fd); }));
  }
  RecordProperty("slots_held_by_one_host", std::to_string(held));
  EXPECT_LE(held, ConnectionLimits{}.handshakes / 2);
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  EXPECT_LE(WindDown(pid, idle.threads).threads, idle.threads);
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

TEST_F(AgentLoadTest, ConnectionsOverAnAccountsCapOrTheAgentsAreRefusedWithAClearResult) {
  ASSERT_EQ(harness_->SetAgentSetting(u"PC01", u"maxConnections", 5), 0u);
  ASSERT_EQ(harness_->SetAgentSetting(u"PC01", u"maxConnectionsPerAccount", 3), 0u);
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const auto connect = [&](Account account, HRESULT expected, const char* what) {
    auto client = std::make_unique<AgentClient>();
    const auto begin = Clock::now();
    EXPECT_EQ(harness_->Connect(*client, u"PC01", account), expected) << what;
    // Refused at once, not left hanging: a hang guard well beyond the logon's own time.
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(10)) << what << ": hang guard";
    if (expected == 0) {
      KesCSFrame request = Request(3), answer;
      EXPECT_EQ(client->Call(request, answer), 0u) << what;
    } else {
      EXPECT_FALSE(client->IsConnected()) << what;
    }
    return client;
  };
  std::vector<std::unique_ptr<AgentClient>> plain, admins;
  for (int i = 0; i < 3; ++i) plain.push_back(connect(Account::PlainUser, 0, "a plain user within the cap"));
  connect(Account::PlainUser, kTooManyConnections, "the plain user's fourth");
  for (int i = 0; i < 2; ++i) admins.push_back(connect(Account::Administrator, 0, "an administrator within all"));
  connect(Account::Administrator, kTooManyConnections, "the sixth in all");

  // A connection that ends gives its place back.
  plain.front()->Close();
  plain.erase(plain.begin());
  HRESULT again = kTooManyConnections;
  for (const auto end = Clock::now() + std::chrono::seconds(10); again == kTooManyConnections && Clock::now() < end;) {
    AgentClient client;
    again = harness_->Connect(client, u"PC01", Account::PlainUser);
    if (again == kTooManyConnections) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(again, 0);
  plain.clear();
  admins.clear();
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

// An account is one account however its name is spelt, and a plain user cannot take the places kept for
// the administrators: of twenty places in all, one is theirs.
TEST_F(AgentLoadTest, ConnectionsAreCountedByAccountAndThePlacesKeptForAdministratorsStayTheirs) {
  const AgentLogon qualified = LogonFor(u"PC01", Account::PlainUser), bare{u"pat", qualified.password};
  const AgentLogon administrator = LogonFor(u"PC01", Account::Administrator);
  std::vector<AgentLogon> nineteen;
  for (int i = 0; i < 19; ++i) nineteen.push_back(i % 2 ? bare : qualified);
  struct Case {
    const char* name;
    DWORD perAccount;
    std::vector<AgentLogon> admitted;  // in turn, each kept open
    AgentLogon refused;
    std::vector<AgentLogon> thenAdmitted;
  } cases[] = {
      {"spellings of one account share its cap", 4, {qualified, bare, qualified, bare}, bare, {administrator}},
      {"a plain user leaves the administrators' place", 20, nineteen, bare, {administrator}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(harness_->SetAgentSetting(u"PC01", u"maxConnections", 20), 0u);
    ASSERT_EQ(harness_->SetAgentSetting(u"PC01", u"maxConnectionsPerAccount", c.perAccount), 0u);
    ASSERT_EQ(harness_->Start(u"PC01"), 0u);
    const auto connect = [&](const AgentLogon& logon) {
      auto client = std::make_unique<AgentClient>();
      const HRESULT result = client->Connect(u"127.0.0.1", harness_->Port(u"PC01"), AgentCipher::kNone, logon);
      return std::make_pair(result, std::move(client));
    };
    std::vector<std::unique_ptr<AgentClient>> held;
    for (const AgentLogon& logon : c.admitted) {
      auto [result, client] = connect(logon);
      EXPECT_EQ(result, 0) << kes::text::toUtf8(logon.user) << " #" << held.size();
      held.push_back(std::move(client));
    }
    EXPECT_EQ(connect(c.refused).first, kTooManyConnections) << kes::text::toUtf8(c.refused.user);
    for (const AgentLogon& logon : c.thenAdmitted) {
      auto [result, client] = connect(logon);
      EXPECT_EQ(result, 0) << kes::text::toUtf8(logon.user);
      KesCSFrame request = Request(3), answer;
      if (result == 0) {
        EXPECT_EQ(client->Call(request, answer), 0u);
      }
      held.push_back(std::move(client));
    }
    held.clear();
    EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
  }
}

// A plain user's small compressed blocks that declare huge messages, and blocks beyond the decode
// budget: each ends its connection without the agent taking the memory, the agent's peak stays near
// idle, and what it holds afterwards comes back to idle.
TEST_F(AgentLoadTest, BlocksDeclaringHugeMessagesEndTheirConnectionsWithoutTakingTheMemory) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const pid_t pid = harness_->Pid(u"PC01");
  const ProcessFigures idle = Idle(pid);
  const auto block = [](std::size_t size, int multiPass) {
    std::vector<std::uint8_t> bytes(size, 'A');
    bytes.back() = 'B';
    std::uint32_t length = 0;
    EXPECT_TRUE(CHuffmanCoder::Compress(bytes.data(), std::uint32_t(size), length, multiPass));
    bytes.resize(length);
    bytes.shrink_to_fit();
    return bytes;
  };
  // 60 MiB in a few KiB, packed pass upon pass; 24 MiB at an honest eight times, beyond an account's budget.
  const std::vector<std::uint8_t> packed = block(62914660, 1), large = block(24u << 20, 0);
  ASSERT_LT(packed.size(), 64u << 10);
  struct Attack {
    const std::vector<std::uint8_t>* block;
    int connections;
  } attacks[] = {{&packed, 8}, {&large, 4}};
  std::vector<std::unique_ptr<AgentClient>> clients;
  for (const Attack& attack : attacks)
    for (int i = 0; i < attack.connections; ++i) {
      clients.push_back(std::make_unique<AgentClient>());
      ASSERT_EQ(harness_->Connect(*clients.back(), u"PC01", Account::PlainUser), 0);
    }
  ASSERT_TRUE(ResetPeak(pid));
  std::atomic<int> answered{0};
  std::vector<std::thread> sending;
  std::size_t at = 0;
  for (const Attack& attack : attacks)
    for (int i = 0; i < attack.connections; ++i, ++at)
      sending.emplace_back([&, client = clients[at].get(), bytes = attack.block] {
        const auto socket = client->Socket();
        if (socket && socket->SendMsg(bytes->data(), std::uint32_t(bytes->size()), 0) == 0) {
          KesCSFrame answer;
          if (client->ReadFrame(answer) == 0) ++answered;
        }
      });
  for (auto& thread : sending) thread.join();
  EXPECT_EQ(answered.load(), 0) << "connections that survived their block";
  const ProcessFigures after = Figures(pid);
  RecordProperty("idle_rss_kib", std::to_string(idle.rssKiB));
  RecordProperty("peak_rss_kib", std::to_string(after.peakKiB));
  // Generous: the blocks' own bytes and the threads that read them, never what they declare. A sanitizer's
  // shadow and quarantine say nothing of that.
  if (!kes::testing::kSanitized) {
    EXPECT_LT(after.peakKiB - idle.rssKiB, 64L << 10);
  }

  AgentClient administrator;
  ASSERT_EQ(harness_->Connect(administrator, u"PC01", Account::Administrator), 0);
  KesCSFrame request = Request(3), answer;
  EXPECT_EQ(administrator.Call(request, answer), 0u);
  administrator.Close();
  clients.clear();
  if (!kes::testing::kSanitized) {
    long rss = Figures(pid).rssKiB;
    for (const auto end = Clock::now() + std::chrono::seconds(10);
         rss > idle.rssKiB + (8L << 10) && Clock::now() < end; rss = Figures(pid).rssKiB)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    RecordProperty("rss_after_kib", std::to_string(rss));
    EXPECT_LE(rss, idle.rssKiB + (8L << 10));
  }
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

// A plain user's messages that announce more than they send, on many connections at once, and never end:
// the agent holds no more for them than the account's share of the budget and a little a connection,
// whatever they announce, and an administrator is served all along.
TEST_F(AgentLoadTest, MessagesThatAnnounceMoreThanTheBudgetHoldNoMoreThanIt) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const pid_t pid = harness_->Pid(u"PC01");
  const ProcessFigures idle = Idle(pid);
  struct Case {
    const char* name;
    int connections;
    std::uint32_t announced;
    std::size_t sent;
  } cases[] = {
      {"eight announcing 60 MiB, each sending 16 MiB", 8, 60u << 20, 16u << 20},
      {"sixty-four announcing 4 MiB, each sending 2 MiB", 64, 4u << 20, 2u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<AgentClient>> clients(c.connections);
    std::atomic<int> failed{0};
    InParallel(c.connections, 8, [&](int i) {
      clients[i] = std::make_unique<AgentClient>();
      if (harness_->Connect(*clients[i], u"PC01", Account::PlainUser) != 0) ++failed;
    });
    ASSERT_EQ(failed, 0);
    ASSERT_TRUE(ResetPeak(pid));
    // The length, then bytes that never make up the message nor its tag; the agent may end the
    // connection at any point of it.
    InParallel(c.connections, c.connections, [&](int i) {
      const int fd = clients[i]->Socket()->NativeHandle();
      std::vector<std::uint8_t> bytes(64u << 10, 0x5A);
      StoreU32(bytes.data(), c.announced);
      for (std::size_t sent = 0; sent < c.sent + 4;) {
        const ssize_t n = ::send(fd, bytes.data(), std::min(bytes.size(), c.sent + 4 - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    });
    // What the agent has read of it, it holds until the message limit: its resident size settles.
    Settled(pid);

    AgentClient admin;
    KesCSFrame request = Request(3), answer;
    EXPECT_EQ(harness_->Connect(admin, u"PC01", Account::Administrator), 0);
    EXPECT_EQ(admin.Call(request, answer), 0u);
    EXPECT_EQ(Values(answer), std::vector<std::u16string>{u"8.05.04"});
    const ProcessFigures peak = Figures(pid);
    RecordProperty(std::string("peak_rss_kib_") + std::to_string(c.connections), std::to_string(peak.peakKiB));
    RecordProperty("idle_rss_kib", std::to_string(idle.rssKiB));
    // The account's share and a little a connection (its thread, its small buffers), never what was
    // announced or sent. A sanitizer's shadow and quarantine say nothing of that.
    if (!kes::testing::kSanitized) {
      const long bound = long(kMessageBudgetPerAccount >> 10) + c.connections * 256L + (16L << 10);
      EXPECT_LT(peak.peakKiB - idle.rssKiB, bound) << "peak " << peak.peakKiB << " KiB, idle " << idle.rssKiB;
    }
    admin.Close();
    clients.clear();
    EXPECT_LE(WindDown(pid, idle.threads).threads, idle.threads);
  }
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

// Four plain users, each at a session of his own, send uploads for their sessions' helpers padded with an
// item the agent strips before it forwards them: first blocks that declare 16 MiB each, then requests of
// the most a plain user may send, which wait on the helpers for chunks that never come. The agent holds
// no more than their frames, and an administrator's upload in 64 KiB chunks is served all the while.
TEST_F(AgentLoadTest, UploadsWaitingOnPlainUsersHelpersLeaveRoomForAnAdministratorsUpload) {
  const kes::machine::Machine pc01 = Open(u"PC01");
  std::vector<std::pair<AgentLogon, DWORD>> plain = {{LogonFor(u"PC01", Account::PlainUser), 1}};
  for (int i = 2; i <= 4; ++i) {
    const std::u16string name = u"plain" + kes::text::toUtf16(std::to_string(i)), password = u"Plain#2013";
    kes::accounts::NewUser user;
    user.name = name;
    user.password = password;
    ASSERT_EQ(kes::accounts::LocalAccounts(pc01).addUser(user), 0u);
    DWORD session = 0;
    ASSERT_NO_FATAL_FAILURE(
        kes::testing::logOnSession(pc01, name, password, session, u"RDP-Tcp#" + kes::text::toUtf16(std::to_string(i))));
    plain.push_back({{u"PC01\\" + name, password}, session});
  }
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);

  const auto padded = [](DWORD session, std::size_t characters, bool packed) {
    KesCSFrame upload;
    upload.ID = 84;
    upload.session = static_cast<std::int32_t>(session);
    upload.AddDataString(std::u16string_view(u"C:\\Docs\\never.bin"));
    upload.AddDataString(std::u16string(characters, u'0'), kes::agent::helpers::kClientSocketItem);
    std::vector<std::uint8_t> wire = upload.ToWire();
    std::uint32_t length = 0;
    if (packed && CHuffmanCoder::Compress(wire.data(), std::uint32_t(wire.size()), length, 1, kMaxExpansion))
      wire.resize(length);
    return wire;
  };
  std::vector<std::unique_ptr<AgentClient>> waiting;
  for (const bool packed : {true, false})
    for (const auto& [logon, session] : plain) {
      SCOPED_TRACE(kes::text::toUtf8(logon.user));
      waiting.push_back(std::make_unique<AgentClient>());
      ASSERT_EQ(waiting.back()->Connect(u"127.0.0.1", harness_->Port(u"PC01"), AgentCipher::kNone, logon), 0);
      const std::vector<std::uint8_t> wire =
          padded(session, packed ? (16382u << 9) : (kes::agent::host::kPlainUserMaxMessage >> 1) - 1024, packed);
      ASSERT_EQ(waiting.back()->Socket()->SendMsg(wire.data(), std::uint32_t(wire.size()), 0), 0u);
    }
  // Each waits on a helper of its own.
  const auto helpers = [&] {
    std::vector<kes::processes::ProcessRecord> running;
    kes::processes::Processes(pc01).list(running);
    return std::count_if(running.begin(), running.end(),
                         [](const auto& process) { return process.name == u"kessrvui" && process.sessionId != 0; });
  };
  EXPECT_TRUE(kes::testing::Await([&] { return helpers() >= 4; }, std::chrono::seconds(20))) << helpers() << " helpers";

  AgentClient admin;
  ASSERT_EQ(harness_->Connect(admin, u"PC01", Account::Administrator), 0);
  KesCSFrame answer;
  ASSERT_EQ(Upload(admin, u"C:\\Docs\\upload.bin", std::string(1u << 20, 'u'), answer), 0u);
  EXPECT_EQ(answer.resultCode, 0u);
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(harness_->Root() / "hosts" / "PC01" / "drive_c" / "Docs" / "upload.bin", ec),
            1u << 20);
  waiting.clear();
  admin.Close();
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

TEST_F(AgentLoadTest, TwoHundredClientsAtOnceAreAllServedAndTheAgentComesBackToIdle) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const pid_t pid = harness_->Pid(u"PC01");
  const ProcessFigures idle = Idle(pid);
  constexpr int kClients = 200, kRequests = 100;
  // Two bursts: what the first leaves behind, the second must not add to.
  std::vector<ProcessFigures> peaks, afters;
  for (int burst = 0; burst < 2; ++burst) {
    std::atomic<int> refused{0}, lost{0}, wrong{0};
    std::atomic<bool> sampling{true};
    ProcessFigures peak = idle;
    std::thread sampler([&] {
      while (sampling) {
        const ProcessFigures now = Figures(pid);
        peak.threads = std::max(peak.threads, now.threads);
        peak.rssKiB = std::max(peak.rssKiB, now.rssKiB);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    std::latch connected(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, c] {
        AgentClient client;
        const bool ok = harness_->Connect(client, u"PC01", Account::Administrator) == 0;
        if (!ok) ++refused;
        // All of them hold their connection before any sends.
        connected.arrive_and_wait();
        if (!ok) return;
        for (int r = 0; r < kRequests; ++r) {
          // Keep-alives carry a text of their own, so a crossed answer shows.
          const std::u16string tag = kes::text::toUtf16(std::to_string(c) + ":" + std::to_string(r));
          KesCSFrame request = r % 2 ? Request(1, tag) : Request(3), answer;
          if (client.Call(request, answer) != 0) {
            ++lost;
            return;
          }
          if (Values(answer) != (r % 2 ? std::vector<std::u16string>{tag} : std::vector<std::u16string>{u"8.05.04"}))
            ++wrong;
        }
      });
    for (auto& t : clients) t.join();
    sampling = false;
    sampler.join();
    EXPECT_EQ(refused, 0) << burst;
    EXPECT_EQ(lost, 0) << burst;
    EXPECT_EQ(wrong, 0) << burst;
    // One thread per connection and nothing more; the memory of a connection is small.
    EXPECT_LE(peak.threads, idle.threads + kClients + 8) << burst;
    if (!kes::testing::kSanitized) {
      EXPECT_LE(peak.rssKiB, idle.rssKiB + kClients * 1024) << burst;
    }
    // The connections gone, their threads end and their memory goes back.
    const ProcessFigures after = WindDown(pid, idle.threads);
    EXPECT_LE(after.threads, idle.threads) << burst;
    if (!kes::testing::kSanitized) {
      EXPECT_LT(after.rssKiB, peak.rssKiB) << burst;
    }
    peaks.push_back(peak);
    afters.push_back(after);
  }
  RecordProperty("idle_threads", std::to_string(idle.threads));
  RecordProperty("idle_rss_kib", std::to_string(idle.rssKiB));
  RecordProperty("peak_threads", std::to_string(std::max(peaks[0].threads, peaks[1].threads)));
  RecordProperty("peak_rss_kib", std::to_string(std::max(peaks[0].rssKiB, peaks[1].rssKiB)));
  RecordProperty("after_first_rss_kib", std::to_string(afters[0].rssKiB));
  RecordProperty("after_second_rss_kib", std::to_string(afters[1].rssKiB));
  // A second burst mostly reuses what the first left in the allocator's arenas; what gss-ntlmssp keeps of
  // each logon (about 5.5 KiB) and the arenas' fragments add to it, far below what a connection's buffers
  // kept would add (a 64 MiB announced message each, at first).
  if (!kes::testing::kSanitized) {
    EXPECT_LE(afters[1].rssKiB, afters[0].rssKiB + kClients * 192);
  }
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

TEST_F(AgentLoadTest, AThousandIdleAuthenticatedConnectionsHoldAFewThreadsAndEachStillAnswers) {
  constexpr int kIdle = 1000;
  // A descriptor a connection at each end, beside the agent's stores and the test's own.
  const DescriptorLimit descriptors(2 * kIdle + 1024);
  if (!descriptors.Raised()) GTEST_SKIP() << "the descriptor limit cannot be raised to hold " << kIdle << " connections";
  ASSERT_EQ(harness_->SetAgentSetting(u"PC01", u"maxConnections", kIdle + 64), 0u);
  ASSERT_EQ(harness_->SetAgentSetting(u"PC01", u"maxConnectionsPerAccount", kIdle + 64), 0u);
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const pid_t pid = harness_->Pid(u"PC01");
  const ProcessFigures idle = Idle(pid);

  std::vector<std::unique_ptr<AgentClient>> clients(kIdle);
  std::atomic<int> failed{0};
  // A few logons at a time, as clients come: each is served once, an answer of 200 KiB that the agent
  // packs before it sends, and then stays silent.
  const std::u16string large(100000, u'x');
  InParallel(kIdle, 8, [&](int i) {
    clients[i] = std::make_unique<AgentClient>();
    KesCSFrame request = Request(1, large), answer;
    if (harness_->Connect(*clients[i], u"PC01", Account::Administrator) != 0 || clients[i]->Call(request, answer) != 0 ||
        Values(answer) != std::vector<std::u16string>{large})
      ++failed;
  });
  ASSERT_EQ(failed, 0);

  // The workers end once their connections have been idle a moment: the parking thread, one of the idle
  // agent's own, holds them all. A worker or two may still be on its way out.
  constexpr int kFew = 2;
  ProcessFigures settled = Figures(pid);
  const bool fewThreads = kes::testing::Await(
      [&] { return (settled = Figures(pid)).threads <= idle.threads + kFew; }, std::chrono::seconds(30));
  RecordProperty("idle_threads", std::to_string(idle.threads));
  RecordProperty("threads_with_1000_idle_connections", std::to_string(settled.threads));
  RecordProperty("rss_kib_with_1000_idle_connections", std::to_string(settled.rssKiB));
  EXPECT_TRUE(fewThreads) << settled.threads << " threads for " << kIdle << " idle connections; " << idle.threads
                          << " without them";
  // A parked connection holds its socket and state (about 48 KiB), not the buffers its last request and
  // answer took (over 200 KiB each); what the allocator keeps of the freed buffers between the
  // connections' state counts here too, until the last worker to park gives it back.
  constexpr long kParkedKiB = 256;
  long perConnection = (settled.rssKiB - idle.rssKiB) / kIdle;
  if (!kes::testing::kSanitized) {
    kes::testing::Await([&] { return (perConnection = (Figures(pid).rssKiB - idle.rssKiB) / kIdle) <= kParkedKiB; },
                        std::chrono::seconds(30));
    EXPECT_LE(perConnection, kParkedKiB) << "resident KiB a parked connection";
  }
  RecordProperty("rss_kib_per_idle_connection", std::to_string(perConnection));

  // Every one of them still answers, each its own text.
  std::atomic<int> wrong{0};
  InParallel(kIdle, 16, [&](int i) {
    const std::u16string tag = kes::text::toUtf16("idle " + std::to_string(i));
    KesCSFrame request = Request(1, tag), answer;
    if (clients[i]->Call(request, answer) != 0 || Values(answer) != std::vector<std::u16string>{tag}) ++wrong;
  });
  EXPECT_EQ(wrong, 0);
  clients.clear();
  EXPECT_LE(WindDown(pid, idle.threads).threads, idle.threads);
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

TEST_F(AgentLoadTest, FiveThousandLogonsHoldNoMoreMemoryThanFiveHundred) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const pid_t pid = harness_->Pid(u"PC01");
  const ProcessFigures idle = Idle(pid);
  std::atomic<int> done{0}, failed{0};
  // Logons until `total` have been made, a few at a time, each with one request; then the agent's
  // resident size once its connections are gone and it has stopped moving.
  const auto logOnUntil = [&](int total) {
    InParallel(total - done, 8, [&](int) {
      AgentClient client;
      KesCSFrame request = Request(3), answer;
      if (harness_->Connect(client, u"PC01", Account::Administrator) != 0 || client.Call(request, answer) != 0)
        ++failed;
      ++done;
    });
    WindDown(pid, idle.threads);
    return Settled(pid).rssKiB;
  };
  const long after500 = logOnUntil(500);
  const long after5000 = logOnUntil(5000);
  EXPECT_EQ(failed, 0);
  RecordProperty("rss_kib_after_500_logons", std::to_string(after500));
  RecordProperty("rss_kib_after_5000_logons", std::to_string(after5000));
  if (!kes::testing::kSanitized) {
    EXPECT_LE(after5000, after500 + 5 * 1024) << "resident KiB after 500 logons " << after500 << ", after 5,000 "
                                              << after5000;
  }
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

// An administrator's listing of a key whose binary value takes 384 KiB, about 6 MiB of answer text, is
// served: an answer is counted at what it holds while it is made and sent, and the largest an
// administrator gets (8 MiB of text) is no smaller than his largest request.
TEST_F(AgentLoadTest, AnAdministratorsLargeListingIsServedWithinHisShare) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  AgentClient admin;
  ASSERT_EQ(harness_->Connect(admin, u"PC01", Account::Administrator), 0);
  ASSERT_EQ(SetBlob(admin, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\KesLargest", 384u << 10), 0u);
  KesCSFrame list = Request(99, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\KesLargest"), answer;
  ASSERT_EQ(admin.Call(list, answer), 0u);
  EXPECT_EQ(answer.resultCode, 0u);
  RecordProperty("listing_wire_bytes", std::to_string(answer.WireBound()));
  EXPECT_GT(answer.WireBound(), 5u << 20);
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

namespace {

// Whether the agent answers (the answer in `answer`) or ends the connection within the limit: a hang guard.
bool AnsweredOrEnded(AgentClient& client, std::chrono::milliseconds limit, KesCSFrame& answer) {
  const int fd = client.Socket() ? client.Socket()->NativeHandle() : -1;
  pollfd p{fd, POLLIN, 0};
  if (fd >= 0 && ::poll(&p, 1, static_cast<int>(limit.count())) == 0) return false;
  answer.Reset();
  client.ReadFrame(answer);
  return true;
}

// Sends bytes as they are, as much as the socket takes at once: the peer may stop reading.
void SendRaw(AgentClient& client, const std::vector<std::uint8_t>& bytes) {
  const int fd = client.Socket()->NativeHandle();
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

namespace {

// The session helpers (kessrvui) serving the network root: their process ids.
std::vector<pid_t> HelpersOf(const std::filesystem::path& root) {
  std::vector<pid_t> out;
  const std::string wanted = "KESTRAVA_ROOT=" + root.string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command, environment;
    std::getline(std::ifstream(entry.path() / "cmdline"), command, '\0');
    if (!command.ends_with("kessrvui")) continue;
    std::ifstream variables(entry.path() / "environ");
    for (std::string variable; std::getline(variables, variable, '\0');)
      if (variable == wanted) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace

// Hostile peers against the agent and pat's session helper, one kind a row: a stranger stalling logons
// after their header (from this host, one peer for the agent), a plain user's messages at the pace floor,
// his large answers never read, his many connections, his connections handed to his helper with requests
// of the most he may send, and an administrator's large answers. Each row: the agent's and the helper's
// memory within what the README states (an account's 16 MiB share, 256 KiB a connection, beside what the
// outsider's own requests take), and an administrator served meanwhile.
TEST_F(AgentLoadTest, HostilePeersOfEveryKindHoldNoMoreThanTheREADMEStates) {
  DescriptorLimit descriptors(4096);
  ASSERT_TRUE(descriptors.Raised());
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const pid_t pid = harness_->Pid(u"PC01");
  const std::uint16_t port = harness_->Port(u"PC01");
  {
    AgentClient admin;
    ASSERT_EQ(harness_->Connect(admin, u"PC01", Account::Administrator), 0);
    ASSERT_EQ(SetBlob(admin, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\KesTable", 256u << 10), 0u);
    // Pat's helper running, its start no part of a row.
    AgentClient plain;
    ASSERT_EQ(harness_->Connect(plain, u"PC01", Account::PlainUser), 0);
    KesCSFrame handOver = Request(48), answer;
    handOver.session = 1;
    ASSERT_EQ(plain.Call(handOver, answer), 0u);
    ASSERT_FALSE(HelpersOf(harness_->Root()).empty());
  }
  const auto listing = [] { return Request(99, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\KesTable"); };
  std::vector<int> raw;
  struct Row {
    const char* name;
    int connections;
    std::function<void(std::vector<std::unique_ptr<AgentClient>>&)> attack;
  };
  const Row rows[] = {
      {"a stranger stalling 200 logons after the header", 200,
       [&](auto&) {
         for (int i = 0; i < 200; ++i) {
           raw.push_back(ConnectFrom("127.0.0.2", port));
           std::uint8_t header[8];
           IniHeader{}.Store(header);
           pollfd p{raw.back(), POLLOUT, 0};
           ::poll(&p, 1, 1000);
           [[maybe_unused]] const ssize_t sent = ::send(raw.back(), header, sizeof header, MSG_NOSIGNAL);
         }
         EXPECT_TRUE(AdministratorServed());
       }},
      {"a plain user's messages of 3.96 MiB at the pace floor", 2,
       [&](auto& peers) {
         peers = Connected(2, Account::PlainUser);
         std::vector<std::uint8_t> first(4 + (64u << 10), 0x5A);
         StoreU32(first.data(), (4u << 20) - (40u << 10));
         for (auto& peer : peers) SendRaw(*peer, first);
         EXPECT_TRUE(AdministratorServed());
         // Too slow ever to arrive within the message limit, each ends long before it.
         for (auto& peer : peers) EXPECT_TRUE(EndsWithin(*peer, std::chrono::seconds(30)));
         AgentClient other;
         KesCSFrame request = Request(3, std::u16string(512u << 10, u'x')), answer;
         ASSERT_EQ(harness_->Connect(other, u"PC01", Account::PlainUser), 0);
         EXPECT_EQ(other.Call(request, answer), 0u);
       }},
      {"a plain user's large answers, never read", 4,
       [&](auto& peers) {
         peers = Connected(4, Account::PlainUser);
         for (auto& peer : peers) {
           KesCSFrame list = listing();
           EXPECT_EQ(peer->SendFrame(list), 0u);
         }
         EXPECT_TRUE(AdministratorServed());
       }},
      {"a plain user's 100 connections", 100,
       [&](auto& peers) {
         peers = Connected(100, Account::PlainUser);
         EXPECT_TRUE(AdministratorServed());
       }},
      {"a plain user's 16 connections handed to his helper, each with a request of 4 MiB", 16,
       [&](auto& peers) {
         peers = Connected(16, Account::PlainUser);
         for (auto& peer : peers) {
           KesCSFrame handOver = Request(48), answer;
           handOver.session = 1;
           ASSERT_EQ(peer->Call(handOver, answer), 0u);
           ASSERT_EQ(answer.resultCode, 0u);
         }
         for (auto& peer : peers) {
           KesCSFrame large = Request(4, std::u16string((2u << 20) - 512, u'y')), answer;
           large.session = 1;
           EXPECT_EQ(peer->Call(large, answer), 0u);
         }
         EXPECT_TRUE(AdministratorServed());
       }},
      {"an administrator's large answers, read", 3,
       [&](auto& peers) {
         peers = Connected(3, Account::Administrator);
         for (auto& peer : peers) {
           KesCSFrame list = listing(), answer;
           EXPECT_EQ(peer->Call(list, answer), 0u);
           EXPECT_EQ(answer.resultCode, 0u);
         }
         EXPECT_TRUE(AdministratorServed());
       }},
  };
  const auto helperKiB = [&] {
    long total = 0;
    for (const pid_t helper : HelpersOf(harness_->Root())) total += Figures(helper).rssKiB;
    return total;
  };
  const ProcessFigures idle = Idle(pid);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(ResetPeak(pid));
    const long helperBefore = helperKiB();
    std::vector<std::unique_ptr<AgentClient>> peers;
    row.attack(peers);
    const ProcessFigures after = Figures(pid);
    const long helperAfter = helperKiB();
    RecordProperty(std::string(row.name) + ": agent_peak_kib", std::to_string(after.peakKiB - idle.rssKiB));
    RecordProperty(std::string(row.name) + ": helper_kib", std::to_string(helperAfter - helperBefore));
    if (!kes::testing::kSanitized) {
      // An account's share, 256 KiB a connection, and the administrator's own requests.
      const long bound = long(kMessageBudgetPerAccount >> 10) + row.connections * 256L + (8L << 10);
      EXPECT_LT(after.peakKiB - idle.rssKiB, bound) << "peak " << after.peakKiB << " KiB, idle " << idle.rssKiB;
      EXPECT_LT(helperAfter - helperBefore, bound) << "helper " << helperAfter << " KiB, before " << helperBefore;
    }
    peers.clear();
    for (const int fd : raw) ::close(fd);
    raw.clear();
    WindDown(pid, idle.threads);
  }
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}

// Hostile peers, one kind a row, against an agent whose send and message limits are short: for each, the
// agent's memory stays within an account's share of the message budget and a small figure a connection,
// the peers are ended (or served) within a stated time, and an administrator is served meanwhile.
TEST_F(AgentLoadTest, HostilePeersHoldNoMoreThanTheBudgetAndAreEndedInTime) {
  // The message limit above the pace a counted message must keep, so that a stalled one ends at its pace.
  constexpr int kSendLimitMs = 1000, kMessageLimitMs = 6000;
  AgentHarness::Options options;
  options.environment["KESTRAVA_SEND_LIMIT_MS"] = std::to_string(kSendLimitMs);
  options.environment["KESTRAVA_MESSAGE_LIMIT_MS"] = std::to_string(kMessageLimitMs);
  ASSERT_EQ(harness_->Start(u"PC01", options), 0u);
  const pid_t pid = harness_->Pid(u"PC01");
  const ProcessFigures idle = Idle(pid);
  RecordProperty("idle_rss_kib", std::to_string(idle.rssKiB));
  // Hang guards: ten times what each end takes here.
  constexpr auto kEnded = std::chrono::seconds(10 * kDefaultMessagePieceMs / 1000);
  // A request of `characters` characters in one item.
  const auto sized = [](std::size_t characters) { return Request(3, std::u16string(characters, u'x')); };

  // A value the registry listing answers with several MiB of text.
  {
    AgentClient admin;
    ASSERT_EQ(harness_->Connect(admin, u"PC01", Account::Administrator), 0);
    ASSERT_EQ(SetBlob(admin, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\KesBudget", 256u << 10), 0u);
  }
  const auto listing = [] { return Request(99, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\KesBudget"); };
  {
    // Served whole to a client that reads it.
    AgentClient admin;
    ASSERT_EQ(harness_->Connect(admin, u"PC01", Account::Administrator), 0);
    KesCSFrame list = listing(), answer;
    ASSERT_EQ(admin.Call(list, answer), 0u);
    EXPECT_EQ(answer.resultCode, 0u);
    std::size_t characters = 0;
    for (const auto& item : answer.Items()) characters += item.value.size();
    RecordProperty("listing_characters", std::to_string(characters));
    EXPECT_GT(characters, 2u << 20);
  }

  struct Row {
    const char* name;
    int connections;  // the hostile ones
    std::function<void(std::vector<std::unique_ptr<AgentClient>>&)> attack;
  };
  const Row rows[] = {
      {"plain connections announcing just under 4 MiB, then silent", 4,
       [&](auto& peers) {
         peers = Connected(4, Account::PlainUser);
         for (auto& peer : peers) {
           std::vector<std::uint8_t> length(4);
           StoreU32(length.data(), (4u << 20) - 1024);
           SendRaw(*peer, length);
         }
         EXPECT_TRUE(AdministratorServed());
         // Each stalled message ends at its pace and gives the account's share back: the same account's
         // 1 MiB request is served.
         for (auto& peer : peers) EXPECT_TRUE(EndsWithin(*peer, kEnded));
         AgentClient plain;
         KesCSFrame request = sized(512u << 10), answer;
         ASSERT_EQ(harness_->Connect(plain, u"PC01", Account::PlainUser), 0);
         EXPECT_EQ(plain.Call(request, answer), 0u);
         EXPECT_EQ(Values(answer), std::vector<std::u16string>{u"8.05.04"});
       }},
      {"administrator connections asking for a large listing, never reading", 3,
       [&](auto& peers) {
         peers = Connected(3, Account::Administrator);
         for (auto& peer : peers) {
           KesCSFrame list = listing();
           EXPECT_EQ(peer->SendFrame(list), 0u);
         }
         EXPECT_TRUE(AdministratorServed());
         // Refused for want of room, or sent until the send limit: either way the workers go.
         EXPECT_LE(WindDown(pid, idle.threads, 10 * kSendLimitMs).threads, idle.threads + 1);
       }},
      {"plain frames of empty items at the plain user's cap", 2,
       [&](auto& peers) {
         peers = Connected(2, Account::PlainUser);
         std::u16string text = u"<V>2</V><ID>3</ID><FT>0</FT>";
         while ((text.size() + 10) * 2 <= kes::agent::host::kPlainUserMaxMessage - 2) text += u"<FD></FD>";
         std::vector<std::uint8_t> wire(reinterpret_cast<const std::uint8_t*>(text.c_str()),
                                        reinterpret_cast<const std::uint8_t*>(text.c_str() + text.size() + 1));
         // Each is answered (as no request it knows) or, when the account's share has no room for it,
         // ended before it is read; never held.
         for (auto& peer : peers) peer->Socket()->SendMsg(wire.data(), std::uint32_t(wire.size()), 0);
         for (auto& peer : peers) {
           KesCSFrame answer;
           EXPECT_TRUE(AnsweredOrEnded(*peer, kEnded, answer));
           EXPECT_TRUE(answer.Items().empty());
         }
         EXPECT_TRUE(AdministratorServed());
       }},
      {"an administrator's 10 MiB and 14 MiB requests, then 7 MiB", 3,
       [&](auto& peers) {
         peers = Connected(3, Account::Administrator);
         // Beyond the account's share: ended before their bytes are read. Within it: served.
         for (int i = 0; i < 2; ++i) {
           KesCSFrame request = sized((i == 0 ? 10u : 14u) << 19);
           peers[i]->SendFrame(request, false);
           EXPECT_TRUE(EndsWithin(*peers[i], kEnded));
         }
         const ProcessFigures refused = Figures(pid);
         if (!kes::testing::kSanitized) {
           EXPECT_LT(refused.peakKiB - idle.rssKiB, 8L << 10) << "the refused requests were read";
         }
         KesCSFrame request = sized(7u << 19), answer;
         EXPECT_EQ(peers[2]->Call(request, answer), 0u);
         EXPECT_EQ(Values(answer), std::vector<std::u16string>{u"8.05.04"});
         EXPECT_TRUE(AdministratorServed());
       }},
      {"an administrator's upload that stops between chunks", 1,
       [&](auto& peers) {
         peers = Connected(1, Account::Administrator);
         KesCSFrame upload;
         upload.ID = 84;
         upload.AddDataString(std::u16string_view(u"C:\\Docs\\stopped.bin"));
         ASSERT_EQ(peers[0]->SendFrame(upload), 0u);
         std::vector<std::uint8_t> chunk(4 + (64u << 10), 'c');
         StoreU32(chunk.data(), 64u << 10);
         ASSERT_EQ(peers[0]->Socket()->SendMsg(chunk.data(), std::uint32_t(chunk.size()), 0), 0u);
         EXPECT_TRUE(AdministratorServed());
         // Past the message limit the upload fails, and says so.
         KesCSFrame answer;
         EXPECT_TRUE(AnsweredOrEnded(*peers[0], std::chrono::milliseconds(10 * kMessageLimitMs), answer));
         EXPECT_NE(answer.resultCode, 0u);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(ResetPeak(pid));
    const auto begin = Clock::now();
    std::vector<std::unique_ptr<AgentClient>> peers;
    row.attack(peers);
    const ProcessFigures after = Figures(pid);
    RecordProperty(std::string(row.name) + ": peak_rss_kib", std::to_string(after.peakKiB));
    RecordProperty(std::string(row.name) + ": ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                        Clock::now() - begin).count()));
    // An account's share of the budget, 256 KiB a connection (its thread, its small buffers) and what the
    // administrator's own requests take. A sanitizer's shadow and quarantine say nothing of that.
    if (!kes::testing::kSanitized) {
      const long bound = long(kMessageBudgetPerAccount >> 10) + row.connections * 256L + (8L << 10);
      EXPECT_LT(after.peakKiB - idle.rssKiB, bound) << "peak " << after.peakKiB << " KiB, idle " << idle.rssKiB;
    }
    peers.clear();
    WindDown(pid, idle.threads);
  }
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
}
