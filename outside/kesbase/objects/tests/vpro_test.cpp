#include "outside/kesbase/objects/computer.h"
#include "outside/kesbase/objects/tests/objects_fixture.h"
#include "platform/machine/journal.h"
#include "platform/power/power.h"

namespace kes::testing {
namespace {

using IntelVPro::CIntelVProServices;
namespace op = Services::KCoS::Operator;

class VProTest : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    CIntelVProServices::clearCache();
  }
};

retcode VPro(std::int64_t code) { return retcode::Make(RCK_VPRO, code); }

TEST_F(VProTest, HostQueriesFindTheEngineByNameOrAddress) {
  struct Case {
    const char16_t* host;
    int ready, tls;
    const char* portal;
    retcode state;
    IntelVPro::PowerState power;
  } cases[] = {
      {u"PC01", 1, 1, "https://192.168.10.22:16993", VPro(0), IntelVPro::PowerState_On},
      {u"192.168.10.22", 1, 1, "https://192.168.10.22:16993", VPro(0), IntelVPro::PowerState_On},  // the engine's
      {u"192.168.10.21", 1, 1, "https://192.168.10.22:16993", VPro(0), IntelVPro::PowerState_On},  // the computer's
      {u"SRV01", 0, 0, "", VPro(IntelVPro::kVProNotReady), IntelVPro::PowerState_Unknown},
      {u"WS02", 0, 0, "", VPro(IntelVPro::kVProNoEngine), IntelVPro::PowerState_Unknown},
      {u"NOSUCH", 0, 0, "", VPro(IntelVPro::kVProUnknownHost), IntelVPro::PowerState_Unknown},
      {u"", 0, 0, "", VPro(IntelVPro::kVProUnknownHost), IntelVPro::PowerState_Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(Q(c.host)));
    int tls = -1;
    EXPECT_EQ(CKesComputer::get_IVPro_IsAMTReadyIP(c.host, &tls, 0), c.ready);
    EXPECT_EQ(tls, c.tls);
    EXPECT_EQ(CKesComputer::get_IVPro_IsAMTReadyIP(c.host, nullptr, 0), c.ready);
    EXPECT_EQ(Utf8(CKesComputer::get_IVPro_WebPortalURL(c.host)), c.portal);
    IntelVPro::PowerState state = IntelVPro::PowerState_Unknown;
    EXPECT_EQ(CKesComputer::get_IVPro_PowerState(c.host, state), c.state);
    EXPECT_EQ(state, c.power);
  }
}

TEST_F(VProTest, PowerActionsChangeTheEngineAndThePowerAndAreJournalled) {
  CKesComputer pc01;
  ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
  machine::Machine root;
  ASSERT_EQ(machine::Machine::open(u"PC01", root), 0u);
  std::int64_t before = 0;
  ASSERT_EQ(root.journal().lastSeq(before), 0u);
  const auto power = [] {
    IntelVPro::PowerState state = IntelVPro::PowerState_Unknown;
    CKesComputer::get_IVPro_PowerState(u"PC01", state);
    return state;
  };
  const auto mounted = [] {
    QStringList hosts;
    CKesComputer::get_IVPro_PowerImageMountedHosts(hosts);
    return hosts.join(QLatin1Char(','));
  };

  struct Step {
    const char* what;
    std::function<retcode()> action;
    retcode result;
    IntelVPro::PowerState after;
    const char* image;
  } steps[] = {
      {"off", [&] { return pc01.exec_IVPro_PowerOff(); }, VPro(0), IntelVPro::PowerState_Off, ""},
      {"on", [&] { return pc01.exec_IVPro_PowerOn(); }, VPro(0), IntelVPro::PowerState_On, ""},
      {"no image to boot", [&] { return pc01.exec_IVPro_PowerRestartToImage(u""); }, VPro(IntelVPro::kVProNoImage),
       IntelVPro::PowerState_On, ""},
      {"empty image", [&] { return pc01.exec_IVPro_PowerMountImage(u""); }, VPro(IntelVPro::kVProBadImage),
       IntelVPro::PowerState_On, ""},
      {"mount", [&] { return pc01.exec_IVPro_PowerMountImage(u"\\\\SRV01\\Images\\rescue.iso"); }, VPro(0),
       IntelVPro::PowerState_On, "\\\\SRV01\\Images\\rescue.iso"},
      {"restart to image", [&] { return pc01.exec_IVPro_PowerRestartToImage(u""); }, VPro(0), IntelVPro::PowerState_On,
       "\\\\SRV01\\Images\\rescue.iso"},
      {"restart to bios", [&] { return pc01.exec_IVPro_PowerRestartToBIOS(); }, VPro(0), IntelVPro::PowerState_On,
       "\\\\SRV01\\Images\\rescue.iso"},
      {"unmount", [&] { return pc01.exec_IVPro_PowerUnMountImage(); }, VPro(0), IntelVPro::PowerState_On, ""},
      {"restart", [&] { return pc01.exec_IVPro_PowerRestart(); }, VPro(0), IntelVPro::PowerState_On, ""},
      {"image given", [&] { return pc01.exec_IVPro_PowerRestartToImage(u"\\\\SRV01\\Images\\setup.iso"); }, VPro(0),
       IntelVPro::PowerState_On, "\\\\SRV01\\Images\\setup.iso"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(step.action(), step.result);
    EXPECT_EQ(power(), step.after);
    EXPECT_EQ(Utf8(CKesComputer::get_IVPro_IsPowerMountedImage(u"PC01")), step.image);
    EXPECT_EQ(Utf8(mounted()), *step.image ? "PC01" : "");
  }
  std::int64_t after = 0;
  ASSERT_EQ(root.journal().lastSeq(after), 0u);
  EXPECT_GE(after - before, 8);

  CKesComputer srv01;
  ASSERT_EQ(srv01.BindResolve(u"SRV01"), S_OK);
  EXPECT_EQ(srv01.exec_IVPro_PowerOff(), VPro(IntelVPro::kVProNotReady));
  EXPECT_FALSE(srv01.GetLastErrorString().isEmpty());
  CKesComputer unbound;
  EXPECT_EQ(unbound.exec_IVPro_PowerOn(), VPro(IntelVPro::kVProNotBound));
}

TEST_F(VProTest, AnEngineAnswersForAComputerThatIsOff) {
  power::Power pc01;
  ASSERT_EQ(power::Power::open(u"PC01", pc01), 0u);
  ASSERT_EQ(pc01.powerOff(u"test"), 0u);
  CKesComputer computer;
  ASSERT_EQ(computer.BindResolve(u"PC01"), S_OK);
  op::OOSInfoSnapshot os;
  EXPECT_EQ(computer.get_OSInfo(os), kesobjects::kUnknownComputer);
  EXPECT_EQ(CKesComputer::get_IVPro_IsAMTReadyIP(u"PC01", nullptr, 0), 1);
  EXPECT_EQ(computer.exec_IVPro_PowerOn(), VPro(0));
  EXPECT_EQ(computer.get_OSInfo(os), S_OK);
}

TEST_F(VProTest, KindTenResultsFormatToOurTexts) {
  LibraryStartup startup;
  startup.Add(IntelVPro::VProMessagesStep());
  startup.Start();
  std::u16string text;
  EXPECT_EQ(std::u16string(FormatRetcodeMessage(text, VPro(IntelVPro::kVProNoEngine))),
            u"The computer has no Intel AMT management engine.");
  EXPECT_EQ(std::u16string(FormatRetcodeMessage(text, VPro(IntelVPro::kVProNoImage))), 
            u"No boot image is mounted on the computer's Intel AMT management engine.");
  EXPECT_EQ(std::u16string(FormatRetcodeMessage(text, retcode::Make(RCK_VPRO, 4, u"PC01"))),
            u"No boot image is mounted on the computer's Intel AMT management engine.\nPC01");
  startup.Shutdown();
  EXPECT_EQ(std::u16string(FormatRetcodeMessage(text, VPro(IntelVPro::kVProNoEngine))).find(u"Intel"),
            std::u16string::npos);
}

}  // namespace
}  // namespace kes::testing
