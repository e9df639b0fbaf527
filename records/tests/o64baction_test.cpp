// The device bridge's request record: its golden text form, what its readers accept, and malformed bags.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "records/o64baction.h"

using SRVBRIDGE_32to64::O64bAction;

namespace {

constexpr char16_t kDevice[] = u"PCI\\VEN_8086&DEV_100E\\3&1B8E0B&0&18";
constexpr char16_t kGolden[] =
    u"0906616374696F6E040000000200000011065F6465766964480000005000430049005C00560045004E005F003800300038003600260044"
    u"00450056005F0031003000300045005C0033002600310042003800450030004200260030002600310038000000";

TEST(O64bAction, DisableRecordHasItsGoldenTextAndParsesBack) {
  O64bAction record;
  record.SetAction(O64bAction::kDisable);
  record.SetDevId(kDevice);
  EXPECT_EQ(record.ToStringW(false), kGolden);

  O64bAction back;
  ASSERT_TRUE(back.LoadHexText(kGolden));
  std::int32_t action = 0;
  ASSERT_TRUE(back.GetAction(action));
  EXPECT_EQ(action, 2);
  EXPECT_EQ(back.GetPropertyType("_devid"), CoreObjects::DT_STRINGW);
  EXPECT_EQ(back.GetDevId().GetWString(), kDevice);
}

TEST(O64bAction, ActionIsTakenOnlyAsA32BitInteger) {
  struct Case {
    const char* what;
    std::string value;
    std::uint8_t type;
    bool taken;
  } cases[] = {
      {"int32", std::string("\x01\x00\x00\x00", 4), CoreObjects::DT_INT32, true},
      {"two bytes", std::string("\x02\x00", 2), CoreObjects::DT_INT32, false},
      {"eight bytes", std::string("\x02\x00\x00\x00\x00\x00\x00\x00", 8), CoreObjects::DT_INT32, false},
      {"uint32", std::string("\x02\x00\x00\x00", 4), CoreObjects::DT_UINT32, false},
      {"text", std::string("2\0", 2), CoreObjects::DT_STRINGA, false},
  };
  for (const Case& c : cases) {
    O64bAction record;
    record.AddProperty("action", c.value.data(), c.value.size(), c.type);
    std::int32_t action = 0;
    EXPECT_EQ(record.GetAction(action), c.taken) << c.what;
  }
  std::int32_t action = 7;
  EXPECT_FALSE(O64bAction().GetAction(action));
  EXPECT_EQ(action, 7);
}

TEST(O64bAction, DevIdIsReadByItsLengthWithinTheStoredValue) {
  struct Case {
    const char* what;
    std::string value;
    std::uint8_t type;
    std::u16string expected;
  } cases[] = {
      {"odd length is narrow", std::string("USB\\X\0", 6).substr(0, 5), CoreObjects::DT_STRINGW, u"USB\\X"},
      {"odd with terminator", std::string("ROOT\0", 5), CoreObjects::DT_STRINGA, u"ROOT"},
      {"wide without terminator", std::string("A\0B\0", 4), CoreObjects::DT_STRINGW, u"AB"},
      {"wide stops at zero", std::string("A\0\0\0B\0", 6), CoreObjects::DT_STRINGW, u"A"},
      {"empty", std::string(), CoreObjects::DT_STRINGW, u""},
  };
  for (const Case& c : cases) {
    O64bAction record;
    record.AddProperty("_devid", c.value.data(), c.value.size(), c.type);
    EXPECT_EQ(record.GetDevId().GetWString(), c.expected) << c.what;
  }
  O64bAction stored;
  stored.SetOString("_devid", CoreObjects::OString(std::u16string(u"ACPI\\PNP0A08\\0")));
  EXPECT_EQ(stored.GetDevId().GetWString(), u"ACPI\\PNP0A08\\0");
  EXPECT_EQ(O64bAction().GetDevId().GetWString(), u"");
}

TEST(O64bAction, MalformedTextsAreRefusedAndLeaveTheBagEmpty) {
  const std::u16string golden = kGolden;
  const std::u16string cases[] = {
      u"",
      golden.substr(1),                                 // odd
      golden + u"0",                                    // odd
      golden + u" X",                                   // text after the digits
      u"ZZ" + golden.substr(2),                         // not hex
      golden.substr(0, golden.size() - 4),              // the last record runs past the end
      golden + u"00",                                   // a stray byte
      u"0900040000000100000",                           // odd and no name
      u"0900040000000100",                              // a record without a name
      u"01016F09000000090161040000000100",              // an object whose own record runs past its end
  };
  for (const std::u16string& text : cases) {
    O64bAction record;
    record.SetAction(1);
    EXPECT_FALSE(record.LoadHexText(text)) << std::string(text.begin(), text.end());
    EXPECT_TRUE(record.IsEmpty());
  }
  const std::pair<const char*, const char16_t*> whole[] = {
      {"a record with an empty value", u"09016100000000"},
      {"an object of whole records", u"01016F0B0000000901610400000001000000"},
  };
  for (const auto& [what, text] : whole) EXPECT_TRUE(O64bAction().LoadHexText(text)) << what;
}

}  // namespace
