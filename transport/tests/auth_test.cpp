#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>

#include "core/textutil.h"
#include "loopback.h"
#include "transport/auth.h"
#include "transport/encrypt.h"

using namespace NetworkCom;
using namespace NetworkCom::Support;
using namespace transport_test;

// gss-ntlmssp keeps a few bytes of every credential and digest it makes; they are its, not ours. Its
// digests come through OpenSSL, whose frames a fast unwind cannot pass, so leaks are traced slowly.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

OCredentials Credentials(const char16_t* uid, const char16_t* pwd) {
  OCredentials c;
  c.SetUid(uid);
  c.SetPwd(pwd);
  return c;
}

std::unique_ptr<CNetComPacket> Carried(CNetComPacket& sent) {
  auto received = std::make_unique<CNetComPacket>(PT_NEGOTIATE);
  received->LoadBuffer(sent.Serialize());
  return received;
}

// A user file for gss-ntlmssp, offline: the server checks logons against it.
class SspiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::filesystem::temp_directory_path() / ("kes-ntlm-users-" + std::to_string(getpid()));
    std::ofstream(file_) << "TESTDOM:alice:Secret-1\n";
    setenv("NTLM_USER_FILE", file_.c_str(), 1);
  }
  void TearDown() override {
    Sspi::SspiTesting::HidePackage(u"Negotiate", false);
    Sspi::SspiTesting::HidePackage(u"NTLM", false);
    std::filesystem::remove(file_);
  }

  // A pair negotiating SSPI only; the client logs on as uid/pwd.
  struct Handshake {
    ConnectionPair pair;
    CNetCom_Auth_SSPI* server = nullptr;
    retcode client, serverResult;
  };
  std::unique_ptr<Handshake> Run(const char16_t* uid, const char16_t* pwd) {
    auto h = std::make_unique<Handshake>();
    auto client = std::make_unique<CNetCom_Auth_SSPI>();
    client->SetCredentials(u"localhost", Credentials(uid, pwd));
    auto server = std::make_unique<CNetCom_Auth_SSPI>();
    h->server = server.get();
    h->pair.client.SetAuthentication(std::move(client));
    h->pair.server.SetAuthentication(std::move(server));
    std::tie(h->client, h->serverResult) = h->pair.Negotiate();
    return h;
  }

  std::filesystem::path file_;
};

// A peer that runs the SSPI exchange honestly up to one step and there sends a status of its choosing
// ("AR", 0 by default) without a token and finishes, hoping the other side takes that for a finished
// handshake.
class RogueSspi : public CNetCom_Authenticate {
 public:
  explicit RogueSspi(int cheatStep, std::uint32_t status = 0) : cheatStep_(cheatStep), status_(status) {}
  std::uint8_t GetLayerType() override { return 1; }
  retcode Negotiate(bool isClient, int step, CNetComPacket& clientToServer, CNetComPacket& serverToClient,
                    int& nextAction) override {
    if (step < cheatStep_) return honest_.Negotiate(isClient, step, clientToServer, serverToClient, nextAction);
    (isClient ? clientToServer : serverToClient).AddEntry(&status_, 4, "AR");
    nextAction = NA_SEND_AND_FINISH;
    return retcode::FromHRESULT(0);
  }
  void SetCredentials(const std::u16string& target, const OCredentials& credentials) override {
    honest_.SetCredentials(target, credentials);
  }
  retcode Impersonate() override { return honest_.Impersonate(); }
  void RevertImpersonation() override { honest_.RevertImpersonation(); }
  OCredentials GetCredentials() override { return honest_.GetCredentials(); }

 private:
  int cheatStep_;
  std::uint32_t status_;
  CNetCom_Auth_SSPI honest_;
};

// Collects the errors a connection reports.
struct ErrorLog {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<retcode> errors;

  static void Callback(const NetComEvent& event) {
    auto* log = static_cast<ErrorLog*>(event.context);
    std::lock_guard guard(log->lock);
    log->errors.push_back(event.error);
    log->changed.notify_all();
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(5), [&] { return errors.size() >= count; });
  }
};

}  // namespace

TEST(UidAuth, CredentialsReachTheServerAndTheVerdictParses) {
  ConnectionPair pair;
  auto client = std::make_unique<CNetCom_Auth_UID>();
  client->SetCredentials(u"", Credentials(u"DOM\\bob", u"pw"));
  pair.client.SetAuthentication(std::move(client));
  pair.server.SetAuthentication(std::make_unique<CNetCom_Auth_UID>());
  // With encryption, the credentials travel under the cipher.
  pair.client.SetEncryption(std::make_unique<CNetCom_Encrypt_Kes>(CRYPT_ALG_AES));
  pair.server.SetEncryption(std::make_unique<CNetCom_Encrypt_Kes>());
  auto [c, s] = pair.Negotiate();
  ASSERT_TRUE(c.IsSuccess());
  ASSERT_TRUE(s.IsSuccess());
  OCredentials received = pair.server.GetAuthentication()->GetCredentials();
  EXPECT_EQ(received.GetUid(), u"DOM\\bob");
  EXPECT_EQ(received.GetPwd(), u"pw");
  std::u16string domain, user;
  received.splitUid(domain, user);
  EXPECT_EQ(domain, u"DOM");
  EXPECT_EQ(user, u"bob");
  EXPECT_EQ(pair.server.GetAuthentication()->Impersonate(), retcode::FromHRESULT(50));
}

TEST(UidAuth, LayerSteps) {
  CNetCom_Auth_UID layer;
  layer.SetCredentials(u"", Credentials(u"", u"pw"));  // no uid: not kept
  EXPECT_TRUE(layer.GetCredentials().GetUid().empty());

  CNetComPacket empty(PT_NEGOTIATE), out(PT_NEGOTIATE), asked(PT_NEGOTIATE), answer(PT_NEGOTIATE);
  int next = 0;
  // The server's verdict is the result text its client reads.
  asked.AddDataObject(Credentials(u"bob", u"pw"), "ACR");
  EXPECT_TRUE(layer.Negotiate(false, 1, *Carried(asked), answer, next).IsSuccess());
  std::u16string text;
  EXPECT_TRUE(Carried(answer)->GetText("AR", text));
  EXPECT_EQ(text, u"2|0|");
  EXPECT_EQ(layer.GetCredentials().GetUid(), u"bob");
  EXPECT_EQ(layer.Negotiate(false, 1, empty, out, next), retcode::FromHRESULT(13));
  EXPECT_EQ(next, NA_SEND_AND_FINISH);
  EXPECT_EQ(layer.Negotiate(true, 1, out, empty, next), retcode::FromHRESULT(13));
  // A peer's verdict is taken as it comes.
  CNetComPacket verdict(PT_NEGOTIATE);
  verdict.AddRetcode(retcode::Make(2, 5, u"denied"), "AR");
  EXPECT_EQ(layer.Negotiate(true, 1, out, *Carried(verdict), next), retcode::Make(2, 5, u"denied"));
  EXPECT_EQ(next, NA_FINISHED);
}

TEST_F(SspiTest, HandshakeWithAUserFileSucceeds) {
  for (const char16_t* uid : {u"TESTDOM\\alice", u"TESTDOM\\Alice"}) {
    auto h = Run(uid, u"Secret-1");
    ASSERT_TRUE(h->client.IsSuccess()) << h->pair.client.GetNegotiationDetail().GetCode();
    ASSERT_TRUE(h->serverResult.IsSuccess());
    EXPECT_EQ(h->server->GetPackage(), u"Negotiate");
    EXPECT_TRUE(CoreObjects::EqualsNoCaseW(h->server->GetClientName(), u"TESTDOM\\alice"));
    EXPECT_TRUE(h->server->Impersonate().IsSuccess());
    EXPECT_EQ(Sspi::ImpersonatedClient(), h->server->GetClientName());
    h->server->RevertImpersonation();
    EXPECT_EQ(Sspi::ImpersonatedClient(), u"");
  }
}

// A compression layer whose exchange fails.
class FailingCompression : public CNetCom_Compression {
 public:
  std::uint8_t GetLayerType() override { return 1; }
  retcode Negotiate(bool, int, CNetComPacket&, CNetComPacket&, int& nextAction) override {
    nextAction = NA_FINISHED;
    return retcode::FromHRESULT(ERROR_INVALID_DATA);
  }
};

TEST_F(SspiTest, NoImpersonationOnceTheConnectionDoesNotStand) {
  // The client logged on, but what follows its logon leaves it without a connection to act for.
  struct Case {
    const char* name;
    bool failingLayer;
  };
  const Case cases[] = {
      {"the connection ended", false},
      {"a later layer fails", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionPair pair;
    auto client = std::make_unique<CNetCom_Auth_SSPI>();
    client->SetCredentials(u"localhost", Credentials(u"TESTDOM\\alice", u"Secret-1"));
    auto server = std::make_unique<CNetCom_Auth_SSPI>();
    CNetCom_Auth_SSPI* checked = server.get();
    pair.client.SetAuthentication(std::move(client));
    pair.server.SetAuthentication(std::move(server));
    if (c.failingLayer) {
      pair.client.SetCompression(std::make_unique<FailingCompression>());
      pair.server.SetCompression(std::make_unique<FailingCompression>());
    }
    auto [clientResult, serverResult] = pair.Negotiate();
    EXPECT_EQ(serverResult.IsSuccess(), !c.failingLayer);
    if (!c.failingLayer) pair.server.Disconnect(false);
    ASSERT_TRUE(CoreObjects::EqualsNoCaseW(checked->GetClientName(), u"TESTDOM\\alice"));
    EXPECT_EQ(checked->Impersonate(), retcode::FromHRESULT(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(Sspi::ImpersonatedClient(), u"");
  }
}

TEST_F(SspiTest, NtlmWhenNegotiateIsMissing) {
  Sspi::SspiTesting::HidePackage(u"Negotiate", true);
  CNetCom_Auth_SSPI server;
  CNetComPacket c0(PT_NEGOTIATE), s0(PT_NEGOTIATE);
  int next = 0;
  EXPECT_TRUE(server.Negotiate(false, 0, c0, s0, next).IsSuccess());
  EXPECT_EQ(next, NA_SEND_AND_WAIT);
  std::u16string package;
  std::uint32_t status = 1;
  auto sent = Carried(s0);
  EXPECT_TRUE(sent->GetText("AP", package));
  EXPECT_EQ(package, u"NTLM");
  EXPECT_TRUE(sent->GetEntryUInt32("AR", status));
  EXPECT_EQ(status, 0u);

  auto h = Run(u"TESTDOM\\alice", u"Secret-1");
  ASSERT_TRUE(h->client.IsSuccess());
  EXPECT_EQ(h->server->GetPackage(), u"NTLM");
  EXPECT_EQ(h->server->GetClientName(), u"TESTDOM\\alice");
}

// A server's challenge without a target name, alone or inside SPNEGO, is refused before the client's
// package reads it (gss-ntlmssp reads the missing name and crashes); the same challenge with its name
// goes on.
TEST_F(SspiTest, AChallengeWithoutATargetNameIsRefused) {
  for (const char16_t* package : {u"NTLM", u"Negotiate"}) {
    SCOPED_TRACE(CoreObjects::WStringToString(package));
    Sspi::Credentials client, server;
    Sspi::Identity alice;
    alice.domain = u"TESTDOM";
    alice.user = u"alice";
    alice.password = u"Secret-1";
    ASSERT_EQ(client.Acquire(package, false, &alice), Sspi::SEC_E_OK);
    ASSERT_EQ(server.Acquire(package, true, nullptr), Sspi::SEC_E_OK);
    Sspi::Context clientSide, serverSide, again;
    std::vector<std::uint8_t> negotiate, challenge, answer;
    ASSERT_EQ(clientSide.Initialize(client, u"localhost", nullptr, negotiate), Sspi::SEC_I_CONTINUE_NEEDED);
    ASSERT_EQ(serverSide.Accept(server, negotiate, true, challenge), Sspi::SEC_I_CONTINUE_NEEDED);
    const std::uint8_t signature[] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
    const auto at = std::search(challenge.begin(), challenge.end(), std::begin(signature), std::end(signature));
    ASSERT_NE(at, challenge.end());
    std::vector<std::uint8_t> nameless = challenge;
    const std::size_t length = static_cast<std::size_t>(at - challenge.begin()) + 12;
    nameless[length] = nameless[length + 1] = 0;
    EXPECT_EQ(clientSide.Initialize(client, u"localhost", &nameless, answer), Sspi::SEC_E_INVALID_TOKEN);
    EXPECT_TRUE(answer.empty());
    EXPECT_FALSE(clientSide.IsComplete());
    std::vector<std::uint8_t> first;
    ASSERT_EQ(again.Initialize(client, u"localhost", nullptr, first), Sspi::SEC_I_CONTINUE_NEEDED);
    EXPECT_GE(again.Initialize(client, u"localhost", &challenge, answer), 0);
    EXPECT_FALSE(answer.empty());
  }
}

TEST_F(SspiTest, WrongPasswordIsRefusedOnBothSides) {
  auto h = Run(u"TESTDOM\\alice", u"wrong");
  EXPECT_EQ(h->client, retcode::Make(4, 2, h->client.GetText().c_str()));
  EXPECT_EQ(h->serverResult.GetKind(), 4);
  EXPECT_EQ(h->serverResult.GetCode(), 2);
  EXPECT_EQ(h->pair.server.GetNegotiationDetail(), retcode::FromHRESULT(Sspi::SEC_E_LOGON_DENIED));
  EXPECT_EQ(h->pair.client.GetNegotiationDetail(), retcode::FromHRESULT(Sspi::SEC_E_LOGON_DENIED));
  EXPECT_EQ(h->server->Impersonate().GetKind(), 2);
  EXPECT_TRUE(Sspi::ImpersonatedClient().empty());
}

TEST_F(SspiTest, MissingEntriesAndNoContext) {
  CNetCom_Auth_SSPI layer;
  EXPECT_EQ(layer.Impersonate(), retcode::FromHRESULT(50));
  CNetComPacket empty(PT_NEGOTIATE), out(PT_NEGOTIATE);
  int next = 0;
  EXPECT_EQ(layer.Negotiate(true, 0, out, empty, next), retcode::Make(4, 1));
  EXPECT_EQ(layer.Negotiate(false, 1, empty, out, next), retcode::Make(4, 1));
  CNetComPacket refused(PT_NEGOTIATE);
  std::uint32_t status = std::uint32_t(Sspi::SEC_E_SECPKG_NOT_FOUND);
  refused.AddEntry(&status, 4, "AR");
  EXPECT_EQ(layer.Negotiate(true, 0, out, *Carried(refused), next), retcode::FromHRESULT(Sspi::SEC_E_SECPKG_NOT_FOUND));
}

TEST_F(SspiTest, SuccessWithoutACompleteContextIsRefused) {
  // A status whose low half is zero reads as success in a kind 2 result; from the peer it still means
  // the peer did not go on.
  constexpr std::uint32_t kLooksLikeSuccess = 0x00010000;
  struct Case {
    const char* name;
    bool rogueClient;
    int cheatStep;
    std::uint32_t claimed;
    Sspi::SecurityStatus detail;
  };
  const Case cases[] = {
      {"client claims success without a token", true, 0, 0, Sspi::SEC_E_INCOMPLETE_MESSAGE},
      {"client stops after its first token", true, 1, 0, Sspi::SEC_E_INCOMPLETE_MESSAGE},
      {"server claims success before its challenge", false, 1, 0, Sspi::SEC_E_INCOMPLETE_MESSAGE},
      {"server leaves out its closing token", false, 2, 0, Sspi::SEC_E_INCOMPLETE_MESSAGE},
      {"client answers the opening with a status", true, 0, kLooksLikeSuccess, Sspi::SEC_E_INTERNAL_ERROR},
      {"client answers the challenge with a status", true, 1, kLooksLikeSuccess, Sspi::SEC_E_INTERNAL_ERROR},
      {"server opens with a status", false, 0, kLooksLikeSuccess, Sspi::SEC_E_INTERNAL_ERROR},
      {"server answers the first token with a status", false, 1, kLooksLikeSuccess, Sspi::SEC_E_INTERNAL_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionPair pair;
    auto honest = std::make_unique<CNetCom_Auth_SSPI>();
    auto rogue = std::make_unique<RogueSspi>(c.cheatStep, c.claimed);
    CNetCom_Auth_SSPI* checked = honest.get();
    if (c.rogueClient) {
      rogue->SetCredentials(u"localhost", Credentials(u"TESTDOM\\alice", u"Secret-1"));
      pair.client.SetAuthentication(std::move(rogue));
      pair.server.SetAuthentication(std::move(honest));
    } else {
      honest->SetCredentials(u"localhost", Credentials(u"TESTDOM\\alice", u"Secret-1"));
      pair.client.SetAuthentication(std::move(honest));
      pair.server.SetAuthentication(std::move(rogue));
    }
    auto [client, server] = pair.Negotiate();
    CNetCom& side = c.rogueClient ? pair.server : pair.client;
    retcode result = c.rogueClient ? server : client;
    EXPECT_EQ(result.GetKind(), 4);
    EXPECT_EQ(result.GetCode(), 2);
    EXPECT_EQ(side.GetNegotiationDetail(), retcode::FromHRESULT(c.detail));
    EXPECT_FALSE(checked->IsLayerActive());
    EXPECT_EQ(checked->GetClientName(), u"");
    EXPECT_NE(checked->Impersonate(), retcode::FromHRESULT(0));
  }
}

TEST_F(SspiTest, ServerClosesOnAClientThatClaimsSuccess) {
  ErrorLog log;  // outlives the connection that reports to it
  ConnectionPair pair;
  pair.client.SetAuthentication(std::make_unique<RogueSspi>(0));
  pair.server.SetAuthentication(std::make_unique<CNetCom_Auth_SSPI>());
  pair.server.SetErrorCallback(&ErrorLog::Callback, &log);
  pair.server.EnableErrorReporting(true);
  pair.server.StartNegotiation(false, 5000);
  ASSERT_TRUE(pair.client.Negotiate(true, 5000).IsSuccess());  // the rogue believes itself in
  CNetComPacket request(PT_REQUEST);
  pair.client.SendPacket(request);
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_EQ(log.errors[0].GetKind(), 4);
  EXPECT_EQ(log.errors[0].GetCode(), 2);
  EXPECT_FALSE(pair.server.TakeNextPacket(INFINITE));  // the request was never queued
  for (int i = 0; i < 500 && pair.server.IsLinkConnected(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(pair.server.IsLinkConnected());
}

// The peer's status ends the exchange with that status; one that would read as success in a result ends
// it as a failure all the same, at the opening and at any later step.
TEST_F(SspiTest, APeerStatusIsNeverASuccess) {
  struct Case {
    std::uint32_t sent;
    retcode expected;
  };
  const Case cases[] = {
      {0x00010000u, retcode::FromHRESULT(Sspi::SEC_E_INTERNAL_ERROR)},
      {0x80090000u, retcode::FromHRESULT(Sspi::SEC_E_INTERNAL_ERROR)},
      {std::uint32_t(Sspi::SEC_I_CONTINUE_NEEDED), retcode::FromHRESULT(Sspi::SEC_I_CONTINUE_NEEDED)},
      {std::uint32_t(Sspi::SEC_E_LOGON_DENIED), retcode::FromHRESULT(Sspi::SEC_E_LOGON_DENIED)},
  };
  for (const auto& c : cases) {
    for (bool isClient : {true, false}) {
      for (int step : {0, 1, 2}) {
        if (!isClient && step == 0) continue;  // the server's opening reads nothing from its client
        SCOPED_TRACE(testing::Message() << std::hex << c.sent << (isClient ? " client" : " server") << " step "
                                        << step);
        CNetCom_Auth_SSPI layer;
        CNetComPacket peer(PT_NEGOTIATE), mine(PT_NEGOTIATE);
        peer.AddEntry(&c.sent, 4, "AR");
        peer.AddText(u"Negotiate", "AP");
        auto carried = Carried(peer);
        int next = 0;
        retcode rc = isClient ? layer.Negotiate(true, step, mine, *carried, next)
                              : layer.Negotiate(false, step, *carried, mine, next);
        EXPECT_FALSE(rc.IsSuccess());
        EXPECT_EQ(rc, c.expected);
        EXPECT_EQ(next, NA_FINISHED);
      }
    }
  }
}

TEST_F(SspiTest, AServerWithoutAPackageFailsAsItsClientDoes) {
  Sspi::SspiTesting::HidePackage(u"Negotiate", true);
  Sspi::SspiTesting::HidePackage(u"NTLM", true);
  auto h = Run(u"TESTDOM\\alice", u"Secret-1");
  for (CNetCom* side : {&h->pair.client, &h->pair.server}) {
    SCOPED_TRACE(side == &h->pair.client ? "client" : "server");
    retcode result = side == &h->pair.client ? h->client : h->serverResult;
    EXPECT_EQ(result.GetKind(), 4);
    EXPECT_EQ(result.GetCode(), 2);
    EXPECT_EQ(side->GetNegotiationDetail(), retcode::FromHRESULT(Sspi::SEC_E_SECPKG_NOT_FOUND));
    EXPECT_FALSE(side->GetAuthentication()->IsLayerActive());
  }
}

TEST_F(SspiTest, OversizedTokenIsAnErrorNotAnAbsentOne) {
  std::vector<std::uint8_t> huge(Sspi::kMaxToken + 1, 0x4E);
  std::uint32_t ok = 0;
  for (bool isClient : {false, true}) {
    SCOPED_TRACE(isClient ? "client" : "server");
    CNetCom_Auth_SSPI layer;
    CNetComPacket peer(PT_NEGOTIATE), mine(PT_NEGOTIATE);
    peer.AddEntry(&ok, 4, "AR");
    peer.AddEntry(huge.data(), std::uint32_t(huge.size()), "ACX");
    int next = 0;
    auto carried = Carried(peer);
    retcode rc = isClient ? layer.Negotiate(true, 1, mine, *carried, next)
                          : layer.Negotiate(false, 1, *carried, mine, next);
    EXPECT_EQ(rc, retcode::FromHRESULT(Sspi::SEC_E_INVALID_TOKEN));
    EXPECT_EQ(next, NA_SEND_AND_FINISH);
    std::uint32_t sent = 0;
    EXPECT_TRUE(Carried(mine)->GetEntryUInt32("AR", sent));
    EXPECT_EQ(sent, std::uint32_t(Sspi::SEC_E_INVALID_TOKEN));
  }
}
