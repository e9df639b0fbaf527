// The scheduled-events pass as the audit thread runs it, in this process over the real helper proxy and
// real kessrvui helpers on PC01: a popup stored while nobody is at the console is shown by the console
// user's helper once she logs on, and only once; a shutdown planned in the past is carried out by the
// helpers on the next pass.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/helpers/proxy.h"
#include "agent/host/helperroutes.h"
#include "agent/host/testing/proxy_fixture.h"
#include "agent/operations/systemhandlers.h"
#include "collectors/scheduledevents.h"
#include "core/timestamp.h"
#include "platform/accounts/token.h"
#include "platform/machine/clock.h"
#include "platform/machine/journal.h"
#include "platform/machine/machine.h"
#include "platform/power/power.h"
#include "platform/sessions/sessions.h"
#include "platform/text/utf.h"
#include "records/configpayloads.h"

using namespace kes::agent;
using kes::machine::Machine;

namespace {

class ScheduledPassTest : public kes::agent::testing::HelperProxyTest {
 protected:
  void SetUp() override {
    HelperProxyTest::SetUp();
    dispatcher_ = std::make_unique<host::AgentDispatcher>(pc_);
    operations::SystemHandlerSeams seams;
    seams.routes = operations::SessionRoutes(host::HelperForwarder(*proxy_), host::AllSessionsForwarder(*proxy_));
    seams.firewallSettings = [] { return kes::collectors::FirewallPortSettings{false, 0}; };
    handlers_ = std::make_unique<operations::SystemHandlers>(pc_, seams);
    ASSERT_TRUE(handlers_->Register(*dispatcher_));
    ASSERT_EQ(kes::accounts::logonUser(pc_, u"Administrator", u".", u"Admin#PC01", LOGON32_LOGON_NETWORK, admin_,
                                       kes::accounts::LogonOrigin::Local),
              0u);
  }
  void TearDown() override {
    handlers_.reset();
    dispatcher_.reset();
    HelperProxyTest::TearDown();
  }
  void Send(KesCSFrame& frame) {
    host::AgentDispatcher::Context context;
    context.clientToken = admin_;
    context.clientIsAdmin = true;
    EXPECT_EQ(dispatcher_->Dispatch(frame, context), 0);
  }
  std::vector<kes::machine::JournalEntry> Since(std::int64_t seq, std::u16string_view op) {
    std::vector<kes::machine::JournalEntry> all, out;
    EXPECT_EQ(pc_.journal().entries(seq, all), 0u);
    for (auto& e : all)
      if (e.op == op) out.push_back(e);
    return out;
  }

  kes::accounts::TokenPtr admin_;
  std::unique_ptr<host::AgentDispatcher> dispatcher_;
  std::unique_ptr<operations::SystemHandlers> handlers_;
};

TEST_F(ScheduledPassTest, PopupsAndPlannedShutdownsReachTheRealHelpers) {
  kes::sessions::Sessions sessions(pc_);
  ASSERT_EQ(sessions.endAll(), 0u);
  KesCSFrame popup;
  popup.ID = 49;
  for (const char16_t* item : {u"Title, one", u"Body|two", u"x"}) popup.AddDataString(item);
  popup.AddDataUInt(1);
  Send(popup);
  EXPECT_EQ(popup.resultCode, 0u);

  // Nobody at the console: the pass keeps it.
  std::int64_t seq = LastSeq();
  handlers_->ProcessScheduledEvents();
  EXPECT_TRUE(Since(seq, u"Popup").empty());
  std::vector<kes::collectors::SRV_SCHEDULED_EVENT> events;
  ASSERT_EQ(kes::collectors::LoadScheduledEvents(pc_, events), 0u);
  EXPECT_EQ(events.size(), 1u);

  // pat logs on: her helper shows it, with the separators the store cannot keep replaced; once.
  kes::accounts::TokenPtr pat;
  ASSERT_EQ(kes::accounts::logonUser(pc_, u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, pat,
                                     kes::accounts::LogonOrigin::Local),
            0u);
  kes::sessions::LogonRequest logon;
  logon.token = pat;
  DWORD session = 0;
  ASSERT_EQ(sessions.logon(logon, session), 0u);
  handlers_->ProcessScheduledEvents();
  const auto shown = Since(seq, u"Popup");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].args.find(u"Title! one"), std::u16string::npos) << kes::text::toUtf8(shown[0].args);
  EXPECT_NE(shown[0].args.find(u"Body!two"), std::u16string::npos) << kes::text::toUtf8(shown[0].args);
  seq = LastSeq();
  handlers_->ProcessScheduledEvents();
  EXPECT_TRUE(Since(seq, u"Popup").empty());

  // A shutdown planned an hour ago runs on the next pass, through the session's helper, which counts down
  // the pass's 30 seconds first.
  Services::KCoS::Operator::OPowerActionSettings settings;
  settings.SetActType(1);
  KESTIMESTAMP past;
  past.SetTime(static_cast<std::int64_t>(kes::machine::fileTimeNow() / 10000000ULL) - 11644473600LL - 3600);
  settings.SetSchl(static_cast<std::uint64_t>(past.GetTime64()));
  KesCSFrame plan;
  plan.ID = 43;
  plan.AddDataObject(settings, u"inf");
  Send(plan);
  ASSERT_EQ(plan.resultCode, 0u);
  handlers_->ProcessScheduledEvents();
  kes::power::PowerRecord record;
  const auto started = [&] { return record.pending || record.state == kes::power::PowerState::Off; };
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(kes::power::Power(pc_).read(record), 0u);
    if (started()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(started());
  EXPECT_FALSE(record.reboot);
  KESTIMESTAMP when;
  kes::collectors::SRV_EVENT_ACTION action;
  EXPECT_FALSE(kes::collectors::GetScheduledShutdown(pc_, when, action));
}

}  // namespace
