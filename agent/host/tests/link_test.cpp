// The protected link against a real agent and real NTLM logons, through a relay in the test that records
// what crosses it, rewrites the initial header, or, once the logon is done, changes, drops or replays one
// frame of a direction.
#include <gtest/gtest.h>

#include <string>

#include "agent/host/testing/agent_harness.h"
#include "agent/host/testing/harness_test.h"
#include "agent/protocol/bytes.h"
#include "agent/protocol/client.h"
#include "agent/protocol/frame.h"
#include "agent/protocol/server.h"
#include "agent/protocol/tests/link_relay.h"

using namespace kes::agent;
using namespace kes::agent::testing;

namespace {

using Action = LinkRelay::Action;
using Direction = LinkRelay::Direction;
constexpr auto kToAgent = LinkRelay::kToAgent;
constexpr auto kToClient = LinkRelay::kToClient;

constexpr char16_t kPassword[] = u"Pa55-for-a-run-as-Xq7!";

// A request that carries an alternate account and its password, as a run-as request does.
KesCSFrame PasswordRequest() {
  KesCSFrame frame;
  frame.ID = 64;
  frame.AddDataUInt(0);
  frame.AddDataString(u"");
  frame.AddDataString(u"PC01\\pat", u"credu");
  frame.AddDataString(kPassword, u"credp");
  return frame;
}

bool Holds(const std::string& recorded, std::u16string_view text) { return LinkRelay::Holds(recorded, text); }

class LinkTest : public AgentHarnessTest {
 protected:
  void SetUp() override {
    AgentHarnessTest::SetUp();
    ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  }
  HRESULT Connect(AgentClient& client, LinkRelay& relay, AgentCipher cipher) {
    client.SetTimeout(20000);
    return client.Connect(u"127.0.0.1", relay.Port(), cipher, LogonFor(u"PC01", Account::Administrator));
  }
};

const char* Name(AgentCipher cipher) {
  switch (cipher) {
    case AgentCipher::kBest: return "best";
    case AgentCipher::kNone: return "none";
    case AgentCipher::kRc4: return "rc4";
    case AgentCipher::kAes: return "aes";
    case AgentCipher::kBuiltin: return "builtin";
  }
  return "?";
}

}  // namespace

// A relay that strips the cipher (the agent is asked for none, the client told none was chosen) gets
// nothing secret: a client that asked for one cipher takes no other answer, and one that asked for the
// best does not log on as a named account over a link in clear. Nothing past the header reaches the
// agent, and a run-as password never crosses.
TEST_F(LinkTest, ARelayThatStripsTheCipherGetsNoLogonAndNoPassword) {
  const struct Case {
    AgentCipher cipher;
    HRESULT refusal;
  } cases[] = {
      {AgentCipher::kAes, kCipherRefused},
      {AgentCipher::kRc4, kCipherRefused},
      {AgentCipher::kBest, kLinkNotSecret},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.cipher));
    LinkRelay relay(harness_->Port(u"PC01"));
    relay.StripCipher();
    AgentClient client;
    const HRESULT connected = Connect(client, relay, c.cipher);
    if (connected == 0) {
      // What a client that went on would give the relay.
      KesCSFrame request = PasswordRequest(), answer;
      client.Call(request, answer);
      client.Close();
    }
    EXPECT_EQ(connected, c.refusal);
    EXPECT_FALSE(client.IsConnected());
    ASSERT_TRUE(relay.Ended(kToAgent)) << "the client ended the connection";
    const std::string sent = relay.Recorded(kToAgent);
    EXPECT_EQ(sent.size(), 8u) << "nothing but the header reached the agent";
    EXPECT_FALSE(Holds(sent, kPassword));
  }
}

// Against an agent that cannot set up a cipher, the best falls back as before, through the built-in key to
// no encryption, and the link works for a client that accepts it in clear; a client that does not accept
// that never logs on over it as a named account.
TEST_F(LinkTest, TheBestFallsBackToNoneWithAnAgentWithoutCipherButNoNamedLogonGoesOnIt) {
  {
    LinkRelay relay(harness_->Port(u"PC01"));
    relay.AnswerAsAgentWithoutCipher();
    AgentClient client;
    EXPECT_EQ(Connect(client, relay, AgentCipher::kBest), kLinkNotSecret);
    ASSERT_TRUE(relay.Ended(kToAgent));
    // The best, the built-in key, then none: three headers and nothing else.
    EXPECT_EQ(relay.Connections(), 3);
    EXPECT_EQ(relay.Recorded(kToAgent).size(), 24u);
  }
  LinkRelay relay(harness_->Port(u"PC01"));
  relay.AnswerAsAgentWithoutCipher();
  AgentClient client;
  client.AcceptClearLink(true);
  ASSERT_EQ(Connect(client, relay, AgentCipher::kBest), 0);
  EXPECT_FALSE(client.Secret());
  EXPECT_EQ(client.MaySendSecrets(), 0);
  EXPECT_EQ(client.KeepAlive(), 0u);
  client.AcceptClearLink(false);
  EXPECT_EQ(client.MaySendSecrets(), kLinkNotSecret);
  client.Close();
}

// Ends that go on after a relay rewrote the header, even in ways the negotiation cannot see (a client
// that accepts a clear link, an encryption word any non-zero value of which asks for it), hold different
// keys: the first protected frame fails with SEC_E_MESSAGE_ALTERED and the agent ends the connection.
TEST_F(LinkTest, ARewrittenHeaderFailsTheFirstProtectedFrame) {
  for (const UnseenRewrite& rewrite : UnseenHeaderRewrites()) {
    SCOPED_TRACE(rewrite.name);
    LinkRelay relay(harness_->Port(u"PC01"));
    rewrite.apply(relay);
    AgentClient client;
    client.AcceptClearLink(true);
    const HRESULT connected = Connect(client, relay, rewrite.cipher);
    if (connected == 0) client.KeepAlive();
    EXPECT_EQ(connected, SEC_E_MESSAGE_ALTERED);
    EXPECT_TRUE(relay.Ended(kToClient)) << "the agent ended the connection";
  }
  // Without a relay that rewrites, every cipher a client may ask for still works.
  for (AgentCipher cipher : {AgentCipher::kBest, AgentCipher::kAes, AgentCipher::kRc4, AgentCipher::kBuiltin,
                             AgentCipher::kNone}) {
    SCOPED_TRACE(Name(cipher));
    AgentClient client;
    ASSERT_EQ(harness_->Connect(client, u"PC01", Account::Administrator, cipher), 0);
    EXPECT_EQ(client.Secret(), cipher != AgentCipher::kNone);
    EXPECT_EQ(client.MaySendSecrets(), 0);
    EXPECT_EQ(client.KeepAlive(), 0u);
  }
}

// A recorded connection gives away nothing of a request that carries a password, though the client
// asked for the previous generation's built-in key or any cipher; only a link that asked for no
// encryption carries it readably, and says so. Nor anything of an administrator's logon, whatever the
// cipher: read with the program, which holds the older cipher's built-in key, the recording shows the
// key exchange's shares and neither the agent's NTLM challenge nor the client's answer.
TEST_F(LinkTest, RecordingHoldsNoPlaintextOfAPasswordNorOfTheLogon) {
  for (AgentCipher cipher : {AgentCipher::kBest, AgentCipher::kAes, AgentCipher::kRc4, AgentCipher::kBuiltin,
                             AgentCipher::kNone}) {
    SCOPED_TRACE(Name(cipher));
    LinkRelay relay(harness_->Port(u"PC01"));
    AgentClient client;
    ASSERT_EQ(Connect(client, relay, cipher), 0);
    const bool secret = cipher != AgentCipher::kNone;
    EXPECT_EQ(client.Secret(), secret);
    EXPECT_TRUE(client.LogonHidden());
    EXPECT_NE(client.LinkText().find(u"ephemeral key exchange"), std::u16string::npos);
    KesCSFrame request = PasswordRequest(), answer;
    ASSERT_EQ(client.SendFrame(request, false), 0u);
    ASSERT_EQ(client.ReadFrame(answer), 0u);
    EXPECT_EQ(answer.ID, 64);
    client.Close();
    ASSERT_TRUE(relay.Ended(kToAgent));
    const std::string sent = relay.Recorded(kToAgent);
    EXPECT_EQ(Holds(sent, kPassword), !secret);
    EXPECT_EQ(Holds(sent, u"credp"), !secret);
    const RecordedLogon logon = ReadTheLogon(sent, relay.Recorded(kToClient));
    EXPECT_TRUE(logon.keyShares) << "the recorder reads what the program reads";
    EXPECT_FALSE(logon.challenge);
    EXPECT_FALSE(logon.answer);
  }
}

// An agent that does not offer the key exchange (a relay took the offer out of the header) would take the
// logon under the program's own key. A client that asked for a cipher gives it no logon: the header and
// the client giving up are all it gets. One that accepts a clear link gives the recorder the challenge
// and the answer (the header's rewrite then fails the first protected frame).
TEST_F(LinkTest, WithoutTheKeyExchangeNoLogonGoesUnlessAClearLinkIsAccepted) {
  for (AgentCipher cipher : {AgentCipher::kAes, AgentCipher::kBest, AgentCipher::kRc4, AgentCipher::kBuiltin}) {
    SCOPED_TRACE(Name(cipher));
    LinkRelay relay(harness_->Port(u"PC01"));
    relay.WithholdKeyExchange();
    AgentClient client;
    EXPECT_EQ(Connect(client, relay, cipher), kLinkNotSecret);
    ASSERT_TRUE(relay.Ended(kToAgent));
    const std::string answered = relay.Recorded(kToClient);
    ASSERT_GE(answered.size(), 8u);
    const auto sent =
        ReadWithTheProgram(relay.Recorded(kToAgent), LoadU32(reinterpret_cast<const std::uint8_t*>(answered.data()) + 4));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::string(sent[0].begin(), sent[0].end()), kSspiFailed);
  }
  LinkRelay relay(harness_->Port(u"PC01"));
  relay.WithholdKeyExchange();
  AgentClient client;
  client.AcceptClearLink(true);
  EXPECT_EQ(Connect(client, relay, AgentCipher::kAes), SEC_E_MESSAGE_ALTERED);
  ASSERT_TRUE(relay.Ended(kToClient));
  const RecordedLogon logon = ReadTheLogon(relay.Recorded(kToAgent), relay.Recorded(kToClient));
  EXPECT_TRUE(logon.challenge);
  EXPECT_TRUE(logon.answer);
}

// After the logon, a frame changed, dropped or replayed on the way, in either direction, ends the
// connection on both ends, and the client's call fails with an error it can show.
TEST_F(LinkTest, TamperedFramesEndTheConnectionOnBothSides) {
  struct Case {
    const char* name;
    Direction direction;
    Action action;
    int callsBeforeFailure;  // calls that still get their answer after the tampering
    DWORD clientError;       // 0: any failure
  };
  const Case cases[] = {
      {"request changed", kToAgent, Action::kChange, 0, 0},
      {"answer changed", kToClient, Action::kChange, 0, kLinkFrameAltered},
      {"request dropped", kToAgent, Action::kDrop, 0, 0},
      {"answer replayed", kToClient, Action::kReplay, 1, kLinkFrameAltered},
      {"request replayed", kToAgent, Action::kReplay, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (AgentCipher cipher : {AgentCipher::kAes, AgentCipher::kNone}) {
      SCOPED_TRACE(cipher == AgentCipher::kAes ? "secret" : "signed only");
      LinkRelay relay(harness_->Port(u"PC01"));
      AgentClient client;
      ASSERT_EQ(Connect(client, relay, cipher), 0);
      ASSERT_EQ(client.KeepAlive(), 0u);
      relay.Arm(c.direction, c.action);
      DWORD error = 0;
      int answered = 0;
      for (int call = 0; call < 3 && error == 0; ++call) {
        if (c.action == Action::kDrop) {
          // The dropped request is found by the next one.
          KesCSFrame first = PasswordRequest(), second = PasswordRequest(), answer;
          error = client.SendFrame(first);
          if (!error) error = client.SendFrame(second);
          if (!error) error = client.ReadFrame(answer);
        } else {
          KesCSFrame request = PasswordRequest(), answer;
          error = client.Call(request, answer);
        }
        if (!error) ++answered;
      }
      EXPECT_NE(error, 0u);
      if (c.clientError) {
        EXPECT_EQ(error, c.clientError);
      }
      EXPECT_EQ(answered, c.callsBeforeFailure);
      EXPECT_TRUE(relay.Ended(kToClient)) << "the agent ended the connection";
      client.Disconnect();
      EXPECT_TRUE(relay.Ended(kToAgent)) << "the client ended the connection";
    }
  }
  // The agent itself is still there for everyone else.
  AgentClient other;
  ASSERT_EQ(harness_->Connect(other, u"PC01", Account::Administrator, AgentCipher::kAes), 0);
  EXPECT_EQ(other.KeepAlive(), 0u);
}
