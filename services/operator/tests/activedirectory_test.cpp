#include <cstring>

#include "core/textutil.h"
#include "services/operator/activedirectory.h"
#include "services/operator/tests/resource_fixture.h"

namespace Services::KCoS::Operator::testing {
namespace {

constexpr char16_t kDc01[] = u"192.168.10.5";

class ActiveDirectoryTest : public ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    service_.reset(Service().GetActiveDirectoryService());
    ASSERT_NE(service_, nullptr);
  }
  void TearDown() override {
    service_.reset();
    ResourceTest::TearDown();
  }

  static NetworkCom::ONetAddress Address(const char16_t* text) {
    NetworkCom::ONetAddress address;
    address.SetAddress(text);
    return address;
  }
  static std::string Status(const char* request) {
    return std::string("_") + request + " executed on " + kes::text::toUtf8(CoreObjects::GetPhysicalComputerName());
  }

  // Starts an enumeration and waits (bounded) for its done signal.
  srqADNetEnumObject Enumerate(const char16_t* dn, bool cancelFirst = false) {
    srqADNetEnumObject request;
    request.GetParameters().SetObject("dc", Address(kDc01));
    request.GetParameters().SetStringW("dn", dn);
    if (cancelFirst) request.Cancel();
    service_->enumContainerObjects(request);
    EXPECT_TRUE(request.GetDoneSignal().Wait(10000));
    return request;
  }

  struct Deleter {
    void operator()(IActiveDirectory* service) const { delete service; }
  };
  std::unique_ptr<IActiveDirectory, Deleter> service_;
};

// The names of a bag's records in the order its bytes hold them.
std::vector<std::string> KeysInByteOrder(const CoreObjects::ODataObject& bag) {
  const CoreObjects::OMemObject bytes = bag.Serialize();
  const std::uint8_t* data = bytes.Bytes();
  const std::uint64_t size = bytes.GetSize();
  std::vector<std::string> keys;
  std::uint64_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t length = data[at + 1];
    if (at + 6 + length > size) break;
    keys.emplace_back(reinterpret_cast<const char*>(data + at + 2), length);
    std::uint32_t valueSize = 0;
    std::memcpy(&valueSize, data + at + 2 + length, 4);
    at += 6 + length + valueSize;
  }
  return keys;
}

TEST_F(ActiveDirectoryTest, TheOperatorServiceHandsOutANewServiceEachTime) {
  std::unique_ptr<IActiveDirectory, Deleter> second(Service().GetActiveDirectoryService());
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second.get(), service_.get());
  EXPECT_EQ(dynamic_cast<CProxyService&>(*second).GetServiceId(), 0xF012);
}

TEST_F(ActiveDirectoryTest, AControllerNamesItsDomainAndEveryRequestAnnouncesItself) {
  const std::shared_ptr<StatusLog> log = Listen(*service_, 7);
  struct Case {
    const char16_t* dc;
    retcode result;
    const char* domain;
  } const cases[] = {
      {kDc01, retcode::FromHRESULT(0), "kestrava.test"},
      {u"192.168.10.80", retcode(static_cast<DWORD>(ERROR_DS_SERVER_DOWN)), ""},  // no controller
      {u"", retcode(static_cast<DWORD>(ERROR_BAD_NETPATH)), ""},
  };
  std::size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(kes::text::toUtf8(c.dc));
    std::u16string domain = u"left over";
    const retcode rc = service_->getDcDomainName(Address(c.dc), &domain, OSignal());
    // A request that answers with data keeps its result unset, which reads as success.
    if (c.result.IsSuccess())
      EXPECT_TRUE(rc.IsSuccess());
    else
      EXPECT_EQ(rc, c.result);
    EXPECT_EQ(kes::text::toUtf8(domain), c.domain);
    const auto seen = log->WaitFor(++expected);
    ASSERT_EQ(seen.size(), expected);
    EXPECT_EQ(seen.back(), std::make_pair(7, Status("getDcDomainName")));
  }
}

TEST_F(ActiveDirectoryTest, RequestNamesMatchWithoutCaseAndAMissingControllerIs87) {
  const auto run = [&](const char* name, bool withDc) {
    OSrvRequest request;
    if (withDc) request.GetParameters().SetObject("dc", Address(kDc01));
    dynamic_cast<CProxyService&>(*service_).Call(name, request, false, OSignal());
    return request;
  };
  OSrvRequest upper = run("GETDCDOMAINNAME", true);
  EXPECT_TRUE(upper.GetResult().IsSuccess());
  EXPECT_EQ(upper.PopData().GetStringW("dom"), u"kestrava.test");
  EXPECT_EQ(run("getDcDomainName", false).GetResult(), HR(87));
  EXPECT_EQ(run("getDcDomainNames", true).GetResult(), HR(50));
}

TEST_F(ActiveDirectoryTest, AContainerIsPostedOnceThenDoneAndAnnounced) {
  const std::shared_ptr<StatusLog> first = Listen(*service_, 1);
  const std::shared_ptr<StatusLog> second = Listen(*service_, 2);
  srqADNetEnumObject request = Enumerate(kOperationsOu);
  EXPECT_EQ(request.GetResult().GetCode(), 0);

  ASSERT_TRUE(request.HasData());
  const CoreObjects::ODataObjectList objects = request.GetADObjects();
  EXPECT_FALSE(request.HasData());  // one post only

  struct Expected {
    const char* na;
    const char* nb;
    const char* oc;
    std::int32_t tp;
    const char* cn;
    const char* de;
    const char* di;
    const char* dt;
  } const expected[] = {
      {"0 - Ida Ek", "KESTRAVA\\iek", "user", 5, "kestrava.test/Operations/Ida Ek", "Shift lead",
       "CN=Ida Ek,OU=Operations,DC=kestrava,DC=test", "Ida Ek (night)"},
      {"0 - Jon Lund", "KESTRAVA\\jlund", "user", 5, "kestrava.test/Operations/Jon Lund", "",
       "CN=Jon Lund,OU=Operations,DC=kestrava,DC=test", "Jon Lund"},
      {"0 - KIOSK01", "KIOSK01", "computer", 3, "kestrava.test/Operations/KIOSK01", "",
       "CN=KIOSK01,OU=Operations,DC=kestrava,DC=test", "KIOSK01"},
  };
  ASSERT_EQ(objects.GetCount(), 3);
  int position = objects.GetHeadPosition();
  for (const Expected& e : expected) {
    const OADObject object(objects.GetNext(position));
    SCOPED_TRACE(e.na);
    const auto text = [](const CoreObjects::OString& s) { return kes::text::toUtf8(s.GetWString()); };
    EXPECT_EQ(text(object.Getna()), e.na);
    EXPECT_EQ(text(object.Getnb()), e.nb);
    EXPECT_EQ(text(object.Getoc()), e.oc);
    EXPECT_EQ(object.Gettp(), e.tp);
    EXPECT_EQ(text(object.Getcn()), e.cn);
    EXPECT_EQ(text(object.Getde()), e.de);
    EXPECT_EQ(text(object.Getdi()), e.di);
    EXPECT_EQ(text(object.Getdt()), e.dt);
    EXPECT_EQ(KeysInByteOrder(object), (std::vector<std::string>{"na", "nb", "oc", "tp", "cn", "de", "di", "dt"}));
  }

  for (const auto& [log, context] : {std::make_pair(first, 1), std::make_pair(second, 2)}) {
    const auto seen = log->WaitFor(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(context, Status("enumContainerObjects")));
  }
}

TEST_F(ActiveDirectoryTest, AnEmptyContainerGivesOneEmptyList) {
  const std::shared_ptr<StatusLog> log = Listen(*service_, 1);
  srqADNetEnumObject request = Enumerate(u"OU=Empty,DC=kestrava,DC=test");
  ASSERT_TRUE(request.HasData());
  const CoreObjects::ODataObject post = request.PopData();
  EXPECT_GT(post.CountProperty("adobjects"), 0);
  EXPECT_EQ(post.GetList("adobjects").GetCount(), 0);
  EXPECT_FALSE(request.HasData());
  EXPECT_EQ(log->WaitFor(1).size(), 1u);
}

TEST_F(ActiveDirectoryTest, ACancelledEnumerationDeliversNothingYetEndsAndAnnounces) {
  const std::shared_ptr<StatusLog> log = Listen(*service_, 1);
  srqADNetEnumObject request = Enumerate(kOperationsOu, true);
  EXPECT_FALSE(request.HasData());
  const auto seen = log->WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, Status("enumContainerObjects"));
}

TEST_F(ActiveDirectoryTest, ABadContainerGivesItsResultWithoutDataOrStatus) {
  const std::shared_ptr<StatusLog> log = Listen(*service_, 1);
  const std::pair<const char16_t*, std::uint32_t> cases[] = {
      {u"OU=Nowhere,DC=kestrava,DC=test", 0x80072030u},
      {u"this is no path", 0x80005000u},
  };
  for (const auto& [dn, code] : cases) {
    SCOPED_TRACE(kes::text::toUtf8(dn));
    srqADNetEnumObject request = Enumerate(dn);
    EXPECT_EQ(request.GetResult(), HR(code));
    EXPECT_FALSE(request.HasData());
  }
  // The next request's status is the first the feed carries.
  std::u16string domain;
  ASSERT_TRUE(service_->getDcDomainName(Address(kDc01), &domain, OSignal()).IsSuccess());
  const auto seen = log->WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, Status("getDcDomainName"));
}

}  // namespace
}  // namespace Services::KCoS::Operator::testing
