// The stand-in central server's logon against the fixture network, with real NTLM logons: whom the
// accounts' own stores refuse, where wrong passwords count, and idle connections from many addresses.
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
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/central/client.h"
#include "agent/protocol/bytes.h"
#include "agent/protocol/client.h"
#include "agent/protocol/ntlmusers.h"
#include "agent/protocol/tests/link_relay.h"
#include "outside/centralserver/centralserver.h"
#include "outside/centralserver/tests/idle_connection.h"
#include "platform/accounts/accounts.h"
#include "platform/accounts/domain.h"
#include "platform/accounts/token.h"
#include "platform/directory/writer.h"
#include "platform/fs/ntlmusers.h"
#include "platform/machine/clock.h"
#include "platform/sync/threadstate.h"
#include "platform/testing/network_root.h"
#include "platform/tests/sanitized.h"
#include "platform/text/utf.h"
#include "platform/win32/security.h"

namespace kes::centralserver {
namespace {

using namespace std::chrono_literals;
using testing::IdleConnection;

constexpr char16_t kSettings[] = u"7|1|600|3|30=MailPw#2013|606=DbPw#2013|41=22000|0";
constexpr HRESULT kLogonDenied = static_cast<HRESULT>(0x8009030Cu);
constexpr HRESULT kLockedOut = static_cast<HRESULT>(0x80070775u);

struct Fetched {
  HRESULT logon = 0;
  std::u16string text;  // the settings served, empty when none came
};

// One connection logging on as the account and asking for the settings (request 12), each of the
// client's waits within waitMs.
Fetched Fetch(std::uint16_t port, const std::u16string& user, const std::u16string& password, int waitMs = 2000) {
  agent::AgentClient client;
  client.SetTimeout(waitMs);
  Fetched out;
  out.logon = client.Connect(u"127.0.0.1", port, agent::AgentCipher::kBest, agent::AgentLogon(user, password));
  if (out.logon != 0) return out;
  agent::KesCSFrame request;
  request.ID = agent::central::kRequestSettings;
  const std::vector<std::uint8_t> wire = request.ToWire();
  const std::shared_ptr<agent::KesSocket2> socket = client.Socket();
  agent::KesCSFrame reply;
  if (socket->SendMsg(wire.data(), static_cast<std::uint32_t>(wire.size()), 0) == 0 &&
      agent::central::ReadCentralReply(*socket, reply, 2000) == 0 && !reply.Items().empty())
    out.text = reply.GetDataString(0);
  return out;
}

template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

class CentralLogonTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    kes::testing::NetworkRootTest::SetUp();
    ASSERT_EQ(agent::WriteNtlmUsers(root_ / "ntlm-users", agent::CollectNtlmUsers(root_)), ERROR_SUCCESS);
    users_.emplace("NTLM_USER_FILE", (root_ / "ntlm-users").string());
    // PC01 is in a workgroup: it logs on as its own account there. SRV01, in the domain, has no such one.
    for (const char16_t* computer : {u"PC01$", u"SRV01$"})
      ASSERT_EQ(fs::updateNtlmUser(fs::NtlmUserChange{u"WORKGROUP", computer, std::nullopt, u"Machine#2013"}), 0u);
    ASSERT_EQ(server_.Start(0, kSettings), ERROR_SUCCESS);
  }
  void TearDown() override {
    server_.Stop();
    users_.reset();
    kes::testing::NetworkRootTest::TearDown();
  }

  // An attribute's first value in the network's directory file; "(no entry)" when it lacks the entry.
  std::u16string DirectoryText(std::u16string_view dn, std::u16string_view attribute) const {
    const directory::DirectoryLoad load = directory::loadDirectory(root_ / "directory.ldif");
    const directory::DirectoryEntry* entry = load ? load.directory->find(dn) : nullptr;
    return entry ? entry->text(attribute) : u"(no entry)";
  }

  // The server logs a refusal once the client has its answer: awaited, the limit guarding against a hang.
  // The line goes on with the reason in words.
  bool Logged(const std::string& line) const {
    return WaitFor([&] {
      const std::vector<std::string> log = server_.Log();
      return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(line + ": "); });
    });
  }

  // The client logs on as PC01\pat and sends the request; it stays connected while the caller keeps it.
  void SendAsPat(agent::KesCSFrame& request, agent::AgentClient& client) {
    client.SetTimeout(2000);
    ASSERT_EQ(client.Connect(u"127.0.0.1", server_.Port(), agent::AgentCipher::kBest,
                             agent::AgentLogon(u"PC01\\pat", u"Pat#2012")),
              0);
    const std::vector<std::uint8_t> wire = request.ToWire();
    ASSERT_EQ(client.Socket()->SendMsg(wire.data(), static_cast<std::uint32_t>(wire.size()), 0), 0u);
  }

  std::optional<kes::testing::ScopedEnv> users_;
  CentralServer server_;
};

// An account its own store refuses (the directory's for a domain account, its computer's for a local one)
// gets nothing, with its store's reason, logged; the passwords among the settings go to those it admits.
// A computer's own account in a workgroup is the workgroup computer's alone.
TEST_F(CentralLogonTest, AccountsTheirStoresRefuseAreRefusedAndLogged) {
  struct Case {
    const char16_t* user;
    const char16_t* password;
    HRESULT expected;
  } cases[] = {
      {u"PC01\\olduser", u"Old#2009", static_cast<HRESULT>(0x80070533u)},   // disabled
      {u"PC01\\locked", u"Locked#1", kLockedOut},                          // locked out
      {u"PC01\\locked", u"not-it", kLockedOut},                            // the same whatever the password
      {u"PC01\\expired", u"Expired#1", static_cast<HRESULT>(0x80070701u)},  // account expired
      {u"PC01\\stale", u"Stale#1", static_cast<HRESULT>(0x80070532u)},      // password expired
      {u"KESTRAVA\\former", u"Former#2010", static_cast<HRESULT>(0x80070533u)},
      {u"PC01\\pat", u"Pat#2012", 0},
      {u"KESTRAVA\\anna", u"Anna#2011", 0},
      {u"KESTRAVA\\SRV01$", u"Machine-SRV01#2013", 0},
      {u"WORKGROUP\\PC01$", u"Machine#2013", 0},
      {u"WORKGROUP\\SRV01$", u"Machine#2013", kLogonDenied},
  };
  std::size_t served = 0;
  for (const Case& c : cases) {
    const std::string user = text::toUtf8(c.user);
    const Fetched fetched = Fetch(server_.Port(), c.user, c.password);
    EXPECT_EQ(Hex(fetched.logon), Hex(c.expected)) << user;
    if (c.expected == 0) {
      ++served;
      EXPECT_EQ(fetched.text, kSettings) << user;
    } else {
      EXPECT_TRUE(fetched.text.empty()) << user;
      EXPECT_TRUE(Logged("refused " + Hex(c.expected) + " " + user)) << user;
    }
  }
  EXPECT_EQ(server_.Served(agent::central::kRequestSettings), served);
}

// Wrong passwords at the central server count in the store that keeps the account: PC01's for its
// Administrator, the directory's for a computer account. At the threshold the account is locked out, and
// from then on every logon naming it, the right password too, gets the one answer and nothing else.
TEST_F(CentralLogonTest, WrongPasswordsCountWhereTheAccountIsKept) {
  machine::Machine pc01;
  ASSERT_EQ(machine::Machine::open(u"PC01", pc01), ERROR_SUCCESS);
  {
    accounts::ScopedImpersonation system(accounts::systemToken());
    ASSERT_EQ(accounts::LocalAccounts(pc01).setLockoutThreshold(5), ERROR_SUCCESS);
  }
  ASSERT_EQ(directory::DirectoryWriter().put(u"DC=kestrava,DC=test", u"lockoutThreshold", {"5"}), ERROR_SUCCESS);
  struct Case {
    const char16_t* user;
    const char16_t* password;
  } cases[] = {{u"PC01\\Administrator", u"Admin#PC01"}, {u"KESTRAVA\\WS01$", u"Machine-WS01#2013"}};
  for (const Case& c : cases) {
    const std::string user = text::toUtf8(c.user);
    for (int guess = 0; guess < 8; ++guess)
      EXPECT_EQ(Hex(Fetch(server_.Port(), c.user, u"guess-" + text::toUtf16(std::to_string(guess))).logon),
                Hex(guess < 5 ? kLogonDenied : kLockedOut))
          << user << " guess " << guess;
    const Fetched right = Fetch(server_.Port(), c.user, c.password);
    EXPECT_EQ(Hex(right.logon), Hex(kLockedOut)) << user;
    EXPECT_TRUE(right.text.empty()) << user;
  }
  accounts::UserRecord administrator;
  ASSERT_EQ(accounts::LocalAccounts(pc01).getUser(u"Administrator", administrator), ERROR_SUCCESS);
  EXPECT_EQ(administrator.badPasswordCount, 5u);
  EXPECT_NE(administrator.flags & UF_LOCKOUT, 0u);
  constexpr char16_t kWs01[] = u"CN=WS01,OU=Workstations,DC=kestrava,DC=test";
  EXPECT_EQ(DirectoryText(kWs01, u"badPwdCount"), u"5");
  EXPECT_NE(DirectoryText(kWs01, u"lockoutTime"), u"0");
  // The other accounts of both stores log on as before.
  EXPECT_EQ(Fetch(server_.Port(), u"PC01\\pat", u"Pat#2012").text, kSettings);
  EXPECT_EQ(Fetch(server_.Port(), u"KESTRAVA\\SRV01$", u"Machine-SRV01#2013").text, kSettings);
}

// What a logged-on client sends is its own: its texts' line ends and other control characters make no line
// of their own in the log file, which keeps one line for each request.
TEST_F(CentralLogonTest, APeersTextsMakeNoLinesOfTheirOwnInTheLog) {
  const std::filesystem::path log = root_ / "central.log";
  server_.SetLogFile(log);
  agent::KesCSFrame request;
  request.ID = agent::central::kRequestAuditEvent;
  request.AddDataUInt(1);
  request.AddDataUInt(8);
  request.AddDataString(u"ended\naudit 1 8 forged");
  request.AddDataString(u"PC01\r\nrequest 12 C_SN=SRV01\t", u"C_SN");
  agent::AgentClient client;
  ASSERT_NO_FATAL_FAILURE(SendAsPat(request, client));
  const std::string line =
      "audit 1 8 ended\\x0aaudit 1 8 forged C_SN=PC01\\x0d\\x0arequest 12 C_SN=SRV01\\x09";
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<std::string> logged = server_.Log();
    return !logged.empty() && logged.back().starts_with("audit ");
  }));
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), line + "\n");
  EXPECT_EQ(server_.Log().back(), line);
}

// A log file that refuses lines (its folder not there yet) is said once, and the server serves on; once the
// file can be written the lines go in again.
TEST_F(CentralLogonTest, ALogFileThatRefusesLinesIsSaidOnceAndServingGoesOn) {
  const std::filesystem::path folder = root_ / "logs";
  const std::filesystem::path log = folder / "central.log";
  server_.SetLogFile(log);
  const std::string said = "log " + log.string() + " cannot be written: ";
  const auto lines = [&](const std::string& start) {
    const std::vector<std::string> logged = server_.Log();
    return std::count_if(logged.begin(), logged.end(), [&](const std::string& l) { return l.starts_with(start); });
  };
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Fetch(server_.Port(), u"PC01\\pat", u"Pat#2012").text, kSettings);
  ASSERT_TRUE(WaitFor([&] { return lines("request ") == 2; }));
  EXPECT_EQ(lines(said), 1);
  EXPECT_EQ(server_.LogLinesRefused(), 2u);
  std::filesystem::create_directory(folder);
  EXPECT_EQ(Fetch(server_.Port(), u"PC01\\pat", u"Pat#2012").text, kSettings);
  ASSERT_TRUE(WaitFor([&] { return lines("request ") == 3; }));
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "request 12\n");
  EXPECT_EQ(lines(said), 1);
  EXPECT_EQ(server_.LogLinesRefused(), 2u);  // the file still lacks the first two
}

// Lines and audit events as long as a peer's requests are kept within the log's and the stats' bytes as well
// as their counts: the newest whole.
TEST_F(CentralLogonTest, LongLinesAreKeptWithinTheLogsAndTheStatsBytes) {
  server_.SetLogLimit(4);
  const std::filesystem::path stats = root_ / "stats.json";
  server_.SetStatsFile(stats);
  for (int i = 0; i < 3; ++i) {
    agent::KesCSFrame request;
    request.ID = agent::central::kRequestAuditEvent;
    request.AddDataUInt(static_cast<std::uint32_t>(i));
    request.AddDataUInt(8);
    request.AddDataString(std::u16string(100000, u'x'));
    agent::AgentClient client;
    ASSERT_NO_FATAL_FAILURE(SendAsPat(request, client));
    ASSERT_TRUE(WaitFor([&] {
      const std::vector<std::string> logged = server_.Log();
      return !logged.empty() && logged.back().starts_with("audit " + std::to_string(i) + " 8 x");
    }));
  }
  const std::vector<std::string> log = server_.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.back(), "audit 2 8 " + std::string(100000, 'x'));
  // The audits are the file's last member.
  server_.Stop();
  std::stringstream text;
  text << std::ifstream(stats).rdbuf();
  EXPECT_TRUE(text.str().ends_with("\"auditCount\":3,\"audits\":[\"2 8 " + std::string(100000, 'x') + "\"]}\n"))
      << text.str().size();
}

// Each client a worker serves starts as on a new thread: the thread state is reset before its logon.
std::atomic<int> resets{0};
[[maybe_unused]] const bool resetsCounted = sync::registerThreadStateReset([] { ++resets; });

TEST_F(CentralLogonTest, EachClientStartsOnAResetThread) {
  const int before = resets.load();
  EXPECT_EQ(Fetch(server_.Port(), u"PC01\\pat", u"Pat#2012").text, kSettings);
  EXPECT_EQ(Hex(Fetch(server_.Port(), u"PC01\\pat", u"not-it").logon), Hex(kLogonDenied));
  EXPECT_EQ(Fetch(server_.Port(), u"KESTRAVA\\anna", u"Anna#2011").text, kSettings);
  EXPECT_GE(resets.load() - before, 3);
}

// A peer that keeps guessing at an account no lock-out protects (the domain sets no threshold) is held
// back after its five free failures, on the server's clock, which stands still unless the test moves it:
// its next logon naming the account, with the right password too, is refused unheard and counts nothing
// while the hold lasts, its logons of other accounts are served, and once the second has passed the right
// password is heard again and starts the row of failures anew.
TEST_F(CentralLogonTest, APeerThatKeepsGuessingAtAnAccountIsHeldBack) {
  const auto clock = std::make_shared<machine::ManualClock>(machine::fileTimeNow(), 1000);
  const machine::ScopedClock serverClock(clock);
  constexpr char16_t kAnna[] = u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test";
  for (int guess = 0; guess < 5; ++guess)
    EXPECT_EQ(Hex(Fetch(server_.Port(), u"KESTRAVA\\anna", u"guess-" + text::toUtf16(std::to_string(guess))).logon),
              Hex(kLogonDenied))
        << guess;
  EXPECT_EQ(DirectoryText(kAnna, u"badPwdCount"), u"5");
  clock->advanceMs(999);
  const Fetched held = Fetch(server_.Port(), u"KESTRAVA\\anna", u"Anna#2011");
  EXPECT_EQ(Hex(held.logon), Hex(kLogonDenied));
  EXPECT_TRUE(held.text.empty());
  EXPECT_EQ(Fetch(server_.Port(), u"KESTRAVA\\SRV01$", u"Machine-SRV01#2013").text, kSettings);
  EXPECT_EQ(DirectoryText(kAnna, u"badPwdCount"), u"5");
  EXPECT_EQ(DirectoryText(kAnna, u"lockoutTime"), u"0");
  clock->advanceMs(1);
  EXPECT_EQ(Fetch(server_.Port(), u"KESTRAVA\\anna", u"Anna#2011").text, kSettings);
  EXPECT_EQ(DirectoryText(kAnna, u"badPwdCount"), u"0");
}

// A successful logon ends a lock-out that has run its time in the directory too: a later policy without a
// duration does not lock the account out again.
TEST_F(CentralLogonTest, ALogonEndsALockOutThatHasRunItsTime) {
  constexpr char16_t kAnna[] = u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test";
  const ULONGLONG hourAgo = machine::fileTimeNow() - 3600ULL * 10000000ULL;
  ASSERT_EQ(directory::DirectoryWriter().put(kAnna, u"lockoutTime", {std::to_string(hourAgo)}), ERROR_SUCCESS);
  ASSERT_EQ(directory::DirectoryWriter().put(kAnna, u"badPwdCount", {"5"}), ERROR_SUCCESS);
  EXPECT_EQ(Fetch(server_.Port(), u"KESTRAVA\\anna", u"Anna#2011").text, kSettings);
  EXPECT_EQ(DirectoryText(kAnna, u"lockoutTime"), u"0");
  EXPECT_EQ(DirectoryText(kAnna, u"badPwdCount"), u"0");
  ASSERT_EQ(directory::DirectoryWriter().put(u"DC=kestrava,DC=test", u"lockoutDuration", {"0"}), ERROR_SUCCESS);
  EXPECT_EQ(Fetch(server_.Port(), u"KESTRAVA\\anna", u"Anna#2011").text, kSettings);
}

// A client whose part of the logon goes slowly, as on a loaded host (three of its messages after the
// header each coming 4.5 s after the server began to wait for it, 13.5 s in all, on the server's clock), is
// served: the limit follows its messages, and the whole logon's time is not held against it while each of
// them comes.
TEST_F(CentralLogonTest, ALogonThatGoesOnSlowlyIsServed) {
  const auto clock = std::make_shared<machine::ManualClock>(machine::fileTimeNow(), 1000);
  const machine::ScopedClock serverClock(clock);
  agent::testing::LinkRelay relay(server_.Port());
  relay.Hold(agent::testing::LinkRelay::kToAgent, 3, [&] { clock->advanceMs(4500); });
  const Fetched slow = Fetch(relay.Port(), u"KESTRAVA\\anna", u"Anna#2011", 10000);
  EXPECT_EQ(Hex(slow.logon), Hex(0));
  EXPECT_EQ(slow.text, kSettings);
}

// Whether the server has ended the connection: its end can be read at once.
bool EndedByServer(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, waitMs) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// The server's limits, its logon brake and its sockets read one clock: while a message of a logon has not
// come, the test moves it past the message's limit, and that one move ends the logon, ends a connection
// silent past the header's limit, and ends the hold the brake put on a peer that kept guessing. (Moved
// once more only if the server began its wait after the first move; the real time all this takes stays
// far below the limits.)
TEST_F(CentralLogonTest, TheServersLimitsItsBrakeAndItsSocketsReadOneClock) {
  const auto clock = std::make_shared<machine::ManualClock>(machine::fileTimeNow(), 1000);
  const machine::ScopedClock serverClock(clock);
  for (int guess = 0; guess < 5; ++guess)
    EXPECT_EQ(Hex(Fetch(server_.Port(), u"KESTRAVA\\anna", u"guess-" + text::toUtf16(std::to_string(guess))).logon),
              Hex(kLogonDenied))
        << guess;
  const int silent = IdleConnection("127.0.0.2", server_.Port());
  ASSERT_GE(silent, 0);
  const auto timedOut = [&] {
    const std::vector<std::string> log = server_.Log();
    return std::any_of(log.begin(), log.end(),
                       [](const std::string& l) { return l.starts_with("refused 0x800705B4"); });
  };
  {
    agent::testing::LinkRelay relay(server_.Port());
    relay.Hold(agent::testing::LinkRelay::kToAgent, 1, [&] {
      for (int move = 0; move < 2; ++move) {
        clock->advanceMs(5000);
        if (WaitFor(timedOut, 1s)) return;
      }
    });
    const Fetched late = Fetch(relay.Port(), u"KESTRAVA\\SRV01$", u"Machine-SRV01#2013", 10000);
    EXPECT_TRUE(WaitFor(timedOut));
    EXPECT_NE(Hex(late.logon), Hex(0));
    EXPECT_TRUE(late.text.empty());
  }
  // The wait guards against a hang only.
  EXPECT_TRUE(EndedByServer(silent, 10000));
  ::close(silent);
  EXPECT_EQ(Fetch(server_.Port(), u"KESTRAVA\\anna", u"Anna#2011").text, kSettings);
}

// Many addresses, each holding its connections open without a byte (or, stalling, with the connection
// header and nothing more, the logon stopped where it begins), and opening each again a while after the
// server ends it.
class IdleCrowd {
 public:
  IdleCrowd(std::uint16_t port, int addresses, int each, bool stalling = false) : port_(port), stalling_(stalling) {
    for (int a = 0; a < addresses; ++a)
      for (int i = 0; i < each; ++i)
        slots_.push_back({"127.0." + std::to_string(a / 250) + "." + std::to_string(2 + a % 250), -1, {}});
    thread_ = std::thread([this] { Run(); });
  }
  ~IdleCrowd() {
    stop_ = true;
    thread_.join();
    for (const Slot& slot : slots_)
      if (slot.fd >= 0) ::close(slot.fd);
  }
  unsigned Opened() const { return opened_; }
  // Those open now that a worker has taken: each has heard more from the server than the header's answer.
  unsigned InService() const { return inService_; }

 private:
  struct Slot {
    std::string from;
    int fd;
    std::chrono::steady_clock::time_point reopen;
    std::size_t heard = 0;
  };
  void Run() {
    std::vector<pollfd> polled;
    std::vector<std::size_t> which;
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      polled.clear();
      which.clear();
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        if (slot.fd < 0 && slot.reopen <= now && (slot.fd = IdleConnection(slot.from.c_str(), port_)) >= 0) {
          ++opened_;
          if (stalling_) {
            std::uint8_t header[8];
            agent::IniHeader{}.Store(header);
            [[maybe_unused]] const ssize_t sent = ::send(slot.fd, header, sizeof header, MSG_NOSIGNAL);
          }
        }
        if (slot.fd < 0) continue;
        polled.push_back({slot.fd, POLLIN, 0});
        which.push_back(i);
      }
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (std::size_t k = 0; k < polled.size(); ++k) {
        if (!polled[k].revents) continue;
        Slot& slot = slots_[which[k]];
        // The server's answer to the header is read and left unanswered; only its end ends the slot.
        std::uint8_t answer[64];
        if (const ssize_t got = ::recv(slot.fd, answer, sizeof answer, MSG_DONTWAIT); got > 0) {
          if (slot.heard <= kHeaderAnswer && slot.heard + static_cast<std::size_t>(got) > kHeaderAnswer) ++inService_;
          slot.heard += static_cast<std::size_t>(got);
          continue;
        }
        if (slot.heard > kHeaderAnswer) --inService_;
        slot.heard = 0;
        ::close(slot.fd);
        slot.fd = -1;
        slot.reopen = std::chrono::steady_clock::now() + 250ms;
      }
    }
  }

  std::uint16_t port_;
  bool stalling_;
  std::vector<Slot> slots_;  // the crowd's thread's alone until it is joined
  std::atomic<bool> stop_{false};
  static constexpr std::size_t kHeaderAnswer = 8;
  std::atomic<unsigned> opened_{0};
  std::atomic<unsigned> inService_{0};
  std::thread thread_;
};

// 150 addresses hold two connections each that never send a byte. With the server's clock standing still
// no header limit passes, so a worker that took one would keep it for the whole of its wait: a client
// logging on from another address still gets its settings every time, since a silent connection waits
// without a worker. Once the clock has passed the limit the server ends each of them itself.
TEST_F(CentralLogonTest, IdleConnectionsFromManyAddressesStallNoClient) {
  const auto clock = std::make_shared<machine::ManualClock>(machine::fileTimeNow(), 1000);
  const machine::ScopedClock serverClock(clock);
  CentralServer server;
  ASSERT_EQ(server.Start(0, kSettings), ERROR_SUCCESS);
  {
    IdleCrowd crowd(server.Port(), 150, 2);
    ASSERT_TRUE(WaitFor([&] { return crowd.Opened() >= 300; })) << crowd.Opened();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Fetch(server.Port(), u"KESTRAVA\\anna", u"Anna#2011").text, kSettings) << i;
    EXPECT_EQ(crowd.Opened(), 300u) << "a silent connection ended before its limit";
    // The server ends them, and the crowd opens each again.
    clock->advanceMs(5000);
    ASSERT_TRUE(WaitFor([&] { return crowd.Opened() >= 600; })) << crowd.Opened();
  }
  server.Stop();
}

// Each loopback address its own peer, as the review's distinct hosts were.
std::string EachAddressAPeer(const std::string& address) { return address; }

// A stranger with no account keeps 128 logons stalled after their header at each of two addresses (and
// at eight in the second row), opening each again as the server ends it. Anna, at a third address, logs
// on and gets her settings every time: the places and the workers are shared among the peers that hold
// them.
TEST_F(CentralLogonTest, StalledLogonsFromAFewAddressesKeepNoOtherPeerOut) {
  for (const auto& [addresses, each] : {std::pair{2, 128}, std::pair{8, 32}}) {
    SCOPED_TRACE(addresses);
    CentralServer server;
    server.SetPeerRule(EachAddressAPeer);
    ASSERT_EQ(server.Start(0, kSettings), ERROR_SUCCESS);
    IdleCrowd crowd(server.Port(), addresses, each, true);
    ASSERT_TRUE(WaitFor([&] { return crowd.Opened() >= static_cast<unsigned>(addresses * each); })) << crowd.Opened();
    for (int i = 0; i < 8; ++i) {
      const Fetched fetched = Fetch(server.Port(), u"KESTRAVA\\anna", u"Anna#2011", 10000);
      EXPECT_EQ(Hex(fetched.logon), Hex(0)) << i;
      EXPECT_EQ(fetched.text, kSettings) << i;
    }
  }
}

// Logons stalled after their header hold every worker strangers may have, and the server's clock stands
// still, so none of them ends. A newcomer's header is answered all the same, at once: a client waits only
// so long for that answer and then tries again with a weaker cipher.
TEST_F(CentralLogonTest, AHeaderIsAnsweredWhileStalledLogonsHoldTheWorkers) {
  const machine::ScopedClock serverClock(std::make_shared<machine::ManualClock>(machine::fileTimeNow(), 1000));
  CentralServer server;
  server.SetPeerRule(EachAddressAPeer);
  ASSERT_EQ(server.Start(0, kSettings), ERROR_SUCCESS);
  {
    // Strangers may have half of the server's workers (twice as many as there are cores, 8 at least), and
    // each of the crowd's two addresses half of that: each holds twice as many as it may have served.
    const unsigned strangers = std::max(8u, 2 * std::thread::hardware_concurrency()) / 2;
    IdleCrowd crowd(server.Port(), 2, static_cast<int>(std::max(32u, strangers)), true);
    ASSERT_TRUE(WaitFor([&] { return crowd.InService() >= strangers; })) << crowd.InService();
    const int fd = IdleConnection("127.0.0.1", server.Port());
    ASSERT_GE(fd, 0);
    std::uint8_t header[8];
    agent::IniHeader{}.Store(header);
    EXPECT_EQ(::send(fd, header, sizeof header, MSG_NOSIGNAL), 8);
    // The wait guards against a hang only.
    pollfd readable{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, 10000), 1);
    std::uint8_t answer[8];
    EXPECT_EQ(::recv(fd, answer, sizeof answer, MSG_DONTWAIT), 8);
    ::close(fd);
  }
  server.Stop();
}

// With as many silent connections as may wait, a newcomer takes the place of the oldest silent one, and a
// client still logs on. The clock stands still: no limit ends one.
TEST_F(CentralLogonTest, AFullSetOfSilentConnectionsLosesItsOldest) {
  const machine::ScopedClock serverClock(std::make_shared<machine::ManualClock>(machine::fileTimeNow(), 1000));
  CentralServer server;
  server.SetSilentLimit(8);
  ASSERT_EQ(server.Start(0, kSettings), ERROR_SUCCESS);
  std::vector<int> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(IdleConnection("127.0.0.2", server.Port()));
    ASSERT_GE(idle.back(), 0);
  }
  // The wait guards against a hang only: the oldest four go as the newest come.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(EndedByServer(idle[i], 10000)) << i;
  for (int i = 4; i < 12; ++i) EXPECT_FALSE(EndedByServer(idle[i], 0)) << i;
  EXPECT_EQ(Fetch(server.Port(), u"KESTRAVA\\anna", u"Anna#2011").text, kSettings);
  for (const int fd : idle) ::close(fd);
  server.Stop();
}

// Peers holding as many silent connections as each other lose the oldest first, whatever their addresses'
// order: each newcomer, from an address that sorts before all the others, takes the place of the one
// silent longest, and keeps its own. Each loopback address is a peer of its own; the clock stands still.
TEST_F(CentralLogonTest, AmongPeersHoldingAsManyTheOldestSilentConnectionGoes) {
  const machine::ScopedClock serverClock(std::make_shared<machine::ManualClock>(machine::fileTimeNow(), 1000));
  CentralServer server;
  server.SetSilentLimit(4);
  server.SetPeerRule([](const std::string& address) { return address; });
  ASSERT_EQ(server.Start(0, kSettings), ERROR_SUCCESS);
  std::vector<int> idle;
  for (const char* from : {"127.0.0.9", "127.0.0.8", "127.0.0.7", "127.0.0.6", "127.0.0.5", "127.0.0.4"}) {
    idle.push_back(IdleConnection(from, server.Port()));
    ASSERT_GE(idle.back(), 0) << from;
  }
  // The wait guards against a hang only: 127.0.0.9's and 127.0.0.8's go as the newest two come.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(EndedByServer(idle[i], 10000)) << i;
  for (int i = 2; i < 6; ++i) EXPECT_FALSE(EndedByServer(idle[i], 0)) << i;
  for (const int fd : idle) ::close(fd);
  server.Stop();
}

// This process's descriptor limit raised to its ceiling while the object lives.
class RaisedDescriptorLimit {
 public:
  RaisedDescriptorLimit() {
    ::getrlimit(RLIMIT_NOFILE, &previous_);
    rlimit raised = previous_;
    raised.rlim_cur = raised.rlim_max;
    limit_ = ::setrlimit(RLIMIT_NOFILE, &raised) == 0 ? raised.rlim_cur : previous_.rlim_cur;
  }
  ~RaisedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &previous_); }
  RaisedDescriptorLimit(const RaisedDescriptorLimit&) = delete;
  RaisedDescriptorLimit& operator=(const RaisedDescriptorLimit&) = delete;
  rlim_t Limit() const { return limit_; }

 private:
  rlimit previous_{};
  rlim_t limit_ = 0;
};

// Two peers that have logged on fill every place with logons stalled after their header, while strangers
// hold none. A stranger's newcomer is turned away: it never takes the place of a connection of a peer that
// has logged on. The clock stands still: no limit ends one.
TEST_F(CentralLogonTest, AStrangerNeverPushesOutAPeerThatLoggedOn) {
  const machine::ScopedClock serverClock(std::make_shared<machine::ManualClock>(machine::fileTimeNow(), 1000));
  // Logons come from this host's main address: each counts for the peer named at the time.
  const std::string known[] = {"127.0.0.4", "127.0.0.5"};
  std::atomic<int> loggingOn{0};
  CentralServer server;
  server.SetPeerRule([&](const std::string& address) { return address == "127.0.0.1" ? known[loggingOn] : address; });
  ASSERT_EQ(server.Start(0, kSettings), ERROR_SUCCESS);
  for (int peer = 0; peer < 2; ++peer) {
    loggingOn = peer;
    ASSERT_EQ(Fetch(server.Port(), u"KESTRAVA\\anna", u"Anna#2011").text, kSettings) << peer;
  }
  // As many as one peer may hold: the server's workers are twice the cores, 8 at least.
  const std::size_t queue = std::max<std::size_t>(128, 4 * std::max(8u, 2 * std::thread::hardware_concurrency()));
  // Both ends of every connection are this process's: on many cores more than the usual soft limit.
  const RaisedDescriptorLimit descriptors;
  ASSERT_GE(descriptors.Limit(), 4 * queue + 64) << "too few descriptors for the connections held";
  std::uint8_t header[8];
  agent::IniHeader{}.Store(header);
  const auto stalled = [&](const std::string& from) {
    const int fd = IdleConnection(from.c_str(), server.Port());
    if (fd >= 0 && ::send(fd, header, sizeof header, MSG_NOSIGNAL) != sizeof header) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  std::vector<int> held;
  for (const std::string& from : known)
    for (std::size_t i = 0; i < queue; ++i) {
      held.push_back(stalled(from));
      ASSERT_GE(held.back(), 0) << from << " " << i;
    }
  // The header's answer: the server has taken the connection in. The wait guards against a hang only.
  const auto answered = [](int fd) {
    pollfd readable{fd, POLLIN, 0};
    std::uint8_t answer[8];
    return ::poll(&readable, 1, 10000) == 1 && ::recv(fd, answer, sizeof answer, MSG_DONTWAIT) == 8;
  };
  for (const int fd : held) ASSERT_TRUE(answered(fd));
  const int stranger = stalled("127.0.0.3");
  ASSERT_GE(stranger, 0);
  EXPECT_TRUE(answered(stranger));
  EXPECT_TRUE(EndedByServer(stranger, 10000)) << "the stranger took a place";
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_FALSE(EndedByServer(held[i], 0)) << i;
  ::close(stranger);
  for (const int fd : held) ::close(fd);
  server.Stop();
}

// A size in KiB of this process's status ("VmRSS:" resident, "VmHWM:" its peak); and the peak's start
// again from the present size.
long StatusKiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return 0;
}
bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

// A plain domain user's requests announcing 60 MiB on three connections at once, each sending it: the
// server ends each before reading it, holds no more than a little a connection, and serves meanwhile.
TEST_F(CentralLogonTest, LargeRequestsAfterTheLogonAreEndedUnread) {
  constexpr int kConnections = 3;
  constexpr std::uint32_t kAnnounced = 60u << 20;
  std::vector<std::unique_ptr<agent::AgentClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<agent::AgentClient>());
    clients.back()->SetTimeout(2000);
    ASSERT_EQ(clients.back()->Connect(u"127.0.0.1", server_.Port(), agent::AgentCipher::kBest,
                                      agent::AgentLogon(u"KESTRAVA\\anna", u"Anna#2011")),
              0);
  }
  const long idle = StatusKiB("VmRSS:");
  ASSERT_TRUE(ResetPeak());
  std::vector<std::thread> sending;
  std::atomic<int> ended{0};
  for (auto& client : clients)
    sending.emplace_back([&, fd = client->Socket()->NativeHandle()] {
      // The length in the clear, as a protected message begins, then its bytes for as long as they go.
      std::vector<std::uint8_t> bytes(64u << 10, 0x5A);
      agent::StoreU32(bytes.data(), kAnnounced);
      for (std::size_t sent = 0; sent < kAnnounced + 4;) {
        const ssize_t n = ::send(fd, bytes.data(), std::min<std::size_t>(bytes.size(), kAnnounced + 4 - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      // A hang guard: the server's connection limit ends it in any case.
      if (EndedByServer(fd, 10000)) ++ended;
    });
  EXPECT_EQ(Fetch(server_.Port(), u"KESTRAVA\\SRV01$", u"Machine-SRV01#2013").text, kSettings);
  for (auto& thread : sending) thread.join();
  EXPECT_EQ(ended.load(), kConnections);
  const long peak = StatusKiB("VmHWM:");
  RecordProperty("idle_rss_kib", std::to_string(idle));
  RecordProperty("peak_rss_kib", std::to_string(peak));
  // 512 KiB a connection (its buffers, what it read before the end), and the client's own; a sanitizer's
  // shadow memory says nothing of them.
  if (!kes::testing::kSanitized) {
    EXPECT_LT(peak - idle, kConnections * 512L + (8L << 10)) << "peak " << peak << " KiB, idle " << idle;
  }
}

// One account is one share of the requests' memory however its name is spelt: five requests of the largest
// size at once, each over a logon spelling the account's name otherwise and each sent but for its last
// byte, need more than the account's four shares, and one of them is ended. The clock stands still: no
// limit ends one.
TEST_F(CentralLogonTest, AnAccountsShareOfMemoryHoldsHoweverItsNameIsSpelt) {
  const machine::ScopedClock serverClock(std::make_shared<machine::ManualClock>(machine::fileTimeNow(), 1000));
  std::vector<std::unique_ptr<agent::AgentClient>> clients;
  for (const char16_t* user :
       {u"KESTRAVA\\anna", u"kestrava\\anna", u"KESTRAVA\\ANNA", u"Kestrava\\Anna", u"kESTRAVA\\aNNA"}) {
    clients.push_back(std::make_unique<agent::AgentClient>());
    clients.back()->SetTimeout(2000);
    ASSERT_EQ(Hex(clients.back()->Connect(u"127.0.0.1", server_.Port(), agent::AgentCipher::kBest,
                                          agent::AgentLogon(user, u"Anna#2011"))),
              Hex(0))
        << text::toUtf8(user);
  }
  constexpr std::uint32_t kLength = 256u << 10;
  std::vector<std::thread> sending;
  for (auto& client : clients)
    sending.emplace_back([fd = client->Socket()->NativeHandle()] {
      // The length in the clear, as a protected message begins, then all of its bytes but the last.
      std::vector<std::uint8_t> bytes(4 + kLength - 1, 0x5A);
      agent::StoreU32(bytes.data(), kLength);
      for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    });
  // The wait guards against a hang only.
  EXPECT_TRUE(WaitFor([&] {
    return std::any_of(clients.begin(), clients.end(),
                       [](const auto& client) { return EndedByServer(client->Socket()->NativeHandle(), 0); });
  }));
  for (auto& client : clients) ::shutdown(client->Socket()->NativeHandle(), SHUT_RDWR);
  for (std::thread& thread : sending) thread.join();
}

// Hostile peers against the central server, run in this process so that each loopback address is a peer of
// its own: a stranger stalling 256 logons after their header or holding 256 silent connections at 1, 2 and 8
// addresses, stalling them at 16, 32 and 256 addresses (as many as the server has workers, or more), and a
// plain domain user (anna) trickling requests at the pace floor or holding many logged-on connections.
// Each row: the process's peak within what the README states (256 KiB a connection and a user's 2 MiB of
// requests, beside the clients' own), and a peer outside the attack served all along: at a few addresses
// even one the server meets for the first time, at more a client that has logged on before.
TEST_F(CentralLogonTest, HostilePeersHoldNoMoreThanTheREADMEStatesAndOthersAreServed) {
  struct Row {
    const char* name;
    int addresses, each;  // the stranger's
    bool stalling;
    int trickling, idle;  // anna's connections
    bool known = false;   // the outsider logged on once before the attack
  } rows[] = {
      {"a stranger stalling logons at 1 address", 1, 256, true, 0, 0},
      {"a stranger stalling logons at 2 addresses", 2, 128, true, 0, 0},
      {"a stranger stalling logons at 8 addresses", 8, 32, true, 0, 0},
      {"a stranger stalling logons at 16 addresses", 16, 16, true, 0, 0, true},
      {"a stranger stalling logons at 32 addresses", 32, 8, true, 0, 0, true},
      {"a stranger stalling logons at 256 addresses", 256, 1, true, 0, 0, true},
      {"a stranger's silent connections at 1 address", 1, 256, false, 0, 0},
      {"a stranger's silent connections at 2 addresses", 2, 128, false, 0, 0},
      {"a stranger's silent connections at 8 addresses", 8, 32, false, 0, 0},
      {"a plain user's requests at the pace floor", 0, 0, false, 4, 0},
      {"a plain user's many idle connections", 0, 0, false, 0, 40},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CentralServer server;
    server.SetPeerRule(EachAddressAPeer);
    ASSERT_EQ(server.Start(0, kSettings), ERROR_SUCCESS);
    // The outsider: the computer SRV01 from this host's main address while anna's connections are open, anna
    // herself (at the main address) while a stranger's are.
    const std::u16string user = row.addresses ? u"KESTRAVA\\anna" : u"KESTRAVA\\SRV01$";
    const std::u16string password = row.addresses ? u"Anna#2011" : u"Machine-SRV01#2013";
    if (row.known) {
      ASSERT_EQ(Fetch(server.Port(), user, password).text, kSettings);
    }
    const long idle = StatusKiB("VmRSS:");
    ASSERT_TRUE(ResetPeak());
    std::optional<IdleCrowd> crowd;
    if (row.addresses) {
      crowd.emplace(server.Port(), row.addresses, row.each, row.stalling);
      ASSERT_TRUE(WaitFor([&] { return crowd->Opened() >= static_cast<unsigned>(row.addresses * row.each); }));
    }
    std::vector<std::unique_ptr<agent::AgentClient>> anna;
    std::vector<std::thread> trickling;
    std::atomic<bool> stop{false};
    for (int i = 0; i < row.trickling + row.idle; ++i) {
      anna.push_back(std::make_unique<agent::AgentClient>());
      anna.back()->SetTimeout(10000);
      ASSERT_EQ(anna.back()->Connect(u"127.0.0.1", server.Port(), agent::AgentCipher::kBest,
                                     agent::AgentLogon(u"KESTRAVA\\anna", u"Anna#2011")),
                0);
    }
    for (int i = 0; i < row.trickling; ++i)
      trickling.emplace_back([&, fd = anna[i]->Socket()->NativeHandle()] {
        // A request of the largest size announced, then 64 KiB every 4 s, the slowest it may come.
        std::vector<std::uint8_t> bytes(64u << 10, 0x5A);
        agent::StoreU32(bytes.data(), 256u << 10);
        for (int piece = 0; piece < 4 && !stop; ++piece) {
          if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) <= 0) break;
          for (int wait = 0; wait < 40 && !stop; ++wait) std::this_thread::sleep_for(100ms);
        }
      });
    for (int i = 0; i < 5; ++i) {
      const Fetched fetched = Fetch(server.Port(), user, password, 10000);
      EXPECT_EQ(Hex(fetched.logon), Hex(0)) << i;
      EXPECT_EQ(fetched.text, kSettings) << i;
    }
    stop = true;
    for (std::thread& thread : trickling) thread.join();
    const long peak = StatusKiB("VmHWM:");
    const int connections = row.addresses * row.each + row.trickling + row.idle + 5;
    RecordProperty(std::string(row.name) + ": peak_rss_kib", std::to_string(peak - idle));
    if (!kes::testing::kSanitized) {
      EXPECT_LT(peak - idle, connections * 256L + 2048 + (8L << 10)) << "peak " << peak << " KiB, idle " << idle;
    }
    anna.clear();
    crowd.reset();
    server.Stop();
  }
}

}  // namespace
}  // namespace kes::centralserver
