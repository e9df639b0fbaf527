#include <chrono>
#include <future>
#include <thread>

#include "outside/kesbase/objects/credentials.h"
#include "platform/amt/amt.h"
#include "platform/power/power.h"
#include "platform/tests/await.h"
#include "services/operator/tests/operations_fixture.h"

namespace Services::KCoS::Operator::testing {
namespace {

using CoreObjects::OString;

class VProReachTest : public OperationsTest {
 protected:
  static kes::amt::AmtRecord Amt(const char16_t* computer) {
    kes::amt::Amt amt;
    EXPECT_EQ(kes::amt::Amt::open(computer, amt), 0u);
    kes::amt::AmtRecord record;
    EXPECT_EQ(amt.read(record), 0u);
    return record;
  }
};

TEST_F(VProReachTest, HostQueriesAnswerFromTheAMTStoreAndAFailedStateLeavesTheCallersAlone) {
  bool tls = false;
  EXPECT_TRUE(Service().getIVP_IsAMTReady(u"PC01", &tls, OSignal()));
  EXPECT_TRUE(tls);
  EXPECT_TRUE(Service().getIVP_IsAMTReady(u"192.168.10.22", nullptr, OSignal()));
  tls = true;
  EXPECT_FALSE(Service().getIVP_IsAMTReady(u"NOSUCHHOST", &tls, OSignal()));
  EXPECT_FALSE(tls);

  IntelVPro::PowerState state = IntelVPro::PowerState_Standby;
  const retcode failed = Service().getIVP_PowerState(u"NOSUCHHOST", state, OSignal());
  EXPECT_FALSE(failed.IsSuccess());
  EXPECT_EQ(state, IntelVPro::PowerState_Standby);
  EXPECT_EQ(Utf8(Service().getIVP_WebPortalURL(u"NOSUCHHOST", OSignal())), "");

  // A cancelled request reads nothing and empties the caller's text first.
  OString image(u"earlier");
  OSignal aborted;
  aborted.Set();
  EXPECT_EQ(Service().getIVP_IsPowerMountedImageHost(u"PC01", image, aborted), HR(995));
  EXPECT_EQ(Utf8(image), "");
}

TEST_F(VProReachTest, APowerActionOnAUserOrAnEmptyHandleGives87AndLeavesAMTAlone) {
  const ONetworkObjectHandle pat = Open(u"PC01\\pat", ONetworkObjectHandle::kUser);
  ASSERT_TRUE(pat.HasBindString());
  const kes::amt::AmtRecord before = Amt(u"PC01");
  EXPECT_EQ(Service().execIVP_PowerOff(pat, OSignal()), HR(87));
  EXPECT_EQ(Service().execIVP_PowerRestartToImage(ONetworkObjectHandle(), nullptr, OSignal()), HR(87));
  const kes::amt::AmtRecord after = Amt(u"PC01");
  EXPECT_EQ(after.mountedImage, before.mountedImage);
  EXPECT_EQ(after.bootTarget, before.bootTarget);
  IntelVPro::PowerState state = IntelVPro::PowerState_Unknown;
  ASSERT_TRUE(CKesComputer::get_IVPro_PowerState(u"PC01", state).IsSuccess());
  EXPECT_EQ(state, IntelVPro::PowerState_On);
  ExpectKeys("execIVP_PowerRestartToImage", {{"_img", CoreObjects::DT_STRINGW}});
}

TEST_F(VProReachTest, ClearingTheStaleObjectsReturnsOnceKesBaseIsDone) {
  const std::size_t before = tap_.Count();
  const auto start = std::chrono::steady_clock::now();
  Service().execIVP_clearCacheStaleObjects();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::seconds(5)) << "a hang guard, ten times the call's own 500 ms timer";
  // Back before its timer, the caller was let go by the server half's result, its last step, so the half
  // had been entered. The dispatcher marks its leaving just after that result, and a busy machine may hold
  // the half past the timer: the leaving is awaited.
  const std::size_t entered = tap_.Count();
  if (elapsed < std::chrono::milliseconds(500)) {
    EXPECT_GT(entered, before);
  }
  EXPECT_TRUE(kes::testing::Await([&] { return tap_.Left() == tap_.Count(); }));
}

TEST_F(VProReachTest, PingAnswersForPC01AndNotForThePoweredOffPC02) {
  ClearFaults(u"PC02");
  kes::power::Power power;
  ASSERT_EQ(kes::power::Power::open(u"PC02", power), 0u);
  ASSERT_EQ(power.powerOff(u"test"), 0u);

  OString address(u"old");
  std::int32_t time = 77;
  EXPECT_FALSE(Service().getComputer_PingStatus(pc02_, address, &time, OSignal()));
  // KesBase names the address it asked, PC02's own.
  EXPECT_EQ(Utf8(address), "192.168.10.31");
  EXPECT_EQ(time, 0);
  EXPECT_FALSE(Service().execComputer_IsPingable(pc02_, false, 100, OSignal()));

  // Without a bind string nothing is sent.
  const std::size_t sent = tap_.Count();
  EXPECT_FALSE(Service().getComputer_PingStatus(ONetworkObjectHandle(), address, nullptr, OSignal()));
  EXPECT_EQ(Utf8(Service().get_NetworkFriendlyName(ONetworkObjectHandle(), true, OSignal())), "");
  EXPECT_EQ(tap_.Count(), sent);
}

TEST_F(VProReachTest, AReinstallJournalsTheRemovalAndTheInstall) {
  ASSERT_TRUE(Service().agentsInstallUpdate(pc01_, false, OSignal()).IsSuccess());
  const std::int64_t mark = JournalMark(u"PC01");
  ASSERT_TRUE(Service().agentsInstallUpdate(pc01_, true, OSignal()).IsSuccess());
  const auto entries = JournalSince(u"PC01", mark);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(Utf8(entries[0].op), "exec_UnInstallKesAgents");
  EXPECT_EQ(Utf8(entries[1].op), "exec_InstallKesAgents");

  // A removal that fails (nothing installed) does not decide a reinstall.
  ASSERT_TRUE(Service().agentsRemove(pc01_, OSignal()).IsSuccess());
  EXPECT_FALSE(Service().agentsRemove(pc01_, OSignal()).IsSuccess());
  EXPECT_TRUE(Service().agentsInstallUpdate(pc01_, true, OSignal()).IsSuccess());
}

TEST_F(VProReachTest, AgentInformationFromTheInventoryShowsTheCurrentVersion) {
  const NETOBJ_INFO node = Node(u"PC02");
  OKesAgentInfo stored;
  stored.SetIsInst(true);
  stored.SetvCurrent(u"1.00.00");
  ODataObjectList rows;
  rows.AddTail(stored);
  ASSERT_TRUE(Inventory().UpdateInventory(node, 5, rows, false).IsSuccess());

  OKesAgentInfo info;
  const OQryResult result = Service().getComputer_AgentsInfo(pc02_, info, OSignal());
  EXPECT_EQ(result.GetListRetcode(), HR(kOffline));
  EXPECT_TRUE(result.Succeeded());
  EXPECT_TRUE(info.GetIsInst());
  EXPECT_EQ(Utf8(info.GetvCurrent()), "8.05.04");
}

TEST_F(VProReachTest, AccountInformationInMode2FailsWith50AndLeavesTheRecord) {
  Service().SetQueryMode(2, false);
  OMacAccountInfo info;
  info.SetDescription(u"mine");
  const OQryResult result = Service().getComputer_AccountInfo(pc01_, info, OSignal());
  EXPECT_EQ(result.GetListRetcode(), HR(50));
  EXPECT_EQ(result.GetInventoryRetcode(), HR(50));
  EXPECT_FALSE(result.Succeeded());
  EXPECT_EQ(Utf8(info.GetDescription()), "mine");
}

TEST_F(VProReachTest, ChangingTheAutomaticLogonLeavesTheCachedAnswer) {
  OWAutoLoginInfo first;
  ASSERT_TRUE(Service().getComputer_AutoLoginInfo(pc01_, first, OSignal()).Succeeded());
  const bool was = first.GetAutoLogin();
  OWAutoLoginInfo change;
  change.SetAutoLogin(!was);
  change.SetAutoLoginUser(u"helpdesk");
  change.SetAutoLoginPwd(u"Help#2012");
  ASSERT_TRUE(Service().execComputer_SetAutoLoginInfo(pc01_, change, OSignal()).IsSuccess());

  OWAutoLoginInfo cached;
  ASSERT_TRUE(Service().getComputer_AutoLoginInfo(pc01_, cached, OSignal()).Succeeded());
  EXPECT_EQ(cached.GetAutoLogin(), was);
  cacheNow_ += 6;
  OWAutoLoginInfo fresh;
  ASSERT_TRUE(Service().getComputer_AutoLoginInfo(pc01_, fresh, OSignal()).Succeeded());
  EXPECT_EQ(fresh.GetAutoLogin(), !was);
}

class CredentialsTest : public OperationsTest {
 protected:
  void SetUp() override {
    OperationsTest::SetUp();
    ClearFaults(u"PC02");
  }
  void TearDown() override {
    KesCredentials::CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("PC02"));
    OperationsTest::TearDown();
  }
  retcode Act() {
    OWAutoLoginInfo off;
    off.SetAutoLogin(false);
    return Service().execComputer_SetAutoLoginInfo(pc02_, off, OSignal());
  }
};

TEST_F(CredentialsTest, PC02RefusesTheProcessAccountUntilOneOfItsAdministratorsIsRegistered) {
  // The process runs as a domain user who administers nothing.
  kes::testing::ScopedEnv user("KESTRAVA_USER", "KESTRAVA\\polsen");
  EXPECT_EQ(Act(), HR(0x80070005u));

  NetworkCom::OCredentials admin;
  admin.SetUid(u"PC02\\Administrator");
  admin.SetPwd(u"Admin#PC01");
  ASSERT_EQ(Service().credentialsRegister(pc02_, admin, false), retcode());
  EXPECT_TRUE(Act().IsSuccess());

  ASSERT_EQ(Service().credentialsRemove(pc02_), HR(0));
  EXPECT_EQ(Act(), HR(0x80070005u));
}

// Answers had under the computer's old credentials, refusals included, are not shown once its credentials
// changed, even within their five seconds: the computer is asked again. A refused change keeps them.
TEST_F(CredentialsTest, ChangingTheCredentialsForgetsTheComputersCachedAnswers) {
  const auto asked = [this] {
    ODataObjectList list;
    Service().getComputer_Services(pc02_, false, list, OSignal());
    return requests_.Count("getComputer_Services");
  };
  const std::size_t first = asked();
  ASSERT_EQ(asked(), first) << "the second answer comes from the cache";

  NetworkCom::OCredentials noUser;
  noUser.SetUid(u"PC02\\");
  ASSERT_FALSE(Service().credentialsRegister(pc02_, noUser, false).IsSuccess());
  EXPECT_EQ(asked(), first) << "a refused change forgets nothing";

  NetworkCom::OCredentials admin;
  admin.SetUid(u"PC02\\Administrator");
  admin.SetPwd(u"Admin#PC01");
  ASSERT_EQ(Service().credentialsRegister(pc02_, admin, false), retcode());
  EXPECT_EQ(asked(), first + 1);
  ASSERT_EQ(Service().credentialsRemove(pc02_), HR(0));
  EXPECT_EQ(asked(), first + 2);
  EXPECT_EQ(asked(), first + 2);
}

// An answer already being fetched when the credentials change was got under the old ones: it is not kept.
TEST_F(CredentialsTest, AnAnswerInFlightWhenTheCredentialsChangeIsNotKept) {
  const auto ask = [this] {
    ODataObjectList list;
    Service().getComputer_Services(pc02_, false, list, OSignal());
  };
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  tap_.SetHold([&](const std::string& name, bool entering) {
    if (entering && name == "getComputer_Services") {
      entered.set_value();
      released.wait();
    }
  });
  std::thread query(ask);
  const bool held = entered.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  retcode registered(DWORD{ERROR_GEN_FAILURE});
  if (held) {
    NetworkCom::OCredentials admin;
    admin.SetUid(u"PC02\\Administrator");
    admin.SetPwd(u"Admin#PC01");
    registered = Service().credentialsRegister(pc02_, admin, false);
  }
  release.set_value();
  query.join();
  tap_.SetHold(nullptr);
  ASSERT_TRUE(held) << "the query never reached the computer (a hang guard)";
  // The dispatcher marks a request's leaving just after letting its caller go.
  ASSERT_TRUE(kes::testing::Await([&] { return tap_.Left() == tap_.Count(); }));
  ASSERT_EQ(registered, retcode());

  const std::size_t asked = requests_.Count("getComputer_Services");
  ask();
  EXPECT_EQ(requests_.Count("getComputer_Services"), asked + 1) << "the answer in flight was kept";
  ask();
  EXPECT_EQ(requests_.Count("getComputer_Services"), asked + 1) << "the answer fetched afterwards is kept";
}

TEST_F(CredentialsTest, RefusedCredentialsAndUserHandlesAreReported) {
  NetworkCom::OCredentials noUser;
  noUser.SetUid(u"PC02\\");
  EXPECT_EQ(Service().credentialsRegister(pc02_, noUser, false), HR(0x80004005u));
  const ONetworkObjectHandle pat = Open(u"PC01\\pat", ONetworkObjectHandle::kUser);
  NetworkCom::OCredentials admin;
  admin.SetUid(u"Administrator");
  EXPECT_EQ(Service().credentialsRegister(pat, admin, false), HR(13));
  EXPECT_TRUE(KesCredentials::CKesAlternateCredentials::GetCredentials().empty());

  // Without a backslash the whole text is the user.
  ASSERT_EQ(Service().credentialsRegister(pc02_, admin, false), retcode());
  const auto all = KesCredentials::CKesAlternateCredentials::GetCredentials();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].csUser.toStdString(), "Administrator");
  EXPECT_TRUE(all[0].csDomain.isEmpty());
}

TEST_F(OperationsTest, DisablingCachingBypassesTheCacheUntilEnabledAgain) {
  ODataObjectList shares;
  ASSERT_TRUE(Service().getComputer_Shares(pc01_, shares, OSignal()).Succeeded());
  const std::size_t first = requests_.Count("getComputer_Shares");
  Service().disableNetworkObjectCaching(pc01_, true);
  ASSERT_TRUE(Service().getComputer_Shares(pc01_, shares, OSignal()).Succeeded());
  ASSERT_TRUE(Service().getComputer_Shares(pc01_, shares, OSignal()).Succeeded());
  EXPECT_EQ(requests_.Count("getComputer_Shares"), first + 2);
  ExpectKeys("disableNetworkObjectCaching", {{"_oh", CoreObjects::DT_OBJECT}, {"_ds", CoreObjects::DT_BOOL}});

  // Enabled again, the cache answers once more.
  Service().disableNetworkObjectCaching(pc01_, false);
  ASSERT_TRUE(Service().getComputer_Shares(pc01_, shares, OSignal()).Succeeded());
  EXPECT_EQ(requests_.Count("getComputer_Shares"), first + 2);
}

TEST_F(OperationsTest, ResetDropsCachedItemsEvenWhenNothingBinds) {
  ODataObjectList shares;
  ASSERT_TRUE(Service().getComputer_Shares(pc01_, shares, OSignal()).Succeeded());
  ONetworkObjectHandle unbound;
  unbound.SetBindString(pc01_.GetBindString().GetWString());
  unbound.SetType(ONetworkObjectHandle::kComputer);
  Service().closeNetworkObjectHandle(pc01_);
  const std::size_t before = requests_.Count("getComputer_Shares");
  Service().resetNetworkObjectCachedInfo(unbound);
  ASSERT_TRUE(Service().getComputer_Shares(unbound, shares, OSignal()).Succeeded());
  EXPECT_EQ(requests_.Count("getComputer_Shares"), before + 1);
  EXPECT_EQ(requests_.Count("resetNetworkObjectCachedInfo"), 1u);
}

TEST_F(OperationsTest, HandleSettingsReachTheBoundObjectsSwitches) {
  Service().disableUIGeneration(pc01_, true);
  Service().disableNetworkObjectCaching(pc01_, true);
  CKesObjectState* state = Service().Objects().FindObjectState(pc01_);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->Computer()->m_NoUIPair[0].load(), 1);
  EXPECT_EQ(state->Computer()->m_NoUIPair[1].load(), 1);
  EXPECT_EQ(state->object->m_CachingPair[0].load(), 0);
  EXPECT_EQ(state->object->m_CachingPair[1].load(), 0);

  // A user's caching switches follow; the UI switches are a computer's only.
  const ONetworkObjectHandle pat = Open(u"PC01\\pat", ONetworkObjectHandle::kUser);
  Service().disableNetworkObjectCaching(pat, true);
  Service().disableUIGeneration(pat, true);
  CKesObjectState* user = Service().Objects().FindObjectState(pat);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->object->m_CachingPair[0].load(), 0);
  EXPECT_EQ(user->Computer(), nullptr);
}

}  // namespace
}  // namespace Services::KCoS::Operator::testing
