// The helper's halves of the session actions, served in process as a helper of PC01's console session
// would serve them: power actions carried out once per computer, the log-off of its own session, the
// scripted state answer, popups journalled, setup programs run and bad requests refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "collectors/registrypath.h"
#include "collectors/tests/collector_test.h"
#include "outside/kessrvui/helperprogram.h"
#include "outside/kessrvui/sessionactions.h"
#include "platform/accounts/token.h"
#include "platform/machine/journal.h"
#include "platform/power/power.h"
#include "platform/sessions/sessions.h"
#include "platform/text/utf.h"
#include "records/configpayloads.h"
#include "records/inventoryrecords.h"

using kes::agent::KesCSFrame_Base;
using kes::kessrvui::HelperContext;
using kes::machine::Machine;
using Services::KCoS::Operator::OPowerActionSettings;

namespace {

class SessionActionsTest : public kes::testing::CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    kes::accounts::setServiceProcess(true);
    kes::kessrvui::RegisterSessionActionHandlers();
    pc_ = Open(u"PC01");
    context_.computer = pc_;
    context_.session = 1;
    context_.channel = 1;
  }
  void TearDown() override {
    kes::accounts::setServiceProcess(false);
    CollectorTest::TearDown();
  }
  KesCSFrame_Base Serve(KesCSFrame_Base frame) {
    kes::kessrvui::ServeHelperRequest(frame, context_);
    EXPECT_EQ(frame.frameType, 1);
    return frame;
  }
  static KesCSFrame_Base Power(std::int32_t type) {
    OPowerActionSettings settings;
    settings.SetActType(type);
    KesCSFrame_Base frame;
    frame.ID = 43;
    frame.AddDataObject(settings, u"inf");
    return frame;
  }
  std::vector<std::u16string> Ops(std::int64_t after) {
    std::vector<kes::machine::JournalEntry> entries;
    EXPECT_EQ(pc_.journal().entries(after, entries), 0u);
    std::vector<std::u16string> out;
    for (const auto& e : entries) out.push_back(e.facility + u"/" + e.op);
    return out;
  }
  std::int64_t Seq() {
    std::int64_t seq = 0;
    EXPECT_EQ(pc_.journal().lastSeq(seq), 0u);
    return seq;
  }
  Machine pc_;
  HelperContext context_;
};

TEST_F(SessionActionsTest, PowerActionsRunOncePerComputer) {
  EXPECT_EQ(Serve(Power(1)).resultCode, 0u);
  kes::power::PowerRecord record;
  ASSERT_EQ(kes::power::Power(pc_).read(record), 0u);
  EXPECT_EQ(record.state, kes::power::PowerState::Off);
  // A second session's helper finds it under way and only says so.
  const std::int64_t seq = Seq();
  context_.session = 2;
  EXPECT_EQ(Serve(Power(1)).resultCode, 0u);
  const auto ops = Ops(seq);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0], u"kessrvui/PowerActionUnderWay");

  KesCSFrame_Base bad;
  bad.ID = 43;
  EXPECT_EQ(Serve(bad).resultCode, 0x80070057u);
}

// The helpers act one at a time only under their lock: a link at the lock's name is not followed to create
// a file elsewhere, and no action is taken unheld.
TEST_F(SessionActionsTest, APowerActionIsNotTakenWithoutItsLock) {
  const std::filesystem::path lock = pc_.folder() / "run" / "kessrvui-power.lock";
  const std::filesystem::path elsewhere = root_ / "elsewhere.txt";
  std::filesystem::create_directories(lock.parent_path());
  std::filesystem::create_symlink(elsewhere, lock);
  EXPECT_NE(Serve(Power(1)).resultCode, 0u);
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
  kes::power::PowerRecord record;
  ASSERT_EQ(kes::power::Power(pc_).read(record), 0u);
  EXPECT_EQ(record.state, kes::power::PowerState::On);

  std::filesystem::remove(lock);
  EXPECT_EQ(Serve(Power(1)).resultCode, 0u);
  ASSERT_EQ(kes::power::Power(pc_).read(record), 0u);
  EXPECT_EQ(record.state, kes::power::PowerState::Off);
}

// The countdown the administrator gave is the computer's: started once, with its message; the next
// session's helper finds it running.
TEST_F(SessionActionsTest, ARestartGivenATimeOutCountsDown) {
  KesCSFrame_Base restart = Power(2);
  OPowerActionSettings settings;
  ASSERT_TRUE(restart.GetDataObjectByName(u"inf", settings));
  settings.SetTimeO(45);
  settings.SetMsgTxt(u"Saving first");
  restart.RemoveAllData();
  restart.AddDataObject(settings, u"inf");
  EXPECT_EQ(Serve(restart).resultCode, 0u);
  kes::power::PowerRecord record;
  ASSERT_EQ(kes::power::Power(pc_).read(record), 0u);
  EXPECT_EQ(record.state, kes::power::PowerState::On);
  EXPECT_TRUE(record.pending);
  EXPECT_TRUE(record.reboot);
  EXPECT_EQ(record.message, u"Saving first");

  const std::int64_t seq = Seq();
  context_.session = 2;
  EXPECT_EQ(Serve(restart).resultCode, 0u);
  EXPECT_EQ(Ops(seq), std::vector<std::u16string>{u"kessrvui/PowerActionUnderWay"});
}

TEST_F(SessionActionsTest, StateLogOffPopupAndSetup) {
  // The state question answers what the test scripts for the session, 6 without a script.
  KesCSFrame_Base state = Serve(Power(5));
  ASSERT_EQ(state.Items().size(), 1u);
  EXPECT_EQ(state.GetDataInt(0), 6);
  const BYTE nine[] = {9, 0, 0, 0};
  ASSERT_EQ(kes::collectors::RegSetValueByPath(
                pc_, std::u16string(u"HKEY_LOCAL_MACHINE\\") + kes::kessrvui::kPowerStateKey, u"1", REG_DWORD, nine),
            0u);
  EXPECT_EQ(Serve(Power(5)).GetDataInt(0), 9);

  std::int64_t seq = Seq();
  KesCSFrame_Base popup;
  popup.ID = 49;
  for (const char16_t* text : {u"Title", u"Body", u"x"}) popup.AddDataString(text);
  EXPECT_EQ(Serve(popup).resultCode, 0u);
  EXPECT_EQ(Ops(seq), std::vector<std::u16string>{u"kessrvui/Popup"});

  // Its own session is logged off.
  EXPECT_EQ(Serve(Power(3)).resultCode, 0u);
  kes::sessions::Sessions sessions;
  ASSERT_EQ(kes::sessions::Sessions::open(u"PC01", sessions), 0u);
  kes::sessions::SessionRecord record;
  ASSERT_EQ(sessions.query(1, record), 0u);
  EXPECT_TRUE(record.user.empty());

  Services::KCoS::Operator::OAppPackageInfo package;
  package.SetPath(u"C:\\Windows\\System32\\cmd.exe");
  KesCSFrame_Base setup;
  setup.ID = 79;
  setup.AddDataObject(package);
  seq = Seq();
  Serve(setup);
  EXPECT_FALSE(Ops(seq).empty());
  KesCSFrame_Base unreadable;
  unreadable.ID = 79;
  unreadable.AddDataString(u"no object");
  EXPECT_EQ(Serve(unreadable).resultCode, 0x80070057u);

  KesCSFrame_Base printer;
  printer.ID = 33;
  printer.AddDataString(u"only one field");
  EXPECT_EQ(Serve(printer).resultCode, 0x80070057u);
}

}  // namespace
