// The system handlers in this process, through the dispatcher and the command table on a copy of the
// fixture network (PC01): the environment changes and the helpers they tell, automatic logon, closing
// open files and the temporary-folder share. The answers a real agent gives are in agent_system_test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/host/dispatcher.h"
#include "agent/operations/computerhandlers.h"
#include "collectors/environment.h"
#include "collectors/shares.h"
#include "platform/accounts/token.h"
#include "platform/registry/registry.h"
#include "platform/testing/network_root.h"
#include "platform/tests/host_root.h"
#include "platform/text/utf.h"

namespace {

using namespace kes::agent;
using namespace kes::agent::operations;
using kes::machine::Machine;
namespace op = Services::KCoS::Operator;

struct FakeConnection {};
using TestDispatcher = host::Dispatcher<KesCSFrame, FakeConnection>;

constexpr char16_t kWinlogon[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
constexpr char16_t kSystemEnvironment[] = u"System\\CurrentControlSet\\Control\\Session Manager\\Environment";

struct Notice {
  std::int32_t session;
  bool everySession;
  bool operator==(const Notice&) const = default;
};

class SystemHandlersTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    ASSERT_EQ(Machine::open(u"PC01", pc01_), 0u);
    dispatcher_ = std::make_unique<TestDispatcher>(pc01_);
    ASSERT_EQ(RegisterComputerOperations(*dispatcher_, pc01_, nullptr,
                                       [this](std::int32_t session, bool every) {
                                         std::lock_guard hold(lock_);
                                         notices_.push_back({session, every});
                                       }),
              0);
    ASSERT_EQ(kes::accounts::logonUser(pc01_, u"Administrator", u".", u"Admin#PC01", 2, admin_,
                                       kes::accounts::LogonOrigin::Local),
              0u);
    ASSERT_EQ(kes::accounts::logonUser(pc01_, u"pat", u".", u"Pat#2012", 2, pat_, kes::accounts::LogonOrigin::Local),
              0u);
  }
  void TearDown() override {
    kes::collectors::PreventNextAutoLogon(pc01_, false, 10);
    dispatcher_.reset();
    NetworkRootTest::TearDown();
  }

  // Dispatches as the administrator (or as pat) and returns the answer.
  KesCSFrame Run(KesCSFrame frame, bool asAdmin = true) {
    TestDispatcher::Context context;
    context.clientToken = asAdmin ? admin_ : pat_;
    context.clientIsAdmin = asAdmin;
    EXPECT_EQ(dispatcher_->Dispatch(frame, context), 0);
    EXPECT_EQ(frame.frameType, 1);
    return frame;
  }
  static KesCSFrame Request(std::int32_t id, std::int32_t session = -1) {
    KesCSFrame frame;
    frame.ID = id;
    frame.session = session;
    return frame;
  }
  DWORD ValueType(kes::registry::Hive hive, std::u16string_view key, std::u16string_view name) {
    kes::registry::Registry registry;
    kes::registry::Key k;
    DWORD type = 0, size = 0;
    if (pc01_.registry(registry) || registry.openKey(hive, key, KEY_READ, k)) return 0;
    return k.queryValue(name, &type, nullptr, &size) == 0 ? type : 0;
  }
  std::u16string Winlogon(std::u16string_view name) {
    kes::registry::Registry registry;
    kes::registry::Key k;
    std::u16string out;
    if (pc01_.registry(registry) || registry.openKey(kes::registry::Hive::LocalMachine, kWinlogon, KEY_READ, k))
      return u"<no key>";
    return k.getString(name, out) == 0 ? out : u"<none>";
  }
  std::vector<Notice> Notices() {
    std::lock_guard hold(lock_);
    return notices_;
  }

  Machine pc01_;
  std::unique_ptr<TestDispatcher> dispatcher_;
  kes::accounts::TokenPtr admin_, pat_;
  std::mutex lock_;
  std::vector<Notice> notices_;
};

KesCSFrame SetVariable(std::u16string_view name, std::u16string_view value, bool system, std::u16string_view user,
                       std::int32_t session = -1) {
  KesCSFrame frame;
  frame.ID = 65;
  frame.session = session;
  op::OEnvVariable variable;
  variable.SetName(std::u16string(name));
  variable.SetValue(std::u16string(value));
  variable.SetIsSystemVar(system);
  frame.AddDataObject(variable, u"var");
  if (!user.empty()) frame.AddDataString(user, u"usr");
  return frame;
}

TEST_F(SystemHandlersTest, EnvironmentChangesTellTheHelpersOfTheRightSessions) {
  // Two "%" make an expandable value, one does not; a system variable tells every session.
  EXPECT_EQ(Run(SetVariable(u"KES_EXP", u"%SystemRoot%\\x", true, {}, 3)).resultCode, 0u);
  EXPECT_EQ(ValueType(kes::registry::Hive::LocalMachine, kSystemEnvironment, u"KES_EXP"), REG_EXPAND_SZ);
  EXPECT_EQ(Run(SetVariable(u"KES_ONE", u"50%", true, {})).resultCode, 0u);
  EXPECT_EQ(ValueType(kes::registry::Hive::LocalMachine, kSystemEnvironment, u"KES_ONE"), REG_SZ);
  EXPECT_EQ(Notices(), (std::vector<Notice>{{3, true}, {-1, true}}));
  notices_.clear();

  // A user variable needs "usr", and tells only the request's session.
  EXPECT_EQ(Run(SetVariable(u"KES_U", u"v", false, {}, 1)).resultCode, 0x80070057u);
  EXPECT_TRUE(Notices().empty());
  EXPECT_EQ(Run(SetVariable(u"KES_U", u"v", false, u"pat", 1)).resultCode, 0u);
  EXPECT_EQ(Notices(), (std::vector<Notice>{{1, false}}));
  notices_.clear();

  // An unreadable object is a bad parameter; nothing is told.
  KesCSFrame broken = Request(65);
  broken.AddDataString(u"not hex", u"var");
  EXPECT_EQ(Run(broken).resultCode, 0x80070057u);

  // Deleting: empty name and a user deletion without account are refused; a missing variable is deleted.
  struct Case {
    std::u16string name;
    int user;
    std::u16string account;
    DWORD code;
    std::vector<Notice> told;
  };
  const Case cases[] = {
      {u"", 0, u"", 0x80070057u, {}},
      {u"KES_U", 1, u"", 0x80070057u, {}},
      {u"KES_U", 1, u"pat", 0, {{2, false}}},
      {u"KES_NEVER_SET", 1, u"pat", 0, {{2, false}}},
      {u"KES_EXP", 0, u"", 0, {{2, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kes::text::toUtf8(c.name));
    notices_.clear();
    KesCSFrame frame = Request(66, 2);
    frame.AddDataString(std::u16string_view(c.name));
    frame.AddDataUInt(static_cast<std::uint32_t>(c.user));
    frame.AddDataString(std::u16string_view(c.account));
    EXPECT_EQ(Run(frame).resultCode, c.code);
    EXPECT_EQ(Notices(), c.told);
  }
  EXPECT_EQ(ValueType(kes::registry::Hive::LocalMachine, kSystemEnvironment, u"KES_EXP"), 0u);
}

TEST_F(SystemHandlersTest, TheNoticeTravelsAsRequestSixteenThroughTheHelperRoutes) {
  // The notice the agent itself wires: row 16 of the dispatcher, served by the helpers' forwarder.
  TestDispatcher dispatcher(pc01_);
  ASSERT_EQ(RegisterComputerOperations(dispatcher, pc01_, nullptr), 0);
  std::vector<KesCSFrame> forwarded;
  dispatcher.SetHelperForwarder([&](KesCSFrame& frame, TestDispatcher::Context&, const host::CommandRow& row) {
    EXPECT_EQ(row.helper, host::HelperKind::System);
    forwarded.push_back(frame);
    frame.RemoveAllData();
    frame.SetWin32Result(0);
  });
  auto run = [&](KesCSFrame frame) {
    TestDispatcher::Context context;
    context.clientToken = admin_;
    context.clientIsAdmin = true;
    dispatcher.Dispatch(frame, context);
    return frame.resultCode;
  };
  EXPECT_EQ(run(SetVariable(u"KES_SYS", u"1", true, {}, 4)), 0u);
  EXPECT_EQ(run(SetVariable(u"KES_USR", u"1", false, u"pat", 5)), 0u);
  ASSERT_EQ(forwarded.size(), 2u);
  EXPECT_EQ(forwarded[0].ID, 16);
  EXPECT_EQ(forwarded[0].session, 4);
  ASSERT_EQ(forwarded[0].Items().size(), 1u);
  EXPECT_EQ(forwarded[0].GetDataInt(0), 1);  // every session
  EXPECT_EQ(forwarded[1].ID, 16);
  EXPECT_EQ(forwarded[1].session, 5);
  EXPECT_TRUE(forwarded[1].Items().empty());  // the request's session only
}

TEST_F(SystemHandlersTest, AutomaticLogon) {
  const std::u16string stored = Winlogon(u"DefaultPassword");
  auto set = [&](std::u16string_view user, std::u16string_view password, bool asAdmin = true) {
    KesCSFrame frame = Request(152);
    frame.AddDataUInt(1, u"set");
    op::OWAutoLoginInfo info;
    info.SetAutoLogin(true);
    info.SetForceAutoLogin(false);
    info.SetAutoLoginUser(std::u16string(user));
    info.SetAutoLoginPwd(std::u16string(password));
    frame.AddDataObject(info, u"inf");
    return Run(frame, asAdmin).resultCode;
  };
  // The mask keeps the stored password; a new one replaces it.
  EXPECT_EQ(set(u"PC01\\pat", kes::collectors::kAutoLogonPasswordMask), 0u);
  EXPECT_EQ(Winlogon(u"DefaultPassword"), stored);
  EXPECT_EQ(Winlogon(u"DefaultUserName"), u"pat");
  EXPECT_EQ(Winlogon(u"AutoAdminLogon"), u"1");
  EXPECT_EQ(set(u"PC01\\pat", u"Secret#1"), 0u);
  EXPECT_EQ(Winlogon(u"DefaultPassword"), u"Secret#1");
  // Only an administrator may change it; the query is anyone's.
  EXPECT_EQ(set(u"PC01\\x", u"y", false), 0x80070005u);
  EXPECT_EQ(Winlogon(u"DefaultUserName"), u"pat");

  KesCSFrame undecodable = Request(152);
  undecodable.AddDataUInt(1, u"set");
  undecodable.AddDataString(u"0102zz", u"inf");
  EXPECT_EQ(Run(undecodable).resultCode, 0x80070057u);

  KesCSFrame query = Request(152);
  query.AddDataUInt(1, u"query");
  KesCSFrame answer = Run(query, false);
  EXPECT_EQ(answer.resultCode, 0u);
  CoreObjects::ODataObject got;
  ASSERT_TRUE(answer.GetDataObjectByName(u"inf", got));
  op::OWAutoLoginInfo expected;
  ASSERT_EQ(kes::collectors::QueryAutoLogon(pc01_, expected), 0u);
  EXPECT_EQ(got.ToStringW(), expected.ToStringW());
  EXPECT_FALSE(op::OWAutoLoginInfo(got).GetNoNextAutoLogonOn());

  KesCSFrame prevent = Request(152);
  prevent.AddDataUInt(1, u"preventOnce");
  EXPECT_EQ(Run(prevent).resultCode, 0u);
  EXPECT_TRUE(kes::collectors::AutoLogonWatchRunning(pc01_));
  EXPECT_EQ(Run(prevent, false).resultCode, 0x80070005u);
}

TEST_F(SystemHandlersTest, ClosingAnOpenFileAnswersTheCloseResult) {
  KesCSFrame close = Request(75);
  close.AddDataUInt(101);
  EXPECT_EQ(Run(close).resultCode, 0u);
  EXPECT_EQ(Run(close).resultCode, 0x8007090Au);  // W(2314): no longer open
  KesCSFrame unknown = Request(75);
  unknown.AddDataUInt(424242);
  EXPECT_EQ(Run(unknown).resultCode, 0x8007090Au);
}

TEST_F(SystemHandlersTest, TheTemporaryFolderIsReachedThroughTheDriveShare) {
  KesCSFrame answer = Run(Request(24));
  ASSERT_EQ(answer.resultCode, 0u);
  ASSERT_EQ(answer.Items().size(), 2u);
  std::u16string share, local;
  ASSERT_TRUE(kes::collectors::FindTempFolderShare(pc01_, share, local));
  EXPECT_EQ(answer.GetDataString(0), share);
  EXPECT_EQ(answer.GetDataString(1), local);
  EXPECT_EQ(share.substr(0, 3), u"C$\\");
  EXPECT_EQ(local.substr(0, 3), u"C:\\");

  // Without the drive's share no drive qualifies: W(1632).
  KesCSFrame remove = Request(73);
  remove.AddDataString(u"C$");
  EXPECT_EQ(Run(remove).resultCode, 0u);
  answer = Run(Request(24));
  EXPECT_EQ(answer.resultCode, 0x80070660u);
  EXPECT_TRUE(answer.Items().empty());
}

}  // namespace

namespace {

// The Linux host's own root answers from live data: memory from /proc/meminfo, processors from the
// CPUs the system has.
class LiveHandlersTest : public kes::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    dispatcher_ = std::make_unique<TestDispatcher>(host_);
    ASSERT_EQ(RegisterComputerOperations(*dispatcher_, host_, nullptr, [](std::int32_t, bool) {}), 0);
  }
  KesCSFrame Run(std::int32_t id, std::int32_t flag) {
    KesCSFrame frame;
    frame.ID = id;
    frame.AddDataUInt(static_cast<std::uint32_t>(flag));
    TestDispatcher::Context context;
    context.clientToken = kes::accounts::hostUserToken();
    EXPECT_EQ(dispatcher_->Dispatch(frame, context), 0);
    return frame;
  }
  std::unique_ptr<TestDispatcher> dispatcher_;
};

TEST_F(LiveHandlersTest, MemoryProcessorsAndTheSystemAgreeWithProc) {
  KesCSFrame memory = Run(13, 0);
  ASSERT_EQ(memory.resultCode, 0u);
  CoreObjects::ODataObject record;
  ASSERT_TRUE(memory.GetDataObjectByName(u"inf", record));
  EXPECT_EQ(op::OMacMemoryInfo(record).GetOSPhysKB(), kes::testing::MemTotalKb());

  KesCSFrame processors = Run(14, 1);
  ASSERT_EQ(static_cast<std::int32_t>(processors.resultCode) >= 0, true);
  CoreObjects::ODataObjectList list;
  ASSERT_TRUE(processors.GetDataObjectListByName(u"inf", list));
  long logical = 0;
  for (int i = 1; i <= list.GetCount(); ++i) logical += op::OMacCPU(list.GetAt(i)).GetLogCoresCount();
  EXPECT_EQ(logical, ::sysconf(_SC_NPROCESSORS_ONLN));

  KesCSFrame os = Run(63, 0);
  ASSERT_EQ(os.resultCode, 0u);
  ASSERT_TRUE(os.GetDataObjectByName(u"osinfo", record));
  op::OOSInfoSnapshot snapshot(record);
  EXPECT_EQ(kes::text::toUpper(snapshot.GetHostname().GetWString()), kes::text::toUpper(host_.name()));
  EXPECT_GT(snapshot.GetMajorVersion(), 0);
}

}  // namespace
