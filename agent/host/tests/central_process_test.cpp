// Real agentwright processes with stand-in central servers (kescentralsrv) published in the network's
// DNS records: the first server refusing, the identity the requests carry, settings changed centrally
// moving the listeners and ending the agent, hostile servers, and no server at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/central/servicelog.h"
#include "agent/central/settings.h"
#include "agent/host/testing/agent_harness.h"
#include "agent/host/testing/central_server.h"
#include "agent/host/testing/harness_test.h"
#include "agent/protocol/frame.h"
#include "platform/eventlog/eventlog.h"
#include "platform/machine/identity.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/testing/temp_root.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"

using namespace kes::agent;
using namespace kes::agent::testing;
using kes::machine::Machine;

// gss-ntlmssp keeps its NTLM contexts' OpenSSL state for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\nleak:libcrypto.so\n"; }

namespace {

using std::chrono::milliseconds;

class CentralProcessTest : public AgentHarnessTest {
 protected:
  // The central client's events on a computer (6544), their texts.
  std::vector<kes::eventlog::EventRecord> CentralEvents(std::u16string_view computer) {
    std::vector<kes::eventlog::EventRecord> out;
    EXPECT_EQ(kes::eventlog::EventLogReader(Open(computer)).records(u"Application", out), 0u);
    std::erase_if(out, [](const kes::eventlog::EventRecord& r) { return r.eventId != central::kServiceEventId; });
    return out;
  }
  bool Answers(const std::u16string& computer, std::uint16_t port) {
    AgentClient client;
    if (client.Connect(u"127.0.0.1", port, AgentCipher::kNone, LogonFor(computer, Account::Administrator)) != 0)
      return false;
    KesCSFrame request, answer;
    request.ID = 3;
    return client.Call(request, answer) == 0 && answer.resultCode == 0;
  }
  // SRV01 or another computer, its port from setting 41 (not from the command line).
  void StartWithPortFromSetting(const std::u16string& computer) {
    AgentHarness::Options options;
    options.arguments = {"/standalone"};
    options.portFromSetting = true;
    ASSERT_EQ(harness_->Start(computer, options), 0u);
  }
  bool WaitAnswers(const std::u16string& computer, std::uint16_t port, bool wanted, int waitMs = 8000) {
    const auto until = std::chrono::steady_clock::now() + milliseconds(waitMs);
    do {
      if (Answers(computer, port) == wanted) return true;
      std::this_thread::sleep_for(milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
};

TEST_F(CentralProcessTest, SettingsFromTheSecondServerMoveAndEndTheAgent) {
  CentralServerProcess refusing(root_, "refusing"), serving(root_, "serving");
  ASSERT_EQ(refusing.Start("", "refuse"), 0u);
  ASSERT_EQ(serving.Start("5|1|1|1|38=0|0"), 0u);
  // The site's server is asked first, the domain-wide one after it.
  ASSERT_EQ(PublishCentralServers(root_, {{kSiteCentralServers, refusing.Port()},
                                          {kDomainCentralServers, serving.Port()}}),
            0u);
  StartWithPortFromSetting(u"SRV01");
  const std::uint16_t first = harness_->Port(u"SRV01");
  ASSERT_TRUE(serving.WaitForLog("request 12 ", 10000));

  // The refusal is an information event that names the first server.
  const auto events = CentralEvents(u"SRV01");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].type, kes::eventlog::EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(events[0].category, central::kServiceEventCategory);
  const std::u16string refusal = kes::text::formatW(
      u"Failed to connect to Kestrava Central Server 127.0.0.1 on port %u.\n%s\nNext available server will be used.",
      unsigned(refusing.Port()), central::GetSystemErrorText(1229).c_str());
  EXPECT_NE(events[0].strings.at(0).find(refusal), std::u16string::npos) << kes::text::toUtf8(events[0].strings[0]);

  // The identity items: SRV01 as its root and the directory know it, sent by the agent (product 5).
  OSVERSIONINFOEXW version{};
  ASSERT_EQ(kes::machine::ComputerIdentity(Open(u"SRV01")).getVersionEx(version), 0u);
  const std::string identity = "request 12 C_SN=SRV01 C_DN=KESTRAVA C_SID=S-1-5-21-67305985-134678021-202050057-1130 "
                               "C_VS=" +
                               std::to_string((version.dwMinorVersion << 16) | version.dwMajorVersion) +
                               " C_ST=272 C_PD=3 C_PI=5 C_PV=8.5.4 C_OW=NT AUTHORITY\\SYSTEM C_SI=0";
  EXPECT_TRUE(serving.WaitForLog(identity, 1000)) << serving.Log().at(0);
  EXPECT_TRUE(Answers(u"SRV01", first));

  // A new version names another port: the listeners move.
  const std::uint16_t second = FreePort();
  serving.SetScript("text 6|1|1|1|41=" + std::to_string(second) + "|0");
  EXPECT_TRUE(WaitAnswers(u"SRV01", second, true));
  EXPECT_TRUE(WaitAnswers(u"SRV01", first, false));

  // The no-agents policy: the agent ends with 0, its service disabled, its port closed.
  const Machine srv01 = Open(u"SRV01");
  const std::int64_t seq = LastSeq(srv01);
  serving.SetScript("text 7|1|1|2|41=" + std::to_string(second) + "|43=1|0");
  EXPECT_EQ(harness_->WaitExit(u"SRV01", 10000), 0u);
  EXPECT_FALSE(Answers(u"SRV01", second));
  EXPECT_EQ(AgentStartType(u"SRV01"), static_cast<DWORD>(SERVICE_DISABLED));
  bool disabled = false, reported = false;
  for (const auto& e : Since(srv01, seq)) {
    disabled = disabled || e.op == u"ChangeServiceConfig";
    reported = reported || e.op == u"ReportEvent";
  }
  EXPECT_TRUE(disabled);
  EXPECT_TRUE(reported);
}

TEST_F(CentralProcessTest, HostileServersNeverStopTheAgentAnswering) {
  CentralServerProcess central(root_, "hostile");
  ASSERT_EQ(central.Start("5|1|1|0|0"), 0u);
  ASSERT_EQ(PublishCentralServers(root_, {{kDomainCentralServers, central.Port()}}), 0u);
  StartWithPortFromSetting(u"SRV01");
  const std::uint16_t port = harness_->Port(u"SRV01");
  ASSERT_TRUE(central.WaitForLog("request 12 ", 10000));

  // Every change notice misbehaves once, then a good one names a new port.
  const std::uint16_t moved = FreePort();
  central.SetScript("10 silence\n10 length 4294967295\n10 bad-block\n10 close-mid\n10 id100\n"
                    "10 text 6|1|1|4294967295|41=" +
                    std::to_string(moved));
  std::atomic<bool> done{false};
  std::atomic<int> calls{0}, failed{0};
  std::thread client([&] {
    while (!done) {
      // The listeners' move from one port to the other leaves a moment with neither.
      auto either = [&] { return Answers(u"SRV01", port) || Answers(u"SRV01", moved); };
      if (!either()) {
        std::this_thread::sleep_for(milliseconds(300));
        if (!either()) ++failed;
      }
      ++calls;
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  const bool movedOn = WaitAnswers(u"SRV01", moved, true, 20000);
  done = true;
  client.join();
  EXPECT_TRUE(movedOn);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(calls.load(), 10);
  EXPECT_EQ(harness_->Stop(u"SRV01"), 0u);
}

// A server that answers the domain's DNS name but knows no account cannot finish the agent's logon as its
// computer: nothing it sends counts. The agent keeps its port and its service, writes no protection type
// and enters no locked mode, and says why in an error event.
TEST_F(CentralProcessTest, AServerThatCannotProveItselfDecidesNothing) {
  const std::filesystem::path noAccounts = root_ / "no-accounts";
  std::ofstream(noAccounts).close();
  CentralServerProcess impostor(root_, "impostor");
  impostor.SetUserFile(noAccounts);
  const std::uint16_t moved = FreePort();
  ASSERT_EQ(impostor.Start("5|1|1|4|41=" + std::to_string(moved) +
                           "|43=1|31=1|32=C:\\Program Files\\review-planted.cmd|0"),
            0u);
  ASSERT_EQ(PublishCentralServers(root_, {{kDomainCentralServers, impostor.Port()}}), 0u);
  StartWithPortFromSetting(u"SRV01");
  const std::uint16_t port = harness_->Port(u"SRV01");
  ASSERT_TRUE(impostor.WaitForLog("refused ", 10000));
  const std::u16string refusal = kes::text::formatW(
      u"Kestrava Central Server 127.0.0.1 on port %u did not prove who it is", unsigned(impostor.Port()));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<kes::eventlog::EventRecord> events;
  auto reported = [&] {
    events = CentralEvents(u"SRV01");
    return std::any_of(events.begin(), events.end(), [&](const kes::eventlog::EventRecord& e) {
      return e.type == kes::eventlog::EVENTLOG_ERROR_TYPE && e.strings.at(0).find(refusal) != std::u16string::npos;
    });
  };
  while (!reported() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(reported());

  EXPECT_TRUE(Answers(u"SRV01", port));
  EXPECT_FALSE(Answers(u"SRV01", moved));
  for (const std::string& line : impostor.Log()) EXPECT_FALSE(line.starts_with("request ")) << line;
  kes::registry::Registry reg;
  ASSERT_EQ(kes::registry::Registry::open(reg, u"SRV01"), 0u);
  kes::registry::Key key;
  DWORD protection = 0;
  if (reg.openKey(kes::registry::Hive::LocalMachine, central::kProtectionProductKey, KEY_READ, key) == 0) {
    EXPECT_NE(key.getDword(u"KA_ProtectionType", protection), 0u);
  }
  EXPECT_EQ(harness_->Stop(u"SRV01"), 0u);
}

TEST_F(CentralProcessTest, NoServerMeansNoEventAndTheLocalPort) {
  // PC01 has no DNS suffix, so it looks for no server: the local port holds and nothing is reported.
  StartWithPortFromSetting(u"PC01");
  EXPECT_TRUE(Answers(u"PC01", harness_->Port(u"PC01")));
  EXPECT_EQ(harness_->Stop(u"PC01"), 0u);
  EXPECT_TRUE(CentralEvents(u"PC01").empty());
}

}  // namespace
