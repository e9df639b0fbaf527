// The agent's host in this process: the service's status sequence, a start that finds no port, what a
// run leaves in the computer's stores, and the settings that concern the host. The listeners are a fake
// that records what the host asks of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "agent/host/service.h"
#include "collectors/firewall.h"
#include "collectors/registrypath.h"
#include "platform/eventlog/eventlog.h"
#include "platform/services/services.h"
#include "platform/testing/network_root.h"

using namespace kes::agent::host;
using kes::machine::Machine;

namespace {

class FakeSettings : public IKesCentral {
 public:
  std::atomic<int> port{21158}, protection{0}, autoFirewall{1};
  BOOL WaitForInitialization(DWORD) override { return 1; }
  int GetSettingInt(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) override {
    if (source) *source = SOURCE_DEFAULT;
    switch (id) {
      case kPortSetting: return port;
      case kProtectionSetting: return protection;
      case kAutoFirewallSetting: return autoFirewall;
      default: return -1;
    }
  }
  QString GetSettingString(KES_SETTING_UID, SETTING_VALUE_TYPE*) override { return {}; }
  QString KesAppData_GetDataDir(const QString&, DWORD*) override { return {}; }
  QString KesAppData_GetDataDirShared(const QString&, DWORD*) override { return {}; }
  QString KesAppData_GetOutputDir(const QString&, DWORD*) override { return {}; }
  bool HasSharedLocation() override { return false; }
};

class FakeListeners : public ListenerControl {
 public:
  AgentHost* host = nullptr;
  DWORD failWith = 0;
  std::atomic<int> starts{0}, stops{0};
  std::atomic<bool> paused{false};
  std::vector<int> ports;
  bool StartListeners(DWORD& error) override {
    ++starts;
    ports.push_back(host->ListeningPort());
    error = failWith;
    return failWith == 0;
  }
  void StopListeners(DWORD) override { ++stops; }
  void SetPaused(bool p) override { paused = p; }
};

struct Report {
  DWORD state, checkPoint, waitHint, exitCode, accepted;
  bool operator==(const Report&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Report& r) {
  return out << "{" << r.state << "," << r.checkPoint << "," << r.waitHint << "," << r.exitCode << "," << r.accepted
             << "}";
}

class AgentHostTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    ASSERT_EQ(Machine::open(u"PC01", pc01_), 0u);
    host_ = std::make_unique<AgentHost>(pc01_, settings_, listeners_);
    listeners_.host = host_.get();
    host_->SetProcessExit([this](DWORD code) {
      exitCode_ = static_cast<int>(code);
      host_->SignalAgentStop();
    });
  }
  void RecordReports() {
    recording_ = true;
    host_->SetStatusSink([this](const SERVICE_STATUS& s) {
      std::lock_guard hold(lock_);
      reports_.push_back({s.dwCurrentState, s.dwCheckPoint, s.dwWaitHint, s.dwWin32ExitCode, s.dwControlsAccepted});
      return DWORD{0};
    });
  }
  std::vector<Report> Reports() {
    std::lock_guard hold(lock_);
    return reports_;
  }
  // Runs the service on its own thread until `body` is done with the running service.
  void RunService(const std::function<void()>& body) {
    std::thread service([this] { host_->AgentServiceMain(0); });
    const auto runningReported = [this] {
      const std::vector<Report> reports = Reports();
      return std::any_of(reports.begin(), reports.end(), [](const Report& r) { return r.state == SERVICE_RUNNING; });
    };
    for (int i = 0; i < 500 && !(host_->Running() && (!recording_ || runningReported())); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(host_->Running());
    body();
    service.join();
  }
  std::u16string Default(std::u16string_view path) {
    std::u16string text;
    if (kes::collectors::RegReadValueTextByPath(pc01_, path, {}, text)) return u"<missing>";
    return text;
  }
  bool PortOpen(LONG port) {
    kes::collectors::CWFirewallSettings firewall(pc01_);
    bool open = false;
    EXPECT_EQ(firewall.Initialize(), 0);
    EXPECT_EQ(firewall.IsPortOpen(port, kes::firewall::NET_FW_IP_PROTOCOL_TCP, open), 0);
    return open;
  }

  Machine pc01_;
  FakeSettings settings_;
  FakeListeners listeners_;
  std::unique_ptr<AgentHost> host_;
  std::mutex lock_;
  std::vector<Report> reports_;
  int exitCode_ = -1;
  bool recording_ = false;
};

constexpr DWORD kStartPending = SERVICE_START_PENDING, kStopPending = SERVICE_STOP_PENDING;

}  // namespace

TEST_F(AgentHostTest, ServiceStatusSequence) {
  RecordReports();
  RunService([this] {
    for (DWORD control : {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE,
                          SERVICE_CONTROL_CONTINUE, SERVICE_CONTROL_INTERROGATE, DWORD{200},
                          SERVICE_CONTROL_SHUTDOWN}) {
      host_->AgentServiceCtrlHandler(control);
      if (control == SERVICE_CONTROL_PAUSE) {
        EXPECT_TRUE(listeners_.paused);
      }
    }
    EXPECT_FALSE(listeners_.paused);
    host_->AgentServiceCtrlHandler(SERVICE_CONTROL_STOP);
  });
  const std::vector<Report> expected = {
      {kStartPending, 1, 5000, 0, 0}, {kStartPending, 2, 1000, 0, 0}, {kStartPending, 2, 5000, 0, 0},
      {SERVICE_RUNNING, 0, 0, 0, 7},
      {SERVICE_PAUSE_PENDING, 1, 1000, 0, 7}, {SERVICE_PAUSED, 0, 0, 0, 7},
      {SERVICE_PAUSED, 0, 0, 0, 7},  // a pause while paused reports the state
      {SERVICE_CONTINUE_PENDING, 1, 1000, 0, 7}, {SERVICE_RUNNING, 0, 0, 0, 7},
      {SERVICE_RUNNING, 0, 0, 0, 7},  // a continue while running
      {SERVICE_RUNNING, 0, 0, 0, 7},  // interrogate
      {SERVICE_RUNNING, 0, 0, 0, 7},  // an unknown code; shutdown reports nothing
      {kStopPending, 1, 5000, 0, 0}, {kStopPending, 2, 3000, 0, 0}, {kStopPending, 3, 3000, 0, 0},
      {SERVICE_STOPPED, 0, 0, 0, 0},
  };
  EXPECT_EQ(Reports(), expected);
  EXPECT_EQ(listeners_.starts, 1);
  EXPECT_EQ(listeners_.stops, 1);
  EXPECT_FALSE(host_->Running());
}

TEST_F(AgentHostTest, ATakenPortEndsInStoppedWithTheError) {
  RecordReports();
  listeners_.failWith = 10048;
  host_->AgentServiceMain(0);
  const std::vector<Report> expected = {
      {kStartPending, 1, 5000, 0, 0}, {kStartPending, 2, 1000, 0, 0}, {kStartPending, 2, 5000, 0, 0},
      {kStopPending, 2, 3000, 0, 0},  {kStopPending, 3, 3000, 0, 0},  {SERVICE_STOPPED, 0, 0, 10048, 0},
  };
  EXPECT_EQ(Reports(), expected);
  // What the start set up is undone.
  EXPECT_EQ(Default(u"HKEY_LOCAL_MACHINE\\Software\\Classes\\.khp8"), u"<missing>");
  EXPECT_FALSE(PortOpen(21158));
  // Stand-alone, the error is the run's result.
  AgentHost again(pc01_, settings_, listeners_);
  listeners_.host = &again;
  EXPECT_EQ(again.RunAgent(true, 41000), 10048u);
  EXPECT_EQ(listeners_.ports.back(), 41000);
}

TEST_F(AgentHostTest, ARunLeavesItsMarksAndTakesThemBack) {
  ASSERT_FALSE(PortOpen(21158));
  RunService([this] {
    EXPECT_EQ(Default(u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\Agentwright"),
              u"Service");
    EXPECT_TRUE(PortOpen(21158));
    // The file type is registered on its own thread.
    for (int i = 0; i < 200 && Default(u"HKEY_LOCAL_MACHINE\\Software\\Classes\\.khp8") == u"<missing>"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Default(u"HKEY_LOCAL_MACHINE\\Software\\Classes\\.khp8"), u"KestrAVA.RemoteAssistance.File.V8");
    EXPECT_EQ(Default(u"HKEY_LOCAL_MACHINE\\Software\\Classes\\KestrAVA.RemoteAssistance.File.V8\\Shell\\Open\\Command"),
              u"\"C:\\Program Files\\Halbrook Systems\\Kestrava v8\\KestaRMS.exe\" \"%1\"");
    EXPECT_EQ(Default(u"HKEY_LOCAL_MACHINE\\Software\\Classes\\KestrAVA.RemoteAssistance.File.V8\\DefaultIcon"),
              u"\"C:\\Program Files\\Halbrook Systems\\Kestrava v8\\KestaRMS.exe\",4");
    host_->AgentServiceCtrlHandler(SERVICE_CONTROL_STOP);
  });
  EXPECT_EQ(Default(u"HKEY_LOCAL_MACHINE\\Software\\Classes\\.khp8"), u"<missing>");
  EXPECT_FALSE(PortOpen(21158));  // this run opened it
  EXPECT_EQ(Default(u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\Agentwright"),
            u"Service");
}

TEST_F(AgentHostTest, APortOpenBeforeAndAutoConfigOffAreLeftAlone) {
  {
    kes::collectors::CWFirewallSettings firewall(pc01_);
    ASSERT_EQ(firewall.Initialize(), 0);
    ASSERT_EQ(firewall.OpenPort(21158, kes::firewall::NET_FW_IP_PROTOCOL_TCP, u"Open before"), 0);
  }
  RunService([this] { host_->AgentServiceCtrlHandler(SERVICE_CONTROL_STOP); });
  EXPECT_TRUE(PortOpen(21158));  // not this run's to close

  settings_.autoFirewall = 0;
  settings_.port = 22000;
  std::int64_t seq = 0;
  ASSERT_EQ(pc01_.journal().lastSeq(seq), 0u);
  AgentHost second(pc01_, settings_, listeners_);
  listeners_.host = &second;
  std::thread service([&] { second.RunAgent(true, -1); });
  for (int i = 0; i < 500 && !second.Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(PortOpen(22000));
  second.SignalAgentStop();
  service.join();
  std::vector<kes::machine::JournalEntry> entries;
  ASSERT_EQ(pc01_.journal().entries(seq, entries), 0u);
  for (const auto& e : entries) EXPECT_NE(e.facility, u"firewall");
}

TEST_F(AgentHostTest, NoAgentsPolicyEndsTheProcessAndDisablesTheService) {
  RecordReports();
  RunService([this] {
    settings_.protection = 1;
    host_->OnUniversalSettingsChanged(0, 0);
  });
  EXPECT_EQ(exitCode_, 0);
  EXPECT_GE(listeners_.stops, 1);
  EXPECT_FALSE(PortOpen(21158));
  kes::services::ServiceManager scm;
  ASSERT_EQ(kes::services::ServiceManager::open(u"PC01", SC_MANAGER_ALL_ACCESS, scm), 0u);
  kes::services::Service agent;
  ASSERT_EQ(scm.openService(u"Agentwright", SERVICE_QUERY_CONFIG, agent), 0u);
  kes::services::ServiceConfig config;
  ASSERT_EQ(agent.config(config), 0u);
  EXPECT_EQ(config.startType, static_cast<DWORD>(SERVICE_DISABLED));
  kes::eventlog::EventLogReader reader(pc01_);
  std::vector<kes::eventlog::EventRecord> records;
  ASSERT_EQ(reader.records(u"Application", records), 0u);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().eventId, 6500u);
  EXPECT_EQ(records.back().category, 2);
  EXPECT_EQ(records.back().source, u"Kestrava");
  ASSERT_EQ(records.back().strings.size(), 1u);
  EXPECT_EQ(records.back().strings[0], kNoAgentsPolicyText);
  ASSERT_FALSE(Reports().empty());
  EXPECT_EQ(Reports().back().state, static_cast<DWORD>(SERVICE_STOPPED));
}

TEST_F(AgentHostTest, APortChangeRestartsTheListenersOnlyWithoutAnOverride) {
  RunService([this] {
    EXPECT_EQ(listeners_.ports, std::vector<int>{21158});
    host_->OnUniversalSettingsChanged(0, 0);  // unchanged
    settings_.port = 0;
    host_->OnUniversalSettingsChanged(0, 0);  // below 1: the default port, which is the one in use
    settings_.port = 70000;
    host_->OnUniversalSettingsChanged(0, 0);  // no port: the default too
    EXPECT_EQ(listeners_.ports, std::vector<int>{21158});
    settings_.port = 30000;
    host_->OnUniversalSettingsChanged(0, 0);
    EXPECT_EQ(listeners_.ports, (std::vector<int>{21158, 30000}));
    EXPECT_EQ(host_->CurrentPort(), 30000);
    // A port it cannot take: the agent stays where it is, and tries again at the next change.
    listeners_.failWith = 10048;
    settings_.port = 30001;
    host_->OnUniversalSettingsChanged(0, 0);
    EXPECT_EQ(host_->CurrentPort(), 30000);
    listeners_.failWith = 0;
    host_->OnUniversalSettingsChanged(0, 0);
    EXPECT_EQ(listeners_.ports, (std::vector<int>{21158, 30000, 30001, 30001}));
    EXPECT_EQ(host_->CurrentPort(), 30001);
    host_->AgentServiceCtrlHandler(SERVICE_CONTROL_STOP);
  });
  AgentHost withOverride(pc01_, settings_, listeners_);
  listeners_.host = &withOverride;
  listeners_.ports.clear();
  std::thread service([&] { withOverride.RunAgent(true, 41000); });
  for (int i = 0; i < 500 && !withOverride.Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  settings_.port = 23000;
  withOverride.OnUniversalSettingsChanged(0, 0);
  EXPECT_EQ(listeners_.ports, std::vector<int>{41000});
  withOverride.SignalAgentStop();
  service.join();
}

TEST_F(AgentHostTest, TheOpenedPortFollowsTheListeners) {
  {
    kes::collectors::CWFirewallSettings firewall(pc01_);
    ASSERT_EQ(firewall.Initialize(), 0);
    ASSERT_EQ(firewall.OpenPort(31000, kes::firewall::NET_FW_IP_PROTOCOL_TCP, u"Someone else's"), 0);
  }
  RunService([this] {
    EXPECT_TRUE(PortOpen(21158));
    settings_.port = 30000;
    host_->OnUniversalSettingsChanged(0, 0);
    EXPECT_EQ(listeners_.ports, (std::vector<int>{21158, 30000}));
    EXPECT_TRUE(PortOpen(30000));
    EXPECT_FALSE(PortOpen(21158));
    // A port found open is taken as it is, and left so.
    settings_.port = 31000;
    host_->OnUniversalSettingsChanged(0, 0);
    EXPECT_TRUE(PortOpen(31000));
    EXPECT_FALSE(PortOpen(30000));
    settings_.port = 30000;
    host_->OnUniversalSettingsChanged(0, 0);
    EXPECT_TRUE(PortOpen(30000));
    EXPECT_TRUE(PortOpen(31000));
    // The stop closes the port this run opened, though the setting names another by then.
    settings_.port = 32000;
    listeners_.failWith = WSAEADDRINUSE;
    host_->OnUniversalSettingsChanged(0, 0);
    EXPECT_FALSE(PortOpen(32000));
    host_->AgentServiceCtrlHandler(SERVICE_CONTROL_STOP);
  });
  EXPECT_FALSE(PortOpen(30000));
  EXPECT_FALSE(PortOpen(32000));
  EXPECT_FALSE(PortOpen(21158));
  EXPECT_TRUE(PortOpen(31000));
}
