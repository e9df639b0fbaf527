#include <gtest/gtest.h>

#include <string>

#include "platform/directory/adspath.h"
#include "platform/directory/directory.h"
#include "platform/directory/ldif.h"
#include "platform/tests/directory_root.h"
#include "platform/text/utf.h"

namespace dir = kes::directory;
using namespace std::literals;

namespace {

std::u16string key(std::u16string_view dn) {
  const std::optional<dir::Dn> parsed = dir::Dn::parse(dn);
  return parsed ? parsed->key() : u"<malformed>";
}

std::shared_ptr<const dir::Directory> loadFixture() {
  const dir::DirectoryLoad load = dir::loadDirectory(kes::testing::directoryFixture());
  EXPECT_TRUE(load) << kes::text::toUtf8(load.message);
  return load.directory;
}

std::string utf8(std::u16string_view s) { return kes::text::toUtf8(s); }

}  // namespace

TEST(DirectoryTest, FixtureLoadsWithItsValuesDecoded) {
  const auto directory = loadFixture();
  ASSERT_TRUE(directory);
  ASSERT_EQ(directory->entries().size(), 79u);

  const dir::DirectoryEntry* mueller = directory->find(u"CN=M\u00fcller\\, J\u00f6rg,OU=Sales,DC=kestrava,DC=test");
  ASSERT_TRUE(mueller);
  EXPECT_EQ(mueller->text(u"cn"), u"M\u00fcller, J\u00f6rg");

  const dir::DirectoryEntry* smith = directory->find(u"CN=Smith\\, John,OU=Sales,DC=kestrava,DC=test");
  ASSERT_TRUE(smith);
  EXPECT_EQ(smith->text(u"description"),
            u"Sales lead for the northern region, who keeps the long descriptions that this line folds.");
  EXPECT_EQ(smith->line(), 42u);

  const dir::DirectoryEntry* anna = directory->find(u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test");
  ASSERT_TRUE(anna);
  const std::string sid = anna->values(u"OBJECTSID").at(0);
  ASSERT_EQ(sid.size(), 28u);
  EXPECT_EQ(sid[0], '\x01');
  EXPECT_EQ(sid[24], '\x51');
  EXPECT_EQ(sid[27], '\0');

  const dir::DirectoryEntry* lab = directory->find(u"CN=R&D/Lab \\+ Test,CN=Groups,DC=kestrava,DC=test");
  ASSERT_TRUE(lab);
  EXPECT_EQ(lab->values(u"member").size(), 2u);
  EXPECT_TRUE(lab->hasClass(u"GROUP"));
  EXPECT_TRUE(lab->values(u"manager").empty());
  EXPECT_EQ(lab->text(u"manager"), u"");

  EXPECT_EQ(directory->ofClass(u"group").size(), 10u);
  EXPECT_EQ(directory->ofClass(u"organizationalUnit").size(), 7u);
  EXPECT_EQ(directory->ofClass(u"site").size(), 3u);
}

TEST(DirectoryTest, FindsByNameWhateverTheSpelling) {
  const auto directory = loadFixture();
  ASSERT_TRUE(directory);
  const dir::DirectoryEntry* smith = directory->find(u"CN=Smith\\, John,OU=Sales,DC=kestrava,DC=test");
  ASSERT_TRUE(smith);
  for (const char16_t* spelling : {u"cn=smith\\, john,ou=SALES,dc=KESTRAVA,dc=Test",
                                   u"CN=Smith\\2C John,OU=Sales,DC=kestrava,DC=test",
                                   u"CN = Smith\\, John , OU=Sales,  DC=kestrava,DC=test"})
    EXPECT_EQ(directory->find(spelling), smith) << utf8(spelling);
  EXPECT_EQ(directory->find(u"CN=Smith,OU=Sales,DC=kestrava,DC=test"), nullptr);
  EXPECT_EQ(directory->find(u"CN=Smith\\, John,DC=kestrava,DC=test"), nullptr);
  EXPECT_EQ(directory->find(u"CN=Smith\\, John,,DC=kestrava"), nullptr);
}

TEST(DirectoryTest, AccountsBelongToTheNearestDomain) {
  const auto directory = loadFixture();
  ASSERT_TRUE(directory);
  ASSERT_EQ(directory->domains().size(), 2u);
  const dir::DirectoryDomain* kestrava = directory->domain(u"kestrava");
  const dir::DirectoryDomain* emea = directory->domain(u"Emea");  // named by its first DC=
  ASSERT_TRUE(kestrava && emea);
  EXPECT_EQ(kestrava->netbiosName, u"KESTRAVA");
  EXPECT_EQ(emea->netbiosName, u"EMEA");
  EXPECT_EQ(directory->domain(u"OTHER"), nullptr);

  const dir::DirectoryEntry* berg = directory->findAccount(*kestrava, u"ANNA");
  const dir::DirectoryEntry* lind = directory->findAccount(*emea, u"anna");
  ASSERT_TRUE(berg && lind);
  EXPECT_EQ(berg->text(u"cn"), u"Anna Berg");
  EXPECT_EQ(lind->text(u"cn"), u"Anna Lind");
  EXPECT_EQ(directory->domainOf(*berg), kestrava);
  EXPECT_EQ(directory->domainOf(*lind), emea);
  EXPECT_EQ(directory->domainOf(directory->entries()[directory->domains()[1].entry]), emea);

  ASSERT_TRUE(directory->findAccount(*kestrava, u"ws01$"));
  EXPECT_EQ(directory->findAccount(*kestrava, u"WS01"), nullptr);
  EXPECT_EQ(directory->findAccount(*emea, u"JSmith"), nullptr);

  const dir::DirectoryLoad outside = dir::parseDirectory("dn: CN=Loose,O=Elsewhere\nsAMAccountName: loose\n");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside.directory->domainOf(outside.directory->entries()[0]), nullptr);
}

TEST(DirectoryTest, GroupsCloseOverNestingAndCycles) {
  const auto directory = loadFixture();
  ASSERT_TRUE(directory);
  auto names = [&](std::u16string_view dn) {
    std::vector<std::u16string> out;
    const dir::DirectoryEntry* entry = directory->find(dn);
    if (entry)
      for (const dir::DirectoryEntry* group : directory->groupsOf(*entry)) out.push_back(group->text(u"sAMAccountName"));
    return out;
  };
  using Names = std::vector<std::u16string>;
  // Anna is in R&D/Lab and Domain Admins; R&D/Lab is in Helpdesk, which Tier2 and Helpdesk hold in turn,
  // and Helpdesk is in Project Alpha, which File Readers holds. Her primary group counts too; then come
  // Mail Recipients and the EMEA domain's group that name her.
  EXPECT_EQ(names(u"CN=Anna Berg,OU=Staff,DC=kestrava,DC=test"),
            (Names{u"RD-Lab", u"Domain Admins", u"Helpdesk", u"Tier2", u"Domain Users", u"Project Alpha",
                   u"Mail Recipients", u"File Readers", u"EMEA Staff"}));
  EXPECT_EQ(names(u"CN=Smith\\, John,OU=Sales,DC=kestrava,DC=test"),
            (Names{u"RD-Lab", u"Helpdesk", u"Tier2", u"Project Alpha", u"Mail Recipients", u"File Readers"}));
  // A group of a cycle is not its own member.
  EXPECT_EQ(names(u"CN=Helpdesk,CN=Groups,DC=kestrava,DC=test"), (Names{u"Tier2", u"Project Alpha", u"File Readers"}));
  EXPECT_EQ(names(u"CN=Tier2,CN=Groups,DC=kestrava,DC=test"), (Names{u"Helpdesk", u"Project Alpha", u"File Readers"}));
  EXPECT_EQ(names(u"CN=WS01,OU=Workstations,DC=kestrava,DC=test"),
            (Names{u"Domain Computers", u"Project Alpha", u"File Readers"}));

  // A member named by no entry is passed over; a group naming itself is not its own member.
  const dir::DirectoryLoad load = dir::parseDirectory(
      "dn: CN=G,DC=x\nobjectClass: group\nmember: CN=Gone,DC=x\nmember: CN=G,DC=x\nmember: CN=U,DC=x\n\n"
      "dn: CN=U,DC=x\nobjectClass: user\n");
  ASSERT_TRUE(load);
  const auto& entries = load.directory->entries();
  EXPECT_TRUE(load.directory->groupsOf(entries[0]).empty());
  ASSERT_EQ(load.directory->groupsOf(entries[1]).size(), 1u);
  EXPECT_EQ(load.directory->groupsOf(entries[1])[0], &entries[0]);
}

TEST(DirectoryTest, AcceptsTheLdifFormsOfHandWrittenFiles) {
  const dir::DirectoryLoad load = dir::parseDirectory(
      "# comment\r\n"
      " folded into the comment\r\n"
      "version: 1\r\n"
      "dn: CN=a,DC=x\r\n"
      "cn: a\r\n"
      "description:   leading blanks go\r\n"
      "empty:\r\n"
      "emptyBase64::\r\n"
      "x-Value;lang-de: Wert\r\n"
      "\r\n\r\n"
      "dn:: Q049YixEQz14\r\n"
      "cn: b\r\n"
      " c\r\n"
      "# a comment inside an entry\r\n"
      "cn: d");
  ASSERT_TRUE(load) << utf8(load.message);
  const auto& entries = load.directory->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text(u"description"), u"leading blanks go");
  EXPECT_EQ(entries[0].values(u"empty").at(0), "");
  EXPECT_EQ(entries[0].values(u"emptyBase64").at(0), "");
  EXPECT_EQ(entries[0].text(u"x-value;lang-de"), u"Wert");
  EXPECT_EQ(entries[1].dn(), u"CN=b,DC=x");
  EXPECT_EQ(entries[1].line(), 12u);
  EXPECT_EQ(entries[1].values(u"cn"), (std::vector<std::string>{"bc", "d"}));

  const dir::DirectoryLoad empty = dir::parseDirectory("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty.directory->entries().empty());
  EXPECT_TRUE(dir::parseDirectory("\n\n# only a comment\n\n"));
}

TEST(DirectoryTest, MalformedFilesNameTheLine) {
  struct Case {
    const char* ldif;
    std::size_t line;
    const char* message;
  };
  const Case cases[] = {
      {"cn: a\n", 1, "an entry must begin with \"dn:\""},
      {"dn: CN=a,DC=x\n", 1, "entry without attributes"},
      {"dn:\ncn: a\n", 1, "entry without a distinguished name"},
      {" cn: a\ndn: CN=a,DC=x\n", 1, "continued line without a line to continue"},
      {"dn: CN=a,DC=x\ncn: a\n\n continued\n", 4, "continued line without a line to continue"},
      {"dn: CN=a,DC=x\ncn a\n", 2, "expected \"name: value\""},
      {"dn: CN=a,DC=x\nbad name: a\n", 2, "invalid attribute name \"bad name\""},
      {"dn: CN=a,DC=x\n: a\n", 2, "invalid attribute name \"\""},
      {"dn: CN=a,DC=x\n-cn: a\n", 2, "invalid attribute name \"-cn\""},
      {"dn: CN=a,DC=x\ncn:: YW=j\n", 2, "invalid base64 value of \"cn\""},
      {"dn: CN=a,DC=x\ncn:: YWJ\n", 2, "invalid base64 value of \"cn\""},
      {"dn: CN=a,DC=x\ncn:: Y!Jj\n", 2, "invalid base64 value of \"cn\""},
      {"dn:: ====\ncn: a\n", 1, "invalid base64 value of \"dn\""},
      {"dn: CN=a,DC=x\ncn:< file:///etc/passwd\n", 2, "values read from URLs are not supported"},
      {"dn: CN=a,DC=x\nchangetype: add\ncn: a\n", 2, "change records are not supported"},
      {"dn: CN=a,DC=x\ncontrol: 1.2.840.113556.1.4.805\n", 2, "change records are not supported"},
      {"version: 2\n\ndn: CN=a,DC=x\ncn: a\n", 1, "unsupported LDIF version \"2\""},
      {"dn: CN=a,DC=x\ncn: a\n\nversion: 1\n", 4, "an entry must begin with \"dn:\""},
      {"dn: CN=a,,DC=x\ncn: a\n", 1, "malformed distinguished name \"CN=a,,DC=x\""},
      {"dn: CN=a;DC=x\ncn: a\n", 1, "malformed distinguished name \"CN=a;DC=x\""},
      {"# one\n# two\ndn: CN=a,DC=x\ndescription: folded\n over\ncn a\n", 6, "expected \"name: value\""},
      {"dn: CN=a,DC=x\ncn: a\n\ndn: cn=A, dc=X\ncn: a\n", 4, "a second entry named \"cn=A, dc=X\""},
      {"dn: DC=x\nobjectClass: domain\n\n"
       "dn: CN=a,DC=x\nsAMAccountName: a\n\n"
       "dn: CN=b,DC=x\ncn: b\nsAMAccountName: A\n",
       9, "account name \"A\" used twice in domain \"X\""},
      {"dn: DC=x,DC=one\nobjectClass: domainDNS\n\n"
       "dn: DC=x,DC=two\nobjectClass: domainDNS\n",
       4, "a second domain named \"X\""},
      {"dn: O=x\nobjectClass: domain\n", 1, "domain without a NetBIOS name or \"DC=\" component"},
  };
  for (const Case& c : cases) {
    const dir::DirectoryLoad load = dir::parseDirectory(c.ldif);
    EXPECT_FALSE(load) << c.ldif;
    EXPECT_EQ(load.error, ERROR_FILE_CORRUPT) << c.ldif;
    EXPECT_EQ(load.line, c.line) << c.ldif;
    EXPECT_EQ(utf8(load.message), "directory.ldif line " + std::to_string(c.line) + ": " + c.message) << c.ldif;
  }
}

TEST(DirectoryTest, NamesCompareByTheirParts) {
  EXPECT_EQ(key(u"CN=Smith\\, John,DC=x"), key(u"cn=smith\\2C JOHN , dc = X"));
  EXPECT_EQ(key(u"CN=M\u00fcller,DC=x"), key(u"CN=M\\C3\\BCller,DC=x"));
  EXPECT_EQ(key(u"CN=a+UID=b,DC=x"), key(u"uid=B+cn=A,dc=x"));
  EXPECT_EQ(key(u"CN=a/b,DC=x"), key(u"CN=a\\/b,DC=x"));
  EXPECT_EQ(key(u"CN=a=b,DC=x"), key(u"CN=a\\=b,DC=x"));
  EXPECT_NE(key(u"CN=a\\ ,DC=x"), key(u"CN=a,DC=x"));
  EXPECT_NE(key(u"CN=\\ a,DC=x"), key(u"CN=a,DC=x"));
  EXPECT_NE(key(u"CN=a\\+b=c,DC=x"), key(u"CN=a+b=c,DC=x"));
  EXPECT_NE(key(u"CN=a\\,OU=b"), key(u"CN=a,OU=b"));
  EXPECT_EQ(key(u""), u"");

  for (std::u16string_view malformed :
       {u"CN"sv, u"=a"sv, u"CN="sv, u"CN= "sv, u"CN=a,"sv, u"CN=a,,DC=x"sv, u"CN=a+"sv, u"CN=#0401"sv, u"CN=\"a\""sv,
        u"CN=a;DC=x"sv, u"CN=a<b"sv, u"CN=a\\"sv, u"CN=a\\zz"sv, u"CN=a\\4"sv, u"-CN=a"sv, u"C N=a"sv, u"CN=a\0b"sv})
    EXPECT_FALSE(dir::Dn::parse(malformed)) << utf8(malformed);

  const dir::Dn user = *dir::Dn::parse(u"CN=Anna,OU=Staff,DC=kestrava,DC=test");
  EXPECT_TRUE(user.isWithin(*dir::Dn::parse(u"dc=KESTRAVA,dc=test")));
  EXPECT_TRUE(user.isWithin(user));
  EXPECT_TRUE(user.isWithin(dir::Dn()));
  EXPECT_FALSE(user.isWithin(*dir::Dn::parse(u"DC=test,DC=kestrava")));
  EXPECT_FALSE(dir::Dn::parse(u"DC=test")->isWithin(user));
}

TEST(DirectoryTest, BindStringsSplitIntoServerAndObject) {
  struct Case {
    const char16_t* text;
    DWORD error;
    const char16_t* server;
    const char16_t* object;  // the same name, in the key's spelling
  };
  const Case cases[] = {
      {u"LDAP://CN=a,DC=x", ERROR_SUCCESS, u"", u"cn=a,dc=x"},
      {u"ldap://dc1.kestrava.test/CN=a,DC=x", ERROR_SUCCESS, u"dc1.kestrava.test", u"cn=a,dc=x"},
      {u"LDAP://dc1:389/CN=a,DC=x", ERROR_SUCCESS, u"dc1:389", u"cn=a,dc=x"},
      {u"LDAP://CN=R&D/Lab,DC=x", ERROR_SUCCESS, u"", u"cn=r&d/lab,dc=x"},
      {u"LDAP://CN=a\\/b,DC=x", ERROR_SUCCESS, u"", u"cn=a/b,dc=x"},
      {u"LDAP://dc1", ERROR_SUCCESS, u"dc1", u""},
      {u"LDAP://dc1/", ERROR_SUCCESS, u"dc1", u""},
      {u"LDAP://", ERROR_BAD_PATHNAME, u"", u""},
      {u"LDAP:///CN=a,DC=x", ERROR_BAD_PATHNAME, u"", u""},
      {u"LDAP://CN=a,,DC=x", ERROR_DS_INVALID_DN_SYNTAX, u"", u""},
      {u"LDAP://dc1/CN=a,", ERROR_DS_INVALID_DN_SYNTAX, u"", u""},
      {u"GC://CN=a,DC=x", ERROR_BAD_PATHNAME, u"", u""},
      {u"CN=a,DC=x", ERROR_BAD_PATHNAME, u"", u""},
      {u"", ERROR_BAD_PATHNAME, u"", u""},
  };
  for (const Case& c : cases) {
    const dir::AdsPathResult r = dir::parseAdsPath(c.text);
    EXPECT_EQ(r.error, c.error) << utf8(c.text);
    if (r.error != ERROR_SUCCESS) continue;
    EXPECT_EQ(r.path.provider, dir::AdsPath::Provider::Ldap);
    EXPECT_EQ(r.path.server, c.server) << utf8(c.text);
    EXPECT_EQ(r.path.object.key(), c.object) << utf8(c.text);
  }
}

TEST(DirectoryTest, WinNTBindStringsSplitIntoNames) {
  const dir::AdsPathResult user = dir::parseAdsPath(u"winnt://KESTRAVA/anna,user");
  ASSERT_TRUE(user);
  EXPECT_EQ(user.path.provider, dir::AdsPath::Provider::WinNT);
  EXPECT_EQ(user.path.names, (std::vector<std::u16string>{u"KESTRAVA", u"anna"}));
  EXPECT_EQ(user.path.className, u"user");

  const dir::AdsPathResult local = dir::parseAdsPath(u"WinNT://WORKGROUP/PC1\\Admin");
  ASSERT_TRUE(local);
  EXPECT_EQ(local.path.names, (std::vector<std::u16string>{u"WORKGROUP", u"PC1", u"Admin"}));
  EXPECT_EQ(local.path.className, u"");

  // A class ends its own component.
  const dir::AdsPathResult member = dir::parseAdsPath(u"WinNT://WS01,computer/Administrators");
  ASSERT_TRUE(member);
  EXPECT_EQ(member.path.names, (std::vector<std::u16string>{u"WS01", u"Administrators"}));
  EXPECT_EQ(member.path.classes, (std::vector<std::u16string>{u"computer", u""}));
  EXPECT_EQ(member.path.className, u"");

  for (const char16_t* bad : {u"WinNT://", u"WinNT://a//b", u"WinNT://a/", u"WinNT:///a", u"WinNT://a,", u"WinNT://,user",
                              u"WinNT://a,user,group", u"WinNT://a,/b", u"LDAP//x", u"WinNT:/a"})
    EXPECT_EQ(dir::parseAdsPath(bad).error, ERROR_BAD_PATHNAME) << utf8(bad);
}

class NetworkDirectoryTest : public kes::testing::DirectoryRootTest {};

TEST_F(NetworkDirectoryTest, ReadsTheFileAgainOnlyWhenItChanges) {
  const dir::DirectoryLoad first = dir::networkDirectory();
  ASSERT_TRUE(first) << utf8(first.message);
  EXPECT_EQ(first.directory->entries().size(), 79u);
  EXPECT_EQ(dir::networkDirectory().directory, first.directory);

  writeDirectory("dn: CN=Only,DC=x\ncn: Only\n");
  const dir::DirectoryLoad second = dir::networkDirectory();
  ASSERT_TRUE(second);
  ASSERT_EQ(second.directory->entries().size(), 1u);
  EXPECT_EQ(first.directory->entries().size(), 79u);  // a snapshot held by a caller stays whole

  writeDirectory("dn: CN=Only,DC=x\ncn: Only\n\ndn: CN=Broken,DC=x\n");
  const dir::DirectoryLoad broken = dir::networkDirectory();
  EXPECT_FALSE(broken);
  EXPECT_EQ(broken.error, ERROR_FILE_CORRUPT);
  EXPECT_EQ(broken.line, 4u);
  EXPECT_EQ(dir::networkDirectory().line, 4u);

  std::filesystem::copy_file(kes::testing::directoryFixture(), root_ / "directory.ldif",
                             std::filesystem::copy_options::overwrite_existing);
  const dir::DirectoryLoad mended = dir::networkDirectory();
  ASSERT_TRUE(mended) << utf8(mended.message);
  EXPECT_EQ(mended.directory->entries().size(), 79u);
}

TEST_F(NetworkDirectoryTest, ASeededRootHasAnEmptyDirectory) {
  std::filesystem::remove(root_ / "directory.ldif");
  const dir::DirectoryLoad load = dir::networkDirectory();
  ASSERT_TRUE(load) << utf8(load.message);
  EXPECT_TRUE(load.directory->entries().empty());
  EXPECT_TRUE(load.directory->domains().empty());
}
