// The bridge's command line: what is taken, and every kind of bad input refused with 87.
#include <gtest/gtest.h>

#include <string>

#include "bridge/commandline.h"
#include "platform/text/utf.h"
#include "records/o64baction.h"

using kes::bridge::BridgeRequest;
using kes::bridge::ParseBridgeCommandLine;

namespace {

constexpr char16_t kNic[] = u"PCI\\VEN_8086&DEV_1502&SUBSYS_05771028&REV_04\\3&11583659&0&C8";

std::u16string Hex(const SRVBRIDGE_32to64::O64bAction& record) { return record.ToStringW(false); }

std::u16string Record(std::int32_t action, std::u16string_view devid) {
  SRVBRIDGE_32to64::O64bAction record;
  record.SetAction(action);
  record.SetDevId(devid);
  return Hex(record);
}

TEST(BridgeCommandLine, TakesTheRecordAfterTheFirstDataMark) {
  BridgeRequest request;
  ASSERT_EQ(ParseBridgeCommandLine(u"-DATA:" + Record(2, kNic), request), 0u);
  EXPECT_EQ(request.action, 2);
  EXPECT_EQ(request.instanceId, kNic);
  ASSERT_EQ(ParseBridgeCommandLine(u"/x -DATA:" + Record(1, u"ROOT\\X\\0"), request), 0u);
  EXPECT_EQ(request.action, 1);
  EXPECT_EQ(request.instanceId, u"ROOT\\X\\0");

  const char* argv[] = {"bridgewright", "-DATA:AB", "CD"};
  EXPECT_EQ(kes::bridge::JoinArguments(3, argv), u"-DATA:AB CD");
  EXPECT_EQ(kes::bridge::JoinArguments(1, argv), u"");
}

TEST(BridgeCommandLine, RefusesBadInputWith87) {
  SRVBRIDGE_32to64::O64bAction noAction;
  noAction.SetDevId(kNic);
  SRVBRIDGE_32to64::O64bAction textAction;
  textAction.SetStringW("action", u"2");
  textAction.SetDevId(kNic);
  SRVBRIDGE_32to64::O64bAction shortAction;
  const std::int16_t two = 2;
  shortAction.AddProperty("action", &two, sizeof two, CoreObjects::DT_INT32);
  shortAction.SetDevId(kNic);
  SRVBRIDGE_32to64::O64bAction noDevId;
  noDevId.SetAction(2);
  const std::u16string good = Record(2, kNic);
  const std::u16string cases[] = {
      u"",
      u"/DATA:" + good,
      u"-data:" + good,
      u"-DATA:",
      u"-DATA:0",
      u"-DATA:" + good.substr(1),
      u"-DATA:XY" + good.substr(2),
      u"-DATA:" + good + u" trailing",
      u"-DATA:" + good + u"00",
      u"-DATA:" + good.substr(0, good.size() - 2),
      u"-DATA:" + Hex(noAction),
      u"-DATA:" + Hex(textAction),
      u"-DATA:" + Hex(shortAction),
      u"-DATA:" + Record(0, kNic),
      u"-DATA:" + Record(3, kNic),
      u"-DATA:" + Record(-1, kNic),
      u"-DATA:" + Hex(noDevId),
      u"-DATA:" + Record(2, u""),
      u"-DATA:-DATA:" + good,
  };
  for (const std::u16string& line : cases) {
    BridgeRequest request;
    EXPECT_EQ(ParseBridgeCommandLine(line, request), 87u) << kes::text::toUtf8(line);
    EXPECT_EQ(request.action, 0);
  }
}

}  // namespace
