#include <gtest/gtest.h>

#include "loopback.h"
#include "transport/encrypt.h"
#include "transport/huffman.h"

using namespace NetworkCom;
using namespace NetworkCom::Support;
using namespace transport_test;

namespace {

// A packet as the peer receives it: the sender's entries, loaded.
std::unique_ptr<CNetComPacket> EncryptCarried(CNetComPacket& sent) {
  auto received = std::make_unique<CNetComPacket>(PT_NEGOTIATE);
  received->LoadBuffer(sent.Serialize());
  return received;
}

// Runs the exchange up to the server's answer; returns that answer as the client receives it.
std::unique_ptr<CNetComPacket> AskServer(CNetCom_Encrypt_Kes& client, CNetCom_Encrypt_Kes& server, int& serverNext) {
  CNetComPacket c0(PT_NEGOTIATE), s0(PT_NEGOTIATE), s1(PT_NEGOTIATE);
  int next = 0;
  EXPECT_TRUE(server.Negotiate(false, 0, c0, s0, next).IsSuccess());
  EXPECT_EQ(next, NA_SEND_AND_WAIT);
  EXPECT_TRUE(client.Negotiate(true, 0, c0, s0, next).IsSuccess());
  EXPECT_EQ(next, NA_SEND_AND_WAIT);
  EXPECT_TRUE(server.Negotiate(false, 1, *EncryptCarried(c0), s1, serverNext).IsSuccess());
  return EncryptCarried(s1);
}

class EncryptTest : public ::testing::Test {
 protected:
  void TearDown() override {
    CryptorTesting::ForceAesFailure(false);
    CryptorTesting::FailCiphers(false);
    CryptorTesting::ResetBestAlgorithm();
  }
};

}  // namespace

TEST_F(EncryptTest, ClientRequest) {
  CNetCom_Encrypt_Kes aes(CRYPT_ALG_AES), none(CRYPT_ALG_NONE);
  CNetComPacket c0(PT_NEGOTIATE), s0(PT_NEGOTIATE);
  int next = 0;
  aes.Negotiate(true, 0, c0, s0, next);
  auto asked = EncryptCarried(c0);
  std::uint8_t ed = 9;
  std::uint32_t em = 0;
  EXPECT_TRUE(asked->GetEntryByte("ED", ed));
  EXPECT_EQ(ed, 0);
  EXPECT_TRUE(asked->GetEntryUInt32("EM", em));
  EXPECT_EQ(em, 2u);

  CNetComPacket c1(PT_NEGOTIATE);
  none.Negotiate(true, 0, c1, s0, next);
  asked = EncryptCarried(c1);
  EXPECT_TRUE(asked->GetEntryByte("ED", ed));
  EXPECT_EQ(ed, 1);
  EXPECT_FALSE(asked->GetEntryUInt32("EM", em));
  EXPECT_EQ(none.GetDescription(), u"no encryption active");
  EXPECT_FALSE(none.IsActive());
}

TEST_F(EncryptTest, AesAgreed) {
  CNetCom_Encrypt_Kes client(CRYPT_ALG_AES), server;
  int serverNext = 0, clientNext = 0;
  auto answer = AskServer(client, server, serverNext);
  EXPECT_EQ(serverNext, NA_SEND_AND_FINISH);
  EXPECT_EQ(server.GetLayerType(), CRYPT_ALG_AES);
  retcode er;
  std::uint32_t em;
  EXPECT_TRUE(answer->GetRetcode("ER", er));
  EXPECT_TRUE(er.IsSuccess());
  EXPECT_FALSE(answer->GetEntryUInt32("EM", em));
  CNetComPacket c1(PT_NEGOTIATE);
  EXPECT_TRUE(client.Negotiate(true, 1, c1, *answer, clientNext).IsSuccess());
  EXPECT_EQ(clientNext, NA_FINISHED);
  EXPECT_EQ(client.GetLayerType(), CRYPT_ALG_AES);
  EXPECT_NE(client.GetDescription().find(u"AES"), std::u16string::npos);
}

TEST_F(EncryptTest, AesFailingFallsBackToRc4) {
  CNetCom_Encrypt_Kes client(CRYPT_ALG_AES), server;
  CryptorTesting::ForceAesFailure(true);  // on the server's side of things
  CryptorTesting::ResetBestAlgorithm();
  int serverNext = 0, clientNext = 0;
  auto answer = AskServer(client, server, serverNext);
  EXPECT_EQ(serverNext, NA_SEND_AND_WAIT);
  std::uint32_t em = 0;
  EXPECT_TRUE(answer->GetEntryUInt32("EM", em));
  EXPECT_EQ(em, std::uint32_t(CRYPT_ALG_RC4));
  CNetComPacket c1(PT_NEGOTIATE), s2(PT_NEGOTIATE);
  EXPECT_TRUE(client.Negotiate(true, 1, c1, *answer, clientNext).IsSuccess());
  EXPECT_EQ(clientNext, NA_SEND_AND_FINISH);
  EXPECT_EQ(client.GetLayerType(), CRYPT_ALG_RC4);
  EXPECT_TRUE(server.Negotiate(false, 2, *EncryptCarried(c1), s2, serverNext).IsSuccess());
  EXPECT_EQ(serverNext, NA_FINISHED);
  EXPECT_EQ(server.GetLayerType(), CRYPT_ALG_RC4);
}

TEST_F(EncryptTest, NoEncryptionAsked) {
  CNetCom_Encrypt_Kes client, server(CRYPT_ALG_AES);
  int serverNext = 0;
  AskServer(client, server, serverNext);
  EXPECT_EQ(serverNext, NA_SEND_AND_FINISH);
  EXPECT_EQ(server.GetLayerType(), CRYPT_ALG_NONE);
}

TEST_F(EncryptTest, MissingEntries) {
  CNetCom_Encrypt_Kes client(CRYPT_ALG_AES), server;
  CNetComPacket empty(PT_NEGOTIATE), out(PT_NEGOTIATE);
  int next = 0;
  // A reply without "ER": negotiation failed, encryption off.
  EXPECT_EQ(client.Negotiate(true, 1, out, empty, next), retcode::Make(4, 1));
  EXPECT_EQ(next, NA_FINISHED);
  EXPECT_FALSE(client.IsActive());
  // A request without "ED", or "ED" 0 without "EM".
  EXPECT_EQ(server.Negotiate(false, 1, empty, out, next), retcode::FromHRESULT(13));
  EXPECT_EQ(next, NA_FINISHED);
  CNetComPacket half(PT_NEGOTIATE);
  std::uint8_t zero = 0;
  half.AddEntry(&zero, 1, "ED");
  EXPECT_EQ(server.Negotiate(false, 1, *EncryptCarried(half), out, next), retcode::FromHRESULT(13));
  // An algorithm too long to read is a broken answer, not an absent one: the client's choice does not stand.
  CNetCom_Encrypt_Kes asking(CRYPT_ALG_AES);
  CNetComPacket oversized(PT_NEGOTIATE);
  oversized.AddRetcode(retcode::FromHRESULT(0), "ER");
  std::uint64_t wide = CRYPT_ALG_RC4;
  oversized.AddEntry(&wide, 8, "EM");
  EXPECT_EQ(asking.Negotiate(true, 1, out, *EncryptCarried(oversized), next), retcode::Make(4, 3));
  EXPECT_FALSE(asking.IsActive());
}

TEST_F(EncryptTest, PayloadTransforms) {
  CNetCom_Encrypt_Kes layer(CRYPT_ALG_AES), off;
  std::vector<std::uint8_t> payload(100, 'p');
  std::uint32_t flag = 7;
  ASSERT_TRUE(layer.Encrypt(flag, payload));
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(payload.size(), 112u);
  std::optional<std::vector<std::uint8_t>> plain;
  ASSERT_TRUE(layer.Decrypt(1, payload.data(), std::uint32_t(payload.size()), plain));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, std::vector<std::uint8_t>(100, 'p'));
  EXPECT_TRUE(layer.Decrypt(0, payload.data(), 4, plain));
  EXPECT_FALSE(plain);
  // Cipher text for a layer without a cipher is refused rather than taken as plain.
  EXPECT_FALSE(off.Decrypt(1, payload.data(), std::uint32_t(payload.size()), plain));
  std::vector<std::uint8_t> untouched(10, 'u');
  ASSERT_TRUE(off.Encrypt(flag, untouched));
  EXPECT_EQ(flag, 0u);
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(10, 'u'));
}

TEST_F(EncryptTest, EncryptedPacketsCrossLoopback) {
  for (bool fallback : {false, true}) {
    ConnectionPair pair;
    pair.client.SetEncryption(std::make_unique<CNetCom_Encrypt_Kes>(CRYPT_ALG_AES));
    pair.server.SetEncryption(std::make_unique<CNetCom_Encrypt_Kes>());
    // A later exchange already travels encrypted.
    pair.client.SetCompression(std::make_unique<CNetCom_Comp_Huff>());
    pair.server.SetCompression(std::make_unique<CNetCom_Comp_Huff>());
    CryptorTesting::ForceAesFailure(fallback);
    CryptorTesting::ResetBestAlgorithm();
    auto [client, server] = pair.Negotiate();
    ASSERT_TRUE(client.IsSuccess()) << fallback;
    ASSERT_TRUE(server.IsSuccess()) << fallback;
    int expected = fallback ? CRYPT_ALG_RC4 : CRYPT_ALG_AES;
    EXPECT_EQ(pair.client.GetEncryption()->GetLayerType(), expected);
    EXPECT_EQ(pair.server.GetEncryption()->GetLayerType(), expected);

    pair.server.StartReceiving();
    CNetComPacket request(PT_REQUEST);
    request.AddText(u"over the wire, over the wire, over the wire", "pxmsg");
    auto frame = pair.client.BuildWireFrame(request);
    EXPECT_EQ(ReadFrameHeader(frame.data())[HW_ENCRYPTED], 1u);
    EXPECT_EQ(ReadFrameHeader(frame.data())[HW_COMPRESSED], 1u);
    ASSERT_TRUE(pair.client.SendPacket(request));
    auto received = pair.server.TakeNextPacket(5000);
    ASSERT_TRUE(received);
    std::u16string text;
    EXPECT_TRUE(received->GetText("pxmsg", text));
    EXPECT_EQ(text, u"over the wire, over the wire, over the wire");
  }
}

// A packet the cipher fails on is not sent at all: the send fails and the peer next receives the
// packet after it.
TEST_F(EncryptTest, APacketThatDoesNotEncryptIsNotSent) {
  ConnectionPair pair;
  pair.client.SetEncryption(std::make_unique<CNetCom_Encrypt_Kes>(CRYPT_ALG_AES));
  pair.server.SetEncryption(std::make_unique<CNetCom_Encrypt_Kes>());
  auto [client, server] = pair.Negotiate();
  ASSERT_TRUE(client.IsSuccess());
  ASSERT_TRUE(server.IsSuccess());
  pair.server.StartReceiving();

  CNetComPacket secret(PT_REQUEST), later(PT_REQUEST);
  secret.AddText(u"password", "pxmsg");
  later.AddText(u"after", "pxmsg");
  CryptorTesting::FailCiphers(true);
  EXPECT_TRUE(pair.client.BuildWireFrame(secret).empty());
  EXPECT_FALSE(pair.client.SendPacket(secret));
  CryptorTesting::FailCiphers(false);
  ASSERT_TRUE(pair.client.SendPacket(later));
  auto received = pair.server.TakeNextPacket(5000);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->GetId(), later.GetId());
}
