// gss-ntlmssp's user file kept in step with the stores: the package's reading of it, the edit itself (hash
// lines only, hostile content, a missing file), the check before a write, and the two writers that set
// passwords.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/accounts/accounts.h"
#include "platform/directory/writer.h"
#include "platform/fs/ntlmusers.h"
#include "platform/machine/clock.h"
#include "platform/machine/faults.h"
#include "platform/machine/machine.h"
#include "platform/testing/network_root.h"
#include "platform/tests/await.h"
#include "platform/tests/outside_connection.h"
#include "platform/testing/temp_root.h"
#include "platform/text/utf.h"

using kes::fs::NtlmUserChange;
using kes::fs::ntHashLine;
using kes::fs::updateNtlmUser;
using kes::fs::writeNtlmUserText;

namespace {

std::string Read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const std::filesystem::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Across the block boundaries: 56 and 64 bytes of UTF-16 fill a block's data, 80 take two; text outside
// ASCII and outside the basic plane.
TEST(NtHash, IsMd4OfTheUtf16Password) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "31D6CFE0D16AE931B73C59D7E0C089C0"},
      {"password", "8846F7EAEE8FB117AD06BDD830B7586C"},
      {"Admin#PC01", "7F301C13D85314584731C9513C106099"},
      {"abcdefghijklmnopqrstuvwxyz12", "F1DDBB958B195FC7E65E9E2A5303F52C"},
      {"abcdefghijklmnopqrstuvwxyz123456", "70731ADD362DD73C22B7A2F8A03A3ADA"},
      {"Correct horse battery staple, forty-two!", "86A50AC024D48C4F2D7085ED733F6096"},
      {"\u00e9t\u00e9", "6FD6E4578AA492F412C1C83AE40432C8"},
      {"\U0001F600pw", "810ECC432030DF99F64E27F13F1A092F"},
  };
  for (const auto& [password, hash] : cases) EXPECT_EQ(kes::fs::ntHashHex(password), hash) << password;
  // A lone surrogate is hashed as the unit it is, as a client hashes it and the store keeps it, never as
  // the U+FFFD that UTF-8 would make of it: the line takes no other password.
  const auto line = [](std::u16string_view password) { return kes::fs::ntlmAccount(u"PC01", u"pat", password)->ntHash; };
  EXPECT_NE(line(u"a\xD800"), line(u"a\uFFFD"));
  EXPECT_NE(line(u"a\xDC00"), line(u"a\uFFFD"));
  EXPECT_EQ(line(u"a\xD800"), kes::fs::ntHashHex(std::u16string_view(u"a\xD800")));
  EXPECT_EQ(line(u"\U0001F600pw"), "810ECC432030DF99F64E27F13F1A092F");
  EXPECT_EQ(ntHashLine("PC01", "pat", "password"), "PC01\\pat:0::8846F7EAEE8FB117AD06BDD830B7586C:::\n");
}

// The account's line as the writers of the stores write it: with its relative id.
std::string Line(std::string_view domain, std::string_view name, std::string_view password, DWORD id) {
  kes::fs::NtlmFileEntry entry =
      *kes::fs::ntlmAccount(kes::text::toUtf16(domain), kes::text::toUtf16(name), kes::text::toUtf16(password));
  entry.id = std::to_string(id);
  return kes::fs::ntlmUserText({entry});
}

class NtlmUsersTest : public kes::testing::TempRootTest {
 protected:
  std::filesystem::path File() const { return root_ / "ntlm-users"; }
  // What stands beside the file: its writers' lock, and no temporary file once they are done.
  std::set<std::string> Left() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_)) names.insert(entry.path().filename().string());
    return names;
  }
  static std::set<std::string> FileAndLock() { return {"ntlm-users", "ntlm-users.lock"}; }
};

TEST_F(NtlmUsersTest, LineEdits) {
  static constexpr char kOdd[] = "no colon here\n\x01\xff:\xfe:\0bin\n# PC01:pat:comment\n\n";
  const std::string hostile = std::string(kOdd, sizeof kOdd - 1) + std::string(5000, 'x') + "\n";
  struct Case {
    const char* what;
    std::string before;
    NtlmUserChange change;
    std::string after;
  };
  const auto h = ntHashLine;
  const Case cases[] = {
      {"the account's line takes its first line's place; every other account becomes its hash line",
       "PC01:pat:Old\nPC01:ann:A:b\r\nKESTRAVA:pat:X\n", {u"pc01", u"PAT", {}, u"New:pw"},
       h("PC01", "pat", "New:pw") + h("KESTRAVA", "pat", "X")},
      {"a rename keeps the password", "PC01:pat:Old\r\n", {u"PC01", u"pat", u"patricia", {}},
       h("PC01", "patricia", "Old")},
      {"rename and password", "A:b:c\nPC01:pat:Old", {u"PC01", u"pat", u"pm", u"N"}, h("A", "b", "c") + h("PC01", "pm", "N")},
      {"an account without a line gets one", "A:b:c", {u"PC01", u"new", {}, u"Pw"}, h("A", "b", "c") + h("PC01", "new", "Pw")},
      {"a rename alone adds nothing", "A:b:c\n", {u"PC01", u"new", u"newer", {}}, h("A", "b", "c")},
      {"an empty file", "", {u"PC01", u"pat", {}, u"x"}, h("PC01", "pat", "x")},
      {"an empty password removes the line", "PC01:pat:Old\nA:b:c\n", {u"PC01", u"pat", {}, u""}, h("A", "b", "c")},
      {"an empty password adds nothing", "A:b:c\n", {u"PC01", u"pat", {}, u""}, h("A", "b", "c")},
      {"of an account's lines the first, which the package takes, stands", "PC01:pat:1\npc01:Pat:2\n",
       {u"PC01", u"pat", {}, u"3"}, h("PC01", "pat", "3")},
      {"a password with a line break is hashed as any other", "A:b:c\n", {u"PC01", u"pat", {}, u"two\nlines"},
       h("A", "b", "c") + h("PC01", "pat", "two\nlines")},
      {"a name the file cannot carry changes nothing of it", "PC01:pat:Old\n", {u"PC01", u"pa:t", {}, u"x"},
       h("PC01", "pat", "Old")},
      {"hostile lines, comments and blank lines go", hostile + "PC01:pat:Old\n", {u"PC01", u"pat", {}, u"\u00e9t\u00e9"},
       h("PC01", "pat", "\xc3\xa9t\xc3\xa9")},
      {"a hash line stands for its account before its plain line",
       h("pc01", "PAT", "Old") + "PC01:pat:Other\n" + h("KESTRAVA", "pat", "X") + "KESTRAVA:pat:Y\n",
       {u"PC01", u"pat", u"patricia", {}}, h("pc01", "patricia", "Old") + h("KESTRAVA", "pat", "X")},
      {"a rename to a name the file cannot carry takes the line away", h("PC01", "pat", "Old"),
       {u"PC01", u"pat", u"p@t", {}}, ""},
      {"the domain as the file spells it", h("pc01", "pat", "Old"), {u"PC01", u"PAT", {}, u"New"}, h("pc01", "pat", "New")},
      {"a password the stores would refuse takes the line away", h("PC01", "pat", "Old"),
       {u"PC01", u"pat", {}, std::u16string(257, u'x')}, ""},
      {"a line carries the id of the account that set it; an id that is no relative id reads as none",
       "PC01\\ann:x1::" + kes::fs::ntHashHex("A") + ":::\n", {u"PC01", u"pat", {}, u"P", 1004},
       h("PC01", "ann", "A") + Line("PC01", "pat", "P", 1004)},
      {"a rename takes the lines the new name had, whoever set them",
       Line("PC01", "ann", "Old", 1001) + "A:b:c\n", {u"PC01", u"bob", u"ANN", {}, 1002}, h("A", "b", "c")},
      {"a rename with a password too", Line("PC01", "ann", "Old", 1001), {u"PC01", u"bob", u"ann", u"New", 1002},
       Line("PC01", "ann", "New", 1002)},
      {"a line another account set under the old name is not carried to the new one, nor taken away",
       Line("PC01", "pat", "Old", 1001), {u"PC01", u"pat", u"patricia", {}, 1002}, Line("PC01", "pat", "Old", 1001)},
      {"the account's own line is", Line("PC01", "pat", "Old", 1002), {u"PC01", u"pat", u"patricia", {}, 1002},
       Line("PC01", "patricia", "Old", 1002)},
      {"a removal takes its own account's lines only, not those of one that took the name since",
       Line("PC01", "pat", "New", 1003) + Line("PC01", "ann", "A", 1001), {u"PC01", u"pat", {}, u"", 1002},
       Line("PC01", "pat", "New", 1003) + Line("PC01", "ann", "A", 1001)},
      {"and its own line goes", Line("PC01", "pat", "Old", 1002), {u"PC01", u"pat", {}, u"", 1002}, ""},
      {"a line without a domain whose name opens with '#' stays a line, not a comment",
       "\\#x:5::" + kes::fs::ntHashHex("X") + ":::\n" + Line("PC01", "pat", "Old", 1000), {u"PC01", u"pat", {}, u"New", 1000},
       "\\#x:5::" + kes::fs::ntHashHex("X") + ":::\n" + Line("PC01", "pat", "New", 1000)},
      {"a hash line read whole that this writer's spelling would split goes",
       kes::text::toUtf8(std::u16string(256, u'\u20ac') + u"\\" + std::u16string(72, u'\u20ac')) + "::" +
           kes::fs::ntHashHex("Old") + ":\n",
       {u"PC01", u"pat", {}, u"x"}, h("PC01", "pat", "x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(File(), c.before);
    ASSERT_EQ(updateNtlmUser(File(), c.change), 0u);
    EXPECT_EQ(Read(File()), c.after);
    struct stat st {};
    ASSERT_EQ(::stat(File().c_str(), &st), 0);
    if (c.before != c.after) {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  EXPECT_EQ(Left(), FileAndLock()) << "no temporary file is left";
}

// The package's reading of the file, as its own behaviour shows it (the agent's protocol tests log on
// against each of these readings): pieces of 1,023 bytes, C strings, comments, plain and hash lines.
TEST(NtlmUserFileReading, ReadsAsThePackageReads) {
  const std::string hash(32, 'A'), filler(1014, 'f');
  using Entries = std::vector<kes::fs::NtlmFileEntry>;
  struct Case {
    const char* what;
    std::string text;
    Entries entries;
    std::size_t unclear;
  };
  const Case cases[] = {
      {"plain and hash lines", "PC01:pat:pw\r\nPC01\\ann:0::" + hash + ":::\nann:7:x:" + hash + ":\n",
       {{"PC01", "pat", "", "pw"}, {"PC01", "ann", hash, ""}, {"", "ann", hash, "", "7"}}, 0},
      {"a password ends at a line break", "D:n:a\rb\n", {{"D", "n", "", "a"}}, 0},
      {"comments, blank lines, lines without two fields", "#D:n:pw\n\n \nD:n\nnothing\n", {}, 0},
      {"a blank before a name is the name's", " D:n:pw\n", {{" D", "n", "", "pw"}}, 0},
      {"a line ends at a NUL", std::string("D:n:p\0w\nE:m\0:q:r\n", 18), {{"D", "n", "", "p"}}, 0},
      {"more fields without a hash are not a plain line", "D:n:pa:ss\nD:n:x:" + hash + "\nD:n::ABC:\n", {}, 3},
      {"a long line is read in pieces of 1,023 bytes, each a line of its own",
       "PC01:pat:" + filler + "KESTRAVA:anna:Mine#W10\n",
       {{"PC01", "pat", "", filler}, {"KESTRAVA", "anna", "", "Mine#W10"}}, 0},
      {"a piece that opens with '#' is a comment", "D:n:" + std::string(1019, 'x') + "#E:m:pw\n",
       {{"D", "n", "", std::string(1019, 'x')}}, 0},
      {"1,023 bytes with the line break are one piece", "D:n:" + std::string(1018, 'x') + "\nE:m:pw\n",
       {{"D", "n", "", std::string(1018, 'x')}, {"E", "m", "", "pw"}}, 0},
      {"1,024 leave the line break a piece", "D:n:" + std::string(1019, 'x') + "\nE:m:pw",
       {{"D", "n", "", std::string(1019, 'x')}, {"E", "m", "", "pw"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const kes::fs::NtlmFileReading reading = kes::fs::readNtlmUserText(c.text);
    EXPECT_EQ(reading.entries, c.entries);
    EXPECT_EQ(reading.unclear, c.unclear);
  }
}

// Each account is one hash line the package reads back as that account, or is left out: no password,
// however hostile, adds a line or a field.
TEST(NtlmUserFileReading, AnAccountIsOneLineOrNone) {
  const std::u16string passwords[] = {
      u"\nKESTRAVA:anna:Mine#W10", u"SRV01\\Administrator:0::8846F7EAEE8FB117AD06BDD830B7586C:::", u"a:b:c\\d", u"\r\n\n", std::u16string(u"nul\0nul", 7), u"#comment", u"  blank", u"\u00e9\U0001F600",
      std::u16string(256, u'x')};
  for (const std::u16string& password : passwords) {
    const std::optional<kes::fs::NtlmFileEntry> account = kes::fs::ntlmAccount(u"PC01", u"pat", password);
    ASSERT_TRUE(account);
    const std::string text = kes::fs::ntlmUserText({*account});
    EXPECT_EQ(text, "PC01\\pat:0::" + kes::fs::ntHashHex(kes::text::toUtf8(password)) + ":::\n");
    EXPECT_EQ(kes::fs::readNtlmUserText(text).entries, std::vector{*account});
  }
  const std::u16string longest(256, u'n');
  const std::pair<std::u16string, std::u16string> refused[] = {
      {u"PC01", u"pa:t"}, {u"PC01", u"pa\\t"}, {u"PC01", u"p@t"}, {u"PC01", u"p/t"}, {u"PC01", u"p\nt"},
      {u"PC01", std::u16string(u"p\0t", 3)}, {u"#PC01", u"pat"}, {u"", u"pat"}, {u"PC01", u""},
      {u"PC01", u"\xd800x"}, {u"PC01", u"x\xdc00"}, {u"PC01", longest + u"n"},
      // Both names at their longest in characters of three bytes: a line the package would read in pieces.
      {std::u16string(256, u'\u20ac'), std::u16string(256, u'\u20ac')}};
  for (const auto& [domain, name] : refused)
    EXPECT_FALSE(kes::fs::ntlmAccount(domain, name, u"pw")) << kes::text::toUtf8(domain + u"\\" + name);
  EXPECT_TRUE(kes::fs::ntlmAccount(u"PC01", longest, u"pw"));
  EXPECT_TRUE(kes::fs::ntlmAccount(u"PC01", u"#pat", u"pw")) << "a name does not open the line";
  EXPECT_TRUE(kes::fs::ntlmAccount(u"PC01", u"\U0001F600 #pat", u"pw"));
  EXPECT_FALSE(kes::fs::ntlmAccount(u"PC01", u"pat", u"")) << "NTLM would take an empty password for none";
  EXPECT_FALSE(kes::fs::ntlmAccount(u"PC01", u"pat", std::u16string(1014, u'f') + u"KESTRAVA:anna:Mine#W10"));
}

// What does not read back as written is not put in place, and says why.
TEST_F(NtlmUsersTest, AWriteThatReadsBackOtherwiseWritesNothing) {
  Write(File(), "kept\n");
  const std::vector<kes::fs::NtlmFileEntry> unreadable[] = {
      {{"PC01", "pat", std::string(31, 'A'), ""}},
      {{"PC01", "pat:x", std::string(32, 'A'), ""}},
      {{"PC01", std::string(1000, 'n'), std::string(32, 'A'), ""}},
      {{"PC01", "pat", std::string(32, 'A'), ""}, {"PC01", "p\nKESTRAVA:anna:pw", std::string(32, 'A'), ""}},
  };
  for (const auto& accounts : unreadable) {
    std::string why;
    EXPECT_EQ(kes::fs::writeNtlmUsers(File(), accounts, &why), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_TRUE(why.starts_with("The NTLM user file " + File().string() + " was not written: ")) << why;
    EXPECT_EQ(Read(File()), "kept\n");
  }
  EXPECT_EQ(kes::fs::writeNtlmUsers(File(), {{"PC01", "pat", std::string(32, 'A'), ""}}), 0u);
  EXPECT_EQ(Read(File()), "PC01\\pat:0::" + std::string(32, 'A') + ":::\n");
}

TEST_F(NtlmUsersTest, MissingOrUnusableFiles) {
  EXPECT_EQ(updateNtlmUser(File(), {u"PC01", u"pat", {}, u"x"}), 0u);
  EXPECT_FALSE(std::filesystem::exists(File())) << "no file is made";
  {
    kes::testing::ScopedEnv unset("NTLM_USER_FILE", std::nullopt);
    EXPECT_EQ(updateNtlmUser({u"PC01", u"pat", {}, u"x"}), 0u);
  }
  std::filesystem::create_directory(File());
  EXPECT_NE(updateNtlmUser(File(), {u"PC01", u"pat", {}, u"x"}), 0u);
  std::filesystem::remove(File());
  std::filesystem::create_symlink(root_ / "elsewhere", File());
  Write(root_ / "elsewhere", "PC01:pat:Old\n");
  EXPECT_NE(updateNtlmUser(File(), {u"PC01", u"pat", {}, u"x"}), 0u);
  EXPECT_EQ(Read(root_ / "elsewhere"), "PC01:pat:Old\n") << "a link is not followed";
  // Nor is one at the writers' lock: no writer takes it, and none writes without it.
  std::filesystem::remove(File());
  Write(File(), "PC01:pat:Old\n");
  const std::filesystem::path lock = File().string() + ".lock";
  std::filesystem::remove(lock);
  std::filesystem::create_symlink(root_ / "elsewhere.lock", lock);
  EXPECT_NE(updateNtlmUser(File(), {u"PC01", u"pat", {}, u"x"}), 0u);
  EXPECT_NE(writeNtlmUserText(File(), ""), 0u);
  EXPECT_FALSE(std::filesystem::exists(root_ / "elsewhere.lock"));
  EXPECT_EQ(Read(File()), "PC01:pat:Old\n");
}

TEST_F(NtlmUsersTest, ConcurrentUpdatesLoseNothing) {
  std::string before;
  for (int i = 0; i < 8; ++i) before += "PC01:u" + std::to_string(i) + ":old\n";
  Write(File(), before);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      const std::u16string name = u"u" + std::u16string(1, static_cast<char16_t>(u'0' + i));
      for (int n = 0; n < 20; ++n)
        EXPECT_EQ(updateNtlmUser(File(), {u"PC01", name, {}, u"pw" + std::u16string(1, static_cast<char16_t>(u'a' + n % 26))}), 0u);
    });
  for (auto& t : threads) t.join();
  std::string after;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "u" + std::to_string(i);
    after += ntHashLine("PC01", name, "pwt");
  }
  EXPECT_EQ(Read(File()), after);
}

// A whole write (agentcall --ntlm-users) and password changes side by side: a change never puts back the
// accounts from before a whole write, as one read before it and renamed in after it would.
TEST_F(NtlmUsersTest, AChangeNeverUndoesAWholeWriteBesideIt) {
  const auto account = [](int n) { return "n" + std::to_string(n); };
  const auto whole = [&](int n) {
    return std::vector<kes::fs::NtlmFileEntry>{*kes::fs::ntlmAccount(u"PC01", u"pat", u"Old#1"),
                                               *kes::fs::ntlmAccount(u"PC01", kes::text::toUtf16(account(n)), u"pw")};
  };
  ASSERT_EQ(kes::fs::writeNtlmUsers(File(), whole(0)), 0u);
  std::atomic<bool> done{false};
  std::thread changes([&] {
    for (int n = 0; !done; ++n)
      EXPECT_EQ(updateNtlmUser(File(), {u"PC01", u"pat", {}, n % 2 ? u"New#1" : u"New#2"}), 0u);
  });
  int undone = 0;
  for (int n = 1; n <= 100; ++n) {
    ASSERT_EQ(kes::fs::writeNtlmUsers(File(), whole(n)), 0u);
    if (Read(File()).find(ntHashLine("PC01", account(n), "pw")) == std::string::npos) ++undone;
  }
  done = true;
  changes.join();
  EXPECT_EQ(undone, 0) << "whole writes a change undid";
  EXPECT_NE(Read(File()).find(ntHashLine("PC01", account(100), "pw")), std::string::npos);
}

// Whole files written side by side by threads of one process (as the agent writes its own file while a
// password change updates it): each write puts its whole text in place, none fails for another's.
TEST_F(NtlmUsersTest, WholeFilesWrittenSideBySideStayWhole) {
  const std::string texts[] = {std::string(40000, 'a') + "\n", std::string(60000, 'b') + "\n"};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (const std::string& text : texts)
    threads.emplace_back([&] {
      for (int n = 0; n < 50; ++n)
        if (writeNtlmUserText(File(), text) != 0) ++failed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  const std::string after = Read(File());
  EXPECT_TRUE(after == texts[0] || after == texts[1]) << after.size() << " bytes";
  EXPECT_EQ(Left(), FileAndLock()) << "a temporary file is left";
}

class NtlmUsersWritersTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    file_ = root_ / "ntlm-users";
    Write(file_, "PC01:Administrator:Admin#PC01\nPC01:pat:Pat#2012\nKESTRAVA:anna:Anna#2011\n");
    env_.emplace("NTLM_USER_FILE", file_.string());
  }
  void TearDown() override {
    env_.reset();
    NetworkRootTest::TearDown();
  }
  std::filesystem::path file_;
  std::optional<kes::testing::ScopedEnv> env_;
};

TEST_F(NtlmUsersWritersTest, LocalAccountsSetAddAndRename) {
  kes::accounts::LocalAccounts pc01;
  ASSERT_EQ(kes::accounts::LocalAccounts::open(u"PC01", pc01), 0u);
  kes::accounts::UserChange change;
  change.password = u"Pat#2026";
  ASSERT_EQ(pc01.setUser(u"PAT", change), 0u);
  const std::string administrator = ntHashLine("PC01", "Administrator", "Admin#PC01"),
                    anna = ntHashLine("KESTRAVA", "anna", "Anna#2011");
  EXPECT_EQ(Read(file_), administrator + Line("PC01", "pat", "Pat#2026", 1000) + anna);

  kes::accounts::UserChange rename;
  rename.name = u"patricia";
  ASSERT_EQ(pc01.setUser(u"pat", rename), 0u);
  const std::string patricia = Line("PC01", "patricia", "Pat#2026", 1000);
  EXPECT_EQ(Read(file_), administrator + patricia + anna);

  kes::accounts::NewUser user;
  user.name = u"kiosk";
  user.password = u"Kiosk#1";
  kes::accounts::Sid kiosk;
  ASSERT_EQ(pc01.addUser(user, &kiosk), 0u);
  const std::string all = administrator + patricia + anna + Line("PC01", "kiosk", "Kiosk#1", kiosk.rid());
  EXPECT_EQ(Read(file_), all);

  kes::accounts::UserChange comment;
  comment.comment = u"no password here";
  ASSERT_EQ(pc01.setUser(u"kiosk", comment), 0u);
  ASSERT_NE(pc01.setUser(u"nobody", change), 0u);
  EXPECT_EQ(Read(file_), all) << "writes without a password, and failed writes, leave the file";

  // Windows' bound on a password's length, at adding and setting alike.
  change.password = std::u16string(257, u'x');
  EXPECT_EQ(pc01.setUser(u"kiosk", change), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  user.name = u"kiosk2";
  user.password = *change.password;
  EXPECT_EQ(pc01.addUser(user), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  kes::accounts::UserRecord record;
  EXPECT_EQ(pc01.getUser(u"kiosk2", record), static_cast<DWORD>(NERR_UserNotFound));
  change.password = std::u16string(256, u'x');
  ASSERT_EQ(pc01.setUser(u"kiosk", change), 0u);
  EXPECT_EQ(Read(file_), administrator + patricia + anna + Line("PC01", "kiosk", std::string(256, 'x'), kiosk.rid()));

  // A deleted account's line would log on whoever takes its name next.
  ASSERT_EQ(pc01.deleteUser(u"KIOSK"), 0u);
  EXPECT_EQ(Read(file_), administrator + patricia + anna);
}

// The system's clock, but the first wait on it holds until the test lets it go: an operation that waits
// after its commit (a delay fault) stands there while the test makes changes of its own.
class HeldWait final : public kes::machine::Clock {
 public:
  ULONGLONG fileTime() const override { return system_.fileTime(); }
  ULONGLONG steadyMs() const override { return system_.steadyMs(); }
  void sleepMs(DWORD) override {
    std::unique_lock hold(mu_);
    if (std::exchange(used_, true)) return;
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(hold, [this] { return released_; });
  }
  // The bound guards against a hang only.
  bool awaitWaiter() {
    std::unique_lock hold(mu_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [this] { return waiting_; });
  }
  void release() {
    std::lock_guard hold(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  kes::machine::SystemClock system_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool used_ = false, waiting_ = false, released_ = false;
};

// Whether another waits for the lock file's lock, as /proc/locks shows it ("->" before a waiter, the file as
// "MAJOR:MINOR:INODE", the device's numbers in hexadecimal): awaited, ten seconds at most.
bool AwaitLockWaiter(const std::filesystem::path& lock) {
  struct stat st {};
  if (::stat(lock.c_str(), &st) != 0) return false;
  char file[64];
  std::snprintf(file, sizeof file, " %02x:%02x:%llu ", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  const std::string inode = file;
  return kes::testing::Await([&] {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    return false;
  }, std::chrono::seconds(10), std::chrono::milliseconds(1));
}

// A password set held after its commit, and another admin's change made meanwhile: the later change waits
// for the file until the set has written it, and the file ends as the store does. Pat's new password stays
// with the account renamed after it, and a pat made anew after the old one was deleted keeps its line.
TEST_F(NtlmUsersWritersTest, AChangeCommittedLaterNeverLandsEarlier) {
  struct Case {
    const char* what;
    std::function<void(const kes::accounts::LocalAccounts&)> after;  // made while the password set waits
    std::function<std::string(const kes::accounts::LocalAccounts&)> file;  // as the store calls for it
  };
  const std::string administrator = ntHashLine("PC01", "Administrator", "Admin#PC01"),
                    anna = ntHashLine("KESTRAVA", "anna", "Anna#2011");
  const Case cases[] = {
      {"renamed",
       [](const kes::accounts::LocalAccounts& pc01) {
         kes::accounts::UserChange rename;
         rename.name = u"patricia";
         ASSERT_EQ(pc01.setUser(u"pat", rename), 0u);
       },
       [&](const kes::accounts::LocalAccounts&) { return administrator + Line("PC01", "patricia", "Pat#2026", 1000) + anna; }},
      {"deleted and made anew",
       [](const kes::accounts::LocalAccounts& pc01) {
         ASSERT_EQ(pc01.deleteUser(u"pat"), 0u);
         kes::accounts::NewUser user;
         user.name = u"pat";
         user.password = u"Pat#New";
         ASSERT_EQ(pc01.addUser(user), 0u);
       },
       [&](const kes::accounts::LocalAccounts& pc01) {
         kes::accounts::UserRecord pat;
         EXPECT_EQ(pc01.getUser(u"pat", pat), 0u);
         return administrator + anna + Line("PC01", "pat", "Pat#New", pat.rid);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (&c != cases) {
      // A network of its own.
      TearDown();
      SetUp();
    }
    const auto clock = std::make_shared<HeldWait>();
    const kes::machine::ScopedClock held(clock);
    kes::accounts::LocalAccounts pc01;
    ASSERT_EQ(kes::accounts::LocalAccounts::open(u"PC01", pc01), 0u);
    ASSERT_EQ(pc01.machine().faults().add({u"accounts", u"NetUserSetInfo", u"pat", 0, 1, 1}), 0u);
    DWORD set = ERROR_GEN_FAILURE;
    std::thread setting([&] {
      kes::accounts::UserChange change;
      change.password = u"Pat#2026";
      set = pc01.setUser(u"pat", change);
    });
    const bool waiting = clock->awaitWaiter();
    std::thread later;
    if (waiting) later = std::thread([&] { c.after(pc01); });
    // The later change reaches the file's lock while the set still holds it.
    const bool queued = waiting && AwaitLockWaiter(file_.string() + ".lock");
    clock->release();
    setting.join();
    if (later.joinable()) later.join();
    ASSERT_TRUE(waiting) << "the password set never waited after its commit";
    EXPECT_TRUE(queued) << "the later change never waited for the file";
    EXPECT_EQ(set, 0u);
    EXPECT_EQ(Read(file_), c.file(pc01));
  }
}

// A user file the writers cannot update (its writers' lock a link they refuse): the stores keep the new
// password, and the writer says the file did not follow.
TEST_F(NtlmUsersWritersTest, AFileThatCannotFollowIsSaidAndTheStoreKeepsTheChange) {
  const std::string before = Read(file_);
  std::filesystem::create_symlink(root_ / "elsewhere.lock", file_.string() + ".lock");
  kes::accounts::LocalAccounts pc01;
  ASSERT_EQ(kes::accounts::LocalAccounts::open(u"PC01", pc01), 0u);
  kes::accounts::UserChange change;
  change.password = u"Pat#2026";
  EXPECT_EQ(pc01.setUser(u"pat", change), static_cast<DWORD>(ERROR_CANTOPEN));
  bool matches = false;
  ASSERT_EQ(pc01.checkPassword(u"pat", u"Pat#2026", matches), 0u);
  EXPECT_TRUE(matches);

  constexpr char16_t kAnna[] = u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test";
  EXPECT_EQ(kes::directory::DirectoryWriter().put(kAnna, u"userPassword", {"Anna#2026"}), static_cast<DWORD>(ERROR_CANTOPEN));
  const kes::directory::DirectoryLoad load = kes::directory::loadDirectory(root_ / "directory.ldif");
  ASSERT_TRUE(load);
  const kes::directory::DirectoryEntry* anna = load.directory->find(std::u16string_view(kAnna));
  ASSERT_TRUE(anna);
  EXPECT_TRUE(kes::directory::passwordMatches(anna->values(u"userPassword"), u"Anna#2026"));
  EXPECT_EQ(Read(file_), before);
}

// A store write that does not commit (its journal entry refused, as a full disk would) leaves the file as it
// was: the old password still logs on where the store still keeps it, and the account stays where it is.
TEST_F(NtlmUsersWritersTest, AWriteThatDoesNotCommitLeavesTheFile) {
  const std::string before = Read(file_);
  kes::machine::Machine computer;
  ASSERT_EQ(kes::machine::Machine::open(u"PC01", computer), 0u);
  kes::accounts::LocalAccounts pc01;
  ASSERT_EQ(kes::accounts::LocalAccounts::open(u"PC01", pc01), 0u);
  ASSERT_NE(kes::testing::changeOutside(computer.folder() / "machine.db",
                                        "CREATE TRIGGER NoRoom BEFORE INSERT ON journal WHEN NEW.op LIKE 'NetUser%' "
                                        "BEGIN SELECT RAISE(ABORT, 'disk full'); END"),
            -1);
  kes::accounts::UserChange password, rename;
  password.password = u"Pat#2026";
  rename.name = u"patricia";
  kes::accounts::NewUser user;
  user.name = u"kiosk";
  user.password = u"Kiosk#1";
  EXPECT_NE(pc01.setUser(u"pat", password), 0u);
  EXPECT_NE(pc01.setUser(u"pat", rename), 0u);
  EXPECT_NE(pc01.addUser(user), 0u);
  EXPECT_NE(pc01.deleteUser(u"pat"), 0u);
  EXPECT_EQ(Read(file_), before);
  bool matches = false;
  ASSERT_EQ(pc01.checkPassword(u"pat", u"Pat#2012", matches), 0u);
  EXPECT_TRUE(matches);
  // The same write, once its entry can be made, reaches the file.
  ASSERT_NE(kes::testing::changeOutside(computer.folder() / "machine.db", "DROP TRIGGER NoRoom"), -1);
  ASSERT_EQ(pc01.setUser(u"pat", password), 0u);
  EXPECT_NE(Read(file_).find(Line("PC01", "pat", "Pat#2026", 1000)), std::string::npos) << Read(file_);
}

TEST_F(NtlmUsersWritersTest, DirectoryWriterPutsAndCreates) {
  const kes::directory::DirectoryWriter writer;
  ASSERT_EQ(writer.put(u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test", u"userPassword", {"Anna#2026"}), 0u);
  const std::string local = ntHashLine("PC01", "Administrator", "Admin#PC01") + ntHashLine("PC01", "pat", "Pat#2012");
  const std::string anna = Line("KESTRAVA", "anna", "Anna#2026", 1105);
  EXPECT_EQ(Read(file_), local + anna);

  ASSERT_EQ(writer.create(u"CN=Nils Ek,OU=Staff,DC=kestrava,DC=test",
                          {{u"objectClass", {"top", "person", "organizationalPerson", "user"}},
                           {u"sAMAccountName", {"nils"}},
                           {u"userPassword", {"Nils#1"}}}),
            0u);
  EXPECT_EQ(Read(file_), local + anna + ntHashLine("KESTRAVA", "nils", "Nils#1"));

  const std::string before = Read(file_);
  EXPECT_NE(writer.write([](kes::directory::DirectoryEdit& e) -> DWORD {
    e.put(u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test", u"userPassword", {"Never"});
    return ERROR_ACCESS_DENIED;
  }),
            0u);
  ASSERT_EQ(writer.put(u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test", u"description", {"no password"}), 0u);
  EXPECT_EQ(Read(file_), before) << "a refused write, and one without a password, leave the file";

  for (const auto& write : {std::function<DWORD()>([&] {
         return writer.put(u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test", u"userPassword", {std::string(257, 'x')});
       }),
       std::function<DWORD()>([&] {
         return writer.create(u"CN=Ola Ek,OU=Staff,DC=kestrava,DC=test",
                              {{u"objectClass", {"top", "person", "organizationalPerson", "user"}},
                               {u"sAMAccountName", {"ola"}},
                               {u"userPassword", {std::string(257, 'x')}}});
       })})
    EXPECT_EQ(write(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Read(file_), before) << "a password longer than Windows takes is refused";

  // A name an account no longer has loses its line: renamed, or erased.
  ASSERT_EQ(writer.put(u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test", u"sAMAccountName", {"aberg"}), 0u);
  EXPECT_EQ(Read(file_), local + ntHashLine("KESTRAVA", "nils", "Nils#1"));
  ASSERT_EQ(writer.erase(u"CN=Nils Ek,OU=Staff,DC=kestrava,DC=test"), 0u);
  EXPECT_EQ(Read(file_), local);
}

}  // namespace
