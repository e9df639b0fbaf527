// The direct link where it decides something of its own: the session a user name stands for, a
// restart in safe mode that the agent can undo, recursive folder listings that expand only the folder
// asked for, registry imports through a file of their own, and agent settings written whole or not at all.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "collectors/osinfo.h"
#include "collectors/power.h"
#include "outside/kesbase/objects/computerlink.h"
#include "outside/kesbase/objects/tests/objects_fixture.h"
#include "platform/accounts/token.h"
#include "platform/machine/faults.h"
#include "platform/machine/machine.h"
#include "platform/power/power.h"
#include "platform/registry/registry.h"
#include "platform/text/utf.h"

namespace kes::testing {
namespace {

namespace col = kes::collectors;
using kescomputer::ComputerLink;

constexpr char16_t kCurrentVersion[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

class DirectLinkTest : public ObjectsTest {
 protected:
  static machine::Machine Open(std::u16string_view name) {
    machine::Machine m;
    EXPECT_EQ(machine::Machine::open(name, m), 0u);
    return m;
  }
  static std::shared_ptr<ComputerLink> Link(std::u16string_view name) {
    return kescomputer::MakeDirectLink(Open(name));
  }
  // Rewrites a computer's seeded sessions before its store is first opened.
  void SeedSessions(const std::string& host, const std::string& json) {
    std::ofstream(root_ / "hosts" / host / "seed" / "sessions.json") << json;
  }
  std::filesystem::path Drive(const std::string& host) const { return root_ / "hosts" / host / "drive_c"; }

  static registry::Key Key(const machine::Machine& computer, registry::Hive hive, std::u16string_view path) {
    registry::Registry store;
    registry::Key key;
    EXPECT_EQ(computer.registry(store), 0u);
    store.openKey(hive, path, KEY_ALL_ACCESS, key);
    return key;
  }
  static bool Marked(const machine::Machine& computer) {
    DWORD marker = 0;
    const registry::Key key = Key(computer, registry::Hive::LocalMachine, kCurrentVersion);
    return key && key.getDword(u"KESBootSM_Enabled", marker) == 0 && marker == 1;
  }
  static DWORD SafeBoot(const machine::Machine& computer) {
    power::PowerRecord record;
    EXPECT_EQ(power::Power(computer).read(record), 0u);
    return record.safeBoot;
  }
};

// A name without its domain finds its session only while no account of another domain by that name is
// logged on: the action would otherwise fall on whichever session came first.
TEST_F(DirectLinkTest, ABareUserNameOfTwoDomainsFindsNoSession) {
  SeedSessions("WS01", R"({"session": [
      {"id": 1, "station": "Console", "state": 0, "user": "anna", "domain": "WS01"},
      {"id": 2, "station": "RDP-Tcp#0", "state": 0, "user": "anna", "domain": "KESTRAVA"},
      {"id": 3, "station": "RDP-Tcp#1", "state": 0, "user": "lholm", "domain": "KESTRAVA"},
      {"id": 4, "station": "RDP-Tcp#2", "state": 0, "user": "lholm", "domain": "KESTRAVA"}]})");
  const std::shared_ptr<ComputerLink> ws01 = Link(u"WS01");
  struct Case {
    const char16_t* user;
    HRESULT result;
    DWORD session;
  } cases[] = {
      {u"anna", HRESULT_FROM_WIN32(ERROR_INVALID_ACCOUNT_NAME), 0},
      {u"ANNA", HRESULT_FROM_WIN32(ERROR_INVALID_ACCOUNT_NAME), 0},
      {u"WS01\\anna", S_OK, 1},
      {u"kestrava\\anna", S_OK, 2},
      {u"lholm", S_OK, 3},
      {u"KESTRAVA\\lholm", S_OK, 3},
      {u"WS01\\lholm", HRESULT_FROM_WIN32(ERROR_NOT_LOGGED_ON), 0},
      {u"pat", HRESULT_FROM_WIN32(ERROR_NOT_LOGGED_ON), 0},
  };
  for (const Case& c : cases) {
    DWORD session = 0;
    EXPECT_EQ(ws01->InteractiveSession(c.user, session), c.result) << text::toUtf8(c.user);
    EXPECT_EQ(session, c.session) << text::toUtf8(c.user);
  }
}

// The restart marks the boot as the agent marks its own, so the agent's next start leaves safe mode; a
// restart that does not start leaves the boot as it was.
TEST_F(DirectLinkTest, ARestartInSafeModeIsUndoneByTheAgentOrWhenItFails) {
  const machine::Machine pc01 = Open(u"PC01");
  const std::shared_ptr<ComputerLink> link = Link(u"PC01");
  ASSERT_EQ(link->PowerAction(col::kPowerSafeModeRestart, 60, u"Safe mode", false), S_OK);
  EXPECT_EQ(SafeBoot(pc01), power::kSafeBootNetwork);
  EXPECT_TRUE(Marked(pc01));
  accounts::setServiceProcess(true);
  col::ClearSafeModeBoot(pc01);
  accounts::setServiceProcess(false);
  EXPECT_EQ(SafeBoot(pc01), power::kSafeBootNone);
  EXPECT_FALSE(Marked(pc01));

  struct Case {
    const char* what;
    DWORD before;
    DWORD code;
  } cases[] = {
      {"no privilege", power::kSafeBootNone, ERROR_PRIVILEGE_NOT_HELD},
      {"a shutdown begun meanwhile", power::kSafeBootNone, ERROR_SHUTDOWN_IN_PROGRESS},
      {"safe mode chosen before", power::kSafeBootMinimal, ERROR_PRIVILEGE_NOT_HELD},
  };
  for (const Case& c : cases) {
    const machine::Machine ws01 = Open(u"WS01");
    ASSERT_EQ(power::Power(ws01).setSafeBoot(c.before), 0u);
    ASSERT_EQ(ws01.faults().add({u"power", u"InitiateSystemShutdownEx", u"", c.code, 1, 0}), 0u);
    EXPECT_EQ(Link(u"WS01")->PowerAction(col::kPowerSafeModeRestart, 60, u"Safe mode", false),
              HRESULT_FROM_WIN32(c.code))
        << c.what;
    EXPECT_EQ(SafeBoot(ws01), c.before) << c.what;
    EXPECT_FALSE(Marked(ws01)) << c.what;
  }
}

// Only the folder asked for is expanded: a folder below it named like a variable is listed as itself.
TEST_F(DirectLinkTest, ARecursiveListingExpandsOnlyTheFolderAskedFor) {
  const std::filesystem::path data = Drive("WS01") / "Data";
  for (const char* file : {"WS01/b.txt", "%COMPUTERNAME%/a.txt", "%APPDATA%/c.txt", "%COMPUTERNAME%/%APPDATA%/d.txt"}) {
    std::filesystem::create_directories((data / file).parent_path());
    std::ofstream(data / file) << "x";
  }
  for (const char16_t* top : {u"C:\\Data", u"%SystemDrive%\\Data\\"}) {
    CoreObjects::ODataObjectList list;
    ASSERT_EQ(Link(u"WS01")->FileSystemObjects(top, true, list), S_OK) << text::toUtf8(top);
    std::multiset<std::string> found;
    for (int pos = list.GetHeadPosition(); pos != 0;) {
      const op::OFileSystemObject item(list.GetNext(pos));
      found.insert(text::toUtf8(item.GetObjPath().GetWString() + u"|" + item.GetName().GetWString()));
    }
    const std::string shown = text::toUtf8(std::u16string(top).substr(0, std::u16string(top).find(u"Data") + 4));
    const std::multiset<std::string> expected{
        shown + "|%APPDATA%",
        shown + "|%COMPUTERNAME%",
        shown + "|WS01",
        shown + "\\%APPDATA%|c.txt",
        shown + "\\%COMPUTERNAME%|%APPDATA%",
        shown + "\\%COMPUTERNAME%|a.txt",
        shown + "\\%COMPUTERNAME%\\%APPDATA%|d.txt",
        shown + "\\WS01|b.txt",
    };
    EXPECT_EQ(found, expected) << text::toUtf8(top);
  }
}

// The import's file is a new one: a link planted where the next import's file was to be, its name
// guessed whole, is neither followed nor replaced; and the file is gone afterwards.
TEST_F(DirectLinkTest, ARegistryImportWritesNoFileItDidNotCreate) {
  const std::filesystem::path temp = Drive("PC01") / "Windows" / "Temp";
  std::filesystem::create_directories(temp);
  const std::filesystem::path victim = Drive("PC01") / "victim.txt";
  std::ofstream(victim) << "keep";
  // The names this process gives: "kesImport-<pid>-<count>-<16 hex digits>.reg".
  const std::string given = text::toUtf8(kescomputer::RegImportPath());
  const std::string prefix = "kesImport-" + std::to_string(::getpid()) + "-";
  const std::size_t count = std::stoul(given.substr(given.find(prefix) + prefix.size()));
  kescomputer::ForeseeRegImportPath(0x5eedfeed5eedfeedull);
  std::filesystem::create_symlink("../../victim.txt",
                                  temp / (prefix + std::to_string(count + 1) + "-5eedfeed5eedfeed.reg"));
  const std::set<std::filesystem::path> planted(std::filesystem::directory_iterator(temp), {});

  const std::string reg =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Imported]\r\n\"Answer\"=dword:0000002a\r\n";
  EXPECT_TRUE(FAILED(Link(u"PC01")->ImportRegFile(reg)));
  EXPECT_FALSE(Key(Open(u"PC01"), registry::Hive::LocalMachine, u"SOFTWARE\\Imported"));
  // The next import's name is one no one foresaw.
  ASSERT_EQ(Link(u"PC01")->ImportRegFile(reg), S_OK);
  DWORD answer = 0;
  EXPECT_EQ(Key(Open(u"PC01"), registry::Hive::LocalMachine, u"SOFTWARE\\Imported").getDword(u"Answer", answer), 0u);
  EXPECT_EQ(answer, 42u);
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  EXPECT_EQ(std::set<std::filesystem::path>(std::filesystem::directory_iterator(temp), {}), planted);

  // An account that may not change the registry leaves no file behind either.
  accounts::TokenPtr pat;
  ASSERT_EQ(accounts::logonUser(Open(u"PC01"), u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, pat,
                                accounts::LogonOrigin::Local),
            0u);
  {
    const accounts::ScopedImpersonation acting(pat);
    EXPECT_EQ(Link(u"PC01")->ImportRegFile(reg), E_ACCESSDENIED);
  }
  EXPECT_EQ(std::set<std::filesystem::path>(std::filesystem::directory_iterator(temp), {}), planted);
}

// Settings are written whole or not at all: a value that cannot be written puts back those before it,
// and the keys made for them go again.
TEST_F(DirectLinkTest, AgentSettingsAreWrittenWholeOrNotAtAll) {
  const machine::Machine pc01 = Open(u"PC01");
  const std::u16string settings(kescomputer::kAgentSettingsKey.substr(std::u16string_view(u"HKEY_USERS\\").size()));
  const std::shared_ptr<ComputerLink> link = Link(u"PC01");
  ASSERT_EQ(link->WriteAgentSettings({{u"RMC", u"Kept", true, 7, {}}, {u"RMC", u"Other", false, 0, u"old"}}), S_OK);
  const auto state = [&] {
    std::ostringstream out;
    for (const char16_t* section : {u"RMC", u"SMTP"}) {
      const registry::Key key = Key(pc01, registry::Hive::Users, settings + u"\\" + section);
      out << text::toUtf8(section) << (key ? ":" : " missing");
      for (const char16_t* name : {u"Kept", u"Other", u"New"}) {
        registry::Value value;
        if (key && key.queryValue(name, value) == 0)
          out << " " << text::toUtf8(name) << "=" << value.type << "/" << value.data.size();
      }
      out << "\n";
    }
    return out.str();
  };
  const std::string before = state();
  const std::u16string_view badName(u"Bad\0Name", 8);
  EXPECT_EQ(link->WriteAgentSettings({{u"RMC", u"Kept", false, 0, u"changed"},
                                      {u"RMC", u"New", true, 1, {}},
                                      {u"SMTP", u"Other", true, 2, {}},
                                      {u"SMTP", badName, true, 3, {}}}),
            HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(state(), before);
  DWORD number = 0;
  EXPECT_EQ(Key(pc01, registry::Hive::Users, settings + u"\\RMC").getDword(u"Kept", number), 0u);
  EXPECT_EQ(number, 7u);

  // On a computer that kept no settings yet, none of the keys on their way into the account's hive is
  // left behind.
  const auto keys = [&] {
    std::string out;
    for (std::u16string key = settings + u"\\RMC"; key.find(u'\\') != std::u16string::npos;
         key.resize(key.rfind(u'\\')))
      out += text::toUtf8(key) + (Key(Open(u"WS01"), registry::Hive::Users, key) ? " is there\n" : " missing\n");
    return out;
  };
  const std::string kept = keys();
  EXPECT_EQ(Link(u"WS01")->WriteAgentSettings({{u"RMC", u"Kept", true, 7, {}}, {u"RMC", badName, true, 3, {}}}),
            HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(keys(), kept);
  EXPECT_NE(kept.find("Halbrook Systems missing"), std::string::npos) << kept;
}

}  // namespace
}  // namespace kes::testing
