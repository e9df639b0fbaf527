#include "agent/protocol/ntlmaccount.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kes::agent::NtlmAuthenticateAccount;

void Put16(std::vector<std::uint8_t>& m, std::size_t at, std::uint16_t v) {
  m[at] = static_cast<std::uint8_t>(v);
  m[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::vector<std::uint8_t>& m, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) m[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// An AUTHENTICATE message naming domain and user, in UTF-16 or in OEM bytes, with a response field
// (the password's proof) that must never show.
std::vector<std::uint8_t> Authenticate(const std::u16string& domain, const std::u16string& user, bool unicode,
                                       std::uint32_t type = 3) {
  std::vector<std::uint8_t> m(64, 0);
  const char signature[] = "NTLMSSP";
  std::copy(signature, signature + 8, m.begin());
  Put32(m, 8, type);
  Put32(m, 60, unicode ? 1u : 2u);
  const auto field = [&](std::size_t at, const std::u16string& text) {
    Put16(m, at, static_cast<std::uint16_t>(text.size() * (unicode ? 2 : 1)));
    Put16(m, at + 2, static_cast<std::uint16_t>(text.size() * (unicode ? 2 : 1)));
    Put32(m, at + 4, static_cast<std::uint32_t>(m.size()));
    for (char16_t c : text) {
      m.push_back(static_cast<std::uint8_t>(c));
      if (unicode) m.push_back(static_cast<std::uint8_t>(c >> 8));
    }
  };
  field(20, u"SECRETPROOF");
  field(28, domain);
  field(36, user);
  return m;
}

TEST(NtlmAccount, TheAccountOfAnAuthenticateMessageBareOrWrapped) {
  EXPECT_EQ(NtlmAuthenticateAccount(Authenticate(u"KESDEMO", u"anna", true).data(), Authenticate(u"KESDEMO", u"anna", true).size()),
            u"KESDEMO\\anna");
  const auto oem = Authenticate(u"PC01", u"pat", false);
  EXPECT_EQ(NtlmAuthenticateAccount(oem.data(), oem.size()), u"PC01\\pat");
  const auto bare = Authenticate(u"", u"pat", true);
  EXPECT_EQ(NtlmAuthenticateAccount(bare.data(), bare.size()), u"pat");
  // Inside a SPNEGO token the message follows some DER bytes; offsets count from the message.
  std::vector<std::uint8_t> wrapped = {0xa1, 0x82, 0x01, 0x00, 0x30, 0x81, 0xfc, 0xa2, 0x81, 0xf9, 0x04, 0x81, 0xf6};
  const auto inner = Authenticate(u"KESDEMO", u"bob", true);
  wrapped.insert(wrapped.end(), inner.begin(), inner.end());
  EXPECT_EQ(NtlmAuthenticateAccount(wrapped.data(), wrapped.size()), u"KESDEMO\\bob");
}

TEST(NtlmAccount, AnythingElseNamesNobody) {
  std::vector<std::vector<std::uint8_t>> cases;
  cases.push_back({});
  cases.push_back(Authenticate(u"D", u"u", true, 1));  // a NEGOTIATE message
  auto shortened = Authenticate(u"D", u"user", true);
  shortened.resize(shortened.size() - 1);  // the user field runs past the end
  cases.push_back(shortened);
  auto odd = Authenticate(u"D", u"user", true);
  Put16(odd, 36, 3);  // half a character
  cases.push_back(odd);
  auto far = Authenticate(u"D", u"user", true);
  Put32(far, 40, 0xFFFFFFF0u);  // an offset beyond the token
  cases.push_back(far);
  cases.push_back(Authenticate(u"D", u"", true));  // no user
  cases.push_back(Authenticate(u"D", u"a\\b", true));  // not one account
  cases.push_back(Authenticate(u"D", std::u16string(300, u'x'), true));
  auto header = Authenticate(u"D", u"u", true);
  header.resize(40);
  cases.push_back(header);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(NtlmAuthenticateAccount(cases[i].data(), cases[i].size()), u"") << "case " << i;
  EXPECT_EQ(NtlmAuthenticateAccount(nullptr, 10), u"");
}

}  // namespace
