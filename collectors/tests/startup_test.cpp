// The startup-programs collector over the fixture network: listings of PC01 and SRV01 against golden
// files, the command splitter, entries switched off and on (registry values with their own type and
// bytes, folder files with their kept facts), deletes, the journal's acting SID, non-administrators, and
// computers with nobody logged on or a 32-bit Windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "collectors/startup.h"
#include "collectors/tests/collector_test.h"
#include "platform/accounts/token.h"
#include "platform/registry/value.h"
#include "platform/sessions/sessions.h"
#include "platform/text/utf.h"
#include "records/recordprinter.h"

using namespace kes::collectors;
using kes::accounts::TokenPtr;
using kes::machine::Machine;
using kes::registry::Hive;
using Services::KCoS::Operator::PrintRecordList;

namespace {

constexpr std::u16string_view kRun = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::u16string_view kRunPath = u"HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::u16string_view kRunOncePath =
    u"HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr std::u16string_view kCommonStartup = u"C:\\Documents and Settings\\All Users\\Start Menu\\Programs\\Startup";
constexpr std::u16string_view kPatStartup = u"C:\\Documents and Settings\\pat\\Start Menu\\Programs\\Startup";

class StartupCollectorTest : public kes::testing::CollectorTest {
 protected:
  // Nothing when the value is missing.
  kes::registry::Value Read(const Machine& computer, std::u16string_view key, std::u16string_view name) {
    kes::registry::Registry store;
    kes::registry::Key opened;
    kes::registry::Value value;
    EXPECT_EQ(computer.registry(store), 0u);
    if (store.openKey(Hive::LocalMachine, key, KEY_READ, opened) == 0) opened.queryValue(name, value);
    return value;
  }
  bool OnDrive(const Machine& computer, std::u16string_view path) {
    std::string local = kes::text::toUtf8(path.substr(3));
    for (char& c : local)
      if (c == '\\') c = '/';
    return std::filesystem::exists(computer.folder() / "drive_c" / local);
  }
  std::string Listing(const Machine& computer) {
    CoreObjects::ODataObjectList list;
    EXPECT_EQ(ListStartupItems(computer, list), 0u);
    return PrintRecordList(list);
  }
  // The records of the listing with this name, as "path|disabled" texts.
  std::vector<std::string> Places(const Machine& computer, std::u16string_view name) {
    CoreObjects::ODataObjectList list;
    EXPECT_EQ(ListStartupItems(computer, list), 0u);
    std::vector<std::string> out;
    for (int i = 1; i <= list.GetCount(); ++i) {
      const OWinStartupProgram record(list.GetAt(i));
      if (record.GetName().GetWString() == name)
        out.push_back(kes::text::toUtf8(record.GetPath().GetWString()) + (record.GetDisabled() ? "|off" : "|on"));
    }
    return out;
  }
  TokenPtr Logon(const Machine& computer, const char16_t* user, const char16_t* password) {
    TokenPtr token;
    EXPECT_EQ(kes::accounts::logonUser(computer, user, u".", password, LOGON32_LOGON_INTERACTIVE, token,
                                       kes::accounts::LogonOrigin::Local),
              0u);
    return token;
  }
};

TEST_F(StartupCollectorTest, ListsEachComputersStartupPrograms) {
  for (const char* host : {"PC01", "SRV01"}) {
    const Machine computer = Open(kes::text::toUtf16(host));
    kes::testing::ExpectGolden(std::string("startup_") + host + ".txt", Listing(computer));
  }
}

TEST_F(StartupCollectorTest, SplitsTheProgramFromItsArguments) {
  const struct {
    const char16_t* command;
    const char16_t* program;
    const char16_t* arguments;
  } cases[] = {
      {u"C:\\Tools\\run.exe /quiet /x", u"C:\\Tools\\run.exe", u"/quiet /x"},
      {u"C:\\Program Files\\v1.2\\run.exe -a", u"C:\\Program Files\\v1.2\\run.exe", u"-a"},
      {u"\"C:\\Program Files\\Kestrel\\kestrel.exe\" /notes", u"\"C:\\Program Files\\Kestrel\\kestrel.exe\"", u"/notes"},
      {u"\"C:\\Program Files\\Kestrel\\kestrel.exe\"", u"C:\\Program Files\\Kestrel\\kestrel.exe", u""},
      {u"  run.exe   -a  ", u"run.exe", u"-a"},
      {u"C:\\Tools\\run", u"C:\\Tools\\run", u""},
      {u"C:\\Tools\\run.", u"C:\\Tools\\run", u""},
      // A "\" after the dot puts it in a folder name, so the program runs to a later dot.
      {u"notepad.exe C:\\Docs\\a.txt", u"notepad.exe C:\\Docs\\a.txt", u""},
      {u"   ", u"", u""},
      {u"", u"", u""},
  };
  for (const auto& c : cases) {
    std::u16string program = u"stale", arguments = u"stale";
    SplitCommandLine(c.command, program, arguments);
    EXPECT_EQ(program, c.program) << kes::text::toUtf8(c.command);
    EXPECT_EQ(arguments, c.arguments) << kes::text::toUtf8(c.command);
  }
  // Long commands are split whole.
  std::u16string program, arguments;
  SplitCommandLine(u"C:\\Tools\\run.exe " + std::u16string(3000, u'x'), program, arguments);
  EXPECT_EQ(program, u"C:\\Tools\\run.exe");
  EXPECT_EQ(arguments.size(), 3000u);
}

// A Run value that does not read fails the listing wherever it lies among the others, not only when it is
// listed last, and in the native view of a 64-bit Windows (PC01's) as in its 32-bit one: the list without
// it is not the computer's startup programs.
TEST_F(StartupCollectorTest, ARunValueThatDoesNotReadFailsTheList) {
  const Machine pc = Open(u"PC01");
  PutDamagedValue(pc, kRun, u"DamagedEntry");
  CoreObjects::ODataObjectList list;
  EXPECT_EQ(ListStartupItems(pc, list), static_cast<DWORD>(ERROR_INVALID_DATA));
  // Values are listed in the order they were made: now a good one follows it.
  kes::registry::Registry store;
  kes::registry::Key run;
  ASSERT_EQ(pc.registry(store), 0u);
  ASSERT_EQ(store.openKey(Hive::LocalMachine, kRun, KEY_SET_VALUE, run), 0u);
  ASSERT_EQ(run.setString(u"GoodAfter", u"C:\\Tools\\good.exe"), 0u);
  EXPECT_EQ(ListStartupItems(pc, list), static_cast<DWORD>(ERROR_INVALID_DATA));
  ASSERT_EQ(run.deleteValue(u"DamagedEntry"), 0u);
  EXPECT_EQ(ListStartupItems(pc, list), 0u);
}

TEST_F(StartupCollectorTest, SwitchingARegistryValueKeepsItsTypeAndBytes) {
  const Machine pc = Open(u"PC01");
  const std::u16string disabledKey = std::u16string(kRun) + u"\\AutorunsDisabled";
  const kes::registry::Value stored = Read(pc, kRun, u"KesAgentCheck");
  ASSERT_EQ(stored.type, static_cast<DWORD>(REG_EXPAND_SZ));

  ASSERT_EQ(SetStartupItemDisabled(pc, u"kesagentcheck", STARTUP_REGISTRY, kRunPath, true), 0u);
  EXPECT_EQ(Read(pc, disabledKey, u"KesAgentCheck"), stored);
  EXPECT_EQ(Read(pc, kRun, u"KesAgentCheck").type, static_cast<DWORD>(REG_NONE));
  EXPECT_EQ(Places(pc, u"KesAgentCheck"), std::vector<std::string>{kes::text::toUtf8(kRunPath) + "|off"});
  // Already off: the value is not in the key.
  EXPECT_EQ(SetStartupItemDisabled(pc, u"KesAgentCheck", STARTUP_REGISTRY, kRunPath, true),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  ASSERT_EQ(SetStartupItemDisabled(pc, u"KesAgentCheck", STARTUP_REGISTRY, kRunPath, false), 0u);
  EXPECT_EQ(Read(pc, kRun, u"KesAgentCheck"), stored);
  EXPECT_EQ(Read(pc, disabledKey, u"KesAgentCheck").type, static_cast<DWORD>(REG_NONE));

  // A switched-off RunOnce value is listed as not RunOnce, under its RunOnce key.
  CoreObjects::ODataObjectList list;
  ASSERT_EQ(ListStartupItems(pc, list), 0u);
  bool seen = false;
  for (int i = 1; i <= list.GetCount(); ++i) {
    const OWinStartupProgram record(list.GetAt(i));
    if (record.GetName().GetWString() != u"Cleanup") continue;
    seen = true;
    EXPECT_EQ(record.GetPath().GetWString(), kRunOncePath);
    EXPECT_TRUE(record.GetDisabled());
    EXPECT_FALSE(record.GetRunOnce());
  }
  EXPECT_TRUE(seen);

  EXPECT_EQ(SetStartupItemDisabled(pc, u"Cleanup", STARTUP_REGISTRY, u"HKLM\\Software", true),
            static_cast<DWORD>(ERROR_BADKEY));
  EXPECT_EQ(SetStartupItemDisabled(pc, u"Cleanup", 7, kRunOncePath, true), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(StartupCollectorTest, DeletingASwitchedOffValueMovesItBackFirst) {
  const Machine pc = Open(u"PC01");
  const std::u16string runOnce = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
  ASSERT_EQ(DeleteStartupItem(pc, u"Cleanup", STARTUP_REGISTRY, kRunOncePath), 0u);
  EXPECT_EQ(Read(pc, runOnce, u"Cleanup").type, static_cast<DWORD>(REG_NONE));
  EXPECT_EQ(Read(pc, runOnce + u"\\AutorunsDisabled", u"Cleanup").type, static_cast<DWORD>(REG_NONE));
  EXPECT_TRUE(Places(pc, u"Cleanup").empty());
  // Gone already: nothing to delete is no error.
  EXPECT_EQ(DeleteStartupItem(pc, u"Cleanup", STARTUP_REGISTRY, kRunOncePath), 0u);
  // The 32-bit view's value, by its own path.
  const std::u16string wowRun = u"HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run";
  ASSERT_EQ(DeleteStartupItem(pc, u"KesUpdate", STARTUP_REGISTRY, wowRun), 0u);
  EXPECT_TRUE(Places(pc, u"KesUpdate").empty());
}

TEST_F(StartupCollectorTest, SwitchingAndDeletingFolderEntriesMovesTheirFiles) {
  const Machine pc = Open(u"PC01");
  const std::u16string tray = std::u16string(kCommonStartup) + u"\\Kestrel Tray.lnk";
  const std::u16string trayOff = std::u16string(kCommonStartup) + u"\\AutorunsDisabled\\Kestrel Tray.lnk";
  ASSERT_EQ(SetStartupItemDisabled(pc, u"Kestrel Tray", STARTUP_FOLDER, kCommonStartup, true), 0u);
  EXPECT_FALSE(OnDrive(pc, tray));
  EXPECT_TRUE(OnDrive(pc, trayOff));
  // The shortcut's target went with it, so it is still listed whole.
  CoreObjects::ODataObjectList list;
  OWinStartupProgram found;
  ASSERT_EQ(FindStartupItem(pc, u"kestrel tray", STARTUP_FOLDER, kCommonStartup, found), 0u);
  EXPECT_TRUE(found.GetDisabled());
  EXPECT_EQ(found.GetBinPath().GetWString(), u"C:\\Program Files\\Kestrel\\kestrel.exe");
  EXPECT_EQ(found.GetArgs().GetWString(), u"/tray");
  // Asking for the state it is in moves nothing.
  ASSERT_EQ(SetStartupItemDisabled(pc, u"Kestrel Tray", STARTUP_FOLDER, kCommonStartup, true), 0u);
  EXPECT_TRUE(OnDrive(pc, trayOff));
  ASSERT_EQ(SetStartupItemDisabled(pc, u"Kestrel Tray", STARTUP_FOLDER, kCommonStartup, false), 0u);
  EXPECT_TRUE(OnDrive(pc, tray));
  EXPECT_FALSE(OnDrive(pc, trayOff));

  ASSERT_EQ(SetStartupItemDisabled(pc, u"old.exe", STARTUP_FOLDER, kPatStartup, false), 0u);
  EXPECT_TRUE(OnDrive(pc, std::u16string(kPatStartup) + u"\\old.exe"));
  EXPECT_EQ(Places(pc, u"old.exe"), std::vector<std::string>{kes::text::toUtf8(kPatStartup) + "|on"});

  // A switched-off file is moved back, then deleted.
  ASSERT_EQ(SetStartupItemDisabled(pc, u"mapdrive.bat", STARTUP_FOLDER, kPatStartup, true), 0u);
  ASSERT_EQ(DeleteStartupItem(pc, u"mapdrive.bat", STARTUP_FOLDER, kPatStartup), 0u);
  EXPECT_FALSE(OnDrive(pc, std::u16string(kPatStartup) + u"\\mapdrive.bat"));
  EXPECT_FALSE(OnDrive(pc, std::u16string(kPatStartup) + u"\\AutorunsDisabled\\mapdrive.bat"));

  // Entries that are not listed: switching does nothing, deleting finds no file.
  EXPECT_EQ(SetStartupItemDisabled(pc, u"desktop.ini", STARTUP_FOLDER, kCommonStartup, true), 0u);
  EXPECT_TRUE(OnDrive(pc, std::u16string(kCommonStartup) + u"\\desktop.ini"));
  EXPECT_EQ(DeleteStartupItem(pc, u"README", STARTUP_FOLDER, kCommonStartup), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(OnDrive(pc, std::u16string(kCommonStartup) + u"\\README"));
}

TEST_F(StartupCollectorTest, ChangesAreJournalledWithTheActingSid) {
  const Machine pc = Open(u"PC01");
  const TokenPtr helpdesk = Logon(pc, u"helpdesk", u"Help#2012");
  ASSERT_TRUE(helpdesk);
  const struct {
    const char* label;
    std::function<DWORD()> run;
    std::vector<std::u16string> ops;
  } actions[] = {
      {"value off", [&] { return SetStartupItemDisabled(pc, u"KestrelTray", STARTUP_REGISTRY, kRunPath, true); },
       {u"RegCreateKey", u"RegSetValue", u"RegDeleteValue"}},
      {"value delete", [&] { return DeleteStartupItem(pc, u"KestrelTray", STARTUP_REGISTRY, kRunPath); },
       {u"RegSetValue", u"RegDeleteValue", u"RegDeleteValue"}},
      {"file off", [&] { return SetStartupItemDisabled(pc, u"Kestrel Tray", STARTUP_FOLDER, kCommonStartup, true); },
       {u"mkdir", u"move"}},
      {"file delete", [&] { return DeleteStartupItem(pc, u"Kestrel Tray", STARTUP_FOLDER, kCommonStartup); },
       {u"move", u"delete"}},
  };
  for (const auto& action : actions) {
    std::int64_t before = 0;
    ASSERT_EQ(pc.journal().lastSeq(before), 0u);
    {
      kes::accounts::ScopedImpersonation asHelpdesk(helpdesk);
      ASSERT_EQ(action.run(), 0u) << action.label;
      EXPECT_EQ(kes::accounts::threadToken(), helpdesk) << action.label;
    }
    std::vector<kes::machine::JournalEntry> entries;
    ASSERT_EQ(pc.journal().entries(before, entries), 0u);
    std::vector<std::u16string> ops;
    for (const auto& entry : entries) {
      ops.push_back(entry.op);
      EXPECT_EQ(entry.actor, helpdesk->user().text()) << action.label;
    }
    EXPECT_EQ(ops, action.ops) << action.label;
  }
}

TEST_F(StartupCollectorTest, NonAdministratorsGet5AndChangeNothing) {
  const Machine pc = Open(u"PC01");
  const TokenPtr pat = Logon(pc, u"pat", u"Pat#2012");
  ASSERT_TRUE(pat);
  const std::string before = Listing(pc);
  std::int64_t seq = 0;
  ASSERT_EQ(pc.journal().lastSeq(seq), 0u);
  {
    kes::accounts::ScopedImpersonation asPat(pat);
    EXPECT_EQ(SetStartupItemDisabled(pc, u"KestrelTray", STARTUP_REGISTRY, kRunPath, true),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(DeleteStartupItem(pc, u"KestrelTray", STARTUP_REGISTRY, kRunPath), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(SetStartupItemDisabled(pc, u"Kestrel Tray", STARTUP_FOLDER, kCommonStartup, true),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(DeleteStartupItem(pc, u"Kestrel Tray", STARTUP_FOLDER, kCommonStartup),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Reading the sessions did not leave the thread as anybody else.
    EXPECT_EQ(kes::accounts::threadToken(), pat);
  }
  EXPECT_EQ(Listing(pc), before);
  std::vector<kes::machine::JournalEntry> entries;
  ASSERT_EQ(pc.journal().entries(seq, entries), 0u);
  EXPECT_TRUE(entries.empty());
}

TEST_F(StartupCollectorTest, NobodyLoggedOnLeavesTheMachinesEntries) {
  const Machine pc = Open(u"PC01");
  kes::sessions::Sessions sessions;
  ASSERT_EQ(kes::sessions::Sessions::open(pc.name(), sessions), 0u);
  ASSERT_EQ(sessions.endAll(), 0u);
  std::vector<SUPP_USER> users;
  EXPECT_EQ(GetInteractiveUsers(pc, users), 0u);
  EXPECT_TRUE(users.empty());
  CoreObjects::ODataObjectList list;
  ASSERT_EQ(ListStartupItems(pc, list), 0u);
  ASSERT_GT(list.GetCount(), 0);
  for (int i = 1; i <= list.GetCount(); ++i) {
    const OWinStartupProgram record(list.GetAt(i));
    EXPECT_TRUE(record.GetMacSide()) << kes::text::toUtf8(record.GetName().GetWString());
    EXPECT_EQ(record.GetOwner().GetWString(), u"ALL USERS");
  }
}

TEST_F(StartupCollectorTest, A32BitWindowsHasNoSecondView) {
  const std::filesystem::path identity = root_ / "hosts" / "PC01" / "seed" / "identity.json";
  std::ifstream in(identity);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  text.replace(text.find("\"joinStatus\""), 0, "\"architecture\": 0, ");
  std::ofstream(identity, std::ios::trunc) << text;
  const Machine pc = Open(u"PC01");
  EXPECT_TRUE(Places(pc, u"KesUpdate").empty());
  EXPECT_EQ(Places(pc, u"KestrelTray"), std::vector<std::string>{kes::text::toUtf8(kRunPath) + "|on"});
}

}  // namespace
