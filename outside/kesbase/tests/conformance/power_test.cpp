// Immediate power actions and messages for the console user on WS01 through both links. The agent answers
// an immediate action once it has told its session helpers, which then act: each pass waits until the
// action shows in the stores. Each step is done through the direct link, its stores read, WS01 put back;
// then the same through the agent. Results, stores and journalled actions must be equal.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collectors/scheduledevents.h"
#include "outside/kesbase/tests/conformance/conformance_fixture.h"
#include "outside/kesbase/tests/conformance/helpers_fixture.h"
#include "platform/accounts/token.h"
#include "platform/machine/journal.h"
#include "platform/power/power.h"
#include "platform/sessions/sessions.h"
#include "platform/text/utf.h"

namespace kes::testing {
namespace {

using kescomputer::AgentLinkRequestsSent;
using kescomputer::LinkMode;

machine::Machine Ws01() {
  machine::Machine m;
  machine::Machine::open(u"WS01", m);
  return m;
}

// The power record, the sessions with their users and the kept events: what these steps change.
std::string Stores() {
  const machine::Machine ws01 = Ws01();
  power::PowerRecord p;
  const DWORD powerRead = power::Power(ws01).read(p);
  std::vector<sessions::SessionRecord> rows;
  const DWORD sessionsRead = sessions::Sessions(ws01).enumerate(rows);
  std::vector<collectors::SRV_SCHEDULED_EVENT> events;
  const DWORD eventsRead = collectors::LoadScheduledEvents(ws01, events);
  std::ostringstream out;
  out << "power " << powerRead << " " << text::toUtf8(power::stateName(p.state)) << " pending " << p.pending << " at "
      << p.deadline << " \"" << text::toUtf8(p.message) << "\" force " << p.force << " reboot " << p.reboot
      << " safe " << p.safeBoot << "\nsessions " << sessionsRead << "\n";
  for (const sessions::SessionRecord& s : rows)
    out << s.id << " " << text::toUtf8(s.station) << " " << s.state << " " << text::toUtf8(s.domain) << "\\"
        << text::toUtf8(s.user) << "\n";
  out << "events " << eventsRead << "\n";
  for (const collectors::SRV_SCHEDULED_EVENT& e : events) out << text::toUtf8(e.ToText()) << "\n";
  return out.str();
}

bool CountingDown(std::int64_t) {
  power::PowerRecord p;
  return power::Power(Ws01()).read(p) == 0 && p.pending;
}
// The computer went down and up again since seq.
bool Restarted(std::int64_t seq) {
  std::vector<machine::JournalEntry> entries;
  Ws01().journal().entries(seq, entries);
  for (const machine::JournalEntry& e : entries)
    if (e.facility == u"power" && (e.op == u"ExitWindowsEx" || e.op == u"shutdownDue") && e.result == 0) return true;
  return false;
}

struct Step {
  const char* what;
  std::function<HRESULT(CKesComputer&)> act;
  // True once the action shows in the stores; null for an action the link carries out before it answers.
  std::function<bool(std::int64_t seq)> done;
  // Puts WS01 back, in its stores, after each pass.
  std::function<void()> undo;
  // Sets the scene before each pass.
  std::function<void()> scene = [] {};
  // False where the object finds the console's user through the direct link and asks no more.
  bool asksAgent = true;
};

// Through the direct link: the agent's cancel leaves a countdown running.
void StopCountdown() {
  CKesComputer ws01;
  if (BindWs01(ws01, LinkMode::Direct)) ws01.exec_CancelShutdownActionScheduled();
}
void DropKeptMessage() {
  const accounts::ScopedImpersonation system(accounts::systemToken());
  collectors::RemovePopupEvent(Ws01());
}
void ConsoleUserLoggedOff() {
  const accounts::ScopedImpersonation system(accounts::systemToken());
  sessions::Sessions(Ws01()).logoff(1);
}
// Lena Holm at WS01's console again, after a restart ended her session.
void ConsoleUserLoggedOn() {
  sessions::LogonRequest lena;
  if (accounts::logonUser(Ws01(), u"lholm", u"KESTRAVA", u"Lena#2013", LOGON32_LOGON_NETWORK, lena.token,
                          kes::accounts::LogonOrigin::Local))
    return;
  const accounts::ScopedImpersonation system(accounts::systemToken());
  DWORD id = 0;
  sessions::Sessions(Ws01()).logon(lena, id);
}

const std::vector<Step>& Scenario() {
  static const std::vector<Step> kSteps = {
      {"a restart counted down",
       [](CKesComputer& c) { return c.exec_Shutdown(2, 1, 120, KESTIMESTAMP(), 1, u"Restarting for updates", 0, 0); },
       CountingDown, StopCountdown},
      {"a shutdown counted down, from the power action record",
       [](CKesComputer& c) {
         Services::KCoS::Operator::OPowerActionSettings settings;
         settings.SetActType(1);
         settings.SetTimeO(300);
         settings.SetMsgTxt(u"Power work tonight");
         return c.exec_ComputerShutdownAction(settings);
       },
       CountingDown, StopCountdown},
      {"a message while the console's user works", [](CKesComputer& c) {
         return c.exec_SendPopupMessage(u"Lunch at noon", u"IT desk", 1, 1, nullptr);
       },
       nullptr, DropKeptMessage, [] {}, false},
      {"a message kept while nobody is at the console",
       [](CKesComputer& c) { return c.exec_SendPopupMessage(u"Call the IT desk, please", u"IT desk", 1, 1, nullptr); },
       nullptr, DropKeptMessage, ConsoleUserLoggedOff},
      {"a restart at once, carried out by the console user's helper",
       [](CKesComputer& c) { return c.exec_Shutdown(2, 0, 0, KESTIMESTAMP(), 1, u"", 0, 0); }, Restarted, [] {},
       ConsoleUserLoggedOn},
      {"a primary DNS suffix set, restarted at once with nobody logged on",
       [](CKesComputer& c) { return c.exec_SetPrimaryDNSsuffix(u"lab.kestrava.test", 1, 0, 0); }, Restarted, [] {},
       ConsoleUserLoggedOff},
  };
  return kSteps;
}

struct Outcome {
  HRESULT act = E_FAIL;
  std::string stores;
  std::string actions;  // the computer object's entries: action, actor, result
  std::set<std::pair<std::u16string, std::u16string>> journalled;  // the stores' own entries: (store, actor)
};

bool WaitFor(const std::function<bool(std::int64_t)>& done, std::int64_t seq) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done(seq)) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Outcome RunStep(const Step& step, LinkMode mode) {
  Outcome out;
  step.scene();
  CKesComputer ws01;
  if (!BindWs01(ws01, mode)) return out;
  const machine::Machine m = Ws01();
  std::int64_t seq = 0;
  m.journal().lastSeq(seq);
  out.act = step.act(ws01);
  if (mode == LinkMode::Agent && step.done && !WaitFor(step.done, seq)) out.stores = "the action did not show";
  out.stores += Stores();
  std::vector<machine::JournalEntry> entries;
  m.journal().entries(seq, entries);
  for (const machine::JournalEntry& e : entries) {
    if (e.facility == u"computer")
      out.actions += text::toUtf8(e.op) + " " + text::toUtf8(e.actor) + " " + std::to_string(e.result) + "\n";
    else if (e.facility != u"accounts")
      out.journalled.emplace(e.facility, e.actor);
  }
  step.undo();
  return out;
}

class PowerTest : public ConformanceTest {
 protected:
  void SetUp() override {
    ConformanceTest::SetUp();
    RegisterWs01AgentService();
  }
};

TEST_F(PowerTest, ImmediateActionsAndMessagesAreAlikeThroughBothLinks) {
  std::string actions;
  std::set<std::pair<std::u16string, std::u16string>> journalled;
  for (const Step& step : Scenario()) {
    SCOPED_TRACE(step.what);
    const Outcome direct = RunStep(step, LinkMode::Direct);
    const std::uint64_t sent = AgentLinkRequestsSent();
    const Outcome agent = RunStep(step, LinkMode::Agent);
    EXPECT_EQ(AgentLinkRequestsSent() > sent, step.asksAgent);
    EXPECT_EQ(agent.act, direct.act);
    EXPECT_EQ(agent.stores, direct.stores);
    EXPECT_EQ(agent.actions, direct.actions);
    actions += direct.actions;
    for (const Outcome* pass : {&direct, &agent}) journalled.insert(pass->journalled.begin(), pass->journalled.end());
  }
  // The direct link folds its changes into the object's entry; the agent and its helpers journal theirs.
  ExpectKnownActors(journalled, actions);
}

// Through the computer object the write rule refuses a non-administrator before either link is asked,
// nothing changed; the agent refuses the power actions itself. A message for the console is kept by the
// agent for any account it admits, where the direct link is refused (a tagged difference).
TEST_F(PowerTest, ANonAdministratorIsRefusedAlike) {
  KesCredentials::CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("WS01"));
  ActAs(u"labtech", u"Lab#2012");
  for (const Step& step : Scenario()) {
    SCOPED_TRACE(step.what);
    for (const LinkMode mode : {LinkMode::Direct, LinkMode::Agent}) {
      step.scene();
      const std::string before = Stores();
      CKesComputer ws01;
      Bind(ws01, mode);
      EXPECT_EQ(step.act(ws01), E_ACCESSDENIED);
      EXPECT_EQ(Stores(), before);
    }
  }

  kescomputer::AgentTarget target;
  ASSERT_EQ(kescomputer::FindAgentTarget(u"WS01", 0, target), 0u);
  kescomputer::AgentLinkSetup setup;
  setup.target = target;
  setup.direct = kescomputer::MakeDirectLink(Ws01());
  setup.logon = [] { return agent::AgentLogon(u"WS01\\labtech", u"Lab#2012"); };
  const std::shared_ptr<kescomputer::ComputerLink> agentLink = kescomputer::MakeAgentLink(setup);
  accounts::TokenPtr labtech;
  ASSERT_EQ(accounts::logonUser(Ws01(), u"labtech", u".", u"Lab#2012", LOGON32_LOGON_NETWORK, labtech,
                                kes::accounts::LogonOrigin::Local),
            0u);
  const std::string before = Stores();
  EXPECT_EQ(agentLink->PowerAction(2, 60, u"now", true), E_ACCESSDENIED);  // raw 5
  EXPECT_EQ(agentLink->Restart(), E_ACCESSDENIED);
  EXPECT_EQ(Stores(), before);
  HRESULT directPopup = S_OK;
  {
    const accounts::ScopedImpersonation acting(labtech);
    directPopup = setup.direct->SchedulePopup(u"hello", u"labtech", u"WS01\\labtech");
  }
  EXPECT_EQ(directPopup, E_ACCESSDENIED);
  EXPECT_FALSE(kescomputer::FindAgentLinkRow("SchedulePopup")->difference.empty());
  EXPECT_EQ(agentLink->SchedulePopup(u"hello", u"labtech", u"WS01\\labtech"), S_OK);
}

}  // namespace
}  // namespace kes::testing
