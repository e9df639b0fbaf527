// Commands 85 to 93, 42 and 56 through the dispatcher on PC01: what they answer, what they change, the
// journal's actor (the client on the rows that impersonate), and what a non-administrator is refused.
#include <gtest/gtest.h>

#include "agent/operations/tests/monitor_test.h"
#include "collectors/servicecontrol.h"
#include "core/dataobject.h"
#include "platform/accounts/accounts.h"
#include "platform/machine/journal.h"
#include "platform/registry/registry.h"
#include "platform/win32/services.h"

namespace {

using namespace kes::agent;
using namespace kes::agent::operations;
using namespace kes::agent::operations::testing;
using kes::collectors::OMacService;
using kes::machine::JournalEntry;

class ServiceHandlersTest : public MonitorTest {
 protected:
  std::int64_t Mark() {
    std::int64_t seq = 0;
    EXPECT_EQ(computer_.journal().lastSeq(seq), 0u);
    return seq;
  }
  std::vector<JournalEntry> Since(std::int64_t seq) {
    std::vector<JournalEntry> out;
    EXPECT_EQ(computer_.journal().entries(seq, out), 0u);
    return out;
  }
  OMacService Read(const char16_t* name) {
    OMacService record;
    EXPECT_EQ(kes::collectors::ReadServiceConfig(computer_, name, record), 0u);
    return record;
  }
  KesCSFrame Change(MonitorDispatcher::Context& context, const OMacService& requested) {
    KesCSFrame frame;
    frame.ID = 87;
    frame.AddDataObject(requested, u"srv");
    EXPECT_EQ(dispatcher_->Dispatch(frame, context), 0);
    return frame;
  }
  DWORD Rights(const std::u16string& account, std::vector<std::u16string>& out) {
    kes::accounts::LocalAccounts accounts;
    EXPECT_EQ(kes::accounts::LocalAccounts::open(u"PC01", accounts), 0u);
    kes::accounts::AccountName name;
    if (const DWORD rc = accounts.lookupName(account, name)) return rc;
    return accounts.rights(name.sid, out);
  }
  std::u16string Sid(MonitorDispatcher::Context& context) { return context.clientToken->user().text(); }
};

TEST_F(ServiceHandlersTest, ListsServicesAndDrivers) {
  auto connection = Connection(false);
  for (const char16_t* drivers : {u"0", u"1"}) {
    KesCSFrame answer = Ask(connection, 85, {drivers});
    EXPECT_EQ(answer.resultCode, 0u);
    CoreObjects::ODataObjectList list;
    ASSERT_TRUE(answer.GetDataObjectListByName(u"inf", list));
    CoreObjects::ODataObjectList expected;
    ASSERT_EQ(kes::collectors::ListServices(computer_, expected, drivers[0] == u'1'), 0u);
    EXPECT_EQ(list.GetCount(), expected.GetCount()) << kes::text::toUtf8(drivers);
  }
  KesCSFrame one = Ask(connection, 86, {u"Spooler"});
  EXPECT_EQ(one.resultCode, 0u);
  CoreObjects::ODataObject record;
  ASSERT_TRUE(one.GetDataObjectByName(u"inf", record));
  EXPECT_EQ(OMacService(record).GetDisplayName().GetWString(), u"Print Spooler");
  EXPECT_EQ(Ask(connection, 86, {u"NoSuchService"}).resultCode, 0x80070000u | ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceHandlersTest, ChangesOnlyWhatDiffers) {
  auto admin = Connection();
  const OMacService spooler = Read(u"Spooler");
  std::int64_t mark = Mark();
  EXPECT_EQ(Change(admin, OMacService(spooler.Clone())).resultCode, 0u);
  std::vector<JournalEntry> entries = Since(mark);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].op, u"ChangeServiceConfig");
  EXPECT_EQ(entries[0].actor, Sid(admin));
  for (const char16_t* absent : {u"\"type\"", u"\"start\"", u"\"errorControl\"", u"\"account\""})
    EXPECT_EQ(entries[0].args.find(absent), std::u16string::npos) << kes::text::toUtf8(entries[0].args);

  OMacService described(spooler.Clone());
  described.SetDescription(u"Queues print jobs.");
  EXPECT_EQ(Change(admin, described).resultCode, 0u);
  EXPECT_EQ(Read(u"Spooler").GetDescription().GetWString(), u"Queues print jobs.");

  // A new account is granted the service logon right; LocalSystem is not.
  OMacService account(spooler.Clone());
  account.SetStartLoginName(u".\\pat");
  account.SetStartLoginPwd(u"Pat#2012");
  EXPECT_EQ(Change(admin, account).resultCode, 0u);
  std::vector<std::u16string> rights;
  ASSERT_EQ(Rights(u"pat", rights), 0u);
  EXPECT_NE(std::find(rights.begin(), rights.end(), u"SeServiceLogonRight"), rights.end());
  OMacService system(Read(u"Spooler").Clone());
  system.SetStartLoginName(u"LocalSystem");
  mark = Mark();
  EXPECT_EQ(Change(admin, system).resultCode, 0u);
  for (const JournalEntry& e : Since(mark)) EXPECT_NE(e.op, u"LsaAddAccountRights") << kes::text::toUtf8(e.args);
}

TEST_F(ServiceHandlersTest, RefusesWhatDoesNotDecodeAndNonAdministrators) {
  auto admin = Connection();
  KesCSFrame frame;
  frame.ID = 87;
  frame.AddDataString(u"not a data object", u"srv");
  ASSERT_EQ(dispatcher_->Dispatch(frame, admin), 0);
  EXPECT_EQ(frame.resultCode, 0x80070057u);

  // A record whose last field is cut short is not what the client sent: what it lost would read as 0 or
  // empty, and the fields before it are no change to make without it.
  const OMacService before = Read(u"Spooler");
  OMacService described(before.Clone());
  described.SetDescription(u"Queues print jobs.");
  const CoreObjects::OMemObject bytes = described.Serialize();
  KesCSFrame cut;
  cut.ID = 87;
  cut.AddDataString(BytesToHexString(bytes.Bytes(), bytes.GetSize()) + u"090553746172", u"srv");
  std::int64_t mark = Mark();
  ASSERT_EQ(dispatcher_->Dispatch(cut, admin), 0);
  EXPECT_EQ(cut.resultCode, 0x80070057u);
  EXPECT_TRUE(Since(mark).empty());
  EXPECT_EQ(Read(u"Spooler").GetStartup(), before.GetStartup());
  EXPECT_EQ(Read(u"Spooler").GetDescription().GetWString(), before.GetDescription().GetWString());

  auto user = Connection(false);
  OMacService disabled(before.Clone());
  disabled.SetStartup(SERVICE_DISABLED);
  mark = Mark();
  EXPECT_EQ(Change(user, disabled).resultCode, 0x80070005u);
  for (std::int32_t id : {88, 89, 90, 91, 92, 93})
    EXPECT_EQ(Ask(user, id, {u"Spooler", u"1", u"1000"}).resultCode, 0x80070005u) << id;
  EXPECT_TRUE(Since(mark).empty());
  EXPECT_EQ(Read(u"Spooler").GetStartup(), before.GetStartup());
  EXPECT_EQ(Read(u"Spooler").GetStatus(), before.GetStatus());
}

TEST_F(ServiceHandlersTest, ControlsWaitForTheirStates) {
  auto admin = Connection();
  EXPECT_EQ(Ask(admin, 88, {u"NoSuchService"}).resultCode, 0u);
  // BITS is stopped and takes 3 s to start: a one-second limit runs out.
  EXPECT_EQ(Ask(admin, 90, {u"BITS", u"1", u"1000"}).resultCode, 0x80070000u | ERROR_TIMEOUT);
  EXPECT_EQ(Ask(admin, 90, {u"BITS", u"1", u"5000"}).resultCode, 0u);
  EXPECT_EQ(Read(u"BITS").GetStatus(), static_cast<std::int32_t>(SERVICE_RUNNING));
  EXPECT_EQ(Ask(admin, 91, {u"BITS", u"1", u"-1"}).resultCode, 0u);
  EXPECT_EQ(Read(u"BITS").GetStatus(), static_cast<std::int32_t>(SERVICE_STOPPED));
  // Restarting a stopped service starts it.
  const std::int64_t mark = Mark();
  EXPECT_EQ(Ask(admin, 89, {u"BITS", u"-1"}).resultCode, 0u);
  EXPECT_EQ(Read(u"BITS").GetStatus(), static_cast<std::int32_t>(SERVICE_RUNNING));
  for (const JournalEntry& e : Since(mark)) EXPECT_EQ(e.actor, Sid(admin)) << kes::text::toUtf8(e.op);
  // Spooler accepts no pause: the service manager's answer comes back.
  EXPECT_NE(Ask(admin, 92, {u"Spooler", u"0", u"0"}).resultCode, 0u);
  EXPECT_EQ(Ask(admin, 91, {u"Spooler", u"1", u"5000"}).resultCode, 0u);
  EXPECT_EQ(Ask(admin, 93, {u"Spooler", u"0", u"0"}).resultCode, 0x80070000u | ERROR_SERVICE_NOT_ACTIVE);
}

class SystemActionsTest : public ServiceHandlersTest {
 protected:
  DWORD Policy(const char16_t* key, const char16_t* value) {
    kes::registry::Registry hive;
    kes::registry::Key k;
    DWORD out = 0xFFFFFFFFu;
    if (computer_.registry(hive) == 0 && hive.openKey(kes::registry::Hive::LocalMachine, key, KEY_READ, k) == 0)
      if (k.getDword(value, out) != 0) out = 0xFFFFFFFFu;
    return out;
  }
  void SetPolicy(const char16_t* key, const char16_t* value, DWORD data) {
    kes::registry::Registry hive;
    kes::registry::Key k;
    ASSERT_EQ(computer_.registry(hive), 0u);
    ASSERT_EQ(hive.createKey(kes::registry::Hive::LocalMachine, key, KEY_ALL_ACCESS, k), 0u);
    ASSERT_EQ(k.setDword(value, data), 0u);
  }
  static constexpr char16_t kSystemKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
  static constexpr char16_t kPrinters[] = u"SOFTWARE\\Policies\\Microsoft\\Windows NT\\Printers";
};

TEST_F(SystemActionsTest, SecureAttentionWritesAndRestoresThePolicy) {
  auto user = Connection(false);
  EXPECT_EQ(Ask(user, 42, {u"1"}).resultCode, 0x80070005u);

  std::int64_t mark = Mark();
  EXPECT_EQ(Ask(user, 42, {u"0"}).resultCode, 0u);
  std::vector<JournalEntry> entries = Since(mark);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].op, u"SendSAS");
  // The policy was missing: written for the sequence and deleted again.
  EXPECT_EQ(Policy(kSystemKey, u"SoftwareSASGeneration"), 0xFFFFFFFFu);

  SetPolicy(kSystemKey, u"SoftwareSASGeneration", 3);
  auto admin = Connection();
  EXPECT_EQ(Ask(admin, 42, {u"1"}).resultCode, 0u);
  EXPECT_EQ(Policy(kSystemKey, u"SoftwareSASGeneration"), 3u);
  SetPolicy(kSystemKey, u"SoftwareSASGeneration", 0);
  EXPECT_EQ(Ask(admin, 42, {u"1"}).resultCode, 0u);
  EXPECT_EQ(Policy(kSystemKey, u"SoftwareSASGeneration"), 0u);
}

TEST_F(SystemActionsTest, SpoolerPolicyAfterTheHelpersAnswer) {
  int helperCalls = 0;
  dispatcher_->SetHelperForwarder([&](KesCSFrame& frame, MonitorDispatcher::Context&, const kes::agent::host::CommandRow& row) {
    ++helperCalls;
    EXPECT_EQ(row.helper, kes::agent::host::HelperKind::User);
    frame.RemoveAllData();
    frame.AddDataString(u"helper");
    frame.frameType = 1;
    frame.resultCode = 0x1234;
  });
  auto user = Connection(false);
  EXPECT_EQ(Ask(user, 56).resultCode, 0x80070005u);
  EXPECT_EQ(helperCalls, 0);
  EXPECT_EQ(Policy(kPrinters, u"RegisterSpoolerRemoteRpcEndPoint"), 0xFFFFFFFFu);

  auto admin = Connection();
  std::int64_t mark = Mark();
  KesCSFrame answer = Ask(admin, 56);
  EXPECT_EQ(answer.resultCode, 0x1234u);
  EXPECT_EQ(answer.GetDataString(0), u"helper");
  EXPECT_EQ(Policy(kPrinters, u"RegisterSpoolerRemoteRpcEndPoint"), 1u);
  int starts = 0;
  for (const JournalEntry& e : Since(mark))
    if (e.op == u"StartService" && e.args.find(u"Spooler") != std::u16string::npos) ++starts;
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(Read(u"Spooler").GetStatus(), static_cast<std::int32_t>(SERVICE_RUNNING));

  mark = Mark();
  Ask(admin, 56);
  EXPECT_EQ(helperCalls, 2);
  EXPECT_TRUE(Since(mark).empty());
}

}  // namespace
