// gss-ntlmssp's user file kept in step with the stores: the line edit itself (other lines keep their
// bytes, hostile content, a missing file), and the two writers that set passwords.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/accounts/accounts.h"
#include "platform/directory/writer.h"
#include "platform/fs/ntlmusers.h"
#include "platform/testing/network_root.h"
#include "platform/testing/temp_root.h"

using kes::fs::NtlmUserChange;
using kes::fs::ntHashLine;
using kes::fs::updateNtlmUser;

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
  EXPECT_EQ(ntHashLine("PC01", "pat", "password"), "PC01\\pat:0::8846F7EAEE8FB117AD06BDD830B7586C:::\n");
}

class NtlmUsersTest : public kes::testing::TempRootTest {
 protected:
  std::filesystem::path File() const { return root_ / "ntlm-users"; }
};

TEST_F(NtlmUsersTest, LineEdits) {
  static constexpr char kOdd[] = "no colon here\n\x01\xff:\xfe:\0bin\n";
  const std::string hostile = std::string(kOdd, sizeof kOdd - 1) + std::string(5000, 'x') + "\n";
  struct Case {
    const char* what;
    std::string before;
    NtlmUserChange change;
    std::string after;
  };
  const std::string newPw = ntHashLine("PC01", "pat", "New:pw");
  const Case cases[] = {
      {"password of the named line, its hash line before it, other lines byte for byte",
       "PC01:pat:Old\nPC01:ann:A:b\r\nKESTRAVA:pat:X\n", {u"pc01", u"PAT", {}, u"New:pw"},
       newPw + "PC01:pat:New:pw\nPC01:ann:A:b\r\nKESTRAVA:pat:X\n"},
      {"rename keeps the password bytes", "PC01:pat:Old\r\n", {u"PC01", u"pat", u"patricia", {}},
       "PC01:patricia:Old\r\n"},
      {"rename and password", "A:b:c\nPC01:pat:Old", {u"PC01", u"pat", u"pm", u"N"},
       "A:b:c\n" + ntHashLine("PC01", "pm", "N") + "PC01:pm:N\n"},
      {"an account without a line gets both", "A:b:c", {u"PC01", u"new", {}, u"Pw"},
       "A:b:c\n" + ntHashLine("PC01", "new", "Pw") + "PC01:new:Pw\n"},
      {"a rename alone adds nothing", "A:b:c\n", {u"PC01", u"new", u"newer", {}}, "A:b:c\n"},
      {"an empty file", "", {u"PC01", u"pat", {}, u"x"}, ntHashLine("PC01", "pat", "x") + "PC01:pat:x\n"},
      {"an empty password removes the line", "PC01:pat:Old\nA:b:c\n", {u"PC01", u"pat", {}, u""}, "A:b:c\n"},
      {"an empty password adds nothing", "A:b:c\n", {u"PC01", u"pat", {}, u""}, "A:b:c\n"},
      {"every line of the account, each with the domain as it spells it", "PC01:pat:1\npc01:Pat:2\n",
       {u"PC01", u"pat", {}, u"3"}, ntHashLine("PC01", "pat", "3") + "PC01:pat:3\n" + ntHashLine("pc01", "Pat", "3") + "pc01:Pat:3\n"},
      {"a password with a line break removes the line", "A:b:c\nPC01:pat:Old\nD:e:f\n",
       {u"PC01", u"pat", {}, u"two\nlines"}, "A:b:c\nD:e:f\n"},
      {"a name with a colon matches nothing", "PC01:pat:Old\n", {u"PC01", u"pa:t", {}, u"x"}, "PC01:pat:Old\n"},
      {"hostile lines are kept", hostile + "PC01:pat:Old\n", {u"PC01", u"pat", {}, u"\u00e9t\u00e9"},
       hostile + ntHashLine("PC01", "pat", "\xc3\xa9t\xc3\xa9") + "PC01:pat:\xc3\xa9t\xc3\xa9\n"},
      {"a new password replaces the account's hash line, others keep theirs",
       "pc01\\PAT:0::AB:::\nPC01:pat:Old\nKESTRAVA\\pat:0::CD:::\nKESTRAVA:pat:X\nPC01\\patricia:0::EF:::\n",
       {u"PC01", u"pat", {}, u"New:pw"},
       newPw + "PC01:pat:New:pw\nKESTRAVA\\pat:0::CD:::\nKESTRAVA:pat:X\nPC01\\patricia:0::EF:::\n"},
      {"a hash line without its plain line goes, and the password gets both", "PC01\\pat:0::AB:::\nA:b:c\n",
       {u"PC01", u"pat", {}, u"New:pw"}, "A:b:c\n" + newPw + "PC01:pat:New:pw\n"},
      {"a rename renames the hash line and keeps its hash", "PC01\\pat:0::AB:::\r\nPC01:pat:Old\r\n",
       {u"PC01", u"pat", u"patricia", {}}, "PC01\\patricia:0::AB:::\r\nPC01:patricia:Old\r\n"},
      {"an empty password takes both lines away", "PC01\\pat:0::AB:::\nPC01:pat:Old\nA:b:c\n", {u"PC01", u"pat", {}, u""},
       "A:b:c\n"},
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
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_), {}), 1) << "no temporary file is left";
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
    after += ntHashLine("PC01", name, "pwt") + "PC01:" + name + ":pwt\n";
  }
  EXPECT_EQ(Read(File()), after);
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
  const std::string administrator = "PC01:Administrator:Admin#PC01\n", anna = "KESTRAVA:anna:Anna#2011\n";
  EXPECT_EQ(Read(file_), administrator + ntHashLine("PC01", "pat", "Pat#2026") + "PC01:pat:Pat#2026\n" + anna);

  kes::accounts::UserChange rename;
  rename.name = u"patricia";
  ASSERT_EQ(pc01.setUser(u"pat", rename), 0u);
  const std::string patricia = ntHashLine("PC01", "patricia", "Pat#2026") + "PC01:patricia:Pat#2026\n";
  EXPECT_EQ(Read(file_), administrator + patricia + anna);

  kes::accounts::NewUser user;
  user.name = u"kiosk";
  user.password = u"Kiosk#1";
  ASSERT_EQ(pc01.addUser(user), 0u);
  const std::string all = administrator + patricia + anna + ntHashLine("PC01", "kiosk", "Kiosk#1") + "PC01:kiosk:Kiosk#1\n";
  EXPECT_EQ(Read(file_), all);

  kes::accounts::UserChange comment;
  comment.comment = u"no password here";
  ASSERT_EQ(pc01.setUser(u"kiosk", comment), 0u);
  ASSERT_NE(pc01.setUser(u"nobody", change), 0u);
  EXPECT_EQ(Read(file_), all) << "writes without a password, and failed writes, leave the file";
}

TEST_F(NtlmUsersWritersTest, DirectoryWriterPutsAndCreates) {
  const kes::directory::DirectoryWriter writer;
  ASSERT_EQ(writer.put(u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test", u"userPassword", {"Anna#2026"}), 0u);
  const std::string local = "PC01:Administrator:Admin#PC01\nPC01:pat:Pat#2012\n";
  const std::string anna = ntHashLine("KESTRAVA", "anna", "Anna#2026") + "KESTRAVA:anna:Anna#2026\n";
  EXPECT_EQ(Read(file_), local + anna);

  ASSERT_EQ(writer.create(u"CN=Nils Ek,OU=Staff,DC=kestrava,DC=test",
                          {{u"objectClass", {"top", "person", "organizationalPerson", "user"}},
                           {u"sAMAccountName", {"nils"}},
                           {u"userPassword", {"Nils#1"}}}),
            0u);
  EXPECT_EQ(Read(file_), local + anna + ntHashLine("KESTRAVA", "nils", "Nils#1") + "KESTRAVA:nils:Nils#1\n");

  const std::string before = Read(file_);
  EXPECT_NE(writer.write([](kes::directory::DirectoryEdit& e) -> DWORD {
    e.put(u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test", u"userPassword", {"Never"});
    return ERROR_ACCESS_DENIED;
  }),
            0u);
  ASSERT_EQ(writer.put(u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test", u"description", {"no password"}), 0u);
  EXPECT_EQ(Read(file_), before) << "a refused write, and one without a password, leave the file";
}

}  // namespace
