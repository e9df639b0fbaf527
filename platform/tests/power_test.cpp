#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>

#include "platform/accounts/token.h"
#include "platform/machine/clock.h"
#include "platform/machine/identity.h"
#include "platform/power/power.h"
#include "platform/processes/processes.h"
#include "platform/services/services.h"
#include "platform/sessions/sessions.h"
#include "platform/testing/network_root.h"

using namespace kes::power;
using kes::accounts::TokenPtr;

namespace {

constexpr ULONGLONG kStart = 130020000000000000ULL;  // 2013-01-07

class PowerTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    clock_ = std::make_shared<kes::machine::ManualClock>(kStart);
    kes::machine::setClock(clock_);
    ASSERT_EQ(Power::open(u"PC01", pc01_), ERROR_SUCCESS);
    ASSERT_EQ(kes::accounts::logonUser(pc01_.machine(), u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, pat_,
                                       kes::accounts::LogonOrigin::Local),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    kes::machine::setClock(nullptr);
    NetworkRootTest::TearDown();
  }

  PowerState state() {
    PowerRecord r;
    EXPECT_EQ(pc01_.read(r), ERROR_SUCCESS);
    return r.state;
  }

  std::vector<std::u16string> journal(std::int64_t after) {
    std::vector<kes::machine::JournalEntry> entries;
    EXPECT_EQ(pc01_.machine().journal().entries(after, entries), ERROR_SUCCESS);
    std::vector<std::u16string> out;
    for (const auto& e : entries)
      if (e.facility == u"power") out.push_back(e.op + u" " + e.args);
    return out;
  }

  std::shared_ptr<kes::machine::ManualClock> clock_;
  Power pc01_;
  TokenPtr pat_;
};

}  // namespace

TEST_F(PowerTest, CallsNeedTheShutdownPrivilegeAndAnswerTheirCodes) {
  kes::accounts::ScopedImpersonation as(pat_);
  EXPECT_EQ(pc01_.exitWindowsEx(EWX_SHUTDOWN, 0), ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(pc01_.initiateSystemShutdownEx(u"bye", 60, false, false, 0), ERROR_PRIVILEGE_NOT_HELD);
  ASSERT_EQ(pat_->adjustPrivilege(u"SeShutdownPrivilege", true), ERROR_SUCCESS);
  std::int64_t seq = 0;
  ASSERT_EQ(pc01_.machine().journal().lastSeq(seq), ERROR_SUCCESS);

  struct Case {
    const char* what;
    std::function<DWORD()> call;
    DWORD result;
    PowerState after;
  } cases[] = {
      {"no action of ExitWindowsEx", [&] { return pc01_.exitWindowsEx(0x40, 0); }, ERROR_INVALID_PARAMETER,
       PowerState::On},
      {"abort with nothing pending", [&] { return pc01_.abortSystemShutdown(); }, ERROR_NO_SHUTDOWN_IN_PROGRESS,
       PowerState::On},
      {"plan a shutdown", [&] { return pc01_.initiateSystemShutdownEx(u"Updates", 120, true, false, 0x80020002); },
       ERROR_SUCCESS, PowerState::On},
      {"a second one", [&] { return pc01_.initiateSystemShutdownEx(u"again", 5, false, true, 0); },
       ERROR_SHUTDOWN_IN_PROGRESS, PowerState::On},
      {"abort it", [&] { return pc01_.abortSystemShutdown(); }, ERROR_SUCCESS, PowerState::On},
      {"stand by", [&] { return pc01_.setSuspendState(false, false); }, ERROR_SUCCESS, PowerState::Standby},
      {"hibernate while asleep", [&] { return pc01_.setSuspendState(true, false); }, ERROR_NOT_READY,
       PowerState::Standby},
      {"woken", [&] { return pc01_.powerOn(u"test"); }, ERROR_SUCCESS, PowerState::On},
      {"hibernate", [&] { return pc01_.setSuspendState(true, true); }, ERROR_SUCCESS, PowerState::Hibernate},
      {"woken again", [&] { return pc01_.powerOn(u"test"); }, ERROR_SUCCESS, PowerState::On},
      {"power off, forced", [&] { return pc01_.exitWindowsEx(EWX_POWEROFF | EWX_FORCE, 7); }, ERROR_SUCCESS,
       PowerState::Off},
      {"unknown safe-boot mode", [&] { return pc01_.setSafeBoot(3); }, ERROR_INVALID_PARAMETER, PowerState::Off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(state(), c.after);
  }
  // Journalled as the caller gave them, refusals included; a reason code is not translated.
  const auto entries = journal(seq);
  ASSERT_GE(entries.size(), 4u);
  EXPECT_EQ(entries[0], u"InitiateSystemShutdownEx {\"message\":\"Updates\",\"timeout\":\"120\",\"force\":\"1\","
                        u"\"reboot\":\"0\",\"reason\":\"2147614722\"}");
  EXPECT_EQ(entries[1], u"AbortSystemShutdown {}");
  EXPECT_EQ(entries.back(), u"ExitWindowsEx {\"flags\":\"12\",\"reason\":\"7\"}");
  // A computer that is off stays readable and answers no one.
  bool answers = true;
  ASSERT_EQ(pc01_.answers(answers), ERROR_SUCCESS);
  EXPECT_FALSE(answers);
}

TEST_F(PowerTest, APendingRestartAppliesOnlyOnceTheClockPassesItsDeadline) {
  const TokenPtr system = kes::accounts::systemToken()->duplicate(0);
  ASSERT_EQ(system->adjustPrivilege(u"SeShutdownPrivilege", true), ERROR_SUCCESS);
  kes::accounts::ScopedImpersonation as(system);
  kes::processes::Processes procs(pc01_.machine());
  kes::sessions::Sessions sessions(pc01_.machine());
  kes::machine::ComputerIdentity identity(pc01_.machine());
  ASSERT_EQ(identity.setComputerNameEx(ComputerNamePhysicalDnsHostname, u"PC01-NEW"), ERROR_SUCCESS);
  ASSERT_EQ(pc01_.setSafeBoot(kSafeBootNetwork), ERROR_SUCCESS);
  kes::services::ServiceManager scm;
  ASSERT_EQ(kes::services::ServiceManager::open(u"PC01", SC_MANAGER_ALL_ACCESS, scm), ERROR_SUCCESS);

  ASSERT_EQ(pc01_.initiateSystemShutdownEx(u"Restart", 30, false, true, 0), ERROR_SUCCESS);
  clock_->advanceMs(29000);
  PowerRecord r;
  ASSERT_EQ(pc01_.read(r), ERROR_SUCCESS);
  EXPECT_TRUE(r.pending);
  std::vector<kes::processes::ProcessRecord> before;
  ASSERT_EQ(procs.list(before), ERROR_SUCCESS);
  EXPECT_EQ(before.size(), 8u);

  clock_->advanceMs(1000);
  ASSERT_EQ(pc01_.read(r), ERROR_SUCCESS);
  EXPECT_FALSE(r.pending);
  EXPECT_EQ(r.state, PowerState::On);
  // The restart: names, sessions, processes, services, boot time and mode.
  std::u16string name;
  ASSERT_EQ(identity.getComputerNameEx(ComputerNameNetBIOS, name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"PC01-NEW");
  kes::sessions::SessionRecord console;
  ASSERT_EQ(sessions.query(1, console), ERROR_SUCCESS);
  EXPECT_EQ(console.user, u"");
  std::vector<kes::processes::ProcessRecord> after;
  ASSERT_EQ(procs.list(after), ERROR_SUCCESS);
  EXPECT_TRUE(after.empty());
  kes::machine::IdentityRecord id;
  ASSERT_EQ(identity.read(id), ERROR_SUCCESS);
  EXPECT_EQ(id.lastBoot, kStart + 30 * 10000000ULL);
  EXPECT_EQ(id.bootMode, kSafeBootNetwork);
  std::vector<kes::services::ServiceEntry> running;
  ASSERT_EQ(scm.enumerate(SERVICE_WIN32, SERVICE_ACTIVE, running), ERROR_SUCCESS);
  EXPECT_FALSE(running.empty());
}

TEST_F(PowerTest, AComputerOffBootsWhenPoweredOnAndAnUnreachableOneDoesNotAnswer) {
  ASSERT_EQ(pc01_.powerOff(u"amt"), ERROR_SUCCESS);
  EXPECT_EQ(state(), PowerState::Off);
  ASSERT_EQ(pc01_.powerOn(u"amt"), ERROR_SUCCESS);
  EXPECT_EQ(state(), PowerState::On);
  ASSERT_EQ(pc01_.setReachable(false), ERROR_SUCCESS);
  bool answers = true;
  ASSERT_EQ(pc01_.answers(answers), ERROR_SUCCESS);
  EXPECT_FALSE(answers);
}

// Asked before every call made to a computer, the row is kept between reads of an unchanged file: whatever
// changes the file since, here or through another connection, and the clock passing a deadline it names,
// is still seen by the next read.
TEST_F(PowerTest, EachAnswerSeesWhatChangedSinceTheLastOne) {
  const TokenPtr system = kes::accounts::systemToken()->duplicate(0);
  ASSERT_EQ(system->adjustPrivilege(u"SeShutdownPrivilege", true), ERROR_SUCCESS);
  kes::accounts::ScopedImpersonation as(system);
  Power other;
  ASSERT_EQ(Power::open(u"\\\\PC01", other), ERROR_SUCCESS);
  // Another process's change: a connection of its own on the file.
  const auto elsewhere = [&](const char* sql) -> DWORD {
    sqlite3* db = nullptr;
    const std::string file = (pc01_.machine().folder() / "machine.db").string();
    int rc = sqlite3_open(file.c_str(), &db);
    if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, 10000);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc == SQLITE_OK ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
  };
  const auto nothing = [] { return DWORD{ERROR_SUCCESS}; };

  struct Case {
    const char* what;
    std::function<DWORD()> change;
    DWORD code;
    bool answers;
  } cases[] = {
      {"first read", nothing, ERROR_SUCCESS, true},
      {"read again", nothing, ERROR_SUCCESS, true},
      {"turned off through another handle", [&] { return other.powerOff(u"amt"); }, ERROR_SUCCESS, false},
      {"read again while off", nothing, ERROR_SUCCESS, false},
      {"woken", [&] { return other.powerOn(u"amt"); }, ERROR_SUCCESS, true},
      {"cut off by another process", [&] { return elsewhere("UPDATE power SET reachable = 0"); }, ERROR_SUCCESS,
       false},
      {"reached again", [&] { return elsewhere("UPDATE power SET reachable = 1"); }, ERROR_SUCCESS, true},
      {"a fault scripted on reads",
       [&] { return pc01_.machine().faults().add({u"power", u"Read", u"", ERROR_NOT_READY, 1, 0}); },
       ERROR_NOT_READY, false},
      {"the fault used up", nothing, ERROR_SUCCESS, true},
      {"a shutdown planned", [&] { return pc01_.initiateSystemShutdownEx(u"bye", 30, false, false, 0); },
       ERROR_SUCCESS, true},
      {"read before its deadline", [&] { clock_->advanceMs(29000); return DWORD{ERROR_SUCCESS}; }, ERROR_SUCCESS,
       true},
      {"its deadline passed, the file unchanged", [&] { clock_->advanceMs(1000); return DWORD{ERROR_SUCCESS}; },
       ERROR_SUCCESS, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.change(), ERROR_SUCCESS);
    bool answers = !c.answers;
    EXPECT_EQ(pc01_.answers(answers), c.code);
    EXPECT_EQ(answers, c.answers);
  }
  EXPECT_EQ(state(), PowerState::Off);
}
