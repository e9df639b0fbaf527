// Test support for the Operator service's directory, list and resource operations: the operator fixture
// network with an OU "Operations" (two users and a computer) in its directory and PC01's login and
// remote-control histories, and a listener of a service's status feed that outlives the test safely.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collectors/loginhistory.h"
#include "services/operator/tests/operator_fixture.h"

namespace Services::KCoS::Operator::testing {

inline constexpr char16_t kOperationsOu[] = u"OU=Operations,DC=kestrava,DC=test";
inline constexpr char16_t kIdaPath[] = u"LDAP://CN=Ida Ek,OU=Operations,DC=kestrava,DC=test";
inline constexpr char16_t kJonPath[] = u"LDAP://CN=Jon Lund,OU=Operations,DC=kestrava,DC=test";

// The status texts a listener received, with its context.
struct StatusLog {
  std::mutex lock;
  std::vector<std::pair<int, std::string>> seen;

  std::vector<std::pair<int, std::string>> Seen() {
    std::lock_guard guard(lock);
    return seen;
  }
  // Waits (bounded) until at least count texts came.
  std::vector<std::pair<int, std::string>> WaitFor(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Seen().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Seen();
  }
};

class ResourceTest : public OperatorTest {
 protected:
  void SetUp() override {
    OperatorTest::SetUp();
    std::ofstream ldif(root_ / "directory.ldif", std::ios::app);
    ldif << R"(
dn: OU=Operations,DC=kestrava,DC=test
objectClass: top
objectClass: organizationalUnit
ou: Operations
description: Night shift

dn: CN=Ida Ek,OU=Operations,DC=kestrava,DC=test
objectClass: top
objectClass: person
objectClass: organizationalPerson
objectClass: user
cn: Ida Ek
sAMAccountName: iek
displayName: Ida Ek (night)
description: Shift lead
primaryGroupID: 513

dn: CN=Jon Lund,OU=Operations,DC=kestrava,DC=test
objectClass: top
objectClass: user
cn: Jon Lund
sAMAccountName: jlund
primaryGroupID: 513

dn: CN=KIOSK01,OU=Operations,DC=kestrava,DC=test
objectClass: top
objectClass: user
objectClass: computer
cn: KIOSK01
sAMAccountName: KIOSK01$
dNSHostName: kiosk01.kestrava.test
userAccountControl: 4096
)";
    ldif.close();

    const kes::machine::Machine pc01 = Root(u"PC01");
    OWinLoginEvent login;
    login.SetComputer(u"PC01");
    login.SetUserName(u"pat");
    login.SetUserDomain(u"PC01");
    login.SetTimeStart(1'357'545'900);
    login.SetTimeEnd(1'357'549'500);
    ASSERT_EQ(kes::collectors::AddMachineLoginEvent(pc01, login, 100), 0u);
    ORCEvent session;
    session.SetconsUser(u"PC01\\pat");
    session.SetadminUser(u"KESTRAVA\\anna");
    session.SetadminMac(u"ADMIN01");
    session.SetSessionID(3);
    session.SetstartTime(1'357'546'000);
    session.SetendTime(1'357'546'600);
    ASSERT_EQ(kes::collectors::AppendRemoteControlHistory(pc01, session, 100), 0u);
  }

  // A listener of the service's status feed; its log lives as long as the listener's thread needs it.
  std::shared_ptr<StatusLog> Listen(IActiveDirectory& service, int context) {
    auto log = std::make_shared<StatusLog>();
    service.StartStatusListener(
        [log](const char*, CoreObjects::ODataObject status, int userValue) {
          std::lock_guard guard(log->lock);
          log->seen.emplace_back(userValue, kes::text::toUtf8(status.GetStringW("string")));
        },
        listenersStop_, context);
    return log;
  }

  void TearDown() override {
    listenersStop_.Set();
    OperatorTest::TearDown();
  }

  CoreObjects::OSignal listenersStop_;
};

}  // namespace Services::KCoS::Operator::testing
