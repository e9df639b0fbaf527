#include <algorithm>

#include "platform/sessions/sessions.h"
#include "services/operator/tests/resource_fixture.h"

namespace Services::KCoS::Operator::testing {
namespace {

enum class Query { LoggedInUsers, LoginEvents, RCEvents, Software, SysEnv, UserEnv };
enum class Target { Live, Offline };         // PC01 answers; PC02's reads fail with kOffline
enum class Stored { Rows, Empty, Nothing };  // what PC02's inventory holds
enum class Answer { Live, Stored, Empty, None };
constexpr std::int64_t kAnySuccess = -1;
constexpr std::int64_t kNotRegistered = 16;
constexpr std::uint32_t kOff = 0x80070035u;
constexpr std::uint32_t kNobodyLoggedOn = 0x800704DDu;
constexpr char16_t kPat[] = u"WinNT://PC01/pat,user";

struct ListCase {
  const char* label;
  Query query;
  int mode;
  Target target;
  Stored stored;
  std::uint32_t lrc;
  std::int64_t irc;  // a kind 2 code, kAnySuccess or kNotRegistered (kind 5)
  bool il;
  bool luo;
  Answer answer;
};

const ListCase kListCases[] = {
    {"users live", Query::LoggedInUsers, 1, Target::Live, Stored::Nothing, 0, 0, true, false, Answer::Live},
    {"users mode 3 live", Query::LoggedInUsers, 3, Target::Live, Stored::Nothing, 0, 0, true, false, Answer::Live},
    {"users offline, rows", Query::LoggedInUsers, 1, Target::Offline, Stored::Rows, kOff, kAnySuccess, false, true, Answer::Stored},
    {"users offline, empty", Query::LoggedInUsers, 1, Target::Offline, Stored::Empty, kOff, kAnySuccess, false, false, Answer::Empty},
    {"users offline, unregistered", Query::LoggedInUsers, 1, Target::Offline, Stored::Nothing, kOff, kNotRegistered, false, false, Answer::None},
    {"users mode 2, rows", Query::LoggedInUsers, 2, Target::Offline, Stored::Rows, 50, kAnySuccess, false, true, Answer::Stored},
    {"users mode 3 offline", Query::LoggedInUsers, 3, Target::Offline, Stored::Rows, kOff, 50, false, false, Answer::None},
    {"logins live", Query::LoginEvents, 1, Target::Live, Stored::Nothing, 0, 0, true, false, Answer::Live},
    {"logins offline, rows", Query::LoginEvents, 1, Target::Offline, Stored::Rows, kOff, kAnySuccess, false, true, Answer::Stored},
    {"logins offline, empty", Query::LoginEvents, 1, Target::Offline, Stored::Empty, kOff, kAnySuccess, false, false, Answer::Empty},
    {"logins mode 3 offline", Query::LoginEvents, 3, Target::Offline, Stored::Rows, kOff, 50, false, false, Answer::None},
    {"sessions live", Query::RCEvents, 3, Target::Live, Stored::Nothing, 0, 0, true, false, Answer::Live},
    {"sessions mode 2, rows", Query::RCEvents, 2, Target::Offline, Stored::Rows, 50, kAnySuccess, false, true, Answer::Stored},
    {"sessions offline, empty", Query::RCEvents, 1, Target::Offline, Stored::Empty, kOff, kAnySuccess, false, false, Answer::Empty},
    {"sessions offline, unregistered", Query::RCEvents, 1, Target::Offline, Stored::Nothing, kOff, kNotRegistered, false, false, Answer::None},
    {"software live", Query::Software, 1, Target::Live, Stored::Nothing, 0, 0, true, false, Answer::Live},
    {"software offline, rows", Query::Software, 1, Target::Offline, Stored::Rows, kOff, kAnySuccess, false, true, Answer::Stored},
    {"software mode 2, empty", Query::Software, 2, Target::Offline, Stored::Empty, 50, kAnySuccess, false, false, Answer::Empty},
    {"software mode 7", Query::Software, 7, Target::Live, Stored::Rows, 50, 50, false, false, Answer::None},
    {"system live", Query::SysEnv, 1, Target::Live, Stored::Nothing, 0, 0, true, false, Answer::Live},
    {"system offline, rows", Query::SysEnv, 1, Target::Offline, Stored::Rows, kOff, kAnySuccess, false, true, Answer::Stored},
    {"system offline, empty", Query::SysEnv, 1, Target::Offline, Stored::Empty, kOff, kAnySuccess, false, true, Answer::Empty},
    {"system mode 2, unregistered", Query::SysEnv, 2, Target::Offline, Stored::Nothing, 50, kNotRegistered, false, false, Answer::None},
    {"system mode 3 offline", Query::SysEnv, 3, Target::Offline, Stored::Rows, kOff, 50, false, false, Answer::None},
    {"system mode 7", Query::SysEnv, 7, Target::Live, Stored::Rows, 50, 50, false, false, Answer::None},
    {"user live", Query::UserEnv, 1, Target::Live, Stored::Nothing, 0, 0, true, false, Answer::Live},
    {"user offline, rows", Query::UserEnv, 1, Target::Offline, Stored::Rows, kOff, kAnySuccess, false, true, Answer::Stored},
    {"user mode 2, empty", Query::UserEnv, 2, Target::Offline, Stored::Empty, 50, kAnySuccess, false, true, Answer::Empty},
    {"user offline, unregistered", Query::UserEnv, 1, Target::Offline, Stored::Nothing, kOff, kNotRegistered, false, false, Answer::None},
    {"user mode 3 offline", Query::UserEnv, 3, Target::Offline, Stored::Rows, kOff, 50, false, false, Answer::None},
};

class ListQueryTest : public ResourceTest {
 protected:
  OQryResult Run(Query query, const ONetworkObjectHandle& handle, ODataObjectList list, OUserObjectHandle user = {}) {
    switch (query) {
      case Query::LoggedInUsers:
        return Service().getComputer_LoggedInUsers(handle, list, OSignal());
      case Query::LoginEvents:
        return Service().getComputer_WinLoginEvents(handle, list, OSignal());
      case Query::RCEvents:
        return Service().getComputer_RCEvents(handle, list, OSignal());
      case Query::Software:
        return Service().getComputer_SoftwareProducts(handle, list, OSignal());
      case Query::SysEnv:
        return Service().getComputer_EnvVar_Sys(handle, list, OSignal());
      case Query::UserEnv:
        return Service().getComputer_EnvVar_Usr(handle, user, list, OSignal());
    }
    return {};
  }

  // What identifies an entry: a user's account, a login's user, a session's administrator, a product's
  // name, a variable's name and value.
  static std::vector<std::string> Labels(Query query, const ODataObjectList& list) {
    std::vector<std::string> labels;
    for (int position = list.GetHeadPosition(); position != 0;) {
      const ODataObject entry = list.GetNext(position);
      std::u16string label;
      switch (query) {
        case Query::LoggedInUsers: label = entry.GetStringW("UNCName"); break;
        case Query::LoginEvents: label = entry.GetStringW("UserDomain") + u"\\" + entry.GetStringW("UserName"); break;
        case Query::RCEvents: label = entry.GetStringW("adminUser"); break;
        case Query::Software: label = entry.GetStringW("Name"); break;
        case Query::SysEnv:
        case Query::UserEnv: label = entry.GetStringW("Name") + u"=" + entry.GetStringW("Value"); break;
      }
      labels.push_back(kes::text::toUtf8(label));
    }
    return labels;
  }

  // The list PC01 itself gives, asked directly.
  std::vector<std::string> LiveLabels(Query query) {
    CKesComputer computer;
    EXPECT_EQ(computer.BindResolve(u"PC01"), S_OK);
    ODataObjectList list;
    if (query == Query::LoggedInUsers) computer.get_LoggedInUsersInfo(list);
    if (query == Query::LoginEvents) computer.get_LoginHistory(list);
    if (query == Query::RCEvents) computer.get_RMCLogHistory(list);
    if (query == Query::Software) computer.get_Programs(list);
    if (query == Query::SysEnv) computer.get_SysEnvVariables(list);
    if (query == Query::UserEnv) computer.get_UserEnvVariables(list, u"PC01\\pat");
    return Labels(query, list);
  }

  static ODataObjectList StoredRows(Query query) {
    ODataObjectList rows;
    if (query == Query::LoggedInUsers) {
      OUserObjectHandle ida;
      ida.SetBindString(kIdaPath);
      ida.SetName(u"Ida Ek");
      ida.SetUNCName(u"KESTRAVA\\iek");
      rows.AddTail(ida);
      return rows;
    }
    if (query == Query::LoginEvents) {
      OWinLoginEvent login;
      login.SetComputer(u"PC02");
      login.SetUserName(u"stored");
      login.SetUserDomain(u"KESTRAVA");
      login.SetTimeStart(1'300'000'000);
      rows.AddTail(login);
      return rows;
    }
    if (query == Query::RCEvents) {
      ORCEvent session;
      session.SetadminUser(u"KESTRAVA\\stored");
      session.SetadminMac(u"ADMIN02");
      session.SetstartTime(1'300'000'000);
      rows.AddTail(session);
      return rows;
    }
    if (query == Query::Software) {
      OSoftwareProduct product;
      product.SetName(u"Stored Suite");
      product.SetVersion(u"1.0");
      rows.AddTail(product);
      return rows;
    }
    for (const char16_t* name : {u"STORED_A", u"STORED_B"}) {
      OEnvVariable variable;
      variable.SetName(name);
      variable.SetValue(u"from the inventory");
      rows.AddTail(variable);
    }
    return rows;
  }
  static std::vector<std::string> StoredLabels(Query query) { return Labels(query, StoredRows(query)); }

  NETOBJ_INFO UserNode(const OUserObjectHandle& user) {
    return {ONetworkObjectHandle::kUser, user.GetBindString().GetWString(), user.GetUNCName().GetWString()};
  }

  void Store(Query query, const NETOBJ_INFO& node, const OUserObjectHandle& user, Stored stored) {
    const retcode cleared = Inventory().DeleteInventory(node, 0);
    ASSERT_TRUE(cleared.IsSuccess() || cleared == MakeDatabaseRetcode(16));
    if (stored == Stored::Nothing) return;
    const ODataObjectList rows = stored == Stored::Rows ? StoredRows(query) : ODataObjectList();
    const retcode rc = query == Query::UserEnv ? Inventory().UpdateUserInventory(node, UserNode(user), 4, rows, false)
                                               : Inventory().UpdateInventory(node, TypeOf(query), rows, false);
    ASSERT_TRUE(rc.IsSuccess()) << rc.GetKind() << "/" << rc.GetCode();
  }

  static std::int32_t TypeOf(Query query) {
    switch (query) {
      case Query::LoggedInUsers: return 1;
      case Query::Software: return 2;
      case Query::SysEnv: return 3;
      case Query::UserEnv: return 4;
      case Query::LoginEvents: return 7;
      case Query::RCEvents: return 8;
    }
    return 0;
  }
};

TEST_F(ListQueryTest, ModesLiveResultsAndInventoryGiveTheirResults) {
  const ONetworkObjectHandle pc01 = Open(u"PC01");
  const ONetworkObjectHandle pc02 = Open(u"PC02");
  const OUserObjectHandle pat(Open(kPat, ONetworkObjectHandle::kUser));
  ASSERT_EQ(kes::text::toUtf8(pat.GetUNCName().GetWString()), "PC01\\pat");
  Fault(u"PC02");
  const NETOBJ_INFO node02 = Node(u"PC02");
  for (const ListCase& c : kListCases) {
    SCOPED_TRACE(c.label);
    Store(c.query, node02, pat, c.stored);
    Service().SetQueryMode(c.mode, false);
    cacheNow_ += 100;
    ODataObjectList list;
    ODataObject stale;
    stale.SetStringW("UNCName", u"stale");
    list.AddTail(stale);
    const OQryResult result = Run(c.query, c.target == Target::Live ? pc01 : pc02, list, pat);

    EXPECT_EQ(result.GetListRetcode(), HR(c.lrc));
    const retcode irc = result.GetInventoryRetcode();
    if (c.irc == kAnySuccess)
      EXPECT_TRUE(irc.IsSuccess()) << irc.GetKind() << "/" << irc.GetCode();
    else if (c.irc == kNotRegistered)
      EXPECT_EQ(irc, MakeDatabaseRetcode(16));
    else
      EXPECT_EQ(irc, HR(static_cast<std::uint32_t>(c.irc)));
    EXPECT_EQ(result.GetBool("il"), c.il);
    EXPECT_EQ(result.CountProperty("luo") > 0, c.luo);
    if (c.luo) {
      std::int64_t stamp = 0;
      ODataObjectList rows;
      if (c.query == Query::UserEnv)
        Inventory().QueryUserInventory(node02, UserNode(pat), 4, rows, &stamp);
      else
        Inventory().QueryInventory(node02, TypeOf(c.query), rows, &stamp);
      EXPECT_EQ(static_cast<std::int64_t>(result.GetLastUpdate()), stamp);
    }
    switch (c.answer) {
      case Answer::Live:
        EXPECT_FALSE(Labels(c.query, list).empty());
        EXPECT_EQ(Labels(c.query, list), LiveLabels(c.query));
        break;
      case Answer::Stored:
        EXPECT_EQ(Labels(c.query, list), StoredLabels(c.query));
        break;
      case Answer::Empty:
      case Answer::None:
        EXPECT_EQ(list.GetCount(), 0);  // emptied first; filled only by an answer
        break;
    }
  }
}

TEST_F(ListQueryTest, NobodyLoggedOnIsALiveAnswerThatEmptiesTheStoredUsers) {
  const ONetworkObjectHandle pc02 = Open(u"PC02");
  const NETOBJ_INFO node02 = Node(u"PC02");
  Store(Query::LoggedInUsers, node02, {}, Stored::Rows);
  kes::sessions::Sessions sessions;
  ASSERT_EQ(kes::sessions::Sessions::open(u"PC02", sessions), ERROR_SUCCESS);
  ASSERT_EQ(sessions.endAll(), ERROR_SUCCESS);

  ODataObjectList users;
  const OQryResult result = Service().getComputer_LoggedInUsers(pc02, users, OSignal());
  EXPECT_EQ(result.GetListRetcode(), HR(kNobodyLoggedOn));
  EXPECT_TRUE(result.GetInventoryRetcode().IsSuccess());
  EXPECT_TRUE(result.GetBool("il"));
  EXPECT_EQ(result.CountProperty("luo"), 0);
  EXPECT_TRUE(result.Succeeded());
  EXPECT_EQ(users.GetCount(), 0);

  // The queued store replaces the stored users with the empty answer. The inventory service writes its
  // queue out before it goes, so a new session record reads what was written.
  SetGlobalIKCoS(nullptr);
  record_ = std::make_unique<IKCoS>();
  SetGlobalIKCoS(record_.get());
  ODataObjectList rows;
  std::int64_t stamp = 0;
  ASSERT_TRUE(Inventory().QueryInventory(node02, 1, rows, &stamp).IsSuccess());
  EXPECT_EQ(rows.GetCount(), 0);
  EXPECT_NE(stamp, 0);
}

TEST_F(ListQueryTest, StoredUsersShowTheirCurrentDirectoryNames) {
  const ONetworkObjectHandle pc02 = Open(u"PC02");
  Fault(u"PC02");
  const NETOBJ_INFO node02 = Node(u"PC02");
  struct Row {
    const char16_t* bindString;
    const char16_t* name;
    const char16_t* unc;
  } const stored[] = {
      {kIdaPath, u"Ida Berg", u"KESTRAVA\\iberg"},  // renamed since it was stored
      {u"LDAP://CN=Gone,OU=Operations,DC=kestrava,DC=test", u"Gone", u"KESTRAVA\\gone"},
      {kJonPath, u"Jon", u"KESTRAVA\\jon"},
  };
  ODataObjectList rows;
  for (const Row& r : stored) {
    OUserObjectHandle row;
    row.SetBindString(r.bindString);
    row.SetName(r.name);
    row.SetUNCName(r.unc);
    row.SetType(ONetworkObjectHandle::kComputer);
    rows.AddTail(row);
  }
  ASSERT_TRUE(Inventory().UpdateInventory(node02, 1, rows, false).IsSuccess());

  ODataObjectList raw;
  std::int64_t stamp = 0;
  ASSERT_TRUE(Inventory().QueryInventory(node02, 1, raw, &stamp).IsSuccess());
  ASSERT_EQ(raw.GetCount(), 3);

  ODataObjectList users;
  const OQryResult result = Service().getComputer_LoggedInUsers(pc02, users, OSignal());
  ASSERT_TRUE(result.Succeeded());
  EXPECT_EQ(static_cast<std::int64_t>(result.GetLastUpdate()), stamp);
  std::vector<std::string> shown;
  for (int position = users.GetHeadPosition(); position != 0;) {
    const OUserObjectHandle user(users.GetNext(position));
    shown.push_back(kes::text::toUtf8(user.GetName().GetWString() + u"|" + user.GetUNCName().GetWString() + u"|") +
                    std::to_string(user.GetType()));
  }
  // Names come from the directory; the row that no longer binds keeps what the inventory gave it.
  EXPECT_EQ(shown, (std::vector<std::string>{"iek|KESTRAVA\\iek|2", "||2", "jlund|KESTRAVA\\jlund|2"}));
  int at = raw.GetHeadPosition();
  raw.GetNext(at);
  ODataObject gone = raw.GetNext(at).Clone();
  gone.SetInt32("Type", ONetworkObjectHandle::kUser);
  at = users.GetHeadPosition();
  users.GetNext(at);
  EXPECT_EQ(users.GetNext(at).ToStringA(), gone.ToStringA());
}

TEST_F(ListQueryTest, AUserQueryWithoutAUserAsksForTheConsoleAndStoresNothing) {
  const ONetworkObjectHandle pc01 = Open(u"PC01");
  const ONetworkObjectHandle pc02 = Open(u"PC02");
  Fault(u"PC02");
  const OUserObjectHandle nobody;
  ODataObject params;
  params.SetObject("_usr", nobody);
  EXPECT_EQ(CacheSubKeyOf(kUserEnvVariablesQuery, params), CacheSubKey{});

  ODataObjectList vars;
  const OQryResult live = Service().getComputer_EnvVar_Usr(pc01, nobody, vars, OSignal());
  EXPECT_EQ(live.GetListRetcode(), HR(0));
  EXPECT_EQ(live.GetInventoryRetcode(), HR(0));
  CKesComputer computer;
  ASSERT_EQ(computer.BindResolve(u"PC01"), S_OK);
  ODataObjectList console;
  ASSERT_EQ(computer.get_UserEnvVariables(console, u""), S_OK);
  EXPECT_EQ(Labels(Query::UserEnv, vars), Labels(Query::UserEnv, console));

  for (int mode : {1, 2, 3}) {
    SCOPED_TRACE(mode);
    Service().SetQueryMode(mode, false);
    cacheNow_ += 100;
    const OQryResult failed = Service().getComputer_EnvVar_Usr(pc02, nobody, vars, OSignal());
    EXPECT_EQ(failed.GetInventoryRetcode(), MakeDatabaseRetcode(16));
    EXPECT_FALSE(failed.Succeeded());
    EXPECT_EQ(vars.GetCount(), 0);
  }
}

TEST_F(ListQueryTest, UsersAreCachedApartAndAHitRefillsTheEmptiedList) {
  const ONetworkObjectHandle pc01 = Open(u"PC01");
  const OUserObjectHandle pat(Open(kPat, ONetworkObjectHandle::kUser));
  const OUserObjectHandle ida(Open(kIdaPath, ONetworkObjectHandle::kUser));
  ODataObjectList patVars, idaVars, again;
  ASSERT_TRUE(Service().getComputer_EnvVar_Usr(pc01, pat, patVars, OSignal()).Succeeded());
  Service().getComputer_EnvVar_Usr(pc01, ida, idaVars, OSignal());
  const std::size_t requests = tap_.Count();
  EXPECT_NE(Labels(Query::UserEnv, patVars), Labels(Query::UserEnv, idaVars));

  ODataObject stale;
  stale.SetStringW("Name", u"stale");
  again.AddTail(stale);
  ASSERT_TRUE(Service().getComputer_EnvVar_Usr(pc01, pat, again, OSignal()).Succeeded());
  EXPECT_EQ(tap_.Count(), requests);
  EXPECT_EQ(Labels(Query::UserEnv, again), Labels(Query::UserEnv, patVars));
}

}  // namespace
}  // namespace Services::KCoS::Operator::testing
