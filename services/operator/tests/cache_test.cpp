#include "platform/power/power.h"
#include "services/operator/tests/operator_fixture.h"

namespace Services::KCoS::Operator::testing {
namespace {

ONetworkObjectHandle HandleOn(const char16_t* bindString) {
  ONetworkObjectHandle handle;
  handle.SetBindString(bindString);
  return handle;
}

OQryResult ResultWith(std::uint32_t code) {
  OQryResult result;
  result.SetListRetcode(HR(code));
  return result;
}

ODataObject RecordWith(const char16_t* value) {
  ODataObject record;
  record.SetStringW("v", value);
  return record;
}

std::string ValueOf(const ODataObject& record) { return kes::text::toUtf8(record.GetStringW("v")); }

class CacheTest : public ::testing::Test {
 protected:
  std::int64_t now_ = 1000;
  COperatorCache cache_{[this] { return now_; }};
};

TEST_F(CacheTest, ItemsLiveTheSecondTheyWereStoredAndFiveMore) {
  const ONetworkObjectHandle a = HandleOn(u"LDAP://A");
  cache_.Store({}, a, 6, ResultWith(0), RecordWith(u"one"));
  struct Step {
    std::int64_t at;
    bool hit;
  };
  for (const Step step : {Step{1000, true}, Step{1005, true}, Step{1006, false}}) {
    now_ = step.at;
    OQryResult result;
    ODataObject record;
    EXPECT_EQ(cache_.Lookup(a, 6, {}, result, record), step.hit) << step.at;
    if (step.hit) {
      EXPECT_EQ(ValueOf(record), "one");
      EXPECT_EQ(result.GetListRetcode(), HR(0));
    }
  }
  EXPECT_EQ(cache_.ItemCount(), 0u);  // the lookup dropped the expired item

  // An item from the future (the clock was set back) never expires.
  now_ = 2000;
  cache_.Store({}, a, 6, ResultWith(0), RecordWith(u"later"));
  now_ = 1000;
  OQryResult result;
  ODataObject record;
  EXPECT_TRUE(cache_.Lookup(a, 6, {}, result, record));
}

TEST_F(CacheTest, MatchingByObjectKindAndSubKey) {
  const ONetworkObjectHandle a = HandleOn(u"LDAP://A");
  const ONetworkObjectHandle a2 = HandleOn(u"LDAP://A");  // another handle on the same object
  const ONetworkObjectHandle lower = HandleOn(u"ldap://a");
  cache_.Store(CacheSubKey::Number(1), a, 6, ResultWith(0), RecordWith(u"fast"));
  cache_.Store(CacheSubKey::Number(0), a, 6, ResultWith(0), RecordWith(u"full"));
  cache_.Store(CacheSubKey::Text(u"ab"), a, 0x103, ResultWith(0), RecordWith(u"ab"));
  cache_.Store(CacheSubKey::Text(u"ba"), a, 0x103, ResultWith(5), RecordWith(u"ba"));
  ASSERT_EQ(CacheUserKey(u"ab"), CacheUserKey(u"ba"));

  struct Case {
    const ONetworkObjectHandle* handle;
    std::int32_t kind;
    CacheSubKey subKey;
    const char* value;  // null: a miss
  };
  const Case cases[] = {
      {&a2, 6, CacheSubKey::Number(1), "fast"},
      {&a2, 6, CacheSubKey::Number(0), "full"},
      {&a, 0, CacheSubKey::Number(0), "full"},  // a kind below 1 matches any kind
      {&a, 7, CacheSubKey::Number(0), nullptr},
      {&lower, 6, CacheSubKey::Number(0), nullptr},  // bind strings compare exactly
      {&a, 0x103, CacheSubKey::Text(u"ab"), "ab"},
      {&a, 0x103, CacheSubKey::Text(u"ba"), "ba"},
      {&a, 0x103, CacheSubKey::Number(CacheUserKey(u"ab")), nullptr},
  };
  for (const Case& c : cases) {
    OQryResult result;
    ODataObject record;
    const bool hit = cache_.Lookup(*c.handle, c.kind, c.subKey, result, record);
    EXPECT_EQ(hit, c.value != nullptr) << c.kind << " " << (c.value ? c.value : "-");
    if (hit && c.value) {
      EXPECT_EQ(ValueOf(record), c.value);
    }
  }
}

// Items are kept by object; those of objects never asked for again still go once expired, with the next
// look-up or store of any object.
TEST_F(CacheTest, ExpiredItemsOfEveryObjectGoWithTheNextCall) {
  for (const char16_t* name : {u"LDAP://A", u"LDAP://B", u"LDAP://C"})
    cache_.Store({}, HandleOn(name), 6, ResultWith(0), RecordWith(name));
  now_ = 1003;
  cache_.Store({}, HandleOn(u"LDAP://D"), 6, ResultWith(0), RecordWith(u"D"));
  EXPECT_EQ(cache_.ItemCount(), 4u);
  now_ = 1006;
  OQryResult result;
  ODataObject record;
  EXPECT_TRUE(cache_.Lookup(HandleOn(u"LDAP://D"), 6, {}, result, record));
  EXPECT_EQ(ValueOf(record), "D");
  EXPECT_EQ(cache_.ItemCount(), 1u) << "A, B and C expired";
  EXPECT_FALSE(cache_.Lookup(HandleOn(u"LDAP://B"), 6, {}, result, record));
}

TEST_F(CacheTest, StoresReplaceTheNewestEqualItemAndKeepPrivateCopies) {
  const ONetworkObjectHandle a = HandleOn(u"LDAP://A");
  ODataObject record = RecordWith(u"first");
  OQryResult stored = ResultWith(0);
  cache_.Store({}, a, 21, stored, record);
  record.SetStringW("v", u"changed by the caller");
  stored.SetListRetcode(HR(5));
  {
    OQryResult result;
    ODataObject found;
    ASSERT_TRUE(cache_.Lookup(a, 21, {}, result, found));
    EXPECT_EQ(ValueOf(found), "first");
    EXPECT_TRUE(result.GetListRetcode().IsSuccess());
    result.SetListRetcode(HR(6));
  }
  cache_.Store({}, a, 21, ResultWith(0), RecordWith(u"second"));
  EXPECT_EQ(cache_.ItemCount(), 1u);

  OQryResult result;
  ODataObject found;
  ASSERT_TRUE(cache_.Lookup(a, 21, {}, result, found));
  EXPECT_EQ(ValueOf(found), "second");
  found.SetStringW("v", u"changed after the lookup");
  ODataObject again;
  ASSERT_TRUE(cache_.Lookup(a, 21, {}, result, again));
  EXPECT_EQ(ValueOf(again), "second");
  EXPECT_TRUE(result.GetListRetcode().IsSuccess());

  ODataObjectList list;
  list.AddTail(RecordWith(u"x"));
  cache_.StoreList({}, a, 24, ResultWith(0), list);
  ODataObjectList out;
  out.AddTail(RecordWith(u"stale"));
  ASSERT_TRUE(cache_.LookupList(a, 24, {}, result, out));
  ASSERT_EQ(out.GetCount(), 1);
  EXPECT_EQ(ValueOf(out.GetHead()), "x");
}

// An answer fetched across a forgetting of its object is not kept; one fetched across another object's is,
// and so is one whose fetch began after the forgetting, while an older fetch still runs.
TEST_F(CacheTest, AFillOutlivedByAForgettingOfItsObjectKeepsNothing) {
  const ONetworkObjectHandle a = HandleOn(u"LDAP://A");
  const ONetworkObjectHandle b = HandleOn(u"LDAP://B");
  struct Case {
    const char* name;
    std::function<void(COperatorCache&)> meanwhile;
    bool kept;
  } const cases[] = {
      {"nothing", [](COperatorCache&) {}, true},
      {"its object forgotten", [&](COperatorCache& cache) { cache.Forget(a); }, false},
      {"its object reset", [&](COperatorCache& cache) { cache.Reset(a); }, false},
      {"the cache cleared", [](COperatorCache& cache) { cache.Clear(); }, false},
      {"another object forgotten", [&](COperatorCache& cache) { cache.Forget(b); }, true},
  };
  for (const Case& c : cases) {
    cache_.Clear();
    const COperatorCache::Fill older(cache_, a);
    c.meanwhile(cache_);
    const COperatorCache::Fill newer(cache_, a);
    cache_.Store({}, a, 6, ResultWith(0), RecordWith(u"older"), &older);
    cache_.StoreList({}, a, 24, ResultWith(0), ODataObjectList(), &older);
    EXPECT_EQ(cache_.ItemCount(), c.kept ? 2u : 0u) << c.name;
    cache_.Store({}, a, 7, ResultWith(0), RecordWith(u"newer"), &newer);
    OQryResult result;
    ODataObject record;
    EXPECT_TRUE(cache_.Lookup(a, 7, {}, result, record)) << c.name;
  }
}

TEST_F(CacheTest, UncachedObjectsAndResets) {
  const ONetworkObjectHandle a = HandleOn(u"LDAP://A");
  const ONetworkObjectHandle b = HandleOn(u"LDAP://B");
  cache_.Store({}, a, 21, ResultWith(0), RecordWith(u"a"));
  cache_.Store({}, b, 21, ResultWith(0), RecordWith(u"b"));

  cache_.SetCachingDisabled(a, true);
  cache_.SetCachingDisabled(a, true);
  OQryResult result;
  ODataObject record;
  EXPECT_FALSE(cache_.Lookup(a, 21, {}, result, record));
  cache_.Store({}, a, 6, ResultWith(0), RecordWith(u"not kept"));
  EXPECT_EQ(cache_.ItemCount(), 2u);
  cache_.SetCachingDisabled(a, false);
  EXPECT_FALSE(cache_.IsCachingDisabled(a));
  EXPECT_TRUE(cache_.Lookup(a, 21, {}, result, record));

  // Forgetting the object's answers leaves its switch as it is; a reset turns caching back on too.
  cache_.SetCachingDisabled(a, true);
  cache_.SetCachingDisabled(b, true);
  cache_.Forget(b);
  EXPECT_TRUE(cache_.IsCachingDisabled(b));
  cache_.SetCachingDisabled(b, false);
  EXPECT_FALSE(cache_.Lookup(b, 21, {}, result, record));
  cache_.Store({}, b, 21, ResultWith(0), RecordWith(u"b"));
  cache_.Reset(a);
  EXPECT_FALSE(cache_.IsCachingDisabled(a));
  EXPECT_FALSE(cache_.Lookup(a, 21, {}, result, record));
  EXPECT_TRUE(cache_.Lookup(b, 21, {}, result, record));
  cache_.Clear();
  EXPECT_EQ(cache_.ItemCount(), 0u);
}

TEST(CacheUserKeyTest, SumsBothBytesOfEveryCharacter) {
  EXPECT_EQ(CacheUserKey(nullptr), 0);
  EXPECT_EQ(CacheUserKey(u""), 0);
  EXPECT_EQ(CacheUserKey(u"A"), 0x41);
  EXPECT_EQ(CacheUserKey(u"\u0141"), 0x41 + 0x01);
  EXPECT_EQ(CacheUserKey(u"KESTRAVA\\anna"), CacheUserKey(u"anna\\KESTRAVA"));
}

// The cache seen through the service: client halves, the dispatcher and the computer.
class ServiceCacheTest : public OperatorTest {
 protected:
  OQryResult Config(const ONetworkObjectHandle& handle, ODataObject answer = {}) {
    return Service().getComputer_NetworkConfig(handle, OSysNetConfig(answer), OSignal());
  }
};

TEST_F(ServiceCacheTest, AnAnswerOutlivesAChangeForFiveSeconds) {
  Service().SetQueryMode(3, false);
  const ONetworkObjectHandle pc01 = Open(u"PC01");
  ASSERT_TRUE(Config(pc01).Succeeded());
  ASSERT_EQ(kes::power::Power(Root(u"PC01")).setReachable(false), ERROR_SUCCESS);
  const std::int64_t stored = cacheNow_;

  cacheNow_ = stored + 5;
  ODataObject answer;
  const OQryResult cached = Config(pc01, answer);
  EXPECT_TRUE(cached.Succeeded());
  EXPECT_EQ(kes::text::toUtf8(OSysNetConfig(answer).GetsysName().GetWString()), "PC01");

  cacheNow_ = stored + 6;
  const OQryResult fresh = Config(pc01);
  EXPECT_EQ(fresh.GetListRetcode(), HR(0x80070035u));
  EXPECT_FALSE(fresh.Succeeded());
  EXPECT_EQ(tap_.Count(), 3u);  // the open and two queries
}

TEST_F(ServiceCacheTest, FailuresAndBothOSFormsAreCachedApart) {
  Service().SetQueryMode(3, false);
  const ONetworkObjectHandle pc02 = Open(u"PC02");
  Fault(u"PC02");
  EXPECT_FALSE(Config(pc02).Succeeded());
  ClearFaults(u"PC02");
  EXPECT_FALSE(Config(pc02).Succeeded());  // the failure is served from the cache
  EXPECT_EQ(tap_.Count(), 2u);

  ODataObject full, fast;
  ASSERT_TRUE(Service().getComputer_OSInfo(pc02, OOSInfoSnapshot(full), false, OSignal()).Succeeded());
  ASSERT_TRUE(Service().getComputer_OSInfo(pc02, OOSInfoSnapshot(fast), true, OSignal()).Succeeded());
  EXPECT_EQ(tap_.Count(), 4u);
  ODataObject again;
  ASSERT_TRUE(Service().getComputer_OSInfo(pc02, OOSInfoSnapshot(again), true, OSignal()).Succeeded());
  EXPECT_EQ(tap_.Count(), 4u);
  EXPECT_EQ(again.Serialize().GetSize(), fast.Serialize().GetSize());
}

TEST_F(ServiceCacheTest, HandlesOnOneObjectShareAndUncachedMarksHold) {
  const ONetworkObjectHandle first = Open(u"PC01");
  const ONetworkObjectHandle second = Open(u"PC01");
  ASSERT_TRUE(Config(first).Succeeded());
  ODataObject answer;
  ASSERT_TRUE(Config(second, answer).Succeeded());
  EXPECT_EQ(tap_.Count(), 3u);
  EXPECT_EQ(kes::text::toUtf8(OSysNetConfig(answer).GetsysName().GetWString()), "PC01");

  const ONetworkObjectHandle srv01 = Open(u"SRV01", ONetworkObjectHandle::kComputer, true);
  const std::size_t before = tap_.Count();
  const std::size_t items = Service().Cache().ItemCount();
  ASSERT_TRUE(Config(srv01).Succeeded());
  ASSERT_TRUE(Config(srv01).Succeeded());
  EXPECT_EQ(tap_.Count(), before + 2);
  EXPECT_EQ(Service().Cache().ItemCount(), items);

  // Closing the handle removes the mark.
  const ONetworkObjectHandle object = HandleOn(srv01.GetBindString().GetWString().c_str());
  EXPECT_TRUE(Service().Cache().IsCachingDisabled(object));
  Service().closeNetworkObjectHandle(srv01);
  EXPECT_FALSE(Service().Cache().IsCachingDisabled(object));
}

}  // namespace
}  // namespace Services::KCoS::Operator::testing
