// What an agent tool says when it cannot work on a computer: no address known, nobody listening, a logon
// without credentials, a connection that broke off; each in words with its target and account.
#include "outside/kescmn/agenttool.h"

#include "agent/protocol/tests/scripted_agent.h"

#include "outside/kescmn/tests/agenttool_fixture.h"

namespace {

class AgentToolLinkTest : public kes::testing::AgentToolTest {};

TEST_F(AgentToolLinkTest, EachFailureSaysWhatWentWrongInWords) {
  // A computer of the network nobody recorded an address for.
  {
    Kescmn::AgentToolLink link(Target(u"WS02"));
    const HRESULT code = link.EnsureConnected();
    ASSERT_NE(code, 0);
    EXPECT_EQ(link.ErrorText(code), "WS02: no address known: start its agent or add it to the network's addresses");
  }
  // An address where no agent listens.
  {
    Kescmn::AgentToolTarget target;
    target.host = "127.0.0.1";
    target.port = kes::agent::testing::FreePort();
    Kescmn::AgentToolLink link(target);
    const HRESULT code = link.EnsureConnected();
    ASSERT_NE(code, 0);
    EXPECT_EQ(link.ErrorText(code),
              QStringLiteral("127.0.0.1:%1: no agent answers there: start the computer's agent").arg(target.port));
  }
  // An agent reached with an NTLM user file that holds no password for this process's account.
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const std::filesystem::path empty = root_ / "no-users";
  std::ofstream(empty).close();
  {
    const kes::testing::ScopedEnv users("NTLM_USER_FILE", empty.string());
    Kescmn::AgentToolLink link(Target(u"PC01"));
    const HRESULT code = link.EnsureConnected();
    ASSERT_NE(code, 0);
    const QString text = link.ErrorText(code);
    EXPECT_TRUE(text.startsWith(QStringLiteral("logon to PC01 (127.0.0.1:%1) failed").arg(harness_->Port(u"PC01"))))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral(": no credentials for "))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral(": its password is missing from the NTLM user file"))) << text.toStdString();
  }
  // An account the user file lists no password for logs on as itself or not at all, never as the file's
  // first account.
  {
    const kes::testing::ScopedEnv user("KESTRAVA_USER", "nobody");
    Kescmn::AgentToolLink link(Target(u"PC01"));
    const HRESULT code = link.EnsureConnected();
    EXPECT_EQ(code, static_cast<HRESULT>(0x8009030Eu));
    EXPECT_TRUE(link.ErrorText(code).contains(QStringLiteral("\\nobody: its password is missing")))
        << link.ErrorText(code).toStdString();
  }
  // A connection that breaks off under a request.
  UseAccount(u"PC01", kes::agent::testing::Account::Administrator);
  Kescmn::AgentToolLink link(Target(u"PC01"));
  ASSERT_EQ(link.EnsureConnected(), 0);
  ASSERT_EQ(harness_->Stop(u"PC01"), 0u);
  kes::agent::KesCSFrame request, answer;
  request.ID = 3;
  const HRESULT lost = link.Call(request, answer);
  ASSERT_NE(lost, 0);
  EXPECT_TRUE(link.ErrorText(lost).startsWith("the connection to the agent was lost")) << link.ErrorText(lost).toStdString();
}

// The alternate credential of the computer a tool works on counts however its host is written: the
// computer's own by the address and port its agent is listed at, and one for its workgroup alone by its
// name or that address. The process's own account cannot log on here.
TEST_F(AgentToolLinkTest, TheComputersCredentialCountsHoweverItsHostIsWritten) {
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  const kes::testing::ScopedEnv user("KESTRAVA_USER", "nobody");
  Kescmn::AgentToolTarget byAddress;
  byAddress.host = QStringLiteral("127.0.0.1");
  byAddress.port = harness_->Port(u"PC01");
  UseAccount(u"PC01", kes::agent::testing::Account::Administrator);
  EXPECT_EQ(Kescmn::AgentToolLink(byAddress).EnsureConnected(), 0);
  KesCredentials::CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("PC01"));
  UseAccountAt(QStringLiteral("WORKGROUP"), u"PC01", kes::agent::testing::Account::Administrator);
  for (const Kescmn::AgentToolTarget& target : {Target(u"PC01"), byAddress}) {
    SCOPED_TRACE(target.host.toStdString());
    EXPECT_EQ(Kescmn::AgentToolLink(target).EnsureConnected(), 0);
  }
}

// A fake agent that goes wrong at any step of the logon is sent nothing, a request that carries a
// password least of all: the call fails and the link is left unconnected and not secret.
TEST_F(AgentToolLinkTest, NoWrongStepOfTheLogonPassesForAnAgent) {
  UseAccountAt(QStringLiteral("127.0.0.1"), u"PC01", kes::agent::testing::Account::Administrator);
  const auto at = [](std::uint16_t port) {
    Kescmn::AgentToolTarget target;
    target.host = QStringLiteral("127.0.0.1");
    target.port = port;
    return target;
  };
  kes::agent::KesCSFrame request, answer;
  request.ID = 40;
  request.AddDataString(u"helpdesk", u"password");
  {
    // The fake's own logon passes, and the request goes.
    kes::agent::testing::ScriptedAgent honest(kes::agent::testing::LogonStep::kAfterKeyExchange,
                                              kes::agent::testing::LogonFault::kNone);
    Kescmn::AgentToolLink link(at(honest.Port()));
    EXPECT_EQ(link.Call(request, answer, true), 0);
    EXPECT_TRUE(link.Secret());
    link.Disconnect();
    EXPECT_EQ(honest.Requests(), 1);
  }
  for (const kes::agent::testing::WrongLogon& row : kes::agent::testing::WrongLogons()) {
    SCOPED_TRACE(row.name);
    kes::agent::testing::ScriptedAgent fake(row.step, row.fault, {u"PC01\\Administrator", u"Admin#PC01"});
    ASSERT_TRUE(fake.Ready());
    Kescmn::AgentToolLink link(at(fake.Port()));
    EXPECT_TRUE(FAILED(link.Call(request, answer, true)));
    EXPECT_FALSE(link.IsConnected());
    EXPECT_FALSE(link.Secret());
    link.Disconnect();
    EXPECT_TRUE(fake.WaitEnded(1));
    EXPECT_EQ(fake.Requests(), 0);
    EXPECT_EQ(fake.Outwaited(), 0);
  }
}

}  // namespace
