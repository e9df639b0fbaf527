#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/accounts/token.h"
#include "platform/machine/clock.h"
#include "platform/services/services.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"

using namespace kes::services;
using kes::machine::JournalEntry;
using kes::machine::Machine;
using kes::machine::ManualClock;
using kes::text::toUtf8;

namespace {

class ServicesTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    clock_ = std::make_shared<ManualClock>(130020000000000000ULL, 1000);
    kes::machine::setClock(clock_);
    ASSERT_EQ(ServiceManager::open(u"PC01", SC_MANAGER_ALL_ACCESS, scm_), ERROR_SUCCESS);
  }
  void TearDown() override {
    kes::machine::setClock(nullptr);
    NetworkRootTest::TearDown();
  }

  Service open(std::u16string_view name, DWORD access = SERVICE_ALL_ACCESS) {
    Service s;
    EXPECT_EQ(scm_.openService(name, access, s), ERROR_SUCCESS) << toUtf8(name);
    return s;
  }
  DWORD state(std::u16string_view name) {
    SERVICE_STATUS_PROCESS s;
    Service service;
    if (const DWORD err = scm_.openService(name, SERVICE_QUERY_STATUS, service)) return err;
    EXPECT_EQ(service.status(s), ERROR_SUCCESS);
    return s.dwCurrentState;
  }
  DWORD control(std::u16string_view name, DWORD code) {
    SERVICE_STATUS_PROCESS s;
    return open(name).control(code, s);
  }
  std::int64_t lastSeq() {
    std::int64_t seq = 0;
    EXPECT_EQ(scm_.machine().journal().lastSeq(seq), ERROR_SUCCESS);
    return seq;
  }
  std::vector<JournalEntry> journalSince(std::int64_t seq) {
    std::vector<JournalEntry> out;
    EXPECT_EQ(scm_.machine().journal().entries(seq, out), ERROR_SUCCESS);
    return out;
  }

  std::shared_ptr<ManualClock> clock_;
  ServiceManager scm_;
};

}  // namespace

TEST_F(ServicesTest, EnumeratesServicesAndDriversByTypeAndState) {
  std::vector<ServiceEntry> all, active, drivers;
  ASSERT_EQ(scm_.enumerate(SERVICE_WIN32, SERVICE_STATE_ALL, all), ERROR_SUCCESS);
  ASSERT_EQ(scm_.enumerate(SERVICE_WIN32, SERVICE_ACTIVE, active), ERROR_SUCCESS);
  ASSERT_EQ(scm_.enumerate(SERVICE_DRIVER, SERVICE_STATE_ALL, drivers), ERROR_SUCCESS);
  auto names = [](const std::vector<ServiceEntry>& list) {
    std::vector<std::u16string> out;
    for (const auto& e : list) out.push_back(e.serviceName);
    return out;
  };
  EXPECT_EQ(names(drivers), (std::vector<std::u16string>{u"disk", u"mpsdrv", u"Tcpip"}));
  const auto allNames = names(all);
  for (const auto* name : {u"MpsSvc", u"SharedAccess", u"wuauserv", u"Spooler", u"W32Time"})
    EXPECT_NE(std::find(allNames.begin(), allNames.end(), name), allNames.end()) << toUtf8(name);
  EXPECT_TRUE(std::is_sorted(allNames.begin(), allNames.end(),
                             [](const auto& a, const auto& b) { return kes::text::compareNoCase(a, b) < 0; }));
  EXPECT_TRUE(std::all_of(active.begin(), active.end(), [](const auto& e) { return e.status.dwCurrentState != 1; }));
  EXPECT_LT(active.size(), all.size());

  // Services of one shared program run in one process; an own-process service in its own.
  auto pidOf = [&](std::u16string_view name) {
    for (const auto& e : all)
      if (e.serviceName == name) return e.status.dwProcessId;
    return DWORD(0);
  };
  EXPECT_NE(pidOf(u"wuauserv"), 0u);
  EXPECT_EQ(pidOf(u"wuauserv"), pidOf(u"Winmgmt"));  // both "svchost.exe -k netsvcs"
  EXPECT_NE(pidOf(u"wuauserv"), pidOf(u"Spooler"));
  EXPECT_EQ(pidOf(u"SharedAccess"), 0u);  // stopped

  EXPECT_EQ(scm_.enumerate(0, SERVICE_STATE_ALL, all), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(scm_.enumerate(SERVICE_WIN32, 4, all), ERROR_INVALID_PARAMETER);
  ServiceManager connectOnly;
  ASSERT_EQ(ServiceManager::open(u"PC01", SC_MANAGER_CONNECT, connectOnly), ERROR_SUCCESS);
  EXPECT_EQ(connectOnly.enumerate(SERVICE_WIN32, SERVICE_STATE_ALL, all), ERROR_ACCESS_DENIED);
  Service none;
  EXPECT_EQ(scm_.openService(u"NoSuchService", SERVICE_QUERY_STATUS, none), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServicesTest, TransitionsAndTheirCodes) {
  struct Step {
    const char16_t* service;
    std::function<DWORD(std::u16string_view)> action;
    const char* what;
    DWORD code;
    DWORD after;              // the state afterwards
    bool journalled = false;  // one journal entry for a change, none else
    ULONGLONG advanceMs = 0;  // the clock moves after the step
  };
  auto start = [this](std::u16string_view n) { return open(n).start(); };
  auto stop = [this](std::u16string_view n) { return control(n, SERVICE_CONTROL_STOP); };
  auto pause = [this](std::u16string_view n) { return control(n, SERVICE_CONTROL_PAUSE); };
  auto resume = [this](std::u16string_view n) { return control(n, SERVICE_CONTROL_CONTINUE); };
  auto interrogate = [this](std::u16string_view n) { return control(n, SERVICE_CONTROL_INTERROGATE); };
  auto own = [this](std::u16string_view n) { return control(n, 200); };
  auto shutdown = [this](std::u16string_view n) { return control(n, SERVICE_CONTROL_SHUTDOWN); };
  auto unknown = [this](std::u16string_view n) { return control(n, 50); };
  const Step steps[] = {
      {u"Spooler", start, "start a running one", ERROR_SERVICE_ALREADY_RUNNING, SERVICE_RUNNING},
      {u"Spooler", stop, "stop with a delay", ERROR_SUCCESS, SERVICE_STOP_PENDING, true},
      {u"Spooler", stop, "stop while pending", ERROR_SERVICE_CANNOT_ACCEPT_CTRL, SERVICE_STOP_PENDING, false, 2000},
      {u"Spooler", interrogate, "interrogate a stopped one", ERROR_SERVICE_NOT_ACTIVE, SERVICE_STOPPED},
      {u"Spooler", stop, "stop a stopped one", ERROR_SERVICE_NOT_ACTIVE, SERVICE_STOPPED},
      {u"Spooler", start, "start again", ERROR_SUCCESS, SERVICE_RUNNING, true},
      {u"SharedAccess", start, "start a disabled one", ERROR_SERVICE_DISABLED, SERVICE_STOPPED},
      {u"W32Time", start, "a scripted failure", ERROR_PROCESS_ABORTED, SERVICE_STOPPED},
      {u"Themes", pause, "pause what cannot pause", ERROR_INVALID_SERVICE_CONTROL, SERVICE_RUNNING},
      {u"LanmanServer", pause, "pause", ERROR_SUCCESS, SERVICE_PAUSED, true},
      {u"LanmanServer", pause, "pause a paused one", ERROR_SUCCESS, SERVICE_PAUSED},
      {u"LanmanServer", resume, "continue", ERROR_SUCCESS, SERVICE_RUNNING, true},
      {u"RpcSs", stop, "stop what cannot stop", ERROR_INVALID_SERVICE_CONTROL, SERVICE_RUNNING},
      {u"mpsdrv", stop, "stop what a running one needs", ERROR_DEPENDENT_SERVICES_RUNNING, SERVICE_RUNNING},
      {u"Dnscache", stop, "stop", ERROR_SUCCESS, SERVICE_STOPPED, true},
      {u"Dnscache", pause, "pause a stopped one", ERROR_SERVICE_NOT_ACTIVE, SERVICE_STOPPED},
      {u"Winmgmt", own, "a control of the service's own", ERROR_SUCCESS, SERVICE_RUNNING},
      {u"Winmgmt", shutdown, "the system's shutdown control", ERROR_INVALID_PARAMETER, SERVICE_RUNNING},
      {u"Winmgmt", unknown, "a control nobody accepts", ERROR_INVALID_SERVICE_CONTROL, SERVICE_RUNNING},
      {u"BITS", start, "start with a delay", ERROR_SUCCESS, SERVICE_START_PENDING, true, 2999},
      {u"BITS", pause, "pause while starting", ERROR_SERVICE_CANNOT_ACCEPT_CTRL, SERVICE_START_PENDING, false, 1},
      {u"BITS", interrogate, "the clock passed the delay", ERROR_SUCCESS, SERVICE_RUNNING},
  };
  std::int64_t seq = lastSeq();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(step.action(step.service), step.code);
    EXPECT_EQ(state(step.service), step.after);
    if (step.advanceMs) clock_->advanceMs(step.advanceMs);
    const auto entries = journalSince(seq);
    EXPECT_EQ(entries.size(), step.journalled ? 1u : 0u);
    if (!entries.empty()) seq = entries.back().seq;
  }
}

TEST_F(ServicesTest, APendingStateEndsByTheClockForWhoeverWaits) {
  Service bits = open(u"BITS");
  ASSERT_EQ(bits.start(), ERROR_SUCCESS);
  SERVICE_STATUS_PROCESS s;
  ASSERT_EQ(bits.status(s), ERROR_SUCCESS);
  EXPECT_EQ(s.dwCurrentState, SERVICE_START_PENDING);
  EXPECT_EQ(s.dwWaitHint, 3000u);
  EXPECT_EQ(s.dwControlsAccepted, 0u);
  EXPECT_NE(s.dwProcessId, 0u);

  // Too short a wait runs out; the waiting itself moves the injected clock, once, to the limit.
  const ULONGLONG before = clock_->steadyMs();
  EXPECT_EQ(bits.waitForState(SERVICE_RUNNING, 1000), ERROR_TIMEOUT);
  EXPECT_EQ(clock_->steadyMs() - before, 1000u);
  // A longer one sleeps to the pending state's end and sees it.
  EXPECT_EQ(bits.waitForState(SERVICE_RUNNING, 30000), ERROR_SUCCESS);
  EXPECT_EQ(clock_->steadyMs() - before, 3000u);
  ASSERT_EQ(bits.status(s), ERROR_SUCCESS);
  EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(s.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE);

  ASSERT_EQ(bits.control(SERVICE_CONTROL_STOP, s), ERROR_SUCCESS);
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_EQ(bits.waitForState(SERVICE_STOPPED, INFINITE), ERROR_SUCCESS);
  ASSERT_EQ(bits.status(s), ERROR_SUCCESS);
  EXPECT_EQ(s.dwProcessId, 0u);
}

TEST_F(ServicesTest, DependenciesStartFirst) {
  Service needsBits, needsTime, needsNothing;
  ServiceConfig config;
  config.binaryPathName = u"C:\\Program Files\\Kes\\a.exe";
  config.dependencies = {u"BITS"};
  ASSERT_EQ(scm_.createService(u"NeedsBits", config, u"", SERVICE_ALL_ACCESS, needsBits), ERROR_SUCCESS);
  config.dependencies = {u"W32Time"};
  ASSERT_EQ(scm_.createService(u"NeedsTime", config, u"", SERVICE_ALL_ACCESS, needsTime), ERROR_SUCCESS);
  config.dependencies = {u"NoSuchService"};
  ASSERT_EQ(scm_.createService(u"NeedsNothing", config, u"", SERVICE_ALL_ACCESS, needsNothing), ERROR_SUCCESS);

  // The dependency starts first; the service waits for it to be running.
  ASSERT_EQ(needsBits.start(), ERROR_SUCCESS);
  EXPECT_EQ(state(u"BITS"), SERVICE_START_PENDING);
  EXPECT_EQ(state(u"NeedsBits"), SERVICE_START_PENDING);
  clock_->advanceMs(3000);
  EXPECT_EQ(state(u"BITS"), SERVICE_RUNNING);
  EXPECT_EQ(state(u"NeedsBits"), SERVICE_RUNNING);
  std::vector<ServiceEntry> dependents;
  ASSERT_EQ(open(u"RpcSs").dependents(SERVICE_ACTIVE, dependents), ERROR_SUCCESS);
  EXPECT_TRUE(std::any_of(dependents.begin(), dependents.end(), [](const auto& e) { return e.serviceName == u"NeedsBits"; }));

  EXPECT_EQ(needsTime.start(), ERROR_SERVICE_DEPENDENCY_FAIL);
  EXPECT_EQ(state(u"NeedsTime"), SERVICE_STOPPED);
  EXPECT_EQ(needsNothing.start(), ERROR_SERVICE_DEPENDENCY_DELETED);

  ServiceChange loop;
  loop.dependencies = std::vector<std::u16string>{u"NeedsTime"};
  EXPECT_EQ(open(u"W32Time").change(loop), ERROR_CIRCULAR_DEPENDENCY);
  ServiceConfig after;
  ASSERT_EQ(open(u"W32Time").config(after), ERROR_SUCCESS);
  EXPECT_TRUE(after.dependencies.empty());  // nothing of the refused change stays

  // On SRV01 a service running as a local user needs the server and RPC.
  ServiceManager srv01;
  ASSERT_EQ(ServiceManager::open(u"\\\\SRV01", SC_MANAGER_ALL_ACCESS, srv01), ERROR_SUCCESS);
  Service backup;
  ASSERT_EQ(srv01.openService(u"kesbackup", SERVICE_ALL_ACCESS, backup), ERROR_SUCCESS);
  EXPECT_EQ(backup.name(), u"KesBackup");
  ServiceConfig backupConfig;
  ASSERT_EQ(backup.config(backupConfig), ERROR_SUCCESS);
  EXPECT_EQ(backupConfig.dependencies, (std::vector<std::u16string>{u"LanmanServer", u"RpcSs"}));
  EXPECT_EQ(backupConfig.serviceStartName, u".\\svc_backup");
  EXPECT_EQ(backup.start(), ERROR_SUCCESS);
}

TEST_F(ServicesTest, CreateChangeAndDelete) {
  ServiceConfig config;
  config.serviceType = SERVICE_WIN32_OWN_PROCESS;
  config.startType = SERVICE_AUTO_START;
  config.binaryPathName = u"C:\\Program Files\\Kes\\agent.exe";
  config.displayName = u"Kestrava Agent";
  config.serviceStartName = u".\\pat";
  Service agent;
  ASSERT_EQ(scm_.createService(u"KesAgent", config, u"Pat#2012", SERVICE_ALL_ACCESS, agent), ERROR_SUCCESS);

  struct Case {
    const char* what;
    std::u16string name;
    std::function<void(ServiceConfig&)> edit;
    DWORD code;
  } cases[] = {
      {"an existing name", u"spooler", [](ServiceConfig&) {}, ERROR_SERVICE_EXISTS},
      {"a display name in use", u"Other", [](ServiceConfig& c) { c.displayName = u"print spooler"; }, ERROR_DUPLICATE_SERVICE_NAME},
      {"a name in use as display name", u"Kestrava Agent", [](ServiceConfig& c) { c.displayName = u"X"; }, ERROR_SERVICE_EXISTS},
      {"a bad name", u"a\\b", [](ServiceConfig&) {}, ERROR_INVALID_NAME},
      {"an empty name", u"", [](ServiceConfig&) {}, ERROR_INVALID_NAME},
      {"boot start for a service", u"Other", [](ServiceConfig& c) { c.startType = SERVICE_BOOT_START; }, ERROR_INVALID_PARAMETER},
      {"no type", u"Other", [](ServiceConfig& c) { c.serviceType = 0; }, ERROR_INVALID_PARAMETER},
      {"an interactive driver", u"Other",
       [](ServiceConfig& c) { c.serviceType = SERVICE_KERNEL_DRIVER | SERVICE_INTERACTIVE_PROCESS; }, ERROR_INVALID_PARAMETER},
      {"error control 4", u"Other", [](ServiceConfig& c) { c.errorControl = 4; }, ERROR_INVALID_PARAMETER},
      {"an unknown account", u"Other", [](ServiceConfig& c) { c.serviceStartName = u".\\nobody"; }, ERROR_INVALID_SERVICE_ACCOUNT},
      {"a group as account", u"Other", [](ServiceConfig& c) { c.serviceStartName = u"Administrators"; },
       ERROR_INVALID_SERVICE_ACCOUNT},
  };
  for (const auto& c : cases) {
    ServiceConfig edited = config;
    edited.displayName = u"Something else";
    c.edit(edited);
    Service s;
    EXPECT_EQ(scm_.createService(c.name, edited, u"", SERVICE_ALL_ACCESS, s), c.code) << c.what;
  }

  ServiceConfig read;
  ASSERT_EQ(agent.config(read), ERROR_SUCCESS);
  EXPECT_EQ(read.displayName, u"Kestrava Agent");
  EXPECT_EQ(read.serviceStartName, u".\\pat");
  EXPECT_EQ(read.startType, SERVICE_AUTO_START);

  // A change with nothing to change, then one of each kind.
  ASSERT_EQ(agent.change(ServiceChange{}), ERROR_SUCCESS);
  ServiceChange change;
  change.startType = SERVICE_DISABLED;
  change.serviceStartName = u"LocalSystem";
  change.displayName = u"Kestrava Agent Service";
  ASSERT_EQ(agent.change(change), ERROR_SUCCESS);
  ASSERT_EQ(agent.setDescription(u"Answers the console"), ERROR_SUCCESS);
  ASSERT_EQ(agent.config(read), ERROR_SUCCESS);
  EXPECT_EQ(read.startType, SERVICE_DISABLED);
  EXPECT_EQ(read.serviceStartName, u"LocalSystem");
  EXPECT_EQ(read.displayName, u"Kestrava Agent Service");
  EXPECT_EQ(read.serviceType, SERVICE_WIN32_OWN_PROCESS);
  std::u16string description;
  ASSERT_EQ(agent.description(description), ERROR_SUCCESS);
  EXPECT_EQ(description, u"Answers the console");
  ServiceChange toDriver;
  toDriver.serviceType = SERVICE_KERNEL_DRIVER;
  EXPECT_EQ(agent.change(toDriver), ERROR_INVALID_PARAMETER);
  ServiceChange badAccount;
  badAccount.serviceStartName = u"KESTRAVA\\nobody";
  EXPECT_EQ(agent.change(badAccount), ERROR_INVALID_SERVICE_ACCOUNT);
  ServiceChange domainAccount;
  domainAccount.serviceStartName = u"KESTRAVA\\anna";
  domainAccount.password = u"Anna#2011";
  EXPECT_EQ(agent.change(domainAccount), ERROR_SUCCESS);

  // Passwords given to the manager never reach the journal.
  std::vector<JournalEntry> entries = journalSince(0);
  for (const auto& e : entries) {
    EXPECT_EQ(e.args.find(u"Pat#2012"), std::u16string::npos);
    EXPECT_EQ(e.args.find(u"Anna#2011"), std::u16string::npos);
  }

  // A running service is only marked; it goes when it has stopped.
  Service spooler = open(u"Spooler");
  ASSERT_EQ(spooler.remove(), ERROR_SUCCESS);
  EXPECT_EQ(spooler.remove(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(spooler.start(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(spooler.change(change), ERROR_SERVICE_MARKED_FOR_DELETE);
  SERVICE_STATUS_PROCESS s;
  ASSERT_EQ(spooler.control(SERVICE_CONTROL_STOP, s), ERROR_SUCCESS);
  EXPECT_EQ(state(u"Spooler"), SERVICE_STOP_PENDING);
  Service again;
  EXPECT_EQ(scm_.createService(u"Spooler", config, u"", SERVICE_ALL_ACCESS, again), ERROR_SERVICE_MARKED_FOR_DELETE);
  clock_->advanceMs(2000);
  EXPECT_EQ(state(u"Spooler"), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(spooler.status(s), ERROR_SERVICE_DOES_NOT_EXIST);
  std::vector<ServiceEntry> all;
  ASSERT_EQ(scm_.enumerate(SERVICE_WIN32, SERVICE_STATE_ALL, all), ERROR_SUCCESS);
  EXPECT_TRUE(std::none_of(all.begin(), all.end(), [](const auto& e) { return e.serviceName == u"Spooler"; }));
  config.displayName.clear();
  ASSERT_EQ(scm_.createService(u"Spooler", config, u"", SERVICE_ALL_ACCESS, again), ERROR_SUCCESS);

  // A stopped one goes at once.
  ASSERT_EQ(agent.remove(), ERROR_SUCCESS);
  EXPECT_EQ(state(u"KesAgent"), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServicesTest, StatusReportsOfTheServiceItselfAndTheRestart) {
  ASSERT_EQ(reportStatus(scm_.machine(), u"W32Time", {SERVICE_WIN32_SHARE_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 1, 5000}),
            ERROR_SUCCESS);
  SERVICE_STATUS_PROCESS s;
  ASSERT_EQ(open(u"W32Time").status(s), ERROR_SUCCESS);
  EXPECT_EQ(s.dwCurrentState, SERVICE_START_PENDING);
  EXPECT_EQ(s.dwCheckPoint, 1u);
  EXPECT_EQ(s.dwWaitHint, 5000u);
  clock_->advanceMs(60000);  // a state the service reports stays until it reports another
  EXPECT_EQ(state(u"W32Time"), SERVICE_START_PENDING);
  ASSERT_EQ(reportStatus(scm_.machine(), u"W32Time",
                         {SERVICE_WIN32_SHARE_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0, 0, 0, 0}),
            ERROR_SUCCESS);
  ASSERT_EQ(open(u"W32Time").status(s), ERROR_SUCCESS);
  EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(s.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  EXPECT_EQ(reportStatus(scm_.machine(), u"W32Time", {SERVICE_WIN32_SHARE_PROCESS, 9, 0, 0, 0, 0, 0}), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(reportStatus(scm_.machine(), u"Nothing", {SERVICE_WIN32_SHARE_PROCESS, 1, 0, 0, 0, 0, 0}),
            ERROR_SERVICE_DOES_NOT_EXIST);

  // The restart: marked services go, demand-start ones stay stopped, automatic ones run.
  ASSERT_EQ(open(u"Spooler").remove(), ERROR_SUCCESS);
  ASSERT_EQ(open(u"BITS").start(), ERROR_SUCCESS);
  ASSERT_EQ(control(u"Dnscache", SERVICE_CONTROL_STOP), ERROR_SUCCESS);
  const std::int64_t seq = lastSeq();
  ASSERT_EQ(scm_.boot(), ERROR_SUCCESS);
  EXPECT_EQ(journalSince(seq).size(), 1u);
  EXPECT_EQ(state(u"Spooler"), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(state(u"BITS"), SERVICE_STOPPED);
  EXPECT_EQ(state(u"W32Time"), SERVICE_STOPPED);
  EXPECT_EQ(state(u"Dnscache"), SERVICE_RUNNING);
  EXPECT_EQ(state(u"MpsSvc"), SERVICE_RUNNING);
  EXPECT_EQ(state(u"Tcpip"), SERVICE_RUNNING);
  EXPECT_EQ(state(u"SharedAccess"), SERVICE_STOPPED);
}

TEST_F(ServicesTest, OnlyAdministratorsControlServices) {
  using namespace kes::accounts;
  TokenPtr pat;
  ASSERT_EQ(logonUser(scm_.machine(), u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, pat,
                      kes::accounts::LogonOrigin::Local),
            ERROR_SUCCESS);
  Service adminHandle = open(u"BITS");
  ScopedImpersonation asPat(pat);
  const Machine pc01 = scm_.machine();
  const std::pair<const char*, std::function<DWORD(DWORD, ServiceManager&)>> openers[] = {
      {"by name", [](DWORD access, ServiceManager& out) { return ServiceManager::open(u"PC01", access, out); }},
      {"open computer", [&](DWORD access, ServiceManager& out) { return ServiceManager::open(pc01, access, out); }},
  };
  for (const auto& [how, openManager] : openers) {
    SCOPED_TRACE(how);
    ServiceManager scm;
    EXPECT_EQ(openManager(SC_MANAGER_ALL_ACCESS, scm), ERROR_ACCESS_DENIED);
    EXPECT_EQ(openManager(SC_MANAGER_CREATE_SERVICE, scm), ERROR_ACCESS_DENIED);
    ASSERT_EQ(openManager(GENERIC_READ, scm), ERROR_SUCCESS);
    std::vector<ServiceEntry> all;
    EXPECT_EQ(scm.enumerate(SERVICE_WIN32, SERVICE_STATE_ALL, all), ERROR_SUCCESS);
    Service bits;
    EXPECT_EQ(scm.openService(u"BITS", SERVICE_START, bits), ERROR_ACCESS_DENIED);
    EXPECT_EQ(scm.openService(u"BITS", GENERIC_EXECUTE, bits), ERROR_ACCESS_DENIED);
    ASSERT_EQ(scm.openService(u"BITS", GENERIC_READ, bits), ERROR_SUCCESS);
    SERVICE_STATUS_PROCESS s;
    EXPECT_EQ(bits.status(s), ERROR_SUCCESS);
    EXPECT_EQ(bits.start(), ERROR_ACCESS_DENIED);  // the handle lacks the right
    EXPECT_EQ(adminHandle.start(), ERROR_ACCESS_DENIED);  // and Pat the account
    EXPECT_EQ(state(u"BITS"), SERVICE_STOPPED);
  }
  ServiceManager none;
  EXPECT_EQ(ServiceManager::open(Machine(), GENERIC_READ, none), ERROR_INVALID_HANDLE);
}

namespace {

// A child process that serves a service: it takes the control signals and writes each (signal number,
// value) to a pipe, until SIGTERM.
struct ServingChild {
  pid_t pid = -1;
  int pipe = -1;

  void start() {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    sigset_t set, old;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGUSR1, SIGUSR2, SIGRTMIN}) sigaddset(&set, s);
    // Blocked before the fork, so no signal can end the child before it waits.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, &old), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(ends[0]);
      for (;;) {
        siginfo_t info{};
        const int signal = ::sigwaitinfo(&set, &info);
        if (signal < 0) continue;
        const int record[2] = {signal, signal == SIGRTMIN ? info.si_value.sival_int : 0};
        if (::write(ends[1], record, sizeof record) != sizeof record) ::_exit(2);
        if (signal == SIGTERM) ::_exit(0);
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(ends[1]);
    pipe = ends[0];
    ASSERT_GT(pid, 0);
  }
  std::pair<int, int> next() {
    int record[2] = {0, 0};
    EXPECT_EQ(::read(pipe, record, sizeof record), static_cast<ssize_t>(sizeof record));
    return {record[0], record[1]};
  }
  int end() {
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    if (pipe >= 0) ::close(pipe);
    pid = -1;
    pipe = -1;
    return status;
  }
  ~ServingChild() {
    if (pid > 0) ::kill(pid, SIGKILL);
    end();
  }
};

}  // namespace

TEST_F(ServicesTest, ControlsGoToTheServingProcessAsSignals) {
  const Machine& m = scm_.machine();
  SERVICE_STATUS_PROCESS s;
  // No process: nothing to attach.
  EXPECT_EQ(attachServiceProcess(m, u"Agentwright", 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ServingChild child;
  child.start();
  ASSERT_EQ(attachServiceProcess(m, u"Agentwright", static_cast<DWORD>(child.pid)), ERROR_SUCCESS);
  ASSERT_EQ(open(u"Agentwright").status(s), ERROR_SUCCESS);
  EXPECT_EQ(s.dwCurrentState, SERVICE_START_PENDING);
  EXPECT_EQ(s.dwProcessId, static_cast<DWORD>(child.pid));
  EXPECT_EQ(control(u"Agentwright", SERVICE_CONTROL_STOP), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  EXPECT_EQ(attachServiceProcess(m, u"Agentwright", static_cast<DWORD>(::getpid())),
            static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

  const std::int64_t seq = lastSeq();
  ASSERT_EQ(reportStatus(m, u"Agentwright", {SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 7, 0, 0, 0, 0}), ERROR_SUCCESS);
  const auto reports = journalSince(seq);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(toUtf8(reports[0].args),
            R"({"name":"Agentwright","state":"4","exitCode":"0","checkPoint":"0","waitHint":"0"})");

  struct Case {
    DWORD control;
    int signal;
    int value;
  } cases[] = {
      {SERVICE_CONTROL_PAUSE, SIGUSR1, 0},
      {SERVICE_CONTROL_CONTINUE, SIGUSR2, 0},
      {SERVICE_CONTROL_INTERROGATE, SIGRTMIN, SERVICE_CONTROL_INTERROGATE},
      {200, SIGRTMIN, 200},
      {SERVICE_CONTROL_STOP, SIGTERM, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(open(u"Agentwright").control(c.control, s), ERROR_SUCCESS) << c.control;
    EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);  // the process reports what follows
    EXPECT_EQ(child.next(), std::make_pair(c.signal, c.value)) << c.control;
  }
  EXPECT_EQ(control(u"Agentwright", 50), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  EXPECT_EQ(control(u"Agentwright", SERVICE_CONTROL_SHUTDOWN), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  child.end();

  // Gone without reporting SERVICE_STOPPED: stopped, ended abnormally; a new process may serve it.
  ASSERT_EQ(open(u"Agentwright").status(s), ERROR_SUCCESS);
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(s.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  EXPECT_EQ(s.dwProcessId, 0u);
  EXPECT_EQ(control(u"Agentwright", SERVICE_CONTROL_INTERROGATE), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  EXPECT_EQ(attachServiceProcess(m, u"Agentwright", static_cast<DWORD>(::getpid())), ERROR_SUCCESS);
  ASSERT_EQ(reportStatus(m, u"Agentwright", {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 1063, 0, 0, 0}), ERROR_SUCCESS);
  ASSERT_EQ(open(u"Agentwright").status(s), ERROR_SUCCESS);
  EXPECT_EQ(s.dwWin32ExitCode, 1063u);
  EXPECT_EQ(s.dwProcessId, 0u);
}
