#include <gtest/gtest.h>

#include "platform/accounts/sid.h"
#include "platform/text/utf.h"

using kes::accounts::Sid;
namespace sids = kes::accounts::sids;

TEST(SidTest, TextAndBytesBothWays) {
  struct Case {
    const char16_t* text;
    const char16_t* canonical;
    std::vector<BYTE> bytes;
  } cases[] = {
      {u"S-1-5-32-544", u"S-1-5-32-544", {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0}},
      {u"s-1-1-0", u"S-1-1-0", {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {u"S-1-5", u"S-1-5", {1, 0, 0, 0, 0, 0, 0, 5}},
      {u"S-1-5-21-67305985-134678021-202050057-1105", u"S-1-5-21-67305985-134678021-202050057-1105",
       {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x51, 4, 0, 0}},
      {u"S-1-16-4294967295", u"S-1-16-4294967295", {1, 1, 0, 0, 0, 0, 0, 16, 0xFF, 0xFF, 0xFF, 0xFF}},
      {u"S-1-0x123456789ABC-7", u"S-1-0x123456789ABC-7", {1, 1, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 7, 0, 0, 0}},
      {u"S-1-0xff-1", u"S-1-255-1", {1, 1, 0, 0, 0, 0, 0, 0xFF, 1, 0, 0, 0}},
      {u"S-1-281474976710655", u"S-1-0xFFFFFFFFFFFF", {1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kes::text::toUtf8(c.text));
    Sid sid;
    ASSERT_EQ(Sid::parse(std::u16string_view(c.text), sid), ERROR_SUCCESS);
    EXPECT_EQ(sid.text(), c.canonical);
    const std::vector<BYTE> bytes = sid.bytes();
    if (!c.bytes.empty()) {
      EXPECT_EQ(bytes, c.bytes);
    }
    Sid back;
    ASSERT_EQ(Sid::fromBytes(bytes, back), ERROR_SUCCESS);
    EXPECT_EQ(back, sid);
    Sid again;
    ASSERT_EQ(Sid::parse(sid.text(), again), ERROR_SUCCESS);
    EXPECT_EQ(again, sid);
  }
}

TEST(SidTest, MalformedTextIsRefused) {
  const char* cases[] = {
      "",
      "S",
      "S-1",
      "S-1-",
      "S-2-5-32",
      "S-01-5",
      "X-1-5-32",
      "S-1-5-",
      "S-1-5--32",
      "S-1--5",
      "S-1-5-32-",
      "S-1-5-+32",
      "S-1-5- 32",
      "S-1-5-32-544 ",
      "S-1-5-4294967296",
      "S-1-281474976710656",
      "S-1-0x1000000000000",
      "S-1-0x",
      "S-1-0xG",
      "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",
      "S-1-5-21-99999999999999999999999",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Sid sid(5, {1});
    EXPECT_EQ(Sid::parse(std::string_view(text), sid), ERROR_INVALID_SID);
    EXPECT_TRUE(sid.empty());
  }
  Sid sid;
  EXPECT_EQ(Sid::parse(std::u16string_view(u"S-1-5-\u0663\u0662"), sid), ERROR_INVALID_SID);  // Arabic digits
  EXPECT_EQ(Sid::parse(std::u16string(u"S-1-5-32\0-1", 11), sid), ERROR_INVALID_SID);
}

TEST(SidTest, MalformedBytesAreRefused) {
  const std::vector<std::vector<BYTE>> cases = {
      {},
      {1, 0, 0, 0, 0, 0, 0},                    // short of the header
      {2, 0, 0, 0, 0, 0, 0, 5},                 // revision 2
      {1, 1, 0, 0, 0, 0, 0, 5},                 // a sub-authority missing
      {1, 1, 0, 0, 0, 0, 0, 5, 1, 0, 0},        // a sub-authority cut short
      {1, 0, 0, 0, 0, 0, 0, 5, 0},              // a byte too many
      {1, 16, 0, 0, 0, 0, 0, 5},                // 16 sub-authorities
  };
  for (const auto& bytes : cases) {
    Sid sid(1, {0});
    EXPECT_EQ(Sid::fromBytes(bytes, sid), ERROR_INVALID_SID);
    EXPECT_TRUE(sid.empty());
  }
  std::vector<BYTE> sixteen{1, 16, 0, 0, 0, 0, 0, 5};
  sixteen.resize(8 + 64);
  Sid sid;
  EXPECT_EQ(Sid::fromBytes(sixteen, sid), ERROR_INVALID_SID);
}

TEST(SidTest, DomainsAndRelativeIds) {
  Sid domain;
  ASSERT_EQ(Sid::parse(std::string_view("S-1-5-21-1-2-3"), domain), ERROR_SUCCESS);
  const Sid admin = domain.withRid(500);
  EXPECT_EQ(admin.text(), u"S-1-5-21-1-2-3-500");
  EXPECT_EQ(admin.rid(), 500u);
  EXPECT_EQ(admin.domain(), domain);
  EXPECT_TRUE(domain.isDomainOf(admin));
  EXPECT_FALSE(admin.isDomainOf(domain));
  EXPECT_FALSE(domain.isDomainOf(admin.withRid(1)));
  EXPECT_FALSE(sids::builtin().isDomainOf(admin));
  EXPECT_TRUE(sids::builtin().isDomainOf(sids::builtinGroup(544)));

  EXPECT_TRUE(Sid().empty());
  EXPECT_EQ(Sid().text(), u"");
  EXPECT_TRUE(Sid().bytes().empty());
  EXPECT_TRUE(Sid(5, {}).domain().empty());
  EXPECT_TRUE(Sid(5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}).withRid(16).empty());
  EXPECT_LT(Sid(1, {0}), Sid(5, {}));
  EXPECT_LT(Sid(5, {18}), Sid(5, {32, 544}));
  EXPECT_NE(Sid(5, {}), Sid());
}

TEST(SidTest, WellKnownSidsAndTheirNames) {
  EXPECT_EQ(sids::everyone().text(), u"S-1-1-0");
  EXPECT_EQ(sids::interactive().text(), u"S-1-5-4");
  EXPECT_EQ(sids::authenticatedUsers().text(), u"S-1-5-11");
  EXPECT_EQ(sids::localSystem().text(), u"S-1-5-18");
  EXPECT_EQ(sids::builtinGroup(555).text(), u"S-1-5-32-555");
  bool system = false;
  for (const auto& account : kes::accounts::wellKnownAccounts()) {
    Sid sid;
    EXPECT_EQ(Sid::parse(account.sid, sid), ERROR_SUCCESS) << kes::text::toUtf8(account.sid);
    EXPECT_EQ(sid.text(), account.sid);
    if (account.sid == u"S-1-5-18") {
      system = true;
      EXPECT_EQ(account.domain, u"NT AUTHORITY");
      EXPECT_EQ(account.name, u"SYSTEM");
    }
  }
  EXPECT_TRUE(system);
}
