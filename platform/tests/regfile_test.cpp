#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <optional>

#include "platform/accounts/accounts.h"
#include "platform/accounts/token.h"
#include "platform/fs/root.h"
#include "platform/registry/registry.h"
#include "platform/testing/temp_root.h"
#include "platform/text/utf.h"

using namespace kes::registry;
using kes::testing::ScopedEnv;

namespace {

constexpr char16_t kFixture[] = uR"(Windows Registry Editor Version 5.00

; written by hand
[HKEY_LOCAL_MACHINE\SOFTWARE\Fixture]
@="default text"
"Name"="quote \" and backslash \\ here"
"Count"=dword:0000000a
"Blob"=hex:00,01,\
  FE,ff
"Path"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,00,\
  25,00,00,00
"List"=hex(7):61,00,00,00,62,00,00,00,00,00
"Big"=hex(b):08,07,06,05,04,03,02,01
"Gone"="x"
"Gone"=-

[HKEY_LOCAL_MACHINE\SOFTWARE\Fixture\Sub Key]
"Empty"=""

[HKLM\SOFTWARE\Fixture\Removed]
"x"=dword:1

[-HKEY_LOCAL_MACHINE\SOFTWARE\Fixture\Removed]

[HKEY_CURRENT_USER\Software\Fixture]
"User"="alice's"
)";

std::u16string crlf(std::u16string_view text) {
  std::u16string out;
  for (char16_t c : text) {
    if (c == u'\n') out += u'\r';
    out += c;
  }
  return out;
}

class RegFileTest : public kes::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    ASSERT_EQ(Registry::open(reg_), ERROR_SUCCESS);
  }

  std::u16string exportOf(const Registry& reg, std::u16string_view path) {
    Key k;
    std::u16string text;
    EXPECT_EQ(reg.openKey(Hive::LocalMachine, path, KEY_READ, k), ERROR_SUCCESS);
    EXPECT_EQ(exportRegText(k, text), ERROR_SUCCESS);
    return text;
  }

  ScopedEnv computer_{"KESTRAVA_COMPUTERNAME", "TESTHOST"};
  ScopedEnv user_{"KESTRAVA_USER", "alice"};
  Registry reg_;
};

// Bob is no administrator: his own hive he may change, the computer's keys he may not. His SID is sid_.
class RegFileAsBobTest : public RegFileTest {
 protected:
  void SetUp() override {
    using namespace kes::accounts;
    RegFileTest::SetUp();
    kes::machine::Machine self;
    NewUser bob;
    bob.name = u"bob";
    TokenPtr token;
    ASSERT_EQ(kes::machine::Machine::open(u"", self), ERROR_SUCCESS);
    ASSERT_EQ(LocalAccounts(self).addUser(bob, &sid_), ERROR_SUCCESS);
    ASSERT_EQ(makeToken(self, sid_, LOGON32_LOGON_INTERACTIVE, 1, token), ERROR_SUCCESS);
    asBob_.emplace(token);
  }
  void TearDown() override {
    asBob_.reset();
    RegFileTest::TearDown();
  }

  kes::accounts::Sid sid_;
  std::optional<kes::accounts::ScopedImpersonation> asBob_;
};

}  // namespace

TEST_F(RegFileTest, FixtureSeedsEveryType) {
  RegFileError error;
  ASSERT_EQ(reg_.importRegText(kFixture, &error), ERROR_SUCCESS) << error.message;
  Key k;
  ASSERT_EQ(reg_.openKey(Hive::LocalMachine, u"Software\\Fixture", KEY_READ, k), ERROR_SUCCESS);
  EXPECT_EQ(k.readString(u""), u"default text");
  EXPECT_EQ(k.readString(u"Name"), u"quote \" and backslash \\ here");
  EXPECT_EQ(k.readDword(u"Count", 0), 10u);
  std::vector<BYTE> bin;
  EXPECT_EQ(k.getBinary(u"Blob", bin), ERROR_SUCCESS);
  EXPECT_EQ(bin, (std::vector<BYTE>{0, 1, 0xFE, 0xFF}));
  Value v;
  EXPECT_EQ(k.queryValue(u"Path", v), ERROR_SUCCESS);
  EXPECT_EQ(v, Value::expandString(u"%SystemRoot%"));
  std::vector<std::u16string> list;
  EXPECT_EQ(k.getMultiString(u"List", list), ERROR_SUCCESS);
  EXPECT_EQ(list, (std::vector<std::u16string>{u"a", u"b"}));
  ULONGLONG q = 0;
  EXPECT_EQ(k.getQword(u"Big", q), ERROR_SUCCESS);
  EXPECT_EQ(q, 0x0102030405060708ULL);
  EXPECT_EQ(k.queryValue(u"Gone", v), ERROR_FILE_NOT_FOUND);

  Key sub;
  std::u16string empty = u"not yet read";
  EXPECT_EQ(k.openKey(u"sub key", KEY_READ, sub), ERROR_SUCCESS);
  EXPECT_EQ(sub.getString(u"Empty", empty), ERROR_SUCCESS);
  EXPECT_EQ(empty, u"");
  EXPECT_EQ(k.openKey(u"Removed", KEY_READ, sub), ERROR_FILE_NOT_FOUND);
  // HKEY_CURRENT_USER is the hive of the account this process runs as, named by its SID.
  const auto self = kes::accounts::currentToken();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->name(), u"alice");
  ASSERT_EQ(reg_.openKey(Hive::Users, self->user().text() + u"\\Software\\Fixture", KEY_READ, sub), ERROR_SUCCESS);
  EXPECT_EQ(sub.readString(u"User"), u"alice's");
}

TEST_F(RegFileTest, ExportReimportsToTheSameText) {
  ASSERT_EQ(reg_.importRegText(kFixture), ERROR_SUCCESS);
  const std::u16string text = exportOf(reg_, u"Software\\Fixture");
  EXPECT_TRUE(text.starts_with(crlf(uR"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Fixture]
@="default text"
"Name"="quote \" and backslash \\ here"
"Count"=dword:0000000a
"Blob"=hex:00,01,fe,ff
)"))) << kes::text::toUtf8(text);
  EXPECT_NE(text.find(crlf(uR"(
[HKEY_LOCAL_MACHINE\SOFTWARE\Fixture\Sub Key]
"Empty"=""
)")), std::u16string::npos);

  kes::fs::machineRoot(u"PC2");
  Registry other;
  ASSERT_EQ(Registry::open(other, u"PC2"), ERROR_SUCCESS);
  RegFileError error;
  ASSERT_EQ(other.importRegText(text, &error), ERROR_SUCCESS) << error.message;
  EXPECT_EQ(exportOf(other, u"SOFTWARE\\FIXTURE"), text);
}

TEST_F(RegFileTest, ExportedFilesReimportInEitherEncoding) {
  ASSERT_EQ(reg_.importRegText(kFixture), ERROR_SUCCESS);
  Key k;
  ASSERT_EQ(reg_.openKey(Hive::LocalMachine, u"Software\\Fixture", KEY_READ, k), ERROR_SUCCESS);
  const std::u16string text = exportOf(reg_, u"Software\\Fixture");
  for (auto encoding : {RegFileEncoding::Utf16, RegFileEncoding::Utf8}) {
    const auto file = root_ / "export.reg";
    ASSERT_EQ(exportRegFile(k, file, encoding), ERROR_SUCCESS);
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.starts_with("\xFF\xFE"), encoding == RegFileEncoding::Utf16);

    ASSERT_EQ(reg_.openKey(Hive::LocalMachine, u"Software", KEY_ALL_ACCESS, k), ERROR_SUCCESS);
    ASSERT_EQ(k.deleteTree(u"Fixture"), ERROR_SUCCESS);
    RegFileError error;
    ASSERT_EQ(reg_.importRegFile(file, &error), ERROR_SUCCESS) << error.message;
    EXPECT_EQ(exportOf(reg_, u"Software\\Fixture"), text);
    ASSERT_EQ(reg_.openKey(Hive::LocalMachine, u"Software\\Fixture", KEY_READ, k), ERROR_SUCCESS);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_), std::filesystem::directory_iterator()), 4)
      << "no temporary file is left behind";

  RegFileError error;
  EXPECT_EQ(reg_.importRegFile(root_ / "missing.reg", &error), ERROR_FILE_NOT_FOUND);
  EXPECT_NE(error.message.find("missing.reg"), std::string::npos);
  const auto folder = root_ / "folder.reg";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(reg_.importRegFile(folder, &error), ERROR_ACCESS_DENIED);
  EXPECT_NE(error.message.find("folder.reg"), std::string::npos);
  std::filesystem::remove(folder);
}

// Names may hold half a surrogate pair, which only UTF-16 can write: a UTF-8 file would name other keys.
TEST_F(RegFileTest, NamesWithHalfASurrogatePairAreExportedOnlyAsUtf16) {
  const std::u16string lone{u'k', 0xD800};
  Key k, sub;
  ASSERT_EQ(reg_.createKey(Hive::LocalMachine, u"Software\\Lone", KEY_ALL_ACCESS, k), ERROR_SUCCESS);
  ASSERT_EQ(k.createKey(lone, KEY_ALL_ACCESS, sub), ERROR_SUCCESS);
  ASSERT_EQ(sub.setString(std::u16string{u'v', 0xDC00}, u"x"), ERROR_SUCCESS);
  const std::u16string text = exportOf(reg_, u"Software\\Lone");
  ASSERT_NE(text.find(u"\\Lone\\" + lone + u"]"), std::u16string::npos);
  const auto file = root_ / "lone.reg";
  EXPECT_EQ(exportRegFile(k, file, RegFileEncoding::Utf8), ERROR_INVALID_DATA);
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_EQ(exportRegFile(k, file, RegFileEncoding::Utf16), ERROR_SUCCESS);
  ASSERT_EQ(k.deleteTree({}), ERROR_SUCCESS);
  RegFileError error;
  ASSERT_EQ(reg_.importRegFile(file, &error), ERROR_SUCCESS) << error.message;
  EXPECT_EQ(exportOf(reg_, u"Software\\Lone"), text);
  std::filesystem::remove(file);
}

// The file is written beside its place under a name no one can guess: a link planted at a name that could
// be guessed leads the text nowhere, and nothing is left beside the file.
TEST_F(RegFileTest, AnExportNeitherFollowsALinkBesideItNorLeavesAPart) {
  ASSERT_EQ(reg_.importRegText(kFixture), ERROR_SUCCESS);
  Key k;
  ASSERT_EQ(reg_.openKey(Hive::LocalMachine, u"Software\\Fixture", KEY_READ, k), ERROR_SUCCESS);
  const auto folder = root_ / "exports";
  const auto victim = root_ / "victim.txt";
  std::filesystem::create_directory(folder);
  std::ofstream(victim) << "kept";
  const auto file = folder / "export.reg";
  std::filesystem::create_symlink(victim, folder / ("export.reg.tmp-" + std::to_string(::getpid())));
  ASSERT_EQ(exportRegFile(k, file, RegFileEncoding::Utf8), ERROR_SUCCESS);
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "kept");
  EXPECT_FALSE(std::filesystem::is_symlink(file));
  RegFileError error;
  ASSERT_EQ(reg_.importRegFile(file, &error), ERROR_SUCCESS) << error.message;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 2);

  EXPECT_EQ(exportRegFile(k, root_ / "missing" / "export.reg", RegFileEncoding::Utf8), ERROR_PATH_NOT_FOUND);
}

TEST_F(RegFileTest, MalformedTextChangesNothingAndNamesTheLine) {
  Key marker;
  ASSERT_EQ(reg_.createKey(Hive::LocalMachine, u"Software\\Marker", KEY_ALL_ACCESS, marker), ERROR_SUCCESS);
  marker.setDword(u"kept", 1);
  // Deletes the marker, writes a value, then meets the bad line on line 6.
  const std::u16string prefix = crlf(uR"(Windows Registry Editor Version 5.00

[-HKEY_LOCAL_MACHINE\Software\Marker]
[HKEY_LOCAL_MACHINE\Software\Partial]
"ok"=dword:00000001
)");
  struct Case {
    std::u16string text;
    int line;
  } cases[] = {
      {u"", 1},
      {u"REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Partial]\r\n", 1},
      {u"\r\n\r\nWindows Registry Editor Version 4.00\r\n", 3},
      {u"Windows Registry Editor Version 5.00\r\n\"a\"=dword:1\r\n", 2},
      {prefix + u"\"a\"=\"unterminated", 6},
      {prefix + u"\"a\"=\"bad \\q escape\"", 6},
      {prefix + u"\"C:\\path\"=\"x\"", 6},
      {prefix + u"\"a\" \"b\"", 6},
      {prefix + u"\"a", 6},
      {prefix + u"@", 6},
      {prefix + u"\"a\"=dword:123456789", 6},
      {prefix + u"\"a\"=dword:", 6},
      {prefix + u"\"a\"=dword:xyz", 6},
      {prefix + u"\"a\"=hex:01,zz", 6},
      {prefix + u"\"a\"=hex:123", 6},
      {prefix + u"\"a\"=hex:01,,02", 6},
      {prefix + u"\"a\"=hex(4):01,02", 6},
      {prefix + u"\"a\"=hex(b):01", 6},
      {prefix + u"\"a\"=hex(zz):01", 6},
      {prefix + u"\"a\"=hex(123456789):01", 6},
      {prefix + u"\"a\"=hex(4:01", 6},
      {prefix + u"\"a\"=hex;01", 6},
      {prefix + u"\"a\"=hex:01,\\", 6},
      {prefix + u"\"a\"=hex:01,\\\r\n  zz", 6},
      {prefix + u"\"a\"=text", 6},
      {prefix + u"\"a\"=\"x\" y", 6},
      {prefix + u"hello", 6},
      {prefix + u"[HKEY_NOWHERE\\X]", 6},
      {prefix + u"[HKEY_LOCAL_MACHINE\\X", 6},
      {prefix + u"[HKEY_LOCAL_MACHINE\\A\\\\B]", 6},
      {prefix + u"[HKEY_LOCAL_MACHINE\\]", 6},
      {prefix + u"[HKEY_LOCAL_MACHINE\\" + std::u16string(256, u'k') + u"]", 6},
      {prefix + u"[-HKEY_LOCAL_MACHINE]", 6},
      {prefix + u"[]", 6},
      {prefix + u"[-HKEY_LOCAL_MACHINE\\Software\\X]\r\n\"a\"=dword:1", 7},
  };
  for (const auto& c : cases) {
    RegFileError error;
    EXPECT_EQ(reg_.importRegText(c.text, &error), ERROR_BAD_FORMAT) << kes::text::toUtf8(c.text);
    EXPECT_EQ(error.line, c.line) << kes::text::toUtf8(c.text);
    EXPECT_TRUE(error.message.starts_with("line " + std::to_string(c.line) + ": ")) << error.message;
  }
  Key k;
  EXPECT_EQ(reg_.openKey(Hive::LocalMachine, u"Software\\Partial", KEY_READ, k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(marker.readDword(u"kept", 0), 1u);
  EXPECT_EQ(reg_.importRegText(prefix), ERROR_SUCCESS);  // the prefix alone is well-formed
  EXPECT_EQ(marker.readDword(u"kept", 0), 0u);
}

TEST_F(RegFileAsBobTest, ARefusedSectionLeavesTheEarlierOnesUnapplied) {
  RegFileError error;
  EXPECT_EQ(reg_.importRegText(crlf(uR"(Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\First]
"a"=dword:1

[HKEY_LOCAL_MACHINE\Software\Second]
)"),
                               &error),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(error.line, 6);
  Key k;
  EXPECT_EQ(reg_.openKey(Hive::CurrentUser, u"Software\\First", KEY_READ, k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(reg_.importRegText(crlf(uR"(Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\First]
"a"=dword:1
)")),
            ERROR_SUCCESS);
  ASSERT_EQ(reg_.openKey(Hive::Users, sid_.text() + u"\\Software\\First", KEY_READ, k), ERROR_SUCCESS);
  EXPECT_EQ(k.readDword(u"a", 0), 1u);
}

// A user's hive goes only with the user, as RegDeleteKey refuses it too: an import deleting one, the
// importer's own included, is refused whole and the hive keeps its keys.
TEST_F(RegFileAsBobTest, AnImportDeletesNoHive) {
  Key kept;
  ASSERT_EQ(reg_.createKey(Hive::CurrentUser, u"Software\\Kept", KEY_ALL_ACCESS, kept), ERROR_SUCCESS);
  ASSERT_EQ(reg_.createKey(Hive::Users, sid_.text() + u"_Classes\\Kept", KEY_ALL_ACCESS, kept), ERROR_SUCCESS);

  const struct {
    std::u16string hive, keptPath;
  } cases[] = {{sid_.text(), u"Software\\Kept"}, {sid_.text() + u"_Classes", u"Kept"}};
  for (const auto& [hive, keptPath] : cases) {
    SCOPED_TRACE(kes::text::toUtf8(hive));
    RegFileError error;
    EXPECT_EQ(reg_.importRegText(crlf(u"Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\New]\n\n"
                                      u"[-HKEY_USERS\\" + hive + u"]\n"),
                                 &error),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(error.line, 5);
    Key k;
    EXPECT_EQ(reg_.openKey(Hive::Users, hive + u"\\" + keptPath, KEY_READ, k), ERROR_SUCCESS);
    EXPECT_EQ(reg_.openKey(Hive::CurrentUser, u"Software\\New", KEY_READ, k), ERROR_FILE_NOT_FOUND);
  }
}

TEST_F(RegFileTest, FileBytesDecodeByTheirMark) {
  struct Case {
    std::string bytes;
    DWORD error;
    std::u16string text;
  } cases[] = {
      {std::string("\xFF\xFE" "A\0B\0", 6), ERROR_SUCCESS, u"AB"},
      {std::string("\xFE\xFF\0A\0B", 6), ERROR_SUCCESS, u"AB"},
      {"\xEF\xBB\xBF" "AB", ERROR_SUCCESS, u"AB"},
      {std::string("A\0B\0", 4), ERROR_SUCCESS, u"AB"},
      {"Gr\xC3\xBC\xC3\x9F", ERROR_SUCCESS, u"Grüß"},
      {"", ERROR_SUCCESS, u""},
      {"\xFF\xFE" "A", ERROR_INVALID_DATA, u""},
      {"Gr\xFC\xDF", ERROR_INVALID_DATA, u""},  // Latin-1 is refused, not guessed
  };
  for (const auto& c : cases) {
    std::u16string text;
    RegFileError error;
    EXPECT_EQ(decodeRegFile(c.bytes, text, &error), c.error) << c.bytes;
    if (c.error == ERROR_SUCCESS) {
      EXPECT_EQ(text, c.text) << c.bytes;
    } else {
      EXPECT_FALSE(error.message.empty());
    }
  }
}

TEST_F(RegFileTest, WriterKeepsEveryImageExact) {
  std::vector<BYTE> longBlob(200);
  for (std::size_t i = 0; i < longBlob.size(); ++i) longBlob[i] = static_cast<BYTE>(i);
  const std::u16string lone(1, char16_t(0xD800));
  const std::vector<RegSection> sections = {
      {0, false, Hive::LocalMachine, u"A\\B]C", {
           {0, u"", false, Value::string(u"default")},
           {0, u"line\nbreak", false, Value::string(u"x")},  // refused below
       }},
  };
  std::u16string text;
  EXPECT_EQ(formatRegText(sections, text), ERROR_INVALID_DATA);
  EXPECT_EQ(formatRegText(std::vector<RegSection>{{0, false, Hive::Users, u"a\rb", {}}}, text), ERROR_INVALID_DATA);

  const std::vector<RegSection> exact = {
      {0, false, Hive::LocalMachine, u"A\\B]C", {
           {0, u"", false, Value::string(u"default")},
           {0, u"Quote\"Back\\slash", false, Value::string(u"multi\r\nline")},
           {0, u"Unterminated", false, Value::binary(std::vector<BYTE>{'h', 0, 'i', 0}, REG_SZ)},
           {0, u"Lone", false, Value::string(lone)},
           {0, u"Nul", false, Value::string(std::u16string(u"a\0b", 3))},
           {0, u"Long", false, Value::binary(longBlob)},
           {0, u"Type", false, Value::binary(std::vector<BYTE>{1}, 0x12345)},
           {0, u"None", false, Value::binary({}, REG_NONE)},
           {0, u"Deleted", true, {}},
       }},
      {0, true, Hive::CurrentConfig, u"Gone", {}},
      {0, false, Hive::ClassesRoot, u"", {}},
  };
  ASSERT_EQ(formatRegText(exact, text), ERROR_SUCCESS);
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find(u"\r\n", start);
    EXPECT_LE(end - start, 80u) << kes::text::toUtf8(text.substr(start, end - start));
    start = end + 2;
  }
  EXPECT_NE(text.find(u"\"Type\"=hex(12345):01\r\n"), std::u16string::npos);
  EXPECT_NE(text.find(u"[-HKEY_CURRENT_CONFIG\\Gone]\r\n"), std::u16string::npos);
  std::vector<RegSection> back;
  RegFileError error;
  ASSERT_EQ(parseRegText(text, back, &error), ERROR_SUCCESS) << error.message;
  EXPECT_EQ(back, exact);
}
