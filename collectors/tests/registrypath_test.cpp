// The registry-by-path collector over the fixture network: paths parsed with the current user mapped to
// the session user's hive, keys listed against golden files, keys and values written and deleted, and
// .reg files imported with their current-user keys in the session user's hive.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "collectors/registrypath.h"
#include "collectors/tests/collector_test.h"
#include "platform/accounts/token.h"
#include "platform/registry/regfile.h"
#include "platform/sessions/sessions.h"
#include "platform/text/utf.h"
#include "records/recordprinter.h"

using namespace kes::collectors;
using kes::machine::Machine;
using kes::registry::Hive;
using Services::KCoS::Operator::PrintRecordList;

namespace {

constexpr std::u16string_view kPatSid = u"S-1-5-21-1004336348-1177238915-682003330-1000";

class RegistryPathTest : public kes::testing::CollectorTest {
 protected:
  void WriteFile(const Machine& computer, const char* name, const std::string& bytes) {
    std::ofstream(computer.folder() / "drive_c" / name, std::ios::binary) << bytes;
  }
  std::string ReadFile(const Machine& computer, const char* name) {
    std::ifstream in(computer.folder() / "drive_c" / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void LogOffEverybody(const Machine& computer) {
    kes::sessions::Sessions sessions;
    ASSERT_EQ(kes::sessions::Sessions::open(computer.name(), sessions), 0u);
    ASSERT_EQ(sessions.endAll(), 0u);
  }
};

TEST_F(RegistryPathTest, ParsesFullRootNamesOnly) {
  const Machine pc = Open(u"PC01");
  const struct {
    const char16_t* path;
    DWORD rc;
    Hive hive;
    std::u16string subKey;
  } cases[] = {
      {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kes", 0, Hive::LocalMachine, u"SOFTWARE\\Kes"},
      {u"hkey_local_machine\\Software\\MixedCase", 0, Hive::LocalMachine, u"Software\\MixedCase"},
      {u"HKEY_USERS", 0, Hive::Users, u""},
      {u"HKEY_CLASSES_ROOT\\.txt", 0, Hive::ClassesRoot, u".txt"},
      {u"HKEY_CURRENT_CONFIG\\System", 0, Hive::CurrentConfig, u"System"},
      {u"HKEY_CURRENT_USER\\Environment", 0, Hive::Users, std::u16string(kPatSid) + u"\\Environment"},
      {u"HKEY_CURRENT_USER", 0, Hive::Users, std::u16string(kPatSid)},
      {u"HKLM\\SOFTWARE", ERROR_BADKEY, Hive::LocalMachine, u""},
      {u"HKEY_USERSX\\A", ERROR_BADKEY, Hive::LocalMachine, u""},
      {u"", ERROR_BADKEY, Hive::LocalMachine, u""},
  };
  for (const auto& c : cases) {
    Hive hive = Hive::LocalMachine;
    std::u16string subKey;
    const std::string label = kes::text::toUtf8(c.path);
    ASSERT_EQ(ParseRegistryPath(pc, c.path, hive, subKey), c.rc) << label;
    EXPECT_EQ(hive, c.hive) << label;
    EXPECT_EQ(subKey, c.subKey) << label;
  }
  LogOffEverybody(pc);
  Hive hive;
  std::u16string subKey;
  EXPECT_EQ(ParseRegistryPath(pc, u"HKEY_CURRENT_USER\\Environment", hive, subKey), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryPathTest, ListsKeysOfEachComputer) {
  for (const char* host : {"PC01", "SRV01"}) {
    const Machine computer = Open(kes::text::toUtf16(host));
    ASSERT_EQ(RegSetValueByPath(computer, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", {},
                                REG_SZ, kes::registry::Value::string(u"version key").data),
              0u);
    CoreObjects::ODataObjectList list;
    ASSERT_EQ(ListRegistryKey(computer, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", list), 0u);
    std::string listing = PrintRecordList(list);
    ASSERT_EQ(ListRegistryKey(computer, u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager", list), 0u);
    listing += "no default\n" + PrintRecordList(list);
    EXPECT_EQ(listing, kes::testing::CollectorGolden(std::string("registry_") + host + ".txt")) << host;
  }
}

TEST_F(RegistryPathTest, WritesReadsAndDeletesByPath) {
  const Machine pc = Open(u"PC01");
  const BYTE big[] = {0x00, 0x00, 0x01, 0x02};
  ASSERT_EQ(RegSetValueByPath(pc, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B", u"Order", REG_DWORD_BIG_ENDIAN, big), 0u);
  ASSERT_EQ(RegSetValueByPath(pc, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B", u"Home",
                              REG_EXPAND_SZ, kes::registry::Value::expandString(u"%SystemDrive%\\Kes").data),
            0u);
  std::u16string text;
  ASSERT_EQ(RegReadValueTextByPath(pc, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B", u"Order", text), 0u);
  EXPECT_EQ(text, u"258");
  ASSERT_EQ(RegReadValueTextByPath(pc, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B", u"Home", text), 0u);
  EXPECT_EQ(text, u"C:\\Kes");
  DWORD number = 0;
  ASSERT_EQ(RegReadDwordByPath(pc, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B", u"Order", number), 0u);
  EXPECT_EQ(number, 0x02010000u);

  ASSERT_EQ(RegCreateKeyByPath(pc, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B\\C"), 0u);
  EXPECT_EQ(RegDeleteKeyByPath(pc, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B", true), ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(RegReadDwordByPath(pc, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B", u"Order", number), 0u);
  EXPECT_EQ(RegDeleteKeyByPath(pc, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B\\C", true), 0u);
  EXPECT_EQ(RegDeleteValueByPath(pc, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B", u"Home"), 0u);
  EXPECT_EQ(RegDeleteValueByPath(pc, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B", u"Home"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyByPath(pc, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B", true), ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(RegDeleteKeyByPath(pc, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B", false), 0u);
  EXPECT_EQ(RegReadDwordByPath(pc, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B", u"Order", number), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCreateKeyByPath(pc, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\A"), 0u);
  EXPECT_EQ(RegDeleteKeyByPath(pc, u"HKEY_LOCAL_MACHINE", false), ERROR_INVALID_PARAMETER);
}

// A path with an empty name (a doubled or trailing backslash) names no key, nor does a bare root: deleting by
// it would empty the key before it, or the whole hive; HKEY_CURRENT_USER alone is the session user's hive.
TEST_F(RegistryPathTest, AKeyPathWithAnEmptyNameDeletesNothing) {
  const Machine pc = Open(u"PC01");
  const std::u16string kept[] = {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B", u"HKEY_CURRENT_USER\\Software\\A"};
  for (const std::u16string& key : kept)
    ASSERT_EQ(RegSetValueByPath(pc, key, u"Kept", REG_SZ, kes::registry::Value::string(u"kept").data), 0u);
  const struct {
    std::u16string path;
    DWORD rc;
  } cases[] = {
      {u"HKEY_LOCAL_MACHINE\\\\", ERROR_INVALID_PARAMETER},
      {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\", ERROR_INVALID_PARAMETER},
      {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\\\A", ERROR_INVALID_PARAMETER},
      {u"HKEY_LOCAL_MACHINE\\\\SOFTWARE", ERROR_INVALID_PARAMETER},
      {u"HKEY_CURRENT_USER", ERROR_INVALID_PARAMETER},
      {u"HKEY_CURRENT_USER\\", ERROR_INVALID_PARAMETER},
      {u"hkey_current_user", ERROR_INVALID_PARAMETER},
      {u"Hkey_Current_User\\\\", ERROR_INVALID_PARAMETER},
      {u"HKEY_CURRENT_USER\\\\Software", ERROR_INVALID_PARAMETER},
      {u"HKEY_CURRENT_USER\\Software\\", ERROR_INVALID_PARAMETER},
      // Named in full, a user's hive is still a hive.
      {u"HKEY_USERS\\" + std::u16string(kPatSid), ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RegDeleteKeyByPath(pc, c.path, false), c.rc) << kes::text::toUtf8(c.path);
  for (const auto& c : cases)
    EXPECT_NE(RegDeleteKeyByPath(pc, c.path, true), 0u) << kes::text::toUtf8(c.path);
  for (const std::u16string& key : kept) {
    std::u16string text;
    EXPECT_EQ(RegReadValueTextByPath(pc, key, u"Kept", text), 0u) << kes::text::toUtf8(key);
    EXPECT_EQ(text, u"kept");
  }
}

TEST_F(RegistryPathTest, TheCallersIdentityStaysAfterResolvingTheCurrentUser) {
  using namespace kes::accounts;
  const Machine pc = Open(u"PC01");
  TokenPtr pat, helpdesk;
  ASSERT_EQ(logonUser(pc, u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, pat, kes::accounts::LogonOrigin::Local),
            0u);
  ASSERT_EQ(logonUser(pc, u"helpdesk", u".", u"Help#2012", LOGON32_LOGON_INTERACTIVE, helpdesk,
                      kes::accounts::LogonOrigin::Local),
            0u);
  const auto one = kes::registry::Value::string(u"1").data;
  {
    ScopedImpersonation asPat(pat);
    EXPECT_EQ(RegSetValueByPath(pc, u"HKEY_CURRENT_USER\\Environment", u"X", REG_SZ, one), 0u);
    EXPECT_EQ(threadToken(), pat);
  }
  // With helpdesk on the console, pat's current-user path leads to a hive pat may not write.
  LogOffEverybody(pc);
  kes::sessions::Sessions sessions;
  ASSERT_EQ(kes::sessions::Sessions::open(u"PC01", sessions), 0u);
  kes::sessions::LogonRequest request;
  request.token = helpdesk;
  DWORD id = 0;
  ASSERT_EQ(sessions.logon(request, id), 0u);
  ScopedImpersonation asPat(pat);
  EXPECT_EQ(RegSetValueByPath(pc, u"HKEY_CURRENT_USER\\Environment", u"X", REG_SZ, one), ERROR_ACCESS_DENIED);
  EXPECT_EQ(threadToken(), pat);
  EXPECT_EQ(RegCreateKeyByPath(pc, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Pat"), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryPathTest, ImportsCurrentUserKeysIntoTheSessionUsersHive) {
  const Machine pc = Open(u"PC01");
  const std::string file = kes::registry::encodeRegFile(
      u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Kes]\r\n\"Mode\"=\"quiet\"\r\n\r\n"
      u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kes]\r\n\"Level\"=dword:00000003\r\n",
      kes::registry::RegFileEncoding::Utf8);
  WriteFile(pc, "import.reg", file);
  ASSERT_EQ(ImportRegistryFile(pc, u"%SystemDrive%\\import.reg"), 0u);
  std::u16string text;
  ASSERT_EQ(RegReadValueTextByPath(pc, u"HKEY_USERS\\" + std::u16string(kPatSid) + u"\\Software\\Kes", u"Mode", text), 0u);
  EXPECT_EQ(text, u"quiet");
  ASSERT_EQ(RegReadValueTextByPath(pc, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kes", u"Level", text), 0u);
  EXPECT_EQ(text, u"3");
  std::u16string rewritten;
  ASSERT_EQ(kes::registry::decodeRegFile(ReadFile(pc, "import.reg"), rewritten), 0u);
  EXPECT_NE(rewritten.find(u"[HKEY_USERS\\" + std::u16string(kPatSid) + u"\\Software\\Kes]"), std::u16string::npos);
  EXPECT_EQ(ReadFile(pc, "import.reg").substr(0, 2), "\xFF\xFE");

  EXPECT_EQ(ImportRegistryFile(pc, u"C:\\missing.reg"), ERROR_FILE_NOT_FOUND);
  WriteFile(pc, "broken.reg", "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kes]\r\n\"Level\"=dword:zz\r\n");
  EXPECT_NE(ImportRegistryFile(pc, u"C:\\broken.reg"), 0u);
  ASSERT_EQ(RegReadValueTextByPath(pc, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kes", u"Level", text), 0u);
  EXPECT_EQ(text, u"3");
}

TEST_F(RegistryPathTest, NobodyLoggedOnLeavesAFileWithTheCurrentUserUntouched) {
  const Machine pc = Open(u"PC01");
  LogOffEverybody(pc);
  const std::string file = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Kes]\r\n";
  WriteFile(pc, "user.reg", file);
  EXPECT_EQ(MapCurrentUserInRegFile(pc, u"C:\\user.reg"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ReadFile(pc, "user.reg"), file);
}

TEST_F(RegistryPathTest, TheRewriteLeavesAFileOfTheSameNamePlusTmpAlone) {
  const Machine pc = Open(u"PC01");
  WriteFile(pc, "user.reg", "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Kes]\r\n");
  WriteFile(pc, "user.reg.tmp", "the user's own");
  ASSERT_EQ(MapCurrentUserInRegFile(pc, u"C:\\user.reg"), 0u);
  EXPECT_EQ(ReadFile(pc, "user.reg.tmp"), "the user's own");
  std::u16string text;
  ASSERT_EQ(kes::registry::decodeRegFile(ReadFile(pc, "user.reg"), text), 0u);
  EXPECT_NE(text.find(u"HKEY_USERS\\" + std::u16string(kPatSid) + u"\\Software\\Kes"), std::u16string::npos);
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(pc.folder() / "drive_c"))
    entries += entry.path().filename().string().starts_with("user.reg");
  EXPECT_EQ(entries, 2u);
}

}  // namespace
