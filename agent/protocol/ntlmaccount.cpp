#include "agent/protocol/ntlmaccount.h"

#include <cstring>
#include <string_view>

namespace kes::agent {
namespace {

constexpr char kSignature[] = "NTLMSSP";  // with its terminating zero: 8 bytes
constexpr std::size_t kHeaderSize = 64;    // up to and with the negotiate flags
constexpr std::uint32_t kUnicode = 0x00000001;
constexpr std::size_t kMaxName = 256;  // characters; longer is no account name

std::uint32_t U32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// One of the message's fields (length, allocated length, offset from the message's start).
bool Field(const std::uint8_t* message, std::size_t size, std::size_t at, bool unicode, std::u16string& out) {
  const std::size_t length = U16(message + at), offset = U32(message + at + 4);
  if (offset > size || length > size - offset || (unicode && length % 2) || length > 2 * kMaxName) return false;
  out.clear();
  const std::uint8_t* p = message + offset;
  for (std::size_t i = 0; i < length; i += unicode ? 2 : 1) {
    const char16_t c = unicode ? U16(p + i) : static_cast<char16_t>(p[i]);
    if (c < 0x20 || c == u'\\') return false;
    out += c;
  }
  return true;
}

}  // namespace

std::u16string NtlmAuthenticateAccount(const std::uint8_t* token, std::size_t size) {
  if (!token) return {};
  const std::string_view bytes(reinterpret_cast<const char*>(token), size);
  const std::string_view signature(kSignature, sizeof kSignature);
  for (std::size_t at = bytes.find(signature); at != std::string_view::npos; at = bytes.find(signature, at + 1)) {
    const std::uint8_t* message = token + at;
    const std::size_t rest = size - at;
    if (rest < kHeaderSize || U32(message + 8) != 3) continue;
    const bool unicode = (U32(message + 60) & kUnicode) != 0;
    std::u16string domain, user;
    if (!Field(message, rest, 28, unicode, domain) || !Field(message, rest, 36, unicode, user) || user.empty())
      continue;
    return domain.empty() ? user : domain + u"\\" + user;
  }
  return {};
}

}  // namespace kes::agent
