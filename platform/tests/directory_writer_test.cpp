#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/directory/directory.h"
#include "platform/directory/writer.h"
#include "platform/testing/process.h"
#include "platform/tests/directory_root.h"
#include "platform/text/utf.h"

namespace dir = kes::directory;

namespace {

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::u16string> names(const std::vector<const dir::DirectoryEntry*>& entries) {
  std::vector<std::u16string> out;
  for (const dir::DirectoryEntry* e : entries) out.push_back(e->leafName());
  return out;
}

using Names = std::vector<std::u16string>;

constexpr std::string_view kSmall =
    "version: 1\n"
    "\n"
    "# The root.\n"
    "dn: DC=x\n"
    "objectClass: domainDNS\n"
    "\n"
    "dn:   OU=A,DC=x\n"
    "objectClass: organizationalUnit\n"
    "description: kept as\n"
    "  written\n"
    "\n"
    "# Anna's comment.\n"
    "dn: CN=Anna,OU=A,DC=x\n"
    "objectClass: user\n"
    "sAMAccountName: anna\n"
    "\n"
    "dn: CN=G,DC=x\n"
    "objectClass: group\n"
    "member: CN=Anna,OU=A,DC=x\n";

class DirectoryWriterTest : public kes::testing::DirectoryRootTest {
 protected:
  std::filesystem::path file() const { return root_ / "directory.ldif"; }
  dir::DirectoryLoad load() const { return dir::loadDirectory(file()); }
  // The writers' new texts still beside the file.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(root_))
      if (const std::string name = entry.path().filename().string(); name.starts_with("directory.ldif.new"))
        out.push_back(name);
    return out;
  }
};

// An attribute's name is written as it is, before its value's colon: one the reader takes otherwise would
// give the entry other attributes (a member of a group, say) or the file other records.
TEST_F(DirectoryWriterTest, AnAttributeNameTheReaderWouldTakeOtherwiseIsRefused) {
  writeDirectory(kSmall);
  const std::string before = readText(file());
  const std::u16string bad[] = {u"description: x\nmember", u"member ", u" member", u"dn", u"DN", u"a:b", u"",
                                u"-a", u"na\u00efve", std::u16string{u'a', 0, u'b'}, std::u16string{u'a', 0xD800}};
  const dir::DirectoryWriter writer;
  for (const auto& name : bad) {
    SCOPED_TRACE(kes::text::toUtf8(name));
    EXPECT_EQ(writer.put(u"CN=G,DC=x", name, {"CN=Anna,OU=A,DC=x"}), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(writer.add(u"CN=G,DC=x", name, {"CN=Anna,OU=A,DC=x"}), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(writer.create(u"CN=H,DC=x", {{u"objectClass", {"group"}}, {name, {"CN=Anna,OU=A,DC=x"}}}),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(readText(file()), before);
  }
  ASSERT_EQ(writer.put(u"CN=G,DC=x", u"extensionAttribute1;lang-en", {"kept"}), ERROR_SUCCESS);
  const dir::DirectoryLoad loaded = load();
  ASSERT_TRUE(loaded);
  const dir::DirectoryEntry* g = loaded.directory->find(std::u16string_view(u"CN=G,DC=x"));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->text(u"extensionAttribute1;lang-en"), u"kept");
}

TEST_F(DirectoryWriterTest, WritesGiveTheGoldenFileAndKeepUntouchedRecords) {
  writeDirectory(kSmall);
  const dir::DirectoryWriter writer;
  ASSERT_EQ(writer.create(u"OU=B,DC=x", {{u"objectClass", {"organizationalUnit"}}}), ERROR_SUCCESS);
  ASSERT_EQ(writer.create(u"CN=Bo,OU=B,DC=x",
                          {{u"objectClass", {"user"}}, {u"sAMAccountName", {"bo"}}, {u"description", {" Bj\xc3\xb6rn"}}}),
            ERROR_SUCCESS);
  ASSERT_EQ(writer.addMember(u"CN=G,DC=x", u"cn=bo,ou=b,dc=x"), ERROR_SUCCESS);
  ASSERT_EQ(writer.put(u"CN=G,DC=x", u"description", {"Group"}), ERROR_SUCCESS);
  ASSERT_EQ(writer.add(u"CN=G,DC=x", u"description", {"Second"}), ERROR_SUCCESS);
  ASSERT_EQ(writer.remove(u"CN=G,DC=x", u"description", {"Group"}), ERROR_SUCCESS);
  EXPECT_EQ(readText(file()),
            "version: 1\n"
            "\n"
            "# The root.\n"
            "dn: DC=x\n"
            "objectClass: domainDNS\n"
            "\n"
            "dn:   OU=A,DC=x\n"
            "objectClass: organizationalUnit\n"
            "description: kept as\n"
            "  written\n"
            "\n"
            "# Anna's comment.\n"
            "dn: CN=Anna,OU=A,DC=x\n"
            "objectClass: user\n"
            "sAMAccountName: anna\n"
            "\n"
            "dn: CN=G,DC=x\n"
            "objectClass: group\n"
            "member: CN=Anna,OU=A,DC=x\n"
            "member: CN=Bo,OU=B,DC=x\n"
            "description: Second\n"
            "\n"
            "dn: OU=B,DC=x\n"
            "objectClass: organizationalUnit\n"
            "ou: B\n"
            "\n"
            "dn: CN=Bo,OU=B,DC=x\n"
            "objectClass: user\n"
            "sAMAccountName: bo\n"
            "description:: IEJqw7Zybg==\n"
            "cn: Bo\n");
  const dir::DirectoryLoad after = load();
  ASSERT_TRUE(after);
  EXPECT_EQ(after.directory->find(u"CN=Bo,OU=B,DC=x")->text(u"description"), u" Bj\u00f6rn");
}

TEST_F(DirectoryWriterTest, RefusedWritesLeaveTheFileAsItWas) {
  writeDirectory(kSmall);
  const dir::DirectoryWriter writer;
  struct Case {
    const char* what;
    std::function<DWORD()> write;
    DWORD error;
  };
  const Case cases[] = {
      {"non-leaf", [&] { return writer.erase(u"OU=A,DC=x"); }, ERROR_DS_CANT_ON_NON_LEAF},
      {"missing", [&] { return writer.erase(u"CN=Nobody,DC=x"); }, ERROR_DS_NO_SUCH_OBJECT},
      {"exists", [&] { return writer.create(u"cn=anna,ou=a,dc=x", {{u"objectClass", {"user"}}}); }, ERROR_OBJECT_ALREADY_EXISTS},
      {"no parent", [&] { return writer.create(u"CN=C,OU=Z,DC=x", {{u"objectClass", {"user"}}}); }, ERROR_DS_NO_PARENT_OBJECT},
      {"bad name", [&] { return writer.create(u"CN=a,,DC=x", {}); }, ERROR_DS_INVALID_DN_SYNTAX},
      {"value there", [&] { return writer.add(u"CN=G,DC=x", u"member", {"CN=Anna,OU=A,DC=x"}); }, ERROR_DS_ATT_VAL_ALREADY_EXISTS},
      {"value missing", [&] { return writer.remove(u"CN=G,DC=x", u"member", {"CN=Z,DC=x"}); }, ERROR_DS_CANT_REM_MISSING_ATT_VAL},
      {"member there", [&] { return writer.addMember(u"CN=G,DC=x", u"CN=anna,OU=A,DC=x"); }, ERROR_MEMBER_IN_GROUP},
      {"not a member", [&] { return writer.removeMember(u"CN=G,DC=x", u"OU=A,DC=x"); }, ERROR_MEMBER_NOT_IN_GROUP},
      {"into itself", [&] { return writer.move(u"OU=A,DC=x", u"OU=B,OU=A,DC=x"); }, ERROR_INVALID_PARAMETER},
      {"account twice", [&] { return writer.put(u"CN=G,DC=x", u"sAMAccountName", {"ANNA"}); }, ERROR_FILE_CORRUPT},
      {"bad subnet", [&] { return writer.create(u"CN=10.0.0.1/8,DC=x", {{u"objectClass", {"subnet"}}}); }, ERROR_FILE_CORRUPT},
      {"half a batch",
       [&] {
         return writer.write([](dir::DirectoryEdit& e) -> DWORD {
           if (const DWORD err = e.put(u"CN=G,DC=x", u"description", {"x"})) return err;
           return e.erase(u"DC=x");
         });
       },
       ERROR_DS_CANT_ON_NON_LEAF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.write(), c.error) << c.what;
    EXPECT_EQ(readText(file()), kSmall) << c.what;
  }
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

TEST_F(DirectoryWriterTest, AFailedRenameLeavesTheOldFile) {
  writeDirectory(kSmall);
  const dir::DirectoryWriter writer(file(), [](const char*, const char*) {
    errno = EACCES;
    return -1;
  });
  EXPECT_EQ(writer.put(u"CN=G,DC=x", u"description", {"lost"}), ERROR_ACCESS_DENIED);
  EXPECT_EQ(readText(file()), kSmall);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// A device may answer a write by taking nothing, without an error: asked again it answers the same.
TEST_F(DirectoryWriterTest, AWriteThatTakesNothingFailsAndKeepsTheFile) {
  writeDirectory(kSmall);
  // The filter is the whole process's: a child of its own holds it.
  const pid_t child = ::fork();
  if (child == 0) {
    // Every write of more than a line takes nothing.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 1024, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(2);
    const DWORD rc = dir::DirectoryWriter().put(u"CN=G,DC=x", u"description", {std::string(4096, 'x')});
    ::_exit(rc == ERROR_WRITE_FAULT ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  const int status = kes::testing::WaitForChild(child, std::chrono::seconds(10));
  ASSERT_NE(status, -1) << "hang guard, ten times a busy machine's moment: the write never ended";
  EXPECT_EQ(status, 0) << "1: not answered as a failed write, 2: no filter set";
  EXPECT_EQ(readText(file()), kSmall);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// What another writer left beside the file, under any name, neither stops a write nor is taken for its own.
TEST_F(DirectoryWriterTest, WhatAnotherWriterLeftBesideTheFileIsNotInTheWay) {
  writeDirectory(kSmall);
  std::filesystem::create_directory(root_ / "directory.ldif.new");
  std::ofstream(root_ / "directory.ldif.new" / "kept") << "theirs";
  ASSERT_EQ(dir::DirectoryWriter().put(u"CN=G,DC=x", u"description", {"ours"}), ERROR_SUCCESS);
  ASSERT_TRUE(load());
  EXPECT_EQ(load().directory->find(u"CN=G,DC=x")->text(u"description"), u"ours");
  EXPECT_EQ(readText(root_ / "directory.ldif.new" / "kept"), "theirs");
  EXPECT_EQ(temporaries(), std::vector<std::string>{"directory.ldif.new"});
  EXPECT_TRUE(std::filesystem::exists(root_ / "directory.ldif.lock"));
}

// Whoever may write beside the file could leave a link at the lock's name: taking the lock through it would
// make (or lock) a file wherever it leads.
TEST_F(DirectoryWriterTest, ALinkAtTheLockNameIsNotFollowed) {
  writeDirectory(kSmall);
  const std::filesystem::path elsewhere = root_ / "elsewhere";
  std::filesystem::create_symlink(elsewhere, root_ / "directory.ldif.lock");
  EXPECT_EQ(dir::DirectoryWriter().put(u"CN=G,DC=x", u"description", {"ours"}), ERROR_CANTOPEN);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(elsewhere)));
  EXPECT_EQ(readText(file()), kSmall);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

TEST_F(DirectoryWriterTest, DeletingALeafDropsItsRecordAndItsMemberships) {
  writeDirectory(kSmall);
  ASSERT_EQ(dir::DirectoryWriter().erase(u"CN=Anna,OU=A,DC=x"), ERROR_SUCCESS);
  EXPECT_EQ(readText(file()),
            "version: 1\n\n# The root.\ndn: DC=x\nobjectClass: domainDNS\n\n"
            "dn:   OU=A,DC=x\nobjectClass: organizationalUnit\ndescription: kept as\n  written\n\n"
            "dn: CN=G,DC=x\nobjectClass: group\n");
}

TEST_F(DirectoryWriterTest, AMoveTakesItsSubtreeAndMemberReferences) {
  writeDirectory(kSmall);
  const dir::DirectoryWriter writer;
  ASSERT_EQ(writer.create(u"OU=B,DC=x", {{u"objectClass", {"organizationalUnit"}}}), ERROR_SUCCESS);
  ASSERT_EQ(writer.move(u"OU=A,DC=x", u"OU=A\\, moved,OU=B,DC=x"), ERROR_SUCCESS);
  const dir::DirectoryLoad after = load();
  ASSERT_TRUE(after) << kes::text::toUtf8(after.message);
  const dir::DirectoryEntry* ou = after.directory->find(u"OU=A\\, moved,OU=B,DC=x");
  ASSERT_TRUE(ou);
  EXPECT_EQ(ou->text(u"ou"), u"A, moved");
  const dir::DirectoryEntry* anna = after.directory->find(u"CN=Anna,OU=A\\, moved,OU=B,DC=x");
  ASSERT_TRUE(anna);
  EXPECT_FALSE(after.directory->find(u"CN=Anna,OU=A,DC=x"));
  const dir::DirectoryEntry* group = after.directory->find(u"CN=G,DC=x");
  EXPECT_EQ(after.directory->members(*group), (std::vector<const dir::DirectoryEntry*>{anna}));
}

TEST_F(DirectoryWriterTest, PasswordsAreStoredOnlyAsSaltedHashes) {
  writeDirectory(kSmall);
  const dir::DirectoryWriter writer;
  ASSERT_EQ(writer.put(u"CN=Anna,OU=A,DC=x", u"userPassword", {"Secret#1"}), ERROR_SUCCESS);
  ASSERT_EQ(writer.create(u"CN=Bo,DC=x", {{u"objectClass", {"user"}}, {u"userPassword", {"Secret#1"}}}), ERROR_SUCCESS);
  const std::string text = readText(file());
  EXPECT_EQ(text.find("Secret#1"), std::string::npos);
  const dir::DirectoryLoad after = load();
  const auto& anna = after.directory->find(u"CN=Anna,OU=A,DC=x")->values(u"userPassword");
  const auto& bo = after.directory->find(u"CN=Bo,DC=x")->values(u"userPassword");
  ASSERT_EQ(anna.size(), 1u);
  EXPECT_TRUE(anna[0].starts_with("{SSHA256}"));
  EXPECT_NE(anna, bo);  // salted
  EXPECT_TRUE(dir::passwordMatches(anna, u"Secret#1"));
  EXPECT_FALSE(dir::passwordMatches(anna, u"secret#1"));
  EXPECT_FALSE(dir::passwordMatches({"{SSHA256}!!"}, u"x"));
  EXPECT_TRUE(dir::passwordMatches({"plain"}, u"plain"));
  // Removing by the password itself finds its hash.
  ASSERT_EQ(writer.remove(u"CN=Bo,DC=x", u"userPassword", {"Secret#1"}), ERROR_SUCCESS);
  EXPECT_TRUE(load().directory->find(u"CN=Bo,DC=x")->values(u"userPassword").empty());
}

TEST_F(DirectoryWriterTest, TwoProcessesLoseNoWrite) {
  writeDirectory(kSmall);
  constexpr int kWrites = 100;
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = ::fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      const dir::DirectoryWriter writer;
      for (int i = 0; i < kWrites; ++i)
        if (writer.add(u"CN=G,DC=x", u"description", {std::to_string(p) + "-" + std::to_string(i)})) ::_exit(1);
      ::_exit(0);
    }
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const dir::DirectoryLoad after = load();
  ASSERT_TRUE(after);
  EXPECT_EQ(after.directory->find(u"CN=G,DC=x")->values(u"description").size(), 2u * kWrites);
}

TEST(DirectorySearchTest, OneLevelSubtreeClassAndName) {
  const dir::DirectoryLoad load = dir::loadDirectory(kes::testing::directoryFixture());
  ASSERT_TRUE(load);
  const dir::Directory& d = *load.directory;
  const dir::Dn root = *dir::Dn::parse(u"DC=kestrava,DC=test");
  EXPECT_EQ(names(d.search(*dir::Dn::parse(u"OU=Staff,DC=kestrava,DC=test"), dir::SearchScope::OneLevel)),
            (Names{u"Anna Berg", u"Former Staff", u"Per Olsen", u"Contractors", u"Project Alpha"}));
  EXPECT_TRUE(d.search(*dir::Dn::parse(u"OU=Empty,DC=kestrava,DC=test"), dir::SearchScope::Subtree).empty());
  EXPECT_EQ(names(d.search(root, dir::SearchScope::Subtree, u"COMPUTER")),
            (Names{u"WS01", u"DC01", u"DC02", u"SRV01", u"WS02"}));
  EXPECT_EQ(names(d.search(root, dir::SearchScope::OneLevel, u"computer")), Names{});
  EXPECT_EQ(names(d.search(root, dir::SearchScope::Subtree, u"user", u"ANNA")), (Names{u"Anna Berg", u"Anna Lind"}));
}

TEST(DirectoryGroupsTest, MembersPrimaryGroupsAndCycles) {
  const dir::DirectoryLoad load = dir::loadDirectory(kes::testing::directoryFixture());
  ASSERT_TRUE(load);
  const dir::Directory& d = *load.directory;
  auto at = [&](std::u16string_view dn) { return d.find(dn); };
  const auto* anna = at(u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test");
  const auto* per = at(u"CN=Per Olsen,OU=Staff,DC=kestrava,DC=test");
  const auto* users = at(u"CN=Domain Users,CN=Groups,DC=kestrava,DC=test");
  const auto* helpdesk = at(u"CN=Helpdesk,CN=Groups,DC=kestrava,DC=test");
  const auto* tier2 = at(u"CN=Tier2,CN=Groups,DC=kestrava,DC=test");
  ASSERT_TRUE(anna && per && users && helpdesk && tier2);

  EXPECT_EQ(d.primaryGroup(*per), users);
  EXPECT_EQ(d.primaryGroup(*helpdesk), nullptr);
  EXPECT_EQ(names(d.members(*users)), (Names{u"Anna Berg", u"Per Olsen", u"Lena Holm"}));
  // memberOf as the directory computes it leaves the primary group out.
  EXPECT_EQ(names(d.memberOf(*anna)), (Names{u"R&D/Lab + Test", u"Domain Admins", u"Mail Recipients", u"EMEA Staff"}));
  EXPECT_TRUE(d.memberOf(*per).empty());
  EXPECT_EQ(names(d.groupsOf(*per)), Names{u"Domain Users"});
  // Helpdesk and Tier2 hold each other: each group is visited once.
  EXPECT_EQ(names(d.members(*helpdesk)), (Names{u"R&D/Lab + Test", u"Tier2"}));
  EXPECT_EQ(names(d.expandMembers(*helpdesk)), (Names{u"Anna Berg", u"Smith, John"}));
  EXPECT_EQ(names(d.expandMembers(*tier2)), (Names{u"Anna Berg", u"Smith, John"}));

  const auto dcs = per->perDcValues(u"lastLogon");
  ASSERT_EQ(dcs.size(), 2u);
  EXPECT_EQ(dcs[1].first, u"DC02");
  EXPECT_EQ(dcs[1].second, "130000000600000000");
}

TEST(DirectorySchemaTest, ClassesTakeTheirSuperclassesAndPropertySets) {
  const dir::DirectoryLoad load = dir::loadDirectory(kes::testing::directoryFixture());
  ASSERT_TRUE(load);
  std::vector<dir::SchemaAttribute> attributes;
  ASSERT_EQ(load.directory->schemaAttributes(u"COMPUTER", attributes), ERROR_SUCCESS);
  std::vector<std::u16string> got;
  for (const auto& a : attributes) got.push_back(a.name + u"|" + a.propertySet + u"|" + a.syntax + (a.multiValued ? u"|m" : u"") + (a.systemOnly ? u"|s" : u""));
  EXPECT_EQ(got, (std::vector<std::u16string>{
                     u"dNSHostName|Other|2.5.5.12", u"sAMAccountName|General Information|2.5.5.12",
                     u"pwdLastSet|Account Restrictions|2.5.5.16", u"lastLogon|Other|2.5.5.16",
                     u"objectSid|Other|2.5.5.17|s", u"userAccountControl|Account Restrictions|2.5.5.9",
                     u"telephoneNumber|Personal Information|2.5.5.12", u"objectClass|Other|2.5.5.2|m|s",
                     u"cn|General Information|2.5.5.12|s", u"description|Other|2.5.5.12|m"}));
  EXPECT_EQ(attributes[0].friendlyName, u"DNS-Host-Name");
  EXPECT_EQ(load.directory->schemaAttributes(u"nosuchclass", attributes), ERROR_DS_NO_SUCH_OBJECT);
}

TEST(DirectorySubnetTest, SubnetNamesAreCheckedAtLoad) {
  for (const char* name : {"10.1.0.0/16", "192.168.20.0/31", "192.168.30.7/32", "0.0.0.0/0"})
    EXPECT_TRUE(dir::parseDirectory(std::string("dn: CN=") + name + ",DC=x\nobjectClass: subnet\n")) << name;
  for (const char* name : {"10.1.0.1/16", "10.1.0/16", "10.1.0.0", "10.1.0.0/33", "256.1.0.0/16", "a.b.c.d/8"}) {
    const dir::DirectoryLoad load =
        dir::parseDirectory(std::string("dn: DC=x\nobjectClass: top\n\ndn: CN=") + name + ",DC=x\nobjectClass: subnet\n");
    EXPECT_FALSE(load) << name;
    EXPECT_EQ(load.line, 4u) << name;
  }
}

}  // namespace
