#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "agent/protocol/bytes.h"
#include "agent/protocol/client.h"
#include "agent/protocol/server.h"
#include "echo_server.h"
#include "link_relay.h"
#include "platform/accounts/accounts.h"
#include "platform/accounts/token.h"
#include "platform/fs/ntlmusers.h"
#include "platform/machine/machine.h"
#include "platform/testing/process.h"
#include "platform/text/utf.h"
#include "served_network.h"

using namespace kes::agent;
using namespace kes::agent::testing;
using kes::testing::Spawned;
namespace Sspi = NetworkCom::Sspi;

// gss-ntlmssp keeps a few bytes of every credential and digest it makes; they are its, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\n"; }

namespace {

class AuthTest : public ServedNetworkTest {
 protected:
  // Connects to an echo server and asks once; the answer's items by name.
  struct Echo {
    HRESULT connected = -1;
    std::u16string package, user, sid, admin;
  };
  Echo Ask(EchoServer& server, const AgentLogon& logon, AgentCipher cipher = AgentCipher::kBest) {
    Echo echo;
    AgentClient client;
    echo.connected = client.Connect(u"127.0.0.1", server.Port(), cipher, logon);
    echo.package = client.Package();
    if (echo.connected != 0) return echo;
    KesCSFrame request, answer;
    request.ID = 40;
    request.AddDataString(u"1", u"x");
    EXPECT_EQ(client.Call(request, answer), 0u);
    EXPECT_EQ(answer.GetDataStringByName(u"x"), u"1");
    echo.user = answer.GetDataStringByName(u"user");
    echo.sid = answer.GetDataStringByName(u"sid");
    echo.admin = answer.GetDataStringByName(u"admin");
    EXPECT_EQ(client.KeepAlive(), 0u);
    EXPECT_EQ(client.Close(), 0u);
    return echo;
  }
  // An administrator's logon through a relay to the server: the first protected frame fails on both
  // ends (the client's connect and the server's handshake end with SEC_E_MESSAGE_ALTERED) and the
  // server serves nothing.
  static void ExpectTheFirstProtectedFrameFails(AgentClient& client, EchoServer& server, std::uint16_t relayPort,
                                                AgentCipher cipher) {
    client.SetTimeout(20000);
    EXPECT_EQ(client.Connect(u"127.0.0.1", relayPort, cipher, {u"PC01\\Administrator", u"Admin#PC01"}),
              SEC_E_MESSAGE_ALTERED);
    ASSERT_TRUE(server.WaitIdle(1, std::chrono::seconds(20)));
    ASSERT_EQ(server.Outcomes().size(), 1u);
    EXPECT_EQ(server.Outcomes()[0].result, SEC_E_MESSAGE_ALTERED);
    EXPECT_TRUE(server.Closes().empty()) << "nothing was served";
  }
};

}  // namespace

TEST_F(AuthTest, LocalAdministratorIsServedWithItsTokenOverEveryCipher) {
  Serve("PC01");
  EchoServer server;
  ASSERT_TRUE(server.Start());
  for (AgentCipher cipher : {AgentCipher::kBest, AgentCipher::kAes, AgentCipher::kRc4, AgentCipher::kBuiltin,
                             AgentCipher::kNone}) {
    Echo echo = Ask(server, {u"PC01\\Administrator", u"Admin#PC01"}, cipher);
    ASSERT_EQ(echo.connected, 0);
    EXPECT_EQ(echo.package, u"Negotiate");
    EXPECT_EQ(echo.user, u"PC01\\Administrator");
    EXPECT_TRUE(echo.sid.starts_with(u"S-1-5-21-") && echo.sid.ends_with(u"-500")) << CoreObjects::WStringToString(echo.sid);
    EXPECT_EQ(echo.admin, u"1");
  }
}

TEST_F(AuthTest, DomainUserIsServedOnTheMemberServer) {
  Serve("SRV01");
  EchoServer server;
  ASSERT_TRUE(server.Start());
  Echo echo = Ask(server, {u"KESTRAVA\\anna", u"Anna#2011"});
  ASSERT_EQ(echo.connected, 0);
  EXPECT_EQ(echo.user, u"KESTRAVA\\anna");
  EXPECT_TRUE(echo.sid.starts_with(u"S-1-5-21-67305985-134678021-202050057-"));
  // Domain Admins hold the server's Administrators group.
  EXPECT_EQ(echo.admin, u"1");
}

// The network compares domain names without case, and so does the logon: a user who types his domain in
// another case, by its DNS name or after an "@" is served as its own spelling would be.
TEST_F(AuthTest, AnAccountIsServedWhateverCaseItsDomainIsTypedIn) {
  Serve("SRV01");
  EchoServer server;
  ASSERT_TRUE(server.Start());
  const struct {
    const char16_t* account;
    const char16_t* password;
    const char16_t* served;
  } cases[] = {
      {u"kestrava\\anna", u"Anna#2011", u"KESTRAVA\\anna"},
      {u"Kestrava.Test\\anna", u"Anna#2011", u"KESTRAVA\\anna"},
      {u"anna@kestrava", u"Anna#2011", u"KESTRAVA\\anna"},
      {u"srv01\\Administrator", u"Admin#SRV01", u"SRV01\\Administrator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(CoreObjects::WStringToString(c.account));
    const Echo echo = Ask(server, {c.account, c.password});
    ASSERT_EQ(echo.connected, 0);
    EXPECT_EQ(echo.user, c.served);
  }
}

TEST_F(AuthTest, WrongPasswordAndUnknownAccountsAreRefusedAndChangeNothing) {
  Serve("PC01");
  EchoServer server;
  ASSERT_TRUE(server.Start());
  struct Case {
    AgentLogon logon;
  } cases[] = {{{u"PC01\\Administrator", u"wrong"}}, {{u"PC01\\nobody", u"x"}}, {{u"SRV01\\Administrator", u"x"}}};
  for (const Case& c : cases) {
    Echo echo = Ask(server, c.logon);
    EXPECT_LT(echo.connected, 0);
  }
  ASSERT_TRUE(server.WaitIdle(std::size(cases), std::chrono::seconds(10)));
  for (const auto& outcome : server.Outcomes()) EXPECT_LT(outcome.result, 0);
  kes::machine::Machine machine;
  ASSERT_EQ(kes::machine::Machine::open(u"PC01", machine), 0u);
  // The wrong password's one trace is its count toward the account's lock-out.
  std::vector<kes::machine::JournalEntry> entries;
  ASSERT_EQ(machine.journal().entries(0, entries), 0u);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].facility, u"accounts");
  EXPECT_EQ(entries[0].op, u"badPassword");
  kes::accounts::UserRecord administrator;
  ASSERT_EQ(kes::accounts::LocalAccounts(machine).getUser(u"Administrator", administrator), 0u);
  EXPECT_EQ(administrator.badPasswordCount, 1u);
}

TEST_F(AuthTest, NtlmIsNamedWhenNegotiateIsMissing) {
  Serve("PC01");
  Sspi::SspiTesting::HidePackage(u"Negotiate", true);
  EchoServer server;
  ASSERT_TRUE(server.Start());
  Echo echo = Ask(server, {u"PC01\\pat", u"Pat#2012"});
  ASSERT_EQ(echo.connected, 0);
  EXPECT_EQ(echo.package, u"NTLM");
  EXPECT_EQ(echo.admin, u"0");
}

// A header rewritten on the way, in ways neither end's negotiation can see, fails the first protected
// frame on both ends.
TEST_F(AuthTest, ARewrittenHeaderFailsTheFirstProtectedFrameOnBothEnds) {
  Serve("PC01");
  for (const UnseenRewrite& rewrite : UnseenHeaderRewrites()) {
    SCOPED_TRACE(rewrite.name);
    EchoServer server;
    ASSERT_TRUE(server.Start());
    LinkRelay relay(server.Port());
    rewrite.apply(relay);
    AgentClient client;
    client.AcceptClearLink(true);
    ExpectTheFirstProtectedFrameFails(client, server, relay.Port(), rewrite.cipher);
  }
}

// A relay that stands in the key exchange, each leg with its own shares, passes the logon on and reads
// it, but the ends bind different public values into the link's keys: the first protected frame fails
// on both, and nothing is served. What it keeps is the NTLM answer, which it can test passwords against.
TEST_F(AuthTest, ARelayThatStandsInTheKeyExchangeFailsTheFirstProtectedFrameOnBothEnds) {
  Serve("PC01");
  const struct Case {
    AgentCipher cipher;
    int algorithm;
  } cases[] = {{AgentCipher::kAes, CRYPT_ALG_AES}, {AgentCipher::kNone, CRYPT_ALG_NONE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm);
    EchoServer server;
    ASSERT_TRUE(server.Start());
    KeyExchangeRelay relay(server.Port(), c.algorithm);
    AgentClient client;
    ExpectTheFirstProtectedFrameFails(client, server, relay.Port(), c.cipher);
    const auto passed = relay.Read(LinkRelay::kToAgent);
    EXPECT_TRUE(std::any_of(passed.begin(), passed.end(), [](const auto& m) { return HoldsNtlm(m, 3); }));
  }
}

TEST_F(AuthTest, OversizeTokenEndsWithTheResultMarker) {
  Serve("PC01");
  EchoServer server;
  ASSERT_TRUE(server.Start());
  auto peer = PastHeader(server.Port());
  KesSocket2& client = *peer;
  std::vector<std::uint8_t> message;
  std::vector<std::uint8_t> token(Sspi::kMaxToken + 1, 0x4E);
  ASSERT_EQ(client.SendMsg(token.data(), static_cast<std::uint32_t>(token.size()), 0), 0u);
  ASSERT_EQ(client.ReadMsg(message, 5000), 0u);
  EXPECT_EQ(std::string(message.begin(), message.end()), kSspiResult);
  ASSERT_EQ(client.ReadMsg(message, 5000), 0u);
  ASSERT_EQ(message.size(), 4u);
  EXPECT_EQ(static_cast<HRESULT>(LoadU32(message.data())), kTokenTooLarge);
  EXPECT_NE(client.ReadMsg(message, 5000), 0u);
}

TEST_F(AuthTest, ClientRefusesAnAgentThatClaimsSuccessWithoutAnExchange) {
  Serve("PC01");
  Listener listener;
  ServerThread rogue(listener, [&] {
    auto accepted = listener.socket.Accept();
    ASSERT_TRUE(accepted);
    ASSERT_EQ(accepted->RunKeyExchange(5000), 0u);
    const char16_t name[] = u"NTLM";
    accepted->SendMsg(name, 8, 0);
    std::vector<std::uint8_t> token;
    accepted->ReadMsg(token, 5000);
    const std::uint8_t ok[4] = {};
    accepted->SendMsg(kSspiResult, kMarkerSize, 0);
    accepted->SendMsg(ok, 4, 0);
    accepted->ReadMsg(token, 2000);
  });
  AgentClient client;
  EXPECT_EQ(client.Connect(u"127.0.0.1", listener.port, AgentCipher::kBest, {u"PC01\\pat", u"Pat#2012"}),
            Sspi::SEC_E_INVALID_TOKEN);
  EXPECT_FALSE(client.IsConnected());
  rogue.get();
}

TEST_F(AuthTest, ClientGivingUpLeavesTheConnectionUnauthenticated) {
  Serve("PC01");
  EchoServer server;
  ASSERT_TRUE(server.Start());
  auto client = PastHeader(server.Port());
  std::vector<std::uint8_t> message;
  ASSERT_EQ(client->SendMsg(kSspiFailed, kMarkerSize, 0), 0u);
  EXPECT_NE(client->ReadMsg(message, 5000), 0u);
  ASSERT_TRUE(server.WaitIdle(1, std::chrono::seconds(5)));
  EXPECT_LT(server.Outcomes()[0].result, 0);
}

// The server and the clients as processes, as an administrator and the demo run them.
TEST_F(AuthTest, ProcessesTestserverAgentcallAndAgentClient) {
  Serve("PC01");
  {
    Spawned writer(Spawned::Pipes{}, {KES_AGENTCALL, "--ntlm-users", users_.string()});
    EXPECT_EQ(writer.Wait(), 0);
  }
  std::ifstream file(users_);
  std::string all((std::istreambuf_iterator<char>(file)), {});
  // Each line carries its account's relative id.
  EXPECT_NE(all.find("PC01\\Administrator:500::" + kes::fs::ntHashHex("Admin#PC01") + ":::\n"), std::string::npos);
  EXPECT_NE(all.find("KESTRAVA\\anna:1105::" + kes::fs::ntHashHex("Anna#2011") + ":::\n"), std::string::npos);
  EXPECT_EQ(all.find("Admin#PC01"), std::string::npos);
  // An account given on the command line gets its line first, bound to its id; one the network does not
  // keep as a user, one given without its domain, or a password the file cannot carry writes nothing.
  {
    Spawned writer(Spawned::Pipes{}, {KES_AGENTCALL, "--ntlm-users", users_.string(), "--user", "KESTRAVA\\anna",
                                      "--password", "Given#2014"});
    EXPECT_EQ(writer.Wait(), 0);
  }
  std::ifstream given(users_);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(given), {})
                  .starts_with("KESTRAVA\\anna:1105::" + kes::fs::ntHashHex("Given#2014") + ":::\n"));
  const auto read = [this] {
    std::ifstream in(users_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string written = read();
  const std::string tooLong(257, 'x');
  for (const auto& [user, password] : {std::pair{"KESTRAVA\\nobody", "x"}, std::pair{"anna", "x"},
                                       std::pair{"KESTRAVA\\Domain Users", "x"},
                                       std::pair{"KESTRAVA\\anna", tooLong.c_str()}}) {
    Spawned writer(Spawned::Pipes{}, {KES_AGENTCALL, "--ntlm-users", users_.string(), "--user", user, "--password", password});
    EXPECT_EQ(writer.Wait(), 1) << user;
  }
  EXPECT_EQ(read(), written);
  {
    Spawned writer(Spawned::Pipes{}, {KES_AGENTCALL, "--ntlm-users", users_.string()});
    EXPECT_EQ(writer.Wait(), 0);
  }

  Spawned server(Spawned::Pipes{}, {KES_TESTSERVER, "--no-aes", "--hide-negotiate"});
  ASSERT_TRUE(server.Started());
  const std::string listening = server.ReadLine();
  ASSERT_TRUE(listening.starts_with("listening ")) << listening;
  const std::string port = listening.substr(10);
  std::ofstream(root_ / "addresses") << "PC01 127.0.0.1:" << port << "\n";

  // The server has no AES: the best cipher falls back to RC4 on its answer; asking for AES alone takes no other.
  Spawned call(Spawned::Pipes{}, {KES_AGENTCALL, "--computer", "PC01", "--user", "PC01\\Administrator", "--password",
                                  "Admin#PC01", "40", "x=1", "bare", "result=2147942405"});
  const std::string output = call.ReadAll();
  EXPECT_EQ(call.Wait(), 0);
  EXPECT_TRUE(output.starts_with("ID 40 result 0x80070005\nx=1\nbare\nresult=2147942405\nuser=PC01\\Administrator\n"))
      << output;
  EXPECT_NE(output.find("admin=1\n"), std::string::npos);
  Spawned aesOnly(Spawned::Pipes{}, {KES_AGENTCALL, "--computer", "PC01", "--user", "PC01\\Administrator", "--password",
                                     "Admin#PC01", "--cipher", "aes", "40"});
  EXPECT_EQ(aesOnly.ReadAll(), "");
  EXPECT_EQ(aesOnly.Wait(), 1);
  // A link in clear carries a request only when the command line accepts it in so many words.
  for (const bool allowed : {false, true}) {
    std::vector<std::string> args = {KES_AGENTCALL, "--computer", "PC01",     "--user", "PC01\\Administrator",
                                     "--password",  "Admin#PC01", "--cipher", "none"};
    if (allowed) args.push_back("--allow-clear");
    args.insert(args.end(), {"40", "x=1"});
    Spawned clear(Spawned::Pipes{}, args);
    const std::string answer = clear.ReadAll();
    EXPECT_EQ(clear.Wait(), allowed ? 0 : 1);
    EXPECT_EQ(answer.starts_with("ID 40 result 0x00000000\nx=1\n"), allowed) << answer;
  }
  // A request the agent does not serve is named, not printed as an answer.
  Spawned unserved(Spawned::Pipes{}, {KES_AGENTCALL, "--computer", "PC01", "--user", "PC01\\Administrator",
                                      "--password", "Admin#PC01", "9999"});
  EXPECT_EQ(unserved.ReadAll(), "");
  EXPECT_EQ(unserved.Wait(), 1);
  Spawned help(Spawned::Pipes{}, {KES_AGENTCALL, "--help"});
  EXPECT_NE(help.ReadAll().find("--allow-clear accepts a\nlink in clear"), std::string::npos);
  EXPECT_EQ(help.Wait(), 0);

  Spawned refused(Spawned::Pipes{}, {KES_AGENTCALL, "--host", "127.0.0.1", "--port", port.c_str(), "--user",
                                     "PC01\\Administrator", "--password", "nope", "40"});
  refused.ReadAll();
  EXPECT_EQ(refused.Wait(), 1);

  AgentClient client;
  EXPECT_EQ(client.Connect(u"PC01", AgentCipher::kAes, {u"PC01\\pat", u"Pat#2012"}), kCipherRefused);
  ASSERT_EQ(client.Connect(u"PC01", AgentCipher::kBest, {u"PC01\\pat", u"Pat#2012"}), 0);
  EXPECT_EQ(client.Package(), u"NTLM");
  EXPECT_EQ(client.Algorithm(), CRYPT_ALG_RC4);
  EXPECT_EQ(client.KeepAlive(), 0u);
  client.Close();
  server.CloseInput();
  EXPECT_EQ(server.Wait(), 0);
}

TEST_F(AuthTest, UserFileTakesPlainPasswordsOnly) {
  const auto ldif = root_ / "directory.ldif";
  std::ifstream in(ldif);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  in.close();
  const std::string plain = "userPassword: Anna#2011";
  text.replace(text.find(plain), plain.size(), "userPassword: {SSHA256}c2FsdGVkaGFzaA==");
  std::ofstream(ldif) << text;
  const auto users = CollectNtlmUsers(root_);
  auto has = [&](std::string_view domain, std::string_view user) {
    return std::any_of(users.begin(), users.end(), [&](const NtlmUser& u) { return u.domain == domain && u.user == user; });
  };
  EXPECT_TRUE(has("PC01", "Administrator"));
  EXPECT_TRUE(has("KESTRAVA", "lholm"));
  EXPECT_FALSE(has("KESTRAVA", "anna"));
}

TEST_F(AuthTest, TheFileHoldsHashLinesOnlyWhichThePackageTakesBeforeAPlainLine) {
  Serve("PC01");
  // The whole file's writer puts each account's NT hash and no password.
  std::ifstream in(users_);
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(written.starts_with("PC01\\Administrator:500::7F301C13D85314584731C9513C106099:::\n")) << written;
  for (const char* password : {"Admin#PC01", "Pat#2012", "Anna#2011", "Machine-SRV01#2013"})
    EXPECT_EQ(written.find(password), std::string::npos) << password;

  // A hash line of another password than its plain line's: the one that logs on shows which line is read.
  ASSERT_EQ(kes::fs::writeNtlmUserText(users_, kes::fs::ntHashLine("PC01", "pat", "Hashed#1") + "PC01:pat:Pat#2012\n"), 0u);
  EchoServer server;
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(Ask(server, {u"PC01\\pat", u"Hashed#1"}).connected, 0);
  EXPECT_LT(Ask(server, {u"PC01\\pat", u"Pat#2012"}).connected, 0);

  // A password set at run time through the account store writes the file again in hash lines, which the
  // logon then reads: gss-ntlmssp hashes nothing itself.
  kes::accounts::LocalAccounts pc01;
  ASSERT_EQ(kes::accounts::LocalAccounts::open(u"PC01", pc01), 0u);
  kes::accounts::UserChange change;
  change.password = u"Pat#2026";
  ASSERT_EQ(pc01.setUser(u"pat", change), 0u);
  std::ifstream again(users_);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "PC01\\pat:1000::" + kes::fs::ntHashHex("Pat#2026") + ":::\n");
  EXPECT_EQ(Ask(server, {u"PC01\\pat", u"Pat#2026"}).connected, 0);
  EXPECT_LT(Ask(server, {u"PC01\\pat", u"Hashed#1"}).connected, 0);
}

// The writer's model of the package's reading (kes::fs::readNtlmUserText) against the package itself:
// every account the model reads from a text logs on with that line's password, and what the model reads
// as no account or as another logs on with nothing.
TEST_F(AuthTest, ThePackageReadsTheFileAsTheWritersModelDoes) {
  Serve("PC01");
  EchoServer server;
  ASSERT_TRUE(server.Start());
  const std::string filler(1014, 'f');
  const auto hash = [](const char* password) { return kes::fs::ntHashHex(password); };
  const struct {
    std::string text;
    const char16_t* account;
    std::u16string password;
    bool logsOn;
  } cases[] = {
      {"PC01:pat:" + filler + "PC01:helpdesk:Mine#W10\n", u"PC01\\helpdesk", u"Mine#W10", true},
      {"PC01:pat:" + filler + "PC01:helpdesk:Mine#W10\n", u"PC01\\pat", kes::text::toUtf16(filler), true},
      {"PC01:pat:" + filler + "PC01:helpdesk:Mine#W10\n", u"PC01\\pat", kes::text::toUtf16(filler) + u"PC01:helpdesk:Mine#W10", false},
      {"PC01:pat:" + filler + "PC01\\helpdesk:0::" + hash("Mine#W10") + ":::\n", u"PC01\\helpdesk", u"Mine#W10", true},
      {"PC01:pat:" + std::string(1013, 'x') + "\nPC01:helpdesk:Help#1\n", u"PC01\\helpdesk", u"Help#1", true},
      {"PC01:pat:" + std::string(1013, 'x') + "\nPC01:helpdesk:Help#1\n", u"PC01\\pat", std::u16string(1013, u'x'), true},
      {"PC01:pat:" + filler + "#PC01:helpdesk:Help#1\n", u"PC01\\helpdesk", u"Help#1", false},
      {"#PC01:Administrator:Pat#1\n", u"PC01\\Administrator", u"Pat#1", false},
      {"PC01:pat:Pat#1\r\n", u"PC01\\pat", u"Pat#1", true},
      {std::string("PC01:pat:Pat#1\0tail\n", 20), u"PC01\\pat", u"Pat#1", true},
      {"PC01:Administrator:Pat:1\n", u"PC01\\Administrator", u"Pat:1", false},
      {"PC01:pat:x:" + hash("Pat#1") + ":\n", u"PC01\\pat", u"x:" + kes::text::toUtf16(hash("Pat#1")) + u":", false},
      {"PC01\\helpdesk:0::" + hash("Pat#1") + "\n", u"PC01\\helpdesk", u"Pat#1", false},
      {"PC01\\pat:0::" + hash("Pat#1") + ":\n", u"PC01\\pat", u"Pat#1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(c.text.size() > 80 ? c.text.size() - 80 : 0));
    ASSERT_EQ(kes::fs::writeNtlmUserText(users_, c.text), 0u);
    const kes::fs::NtlmFileReading reading = kes::fs::readNtlmUserText(c.text);
    const std::u16string_view domain = std::u16string_view(c.account).substr(0, 4), name = std::u16string_view(c.account).substr(5);
    const bool modelled = std::any_of(reading.entries.begin(), reading.entries.end(), [&](const kes::fs::NtlmFileEntry& e) {
      return kes::text::toUtf16(e.domain) == domain && kes::text::toUtf16(e.name) == name &&
             (e.ntHash.empty() ? kes::text::toUtf16(e.password) == c.password
                               : e.ntHash == kes::fs::ntHashHex(kes::text::toUtf8(c.password)));
    });
    EXPECT_EQ(modelled, c.logsOn);
    EXPECT_EQ(Ask(server, {c.account, c.password}).connected == 0, c.logsOn);
  }
}

TEST_F(AuthTest, WithoutAUserTheProcessLogsOnAsItsOwnAccount) {
  Serve("PC01");
  const kes::accounts::TokenPtr own = kes::accounts::processToken();
  ASSERT_TRUE(own);
  std::ofstream(users_, std::ios::app) << "PC01:" << CoreObjects::WStringToString(own->name()) << ":Own#2013\n";
  EchoServer server;
  ASSERT_TRUE(server.Start());
  Echo echo = Ask(server, {});
  ASSERT_EQ(echo.connected, 0);
  EXPECT_EQ(echo.user, u"PC01\\" + own->name());
  EXPECT_EQ(echo.sid, own->user().text());
}
