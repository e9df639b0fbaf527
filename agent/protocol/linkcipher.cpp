#include "agent/protocol/linkcipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>

#include "agent/protocol/bytes.h"

namespace kes::agent {

namespace {

constexpr std::uint32_t kStateVersion = 1;
constexpr char kInfo[] = "Kestrava agent link v1";
constexpr char kLogonInfo[] = "Kestrava agent logon v1";
constexpr std::size_t kDirectionBytes = 32 + 4;

EVP_CIPHER_CTX* Ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

// Key material on the stack, wiped however the function that holds it returns.
template <std::size_t N>
struct Wiped {
  std::uint8_t bytes[N];
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { OPENSSL_cleanse(bytes, N); }
};

bool Hkdf(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
          std::span<const std::uint8_t> info, std::uint8_t* out, std::size_t size) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  const bool ok = EVP_KDF_derive(ctx, out, size, params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

}  // namespace

LinkCipher::LinkCipher() = default;

LinkCipher::~LinkCipher() {
  EVP_CIPHER_CTX_free(Ctx(send_.context));
  EVP_CIPHER_CTX_free(Ctx(receive_.context));
  OPENSSL_cleanse(send_.key, sizeof send_.key);
  OPENSSL_cleanse(receive_.key, sizeof receive_.key);
}

bool LinkCipher::MakeNonce(std::uint8_t out[kNonceSize]) { return RAND_bytes(out, kNonceSize) == 1; }

std::unique_ptr<LinkCipher> LinkCipher::Derive(std::span<const std::uint8_t> sessionKey,
                                               const std::uint8_t clientNonce[kNonceSize],
                                               const std::uint8_t serverNonce[kNonceSize], bool client, bool secret,
                                               std::span<const std::uint8_t> handshake,
                                               std::span<const std::uint8_t> exchangeSecret) {
  // A session key longer than any package gives, or a secret longer than a share, is no logon's.
  constexpr std::size_t kMostKey = 64;
  if (sessionKey.empty() || sessionKey.size() > kMostKey || exchangeSecret.size() > KeyShare::kSize) return nullptr;
  Wiped<kMostKey + KeyShare::kSize> keys;
  std::memcpy(keys.bytes, sessionKey.data(), sessionKey.size());
  if (!exchangeSecret.empty()) std::memcpy(keys.bytes + sessionKey.size(), exchangeSecret.data(), exchangeSecret.size());
  std::uint8_t salt[2 * kNonceSize];
  std::memcpy(salt, clientNonce, kNonceSize);
  std::memcpy(salt + kNonceSize, serverNonce, kNonceSize);
  // Secrecy and the header exchange are part of the keys: ends that disagree on either, as a relay
  // rewriting the header makes them, fail the first frame.
  std::vector<std::uint8_t> info(kInfo, kInfo + sizeof kInfo - 1);
  info.push_back(secret ? 1 : 0);
  info.insert(info.end(), handshake.begin(), handshake.end());
  return Expand({keys.bytes, sessionKey.size() + exchangeSecret.size()}, salt, info, client, secret);
}

std::unique_ptr<LinkCipher> LinkCipher::DeriveLogon(std::span<const std::uint8_t> shared, bool client,
                                                    std::span<const std::uint8_t> handshake) {
  if (shared.empty() || handshake.empty()) return nullptr;
  const std::span<const std::uint8_t> info(reinterpret_cast<const std::uint8_t*>(kLogonInfo), sizeof kLogonInfo - 1);
  return Expand(shared, handshake, info, client, true);
}

std::unique_ptr<LinkCipher> LinkCipher::Expand(std::span<const std::uint8_t> secretKey,
                                               std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info,
                                               bool client, bool secret) {
  Wiped<2 * kDirectionBytes> wiped;
  std::uint8_t* material = wiped.bytes;
  if (!Hkdf(secretKey, salt, info, material, sizeof wiped.bytes)) return nullptr;
  auto cipher = std::make_unique<LinkCipher>();
  cipher->secret_ = secret;
  const std::uint8_t* toServer = material;
  const std::uint8_t* toClient = material + kDirectionBytes;
  Direction& out = cipher->send_;
  Direction& in = cipher->receive_;
  std::memcpy(out.key, client ? toServer : toClient, 32);
  std::memcpy(out.prefix, (client ? toServer : toClient) + 32, 4);
  std::memcpy(in.key, client ? toClient : toServer, 32);
  std::memcpy(in.prefix, (client ? toClient : toServer) + 32, 4);
  return cipher;
}

bool LinkCipher::Ready(Direction& d, bool encrypt) {
  if (d.context) return true;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_CipherInit_ex2(ctx, EVP_aes_256_gcm(), d.key, nullptr, encrypt ? 1 : 0, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    ERR_clear_error();
    return false;
  }
  d.context = ctx;
  return true;
}

void LinkCipher::Nonce(const Direction& d, std::uint8_t out[12]) {
  std::memcpy(out, d.prefix, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(d.counter >> (8 * i));
}

bool LinkCipher::Seal(std::span<const std::uint8_t> header, std::uint8_t* data, std::size_t size,
                      std::uint8_t tag[kTagSize]) {
  if (!Ready(send_, true) || send_.counter == UINT64_MAX) return false;
  EVP_CIPHER_CTX* ctx = Ctx(send_.context);
  std::uint8_t nonce[12];
  Nonce(send_, nonce);
  int n = 0;
  bool ok = EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, 1, nullptr) == 1 &&
            (header.empty() || EVP_EncryptUpdate(ctx, nullptr, &n, header.data(), static_cast<int>(header.size())) == 1);
  constexpr std::size_t kStep = 1u << 30;
  for (std::size_t done = 0; ok && done < size; done += kStep) {
    const int step = static_cast<int>(std::min(kStep, size - done));
    ok = secret_ ? EVP_EncryptUpdate(ctx, data + done, &n, data + done, step) == 1
                 : EVP_EncryptUpdate(ctx, nullptr, &n, data + done, step) == 1;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx, tag, &n) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  ERR_clear_error();
  if (ok) ++send_.counter;
  return ok;
}

bool LinkCipher::Open(std::span<const std::uint8_t> header, std::uint8_t* data, std::size_t size,
                      const std::uint8_t tag[kTagSize]) {
  if (!Ready(receive_, false) || receive_.counter == UINT64_MAX) return false;
  EVP_CIPHER_CTX* ctx = Ctx(receive_.context);
  std::uint8_t nonce[12];
  Nonce(receive_, nonce);
  int n = 0;
  bool ok = EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, 0, nullptr) == 1 &&
            (header.empty() || EVP_DecryptUpdate(ctx, nullptr, &n, header.data(), static_cast<int>(header.size())) == 1);
  constexpr std::size_t kStep = 1u << 30;
  for (std::size_t done = 0; ok && done < size; done += kStep) {
    const int step = static_cast<int>(std::min(kStep, size - done));
    ok = secret_ ? EVP_DecryptUpdate(ctx, data + done, &n, data + done, step) == 1
                 : EVP_DecryptUpdate(ctx, nullptr, &n, data + done, step) == 1;
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<std::uint8_t*>(tag)) == 1 &&
       EVP_DecryptFinal_ex(ctx, nonce, &n) == 1;
  ERR_clear_error();
  if (ok) {
    ++receive_.counter;
    peerProved_.store(true, std::memory_order_release);
  }
  return ok;
}

void LinkCipher::Store(std::vector<std::uint8_t>& out) const {
  const std::size_t at = out.size();
  out.resize(at + kStateSize);
  std::uint8_t* p = out.data() + at;
  StoreU32(p, kStateVersion | (secret_ ? 0x100u : 0u));
  p += 4;
  for (const Direction* d : {&send_, &receive_}) {
    std::memcpy(p, d->key, 32);
    std::memcpy(p + 32, d->prefix, 4);
    StoreU32(p + 36, static_cast<std::uint32_t>(d->counter));
    StoreU32(p + 40, static_cast<std::uint32_t>(d->counter >> 32));
    p += kDirectionBytes + 8;
  }
}

std::unique_ptr<LinkCipher> LinkCipher::Load(std::span<const std::uint8_t> state) {
  if (state.size() != kStateSize) return nullptr;
  const std::uint32_t head = LoadU32(state.data());
  if ((head & 0xFF) != kStateVersion || (head & ~0x1FFu) != 0) return nullptr;
  auto cipher = std::make_unique<LinkCipher>();
  cipher->secret_ = (head & 0x100u) != 0;
  const std::uint8_t* p = state.data() + 4;
  for (Direction* d : {&cipher->send_, &cipher->receive_}) {
    std::memcpy(d->key, p, 32);
    std::memcpy(d->prefix, p + 32, 4);
    d->counter = LoadU32(p + 36) | static_cast<std::uint64_t>(LoadU32(p + 40)) << 32;
    p += kDirectionBytes + 8;
  }
  cipher->peerProved_ = cipher->receive_.counter != 0;
  return cipher;
}

bool LinkCipher::CatchUp(const LinkCipher& other) {
  if (CRYPTO_memcmp(send_.key, other.send_.key, 32) != 0 || CRYPTO_memcmp(receive_.key, other.receive_.key, 32) != 0 ||
      other.send_.counter < send_.counter || other.receive_.counter < receive_.counter)
    return false;
  send_.counter = other.send_.counter;
  receive_.counter = other.receive_.counter;
  if (receive_.counter != 0) peerProved_.store(true, std::memory_order_release);
  return true;
}

KeyShare::~KeyShare() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

bool KeyShare::Make() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  key_ = key;
  std::size_t size = kSize;
  const bool ok = key && EVP_PKEY_get_raw_public_key(key, public_, &size) == 1 && size == kSize;
  ERR_clear_error();
  return ok;
}

bool KeyShare::Agree(const std::uint8_t peer[kSize], std::uint8_t out[kSize]) const {
  if (!key_) return false;
  EVP_PKEY* other = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, kSize);
  EVP_PKEY_CTX* ctx = other ? EVP_PKEY_CTX_new_from_pkey(nullptr, static_cast<EVP_PKEY*>(key_), nullptr) : nullptr;
  std::size_t size = kSize;
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, other) == 1 &&
            EVP_PKEY_derive(ctx, out, &size) == 1 && size == kSize;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(other);
  ERR_clear_error();
  // The library refuses an all-zero secret itself; this side does not rely on it.
  static const std::uint8_t kZero[kSize] = {};
  if (ok && CRYPTO_memcmp(out, kZero, kSize) == 0) ok = false;
  if (!ok) OPENSSL_cleanse(out, kSize);
  return ok;
}

}  // namespace kes::agent
