#include <algorithm>

#include "services/operator/tests/database_fixture.h"

namespace Services::KCoS::Operator::testing {
namespace {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;

class WOLCacheTest : public OperatorDatabaseTest {
 protected:
  void SetUp() override {
    OperatorDatabaseTest::SetUp();
    ASSERT_TRUE(Service().Initialize(true).IsSuccess());
  }

  static OWOL_CacheItem Item(const char16_t* ip, const char16_t* host, const char16_t* mac) {
    OWOL_CacheItem item;
    if (ip) item.SetwcIP(ip);
    item.SetwcHost(host);
    item.SetwcMAC(mac);
    return item;
  }
  // "ip|host|mac" of every entry, sorted.
  std::vector<std::string> Entries() {
    std::vector<std::string> entries;
    const ODataObjectList items = Service().GetWOLCacheItems();
    for (int position = items.GetHeadPosition(); position != 0;) {
      const OWOL_CacheItem item(items.GetNext(position));
      entries.push_back(kes::text::toUtf8(item.GetwcIP().GetWString() + u"|" + item.GetwcHost().GetWString() + u"|" +
                                          item.GetwcMAC().GetWString()));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }
};

TEST_F(WOLCacheTest, ASetReplacesTheEntryOfItsAddress) {
  ASSERT_TRUE(Service().SetWOLCacheItem(Item(u"10.0.0.1", u"PC01", u"00-11-22-33-44-55")).IsSuccess());
  ASSERT_TRUE(Service().SetWOLCacheItem(Item(u"10.0.0.2", u"PC02", u"00-11-22-33-44-66")).IsSuccess());
  ASSERT_TRUE(Service().SetWOLCacheItem(Item(u"10.0.0.1", u"PC01-NEW", u"AA-BB-CC-DD-EE-FF")).IsSuccess());
  EXPECT_EQ(Entries(), (std::vector<std::string>{"10.0.0.1|PC01-NEW|AA-BB-CC-DD-EE-FF", "10.0.0.2|PC02|00-11-22-33-44-66"}));

  ODataObject found;
  ASSERT_TRUE(Service().FindWOLCacheItem(u"10.0.0.1", found));
  EXPECT_EQ(OWOL_CacheItem(found).GetwcHost().GetWString(), u"PC01-NEW");
  EXPECT_EQ(OWOL_CacheItem(found).GetwcMAC().GetWString(), u"AA-BB-CC-DD-EE-FF");
}

TEST_F(WOLCacheTest, AnEntryWithoutAddressIsStoredUnderTheEmptyAddress) {
  ASSERT_TRUE(Service().SetWOLCacheItem(Item(nullptr, u"LOST", u"00-00-00-00-00-01")).IsSuccess());
  ASSERT_TRUE(Service().SetWOLCacheItem(Item(nullptr, u"LOST2", u"00-00-00-00-00-02")).IsSuccess());
  EXPECT_EQ(Entries(), std::vector<std::string>{"|LOST2|00-00-00-00-00-02"});
  ODataObject found;
  ASSERT_TRUE(Service().FindWOLCacheItem(nullptr, found));
  EXPECT_EQ(OWOL_CacheItem(found).GetwcHost().GetWString(), u"LOST2");
}

TEST_F(WOLCacheTest, AMissingAddressIsFoundEmpty) {
  ASSERT_TRUE(Service().SetWOLCacheItem(Item(u"10.0.0.1", u"PC01", u"00-11-22-33-44-55")).IsSuccess());
  ODataObject entry;
  entry.SetStringW("wcHost", u"left over");
  EXPECT_TRUE(Service().FindWOLCacheItem(u"10.9.9.9", entry));
  EXPECT_TRUE(entry.IsEmpty());
}

TEST_F(WOLCacheTest, RemoveTakesOneAddressAndClearTakesAll) {
  EXPECT_TRUE(Service().ClearWOLCache().IsSuccess());  // nothing to clear
  ASSERT_TRUE(Service().SetWOLCacheItem(Item(u"10.0.0.1", u"PC01", u"m1")).IsSuccess());
  ASSERT_TRUE(Service().SetWOLCacheItem(Item(u"10.0.0.2", u"PC02", u"m2")).IsSuccess());
  EXPECT_TRUE(Service().RemoveWOLCacheItem(u"10.0.0.1").IsSuccess());
  EXPECT_TRUE(Service().RemoveWOLCacheItem(u"10.0.0.7").IsSuccess());
  EXPECT_EQ(Entries(), std::vector<std::string>{"10.0.0.2|PC02|m2"});
  EXPECT_TRUE(Service().ClearWOLCache().IsSuccess());
  EXPECT_TRUE(Entries().empty());
}

TEST_F(WOLCacheTest, AddressesAreTextsNotStatementParts) {
  const char16_t* hostile = u"10.0.0.1' OR '1'='1";
  ASSERT_TRUE(Service().SetWOLCacheItem(Item(u"10.0.0.1", u"PC01", u"m1")).IsSuccess());
  ASSERT_TRUE(Service().SetWOLCacheItem(Item(hostile, u"O'Brien", u"m2")).IsSuccess());
  ODataObject found;
  ASSERT_TRUE(Service().FindWOLCacheItem(hostile, found));
  EXPECT_EQ(OWOL_CacheItem(found).GetwcHost().GetWString(), u"O'Brien");
  EXPECT_TRUE(Service().RemoveWOLCacheItem(hostile).IsSuccess());
  EXPECT_EQ(Entries(), std::vector<std::string>{"10.0.0.1|PC01|m1"});
}

TEST_F(WOLCacheTest, AFailingSelectIsTracedOrAnsweredFalse) {
  ASSERT_TRUE(Service().SetWOLCacheItem(Item(u"10.0.0.1", u"PC01", u"m1")).IsSuccess());
  Exec(u"DROP TABLE WOLCache");
  KestravaDL::testing::TraceCapture trace;
  EXPECT_TRUE(Entries().empty());
  const std::vector<std::string> lines = trace.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("Operator Service :: GetWOLCacheItems cannot read WOLCache", 0) == 0;
  }));
  ODataObject entry;
  entry.SetStringW("wcHost", u"kept");
  EXPECT_FALSE(Service().FindWOLCacheItem(u"10.0.0.1", entry));
  EXPECT_EQ(entry.GetStringW("wcHost"), u"kept");
  EXPECT_FALSE(Service().SetWOLCacheItem(Item(u"10.0.0.1", u"PC01", u"m1")).IsSuccess());
}

TEST_F(WOLCacheTest, ARefusedInsertKeepsTheEntryItWouldReplace) {
  ASSERT_TRUE(Service().SetWOLCacheItem(Item(u"10.0.0.1", u"PC01", u"m1")).IsSuccess());
  Exec(u"CREATE TRIGGER RefuseInsert BEFORE INSERT ON WOLCache BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const retcode refused = Service().SetWOLCacheItem(Item(u"10.0.0.1", u"PC01-NEW", u"m2"));
  EXPECT_EQ(refused.GetKind(), RCK_DATABASE);
  EXPECT_FALSE(refused.IsSuccess());
  EXPECT_EQ(Entries(), std::vector<std::string>{"10.0.0.1|PC01|m1"});
  Exec(u"DROP TRIGGER RefuseInsert");
  ASSERT_TRUE(Service().SetWOLCacheItem(Item(u"10.0.0.1", u"PC01-NEW", u"m2")).IsSuccess());
  EXPECT_EQ(Entries(), std::vector<std::string>{"10.0.0.1|PC01-NEW|m2"});
}

TEST_F(WOLCacheTest, WithoutAnAdapterNothingIsReadOrWritten) {
  KestravaDL::DBAdapterPool empty;
  empty.SetWaiter(std::make_shared<KestravaDL::testing::InstantWaiter>());
  OperatorServiceHooks hooks;
  hooks.databasePool = &empty;
  IOperatorImpl service(hooks);
  const retcode noAdapter = retcode::Make(RCK_DATABASE, 4);

  EXPECT_EQ(service.GetWOLCacheItems().GetCount(), 0);
  ODataObject entry;
  entry.SetStringW("wcHost", u"kept");
  EXPECT_FALSE(service.FindWOLCacheItem(u"10.0.0.1", entry));
  EXPECT_EQ(entry.GetStringW("wcHost"), u"kept");
  EXPECT_EQ(service.ClearWOLCache(), noAdapter);
  EXPECT_EQ(service.RemoveWOLCacheItem(u"10.0.0.1"), noAdapter);
  EXPECT_EQ(service.SetWOLCacheItem(Item(u"10.0.0.1", u"PC01", u"m1")), noAdapter);
  EXPECT_TRUE(Entries().empty());
}

}  // namespace
}  // namespace Services::KCoS::Operator::testing
