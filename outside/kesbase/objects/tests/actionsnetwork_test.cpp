// The computer's network, file, registry, process and software actions over the fixture network: one
// table row per action member with what it changes, run on PC01, on WS02 while it is off and as a user
// who is no administrator; then the network's deferred results, renames and joins.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "collectors/registrypath.h"
#include "outside/kesbase/objects/tests/actions_fixture.h"
#include "outside/kesbase/objects/tests/computer_fixture.h"
#include "outside/kesbase/uxwin32.h"
#include "platform/accounts/domain.h"
#include "platform/machine/identity.h"
#include "platform/machine/machine.h"
#include "platform/network/adapters.h"
#include "platform/processes/processes.h"
#include "platform/text/utf.h"

namespace kes::testing {
namespace {

using kesobjects::kUnknownComputer;
using kescomputer::computer_IPv4List;
using kescomputer::MemberKind;

constexpr HRESULT kNetAccessDenied = static_cast<HRESULT>(0x80070005u);
constexpr const char16_t* kKey = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Tests";
constexpr const char16_t* kPackageCode = u"{2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901}";

std::uint32_t Ip(const char* text) {
  std::uint32_t out = 0;
  network::parseIpv4(kes::text::toUtf16(text), out);
  return out;
}

// One action: the call, and what a successful call leaves in the target's stores.
struct NetActionRow {
  const char* member;
  std::function<HRESULT(CKesComputer&)> call;
  std::function<bool(const machine::Machine&)> changed;  // null: checked by its own test
};

// The software actions answer true or false and the status check a status, the reason in the last error
// text.
bool AnswersTrueOrFalse(const NetActionRow& row) {
  const std::string name = row.member;
  return name.rfind("exec_Software", 0) == 0 || name == "exec_ipCheckLastActionStatus";
}

// A refused row: its code, or for a row that answers false the code's text.
void ExpectRefused(CKesComputer& c, const NetActionRow& row, HRESULT hr, HRESULT expected) {
  if (!AnswersTrueOrFalse(row)) {
    EXPECT_EQ(hr, expected);
    return;
  }
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_EQ(c.GetLastErrorString(), Uxwin32::GetErrorString(expected));
}

// A file of a computer's root, by its Windows path.
std::filesystem::path HostFile(const machine::Machine& m, const std::string& relative) {
  return m.folder() / "drive_c" / relative;
}

bool RegistryText(const machine::Machine& m, std::u16string_view name, std::u16string& out) {
  return collectors::RegReadValueTextByPath(m, kKey, name, out) == 0;
}

bool HasProduct(const machine::Machine& m) {
  std::u16string name;
  return collectors::RegReadValueTextByPath(
             m, std::u16string(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") +
                    kPackageCode,
             u"DisplayName", name) == 0;
}

op::ORunAsMode AsCaller() {
  op::ORunAsMode mode;
  mode.SetRunAsType(2);
  return mode;
}

std::vector<NetActionRow> ActionRows() {
  using C = CKesComputer;
  const computer_IPv4List gateways{{Ip("192.168.10.254"), 0}};
  const computer_IPv4List dns{{Ip("192.168.10.7"), 0}};
  return {
      {"exec_RenameComputer",
       [](C& c) { return c.exec_RenameComputer(u"PC09", 0, nullptr, nullptr, 0, 0, CoreObjects::OSignal()); },
       nullptr},
      {"exec_JoinDomainWgrp",
       [](C& c) {
         return c.exec_JoinDomainWgrp(u"LABGROUP", nullptr, nullptr, 0, 0, nullptr, 0, 0, CoreObjects::OSignal());
       },
       [](const machine::Machine& m) {
         machine::IdentityRecord r;
         return machine::ComputerIdentity(m).read(r) == 0 && r.domainName == u"LABGROUP";
       }},
      {"exec_SetPrimaryDNSsuffix", [](C& c) { return c.exec_SetPrimaryDNSsuffix(u"lab.test", 0, 0, 1); }, nullptr},
      {"exec_fwSetFirewallOn", [](C& c) { return c.exec_fwSetFirewallOn(0); }, nullptr},
      {"exec_ipSetDefaultGW", [gateways](C& c) { return c.exec_ipSetDefaultGW(u"PRIMARY", gateways); }, nullptr},
      {"exec_ipSetNetSetting", [](C& c) { return c.exec_ipSetNetSetting(u"PRIMARY", nullptr, nullptr, nullptr); },
       nullptr},
      {"exec_ipEnableDHCP_IP", [](C& c) { return c.exec_ipEnableDHCP_IP(u"Local Area Connection"); }, nullptr},
      {"exec_ipRenewDHCPLease", [](C& c) { return c.exec_ipRenewDHCPLease(u"primary"); }, nullptr},
      {"exec_ipCheckLastActionStatus",
       [](C& c) { return c.exec_ipCheckLastActionStatus(15000) == 0 ? S_OK : E_FAIL; },
       nullptr},
      {"exec_ipSetStatic_DNS", [dns](C& c) { return c.exec_ipSetStatic_DNS(u"PRIMARY", dns); }, nullptr},
      {"exec_ipAddStatic_DNS", [dns](C& c) { return c.exec_ipAddStatic_DNS(u"PRIMARY", dns); }, nullptr},
      {"exec_fileCopyFile",
       [](C& c) { return c.exec_fileCopyFile(u"C:\\Docs\\a.txt", u"C:\\Docs\\b.txt", 1, 0, AsCaller()); },
       [](const machine::Machine& m) { return std::filesystem::exists(HostFile(m, "Docs/b.txt")); }},
      {"exec_fileRemoveFile", [](C& c) { return c.exec_fileRemoveFile(u"C:\\Docs\\scratch.txt", AsCaller()); },
       [](const machine::Machine& m) { return !std::filesystem::exists(HostFile(m, "Docs/scratch.txt")); }},
      {"exec_fileCopyDir",
       [](C& c) {
         int failed = -1;
         const HRESULT hr = c.exec_fileCopyDir(u"C:\\Docs", u"C:\\Copy", 1, 0, 1, 0, AsCaller(), &failed);
         return failed == 0 ? hr : E_FAIL;
       },
       [](const machine::Machine& m) { return std::filesystem::exists(HostFile(m, "Copy/Plans/agenda.txt")); }},
      {"exec_fileMakeDirectory", [](C& c) { return c.exec_fileMakeDirectory(u"C:\\New\\Deep", AsCaller()); },
       [](const machine::Machine& m) { return std::filesystem::is_directory(HostFile(m, "New/Deep")); }},
      {"exec_fileRemoveDirectory",
       [](C& c) { return c.exec_fileRemoveDirectory(u"C:\\Docs\\Plans", 0, 0, AsCaller()); },
       [](const machine::Machine& m) { return !std::filesystem::exists(HostFile(m, "Docs/Plans")); }},
      {"exec_fileTransferFile",
       [](C& c) {
         return c.exec_fileTransferFile(u"C:\\Outbox\\note.txt", u"C:\\Inbox\\note.txt", 1, nullptr, nullptr, {},
                                        nullptr);
       },
       [](const machine::Machine& m) { return std::filesystem::exists(HostFile(m, "Inbox/note.txt")); }},
      {"exec_fileTransferDir",
       [](C& c) { return c.exec_fileTransferDir(u"C:\\Outbox", u"C:\\Inbox2", 1, 1, nullptr, nullptr, {}, nullptr); },
       [](const machine::Machine& m) { return std::filesystem::exists(HostFile(m, "Inbox2/Sub/deep.txt")); }},
      {"exec_fileReceiveFile",
       [](C& c) {
         return c.exec_fileReceiveFile(u"C:\\Docs\\a.txt", u"C:\\Received\\a.txt", 1, nullptr,
                                       CoreObjects::OSignal());
       },
       nullptr},
      {"exec_registrySetValue",
       [](C& c) {
         const std::u16string data = u"hello";
         return c.exec_registrySetValue(kKey, u"Text", REG_SZ, data.data(), static_cast<DWORD>(data.size() * 2));
       },
       [](const machine::Machine& m) {
         std::u16string text;
         return RegistryText(m, u"Text", text) && text == u"hello";
       }},
      {"exec_registrySetMZStringValue",
       [](C& c) { return c.exec_registrySetMZStringValue(kKey, u"List", {QStringLiteral("a"), QStringLiteral("b")}); },
       [](const machine::Machine& m) {
         std::u16string text;
         return RegistryText(m, u"List", text);
       }},
      {"exec_registrySetBinaryValue", [](C& c) { return c.exec_registrySetBinaryValue(kKey, u"Bytes", u"0a,ff"); },
       [](const machine::Machine& m) {
         registry::Registry reg;
         registry::Key key;
         std::vector<BYTE> bytes;
         return m.registry(reg) == 0 &&
                reg.openKey(registry::Hive::LocalMachine, u"SOFTWARE\\Kestrava Tests", KEY_READ, key) == 0 &&
                key.getBinary(u"Bytes", bytes) == 0 && bytes == std::vector<BYTE>{0x0a, 0xff};
       }},
      {"exec_registryDelValue", [](C& c) { return c.exec_registryDelValue(kKey, u"Old"); },
       [](const machine::Machine& m) {
         std::u16string text;
         return !RegistryText(m, u"Old", text);
       }},
      {"exec_registryAddKey",
       [](C& c) { return c.exec_registryAddKey(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Tests\\New"); },
       nullptr},
      {"exec_registryDelKey", [](C& c) { return c.exec_registryDelKey(kKey, 0); },
       [](const machine::Machine& m) {
         std::u16string text;
         return !RegistryText(m, u"Old", text);
       }},
      {"exec_registryApplyRegFile", [](C& c) { return c.exec_registryApplyRegFile(u"C:\\Outbox\\settings.reg"); },
       [](const machine::Machine& m) {
         std::u16string text;
         return RegistryText(m, u"Imported", text) && text == u"yes";
       }},
      {"exec_Process_StartNew",
       [](C& c) {
         return c.exec_Process_StartNew(u"C:\\Windows\\notepad.exe", u"a.txt", 0, nullptr, nullptr, nullptr, 0, 20,
                                        1, nullptr, 0, 0);
       },
       [](const machine::Machine& m) {
         std::vector<processes::ProcessRecord> rows;
         processes::Processes(m).list(rows);
         return std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.name == u"notepad.exe"; }) == 2;
       }},
      {"exec_Process_Kill", [](C& c) { return c.exec_Process_Kill(u"notepad.exe", 0); },
       [](const machine::Machine& m) {
         std::vector<processes::ProcessRecord> rows;
         processes::Processes(m).list(rows);
         return std::none_of(rows.begin(), rows.end(), [](const auto& r) { return r.name == u"notepad.exe"; });
       }},
      {"exec_Batch",
       [](C& c) {
         op::ORunBatch batch;
         batch.SetScriptPath(u"C:\\Outbox\\run.bat");
         batch.SetTransferPath(u"C:\\Windows\\Temp\\Batch");
         op::ORunAsMode mode;
         batch.SetRunAsMode(mode);
         return c.exec_Batch(batch);
       },
       nullptr},
      {"exec_SoftwareInstall",
       [](C& c) {
         op::OAppPackageInfo package;
         package.SetPath(u"C:\\Outbox\\tool.msi");
         package.SetAllUsers(true);
         return c.exec_SoftwareInstall(package, 0, 0, nullptr, nullptr) ? S_OK : E_FAIL;
       },
       HasProduct},
      {"exec_SoftwareReinstall",
       [](C& c) { return c.exec_SoftwareReinstall(u"Kestrava Tool", kPackageCode, u"1.0", nullptr) ? S_OK : E_FAIL; },
       nullptr},
      {"exec_SoftwareUpgrade",
       [](C& c) {
         return c.exec_SoftwareUpgrade(u"Kestrava Tool", kPackageCode, u"1.0", u"C:\\Packages\\tool.msi", u"", nullptr)
                    ? S_OK
                    : E_FAIL;
       },
       nullptr},
      {"exec_SoftwareUninstall",
       [](C& c) { return c.exec_SoftwareUninstall(u"Kestrava Tool", kPackageCode, u"1.0", nullptr) ? S_OK : E_FAIL; },
       [](const machine::Machine& m) { return !HasProduct(m); }},
  };
}

class FamilyActionsTest : public ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    ASSERT_EQ(machine::Machine::open(u"PC01", pc01_), 0u);
    ASSERT_EQ(machine::Machine::open(u"", self_), 0u);
    Write(pc01_, "Docs/scratch.txt", "scratch\n");
    Write(self_, "Outbox/note.txt", "a note\n");
    Write(self_, "Outbox/Sub/deep.txt", "deep\n");
    Write(self_, "Outbox/run.bat", "exit 0\n");
    Write(self_, "Outbox/settings.reg",
          "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Tests]\r\n"
          "\"Imported\"=\"yes\"\r\n");
    Write(self_, "Outbox/tool.msi",
          R"({"ProductCode": "{2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901}", "Name": "Kestrava Tool", "Version": "1.0"})");
    Write(pc01_, "Packages/tool.msi",
          R"({"ProductCode": "{2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901}", "Name": "Kestrava Tool", "Version": "1.1"})");
    const std::u16string old = u"old";
    ASSERT_EQ(collectors::RegSetValueByPath(pc01_, kKey, u"Old", REG_SZ,
                                            std::span<const BYTE>(reinterpret_cast<const BYTE*>(old.c_str()), 8)),
              0u);
  }

  static void Write(const machine::Machine& m, const std::string& relative, const std::string& text) {
    const std::filesystem::path file = HostFile(m, relative);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  using ActionsTest::LastSeq;
  static std::int64_t LastSeq(const machine::Machine& m) {
    std::int64_t seq = 0;
    m.journal().lastSeq(seq);
    return seq;
  }

  // Rows that need an earlier row's result run after it, in table order on one computer.
  static void RunInOrder(CKesComputer& c, const std::function<void(const NetActionRow&, HRESULT)>& check) {
    for (const NetActionRow& row : ActionRows()) {
      SCOPED_TRACE(row.member);
      check(row, row.call(c));
    }
  }

  machine::Machine pc01_, self_;
};

TEST_F(FamilyActionsTest, EveryActionRowOfTheseFamiliesIsInTheTable) {
  std::set<std::string> tested;
  for (const NetActionRow& row : ActionRows()) tested.insert(row.member);
  for (const kescomputer::ComputerMember& member : kescomputer::ComputerMembers()) {
    const std::string name = member.name;
    if (std::string("JNOP").find(member.family) == std::string::npos || name.rfind("exec_", 0) != 0) continue;
    // The child objects' rows are covered with the other child actions.
    if (member.kind != MemberKind::Action || name.rfind("exec_Child", 0) == 0) continue;
    EXPECT_TRUE(tested.count(name)) << name << " has no row";
  }
  for (const std::string& name : tested) EXPECT_NE(kescomputer::FindComputerMember(name), nullptr) << name;
}

TEST_F(FamilyActionsTest, EveryActionSucceedsChangesItsStoreAndIsJournalled) {
  CKesComputer c;
  ASSERT_EQ(c.BindResolve(u"PC01"), S_OK);
  std::int64_t seq = LastSeq(pc01_);
  const std::int64_t selfSeq = LastSeq(self_);
  RunInOrder(c, [&](const NetActionRow& row, HRESULT hr) {
    EXPECT_EQ(hr, S_OK) << Utf8(c.GetLastErrorString());
    // One entry on the target names the action, whatever it changed and wherever (a receive changes
    // this computer); the steps of an adapter change, made later on a thread of their own, add none.
    const std::vector<machine::JournalEntry> changes = ChangesAfter(u"PC01", seq);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].facility, u"computer");
    EXPECT_EQ(kes::text::toUtf8(changes[0].op), row.member);
    EXPECT_EQ(LastSeq(self_), selfSeq);
    // The adapter changes are collected before the next; the renew's by the status row that follows.
    const std::string name = row.member;
    if (name.rfind("exec_ip", 0) == 0 && name != "exec_ipCheckLastActionStatus" && name != "exec_ipRenewDHCPLease") {
      EXPECT_EQ(c.exec_ipCheckLastActionStatus(15000), 0) << Utf8(c.GetLastErrorString());
    }
    if (row.changed) {
      EXPECT_TRUE(row.changed(pc01_));
    }
    seq = LastSeq(pc01_);
  });
}

TEST_F(FamilyActionsTest, BatchConsoleKeptInItsFileOrTheActionFails) {
  // The scripts of the host's own computer run as its processes, whose console is captured.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const kes::testing::ScopedEnv self("KESTRAVA_COMPUTERNAME", name);
  const machine::Machine host = Root(u"");
  ASSERT_TRUE(host.live());
  Write(host, "Outbox/say.bat", "echo said\n");
  Write(host, "Logs/say.txt", "before\n");
  struct Case {
    const char16_t* outputFile;
    HRESULT expected;
  } const cases[] = {
      {u"C:\\Logs\\say.txt", S_OK},
      {u"C:\\Missing\\say.txt", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
      {u"C:\\Logs", HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
  };
  CKesComputer c;
  ASSERT_EQ(c.BindResolve(host.name().c_str()), S_OK);
  for (const Case& one : cases) {
    SCOPED_TRACE(kes::text::toUtf8(one.outputFile));
    op::ORunBatch batch;
    batch.SetScriptPath(u"C:\\Outbox\\say.bat");
    batch.SetTransferPath(u"C:\\Windows\\Temp\\Batch");
    batch.SetRunAsMode(op::ORunAsMode());
    batch.SetOutputFile(one.outputFile);
    EXPECT_EQ(c.exec_Batch(batch), one.expected) << Utf8(c.GetLastErrorString());
  }
  std::ifstream in(HostFile(host, "Logs/say.txt"), std::ios::binary);
  const std::string kept(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(kept.rfind("before\n", 0), 0u);
  EXPECT_NE(kept.find("said"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(HostFile(host, "Missing")));
}

// The launcher starts a program as this process; what the batch does after it, and its journal entry, are
// the registered account's.
TEST_F(FamilyActionsTest, ABatchOfARegisteredAccountCleansUpAndIsJournalledAsThatAccount) {
  struct Case {
    const char* label;
    const char16_t* process;  // a user of PC01, and its password
    const char16_t* password;
    bool started;
  } const cases[] = {
      {"this process is another administrator", u"Administrator", u"Admin#PC01", true},
      // pat may start nothing on PC01, nor remove the script: helpdesk removes it.
      {"this process may not change PC01", u"pat", u"Pat#2012", false},
  };
  accounts::TokenPtr helpdesk;
  ASSERT_EQ(accounts::logonUser(pc01_, u"helpdesk", u"PC01", u"Help#2012", LOGON32_LOGON_NETWORK, helpdesk,
                                accounts::LogonOrigin::Network),
            0u);
  for (const Case& one : cases) {
    SCOPED_TRACE(one.label);
    CKesComputer c;
    ASSERT_EQ(c.BindResolve(u"PC01"), S_OK);
    ActAs(c, "helpdesk", "Help#2012");
    accounts::TokenPtr process;
    ASSERT_EQ(accounts::logonUser(pc01_, one.process, u"PC01", one.password, LOGON32_LOGON_INTERACTIVE, process,
                                  accounts::LogonOrigin::Network),
              0u);
    struct ProcessAs {
      explicit ProcessAs(accounts::TokenPtr token) { accounts::setProcessToken(std::move(token)); }
      ~ProcessAs() { accounts::setProcessToken(nullptr); }
    } const processAs(process);

    op::ORunBatch batch;
    batch.SetScriptPath(u"C:\\Outbox\\run.bat");
    batch.SetTransfer(true);
    batch.SetTransferPath(u"C:\\Windows\\Temp\\Batch");
    batch.SetDeleteAfterTransfer(true);
    batch.SetTimeoutSeconds(20);
    batch.SetRunAsMode(op::ORunAsMode());
    const std::int64_t before = LastSeq(pc01_);
    const HRESULT hr = c.exec_Batch(batch);
    EXPECT_EQ(SUCCEEDED(hr), one.started) << Utf8(c.GetLastErrorString());
    EXPECT_FALSE(std::filesystem::exists(HostFile(pc01_, "Windows/Temp/Batch/run.bat")));
    const std::vector<machine::JournalEntry> changes = ChangesAfter(u"PC01", before);
    ASSERT_EQ(changes.size(), one.started ? 1u : 0u);
    if (one.started) {
      EXPECT_EQ(changes[0].op, u"exec_Batch");
      EXPECT_EQ(changes[0].actor, helpdesk->user().text());
    }
    KesCredentials::CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("PC01"));
  }
}

// A package's folder goes along file by file: a name that no Windows folder can hold would climb out of
// the folder it is copied to.
TEST_F(FamilyActionsTest, APackageFolderCopiedAlongLeavesOutNamesThatClimbOut) {
  Write(self_, "Outbox/..\\evil.exe", "evil\n");
  // What the name reaches on this computer, so that a copy would find something to send.
  Write(self_, "evil.exe", "evil\n");
  CKesComputer c;
  ASSERT_EQ(c.BindResolve(u"PC01"), S_OK);
  op::OAppPackageInfo package;
  package.SetPath(u"C:\\Outbox\\tool.msi");
  package.SetAllUsers(true);
  EXPECT_TRUE(c.exec_SoftwareInstall(package, 0, 1, u"C:\\Staging\\Tool", nullptr)) << Utf8(c.GetLastErrorString());
  EXPECT_TRUE(std::filesystem::exists(HostFile(pc01_, "Staging/Tool/tool.msi")));
  EXPECT_TRUE(std::filesystem::exists(HostFile(pc01_, "Staging/Tool/note.txt")));
  EXPECT_FALSE(std::filesystem::exists(HostFile(pc01_, "Staging/evil.exe")));
  EXPECT_TRUE(HasProduct(pc01_));
}

TEST_F(FamilyActionsTest, WS02WhileOffAnswers80070035WithNoChangeAndNoJournal) {
  machine::Machine ws02;
  ASSERT_EQ(machine::Machine::open(u"WS02", ws02), 0u);
  CKesComputer c;
  ASSERT_EQ(c.BindResolve(u"WS02"), S_OK);
  const std::int64_t before = LastSeq(ws02);
  RunInOrder(c, [&](const NetActionRow& row, HRESULT hr) { ExpectRefused(c, row, hr, kUnknownComputer); });
  EXPECT_EQ(c.exec_ipCheckLastActionStatus(0), 1627);
  EXPECT_EQ(LastSeq(ws02), before);
}

TEST_F(FamilyActionsTest, ANonAdministratorIsRefusedEveryActionWithNoChangeAndNoJournal) {
  CKesComputer c;
  ASSERT_EQ(c.BindResolve(u"PC01"), S_OK);
  ActAsPat(c);
  const std::int64_t before = LastSeq(pc01_);
  for (const NetActionRow& row : ActionRows()) {
    SCOPED_TRACE(row.member);
    const bool was = row.changed && row.changed(pc01_);
    ExpectRefused(c, row, row.call(c), kNetAccessDenied);
    if (row.changed) {
      EXPECT_EQ(row.changed(pc01_), was);
    }
  }
  EXPECT_TRUE(ChangesAfter(u"PC01", before).empty());
  EXPECT_TRUE(std::filesystem::exists(HostFile(pc01_, "Docs/a.txt")));
}

TEST_F(FamilyActionsTest, AdapterChangesAnswerLaterWith259WhileRunningAnd1627WithTheReason) {
  CKesComputer c;
  ASSERT_EQ(c.BindResolve(u"PC01"), S_OK);
  // No change was asked for.
  EXPECT_EQ(c.exec_ipCheckLastActionStatus(0), 1627);
  EXPECT_FALSE(c.GetLastErrorString().isEmpty());
  // A change held up on the computer is still running when asked without waiting, and fails later.
  machine::setClock(nullptr);
  std::vector<network::Adapter> adapters;
  ASSERT_EQ(network::Adapters(pc01_).list(adapters), 0u);
  const std::vector<std::u16string> servers = adapters.front().dnsServers;
  ASSERT_EQ(pc01_.faults().add({u"network", u"configure", u"", ERROR_GEN_FAILURE, 1, 1500}), 0u);
  ASSERT_EQ(c.exec_ipSetStatic_DNS(u"PRIMARY", {{Ip("10.0.0.53"), 0}}), S_OK);
  EXPECT_EQ(c.exec_ipCheckLastActionStatus(0), 259);
  EXPECT_EQ(c.exec_ipSetStatic_DNS(u"PRIMARY", {{Ip("10.0.0.54"), 0}}), static_cast<HRESULT>(0x800700AAu));
  EXPECT_EQ(c.exec_ipCheckLastActionStatus(15000), 1627);
  EXPECT_FALSE(c.GetLastErrorString().isEmpty());
  ASSERT_EQ(network::Adapters(pc01_).list(adapters), 0u);
  EXPECT_EQ(adapters.front().dnsServers, servers);
  // A connection the computer does not have fails when it runs.
  ASSERT_EQ(c.exec_ipSetDefaultGW(u"No Such Connection", {{Ip("10.0.0.1"), 0}}), S_OK);
  EXPECT_EQ(c.exec_ipCheckLastActionStatus(15000), 1627);
  EXPECT_FALSE(c.GetLastErrorString().isEmpty());
  // Empty lists start nothing.
  EXPECT_EQ(c.exec_ipSetDefaultGW(u"PRIMARY", {}), E_INVALIDARG);
}

TEST_F(FamilyActionsTest, AddedDnsServersFollowTheConnectionsOwnOnce) {
  CKesComputer c;
  ASSERT_EQ(c.BindResolve(u"PC01"), S_OK);
  ASSERT_EQ(c.exec_ipAddStatic_DNS(u"PRIMARY", {{Ip("192.168.10.6"), 0}, {Ip("10.1.1.1"), 0}}), S_OK);
  ASSERT_EQ(c.exec_ipCheckLastActionStatus(15000), 0) << Utf8(c.GetLastErrorString());
  std::vector<network::Adapter> adapters;
  ASSERT_EQ(network::Adapters(pc01_).list(adapters), 0u);
  ASSERT_FALSE(adapters.empty());
  EXPECT_EQ(adapters.front().dnsServers,
            (std::vector<std::u16string>{u"192.168.10.5", u"192.168.10.6", u"10.1.1.1"}));
}

TEST_F(FamilyActionsTest, ARenameSurvivesTheRebootAndTheNewNameFindsTheSameRoot) {
  CKesComputer c;
  ASSERT_EQ(c.BindResolve(u"PC01"), S_OK);
  ASSERT_EQ(c.exec_RenameComputer(u"PC09", 0, nullptr, nullptr, 1, 1, CoreObjects::OSignalTimer(5000)), S_OK)
      << Utf8(c.GetLastErrorString());
  std::u16string active;
  ASSERT_EQ(machine::ComputerIdentity(pc01_).getComputerNameEx(ComputerNameNetBIOS, active), 0u);
  EXPECT_EQ(active, u"PC09");
  machine::Machine renamed;
  ASSERT_EQ(machine::Machine::open(u"PC09", renamed), 0u);
  EXPECT_EQ(renamed.folder(), pc01_.folder());
  // A second restart keeps the name.
  ASSERT_EQ(machine::ComputerIdentity(renamed).applyPendingNames(), 0u);
  ASSERT_EQ(machine::ComputerIdentity(renamed).getComputerNameEx(ComputerNameNetBIOS, active), 0u);
  EXPECT_EQ(active, u"PC09");
  CKesComputer again;
  ASSERT_EQ(again.BindResolve(u"PC09"), S_OK);
  // Renamed once more, the computer has only its newest name.
  ASSERT_EQ(again.exec_RenameComputer(u"PC10", 0, nullptr, nullptr, 1, 0, CoreObjects::OSignal()), S_OK);
  machine::Machine newest;
  ASSERT_EQ(machine::Machine::open(u"PC10", newest), 0u);
  EXPECT_EQ(newest.folder(), pc01_.folder());
  EXPECT_EQ(machine::Machine::open(u"PC09", renamed), static_cast<DWORD>(ERROR_BAD_NETPATH));
}

TEST_F(FamilyActionsTest, AJoinLandsInTheOrganisationalUnitGiven) {
  CKesComputer c;
  ASSERT_EQ(c.BindResolve(u"PC01"), S_OK);
  ASSERT_EQ(c.exec_JoinDomainWgrp(u"KESTRAVA", u"KESTRAVA\\anna", u"Anna#2011", 1, 1,
                                  u"OU=Lab,OU=Workstations,DC=kestrava,DC=test", 0, 0, CoreObjects::OSignal()),
            S_OK)
      << Utf8(c.GetLastErrorString());
  EXPECT_NE(DirectoryText().find("dn: CN=PC01,OU=Lab,OU=Workstations,DC=kestrava,DC=test"), std::string::npos);
  machine::IdentityRecord record;
  ASSERT_EQ(machine::ComputerIdentity(pc01_).read(record), 0u);
  EXPECT_EQ(record.joinStatus, NetSetupDomainName);
  // A wrong password joins nothing.
  CKesComputer srv;
  ASSERT_EQ(srv.BindResolve(u"SRV01"), S_OK);
  EXPECT_EQ(srv.exec_JoinDomainWgrp(u"KESTRAVA", u"KESTRAVA\\anna", u"wrong", 1, 1, nullptr, 0, 0,
                                    CoreObjects::OSignal()),
            static_cast<HRESULT>(0x8007052Eu));
}

// The direct link's changes count the domain passwords they check at the account's gate, as any logon's;
// a change that checks none (a workgroup join or rename of a workgroup computer) counts nothing.
TEST_F(FamilyActionsTest, TheDirectLinksChangesCountThePasswordsTheyCheck) {
  const auto counted = [] {
    accounts::DomainAccount anna;
    EXPECT_EQ(accounts::findDomainAccount(u"KESTRAVA", u"anna", anna), 0u);
    const auto& values = anna.entry->values(u"badPwdCount");
    return values.empty() ? 0 : std::stoi(values.front());
  };
  // A join names a domain or workgroup (joining a workgroup from a domain leaves it), a rename a new name.
  const struct {
    const char* what;
    const char16_t* computer;
    bool join;
    const char16_t* name;
    int domain;
    int counts;
  } cases[] = {
      {"a workgroup join", u"PC01", true, u"LABGROUP", 0, 0},
      {"a workgroup computer's rename", u"PC01", false, u"PC09", 0, 0},
      {"a join", u"PC01", true, u"KESTRAVA", 1, 1},
      {"a member's rename", u"WS01", false, u"WS09", 1, 1},
      {"a member's leave", u"WS01", true, u"LABGROUP", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CKesComputer computer;
    ASSERT_EQ(computer.BindResolve(c.computer), S_OK);
    const int before = counted();
    const HRESULT hr = c.join ? computer.exec_JoinDomainWgrp(c.name, u"KESTRAVA\\anna", u"wrong", c.domain, c.domain,
                                                             nullptr, 0, 0, CoreObjects::OSignal())
                              : computer.exec_RenameComputer(c.name, c.domain, u"KESTRAVA\\anna", u"wrong", 0, 0,
                                                             CoreObjects::OSignal());
    EXPECT_EQ(counted() - before, c.counts);
    if (c.counts) { EXPECT_EQ(hr, static_cast<HRESULT>(0x8007052Eu)); }
  }
}

}  // namespace
}  // namespace kes::testing
