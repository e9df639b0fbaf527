#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "transport/address.h"

using namespace NetworkCom;

namespace {

std::vector<std::u16string> Entries(const ONetAddress& address) {
  std::vector<std::u16string> texts;
  auto list = address.GetAddressList();
  for (int position = 1; position <= list.GetCount(); ++position) texts.push_back(list.GetAt(position).GetWString());
  return texts;
}

ResolvedAddress V4(const char* text) {
  ResolvedAddress a;
  auto& in = reinterpret_cast<sockaddr_in&>(a.address);
  in.sin_family = AF_INET;
  inet_pton(AF_INET, text, &in.sin_addr);
  a.length = sizeof in;
  return a;
}

ResolvedAddress V6(const char* text) {
  ResolvedAddress a;
  auto& in = reinterpret_cast<sockaddr_in6&>(a.address);
  in.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &in.sin6_addr);
  a.length = sizeof in;
  return a;
}

// Answers look-ups from a table, counting the calls; restores getaddrinfo afterwards.
class FakeResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetResolveRetry(3, std::chrono::milliseconds(0));
    SetNameResolver([this](const std::string& host, int family, bool passive, std::vector<ResolvedAddress>& out) {
      ++calls;
      hosts.push_back(host);
      if (passive) {
        if (family == AF_INET6 && !ipv6) return DWORD(WSAHOST_NOT_FOUND);
        out.push_back(family == AF_INET ? V4("0.0.0.0") : V6("::"));
        return DWORD(0);
      }
      if (tryAgain > 0) return --tryAgain, DWORD(WSATRY_AGAIN);
      if (host != "my-host.example" && host != "SERVER") return DWORD(WSAHOST_NOT_FOUND);
      out = answer;
      return DWORD(0);
    });
  }
  void TearDown() override {
    SetNameResolver(nullptr);
    SetResolveRetry(5, std::chrono::milliseconds(100));
  }

  ONetAddress Address(const char16_t* text, int port = 0) {
    ONetAddress a;
    a.SetAddress(text);
    if (port) a.SetInt32("napn", port);
    return a;
  }

  int calls = 0;
  int tryAgain = 0;
  bool ipv6 = true;
  std::vector<std::string> hosts;
  std::vector<ResolvedAddress> answer = {V4("192.0.2.7"), V6("2001:db8::5")};
};

}  // namespace

TEST(AddressText, Classification) {
  struct Case {
    std::u16string text;
    int type;
  };
  const Case cases[] = {
      {u"10.0.0.5", 2},          {u"10.0.0.5:8080", 2},    {u"10", 2},
      {u"10.1", 2},              {u"5", 17},               {u"0.1.2.3", 33},
      {u"256.1.1.1", 33},         {u"1.2.3.4.5", 33},        {u"1234", 17},
      {u"abc", 17},              {u"fe80::1", 23},         {u"[fe80::1%4]:80", 23},
      {u"FE80::ABCD", 23},       {u"::ffff:1.2.3.4", 0},   {u"1:2:3:4:5:6:7:8:9", 0},
      {u"fe80::12345", 0},       {u"my-host.example", 33}, {u"host.example.", 33},
      {u"my_host.example:443", 33}, {u"a..b", 0},         {u".a", 0},
      {u"a?b", 0},               {u"abcdefghijklmnop", 0}, {u"abcdefghijklmno", 17},
      {u"\\\\server", 17},       {u"", 0},                 {std::u16string(64, u'a') + u".com", 0},
      {std::u16string(63, u'a') + u".com", 33},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyAddress(c.text), c.type) << std::string(c.text.begin(), c.text.end());
}

TEST(AddressText, SplitPortAndHostNames) {
  struct Case {
    std::u16string text;
    int port;
    std::u16string rest;
  };
  const Case split[] = {
      {u" host:80 ", 80, u"host"},   {u"host", 0, u"host"},         {u"host:abc", -1, u"host"},
      {u"host:0", -1, u"host"},      {u"host:80x", 80, u"host"},    {u"[fe80::1%4]:80", 80, u"fe80::1%4"},
      {u"[fe80::1]", 0, u"fe80::1"}, {u"fe80::1", 0, u"fe80::1"},   {u"host:70000", 70000, u"host"},
  };
  for (auto c : split) {
    EXPECT_EQ(SplitPort(c.text), c.port);
    EXPECT_EQ(c.text, c.rest);
  }
  const std::pair<std::u16string, std::u16string> hosts[] = {
      {u"dom\\host:80", u"host"}, {u"host:80", u"host"},   {u"[fe80::1%4]:80", u"fe80::1"},
      {u"\\\\host", u""},         {u"dom\\ ", u"dom"},     {u"a\\b\\c", u"b"},
      {u"x", u"x"},
  };
  for (const auto& [text, host] : hosts) EXPECT_EQ(ExtractHostName(text), host);
  std::u16string slashes = u"\\\\\\";
  StripLeadingBackslashes(slashes);
  EXPECT_EQ(slashes, u"");
  EXPECT_TRUE(IsNetBiosName(u"\\\\"));  // nothing left is still a name
}

TEST_F(FakeResolverTest, LiteralsResolveWithoutLookUp) {
  ONetAddress a = Address(u"10.0.0.5:8080");
  EXPECT_TRUE(a.Resolve().IsSuccess());
  EXPECT_EQ(a.GetOriginType(), 2);
  EXPECT_EQ(a.GetPort(false), 8080);
  EXPECT_EQ(a.GetResolvedCount(), 1);
  EXPECT_EQ(a.GetResolvedAddress(0), u"10.0.0.5");
  EXPECT_EQ(a.GetResolvedAddress(1), u"");
  SockAddrBuffer buffer{};
  ASSERT_TRUE(a.GetSockAddr(0, buffer).IsSuccess());
  auto& in = reinterpret_cast<sockaddr_in&>(buffer);
  EXPECT_EQ(in.sin_family, AF_INET);
  EXPECT_EQ(ntohs(in.sin_port), 8080);
  EXPECT_EQ(ntohl(in.sin_addr.s_addr), 0x0A000005u);

  ONetAddress v6 = Address(u"[fe80::1%4]:80");
  EXPECT_TRUE(v6.Resolve().IsSuccess());
  EXPECT_EQ(v6.GetOriginType(), 23);
  EXPECT_EQ(Entries(v6), std::vector<std::u16string>{u"fe80::1"});
  EXPECT_EQ(v6.GetPort(false), 80);
  ASSERT_TRUE(v6.GetSockAddr(0, buffer).IsSuccess());
  EXPECT_EQ(buffer.ss_family, AF_INET6);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6&>(buffer).sin6_port), 80);

  EXPECT_EQ(Address(u"host.example:abc").GetPort(true), 65535);
  EXPECT_EQ(Address(u"10.0.0.5:8080", 9000).GetPort(true), 9000);  // a stored port wins
  EXPECT_EQ(calls, 1);  // only the DNS name above was looked up
}

TEST_F(FakeResolverTest, NothingToResolve) {
  for (const char16_t* text : {u"", u"0.0.0.0", u"  "}) {
    ONetAddress a = Address(text);
    EXPECT_TRUE(a.Resolve().IsSuccess());
    EXPECT_FALSE(a.GetBool("Resolved"));
    EXPECT_EQ(a.GetResolvedCount(), 0);
  }
  ONetAddress bad = Address(u"a?b", 80);
  retcode rc = bad.Resolve();
  EXPECT_EQ(rc, retcode::FromHRESULT(13));
  EXPECT_TRUE(bad.IsEmpty());
  EXPECT_EQ(calls, 0);
}

TEST_F(FakeResolverTest, NamesResolveThroughTheResolver) {
  ONetAddress a = Address(u"my-host.example", 443);
  EXPECT_TRUE(a.Resolve().IsSuccess());
  EXPECT_EQ(a.GetOriginType(), 33);
  EXPECT_EQ(a.GetInt32("conType"), 1);
  EXPECT_EQ(Entries(a), (std::vector<std::u16string>{u"192.0.2.7:443", u"[2001:db8::5]:443"}));
  EXPECT_EQ(a.GetResolvedAddress(0), u"192.0.2.7");
  EXPECT_EQ(a.GetResolvedAddress(1), u"2001:db8::5");
  SockAddrBuffer buffer{};
  ASSERT_TRUE(a.GetSockAddr(1, buffer).IsSuccess());
  EXPECT_EQ(buffer.ss_family, AF_INET6);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6&>(buffer).sin6_port), 443);

  ONetAddress netbios = Address(u"DOMAIN\\SERVER");
  EXPECT_TRUE(netbios.Resolve().IsSuccess());
  EXPECT_EQ(netbios.GetOriginType(), 17);
  EXPECT_EQ(Entries(netbios), (std::vector<std::u16string>{u"192.0.2.7", u"2001:db8::5"}));
  EXPECT_EQ(hosts.back(), "SERVER");
}

TEST_F(FakeResolverTest, FailedLookUpIsResolvedOnce) {
  ONetAddress a = Address(u"unknown.example");
  EXPECT_EQ(a.Resolve(), retcode(int(WSAHOST_NOT_FOUND)));
  EXPECT_TRUE(a.Resolve().IsSuccess());
  EXPECT_EQ(a.GetResolvedCount(), 0);
  EXPECT_EQ(calls, 1);
}

TEST_F(FakeResolverTest, TryAgainIsRetriedABoundedNumberOfTimes) {
  tryAgain = 2;
  EXPECT_EQ(Address(u"my-host.example").GetResolvedCount(), 2);
  EXPECT_EQ(calls, 3);
  calls = 0;
  tryAgain = 100;
  EXPECT_EQ(Address(u"my-host.example").Resolve(), retcode(int(WSATRY_AGAIN)));
  EXPECT_EQ(calls, 3);
}

TEST_F(FakeResolverTest, EntriesOfOtherFamiliesAreSkipped) {
  ResolvedAddress unix{};
  unix.address.ss_family = AF_UNIX;
  unix.length = sizeof(sa_family_t);
  answer = {V4("192.0.2.9"), unix};
  ONetAddress a = Address(u"my-host.example");
  EXPECT_EQ(a.Resolve(), retcode::FromHRESULT(13));  // the last entry's result
  EXPECT_EQ(Entries(a), std::vector<std::u16string>{u"192.0.2.9"});
}

TEST_F(FakeResolverTest, ListenAddressesAndFamilyAvailability) {
  ONetConnector c;
  c.SetBindChoice(0);
  c.SetListenPort(21000);
  EXPECT_TRUE(c.ResolveListenAddresses().IsSuccess());
  EXPECT_EQ(Entries(c), (std::vector<std::u16string>{u"[::]:21000", u"0.0.0.0:21000"}));
  EXPECT_EQ(c.GetResolvedCount(), 2);
  EXPECT_TRUE(IsAddressFamilyAvailable(2));
  ipv6 = false;
  EXPECT_FALSE(IsAddressFamilyAvailable(3));
  EXPECT_FALSE(IsAddressFamilyAvailable(0));
}

TEST(AddressText, SockAddrFromText) {
  SockAddrBuffer buffer;
  std::memset(&buffer, 0xAB, sizeof buffer);
  EXPECT_EQ(TextToSockAddr(u"", 80, buffer), retcode());
  EXPECT_EQ(reinterpret_cast<unsigned char*>(&buffer)[0], 0xAB);  // untouched
  EXPECT_EQ(TextToSockAddr(u"host.example", 80, buffer), retcode::FromHRESULT(13));
  ASSERT_TRUE(TextToSockAddr(u"127.0.0.1:81", 80, buffer).IsSuccess());  // the text's port wins
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in&>(buffer).sin_port), 81);
  std::u16string text;
  ASSERT_EQ(SockAddrToText(reinterpret_cast<sockaddr*>(&buffer), sizeof(sockaddr_in), text), 0u);
  EXPECT_EQ(text, u"127.0.0.1");
  EXPECT_EQ(ToNativeFamily(23), AF_INET6);
  EXPECT_EQ(FromNativeFamily(AF_INET6), 23);
  EXPECT_EQ(ToNativeFamily(17), -1);
}
