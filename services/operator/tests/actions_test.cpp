#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/devices/devices.h"
#include "platform/firewall/firewall.h"
#include "platform/win32/services.h"
#include "services/operator/tests/operations_fixture.h"

namespace Services::KCoS::Operator::testing {
namespace {

constexpr char16_t kGpu[] = u"PCI\\VEN_10DE&DEV_0FFD&SUBSYS_05771028&REV_A1\\4&1C3A6E7&0&0008";
constexpr char16_t kUpdate1[] = u"0a4c5b1e-1111-4e2f-9d51-000000000001";
constexpr HRESULT kBadArgument = static_cast<HRESULT>(0x80070057u);

class ActionTest : public OperationsTest {
 protected:
  static std::optional<kes::devices::Device> Device(const char16_t* id) {
    kes::devices::DeviceManager manager;
    EXPECT_EQ(kes::devices::DeviceManager::open(u"PC01", manager), 0u);
    kes::devices::Device device;
    if (manager.find(id, device) != 0) return std::nullopt;
    return device;
  }
  OMacService Service01(const char16_t* name) {
    CKesComputer pc01;
    EXPECT_EQ(pc01.BindResolve(u"PC01"), S_OK);
    OMacService service;
    EXPECT_EQ(pc01.get_Service(name, service), S_OK);
    return service;
  }
};

TEST_F(ActionTest, ResultCodesArriveAndAnUnbindableHandleGivesZeroAnd13) {
  OperationResultCode code = orcFailed;
  ASSERT_TRUE(Service().execComputer_wusInstallUpt(pc01_, kUpdate1, 201, &code, OSignal()).IsSuccess());
  EXPECT_EQ(code, orcSucceeded);
  ExpectKeys("execComputer_wusInstallUpt", {{"_uid", CoreObjects::DT_STRINGW}, {"_rid", CoreObjects::DT_INT32}});

  code = orcFailed;
  EXPECT_EQ(Service().execComputer_wusDownloadUpt(ONetworkObjectHandle(), kUpdate1, 201, &code, OSignal()), HR(13));
  EXPECT_EQ(code, orcNotStarted);
  // No place for the code: nothing is written through it.
  EXPECT_TRUE(Service().execComputer_wusDownloadUpt(pc01_, kUpdate1, 201, nullptr, OSignal()).IsSuccess());
  EXPECT_EQ(Service().execComputer_wusInstallUpts(ONetworkObjectHandle(), CoreObjects::OStringList(), nullptr,
                                                  OSignal()),
            HR(13));
  // A null id travels as the empty text.
  Service().execComputer_wusInstallUpt(pc01_, nullptr, 0, &code, OSignal());
  ExpectKeys("execComputer_wusInstallUpt", {{"_uid", CoreObjects::DT_STRINGW}});
}

TEST_F(ActionTest, ActionCodesMoveTheServiceThroughItsStatesAndOthersAreRefused) {
  struct Step {
    int code;
    std::int32_t state;
  };
  const Step steps[] = {{1, SERVICE_RUNNING}, {4, SERVICE_PAUSED}, {5, SERVICE_RUNNING},
                        {2, SERVICE_RUNNING}, {3, SERVICE_STOPPED}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.code);
    ASSERT_TRUE(Service().execComputer_Service_Action(pc01_, u"BITS", step.code, true, 20000, OSignal()).IsSuccess());
    EXPECT_EQ(Service01(u"BITS").GetStatus(), step.state);
  }
  for (int code : {0, 6}) {
    SCOPED_TRACE(code);
    const std::int64_t mark = JournalMark(u"PC01");
    EXPECT_EQ(Service().execComputer_Service_Action(pc01_, u"BITS", code, false, 0, OSignal()), HR(kBadArgument));
    EXPECT_TRUE(JournalSince(u"PC01", mark).empty());
  }
  EXPECT_EQ(Service().execComputer_Service_Action(ONetworkObjectHandle(), u"BITS", 1, false, 0, OSignal()), HR(13));
}

TEST_F(ActionTest, LogonAsSystemWithFlag5InteractsWithTheDesktop) {
  ASSERT_TRUE(Service().execComputer_Service_setLogonAsSys(pc01_, u"BITS", 5, OSignal()).IsSuccess());
  EXPECT_NE(Service01(u"BITS").GetSrvType() & SERVICE_INTERACTIVE_PROCESS, 0);
  ASSERT_TRUE(Service().execComputer_Service_setLogonAsSys(pc01_, u"BITS", 0, OSignal()).IsSuccess());
  EXPECT_EQ(Service01(u"BITS").GetSrvType() & SERVICE_INTERACTIVE_PROCESS, 0);
}

TEST_F(ActionTest, TheFirewallFollowsOnAndOff) {
  kes::firewall::Firewall firewall;
  ASSERT_EQ(kes::firewall::Firewall::open(u"PC01", firewall), 0u);
  LONG type = 0;
  ASSERT_EQ(firewall.currentProfileType(type), S_OK);
  for (const bool on : {false, true, false}) {
    SCOPED_TRACE(on);
    ASSERT_TRUE(Service().execComputer_fwSetFirewallOn(pc01_, on, OSignal()).IsSuccess());
    kes::firewall::FirewallProfile profile;
    ASSERT_EQ(firewall.profile(type, profile), S_OK);
    EXPECT_EQ(profile.enabled, on);
  }
}

TEST_F(ActionTest, AReceivedFileLandsLocallyAndAnAbortGives995) {
  const std::filesystem::path local = root_ / "hosts" / "TESTHOST" / "drive_c" / "Got" / "a.txt";
  ASSERT_TRUE(Service().execComputer_fileReceiveFile(pc01_, u"C:\\Docs\\a.txt", u"C:\\Got\\a.txt", 1, u"", OSignal())
                  .IsSuccess());
  std::ifstream got(local);
  std::ifstream sent(root_ / "hosts" / "PC01" / "drive_c" / "Docs" / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), std::string(std::istreambuf_iterator<char>(sent), {}));
  ExpectKeys("execComputer_fileReceiveFile", {{"_rp", CoreObjects::DT_STRINGW},
                                              {"_rl", CoreObjects::DT_STRINGW},
                                              {"_oe", CoreObjects::DT_INT32},
                                              {"_uid", CoreObjects::DT_STRINGW}});

  // A large file, aborted while it travels.
  {
    std::ofstream big(root_ / "hosts" / "PC01" / "drive_c" / "Docs" / "big.bin", std::ios::binary);
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) big << chunk;
  }
  CoreObjects::OSignalTimer abort(5);
  EXPECT_EQ(Service().execComputer_fileReceiveFile(pc01_, u"C:\\Docs\\big.bin", u"C:\\Got\\big.bin", 1, nullptr, abort),
            HR(995));
}

TEST_F(ActionTest, DevicesAreDisabledEnabledAndRemovedWithTheRestartFlag) {
  OMacPnPDevice gpu;
  gpu.SetDevID(kGpu);
  ASSERT_TRUE(Service().execComputer_PnPDisableDevice(pc01_, gpu, 1, OSignal()).IsSuccess());
  EXPECT_FALSE(Device(kGpu)->enabled);
  ExpectKeys("execComputer_PnPDisableDevice", {{"_did", CoreObjects::DT_OSTRINGW}, {"_dis", CoreObjects::DT_BOOL}});
  // 256 keeps only its low byte: enable.
  ASSERT_TRUE(Service().execComputer_PnPDisableDevice(pc01_, gpu, 256, OSignal()).IsSuccess());
  EXPECT_TRUE(Device(kGpu)->enabled);

  std::int32_t reboot = 0;
  ASSERT_TRUE(Service().execComputer_PnPRemoveDevice(pc01_, kGpu, &reboot, OSignal()).IsSuccess());
  EXPECT_EQ(reboot, 1);
  EXPECT_FALSE(Device(kGpu));

  // Cancelled, the caller's value stays.
  reboot = 42;
  OSignal aborted;
  aborted.Set();
  EXPECT_EQ(Service().execComputer_PnPRemoveDevice(pc01_, u"ROOT\\LEGACY_KESDEMO\\0000", &reboot, aborted), HR(995));
  EXPECT_EQ(reboot, 42);

  EXPECT_EQ(Service().execComputer_PnPRollbackDeviceDriver(ONetworkObjectHandle(), kGpu, &reboot, OSignal()), HR(13));
  EXPECT_EQ(reboot, 0);
}

}  // namespace
}  // namespace Services::KCoS::Operator::testing
