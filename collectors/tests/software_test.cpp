// Installed software over the fixture network: the product listings of PC01 and SRV01 against golden
// files, install-date parsing, installs through Windows Installer and its msiexec fallback checked in the
// Uninstall keys and the journal, repair, upgrade and removal, setup programs, rights, and the printer
// policies and connections.
#include <gtest/gtest.h>

#include <fstream>

#include "collectors/software.h"
#include "collectors/tests/collector_test.h"
#include "platform/accounts/token.h"
#include "platform/fs/winpath.h"
#include "platform/installer/installer.h"
#include "platform/machine/journal.h"
#include "platform/printers/printers.h"
#include "platform/tools/tools.h"
#include "platform/registry/registry.h"
#include "platform/sessions/sessions.h"
#include "platform/text/utf.h"
#include "platform/win32/wbem.h"
#include "records/recordprinter.h"

using namespace kes::collectors;
using kes::machine::Machine;
using Services::KCoS::Operator::OAppPackageInfo;
using Services::KCoS::Operator::OSoftwareProduct;
using Services::KCoS::Operator::PrintRecordList;

namespace {

constexpr char16_t kViewerCode[] = u"{6F1A2B3C-4D5E-4F60-8A7B-9C0D1E2F3A4B}";
constexpr char16_t kViewer2Code[] = u"{6F1A2B3C-4D5E-4F60-8A7B-9C0D1E2F3A4C}";
constexpr char16_t kToolsCode[] = u"{3C6E7F1A-5B2D-4E8F-9A01-7D2C4B6E8F10}";

class SoftwareTest : public kes::testing::CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    pc_ = Open(u"PC01");
    srv_ = Open(u"SRV01");
    WritePackage(u"PC01", u"C:\\Packages\\viewer.msi",
                 R"({"ProductCode": "{6F1A2B3C-4D5E-4F60-8A7B-9C0D1E2F3A4B}", "Name": "Kestrava Viewer",
                     "Version": "2.0.1", "Publisher": "Halbrook Systems", "EstimatedSize": 3072})");
    WritePackage(u"PC01", u"C:\\Packages\\viewer21.msi",
                 R"({"ProductCode": "{6F1A2B3C-4D5E-4F60-8A7B-9C0D1E2F3A4C}", "Name": "Kestrava Viewer",
                     "Version": "2.1.0", "Publisher": "Halbrook Systems"})");
    WritePackage(u"PC01", u"C:\\Packages\\hidden.msi",
                 R"({"ProductCode": "{0D9E8F7A-6B5C-4D3E-8F2A-1B0C9D8E7F6A}", "Name": "Legacy Agent",
                     "Version": "1.0", "wmi": "notFound"})");
    WritePackage(u"SRV01", u"C:\\Shares\\Public\\hidden.msi",
                 R"({"ProductCode": "{0D9E8F7A-6B5C-4D3E-8F2A-1B0C9D8E7F6A}", "Name": "Legacy Agent",
                     "Version": "1.0", "wmi": "notFound"})");
    ASSERT_EQ(pc_.journal().lastSeq(seq_), 0u);
  }

  void WritePackage(std::u16string_view host, std::u16string_view path, const std::string& text) {
    const kes::fs::PathResult file = kes::fs::fromWindowsPath(path, host);
    ASSERT_TRUE(file);
    std::filesystem::create_directories(file.path.parent_path());
    std::ofstream(file.path, std::ios::binary) << text;
  }

  bool HasProduct(const Machine& computer, std::u16string_view view, std::u16string_view code) {
    kes::registry::Registry registry;
    kes::registry::Key key;
    EXPECT_EQ(computer.registry(registry), 0u);
    return registry.openKey(kes::registry::Hive::LocalMachine, std::u16string(view) + u"\\" + std::u16string(code),
                            KEY_READ, key) == 0;
  }

  // "facility/op" of the journal's entries since the fixture was made.
  std::vector<std::string> Journal(const Machine& computer, std::int64_t after = 0) {
    std::vector<kes::machine::JournalEntry> entries;
    EXPECT_EQ(computer.journal().entries(after, entries), 0u);
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(kes::text::toUtf8(e.facility + u"/" + e.op));
    return out;
  }
  static bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  }

  Machine pc_, srv_;
  std::int64_t seq_ = 0;
};

TEST_F(SoftwareTest, ListsEachComputersProducts) {
  for (const char* host : {"PC01", "SRV01"}) {
    CoreObjects::ODataObjectList list;
    EXPECT_EQ(GetInstalledProducts(Open(kes::text::toUtf16(host)), list), 0u) << host;
    kes::testing::ExpectGolden(std::string("software_") + host + ".txt", PrintRecordList(list));
  }
}

TEST_F(SoftwareTest, ReadsProductValues) {
  CoreObjects::ODataObjectList list;
  ASSERT_EQ(GetInstalledProducts(pc_, list), 0u);
  std::map<std::u16string, OSoftwareProduct> byName;
  for (int i = 1; i <= list.GetCount(); ++i) {
    const OSoftwareProduct p(list.GetAt(i));
    byName[p.GetName().GetWString()] = p;
  }
  const OSoftwareProduct tools = byName.at(u"Kestrava Tools");
  EXPECT_EQ(tools.GetProductCode().GetWString(), kToolsCode);
  EXPECT_FLOAT_EQ(tools.GetEstimatedSize(), 2.0f);
  EXPECT_TRUE(tools.GetBool("tsa"));
  std::int64_t midnight = 0;
  ASSERT_TRUE(ParseDateText(u"20121203", {}, u"YMD", midnight));
  EXPECT_EQ(tools.GetInstalledOn(), static_cast<std::uint64_t>(midnight));
  // Six digits give no date; a name that is not braced gives no product code.
  const OSoftwareProduct visio = byName.at(u"Microsoft Office Visio Professional 2007");
  EXPECT_EQ(visio.CountProperty("InstalledOn"), 0);
  EXPECT_EQ(visio.GetProductKey().GetWString(), u"Partial Product Key: J7QH9");
  EXPECT_EQ(byName.at(u"Mozilla Firefox 17.0.1 (x86 en-US)").CountProperty("ProductCode"), 0);
  EXPECT_EQ(byName.at(u"Microsoft Office Professional Plus 2010").GetProductKey().GetWString(),
            u"KT7RV-HMQ2T-4PDYJ-CBV8W-6G3KX");
  // Keys without a display name are no products.
  EXPECT_EQ(byName.count(u""), 0u);
  EXPECT_EQ(list.GetCount(), 5);

  CoreObjects::ODataObjectList wide;
  ASSERT_EQ(GetInstalledProducts(srv_, wide), 0u);
  int framework = 0;
  for (int i = 1; i <= wide.GetCount(); ++i)
    framework += OSoftwareProduct(wide.GetAt(i)).GetName().GetWString() == u"Microsoft .NET Framework 4 Client Profile";
  EXPECT_EQ(framework, 2);
}

TEST_F(SoftwareTest, ParsesInstallDates) {
  struct Case {
    const char16_t* text;
    const char16_t* separator;
    const char16_t* order;
    bool parsed;
    int year = 0, month = 0, day = 0;
  } cases[] = {
      {u"20121203", u"", u"YMD", true, 2012, 12, 3},
      {u"20120701", u"", u"ymd", true, 2012, 7, 1},
      {u"03122012", u"", u"DMY", true, 2012, 12, 3},
      {u"2012-12-03", u"-", u"YMD", true, 2012, 12, 3},
      {u"12/3/2012", u"/", u"MDY", true, 2012, 12, 3},
      {u"121203", u"", u"YMD", false},
      {u"2012", u"", u"YMD", false},
      {u"201212", u"", u"YMD", false},
      {u"", u"", u"YMD", false},
      {u"2012-12", u"-", u"YMD", false},
      {u"20121203", u"", u"YM", false},
      {u"20121203", u"", u"YMX", false},
      {u"2O121203", u"", u"YMD", false},
      {u"2012-11-14", u"", u"YMD", false},
      {u"2012-1a-14", u"-", u"YMD", false},
  };
  for (const Case& c : cases) {
    std::int64_t t = 99;
    EXPECT_EQ(ParseDateText(c.text, c.separator, c.order, t), c.parsed) << kes::text::toUtf8(c.text);
    if (!c.parsed) {
      EXPECT_EQ(t, 0);
      continue;
    }
    std::tm expected{};
    expected.tm_year = c.year - 1900;
    expected.tm_mon = c.month - 1;
    expected.tm_mday = c.day;
    expected.tm_isdst = 0;
    EXPECT_EQ(t, static_cast<std::int64_t>(std::mktime(&expected))) << kes::text::toUtf8(c.text);
  }
}

TEST_F(SoftwareTest, TellsMsiPackages) {
  EXPECT_TRUE(IsMsiPackage(u"C:\\Setup\\APP.MSI"));
  EXPECT_TRUE(IsMsiPackage(u"a.msi"));
  EXPECT_FALSE(IsMsiPackage(u".msi"));
  EXPECT_FALSE(IsMsiPackage(u"app.msix"));
  EXPECT_FALSE(IsMsiPackage(u"setup.exe"));
}

TEST_F(SoftwareTest, InstallsThroughWindowsInstaller) {
  EXPECT_EQ(InstallPackage(pc_, u"C:\\Packages\\viewer.msi", true, u""), 0);
  EXPECT_TRUE(HasProduct(pc_, kes::installer::kUninstallKey, kViewerCode));
  EXPECT_TRUE(Contains(Journal(pc_, seq_), "installer/Install"));
  EXPECT_FALSE(Contains(Journal(pc_, seq_), "tools/msiexec"));
  // The new product is listed with the values its package gave.
  CoreObjects::ODataObjectList list;
  ASSERT_EQ(GetInstalledProducts(pc_, list), 0u);
  bool found = false;
  for (int i = 1; i <= list.GetCount(); ++i) {
    const OSoftwareProduct p(list.GetAt(i));
    if (p.GetProductCode().GetWString() != kViewerCode) continue;
    found = true;
    EXPECT_EQ(p.GetVersion().GetWString(), u"2.0.1");
    EXPECT_FLOAT_EQ(p.GetEstimatedSize(), 3.0f);
    EXPECT_GT(p.GetInstalledOn(), 0u);
  }
  EXPECT_TRUE(found);
}

TEST_F(SoftwareTest, FallsBackToMsiexecForLocalPackagesOnly) {
  EXPECT_EQ(InstallPackage(pc_, u"C:\\Packages\\hidden.msi", false, u"ALLUSERS=1"), kInstalledByMsiexec);
  EXPECT_TRUE(HasProduct(pc_, kes::installer::kUninstallKey, u"{0D9E8F7A-6B5C-4D3E-8F2A-1B0C9D8E7F6A}"));
  EXPECT_TRUE(Contains(Journal(pc_, seq_), "tools/msiexec"));
  EXPECT_TRUE(Contains(Journal(pc_, seq_), "installer/Install"));

  const Machine ws = Open(u"WS01");
  std::int64_t before = 0;
  ASSERT_EQ(ws.journal().lastSeq(before), 0u);
  EXPECT_EQ(InstallPackage(ws, u"\\\\SRV01\\Public\\hidden.msi", false, u""), WBEM_E_NOT_FOUND);
  EXPECT_FALSE(HasProduct(ws, kes::installer::kUninstallKey, u"{0D9E8F7A-6B5C-4D3E-8F2A-1B0C9D8E7F6A}"));
  std::int64_t after = 0;
  ASSERT_EQ(ws.journal().lastSeq(after), 0u);
  EXPECT_EQ(after, before);
}

TEST_F(SoftwareTest, RepairsAndRemovesThroughMsiexecWhenWmiHasNoProduct) {
  // The fixture's product was not registered through Windows Installer, so WMI does not list it.
  EXPECT_EQ(RepairProduct(pc_, u"Kestrava Tools", kToolsCode, u"8.1.4"), kInstalledByMsiexec);
  EXPECT_TRUE(Contains(Journal(pc_, seq_), "installer/Repair"));
  EXPECT_TRUE(HasProduct(pc_, kes::installer::kUninstallKey, kToolsCode));
  EXPECT_EQ(UninstallProduct(pc_, u"Kestrava Tools", kToolsCode, u"8.1.4"), kInstalledByMsiexec);
  EXPECT_TRUE(Contains(Journal(pc_, seq_), "installer/Uninstall"));
  EXPECT_FALSE(HasProduct(pc_, kes::installer::kUninstallKey, kToolsCode));
  // msiexec takes only a product code in braces: the fallback fails and WMI's answer stands.
  EXPECT_EQ(RepairProduct(pc_, u"Mozilla Firefox", u"Mozilla Firefox 17.0.1 (x86 en-US)", u"17.0.1"), WBEM_E_NOT_FOUND);
  bool handled = false;
  DWORD exitCode = 0;
  ASSERT_EQ(kes::processes::runTool(pc_, u"msiexec.exe /qn /x \"Mozilla Firefox\" /quiet", handled, exitCode), 0u);
  EXPECT_TRUE(handled);
  EXPECT_EQ(exitCode, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(SoftwareTest, RepairsRemovesAndUpgradesThroughWmi) {
  ASSERT_EQ(InstallPackage(pc_, u"C:\\Packages\\viewer.msi", false, u""), 0);
  EXPECT_EQ(RepairProduct(pc_, u"Kestrava Viewer", kViewerCode, u"2.0.1"), 0);
  EXPECT_TRUE(Contains(Journal(pc_, seq_), "installer/Repair"));
  EXPECT_FALSE(Contains(Journal(pc_, seq_), "tools/msiexec"));
  // Another version is another instance: not found, and an upgrade has no fallback.
  EXPECT_EQ(UpgradeProduct(pc_, u"Kestrava Viewer", kViewerCode, u"1.0", u"C:\\Packages\\viewer21.msi", u""),
            WBEM_E_NOT_FOUND);
  EXPECT_EQ(UpgradeProduct(pc_, u"Kestrava Tools", kToolsCode, u"8.1.4", u"C:\\Packages\\viewer21.msi", u""),
            WBEM_E_NOT_FOUND);
  EXPECT_TRUE(HasProduct(pc_, kes::installer::kUninstallKey, kToolsCode));
  EXPECT_EQ(UpgradeProduct(pc_, u"Kestrava Viewer", kViewerCode, u"2.0.1", u"C:\\Packages\\viewer21.msi", u""), 0);
  EXPECT_FALSE(HasProduct(pc_, kes::installer::kUninstallKey, kViewerCode));
  EXPECT_TRUE(HasProduct(pc_, kes::installer::kUninstallKey, kViewer2Code));
  EXPECT_TRUE(Contains(Journal(pc_, seq_), "installer/Upgrade"));
  EXPECT_EQ(UninstallProduct(pc_, u"Kestrava Viewer", kViewer2Code, u"2.1.0"), 0);
  EXPECT_FALSE(HasProduct(pc_, kes::installer::kUninstallKey, kViewer2Code));
}

TEST_F(SoftwareTest, EscapesTheProductInItsObjectPath) {
  WritePackage(u"PC01", u"C:\\Packages\\quoted.msi",
               R"({"ProductCode": "{11111111-2222-4333-8444-555555555555}", "Name": "Tool \"Pro\" \\ Edition",
                   "Version": "1.0\""})");
  ASSERT_EQ(InstallPackage(pc_, u"C:\\Packages\\quoted.msi", false, u""), 0);
  EXPECT_EQ(RepairProduct(pc_, u"Tool \"Pro\" \\ Edition", u"{11111111-2222-4333-8444-555555555555}", u"1.0\""), 0);
  EXPECT_FALSE(Contains(Journal(pc_, seq_), "tools/msiexec"));
}

TEST_F(SoftwareTest, ScriptedReturnValuesChangeNothing) {
  WritePackage(u"PC01", u"C:\\Packages\\broken.msi",
               R"({"ProductCode": "{22222222-2222-4333-8444-555555555555}", "Name": "Broken",
                   "returnValues": {"Install": 1603}})");
  EXPECT_EQ(InstallPackage(pc_, u"C:\\Packages\\broken.msi", false, u""), 1603);
  EXPECT_FALSE(HasProduct(pc_, kes::installer::kUninstallKey, u"{22222222-2222-4333-8444-555555555555}"));
  EXPECT_EQ(InstallPackage(pc_, u"C:\\Packages\\missing.msi", false, u""), 1619);
}

TEST_F(SoftwareTest, PutsThirtyTwoBitProductsInTheirView) {
  WritePackage(u"SRV01", u"C:\\Packages\\agent32.msi",
               R"({"ProductCode": "{33333333-2222-4333-8444-555555555555}", "Name": "Agent", "bits": 32})");
  EXPECT_EQ(InstallPackage(srv_, u"C:\\Packages\\agent32.msi", true, u""), 0);
  EXPECT_TRUE(HasProduct(srv_, kes::installer::kUninstallKey32, u"{33333333-2222-4333-8444-555555555555}"));
  EXPECT_FALSE(HasProduct(srv_, kes::installer::kUninstallKey, u"{33333333-2222-4333-8444-555555555555}"));
}

TEST_F(SoftwareTest, SetupProgramsKeepTheirOwnResultAndSwitchInstallMode) {
  // Both runs end at once: the success stays a success, the failure counts as aborted.
  EXPECT_EQ(RunSetupProgram(srv_, u"msiexec.exe", u"/i C:\\Packages\\none.msi /qn"),
            HRESULT_FROM_WIN32(ERROR_PROCESS_ABORTED));
  WritePackage(u"SRV01", u"C:\\Packages\\tool.msi",
               R"({"ProductCode": "{44444444-2222-4333-8444-555555555555}", "Name": "Tool"})");
  EXPECT_EQ(RunSetupProgram(srv_, u"msiexec.exe", u"/i C:\\Packages\\tool.msi /qn"), S_OK);
  // The terminal server went to install mode and back.
  std::vector<kes::machine::JournalEntry> entries;
  ASSERT_EQ(srv_.journal().entries(0, entries), 0u);
  std::vector<std::u16string> lines;
  for (const auto& e : entries)
    if (e.facility == u"tools") lines.push_back(e.args);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_NE(lines[lines.size() - 5].find(u"change logon /DISABLE"), std::u16string::npos);
  EXPECT_NE(lines[lines.size() - 4].find(u"change user /install"), std::u16string::npos);
  EXPECT_NE(lines[lines.size() - 3].find(u"msiexec"), std::u16string::npos);
  EXPECT_NE(lines[lines.size() - 2].find(u"change user /execute"), std::u16string::npos);
  EXPECT_NE(lines[lines.size() - 1].find(u"change logon /ENABLE"), std::u16string::npos);
  bool installMode = true;
  ASSERT_EQ(kes::sessions::Sessions(srv_).installMode(installMode), 0u);
  EXPECT_FALSE(installMode);

  // A setup program that is no MSI package goes through InstallSoftware the same way.
  OAppPackageInfo package;
  package.SetPath(u"msiexec.exe");
  package.SetCommandLine(u"/i C:\\Packages\\tool.msi");
  EXPECT_EQ(InstallSoftware(srv_, package, nullptr), S_OK);
}

TEST_F(SoftwareTest, NonAdministratorsChangeNothing) {
  kes::accounts::TokenPtr pat;
  ASSERT_EQ(kes::accounts::logonUser(pc_, u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, pat,
                                     kes::accounts::LogonOrigin::Local),
            0u);
  OAppPackageInfo package;
  package.SetPath(u"C:\\Packages\\viewer.msi");
  EXPECT_EQ(InstallSoftware(pc_, package, pat), ERROR_ACCESS_DENIED);
  {
    kes::accounts::ScopedImpersonation asPat(pat);
    EXPECT_EQ(InstallPackage(pc_, u"C:\\Packages\\hidden.msi", false, u""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RepairProduct(pc_, u"Kestrava Tools", kToolsCode, u"8.1.4"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(UninstallProduct(pc_, u"Kestrava Tools", kToolsCode, u"8.1.4"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RunSetupProgram(pc_, u"msiexec.exe", u"/i C:\\Packages\\viewer.msi"), E_ACCESSDENIED);
    // The program starts; its per-machine connection is refused, which only its exit code tells.
    EXPECT_EQ(InstallPrinterConnection(pc_, u"\\\\SRV01\\LaserJet"), 0u);
  }
  std::vector<kes::printers::Printer> connected;
  ASSERT_EQ(kes::printers::Printers(pc_).connections(pat->user(), connected), 0u);
  for (const auto& printer : connected) EXPECT_EQ(printer.name.find(u"LaserJet"), std::u16string::npos);
  EXPECT_FALSE(HasProduct(pc_, kes::installer::kUninstallKey, kViewerCode));
  EXPECT_TRUE(HasProduct(pc_, kes::installer::kUninstallKey, kToolsCode));
  EXPECT_FALSE(Contains(Journal(pc_, seq_), "installer/Install"));
}

TEST_F(SoftwareTest, PreparesPrinterPoliciesAndConnectsPerMachine) {
  kes::registry::Registry registry;
  ASSERT_EQ(srv_.registry(registry), 0u);
  // No legacy key: nothing is made.
  DisableLegacyPointAndPrintWarning(srv_);
  kes::registry::Key legacy;
  EXPECT_EQ(registry.openKey(kes::registry::Hive::Users, u".DEFAULT\\Printers\\LegacyPointAndPrint", KEY_READ, legacy),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(registry.createKey(kes::registry::Hive::Users, u".DEFAULT\\Printers\\LegacyPointAndPrint", KEY_ALL_ACCESS,
                               legacy),
            0u);
  constexpr char16_t kWarning[] = u"DisableLegacyPointAndPrintAdminSecurityWarning";
  for (const auto& [stored, expected] : {std::pair<int, DWORD>{-1, 1}, {0, 1}, {5, 5}}) {
    if (stored < 0)
      legacy.deleteValue(kWarning);
    else
      ASSERT_EQ(legacy.setDword(kWarning, static_cast<DWORD>(stored)), 0u);
    DisableLegacyPointAndPrintWarning(srv_);
    EXPECT_EQ(legacy.readDword(kWarning, 99), expected) << stored;
  }

  SetPointAndPrintPolicies(pc_);
  kes::registry::Registry pcRegistry;
  ASSERT_EQ(pc_.registry(pcRegistry), 0u);
  kes::registry::Key policies;
  ASSERT_EQ(pcRegistry.openKey(kes::registry::Hive::LocalMachine,
                               u"SOFTWARE\\Policies\\Microsoft\\Windows NT\\Printers\\PointAndPrint", KEY_READ, policies),
            0u);
  EXPECT_EQ(policies.readDword(u"NoWarningNoElevationOnInstall", 0), 1u);
  EXPECT_EQ(policies.readDword(u"UpdatePromptSettings", 0), 2u);
  EXPECT_EQ(policies.readDword(u"InForest", 9), 0u);
  EXPECT_EQ(policies.readDword(u"Restricted", 0), 1u);
  EXPECT_EQ(policies.readDword(u"TrustedServers", 9), 0u);
  std::u16string servers = u"x";
  EXPECT_EQ(policies.getString(u"ServerList", servers), 0u);
  EXPECT_EQ(servers, u"");

  EXPECT_EQ(InstallPrinterConnection(pc_, u"\\\\SRV01\\LaserJet"), 0u);
  std::vector<kes::printers::Printer> connections;
  kes::accounts::Sid pat;
  ASSERT_EQ(kes::accounts::Sid::parse(u"S-1-5-21-1004336348-1177238915-682003330-1000", pat), 0u);
  ASSERT_EQ(kes::printers::Printers(pc_).connections(pat, connections), 0u);
  bool perMachine = false;
  for (const auto& p : connections) perMachine |= p.perMachine && p.name.find(u"LaserJet") != std::u16string::npos;
  EXPECT_TRUE(perMachine);
}

}  // namespace
