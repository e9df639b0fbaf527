// The common path every action row runs, with rows of the test's own: the checks before the body, the
// account it acts as, and the one journal entry of a success.
#include <gtest/gtest.h>

#include "collectors/environment.h"
#include "outside/kesbase/objects/tests/actions_fixture.h"
#include "platform/accounts/token.h"
#include "platform/network/adapters.h"

namespace kes::testing {
namespace {

using kescomputer::ComputerMember;
using kescomputer::MemberKind;
namespace op = Services::KCoS::Operator;

constexpr ComputerMember kNeedsOn = {"exec_TestChange", 'B', MemberKind::Action, false, true, false, ""};
constexpr ComputerMember kAnyPower = {"exec_TestWake", 'I', MemberKind::Action, false, false, false, ""};

// The path is protected: the actions call it with their rows.
class TestComputer : public CKesComputer {
 public:
  using CKesComputer::ActionBody;
  using CKesComputer::ActionScope;
  using CKesComputer::RunAction;
};

op::OEnvVariable Variable(const char16_t* name, const char16_t* value) {
  op::OEnvVariable v;
  v.SetName(name);
  v.SetValue(value);
  return v;
}

std::u16string SystemVariable(const char16_t* computer, const char16_t* name) {
  CoreObjects::ODataObjectList list;
  EXPECT_EQ(collectors::ListEnvironmentVariables(ActionsTest::Root(computer), false, {}, list), 0u);
  for (int pos = list.GetHeadPosition(); pos != 0;) {
    const op::OEnvVariable v(list.GetNext(pos));
    if (v.GetName().GetWString() == name) return v.GetValue().GetWString();
  }
  return u"(none)";
}

class CommonPathTest : public ActionsTest {
 protected:
  // A body that makes two store changes on the computer and counts its runs.
  TestComputer::ActionBody TwoChanges(const char16_t* computer, int& runs) {
    return [computer, &runs](TestComputer::ActionScope& scope) -> HRESULT {
      ++runs;
      EXPECT_NE(scope.link, nullptr);
      const machine::Machine m = Root(computer);
      if (const DWORD err = collectors::SetSystemEnvVariable(m, Variable(u"KES_A", u"1")))
        return HRESULT_FROM_WIN32(err);
      return HRESULT_FROM_WIN32(collectors::SetSystemEnvVariable(m, Variable(u"KES_B", u"2")));
    };
  }
};

TEST_F(CommonPathTest, ASuccessIsJournalledOnceOnTheTargetAsTheEffectiveAccount) {
  TestComputer pc01;
  ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
  const std::int64_t before = LastSeq(u"PC01");
  int runs = 0;
  EXPECT_EQ(pc01.RunAction(kNeedsOn, {{u"name", u"KES_A"}, {u"password", u"Secret#1"}}, TwoChanges(u"PC01", runs)),
            S_OK);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(SystemVariable(u"PC01", u"KES_A"), u"1");
  EXPECT_EQ(SystemVariable(u"PC01", u"KES_B"), u"2");
  const auto entries = EntriesAfter(u"PC01", before);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].facility, u"computer");
  EXPECT_EQ(entries[0].op, u"exec_TestChange");
  EXPECT_EQ(entries[0].args, uR"({"name":"KES_A","password":"********"})");
  EXPECT_EQ(entries[0].result, 0u);
  EXPECT_EQ(entries[0].actor, accounts::processToken()->user().text());
  EXPECT_TRUE(pc01.GetLastErrorString().isEmpty());
}

TEST_F(CommonPathTest, RefusedActionsRunNothingAndJournalNothing) {
  struct Case {
    const char* label;
    const char16_t* computer;  // null: unbound
    const ComputerMember& row;
    bool nonAdministrator;
    bool badPassword;
    HRESULT hr;
  } cases[] = {
      {"unbound", nullptr, kNeedsOn, false, false, E_HANDLE},
      {"target off", u"WS02", kNeedsOn, false, false, kesobjects::kUnknownComputer},
      {"not an administrator", u"PC01", kNeedsOn, true, false, static_cast<HRESULT>(0x80070005u)},
      {"not an administrator, target need not be on", u"PC01", kAnyPower, true, false,
       static_cast<HRESULT>(0x80070005u)},
      {"a registered credential with a bad password", u"PC01", kNeedsOn, false, true,
       static_cast<HRESULT>(0x8007052Eu)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestComputer computer;
    if (c.computer) {
      ASSERT_EQ(computer.BindResolve(c.computer), S_OK);
    }
    if (c.nonAdministrator) ActAsPat(computer);
    if (c.badPassword) {
      KesCredentials::KESCRED_REALM realm;
      ASSERT_EQ(computer.get_CredentialsRealm(realm), S_OK);
      KesCredentials::KESCREDENTIALS credential;
      credential.csUser = QStringLiteral("pat");
      credential.csPassword = QStringLiteral("not the password");
      ASSERT_EQ(KesCredentials::CKesAlternateCredentials::AddCredential(realm, credential, 0), S_OK);
    }
    const char16_t* root = c.computer ? c.computer : u"PC01";
    const std::int64_t before = LastSeq(root);
    int runs = 0;
    EXPECT_EQ(computer.RunAction(c.row, {}, TwoChanges(root, runs)), c.hr);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(SystemVariable(root, u"KES_A"), u"(none)");
    // A wrong password's one trace is its count toward the account's lock-out.
    for (const auto& change : ChangesAfter(root, before))
      EXPECT_TRUE(c.badPassword && change.facility == u"accounts" && change.op == u"badPassword");
    EXPECT_FALSE(computer.GetLastErrorString().isEmpty());
    KesCredentials::CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("PC01"));
  }
}

TEST_F(CommonPathTest, ARowThatNeedsNoPowerActsOnATargetThatIsOff) {
  TestComputer ws02;
  ASSERT_EQ(ws02.BindResolve(u"WS02"), S_OK);
  const std::int64_t before = LastSeq(u"WS02");
  int runs = 0;
  EXPECT_EQ(ws02.RunAction(kAnyPower, {}, TwoChanges(u"WS02", runs)), S_OK);
  EXPECT_EQ(runs, 1);
  const auto entries = EntriesAfter(u"WS02", before);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].op, u"exec_TestWake");
}

TEST_F(CommonPathTest, AFailedBodyIsNotJournalledAndGivesItsText) {
  TestComputer pc01;
  ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
  const std::int64_t before = LastSeq(u"PC01");
  EXPECT_EQ(pc01.RunAction(kNeedsOn, {},
                           [](TestComputer::ActionScope& scope) {
                             scope.errorText = QStringLiteral("the package could not be found");
                             return static_cast<HRESULT>(0x8007065Bu);
                           }),
            static_cast<HRESULT>(0x8007065Bu));
  EXPECT_EQ(pc01.GetLastErrorString(), QStringLiteral("the package could not be found"));
  EXPECT_TRUE(EntriesAfter(u"PC01", before).empty());
  // Without a text of its own, the code's.
  EXPECT_EQ(pc01.RunAction(kNeedsOn, {}, [](TestComputer::ActionScope&) { return E_INVALIDARG; }), E_INVALIDARG);
  EXPECT_FALSE(pc01.GetLastErrorString().isEmpty());
}

TEST_F(CommonPathTest, AnActionDropsTheIdentityCache) {
  TestComputer pc01;
  ASSERT_EQ(pc01.BindResolve(u"PC01"), S_OK);
  QString address;
  ASSERT_EQ(pc01.get_IPAddress(address), S_OK);
  network::Adapters adapters;
  ASSERT_EQ(network::Adapters::open(u"PC01", adapters), 0u);
  std::vector<network::Adapter> list;
  ASSERT_EQ(adapters.list(list), 0u);
  network::Adapter adapter = list.front();
  adapter.addresses = {{u"192.168.10.99", u"255.255.255.0"}};
  ASSERT_EQ(adapters.configure(adapter), 0u);
  ASSERT_EQ(pc01.get_IPAddress(address), S_OK);
  EXPECT_EQ(address, QStringLiteral("192.168.10.21"));  // cached
  EXPECT_EQ(pc01.RunAction(kNeedsOn, {}, [](TestComputer::ActionScope&) { return E_FAIL; }), E_FAIL);
  ASSERT_EQ(pc01.get_IPAddress(address), S_OK);
  EXPECT_EQ(address, QStringLiteral("192.168.10.99"));
}

}  // namespace
}  // namespace kes::testing
