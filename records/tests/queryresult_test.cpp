#include <gtest/gtest.h>

#include "records/queryresult.h"

using namespace CoreObjects;
using namespace Services::KCoS::Operator;

namespace {

const retcode kNotStored = retcode::FromHRESULT(static_cast<HRESULT>(0x803D0003));

TEST(OQryResult, NothingStoredReadsAsNotStoredAndFails) {
  const OQryResult result;
  EXPECT_EQ(result.GetListRetcode(), kNotStored);
  EXPECT_EQ(result.GetInventoryRetcode(), kNotStored);
  EXPECT_EQ(result.GetListRetcode().GetCode(), static_cast<std::int64_t>(0xFFFFFFFF803D0003ull));
  EXPECT_FALSE(result.Succeeded());
  EXPECT_FALSE(result.IsInfoLoaded());
}

TEST(OQryResult, SucceedsWhenEitherStepSucceeded) {
  const retcode failed = retcode::FromHRESULT(static_cast<HRESULT>(0x800706BA), u"unreachable");
  const retcode ok = retcode::FromHRESULT(0);
  const retcode code50 = retcode::FromHRESULT(50);
  const retcode highBitsOnly = retcode::FromHRESULT(0x00010000);  // only the low 16 bits count
  struct Case {
    const retcode* live;
    const retcode* inventory;
    bool succeeded;
  } cases[] = {
      {&ok, nullptr, true},        {&failed, nullptr, false}, {&failed, &ok, true},
      {&failed, &code50, false},   {nullptr, &ok, true},      {&code50, &code50, false},
      {&highBitsOnly, nullptr, true},
  };
  for (const Case& c : cases) {
    OQryResult result;
    if (c.live) result.SetListRetcode(*c.live);
    if (c.inventory) result.SetInventoryRetcode(*c.inventory);
    EXPECT_EQ(result.Succeeded(), c.succeeded);
    EXPECT_EQ(result.GetBool("lrcs"), c.live != nullptr);
    EXPECT_EQ(result.GetBool("ircs"), c.inventory != nullptr);
    if (c.live) {
      EXPECT_EQ(result.GetListRetcode(), *c.live);  // kind, code and text survive
    }
  }
}

TEST(OQryResult, StoredResultsCrossTheWireThroughAView) {
  ODataObject posted;
  OQryResult writer(posted);
  writer.SetListRetcode(retcode::FromHRESULT(static_cast<HRESULT>(0x80070035), u"path"));
  writer.SetListRetcode(retcode::FromHRESULT(static_cast<HRESULT>(0x80070005)));
  writer.SetInventoryRetcode(retcode::FromHRESULT(0));
  writer.SetInfoLoaded(false);
  writer.SetLastUpdate(1700000000);
  writer.SetLastUpdate(1700000001);

  ODataObject received;
  received.Deserialize(posted.Serialize().Clone());
  const OQryResult reader(received);
  EXPECT_EQ(received.CountProperty("lrc"), 1);
  EXPECT_EQ(reader.GetListRetcode(), retcode::FromHRESULT(static_cast<HRESULT>(0x80070005)));
  EXPECT_TRUE(reader.Succeeded());
  EXPECT_EQ(received.CountProperty("luo"), 1);
  EXPECT_EQ(received.GetPropertyType("luo"), DT_TIME);
  EXPECT_EQ(reader.GetLastUpdate(), 1700000001u);
}

TEST(OQryResult, InfoLoadedReadsFourBytes) {
  OQryResult result;
  result.SetInt32("il", 0x100);  // a 32-bit flag from a peer: a one-byte read would see 0
  EXPECT_TRUE(result.IsInfoLoaded());
  result.SetInfoLoaded(false);
  EXPECT_FALSE(result.IsInfoLoaded());
}

}  // namespace
