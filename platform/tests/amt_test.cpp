#include <gtest/gtest.h>

#include <functional>

#include "platform/amt/amt.h"
#include "platform/power/power.h"
#include "platform/testing/network_root.h"
#include "platform/wmi/service.h"

using namespace kes::amt;
using kes::power::PowerState;

namespace {

class AmtTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    ASSERT_EQ(Amt::open(u"PC01", pc01_), ERROR_SUCCESS);
  }

  PowerState state() {
    kes::power::PowerRecord r;
    EXPECT_EQ(kes::power::Power(pc01_.machine()).read(r), ERROR_SUCCESS);
    return r.state;
  }

  Amt pc01_;
};

}  // namespace

TEST_F(AmtTest, OperationsActOnThePowerStoreAndAreJournalled) {
  std::int64_t seq = 0;
  ASSERT_EQ(pc01_.machine().journal().lastSeq(seq), ERROR_SUCCESS);
  AmtRecord r;
  struct Case {
    const char* what;
    std::function<DWORD()> call;
    DWORD result;
    PowerState after;
    const char16_t* bootTarget;
    const char16_t* image;
  } cases[] = {
      {"off", [&] { return pc01_.powerOff(u"console"); }, ERROR_SUCCESS, PowerState::Off, u"", u""},
      {"on", [&] { return pc01_.powerOn(u"console"); }, ERROR_SUCCESS, PowerState::On, u"", u""},
      {"to an image without one", [&] { return pc01_.restartToImage(u"console"); }, ERROR_NOT_FOUND, PowerState::On,
       u"", u""},
      {"mount nothing", [&] { return pc01_.mount(u"", u"console"); }, ERROR_INVALID_PARAMETER, PowerState::On, u"", u""},
      {"mount", [&] { return pc01_.mount(u"\\\\SRV01\\images\\winpe.iso", u"console"); }, ERROR_SUCCESS,
       PowerState::On, u"", u"\\\\SRV01\\images\\winpe.iso"},
      {"to the image", [&] { return pc01_.restartToImage(u"console"); }, ERROR_SUCCESS, PowerState::On, u"image",
       u"\\\\SRV01\\images\\winpe.iso"},
      {"to the BIOS", [&] { return pc01_.restartToBios(u"console"); }, ERROR_SUCCESS, PowerState::On, u"bios",
       u"\\\\SRV01\\images\\winpe.iso"},
      {"unmount", [&] { return pc01_.unmount(u"console"); }, ERROR_SUCCESS, PowerState::On, u"bios", u""},
      {"restart", [&] { return pc01_.restart(u"console"); }, ERROR_SUCCESS, PowerState::On, u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(state(), c.after);
    ASSERT_EQ(pc01_.read(r), ERROR_SUCCESS);
    EXPECT_EQ(r.bootTarget, c.bootTarget);
    EXPECT_EQ(r.mountedImage, c.image);
  }
  std::vector<kes::machine::JournalEntry> entries;
  ASSERT_EQ(pc01_.machine().journal().entries(seq, entries), ERROR_SUCCESS);
  std::vector<std::u16string> ops;
  for (const auto& e : entries)
    if (e.facility == u"amt") ops.push_back(e.op);
  EXPECT_EQ(ops, (std::vector<std::u16string>{u"powerOff", u"powerOn", u"mount", u"restartToImage", u"restartToBios",
                                              u"unmount", u"restart"}));

  // Without a management engine, and before it is provisioned.
  Amt srv01;
  ASSERT_EQ(Amt::open(u"SRV01", srv01), ERROR_SUCCESS);
  EXPECT_EQ(srv01.powerOn(u"console"), ERROR_NOT_READY);
  EXPECT_EQ(srv01.mount(u"x.iso", u"console"), ERROR_NOT_READY);
  kes::testing::ScopedEnv self("KESTRAVA_COMPUTERNAME", "TESTHOST");
  Amt none;
  ASSERT_EQ(Amt::open(u"", none), ERROR_SUCCESS);
  EXPECT_EQ(none.restart(u"console"), ERROR_NOT_SUPPORTED);
}

TEST_F(AmtTest, TheIntelMeClassesReadTheSameStore) {
  kes::wmi::WmiService me;
  ASSERT_EQ(kes::wmi::WmiService::connect(u"\\\\PC01\\root\\Intel_ME", me), WBEM_S_NO_ERROR);
  std::vector<kes::wmi::WmiObject> systems, ports;
  ASSERT_EQ(me.execQuery(u"SELECT * FROM ME_System", 0xFFFFFFFF, systems), WBEM_S_NO_ERROR);
  ASSERT_EQ(systems.size(), 1u);
  AmtRecord r;
  ASSERT_EQ(pc01_.read(r), ERROR_SUCCESS);
  EXPECT_EQ(systems[0].value(u"FWVersion").text(), r.firmware);
  EXPECT_EQ(systems[0].value(u"EnabledCapabilities").toUInt64(), r.capabilities);
  ASSERT_EQ(me.execQuery(u"SELECT * FROM AMT_EthernetPortSettings", 0xFFFFFFFF, ports), WBEM_S_NO_ERROR);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].value(u"IPAddress").text(), u"192.168.10.22");

  kes::testing::ScopedEnv self("KESTRAVA_COMPUTERNAME", "TESTHOST");
  kes::wmi::WmiService none;
  ASSERT_EQ(kes::wmi::WmiService::connect(u"root\\Intel_ME", none), WBEM_S_NO_ERROR);
  ASSERT_EQ(none.execQuery(u"SELECT * FROM ME_System", 0xFFFFFFFF, systems), WBEM_S_NO_ERROR);
  EXPECT_TRUE(systems.empty());
}
