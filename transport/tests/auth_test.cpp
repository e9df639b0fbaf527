#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
