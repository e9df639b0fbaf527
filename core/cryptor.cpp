#include "core/cryptor.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/refobject.h"
#include "core/textutil.h"
#include "core/trace.h"
#include "platform/fs/beneath.h"
#include "platform/fs/winpath.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

using CoreObjects::OMemObject;
using CoreObjects::OString;

namespace {

// Built-in key material, the same on every installation. The default key is 60 bytes and a 2-byte
// terminator; the fallback key is padded the same way where it is used.
constexpr std::uint8_t kDefaultKey[62] = {
    0xFB, 0xB1, 0xDF, 0x84, 0x83, 0x31, 0x9E, 0x3D, 0x1F, 0xAA, 0x61, 0x5C, 0x9F, 0x45, 0x22, 0x04,
    0x05, 0x9C, 0x4B, 0x17, 0x70, 0xE4, 0x09, 0x08, 0xEA, 0x93, 0x34, 0x51, 0xDC, 0x0F, 0x56, 0x7C,
    0x39, 0xA4, 0x44, 0x94, 0x55, 0xB6, 0x96, 0xEA, 0x41, 0x63, 0x06, 0x56, 0xBA, 0xD4, 0x80, 0x5C,
    0x02, 0x65, 0x07, 0x93, 0xE2, 0x63, 0xE6, 0x56, 0x5C, 0xD2, 0x53, 0x63, 0x00, 0x00};
constexpr std::uint8_t kFallbackKey[60] = {
    0xC6, 0xFE, 0x51, 0x79, 0x34, 0x8C, 0xEF, 0x9E, 0xC1, 0x94, 0x81, 0x64, 0x79, 0x91, 0xF6, 0x48,
    0xE8, 0xB6, 0x13, 0x64, 0x53, 0x4D, 0x31, 0xE2, 0x8C, 0x25, 0x4D, 0x53, 0xE2, 0x5F, 0x63, 0x4E,
    0x9C, 0xD8, 0x8C, 0xCF, 0x8E, 0x07, 0xA9, 0xF0, 0xD3, 0x94, 0x45, 0x7D, 0x2B, 0x81, 0xBF, 0x86,
    0x1B, 0xC9, 0x0F, 0xDC, 0x77, 0x83, 0x60, 0xB1, 0x45, 0x05, 0x47, 0x47};
// The pass-phrase key is built at run time from these two pieces.
constexpr char16_t kPassPhrase[] = u"marigold.sealed.SoftW1ndy42.bas1cal.KE77L0CK";
constexpr char16_t kPassPhraseTail[] = u"/Halbrook-v8##";

constexpr std::size_t kAesBlock = 16;
constexpr std::size_t kAesKeyLength = 32;
constexpr std::size_t kRc4KeyLength = 16;
constexpr std::uint64_t kMaxBuffer = 0xFFFFFFFFull;

// The lock around every cipher call of every cryptor (re-entrant, as the platform's critical section).
std::recursive_mutex& CipherLock() {
  static std::recursive_mutex m;
  return m;
}

struct Cache {
  CoreObjects::ULock lock;
  std::vector<std::unique_ptr<CCryptor>> cryptors;
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

// Which algorithm 255 resolves to: 2 not known yet, 1 AES works, 0 AES failed.
std::atomic<int> aesState{2};
std::atomic<bool> forceAesFailure{false};
std::atomic<bool> builtinRc4{false};
std::atomic<bool> failCiphers{false};
// RC4 from the library's legacy provider, loaded into a context of our own so the process default
// context stays as it is; null when the provider is not installed.
class LegacyRc4 {
 public:
  LegacyRc4() {
    context_ = OSSL_LIB_CTX_new();
    if (!context_) return;
    legacy_ = OSSL_PROVIDER_load(context_, "legacy");
    default_ = OSSL_PROVIDER_load(context_, "default");
    if (legacy_ && default_) cipher_ = EVP_CIPHER_fetch(context_, "RC4", nullptr);
    ERR_clear_error();
  }
  ~LegacyRc4() {
    EVP_CIPHER_free(cipher_);
    if (default_) OSSL_PROVIDER_unload(default_);
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    OSSL_LIB_CTX_free(context_);
  }
  const EVP_CIPHER* cipher() const { return cipher_; }

 private:
  OSSL_LIB_CTX* context_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
  EVP_CIPHER* cipher_ = nullptr;
};

const EVP_CIPHER* LibraryRc4() {
  static LegacyRc4 rc4;
  return builtinRc4.load() ? nullptr : rc4.cipher();
}

// The stream cipher itself, for systems whose crypto library ships without it.
void BuiltinRc4(const std::string& key, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  std::uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<std::uint8_t>(key[i % key.size()])) & 0xFF;
    std::swap(s[i], s[j]);
  }
  std::size_t i = 0, j = 0;
  for (std::size_t k = 0; k < n; ++k) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    out[k] = in[k] ^ s[(s[i] + s[j]) & 0xFF];
  }
}

bool Hash(const EVP_MD* md, const void* data, std::size_t size, std::string& out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, md, nullptr) != 1) return false;
  out.assign(reinterpret_cast<const char*>(digest), length);
  return true;
}

// The platform's key derivation from a hash value: the leading bytes of the hash, except that AES keys
// from a hash outside the SHA-2 family (and any key longer than the hash) come from the hashes of the
// hash value XORed into 64-byte buffers of 0x36 and 0x5C, concatenated.
bool DeriveKey(const EVP_MD* md, const std::string& hash, std::size_t length, bool aes, std::string& key) {
  if (!aes && length <= hash.size()) {
    key = hash.substr(0, length);
    return true;
  }
  std::uint8_t inner[64], outer[64];
  std::memset(inner, 0x36, sizeof inner);
  std::memset(outer, 0x5C, sizeof outer);
  for (std::size_t i = 0; i < hash.size() && i < 64; ++i) {
    inner[i] ^= static_cast<std::uint8_t>(hash[i]);
    outer[i] ^= static_cast<std::uint8_t>(hash[i]);
  }
  std::string first, second;
  if (!Hash(md, inner, sizeof inner, first) || !Hash(md, outer, sizeof outer, second)) return false;
  key = (first + second).substr(0, length);
  return key.size() == length;
}

bool SameBytes(const OMemObject& a, const OMemObject& b) {
  return a.GetSize() == b.GetSize() && (a.GetSize() == 0 || std::memcmp(a.Bytes(), b.Bytes(), a.GetSize()) == 0);
}

OMemObject BytesOf(const void* data, std::size_t size) {
  OMemObject m;
  m.SetData(data, size);
  return m;
}

OMemObject PassPhraseKey() {
  const std::string narrow = kes::text::toUtf8(std::u16string(kPassPhrase) + kPassPhraseTail);
  OMemObject key = BytesOf(narrow.data(), narrow.size());
  auto* p = static_cast<std::uint8_t*>(key.GetData());
  p[narrow.size() - 2] = 0;
  p[narrow.size() - 1] = 0;
  return key;
}

OMemObject FallbackKey() {
  std::uint8_t padded[sizeof kFallbackKey + 2] = {};
  std::memcpy(padded, kFallbackKey, sizeof kFallbackKey);
  return BytesOf(padded, sizeof padded);
}

std::u16string SpacedHex(const OMemObject& bytes) {
  const std::string hex = CoreObjects::BytesToHexA(bytes.Bytes(), bytes.GetSize());
  std::u16string out;
  out.reserve(hex.size() / 2 * 3);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out.push_back(u' ');
    out.push_back(static_cast<char16_t>(hex[i]));
    out.push_back(static_cast<char16_t>(hex[i + 1]));
  }
  return out;
}

int UpperHexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

retcode Done() { return retcode::FromHRESULT(S_OK); }
retcode TooLarge() { return retcode::FromHRESULT(static_cast<HRESULT>(ERROR_NOT_SUPPORTED)); }

}  // namespace

bool ParseSpacedHex(std::u16string_view text, std::string& out) {
  out.clear();
  if (text.empty()) return true;
  if ((text.size() + 1) % 3 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    const int high = UpperHexDigit(text[i]), low = UpperHexDigit(text[i + 1]);
    if (high < 0 || low < 0 || (i + 2 < text.size() && text[i + 2] != u' ')) return false;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

// --- CCryptor --------------------------------------------------------------------------------

DWORD CCryptor::Initialize(OMemObject key, int keyMode, int algorithm) {
  std::vector<std::u16string> traces;
  const DWORD error = Derive(key, keyMode, algorithm, traces);
  // Traced outside the cipher lock: the trace writer has locks of its own.
  for (const std::u16string& line : traces) DebugTrace(u"%s", line.c_str());
  return error;
}

DWORD CCryptor::Derive(OMemObject key, int keyMode, int algorithm, std::vector<std::u16string>& traces) {
  std::lock_guard lock(CipherLock());
  derived_.clear();
  algorithm_ = CRYPT_ALG_NONE;
  SetData(key.Bytes(), key.GetSize());
  keyMode_ = keyMode;

  const bool aes = algorithm != CRYPT_ALG_RC4;
  const char16_t* provider = aes ? u"Microsoft Enhanced RSA and AES Cryptographic Provider"
                                 : u"Microsoft Enhanced Cryptographic Provider v1.0";
  if (algorithm != CRYPT_ALG_RC4 && algorithm != CRYPT_ALG_AES) {
    const auto error = static_cast<DWORD>(NTE_BAD_ALGID);
    traces.push_back(kes::text::formatW(u"CCryptor::Initialize:AcquireKey failed: %u", error));
    return error;
  }
  if (aes && forceAesFailure.load()) {
    const auto error = static_cast<DWORD>(NTE_KEYSET_NOT_DEF);
    traces.push_back(kes::text::formatW(u"CCryptor::AcquireContext:CryptAcquireContext(%s) failed: %u", provider, error));
    traces.push_back(
        kes::text::formatW(u"CCryptor::Initialize:CreateProv(%u) failed: %u", static_cast<DWORD>(algorithm), error));
    return error;
  }

  const EVP_MD* md = (keyMode == CRYPT_KEY_MD5 || keyMode == CRYPT_KEY_PASSPHRASE) ? EVP_md5() : EVP_sha1();
  const std::size_t hashed = key.GetSize() >= 2 ? key.GetSize() - 2 : 0;
  std::string hash;
  if (!Hash(md, key.Bytes() ? key.Bytes() : reinterpret_cast<const std::uint8_t*>(""), hashed, hash)) {
    const auto error = static_cast<DWORD>(NTE_BAD_ALGID);
    traces.push_back(kes::text::formatW(u"CCryptor::Initialize:CreateHash failed: %u", error));
    return error;
  }
  std::string derived;
  if (!DeriveKey(md, hash, aes ? kAesKeyLength : kRc4KeyLength, aes, derived)) {
    const auto error = static_cast<DWORD>(NTE_BAD_KEY);
    traces.push_back(kes::text::formatW(u"CCryptor::Initialize:AcquireKey failed: %u", error));
    return error;
  }
  derived_ = std::move(derived);
  algorithm_ = algorithm;
  return ERROR_SUCCESS;
}

DWORD CCryptor::GetBlockSize() const { return algorithm_ == CRYPT_ALG_RC4 ? 1 : kAesBlock; }

DWORD CCryptor::GetEncryptedSize(DWORD n) const {
  if (derived_.empty()) return 0;
  if (algorithm_ == CRYPT_ALG_RC4) return n;
  const std::uint64_t size = (static_cast<std::uint64_t>(n) / kAesBlock + 1) * kAesBlock;
  return size > kMaxBuffer ? 0 : static_cast<DWORD>(size);
}

DWORD CCryptor::Run(bool encrypt, const std::uint8_t* in, std::size_t inLength, std::string& out, bool pad) const {
  std::lock_guard lock(CipherLock());
  if (derived_.empty()) return static_cast<DWORD>(NTE_BAD_KEY);
  if (failCiphers.load()) return static_cast<DWORD>(NTE_BAD_DATA);
  const auto* key = reinterpret_cast<const unsigned char*>(derived_.data());
  out.assign(inLength + kAesBlock, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());

  const EVP_CIPHER* cipher = algorithm_ == CRYPT_ALG_AES ? EVP_aes_256_cbc() : LibraryRc4();
  if (!cipher) {
    BuiltinRc4(derived_, in, inLength, dst);
    out.resize(inLength);
    return ERROR_SUCCESS;
  }
  const unsigned char iv[kAesBlock] = {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  bool ok = ctx && EVP_CipherInit_ex2(ctx.get(), cipher, key, iv, encrypt ? 1 : 0, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) == 1;
  std::size_t written = 0;
  constexpr std::size_t kStep = 1u << 30;  // the library counts in int
  for (std::size_t done = 0; ok && done < inLength; done += kStep) {
    int n = 0;
    ok = EVP_CipherUpdate(ctx.get(), dst + written, &n, in + done,
                          static_cast<int>(std::min(kStep, inLength - done))) == 1;
    written += static_cast<std::size_t>(n);
  }
  int last = 0;
  ok = ok && EVP_CipherFinal_ex(ctx.get(), dst + written, &last) == 1;
  ERR_clear_error();
  if (!ok) return static_cast<DWORD>(NTE_BAD_DATA);
  out.resize(written + static_cast<std::size_t>(last));
  return ERROR_SUCCESS;
}

DWORD CCryptor::Encrypt(DWORD& length, void* data, DWORD bufferSize) {
  if (length == 0) return ERROR_SUCCESS;
  if (GetEncryptedSize(length) > bufferSize) return ERROR_MORE_DATA;
  std::string out;
  const DWORD error = Run(true, static_cast<const std::uint8_t*>(data), length, out, true);
  if (error) return error;
  std::memcpy(data, out.data(), out.size());
  length = static_cast<DWORD>(out.size());
  return ERROR_SUCCESS;
}

DWORD CCryptor::Decrypt(void* data, DWORD& length, bool final) {
  if (length == 0) return ERROR_SUCCESS;
  const auto* in = static_cast<const std::uint8_t*>(data);
  std::string out;
  DWORD error = Run(false, in, length, out, final || keyMode_ == CRYPT_KEY_SHA1_FINAL);
  if (error && algorithm_ == CRYPT_ALG_AES) {
    CCryptor* fallback = nullptr;
    if (GetOrCreateCryptor(CRYPT_ALG_RC4, FallbackKey(), CRYPT_KEY_SHA1, fallback).IsSuccess() && fallback)
      error = fallback->Run(false, in, length, out, false);
  }
  if (error) return error;
  std::memcpy(data, out.data(), out.size());
  length = static_cast<DWORD>(out.size());
  return ERROR_SUCCESS;
}

retcode GetOrCreateCryptor(int algorithm, OMemObject key, int keyMode, CCryptor*& out) {
  out = nullptr;
  Cache& cache = TheCache();
  if (!cache.lock.Lock(INFINITE)) return retcode(static_cast<DWORD>(ERROR_INVALID_HANDLE));
  retcode rc(ERROR_SUCCESS);
  // A forced AES failure must not be bypassed by an AES cryptor cached before it was forced.
  const bool skipCache = algorithm == CRYPT_ALG_AES && forceAesFailure.load();
  for (const auto& c : cache.cryptors) {
    if (skipCache) break;
    if (c->GetAlgorithm() == algorithm && c->GetKeyMode() == keyMode && SameBytes(*c, key)) {
      out = c.get();
      rc = retcode(0);
      break;
    }
  }
  if (!out) {
    auto created = std::make_unique<CCryptor>();
    const DWORD error = created->Initialize(key, keyMode, algorithm);
    rc = retcode(error);
    if (error == ERROR_SUCCESS) {
      out = created.get();
      cache.cryptors.push_back(std::move(created));
    }
  }
  cache.lock.Unlock();
  return rc;
}

OMemObject MakeCryptorKey(const char16_t* password) {
  const std::size_t n = kes::text::length(password);
  if (n == 0) return BytesOf(kDefaultKey, sizeof kDefaultKey);
  return BytesOf(password, 2 * (n + 1));
}

// --- CCryptorHandle --------------------------------------------------------------------------

CCryptorHandle::CCryptorHandle(int algorithm, const char16_t* password) {
  Initialize(CRYPT_KEY_SHA1, algorithm, MakeCryptorKey(password));
}

CCryptorHandle::CCryptorHandle() { Initialize(CRYPT_KEY_PASSPHRASE, CRYPT_ALG_RC4, PassPhraseKey()); }

CCryptorHandle::CCryptorHandle(const char16_t* password, int keyMode) {
  if (keyMode != CRYPT_KEY_MD5 && keyMode != CRYPT_KEY_PASSPHRASE) {
    Initialize(keyMode, CRYPT_ALG_RC4, MakeCryptorKey(password));
    return;
  }
  std::string narrow = kes::text::toUtf8(password ? std::u16string(password) : std::u16string());
  narrow.append(2, '\0');
  Initialize(keyMode, CRYPT_ALG_RC4, BytesOf(narrow.data(), narrow.size()));
}

CCryptorHandle::~CCryptorHandle() = default;

retcode CCryptorHandle::InitDefaultKey(int algorithm) {
  return Initialize(CRYPT_KEY_SHA1, algorithm, BytesOf(kDefaultKey, sizeof kDefaultKey));
}

retcode CCryptorHandle::Initialize(int keyMode, int algorithm, OMemObject key) {
  if (cryptor_ && algorithm == algorithm_ && keyMode == keyMode_ && SameBytes(key, key_)) return Done();
  algorithm_ = CRYPT_ALG_NONE;
  cryptor_ = nullptr;
  if (algorithm == CRYPT_ALG_NONE) return Done();
  key_ = key.Clone();
  keyMode_ = keyMode;

  auto use = [&](int which) {
    CCryptor* c = nullptr;
    const retcode rc = GetOrCreateCryptor(which, key_, keyMode, c);
    if (c) {
      cryptor_ = c;
      algorithm_ = which;
    }
    return rc;
  };
  if (algorithm != CRYPT_ALG_BEST) return use(algorithm);
  switch (aesState.load()) {
    case 1:
      return use(CRYPT_ALG_AES);
    case 0:
      return use(CRYPT_ALG_RC4);
    default: {
      const retcode rc = use(CRYPT_ALG_AES);
      aesState.store(cryptor_ ? 1 : 0);
      return cryptor_ ? rc : use(CRYPT_ALG_RC4);
    }
  }
}

OString CCryptorHandle::GetAlgorithmName() const {
  switch (algorithm_) {
    case CRYPT_ALG_NONE:
      return OString(u"No encryption");
    case CRYPT_ALG_RC4:
      return OString(u"RC4 stream encryption algorithm / 128 bits - Microsoft Strong Cryptographic Provider");
    case CRYPT_ALG_AES:
      return OString(
          u"AES block encryption algorithm / 256 bits - Microsoft Enhanced RSA and AES Cryptographic Provider");
    default:
      return OString(u"");
  }
}

DWORD CCryptorHandle::GetEncryptedSize(DWORD n) const { return cryptor_ ? cryptor_->GetEncryptedSize(n) : n; }

retcode CCryptorHandle::Encrypt(OMemObject buffer) {
  if (!cryptor_ || buffer.IsEmpty()) return Done();
  const std::uint64_t size = buffer.GetSize();
  if (size > kMaxBuffer) return TooLarge();
  const DWORD needed = cryptor_->GetEncryptedSize(static_cast<DWORD>(size));
  if (needed == 0) return TooLarge();
  // Encrypted apart: a failure leaves the caller's bytes and size as they were.
  std::string bytes;
  try {
    bytes.assign(reinterpret_cast<const char*>(buffer.Bytes()), size);
    bytes.resize(std::max<std::uint64_t>(needed, size));
  } catch (const std::bad_alloc&) {
    return retcode(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  }
  DWORD length = static_cast<DWORD>(size);
  const DWORD error = cryptor_->Encrypt(length, bytes.data(), static_cast<DWORD>(bytes.size()));
  if (error) return retcode(error);
  if (!buffer.SetData(bytes.data(), length)) return retcode(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  return retcode(ERROR_SUCCESS);
}

retcode CCryptorHandle::Decrypt(OMemObject buffer) {
  if (!cryptor_ || buffer.IsEmpty()) return Done();
  const std::uint64_t size = buffer.GetSize();
  if (size > kMaxBuffer) return TooLarge();
  std::string bytes(reinterpret_cast<const char*>(buffer.Bytes()), size);
  DWORD length = static_cast<DWORD>(size);
  const DWORD error = cryptor_->Decrypt(bytes.data(), length, true);
  if (error == ERROR_SUCCESS) buffer.SetData(length ? bytes.data() : nullptr, length);
  return retcode(error);
}

retcode CCryptorHandle::DecryptBuffer(void* data, DWORD& size) {
  if (!cryptor_ || size == 0) return Done();
  return retcode(cryptor_->Decrypt(data, size, true));
}

retcode CCryptorHandle::EncryptString(OString text) {
  if (!cryptor_) return Done();
  const std::u16string plain = text.GetString();
  OMemObject bytes = BytesOf(plain.c_str(), 2 * (plain.size() + 1));
  const retcode rc = Encrypt(bytes);
  if (rc.IsSuccess()) text.SetString(SpacedHex(bytes).c_str());
  return rc;
}

retcode CCryptorHandle::DecryptString(OString text) {
  if (!cryptor_) return Done();
  std::string bytes;
  if (!ParseSpacedHex(text.GetWString(), bytes)) return retcode(static_cast<DWORD>(ERROR_INVALID_DATA));
  OMemObject buffer = BytesOf(bytes.data(), bytes.size());
  const retcode rc = Decrypt(buffer);
  if (!rc.IsSuccess()) return rc;
  const auto* p = reinterpret_cast<const char*>(buffer.Bytes());
  const std::size_t n = buffer.GetSize();
  std::u16string plain;
  if (keyMode_ == CRYPT_KEY_PASSPHRASE) {
    plain = kes::text::toUtf16(std::string(p ? p : "", n).c_str());
  } else {
    plain.resize(n / 2);
    if (!plain.empty()) std::memcpy(plain.data(), p, plain.size() * 2);
    plain.resize(kes::text::length(plain.c_str()));
  }
  text.SetString(plain.c_str());
  return rc;
}

// --- CCryptorStream ----------------------------------------------------------------------------

CCryptorStream::CCryptorStream(const CCryptor& cryptor, bool encrypt) : cryptor_(cryptor), encrypt_(encrypt) {
  if (cryptor.algorithm_ == CRYPT_ALG_RC4 && !LibraryRc4()) {
    const std::string& key = cryptor.derived_;
    for (int i = 0; i < 256; ++i) rc4_[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0, j = 0; i < 256 && !key.empty(); ++i) {
      j = (j + rc4_[i] + static_cast<std::uint8_t>(key[i % key.size()])) & 0xFF;
      std::swap(rc4_[i], rc4_[j]);
    }
    return;
  }
  context_ = EVP_CIPHER_CTX_new();
  // The RC4 stream is keyed once and runs on across blocks.
  if (context_ && cryptor.algorithm_ == CRYPT_ALG_RC4 &&
      EVP_CipherInit_ex2(static_cast<EVP_CIPHER_CTX*>(context_), LibraryRc4(),
                         reinterpret_cast<const unsigned char*>(cryptor.derived_.data()), nullptr, encrypt ? 1 : 0,
                         nullptr) != 1) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context_));
    context_ = nullptr;
    ERR_clear_error();
  }
}

CCryptorStream::~CCryptorStream() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context_)); }

DWORD CCryptorStream::Process(const std::uint8_t* in, DWORD& length, std::uint8_t* out) {
  if (length == 0) return ERROR_SUCCESS;
  if (cryptor_.derived_.empty()) return static_cast<DWORD>(NTE_BAD_KEY);
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(context_);
  if (cryptor_.algorithm_ == CRYPT_ALG_RC4) {
    if (!ctx && LibraryRc4()) return static_cast<DWORD>(NTE_BAD_KEY);
    if (!ctx) {
      for (DWORD k = 0; k < length; ++k) {
        rc4i_ = static_cast<std::uint8_t>(rc4i_ + 1);
        rc4j_ = static_cast<std::uint8_t>(rc4j_ + rc4_[rc4i_]);
        std::swap(rc4_[rc4i_], rc4_[rc4j_]);
        out[k] = in[k] ^ rc4_[static_cast<std::uint8_t>(rc4_[rc4i_] + rc4_[rc4j_])];
      }
      return ERROR_SUCCESS;
    }
    int n = 0;
    const bool ok = EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(length)) == 1;
    ERR_clear_error();
    if (!ok) return static_cast<DWORD>(NTE_BAD_DATA);
    length = static_cast<DWORD>(n);
    return ERROR_SUCCESS;
  }
  // Every AES block is a whole message of its own: a fresh chain from the zero IV, padded.
  const unsigned char iv[kAesBlock] = {};
  int n = 0, last = 0;
  const bool ok = ctx &&
                  EVP_CipherInit_ex2(ctx, EVP_aes_256_cbc(),
                                     reinterpret_cast<const unsigned char*>(cryptor_.derived_.data()), iv,
                                     encrypt_ ? 1 : 0, nullptr) == 1 &&
                  EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(length)) == 1 &&
                  EVP_CipherFinal_ex(ctx, out + n, &last) == 1;
  ERR_clear_error();
  if (!ok) return static_cast<DWORD>(NTE_BAD_DATA);
  length = static_cast<DWORD>(n + last);
  return ERROR_SUCCESS;
}

// --- whole files -----------------------------------------------------------------------------

namespace {

constexpr DWORD kFileBlock = 4096;
constexpr DWORD kFunctionFailed = 1627;
constexpr HRESULT kFileError = static_cast<HRESULT>(0x80092003);

retcode FileError() { return retcode::FromHRESULT(kFileError); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

retcode MapPath(const char16_t* path, std::filesystem::path& out) {
  if (!path || !*path) return retcode(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  const kes::fs::PathResult mapped = kes::fs::fromWindowsPath(path);
  if (!mapped) return retcode(mapped.error);
  out = mapped.path;
  return retcode(static_cast<DWORD>(ERROR_SUCCESS));
}

retcode OpenSource(const std::filesystem::path& path, Fd& fd) {
  int opened = -1;
  if (const DWORD rc = kes::fs::openHostPath(path, O_RDONLY, 0, opened)) return retcode(rc);
  fd.Reset(opened);
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode)) return retcode(static_cast<DWORD>(ERROR_ACCESS_DENIED));
  return retcode(static_cast<DWORD>(ERROR_SUCCESS));
}

// Reads until the block is full or the file ends; -1 on a read error.
ssize_t ReadBlock(int fd, std::uint8_t* block, DWORD size) {
  DWORD got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, block + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<DWORD>(n);
  }
  return got;
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

retcode CCryptorHandle::LegacyBlocks(bool encrypt, int fd, const Sink& sink) {
  // AES: 4064 plain bytes pad to one 4080-byte block, as files of earlier versions are laid out;
  // RC4: 4095 bytes; no cipher: 4096.
  DWORD plainBlock = kFileBlock, cipherBlock = kFileBlock;
  if (cryptor_) {
    const DWORD b = cryptor_->GetBlockSize();
    plainBlock = b > 1 ? kFileBlock - kFileBlock % b - 2 * b : kFileBlock - b;
    cipherBlock = cryptor_->GetEncryptedSize(plainBlock);
    if (cipherBlock == 0) return retcode(static_cast<DWORD>(NTE_BAD_KEY));
  }
  const DWORD readSize = encrypt ? plainBlock : cipherBlock;
  std::unique_ptr<CCryptorStream> stream;
  if (cryptor_) stream = std::make_unique<CCryptorStream>(*cryptor_, encrypt);
  std::vector<std::uint8_t> block(kFileBlock), out(kFileBlock + kAesBlock);
  for (;;) {
    const ssize_t got = ReadBlock(fd, block.data(), readSize);
    if (got < 0) return FileError();
    if (got == 0) break;
    DWORD length = static_cast<DWORD>(got);
    const std::uint8_t* result = block.data();
    if (stream) {
      const DWORD error = stream->Process(block.data(), length, out.data());
      if (error) return retcode(error);
      result = out.data();
    }
    if (!sink(result, length)) return FileError();
    if (static_cast<DWORD>(got) < readSize) break;
  }
  return retcode(static_cast<DWORD>(ERROR_SUCCESS));
}

namespace {

// The sealed file: header, content, tag.
constexpr std::uint8_t kSealMagic[4] = {'K', 'E', 'S', 'F'};
constexpr std::uint16_t kSealVersion = 1;
constexpr std::size_t kSealHeader = 64;
constexpr std::size_t kSealTag = 16;
constexpr std::size_t kSealChunk = 64u << 10;
// Header fields: magic 0, version 4, flags 6, salt 8 (16), nonce 24 (12), reserved 36, length 40 (8),
// key check 48 (16).
constexpr std::size_t kSaltAt = 8, kNonceAt = 24, kLengthAt = 40, kCheckAt = 48;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

bool Expand(const std::string& secret, const std::uint8_t* salt, const char* info, std::uint8_t* out,
            std::size_t size) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt), 16),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info), std::strlen(info)),
      OSSL_PARAM_construct_end()};
  const bool ok = EVP_KDF_derive(ctx.get(), out, size, params) == 1;
  ERR_clear_error();
  return ok;
}

// The file key and the check that tells a wrong key from a changed file.
bool SealKeys(const std::string& secret, const std::uint8_t* salt, std::uint8_t key[32], std::uint8_t check[16]) {
  return Expand(secret, salt, "Kestrava sealed file v1 key", key, 32) &&
         Expand(secret, salt, "Kestrava sealed file v1 check", check, 16);
}

void StoreU64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t LoadU64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | in[i];
  return v;
}

retcode Sealed(DWORD code) { return retcode(code); }

}  // namespace

retcode CCryptorHandle::SealFile(int fd, const Sink& sink) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return FileError();
  const auto length = static_cast<std::uint64_t>(info.st_size);
  std::uint8_t header[kSealHeader] = {};
  std::memcpy(header, kSealMagic, sizeof kSealMagic);
  header[4] = static_cast<std::uint8_t>(kSealVersion);
  header[5] = static_cast<std::uint8_t>(kSealVersion >> 8);
  if (RAND_bytes(header + kSaltAt, 16) != 1 || RAND_bytes(header + kNonceAt, 12) != 1)
    return retcode(static_cast<DWORD>(NTE_BAD_KEY));
  StoreU64(header + kLengthAt, length);
  std::uint8_t key[32];
  if (!SealKeys(cryptor_->derived_, header + kSaltAt, key, header + kCheckAt))
    return retcode(static_cast<DWORD>(NTE_BAD_KEY));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  bool ok = ctx && EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key, header + kNonceAt, nullptr) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, header, sizeof header) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return retcode(static_cast<DWORD>(NTE_BAD_KEY));
  if (!sink(header, sizeof header)) return FileError();
  std::vector<std::uint8_t> block(kSealChunk);
  std::uint64_t done = 0;
  for (;;) {
    const ssize_t got = ReadBlock(fd, block.data(), static_cast<DWORD>(block.size()));
    if (got < 0) return FileError();
    if (got == 0) break;
    done += static_cast<std::uint64_t>(got);
    if (EVP_EncryptUpdate(ctx.get(), block.data(), &n, block.data(), static_cast<int>(got)) != 1 ||
        n != static_cast<int>(got))
      return retcode(static_cast<DWORD>(NTE_BAD_DATA));
    if (!sink(block.data(), static_cast<std::size_t>(got))) return FileError();
  }
  // A file that changed size while it was read would be sealed with a length it does not have.
  if (done != length) return FileError();
  std::uint8_t tag[kSealTag];
  ok = EVP_EncryptFinal_ex(ctx.get(), block.data(), &n) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) == 1;
  ERR_clear_error();
  if (!ok) return retcode(static_cast<DWORD>(NTE_BAD_DATA));
  if (!sink(tag, sizeof tag)) return FileError();
  return retcode(static_cast<DWORD>(ERROR_SUCCESS));
}

retcode CCryptorHandle::OpenSealedFile(int fd, const Sink& sink) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return FileError();
  const auto size = static_cast<std::uint64_t>(info.st_size);
  std::uint8_t header[kSealHeader];
  const ssize_t got = ReadBlock(fd, header, sizeof header);
  if (got < 0) return FileError();
  if (static_cast<std::size_t>(got) < sizeof header) return Sealed(kSealedCut);
  if ((header[4] | header[5] << 8) != kSealVersion) return Sealed(kSealedVersion);
  std::uint8_t key[32], check[16];
  if (!SealKeys(cryptor_->derived_, header + kSaltAt, key, check)) return retcode(static_cast<DWORD>(NTE_BAD_KEY));
  if (CRYPTO_memcmp(check, header + kCheckAt, sizeof check) != 0) {
    OPENSSL_cleanse(key, sizeof key);
    return Sealed(kSealedWrongKey);
  }
  const std::uint64_t length = LoadU64(header + kLengthAt);
  const std::uint64_t expected = kSealHeader + length + kSealTag;
  // A length beyond what a file can hold is a change, not a cut.
  if (length > (std::uint64_t(1) << 62) || size > expected) {
    OPENSSL_cleanse(key, sizeof key);
    return Sealed(kSealedChanged);
  }
  if (size < expected) {
    OPENSSL_cleanse(key, sizeof key);
    return Sealed(kSealedCut);
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key, header + kNonceAt, nullptr) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, header, sizeof header) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return retcode(static_cast<DWORD>(NTE_BAD_KEY));
  std::vector<std::uint8_t> block(kSealChunk);
  for (std::uint64_t left = length; left > 0;) {
    const auto want = static_cast<DWORD>(std::min<std::uint64_t>(left, block.size()));
    const ssize_t read = ReadBlock(fd, block.data(), want);
    if (read < 0) return FileError();
    if (read < static_cast<ssize_t>(want)) return Sealed(kSealedCut);
    if (EVP_DecryptUpdate(ctx.get(), block.data(), &n, block.data(), static_cast<int>(want)) != 1)
      return Sealed(kSealedChanged);
    if (!sink(block.data(), want)) return FileError();
    left -= want;
  }
  std::uint8_t tag[kSealTag];
  const ssize_t tagged = ReadBlock(fd, tag, sizeof tag);
  if (tagged < 0) return FileError();
  if (tagged < static_cast<ssize_t>(sizeof tag)) return Sealed(kSealedCut);
  ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, sizeof tag, tag) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), block.data(), &n) == 1;
  ERR_clear_error();
  return ok ? retcode(static_cast<DWORD>(ERROR_SUCCESS)) : Sealed(kSealedChanged);
}

retcode CCryptorHandle::TransformFile(bool encrypt, FileFormat format, const std::filesystem::path& source,
                                      const Sink& sink, FileIntegrity* integrity) {
  if (integrity) *integrity = FileIntegrity::kUnchecked;
  Fd in;
  const retcode opened = OpenSource(source, in);
  if (!opened.IsSuccess()) return opened;
  if (!cryptor_) return LegacyBlocks(encrypt, in.get(), sink);
  if (encrypt) return format == FileFormat::kSealed ? SealFile(in.get(), sink) : LegacyBlocks(true, in.get(), sink);
  std::uint8_t magic[sizeof kSealMagic];
  const ssize_t peeked = ::pread(in.get(), magic, sizeof magic, 0);
  if (peeked < 0) return FileError();
  if (peeked == sizeof magic && std::memcmp(magic, kSealMagic, sizeof magic) == 0) {
    const retcode rc = OpenSealedFile(in.get(), sink);
    if (rc.IsSuccess() && integrity) *integrity = FileIntegrity::kChecked;
    return rc;
  }
  return LegacyBlocks(false, in.get(), sink);
}

retcode CCryptorHandle::TransformFileTo(bool encrypt, FileFormat format, const char16_t* source,
                                        const char16_t* destination, FileIntegrity* integrity) {
  std::filesystem::path from, to;
  retcode rc = MapPath(source, from);
  if (rc.IsSuccess()) rc = MapPath(destination, to);
  if (!rc.IsSuccess()) return rc;
  {
    Fd probe;
    rc = OpenSource(from, probe);
    if (!rc.IsSuccess()) return rc;
  }
  return TransformFileToPath(encrypt, format, from, to, integrity);
}

retcode CCryptorHandle::TransformFileToPath(bool encrypt, FileFormat format, const std::filesystem::path& from,
                                            const std::filesystem::path& to, FileIntegrity* integrity,
                                            DWORD placeFailure) {
  // Beside the destination, in its folder opened beneath the drive, so the rename never crosses a file
  // system, no link swapped in leads it off the drive, and a failure leaves the destination as it was.
  kes::fs::FileReplacement out;
  if (const DWORD opened = out.open(to, 0600, false)) return retcode(placeFailure ? placeFailure : opened);
  retcode rc = TransformFile(
      encrypt, format, from,
      [&](const std::uint8_t* data, std::size_t n) { return WriteAll(out.descriptor(), data, n); }, integrity);
  if (rc.IsSuccess() && ::fsync(out.descriptor()) != 0) rc = FileError();
  if (!rc.IsSuccess()) return rc;
  if (const DWORD placed = out.commit(true, placeFailure)) return retcode(placed);
  return rc;
}

retcode CCryptorHandle::EncryptFileTo(const char16_t* source, const char16_t* destination, FileFormat format) {
  return TransformFileTo(true, format, source, destination, nullptr);
}

retcode CCryptorHandle::DecryptFileTo(const char16_t* source, const char16_t* destination,
                                      FileIntegrity* integrity) {
  return TransformFileTo(false, FileFormat::kSealed, source, destination, integrity);
}

retcode CCryptorHandle::DecryptFileTo(const char16_t* source, std::string& plain, FileIntegrity* integrity) {
  plain.clear();
  std::filesystem::path from;
  const retcode mapped = MapPath(source, from);
  if (!mapped.IsSuccess()) return mapped;
  const retcode rc = TransformFile(
      false, FileFormat::kSealed, from,
      [&](const std::uint8_t* data, std::size_t n) {
        plain.append(reinterpret_cast<const char*>(data), n);
        return true;
      },
      integrity);
  if (!rc.IsSuccess()) {
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
  }
  return rc;
}

retcode CCryptorHandle::EncryptFileInPlace(const char16_t* path) {
  if (!cryptor_) return retcode(static_cast<DWORD>(ERROR_SUCCESS));
  std::filesystem::path file;
  retcode rc = MapPath(path, file);
  if (!rc.IsSuccess()) return rc;
  {
    Fd probe;
    rc = OpenSource(file, probe);
    if (!rc.IsSuccess()) return rc;
  }
  return TransformFileToPath(true, FileFormat::kSealed, file, file, nullptr, kFunctionFailed);
}

void ClearCryptorCache() {
  Cache& cache = TheCache();
  if (!cache.lock.Lock(INFINITE)) return;
  cache.cryptors.clear();
  cache.lock.Unlock();
}

namespace CryptorTesting {
void ForceAesFailure(bool fail) { forceAesFailure.store(fail); }
void ResetBestAlgorithm() { aesState.store(2); }
void UseBuiltinRc4(bool builtin) { builtinRc4.store(builtin); }
void FailCiphers(bool fail) { failCiphers.store(fail); }
}  // namespace CryptorTesting
