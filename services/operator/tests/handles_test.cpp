#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <set>

#include "platform/tests/listener.h"
#include "records/replies.h"
#include "services/operator/tests/operator_fixture.h"

namespace Services::KCoS::Operator::testing {
namespace {

using HandleTest = OperatorTest;

std::string Text(const CoreObjects::OString& text) { return kes::text::toUtf8(text.GetWString()); }

TEST_F(HandleTest, NamesAndDirectoryPathsBindComputers) {
  struct Case {
    const char16_t* name;
    const char* bindString;  // substring of the handle's "BindString"
    const char* handleName;
  };
  const Case cases[] = {
      {u"PC01", "PC01", "PC01"},
      {u"LDAP://CN=SRV01,CN=Computers,DC=kestrava,DC=test", "LDAP://CN=SRV01", "SRV01"},
      {u"ldap://CN=SRV01,CN=Computers,DC=kestrava,DC=test", "CN=SRV01", "SRV01"},
      {u"WinNT://WORKGROUP/PC01,computer", "PC01", "PC01"},
      {u"winnt://WORKGROUP/PC01,computer", "PC01", "PC01"},
      {u"WinNT://WORKGROUP/PC01", "WinNT://", "PC01"},  // no suffix: bound as the path it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kes::text::toUtf8(c.name));
    const ONetworkObjectHandle handle = Open(c.name);
    EXPECT_NE(Text(handle.GetBindString()).find(c.bindString), std::string::npos) << Text(handle.GetBindString());
    EXPECT_EQ(Text(handle.GetName()), c.handleName);
    EXPECT_EQ(handle.GetType(), ONetworkObjectHandle::kComputer);
    EXPECT_NE(Service().Objects().FindObjectState(handle), nullptr);
  }
  EXPECT_EQ(Service().Objects().MappedCount(), std::size(cases));
}

TEST_F(HandleTest, FailuresLeaveNoState) {
  struct Case {
    int type;
    const char16_t* name;
    bool negative;  // a negative HRESULT from the bind, else kind 2 code 13
  };
  const Case cases[] = {
      {1, u"NOSUCHPC", true},
      {1, u"LDAP://", true},  // seven characters are a plain name, which names nothing
      {1, u"LDAP://CN=Nobody,CN=Computers,DC=kestrava,DC=test", true},
      {2, u"nosuchuser", true},
      {3, u"PC01", false},
      {0, u"PC01", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kes::text::toUtf8(c.name));
    ONetworkObjectHandle handle;
    handle.SetName(u"stale");
    const retcode rc = Service().getNetworkObjectHandle(c.type, c.name, handle, false, false, -1);
    EXPECT_EQ(rc.GetKind(), RCK_HRESULT);
    if (c.negative) {
      EXPECT_LT(static_cast<HRESULT>(rc.GetCode()), 0);
    } else {
      EXPECT_EQ(rc.GetCode(), 13);
    }
    EXPECT_FALSE(handle.HasBindString());
    EXPECT_EQ(Text(handle.GetName()), "");  // the caller's handle was emptied
  }
  EXPECT_EQ(Service().Objects().MappedCount(), 0u);
}

TEST_F(HandleTest, UserHandlesCarryTheirAccount) {
  std::ofstream(root_ / "directory.ldif", std::ios::app)
      << "\ndn: CN=Nameless,OU=Sales,DC=kestrava,DC=test\nobjectClass: top\nobjectClass: user\ncn: Nameless\n";
  const ONetworkObjectHandle anna = Open(u"LDAP://CN=Anna Berg,OU=Staff,DC=kestrava,DC=test", 2);
  EXPECT_EQ(Text(anna.GetUNCName()), "KESTRAVA\\anna");
  EXPECT_FALSE(anna.GetIsLocalAct());
  EXPECT_EQ(anna.GetType(), ONetworkObjectHandle::kUser);

  const ONetworkObjectHandle local = Open(u"WinNT://WS01,computer/labtech", 2);
  EXPECT_EQ(Text(local.GetUNCName()), "WS01\\labtech");
  EXPECT_TRUE(local.GetIsLocalAct());

  // Without an account name the UNC name is the object's name.
  const ONetworkObjectHandle nameless = Open(u"LDAP://CN=Nameless,OU=Sales,DC=kestrava,DC=test", 2);
  EXPECT_EQ(Text(nameless.GetUNCName()), Text(nameless.GetName()));
  EXPECT_FALSE(nameless.GetUNCName().GetWString().empty());
}

TEST_F(HandleTest, PortAndSwitchesReachTheComputer) {
  const auto computerOf = [&](const ONetworkObjectHandle& handle) {
    CKesObjectState* state = Service().Objects().FindObjectState(handle);
    return state ? state->Computer() : nullptr;
  };
  CKesComputer fresh;
  const WORD defaultPort = fresh.GetComPort();

  ONetworkObjectHandle handle;
  ASSERT_TRUE(Service().getNetworkObjectHandle(1, u"PC01", handle, true, true, 4242).IsSuccess());
  ASSERT_NE(computerOf(handle), nullptr);
  EXPECT_EQ(computerOf(handle)->GetComPort(), 4242);
  EXPECT_EQ(computerOf(handle)->m_CachingPair[0], 0);
  EXPECT_EQ(computerOf(handle)->m_CachingPair[1], 0);
  EXPECT_EQ(computerOf(handle)->m_NoUIPair[0], 1);
  EXPECT_TRUE(Service().Cache().IsCachingDisabled(handle));

  ASSERT_TRUE(Service().getNetworkObjectHandle(1, u"PC01", handle, false, false, -1).IsSuccess());
  EXPECT_EQ(computerOf(handle)->GetComPort(), defaultPort);
  EXPECT_EQ(computerOf(handle)->m_CachingPair[0], 1);
  EXPECT_EQ(computerOf(handle)->m_NoUIPair[0], 0);
  EXPECT_FALSE(Service().Cache().IsCachingDisabled(handle));

  // A request without "_cp" sets port 0 (the options' port).
  OSrvRequest request;
  request.GetParameters().SetInt32("_tp", 1);
  request.GetParameters().SetStringW("_tn", u"PC01");
  Service().Execute(request, "getNetworkObjectHandle");
  const ONetworkObjectHandle bare = OHandleReply(request.PopData()).GetHandle();
  ASSERT_NE(computerOf(bare), nullptr);
  CKesComputer zero;
  zero.SetComPort(0);
  EXPECT_EQ(computerOf(bare)->GetComPort(), zero.GetComPort());
}

TEST_F(HandleTest, TwoHandlesOnOneComputerShareTheBindStringOnly) {
  const ONetworkObjectHandle a = Open(u"PC01");
  const ONetworkObjectHandle b = Open(u"pc01");
  EXPECT_NE(a.Getid(), b.Getid());
  EXPECT_EQ(Text(a.GetBindString()), Text(b.GetBindString()));
  EXPECT_NE(Service().Objects().FindObjectState(a), Service().Objects().FindObjectState(b));
  EXPECT_EQ(Service().Objects().MappedCount(), 2u);
}

TEST_F(HandleTest, ClosingFreesTheStateAndEmptiesTheHandle) {
  ONetworkObjectHandle handle = Open(u"PC01");
  const ONetworkObjectHandle copy = handle;  // shares the body
  Service().closeNetworkObjectHandle(handle);
  EXPECT_FALSE(copy.HasBindString());
  EXPECT_EQ(Service().Objects().MappedCount(), 0u);
  ASSERT_EQ(tap_.Count(), 2u);
  EXPECT_EQ(tap_.entered[1], "closeNetworkObjectHandle");

  // An empty handle sends nothing and stays as it was.
  ONetworkObjectHandle empty;
  empty.SetName(u"kept");
  Service().closeNetworkObjectHandle(empty);
  EXPECT_EQ(tap_.Count(), 2u);
  EXPECT_EQ(Text(empty.GetName()), "kept");
}

TEST_F(HandleTest, IPAddressOfComputersOnly) {
  const ONetworkObjectHandle pc01 = Open(u"PC01");
  const ONetworkObjectHandle anna = Open(u"LDAP://CN=Anna Berg,OU=Staff,DC=kestrava,DC=test", 2);
  CoreObjects::OString address(u"old");
  EXPECT_TRUE(Service().getComputer_IPAddress(pc01, address, OSignal()).IsSuccess());
  EXPECT_EQ(Text(address), "192.168.10.21");

  address.SetString(u"old");
  EXPECT_EQ(Service().getComputer_IPAddress(anna, address, OSignal()), HR(87));
  EXPECT_EQ(Text(address), "");

  const std::size_t sent = tap_.Count();
  address.SetString(u"old");
  EXPECT_EQ(Service().getComputer_IPAddress(ONetworkObjectHandle(), address, OSignal()), HR(13));
  EXPECT_EQ(Text(address), "");
  EXPECT_EQ(tap_.Count(), sent);
}

// The check asks the agent for its version: a listener that never answers is no agent, whatever the
// time allowed (a running agent's answer is checked by KesBase's agent link suite).
TEST_F(HandleTest, AgentsCheckConnectWantsAnAgentNotAListener) {
  kes::testing::SilentListener agent;
  std::ofstream(root_ / "addresses") << "PC01 127.0.0.1:" << agent.Port() << "\n";
  const ONetworkObjectHandle pc01 = Open(u"PC01");
  const ONetworkObjectHandle srv01 = Open(u"SRV01");
  EXPECT_FALSE(Service().agentsCheckConnect(pc01, 200, agent.Port()));
  EXPECT_FALSE(Service().agentsCheckConnect(pc01, 0, agent.Port()));
  EXPECT_FALSE(Service().agentsCheckConnect(srv01, 200, agent.Port()));  // no address entry
  EXPECT_FALSE(Service().agentsCheckConnect(ONetworkObjectHandle(), 200, agent.Port()));
  agent.Close();
  EXPECT_FALSE(Service().agentsCheckConnect(pc01, 200, agent.Port()));
  // The caller's time and the margin added to it stay within an int, whatever time the caller asks for.
  for (const int allowed : {std::numeric_limits<int>::max(), std::numeric_limits<int>::max() - 50,
                            std::numeric_limits<int>::min()})
    EXPECT_FALSE(Service().agentsCheckConnect(pc01, allowed, agent.Port())) << allowed;
}

TEST_F(HandleTest, DispatcherMatchesNamesWithoutCase) {
  const ONetworkObjectHandle pc01 = Open(u"PC01");
  struct Case {
    const char* name;
    bool reached;
  };
  const Case cases[] = {
      {"getComputer_IPAddress", true},
      {"GETCOMPUTER_IPADDRESS", true},
      {"getcomputer_ipaddress", true},
      {"getComputer_IPAdress", false},
      {"getComputer_IPAddress ", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OSrvRequest request;
    request.GetParameters().SetObject("_oh", pc01);
    Service().Execute(request, c.name);
    if (c.reached) {
      EXPECT_TRUE(request.GetResult().IsSuccess());
      EXPECT_EQ(Text(OValueReply(request.PopData()).GetValue()), "192.168.10.21");
    } else {
      EXPECT_EQ(request.GetResult(), HR(50));
      EXPECT_FALSE(request.HasData());
      EXPECT_FALSE(request.IsPending());
    }
  }
}

TEST(DispatchTable, HoldsEveryRequestNameOnce) {
  std::set<std::string> names;
  for (const DispatchRow& row : DispatchTable()) {
    std::string folded(row.name);
    for (char& ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(names.insert(folded).second) << row.name;
    if (row.query) {
      EXPECT_EQ(row.serverHalf, &QueryServerHalf) << row.name;
    }
  }
  EXPECT_EQ(names.size(), 102u);
  EXPECT_EQ(FindDispatchRow("getnetworkobjecthandle"), &DispatchTable()[0]);
  EXPECT_EQ(FindDispatchRow("execComputer_userPrinter_Remove"), &DispatchTable()[101]);
  EXPECT_EQ(FindDispatchRow(nullptr), nullptr);
  // Only ASCII letters fold: a Kelvin sign is no "k".
  EXPECT_EQ(FindDispatchRow("getNetwor\xE2\x84\xAAObjectHandle"), nullptr);
  // Every row by its name in upper case; a name one letter shorter or longer finds the row of that name.
  for (const DispatchRow& row : DispatchTable()) {
    std::string upper(row.name);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(FindDispatchRow(upper.c_str()), &row) << row.name;
    for (const std::string& other : {upper.substr(0, upper.size() - 1), upper + "S"}) {
      const DispatchRow* found = FindDispatchRow(other.c_str());
      EXPECT_TRUE(found == nullptr || strcasecmp(found->name, other.c_str()) == 0) << other;
    }
  }
}

}  // namespace
}  // namespace Services::KCoS::Operator::testing
