#include "agent/protocol/ntlmaccount.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/fs/ntlmusers.h"

namespace kes::agent {
namespace {

constexpr std::uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr std::size_t kNegotiateHeader = 32;  // up to and with the workstation's field
constexpr std::size_t kAuthenticateHeader = 64;  // up to and with the negotiate flags
constexpr std::size_t kMaxName = 256;         // characters; longer is no account name
constexpr std::size_t kSessionKeySize = 16;
constexpr std::size_t kMinNtResponse = 48;    // an NTLMv2 response: the proof and the smallest blob

// SPNEGO's own OID and NTLM's, as DER contents.
constexpr std::uint8_t kSpnegoOid[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
constexpr std::uint8_t kNtlmOid[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};

std::uint32_t U32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

struct Bytes {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// One field of a message: (length, allocated length, offset from the message's start). An allocated length
// other than the length is a second reading of the field, and the field is read as none.
struct Field {
  std::size_t length, offset;
};
constexpr std::size_t kNoField = ~std::size_t{0};
Field FieldAt(const std::uint8_t* message, std::size_t at) {
  if (U16(message + at + 2) != U16(message + at)) return {kNoField, kNoField};
  return {U16(message + at), U32(message + at + 4)};
}

// A name in UTF-16LE, every character a printable one of a name: no NUL or control character, no
// separator the package or the user file reads otherwise, no unpaired surrogate. The user file's writer
// carries the names this reader reads, by the same rule.
bool DecodeName(Bytes message, Field field, std::u16string& out) {
  out.clear();
  if (field.length % 2 || field.length > 2 * kMaxName) return false;
  if (field.offset > message.size || field.length > message.size - field.offset) return false;
  const std::uint8_t* p = message.data + field.offset;
  for (std::size_t i = 0; i < field.length; i += 2) out += U16(p + i);
  return out.empty() || kes::fs::ntlmFileName(out);
}

// The fields' bytes lie after the header, inside the message, apart from each other, and end where the
// message ends: nothing else is carried. The header is what the first field's bytes leave before them.
bool FieldsFillMessage(Bytes message, std::size_t minHeader, std::vector<Field> fields, std::size_t& header) {
  std::erase_if(fields, [](const Field& f) { return f.length == 0; });
  std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.offset < b.offset; });
  header = fields.empty() ? message.size : fields.front().offset;
  if (header < minHeader || header > message.size) return false;
  std::size_t end = header;
  for (const Field& f : fields) {
    if (f.offset != end || f.length > message.size - f.offset) return false;
    end = f.offset + f.length;
  }
  // Empty fields point nowhere outside the message either.
  return end == message.size;
}

bool IsNtlm(Bytes message, std::uint32_t type, std::size_t minSize) {
  return message.size >= minSize && std::memcmp(message.data, kSignature, sizeof kSignature) == 0 &&
         U32(message.data + 8) == type;
}

bool ReadNegotiate(Bytes message, NtlmToken& out) {
  if (!IsNtlm(message, 1, kNegotiateHeader)) return false;
  const std::uint32_t flags = U32(message.data + 12);
  // Names travel in UTF-16 only: an OEM form is read by the package in a code page of its own.
  if (!(flags & kNtlmUnicode) || (flags & kNtlmAnonymous)) return false;
  const Field domain = FieldAt(message.data, 16), workstation = FieldAt(message.data, 24);
  std::size_t header = 0;
  if (!FieldsFillMessage(message, kNegotiateHeader, {domain, workstation}, header)) return false;
  if (header != kNegotiateHeader + ((flags & kNtlmVersion) ? 8 : 0)) return false;
  for (const Field& f : {domain, workstation})
    if (f.length == 0 && f.offset > message.size) return false;
  out.type = 1;
  out.flags = flags;
  return true;
}

// The NTLMv2 response after its proof: its two version bytes, the reserved bytes, time and client
// challenge, then AV pairs of known ids ending in MsvAvEOL, then nothing but zeros. `mic` tells whether
// MsvAvFlags says the message carries a MIC.
bool ReadNtResponse(Bytes message, Field nt, bool& mic) {
  constexpr std::size_t kProof = 16, kPairsAt = kProof + 28;
  constexpr std::uint16_t kEol = 0, kFlags = 6, kLastKnownId = 10;
  const std::uint8_t* p = message.data + nt.offset;
  if (p[kProof] != 1 || p[kProof + 1] != 1) return false;
  mic = false;
  std::size_t at = kPairsAt;
  std::uint32_t seen = 0;  // each id once: a second would be read as the package reads it, first or last
  for (;;) {
    if (nt.length - at < 4) return false;
    const std::uint16_t id = U16(p + at), length = U16(p + at + 2);
    at += 4;
    if (id > kLastKnownId || length > nt.length - at || (seen & (1u << id))) return false;
    seen |= 1u << id;
    if (id == kEol) {
      if (length != 0) return false;
      break;
    }
    if (id == kFlags) {
      if (length != 4) return false;
      mic = (U32(p + at) & 2) != 0;
    }
    at += length;
  }
  return std::all_of(p + at, p + nt.length, [](std::uint8_t b) { return b == 0; }) && nt.length - at <= 16;
}

bool ReadAuthenticate(Bytes message, std::uint32_t negotiated, NtlmToken& out) {
  if (!IsNtlm(message, 3, kAuthenticateHeader)) return false;
  const std::uint32_t flags = U32(message.data + 60);
  // The package reads the names under what was negotiated, whatever the message's own flags say: both
  // must say UTF-16.
  if (!(negotiated & kNtlmUnicode) || !(flags & kNtlmUnicode) || (flags & (kNtlmOem | kNtlmAnonymous))) return false;
  const Field lm = FieldAt(message.data, 12), nt = FieldAt(message.data, 20), domain = FieldAt(message.data, 28),
              user = FieldAt(message.data, 36), workstation = FieldAt(message.data, 44),
              key = FieldAt(message.data, 52);
  std::size_t header = 0;
  if (!FieldsFillMessage(message, kAuthenticateHeader, {lm, nt, domain, user, workstation, key}, header)) return false;
  for (const Field& f : {lm, nt, domain, user, workstation, key})
    if (f.length == 0 && f.offset > message.size) return false;
  if (nt.length < kMinNtResponse || (lm.length != 0 && lm.length != 24)) return false;
  // After the flags: the version where the flags say there is one, then the MIC where the flags in the
  // response say there is one, nothing else.
  bool mic = false;
  if (!ReadNtResponse(message, nt, mic)) return false;
  if (header != kAuthenticateHeader + ((flags & kNtlmVersion) ? 8 : 0) + (mic ? 16 : 0)) return false;
  // A key exchange asked (now or when negotiated) carries its encrypted session key; without one, a key's
  // field is empty or of a key's size, and unread.
  const bool exchange = ((flags | negotiated) & kNtlmKeyExchange) != 0;
  if (key.length != kSessionKeySize && (exchange || key.length != 0)) return false;
  std::u16string host;
  if (!DecodeName(message, domain, out.domain) || !DecodeName(message, user, out.user) ||
      !DecodeName(message, workstation, host) || out.user.empty())
    return false;
  out.type = 3;
  out.flags = flags;
  return true;
}

// DER, definite lengths in their shortest form only.
bool ReadTlv(Bytes& in, std::uint8_t& tag, Bytes& value) {
  if (in.size < 2) return false;
  tag = in.data[0];
  if ((tag & 0x1f) == 0x1f) return false;
  std::size_t length = in.data[1], at = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 3 || in.size < 2 + count || in.data[2] == 0) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = length << 8 | in.data[2 + i];
    if (length < 0x80) return false;
    at += count;
  }
  if (length > in.size - at) return false;
  value = {in.data + at, length};
  in = {in.data + at + length, in.size - at - length};
  return true;
}

// A constructed element holding exactly one element with the tag.
bool ReadOnly(Bytes in, std::uint8_t tag, Bytes& value) {
  std::uint8_t got = 0;
  return ReadTlv(in, got, value) && got == tag && in.size == 0;
}

bool Equals(Bytes value, const std::uint8_t* bytes, std::size_t size) {
  return value.size == size && std::memcmp(value.data, bytes, size) == 0;
}

// The context-tagged elements of a SEQUENCE, each tag at most once and in order; false when an element
// is not one of `allowed` (a bit per tag number).
bool ReadSequence(Bytes sequence, unsigned allowed, std::optional<Bytes> (&elements)[4]) {
  Bytes items;
  if (!ReadOnly(sequence, 0x30, items)) return false;
  int last = -1;
  while (items.size) {
    std::uint8_t tag = 0;
    Bytes value;
    if (!ReadTlv(items, tag, value)) return false;
    const int number = tag - 0xa0;
    if (number < 0 || number > 3 || number <= last || !(allowed & (1u << number))) return false;
    elements[number] = value;
    last = number;
  }
  return true;
}

// The NTLM message a SPNEGO token carries: NTLM as the one mechanism a NegTokenInit offers, with its
// token; or a NegTokenResp's responseToken. `message` is empty for a NegTokenResp without one.
bool ReadSpnego(Bytes token, bool init, Bytes& message) {
  message = {};
  std::uint8_t tag = 0;
  Bytes value;
  Bytes in = token;
  if (!ReadTlv(in, tag, value) || in.size) return false;
  std::optional<Bytes> elements[4];
  if (init) {
    Bytes oid, inner = value;
    if (tag != 0x60 || !ReadTlv(inner, tag, oid) || tag != 0x06 || !Equals(oid, kSpnegoOid, sizeof kSpnegoOid))
      return false;
    Bytes negTokenInit;
    if (!ReadTlv(inner, tag, negTokenInit) || tag != 0xa0 || inner.size) return false;
    // mechTypes, reqFlags, mechToken; no mechListMIC before anything was negotiated.
    if (!ReadSequence(negTokenInit, 0b0111, elements) || !elements[0] || !elements[2]) return false;
    Bytes types, mechanism;
    if (!ReadOnly(*elements[0], 0x30, types) || !ReadOnly(types, 0x06, mechanism) ||
        !Equals(mechanism, kNtlmOid, sizeof kNtlmOid))
      return false;
    if (elements[1]) {
      Bytes flags;
      if (!ReadOnly(*elements[1], 0x03, flags) || flags.size == 0) return false;
    }
    return ReadOnly(*elements[2], 0x04, message);
  }
  // negState, responseToken and mechListMIC; the client names no mechanism of its own here.
  if (tag != 0xa1 || !ReadSequence(value, 0b1101, elements)) return false;
  if (elements[0]) {
    Bytes state;
    if (!ReadOnly(*elements[0], 0x0a, state) || state.size != 1 || state.data[0] > 3) return false;
  }
  if (elements[3]) {
    Bytes mic;
    if (!ReadOnly(*elements[3], 0x04, mic)) return false;
  }
  if (!elements[2]) return true;
  return ReadOnly(*elements[2], 0x04, message) && message.size > 0;
}

bool LooksLikeSpnego(const std::uint8_t* token, std::size_t size) {
  return size > 0 && (token[0] == 0x60 || token[0] == 0xa1);
}

}  // namespace

bool ReadLogonToken(const std::uint8_t* token, std::size_t size, int step, const NtlmToken& first, NtlmToken& out) {
  out = NtlmToken{};
  if (!token || size == 0) return false;
  out.spnego = LooksLikeSpnego(token, size);
  // One form for the whole logon.
  if (step > 0 && out.spnego != first.spnego) return false;
  Bytes message{token, size};
  if (out.spnego && !ReadSpnego({token, size}, step == 0, message)) return false;
  if (step == 0) return ReadNegotiate(message, out);
  if (step == 1) return message.size && ReadAuthenticate(message, first.flags, out);
  // Only SPNEGO's last word (its MIC) follows the AUTHENTICATE.
  return out.spnego && message.size == 0;
}

std::u16string NtlmAuthenticateAccount(const std::uint8_t* token, std::size_t size) {
  if (!token) return {};
  Bytes message{token, size};
  if (LooksLikeSpnego(token, size) && !ReadSpnego({token, size}, false, message)) return {};
  if (!IsNtlm(message, 3, kAuthenticateHeader)) return {};
  const auto name = [&](std::size_t at, std::u16string& out) {
    // The name's own length, whatever its allocated length says: the count goes to the account it names.
    Field field{U16(message.data + at), U32(message.data + at + 4)};
    if (field.offset > message.size || field.length > message.size - field.offset) return false;
    for (std::size_t i = 0; i + 1 < field.length; i += 2)
      if (U16(message.data + field.offset + i) == 0) field.length = i;
    return DecodeName(message, field, out);
  };
  std::u16string domain, user;
  if (!name(28, domain) || !name(36, user) || user.empty()) return {};
  return domain.empty() ? user : domain + u"\\" + user;
}

}  // namespace kes::agent
