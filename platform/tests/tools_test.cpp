#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/installer/installer.h"
#include "platform/machine/identity.h"
#include "platform/power/power.h"
#include "platform/tools/tools.h"
#include "platform/sessions/sessions.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"

using namespace kes::processes;

namespace {

class ToolsTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    ASSERT_EQ(kes::machine::Machine::open(u"SRV01", srv01_), ERROR_SUCCESS);
  }

  // Runs a command line; its exit code, or -1 when no stand-in answers it.
  int run(std::u16string_view line) {
    bool handled = false;
    DWORD code = 0;
    EXPECT_EQ(runTool(srv01_, line, handled, code), ERROR_SUCCESS) << kes::text::toUtf8(line);
    return handled ? static_cast<int>(code) : -1;
  }

  kes::machine::Machine srv01_;
};

}  // namespace

TEST_F(ToolsTest, EachStandInActsOnTheStoresAndIsJournalledWithItsCommandLine) {
  kes::sessions::Sessions sessions(srv01_);
  kes::power::Power power(srv01_);
  std::int64_t seq = 0;
  ASSERT_EQ(srv01_.journal().lastSeq(seq), ERROR_SUCCESS);

  EXPECT_EQ(run(u"ipconfig.exe /registerdns"), 0);
  EXPECT_EQ(run(u"C:\\Windows\\System32\\BCDEdit.exe /set {current} safeboot network"), 0);
  kes::power::PowerRecord r;
  ASSERT_EQ(power.read(r), ERROR_SUCCESS);
  EXPECT_EQ(r.safeBoot, kes::power::kSafeBootNetwork);
  EXPECT_EQ(run(u"bcdedit /set {current} safeboot sideways"), 1);
  EXPECT_EQ(run(u"bcdedit /deletevalue {current} safeboot"), 0);
  ASSERT_EQ(power.read(r), ERROR_SUCCESS);
  EXPECT_EQ(r.safeBoot, kes::power::kSafeBootNone);
  EXPECT_EQ(run(u"gpupdate.exe /Target:Computer /Force"), 0);

  EXPECT_EQ(run(u"reset session 2"), 0);
  kes::sessions::SessionRecord gone;
  EXPECT_EQ(sessions.query(2, gone), ERROR_NO_SUCH_LOGON_SESSION);
  EXPECT_EQ(run(u"reset session 9"), 1);

  EXPECT_EQ(run(u"change logon /DISABLE"), 0);
  EXPECT_EQ(run(u"change user /install"), 0);
  bool install = false, logons = true;
  ASSERT_EQ(sessions.installMode(install), ERROR_SUCCESS);
  ASSERT_EQ(logonsEnabled(srv01_, logons), ERROR_SUCCESS);
  EXPECT_TRUE(install);
  EXPECT_FALSE(logons);
  EXPECT_EQ(run(u"change user /execute"), 0);
  EXPECT_EQ(run(u"change logon /ENABLE"), 0);
  ASSERT_EQ(sessions.installMode(install), ERROR_SUCCESS);
  ASSERT_EQ(logonsEnabled(srv01_, logons), ERROR_SUCCESS);
  EXPECT_FALSE(install);
  EXPECT_TRUE(logons);

  // Programs and uses the table does not stand in for are the launcher's.
  for (const char16_t* other : {u"notepad.exe C:\\a.txt", u"ipconfig /all", u"bcdedit /enum", u"change port /query",
                                u"", u"gpupdate /sync"})
    EXPECT_EQ(run(other), -1) << kes::text::toUtf8(other);

  std::vector<kes::machine::JournalEntry> entries;
  ASSERT_EQ(srv01_.journal().entries(seq, entries), ERROR_SUCCESS);
  std::vector<std::u16string> tools;
  for (const auto& e : entries)
    if (e.facility == u"tools") tools.push_back(e.op + u" " + e.args);
  ASSERT_GE(tools.size(), 4u);
  EXPECT_EQ(tools[0], u"ipconfig {\"commandLine\":\"ipconfig.exe /registerdns\"}");
  EXPECT_EQ(tools[1], u"BCDEdit {\"commandLine\":\"C:\\\\Windows\\\\System32\\\\BCDEdit.exe /set {current} safeboot "
                      u"network\"}");
}

TEST_F(ToolsTest, AModuleAboveAddsItsOwnStandIn) {
  registerTool({u"printui", u"/ga", [](const kes::machine::Machine&, const std::vector<std::u16string>& args,
                                       DWORD& code) -> DWORD {
                  code = args.size() == 2 ? 0 : 87;
                  return ERROR_SUCCESS;
                }});
  EXPECT_EQ(run(u"printui.exe /ga /n\\\\SRV01\\Laser"), 0);
  EXPECT_EQ(run(u"printui.exe /dl"), -1);
  EXPECT_EQ(splitCommandLine(u"  a \"b c\"  d\"e f\" "), (std::vector<std::u16string>{u"a", u"b c", u"de f"}));
}

TEST_F(ToolsTest, MsiexecReadsPackagesOnTheComputersDrivesOnly) {
  const std::string package = R"({"ProductCode": "{33333333-3333-4333-8444-555555555555}", "Name": "Stray"})";
  const std::filesystem::path onDrive = root_ / "hosts/SRV01/drive_c/Packages/stray.msi";
  std::filesystem::create_directories(onDrive.parent_path());
  std::ofstream(onDrive) << package;
  // The same package beside the network root, off every drive, named from this process's own folder.
  const std::filesystem::path offDrive = root_ / "stray.msi";
  std::ofstream(offDrive) << package;
  std::u16string relative = kes::text::toUtf16(std::filesystem::relative(offDrive).string());
  for (auto& c : relative)
    if (c == u'/') c = u'\\';
  struct Case {
    std::u16string path;
    DWORD code;
  } cases[] = {
      {relative, kes::installer::kPackageOpenFailed},
      {u".\\" + relative, kes::installer::kPackageOpenFailed},
      {u"C:\\Packages\\stray.msi", 0},
  };
  for (const auto& c : cases) {
    kes::installer::Package read;
    EXPECT_EQ(kes::installer::readPackage(srv01_, c.path, read), c.code) << kes::text::toUtf8(c.path);
    EXPECT_EQ(run(u"msiexec /i \"" + c.path + u"\" /qn"), static_cast<int>(c.code)) << kes::text::toUtf8(c.path);
  }
}
