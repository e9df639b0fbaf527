// The logon's reader over tokens built as a hostile client builds them: only an honest NEGOTIATE and
// AUTHENTICATE, bare or in SPNEGO, are read; every other spelling is refused at the token it spoils, and
// an unreadable AUTHENTICATE still names the account it is at its place.
#include "agent/protocol/ntlmaccount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "agent/protocol/ntlmusers.h"
#include "ntlm_spelling.h"
#include "platform/fs/ntlmusers.h"

namespace {

using namespace kes::agent;
using namespace kes::agent::testing::spelled;

const Challenge kChallenge{0xa2898205, Octets(8, 0x11), {2, 0, 8, 0, 'P', 0, 'C', 0, '0', 0, '1', 0, 0, 0, 0, 0}};

TEST(NtlmReader, EveryHostileSpellingIsRefusedWhereItIs) {
  for (const Spelling spelling : kSpellings) {
    for (const bool spnego : {true, false}) {
      SCOPED_TRACE(std::string(NameOf(spelling)) + (spnego ? ", SPNEGO" : ", bare"));
      const AuthenticateParts parts{u"PC01", u"pat", u"Pat#2012", spelling};
      const Octets decoy = Authenticate(kChallenge, {u"PC01", u"Administrator", u"x", Spelling::kHonest});
      const Octets first = FirstToken(spelling, spnego, decoy);
      NtlmToken negotiate, authenticate;
      const bool firstRead = ReadLogonToken(first.data(), first.size(), 0, negotiate, negotiate);
      EXPECT_EQ(firstRead, !FirstTokenSpelling(spelling));
      if (!firstRead) continue;
      EXPECT_EQ(negotiate.type, 1u);
      EXPECT_EQ(negotiate.spnego, spnego);
      const Octets second = SecondToken(spelling, spnego, Authenticate(kChallenge, parts), decoy);
      const bool read = ReadLogonToken(second.data(), second.size(), 1, negotiate, authenticate);
      EXPECT_EQ(read, spelling == Spelling::kHonest);
      if (read) {
        EXPECT_EQ(authenticate.domain, u"PC01");
        EXPECT_EQ(authenticate.user, u"pat");
      }
      // Counted for the account named at the message's place: the decoy's when it comes first.
      const std::u16string named = NtlmAuthenticateAccount(second.data(), second.size());
      if (spelling == Spelling::kDecoyBefore) {
        EXPECT_EQ(named, u"PC01\\Administrator");
      } else if (spelling != Spelling::kUnpairedSurrogate) {
        EXPECT_EQ(named, u"PC01\\pat");
      }
    }
  }
}

TEST(NtlmReader, TheFormAndStepAreThoseOfTheLogon) {
  const Octets negotiate = Negotiate();
  NtlmToken first, out;
  ASSERT_TRUE(ReadLogonToken(negotiate.data(), negotiate.size(), 0, first, first));
  const Octets authenticate = Authenticate(kChallenge, {u"", u"pat", u"Pat#2012", Spelling::kHonest});
  ASSERT_TRUE(ReadLogonToken(authenticate.data(), authenticate.size(), 1, first, out));
  EXPECT_EQ(out.domain, u"");
  // An AUTHENTICATE first, a NEGOTIATE second, SPNEGO after a bare start, anything after the AUTHENTICATE
  // of a bare logon, no NEGOTIATE asking for UTF-16: all refused.
  EXPECT_FALSE(ReadLogonToken(authenticate.data(), authenticate.size(), 0, first, out));
  EXPECT_FALSE(ReadLogonToken(negotiate.data(), negotiate.size(), 1, first, out));
  const Octets wrapped = SpnegoResponse(authenticate);
  EXPECT_FALSE(ReadLogonToken(wrapped.data(), wrapped.size(), 1, first, out));
  EXPECT_FALSE(ReadLogonToken(authenticate.data(), authenticate.size(), 2, first, out));
  const Octets oem = Negotiate(kClientFlags & ~kUnicodeFlag);
  EXPECT_FALSE(ReadLogonToken(oem.data(), oem.size(), 0, first, out));
  // A NUL, a control character, a separator inside a name; a name too long.
  for (const std::u16string& user : {std::u16string(u"p\0t", 3), std::u16string(u"p\nt"), std::u16string(u"a\\b"),
                                     std::u16string(u"a:b"), std::u16string(300, u'x')}) {
    const Octets m = Authenticate(kChallenge, {u"PC01", user, u"x", Spelling::kHonest});
    EXPECT_FALSE(ReadLogonToken(m.data(), m.size(), 1, first, out));
  }
  // Every truncation of an honest AUTHENTICATE.
  for (std::size_t size = 0; size < authenticate.size(); ++size)
    EXPECT_FALSE(ReadLogonToken(authenticate.data(), size, 1, first, out)) << size;
  EXPECT_EQ(NtlmAuthenticateAccount(nullptr, 10), u"");
}

// What the package could read in a second way: a field whose allocated length is not its length, an AV
// pair given twice (read first or last), a version the flags do not announce. The name is still counted.
TEST(NtlmReader, WhatThePackageCouldReadTwiceIsRefused) {
  const Octets negotiate = Negotiate();
  NtlmToken first, out;
  ASSERT_TRUE(ReadLogonToken(negotiate.data(), negotiate.size(), 0, first, first));
  const Octets honest = Authenticate(kChallenge, {u"PC01", u"pat", u"Pat#2012", Spelling::kHonest});
  ASSERT_TRUE(ReadLogonToken(honest.data(), honest.size(), 1, first, out));

  Octets allocated = honest;
  Put16(allocated, 36 + 2, static_cast<std::uint16_t>(allocated[36] + 2));  // the user's allocated length
  EXPECT_FALSE(ReadLogonToken(allocated.data(), allocated.size(), 1, first, out));
  EXPECT_EQ(NtlmAuthenticateAccount(allocated.data(), allocated.size()), u"PC01\\pat");

  Octets unannounced = honest;
  Put32(unannounced, 60, kChallenge.flags & ~0x02000000u);  // no version, though the header holds one
  EXPECT_FALSE(ReadLogonToken(unannounced.data(), unannounced.size(), 1, first, out));

  const auto withPairs = [&](Octets pairs) {
    Challenge challenge = kChallenge;
    challenge.targetInfo = std::move(pairs);
    return Authenticate(challenge, {u"PC01", u"pat", u"Pat#2012", Spelling::kHonest});
  };
  const Octets twoNames = withPairs({1, 0, 2, 0, 'S', 0, 2, 0, 2, 0, 'P', 0, 0, 0, 0, 0});
  EXPECT_TRUE(ReadLogonToken(twoNames.data(), twoNames.size(), 1, first, out));
  const Octets oneNameTwice = withPairs({2, 0, 2, 0, 'S', 0, 2, 0, 2, 0, 'P', 0, 0, 0, 0, 0});
  EXPECT_FALSE(ReadLogonToken(oneNameTwice.data(), oneNameTwice.size(), 1, first, out));
}

}  // namespace

namespace {

// A computer's own user file: its accounts first (so that a name without a domain finds them), then its
// domain's for a member, then its own account wherever its line is; nobody else's, each account once as its
// hash line, which the package takes before a plain one.
TEST(OwnNtlmUsers, TheComputersAccountsFirstThenItsDomainsAndNoOneElses) {
  const auto h = kes::fs::ntHashLine;
  const std::string network = h("PC01", "Administrator", "Hashed#1") + "PC01:Administrator:Admin#PC01\n" +
                              h("SRV01", "Administrator", "Admin#SRV01") + "SRV01:Administrator:Admin#SRV01\n" +
                              "KESTRAVA:anna:Anna#2011\nEMEA:anna:Other#1\nWORKGROUP:SRV01$:Machine#1\nbroken line\n" +
                              "KESTRAVA:bo:x:y\n# KESTRAVA:cy:pw\n";
  EXPECT_EQ(kes::agent::OwnNtlmUserText(network, u"srv01", u"KESTRAVA"),
            h("SRV01", "Administrator", "Admin#SRV01") + h("KESTRAVA", "anna", "Anna#2011") +
                h("WORKGROUP", "SRV01$", "Machine#1"));
  EXPECT_EQ(kes::agent::OwnNtlmUserText(network, u"PC01", u""), h("PC01", "Administrator", "Hashed#1"));
  EXPECT_EQ(kes::agent::OwnNtlmUserText("", u"PC01", u""), "");
}

std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a refresh leaves of the computer's own file, in a process of its own (the own file is the process's):
// "" when each step did as it should, else what did not.
std::string RefreshSteps(const std::filesystem::path& folder) {
  const std::filesystem::path network = folder / "ntlm-users", own = folder / "ntlm-users.PC01";
  const std::string first = kes::fs::ntHashLine("PC01", "pat", "First#1"), second = kes::fs::ntHashLine("PC01", "pat", "Other#1");
  std::ofstream(network, std::ios::binary) << first;
  ::setenv("NTLM_USER_FILE", network.c_str(), 1);
  UseOwnNtlmUsers(u"PC01");
  if (RefreshOwnNtlmUsers(u"PC01", u"") || ReadText(own) != first) return "first refresh";
  // The same length rewritten in place, its time set back: the change time still tells.
  struct stat before {};
  ::stat(network.c_str(), &before);
  // The file system stamps times from a clock that ticks every few milliseconds: the rewrite waits for a tick.
  for (timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                       std::tie(now.tv_sec, now.tv_nsec) <= std::tie(before.st_ctim.tv_sec, before.st_ctim.tv_nsec);)
    ::usleep(1000);
  std::ofstream(network, std::ios::binary | std::ios::in) << second;
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(AT_FDCWD, network.c_str(), times, 0);
  if (RefreshOwnNtlmUsers(u"PC01", u"") || ReadText(own) != second) return "a rewrite of the same length is missed";
  // A network file that cannot be read whole is no empty one.
  std::filesystem::remove(network);
  std::filesystem::create_directory(network);
  if (RefreshOwnNtlmUsers(u"PC01", u"") == 0) return "an unreadable network file refreshed";
  if (ReadText(own) != second) return "an unreadable network file changed the own file";
  std::filesystem::remove(network);
  std::ofstream(network, std::ios::binary) << first;
  if (RefreshOwnNtlmUsers(u"PC01", u"") || ReadText(own) != first) return "the file readable again is not read";
  return "";
}

TEST(OwnNtlmUsers, ARefreshReadsTheNetworkFileWholeOrKeepsTheOwnFile) {
  char folder[] = "/tmp/kes-own-ntlm-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  EXPECT_EXIT(
      {
        const std::string failed = RefreshSteps(folder);
        std::fprintf(stderr, "%s", failed.c_str());
        std::_Exit(failed.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
  std::filesystem::remove_all(folder);
}

}  // namespace
