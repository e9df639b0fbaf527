#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/cryptor.h"
#include "core/trace.h"
#include "platform/text/utf.h"

using CoreObjects::OMemObject;
using CoreObjects::OString;

namespace {

OMemObject Buffer(const std::string& bytes) {
  OMemObject m;
  m.SetData(bytes.data(), bytes.size());
  return m;
}

std::string BytesOf(const OMemObject& m) {
  return m.GetSize() ? std::string(reinterpret_cast<const char*>(m.Bytes()), m.GetSize()) : std::string();
}

class Cipher : public testing::Test {
 protected:
  void SetUp() override {
    TraceHooks hooks;
    hooks.append = [this](const std::u16string&, std::string_view bytes) {
      traced.emplace_back(bytes);
      return ERROR_SUCCESS;
    };
    hooks.readDebugSwitch = [] { return true; };
    previous_ = SetTraceHooks(hooks);
  }
  void TearDown() override {
    CryptorTesting::ForceAesFailure(false);
    CryptorTesting::ResetBestAlgorithm();
    CryptorTesting::UseBuiltinRc4(false);
    CryptorTesting::FailCiphers(false);
    SetTraceHooks(previous_);
  }

  std::vector<std::string> traced;  // every line, once for each of the debug trace's two files

 private:
  TraceHooks previous_;
};

// Cipher texts computed apart from this code, from the documented key derivation: the password's UTF-16
// bytes hashed, the key taken from the hash (RC4) or from the 0x36/0x5C expansion (AES). The RC4 cases
// run through the crypto library's RC4 and through the built-in one.
TEST_F(Cipher, KnownAnswersForEveryHashAndAlgorithm) {
  struct Case {
    int keyMode, algorithm;
    const char16_t* cipherText;
  } cases[] = {
      {CRYPT_KEY_SHA1, CRYPT_ALG_AES, u"99 EB C3 EE 73 3A 7A 46 9C 7F 08 38 37 C6 83 34"},
      {CRYPT_KEY_SHA1, CRYPT_ALG_RC4, u"81 45 4D CC 0E 8E CF 90"},
      {CRYPT_KEY_MD5, CRYPT_ALG_AES, u"67 6E 82 90 C6 EF 5E 8F 2F 8F 9C 0C F8 4D 07 09"},
      {CRYPT_KEY_MD5, CRYPT_ALG_RC4, u"68 3E 76 7B 13 3B DF D1"},
  };
  for (bool builtin : {false, true}) {
    CryptorTesting::UseBuiltinRc4(builtin);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.keyMode << "/" << c.algorithm << (builtin ? " builtin" : ""));
      CCryptorHandle handle(CRYPT_ALG_NONE, nullptr);
      ASSERT_TRUE(handle.Initialize(c.keyMode, c.algorithm, MakeCryptorKey(u"secret")).IsSuccess());
      OString text(u"abc");
      ASSERT_TRUE(handle.EncryptString(text).IsSuccess());
      EXPECT_EQ(text.GetWString(), c.cipherText);
      ASSERT_TRUE(handle.DecryptString(text).IsSuccess());
      EXPECT_EQ(text.GetWString(), u"abc");
    }
  }
}

TEST_F(Cipher, BufferRoundTrips) {
  for (int algorithm : {CRYPT_ALG_RC4, CRYPT_ALG_AES}) {
    CCryptorHandle handle(algorithm, u"pw");
    ASSERT_EQ(handle.GetAlgorithm(), algorithm);
    for (std::size_t size : {1u, 15u, 16u, 17u, 1000u}) {
      SCOPED_TRACE(testing::Message() << algorithm << "/" << size);
      std::string plain(size, '\0');
      for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 7);
      OMemObject buffer = Buffer(plain);
      OMemObject shared = buffer;  // the caller's handle sees the change
      ASSERT_TRUE(handle.Encrypt(buffer).IsSuccess());
      const std::size_t expected = algorithm == CRYPT_ALG_AES ? (size / 16 + 1) * 16 : size;
      EXPECT_EQ(shared.GetSize(), expected);
      EXPECT_EQ(handle.GetEncryptedSize(static_cast<DWORD>(size)), expected);
      EXPECT_NE(BytesOf(shared), plain);
      ASSERT_TRUE(handle.Decrypt(shared).IsSuccess());
      EXPECT_EQ(BytesOf(buffer), plain);
    }
    std::string raw = "0123456789";
    OMemObject encrypted = Buffer(raw);
    ASSERT_TRUE(handle.Encrypt(encrypted).IsSuccess());
    std::string bytes = BytesOf(encrypted);
    DWORD size = static_cast<DWORD>(bytes.size());
    ASSERT_TRUE(handle.DecryptBuffer(bytes.data(), size).IsSuccess());
    EXPECT_EQ(bytes.substr(0, size), raw);
  }
}

// A failed encryption leaves the caller's buffer as it was, its size too: no grown tail of junk.
TEST_F(Cipher, AFailedEncryptionLeavesTheBufferAsItWas) {
  for (int algorithm : {CRYPT_ALG_RC4, CRYPT_ALG_AES}) {
    SCOPED_TRACE(algorithm);
    CCryptorHandle handle(algorithm, u"pw");
    ASSERT_EQ(handle.GetAlgorithm(), algorithm);
    const std::string plain = "seventeen bytes!!";
    OMemObject buffer = Buffer(plain);
    CryptorTesting::FailCiphers(true);
    EXPECT_FALSE(handle.Encrypt(buffer).IsSuccess());
    CryptorTesting::FailCiphers(false);
    EXPECT_EQ(BytesOf(buffer), plain);
  }
}

TEST_F(Cipher, StringFormIsSpacedUpperCaseHex) {
  CCryptorHandle rc4(CRYPT_ALG_RC4, u"pw");
  OString text(u"abc");
  OString callers = text;
  ASSERT_TRUE(rc4.EncryptString(text).IsSuccess());
  const std::u16string cipher = callers.GetWString();
  EXPECT_EQ(cipher.size(), 23u);  // 8 bytes: two digits and a space each, none after the last
  for (std::size_t i = 0; i < cipher.size(); ++i) {
    if (i % 3 == 2)
      EXPECT_EQ(cipher[i], u' ');
    else
      EXPECT_TRUE((cipher[i] >= u'0' && cipher[i] <= u'9') || (cipher[i] >= u'A' && cipher[i] <= u'F'));
  }
  CCryptorHandle again(CRYPT_ALG_RC4, u"pw");
  ASSERT_TRUE(again.DecryptString(callers).IsSuccess());
  EXPECT_EQ(text.GetWString(), u"abc");

  CCryptorHandle aes(CRYPT_ALG_AES, nullptr);
  OString wide(u"Gr\u00FC\u00DFe \U0001F600");
  ASSERT_TRUE(aes.EncryptString(wide).IsSuccess());
  EXPECT_EQ(wide.GetLength(), 16u * 3 * 2 - 1);  // 22 bytes of text and terminator pad to 32
  ASSERT_TRUE(aes.DecryptString(wide).IsSuccess());
  EXPECT_EQ(wide.GetWString(), u"Gr\u00FC\u00DFe \U0001F600");
}

TEST_F(Cipher, MalformedCipherTextIsRejectedUnchanged) {
  CCryptorHandle handle(CRYPT_ALG_RC4, u"pw");
  for (const char16_t* bad : {u"4f 0A", u"4F0A", u"4F 0A ", u"4F-0A", u"4", u"4G 00", u"0401780100000001"}) {
    OString text(bad);
    const retcode rc = handle.DecryptString(text);
    EXPECT_EQ(rc, retcode(static_cast<DWORD>(ERROR_INVALID_DATA))) << kes::text::toUtf8(bad);
    EXPECT_EQ(text.GetWString(), bad);
  }
}

TEST_F(Cipher, WrongPasswordNeverThrows) {
  for (int algorithm : {CRYPT_ALG_RC4, CRYPT_ALG_AES}) {
    CCryptorHandle right(algorithm, u"right");
    CCryptorHandle wrong(algorithm, u"wrong");
    OString text(u"confidential");
    ASSERT_TRUE(right.EncryptString(text).IsSuccess());
    const std::u16string cipher = text.GetWString();
    retcode rc;
    EXPECT_NO_THROW(rc = wrong.DecryptString(text));
    if (rc.IsSuccess())
      EXPECT_NE(text.GetWString(), u"confidential");
    else
      EXPECT_EQ(text.GetWString(), cipher);  // a failed decryption keeps the stored text
  }
}

TEST_F(Cipher, FailedAesDecryptionIsRetriedAsRc4) {
  CCryptorHandle aes(CRYPT_ALG_AES, nullptr);
  OMemObject notAes = Buffer("12345");  // no whole block: AES cannot take it, the RC4 fallback can
  EXPECT_TRUE(aes.Decrypt(notAes).IsSuccess());
  EXPECT_EQ(notAes.GetSize(), 5u);
  EXPECT_NE(BytesOf(notAes), "12345");
}

TEST_F(Cipher, HandlesShareCachedCryptors) {
  CCryptorHandle a(CRYPT_ALG_AES, u"same"), b(CRYPT_ALG_AES, u"same"), c(CRYPT_ALG_AES, u"other");
  ASSERT_NE(a.GetCryptor(), nullptr);
  EXPECT_EQ(a.GetCryptor(), b.GetCryptor());
  EXPECT_NE(a.GetCryptor(), c.GetCryptor());
  CCryptorHandle d(CRYPT_ALG_RC4, u"same");
  EXPECT_NE(a.GetCryptor(), d.GetCryptor());

  const CCryptor* before = a.GetCryptor();
  EXPECT_EQ(a.Initialize(CRYPT_KEY_SHA1, CRYPT_ALG_AES, MakeCryptorKey(u"same")), retcode::FromHRESULT(S_OK));
  EXPECT_EQ(a.GetCryptor(), before);
  // A key from the cache reports kind 3; a new cryptor kind 1, code 0.
  EXPECT_EQ(a.Initialize(CRYPT_KEY_MD5, CRYPT_ALG_AES, MakeCryptorKey(u"same")).GetKind(), RCK_WIN32);
  EXPECT_EQ(b.Initialize(CRYPT_KEY_MD5, CRYPT_ALG_AES, MakeCryptorKey(u"same")), retcode(0));
  EXPECT_NE(a.GetCryptor(), before);
}

TEST_F(Cipher, NoAlgorithmPassesDataThrough) {
  CCryptorHandle none(CRYPT_ALG_NONE, u"pw");
  EXPECT_EQ(none.GetCryptor(), nullptr);
  OMemObject buffer = Buffer("plain");
  EXPECT_EQ(none.Encrypt(buffer), retcode::FromHRESULT(S_OK));
  EXPECT_EQ(none.Decrypt(buffer), retcode::FromHRESULT(S_OK));
  EXPECT_EQ(BytesOf(buffer), "plain");
  OString text(u"abc");
  EXPECT_EQ(none.EncryptString(text), retcode::FromHRESULT(S_OK));
  EXPECT_EQ(text.GetWString(), u"abc");
  EXPECT_EQ(none.GetEncryptedSize(5), 5u);
  EXPECT_EQ(none.GetAlgorithmName().GetWString(), u"No encryption");
}

TEST_F(Cipher, BestAlgorithmIsAesWhereItWorks) {
  CCryptorHandle first(CRYPT_ALG_BEST, u"pw");
  EXPECT_EQ(first.GetAlgorithm(), CRYPT_ALG_AES);
  CCryptorHandle later(CRYPT_ALG_BEST, u"pw2");
  EXPECT_EQ(later.GetAlgorithm(), CRYPT_ALG_AES);
  EXPECT_EQ(later.GetAlgorithmName().GetWString(),
            u"AES block encryption algorithm / 256 bits - Microsoft Enhanced RSA and AES Cryptographic Provider");
  CryptorTesting::ForceAesFailure(true);  // the choice is made for the process: no second try with RC4
  CCryptorHandle failing(CRYPT_ALG_BEST, u"pw3");
  EXPECT_EQ(failing.GetAlgorithm(), CRYPT_ALG_NONE);
}

TEST_F(Cipher, BestAlgorithmFallsBackToRc4WhenAesFails) {
  CryptorTesting::ForceAesFailure(true);
  CCryptorHandle first(CRYPT_ALG_BEST, u"pw");
  EXPECT_EQ(first.GetAlgorithm(), CRYPT_ALG_RC4);
  ASSERT_EQ(traced.size(), 4u);
  EXPECT_TRUE(traced[0].ends_with("#\tCCryptor::AcquireContext:CryptAcquireContext(Microsoft Enhanced RSA and AES "
                                  "Cryptographic Provider) failed: 2148073497\r\n"))
      << traced[0];
  EXPECT_TRUE(traced[2].ends_with("#\tCCryptor::Initialize:CreateProv(2) failed: 2148073497\r\n")) << traced[2];

  CryptorTesting::ForceAesFailure(false);  // AES would work now, but the process keeps RC4
  CCryptorHandle later(CRYPT_ALG_BEST, u"pw");
  EXPECT_EQ(later.GetAlgorithm(), CRYPT_ALG_RC4);
  EXPECT_EQ(later.GetCryptor(), first.GetCryptor());

  CryptorTesting::ForceAesFailure(true);
  CCryptorHandle aesOnly(CRYPT_ALG_AES, u"pw");
  EXPECT_EQ(aesOnly.GetAlgorithm(), CRYPT_ALG_NONE);  // callers that ignore the failure store plain data
  OMemObject buffer = Buffer("plain");
  EXPECT_TRUE(aesOnly.Encrypt(buffer).IsSuccess());
  EXPECT_EQ(BytesOf(buffer), "plain");
  EXPECT_EQ(aesOnly.InitDefaultKey(CRYPT_ALG_AES).GetCode(), static_cast<std::int64_t>(0x80090019u));
}

TEST_F(Cipher, DefaultKey) {
  const OMemObject empty = MakeCryptorKey(u""), null = MakeCryptorKey(nullptr);
  EXPECT_EQ(empty.GetSize(), 62u);
  EXPECT_EQ(BytesOf(empty), BytesOf(null));
  EXPECT_EQ(BytesOf(empty).substr(60), std::string(2, '\0'));
  EXPECT_EQ(BytesOf(MakeCryptorKey(u"ab")), std::string("a\0b\0\0\0", 6));

  CCryptorHandle byPassword(CRYPT_ALG_AES, nullptr);
  CCryptorHandle byDefault(CRYPT_ALG_NONE, nullptr);
  EXPECT_TRUE(byDefault.InitDefaultKey(CRYPT_ALG_AES).IsSuccess());
  EXPECT_EQ(byPassword.GetCryptor(), byDefault.GetCryptor());
}

TEST_F(Cipher, PassPhraseHandleReadsNarrowPlainTexts) {
  CCryptorHandle legacy;
  EXPECT_EQ(legacy.GetAlgorithm(), CRYPT_ALG_RC4);
  EXPECT_EQ(legacy.GetCryptor()->GetKeyMode(), CRYPT_KEY_PASSPHRASE);
  // Texts of the previous generation were narrow: encrypt narrow bytes, read them back as text.
  OMemObject narrow = Buffer(std::string("p\xC3\xA4ss", 6));
  ASSERT_TRUE(legacy.Encrypt(narrow).IsSuccess());
  std::u16string spaced;
  for (std::size_t i = 0; i < narrow.GetSize(); ++i) {
    static const char16_t digits[] = u"0123456789ABCDEF";
    if (i) spaced.push_back(u' ');
    spaced.push_back(digits[narrow.Bytes()[i] >> 4]);
    spaced.push_back(digits[narrow.Bytes()[i] & 15]);
  }
  OString text(spaced);
  ASSERT_TRUE(legacy.DecryptString(text).IsSuccess());
  EXPECT_EQ(text.GetWString(), u"p\u00E4ss");
}

TEST_F(Cipher, SharedHandlesAcrossThreads) {
  CCryptorHandle shared(CRYPT_ALG_AES, u"threads");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      CCryptorHandle own(CRYPT_ALG_RC4, u"threads");
      for (int i = 0; i < 100; ++i) {
        const std::u16string plain = u"t" + std::u16string(static_cast<std::size_t>(t + i % 7), u'x');
        OString a(plain), b(plain);
        if (!shared.EncryptString(a).IsSuccess() || !shared.DecryptString(a).IsSuccess() ||
            a.GetWString() != plain || !own.EncryptString(b).IsSuccess() || !own.DecryptString(b).IsSuccess() ||
            b.GetWString() != plain)
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
