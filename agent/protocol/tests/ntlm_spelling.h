// Test support: a client's NTLM messages and SPNEGO tokens built byte by byte, as any client can send
// them, honest or in a hostile spelling: a name ending in a NUL, OEM names, a key exchange without its
// key, bytes after the message, a decoy before or after it, a decoy offered as a second mechanism.
// The AUTHENTICATE carries a real NTLMv2 response for the password given, against the server's challenge.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs/ntlmusers.h"
#include "platform/text/utf.h"

namespace kes::agent::testing::spelled {

using Octets = std::vector<std::uint8_t>;

// The flags gss-ntlmssp's client negotiates: UTF-16 (OEM offered too), NTLM, signing always, extended
// session security, target information, the version, 128- and 56-bit keys.
constexpr std::uint32_t kClientFlags = 0xa2888207;
constexpr std::uint32_t kKeyExchange = 0x40000000;
constexpr std::uint32_t kUnicodeFlag = 0x1, kOemFlag = 0x2, kVersionFlag = 0x02000000;

enum class Spelling {
  kHonest,
  kNameEndsInNul,     // the user's name with a NUL after it
  kOemFlags,          // the message's flags say OEM, though UTF-16 was negotiated (its names are UTF-16)
  kUnpairedSurrogate,  // a name that does not decode as UTF-16
  kKeyExchangeNoKey,  // key exchange negotiated and asked, the encrypted session key left out
  kTrailingBytes,     // bytes after the message
  kTwoMessages,       // a second AUTHENTICATE after the real one
  kDecoyBefore,       // a decoy AUTHENTICATE before the real one
  kTruncated,         // the message cut short
  kNegotiateDecoy,    // a decoy AUTHENTICATE appended to the NEGOTIATE
  kSecondMechanism,   // a decoy offered as the token of another mechanism, ahead of NTLM
};
inline constexpr Spelling kSpellings[] = {
    Spelling::kHonest,       Spelling::kNameEndsInNul, Spelling::kOemFlags,        Spelling::kUnpairedSurrogate,
    Spelling::kKeyExchangeNoKey, Spelling::kTrailingBytes, Spelling::kTwoMessages, Spelling::kDecoyBefore,
    Spelling::kTruncated,    Spelling::kNegotiateDecoy, Spelling::kSecondMechanism};
inline const char* NameOf(Spelling s) {
  constexpr const char* names[] = {"honest",          "name ending in NUL", "OEM flags",      "unpaired surrogate",
                                   "key exchange without its key", "trailing bytes", "two messages", "decoy before",
                                   "truncated",       "decoy after the NEGOTIATE", "decoy as a second mechanism"};
  return names[static_cast<int>(s)];
}
// Whether the spelling is wrong already in the first token (nothing there names an account).
inline bool FirstTokenSpelling(Spelling s) { return s == Spelling::kNegotiateDecoy || s == Spelling::kSecondMechanism; }

inline void Put16(Octets& m, std::size_t at, std::uint16_t v) {
  m[at] = static_cast<std::uint8_t>(v);
  m[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(Octets& m, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) m[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t Get32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }

inline Octets Utf16(const std::u16string& text) {
  Octets out;
  for (char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

inline Octets HmacMd5(const Octets& key, const Octets& data) {
  Octets out(16);
  std::size_t length = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, key.data(), key.size(), data.data(), data.size(), out.data(),
            out.size(), &length);
  return out;
}

inline Octets NtHash(const std::u16string& password) {
  const std::string hex = kes::fs::ntHashHex(std::u16string_view(password));
  Octets out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline Octets Negotiate(std::uint32_t flags = kClientFlags) {
  Octets m(40, 0);
  std::memcpy(m.data(), "NTLMSSP", 8);
  Put32(m, 8, 1);
  Put32(m, 12, flags);
  Put32(m, 20, 40);
  Put32(m, 28, 40);
  m[32] = 6;  // version 6.2, NTLM revision 15
  m[33] = 2;
  m[39] = 15;
  return m;
}

// The server's CHALLENGE inside its token (bare or SPNEGO): its flags, its challenge and target information.
struct Challenge {
  std::uint32_t flags = 0;
  Octets server, targetInfo;
};
inline bool ReadChallenge(const Octets& token, Challenge& out) {
  static constexpr std::uint8_t kSig[] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0};
  for (std::size_t at = 0; at + 48 <= token.size(); ++at) {
    if (std::memcmp(token.data() + at, kSig, sizeof kSig) != 0) continue;
    const std::uint8_t* m = token.data() + at;
    const std::size_t size = token.size() - at;
    out.flags = Get32(m + 20);
    out.server.assign(m + 24, m + 32);
    const std::size_t length = m[40] | m[41] << 8, offset = Get32(m + 44);
    if (offset > size || length > size - offset) return false;
    out.targetInfo.assign(m + offset, m + offset + length);
    return true;
  }
  return false;
}

struct AuthenticateParts {
  std::u16string domain, user, password;
  Spelling spelling = Spelling::kHonest;
};

// An AUTHENTICATE for the challenge: header with version, no MIC; NTLMv2 response, no LM response.
inline Octets Authenticate(const Challenge& challenge, const AuthenticateParts& p) {
  const bool oem = p.spelling == Spelling::kOemFlags;
  const auto name = [](const std::u16string& text) { return Utf16(text); };
  std::u16string upper = p.user;
  for (char16_t& c : upper) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  Octets identity = Utf16(upper + p.domain);
  const Octets ntowf = HmacMd5(NtHash(p.password), identity);
  Octets blob = {1, 1, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) blob.push_back(static_cast<std::uint8_t>(0x10 + i));  // the time
  for (int i = 0; i < 8; ++i) blob.push_back(static_cast<std::uint8_t>(0xa0 + i));  // the client's challenge
  blob.insert(blob.end(), 4, 0);
  blob.insert(blob.end(), challenge.targetInfo.begin(), challenge.targetInfo.end());
  blob.insert(blob.end(), 4, 0);
  Octets proofInput = challenge.server;
  proofInput.insert(proofInput.end(), blob.begin(), blob.end());
  Octets nt = HmacMd5(ntowf, proofInput);
  nt.insert(nt.end(), blob.begin(), blob.end());

  std::uint32_t flags = challenge.flags & ~kKeyExchange;
  if (oem) flags = (flags & ~kUnicodeFlag) | kOemFlag;
  if (p.spelling == Spelling::kKeyExchangeNoKey) flags |= kKeyExchange;
  Octets user = name(p.user);
  if (p.spelling == Spelling::kNameEndsInNul) user.insert(user.end(), {0, 0});
  if (p.spelling == Spelling::kUnpairedSurrogate) user.insert(user.end(), {0x00, 0xd8});
  const Octets key = p.spelling == Spelling::kKeyExchangeNoKey ? Octets() : Octets(16, 0);
  Octets m(72, 0);
  std::memcpy(m.data(), "NTLMSSP", 8);
  Put32(m, 8, 3);
  Put32(m, 60, flags);
  m[64] = 6;
  m[65] = 2;
  m[71] = 15;
  const auto field = [&](std::size_t at, const Octets& bytes) {
    Put16(m, at, static_cast<std::uint16_t>(bytes.size()));
    Put16(m, at + 2, static_cast<std::uint16_t>(bytes.size()));
    Put32(m, at + 4, static_cast<std::uint32_t>(m.size()));
    m.insert(m.end(), bytes.begin(), bytes.end());
  };
  field(12, {});
  field(20, nt);
  field(28, name(p.domain));
  field(36, user);
  field(44, name(u"RAW"));
  field(52, key);
  if (p.spelling == Spelling::kTrailingBytes) m.insert(m.end(), 16, 0x41);
  if (p.spelling == Spelling::kTruncated) m.resize(m.size() - 20);
  return m;
}

// DER: a tag and its contents.
inline Octets Der(std::uint8_t tag, const Octets& contents) {
  Octets out{tag};
  const std::size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}
inline Octets Cat(Octets a, const Octets& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline const Octets kNtlmMech = {0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};
inline const Octets kKerberosMech = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};

// A NegTokenInit offering the mechanisms (DER OIDs) with a first token.
inline Octets SpnegoInit(const Octets& token, const std::vector<Octets>& mechanisms = {kNtlmMech}) {
  Octets types;
  for (const Octets& m : mechanisms) types = Cat(types, m);
  const Octets init = Der(0x30, Cat(Der(0xa0, Der(0x30, types)), Der(0xa2, Der(0x04, token))));
  return Der(0x60, Cat(Octets{0x06, 0x06, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x02}, Der(0xa0, init)));
}
// A NegTokenResp carrying a token.
inline Octets SpnegoResponse(const Octets& token) { return Der(0xa1, Der(0x30, Der(0xa2, Der(0x04, token)))); }

// The client's first token in the spelling: NEGOTIATE, bare or in SPNEGO; `decoy` an AUTHENTICATE the
// hostile spellings of the first token carry.
inline Octets FirstToken(Spelling s, bool spnego, const Octets& decoy) {
  Octets negotiate = Negotiate(s == Spelling::kKeyExchangeNoKey ? kClientFlags | kKeyExchange : kClientFlags);
  if (s == Spelling::kNegotiateDecoy) negotiate = Cat(negotiate, decoy);
  if (s == Spelling::kSecondMechanism) return SpnegoInit(decoy, {kKerberosMech, kNtlmMech});
  return spnego ? SpnegoInit(negotiate) : negotiate;
}
// The client's second token: the AUTHENTICATE in the spelling, `decoy` another one.
inline Octets SecondToken(Spelling s, bool spnego, const Octets& authenticate, const Octets& decoy) {
  Octets message = authenticate;
  if (s == Spelling::kTwoMessages) message = Cat(authenticate, decoy);
  if (s == Spelling::kDecoyBefore) message = Cat(decoy, authenticate);
  return spnego ? SpnegoResponse(message) : message;
}

}  // namespace kes::agent::testing::spelled
