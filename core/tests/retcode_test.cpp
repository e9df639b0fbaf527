#include <gtest/gtest.h>

#include <functional>

#include "core/dataobject.h"
#include "core/retcode.h"

namespace {

TEST(Retcode, SuccessAndHresultByKind) {
  struct Case {
    retcode rc;
    std::uint8_t kind;
    std::int64_t code;
    bool success;
    std::uint32_t hr;
  } cases[] = {
      {retcode(), RCK_NONE, 0, true, 0},
      {retcode(DWORD{5}), RCK_WIN32, 5, false, 0x80070005u},
      {retcode(DWORD{0}), RCK_WIN32, 0, true, 0},
      {retcode(0xFFFFFFFFu), RCK_WIN32, 0xFFFFFFFFll, false, 0xFFFFFFFFu},  // zero-extended
      {retcode::FromHRESULT(E_ACCESSDENIED), RCK_HRESULT, -2147024891ll, false, 0x80070005u},
      {retcode::FromHRESULT(static_cast<HRESULT>(0x80070000u)), RCK_HRESULT, -2147024896ll, true, 0x80070000u},
      {retcode::FromHRESULT(0x00030000), RCK_HRESULT, 0x30000, true, 0x00030000u},
      {retcode::FromHRESULT(S_FALSE), RCK_HRESULT, 1, false, 1},
      {retcode::FromHRESULT(S_OK), RCK_HRESULT, 0, true, 0},
      {retcode(-1), RCK_LIBRARY, -1, false, 0xFFFFFFFFu},
      {retcode(0), RCK_LIBRARY, 0, true, 0},
      {retcode(13), RCK_LIBRARY, 13, false, 0x8007000Du},
      {retcode::Make(RCK_NETWORK, 7), RCK_NETWORK, 7, false, 0x80070007u},
      {retcode::Make(RCK_NETWORK, 0), RCK_NETWORK, 0, true, 0},
      {MakeDatabaseRetcode(-3), RCK_DATABASE, -3, false, 0xFFFFFFFDu},
      {retcode::Make(RCK_ACCOUNT, 6), RCK_ACCOUNT, 6, false, 6},
      {retcode::Make(RCK_VPRO, 0x100000001ll), RCK_VPRO, 0x100000001ll, false, 1},  // 64-bit code, low word out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.kind) << "/" << c.code);
    EXPECT_EQ(c.rc.GetKind(), c.kind);
    EXPECT_EQ(c.rc.GetCode(), c.code);
    EXPECT_EQ(c.rc.IsSuccess(), c.success);
    EXPECT_EQ(static_cast<std::uint32_t>(c.rc.ToHRESULT()), c.hr);
  }
}

TEST(Retcode, TextIsKeptAndNullGivesEmpty) {
  EXPECT_EQ(retcode(DWORD{2}, u"x").GetText(), u"x");
  EXPECT_EQ(retcode(4, nullptr).GetText(), u"");
  EXPECT_EQ(retcode::FromHRESULT(E_FAIL, u"why").GetText(), u"why");
}

TEST(Retcode, RoundTripsThroughABag) {
  CoreObjects::ODataObject bag;
  bag.SetRetcode("r", retcode(DWORD{2}, u"x"));
  bag.SetRetcode("h", retcode::FromHRESULT(E_FAIL));
  EXPECT_EQ(bag.GetRetcode("r"), retcode(DWORD{2}, u"x"));
  EXPECT_EQ(bag.GetRetcode("h"), retcode::FromHRESULT(E_FAIL));
  EXPECT_EQ(bag.GetPropertyType("r"), CoreObjects::DT_OBJECT);
  bag.SetRetcode("r", retcode(7));  // replaces
  EXPECT_EQ(bag.CountProperty("r"), 1);
  EXPECT_EQ(bag.GetRetcode("r"), retcode(7));

  const retcode missing = bag.GetRetcode("missing");
  EXPECT_EQ(missing.GetKind(), RCK_LIBRARY);
  EXPECT_TRUE(missing.IsSuccess());

  // The nested layout other programs read: "_rt" uint8, "_rc" 8 bytes, "_re" wide text.
  const CoreObjects::ODataObject inner = bag.GetObject("h");
  EXPECT_EQ(inner.GetPropertyType("_rt"), CoreObjects::DT_BYTE);
  EXPECT_EQ(inner.GetPropertyType("_rc"), CoreObjects::DT_TIME);
  EXPECT_EQ(inner.GetPropertyType("_re"), CoreObjects::DT_STRINGW);
  EXPECT_EQ(inner.GetInt64("_rc"), static_cast<std::int64_t>(E_FAIL));

  // A nested bag missing its fields reads as kind 0, code 0.
  CoreObjects::ODataObject empty;
  empty.AddLong("other", 1);
  bag.SetObject("bare", empty);
  EXPECT_EQ(bag.GetRetcode("bare"), retcode());
}

// A result's fields are read where they lie in the nested record: each case reads as the nested bag itself
// gives its fields.
TEST(Retcode, ReadsItsFieldsAsTheNestedBagGivesThem) {
  using CoreObjects::ODataObject;
  struct Case {
    const char* what;
    std::function<void(ODataObject&)> fill;
  };
  const std::int64_t code = 0x1122334455667788;
  const std::uint16_t wideCode = 0x0102;
  const Case cases[] = {
      {"whole", [](ODataObject& b) { b.SetRetcode("r", retcode(DWORD{5}, u"five")); }},
      {"fields repeated: the first counts",
       [&](ODataObject& b) {
         ODataObject inner;
         const std::uint8_t kinds[] = {3, 4};
         for (std::uint8_t kind : kinds) inner.AddProperty("_rt", &kind, 1, CoreObjects::DT_BYTE);
         inner.AddProperty("_rc", &code, 8, CoreObjects::DT_TIME);
         inner.AddStringW("_re", u"first");
         inner.AddStringW("_re", u"second");
         b.SetObject("r", inner);
       }},
      {"a kind too wide and a short code",
       [&](ODataObject& b) {
         ODataObject inner;
         inner.AddProperty("_rt", &wideCode, 2, CoreObjects::DT_BYTES);
         inner.AddProperty("_rc", &wideCode, 2, CoreObjects::DT_BYTES);
         b.SetObject("r", inner);
       }},
      {"text without its zero, odd length",
       [](ODataObject& b) {
         ODataObject inner;
         const char bytes[] = {'a', 0, 'b', 0, 'c'};
         inner.AddProperty("_re", bytes, sizeof bytes, CoreObjects::DT_STRINGW);
         b.SetObject("r", inner);
       }},
      {"text of one character", [](ODataObject& b) {
         ODataObject inner;
         inner.AddProperty("_re", u"x", 2, CoreObjects::DT_STRINGW);
         b.SetObject("r", inner);
       }},
      {"not a bag",
       [](ODataObject& b) {
         const std::uint8_t bytes[] = {0xFF, 0x03, '_', 'r', 't', 0xFF, 0xFF, 0xFF, 0xFF};
         b.AddProperty("r", bytes, sizeof bytes, CoreObjects::DT_OBJECT);
       }},
      {"empty", [](ODataObject& b) { b.AddProperty("r", nullptr, 0, CoreObjects::DT_OBJECT); }},
  };
  for (const Case& c : cases) {
    ODataObject bag;
    bag.SetInt32("before", 1);
    c.fill(bag);
    const ODataObject inner = bag.GetObject("r");
    std::uint8_t kind = 0;
    std::uint64_t size = 1;
    inner.GetProperty("_rt", &kind, size);
    const retcode expected = retcode::Make(kind, inner.GetInt64("_rc"), inner.GetStringW("_re").c_str());
    EXPECT_EQ(bag.GetRetcode("r"), expected) << c.what;
  }
}

// The checked read takes a result only as SetRetcode writes it, and leaves the target alone otherwise.
TEST(Retcode, TheCheckedReadRefusesWhatIsNotWrittenAsAResult) {
  using CoreObjects::ODataObject;
  const std::uint8_t zeros[9] = {};
  const auto fields = [&](std::uint8_t kindType, std::size_t kindSize, std::uint8_t codeType, std::size_t codeSize) {
    ODataObject inner;
    inner.AddProperty("_rt", zeros, kindSize, kindType);
    inner.AddProperty("_rc", zeros, codeSize, codeType);
    return [inner](ODataObject& b) { b.SetObject("r", inner); };
  };
  using CoreObjects::DT_BYTE;
  using CoreObjects::DT_TIME;
  struct Case {
    const char* what;
    std::function<void(ODataObject&)> fill;
    bool reads;
  };
  const Case cases[] = {
      {"written", [](ODataObject& b) { b.SetRetcode("r", retcode(DWORD{5}, u"five")); }, true},
      {"fields of their sizes without a text", fields(DT_BYTE, 1, DT_TIME, 8), true},
      {"absent", [](ODataObject&) {}, false},
      {"not a bag", [](ODataObject& b) { b.SetInt32("r", 0); }, false},
      {"an empty bag", [](ODataObject& b) { b.SetObject("r", ODataObject()); }, false},
      {"an empty code", fields(DT_BYTE, 1, DT_TIME, 0), false},
      {"a short code", fields(DT_BYTE, 1, DT_TIME, 7), false},
      {"a code of nine bytes", fields(DT_BYTE, 1, DT_TIME, 9), false},
      {"an empty kind", fields(DT_BYTE, 0, DT_TIME, 8), false},
      {"a kind of two bytes", fields(DT_BYTE, 2, DT_TIME, 8), false},
      {"a code of another type", fields(DT_BYTE, 1, CoreObjects::DT_BYTES, 8), false},
  };
  for (const Case& c : cases) {
    ODataObject bag;
    bag.SetInt32("before", 1);
    c.fill(bag);
    const retcode untouched(DWORD{77});
    retcode read = untouched;
    EXPECT_EQ(bag.ReadRetcode("r", read), c.reads) << c.what;
    EXPECT_EQ(read, c.reads ? bag.GetRetcode("r") : untouched) << c.what;
  }
}

std::u16string AccountText(retcode rc) {
  return rc.GetCode() == 6 ? u"Specified account does not exist" : u"";
}
std::u16string InventoryText(retcode) { return u"inventory says no\n"; }

class RetcodeText : public testing::Test {
 protected:
  void SetUp() override {
    SetRetcodeFormatter(RCK_ACCOUNT, AccountText);
    SetRetcodeFormatter(RCK_INVENTORY, InventoryText);
  }
  void TearDown() override {
    SetRetcodeFormatter(RCK_ACCOUNT, nullptr);
    SetRetcodeFormatter(RCK_INVENTORY, nullptr);
  }
  static std::u16string Text(const retcode& rc) { return RetcodeMessage(rc).GetText(); }
};

TEST_F(RetcodeText, EveryKindFindsItsText) {
  struct Case {
    retcode rc;
    std::u16string text;
  } cases[] = {
      // System texts lose their line feed only; the carriage return stays.
      {retcode(DWORD{5}), u"Access is denied.\r"},
      {retcode(0), u"The operation completed successfully.\r"},
      {retcode(DWORD{15100}),
       u"Failed to query the remote machine's system root path. Make sure that the 'ADMIN$' system share is "
       u"available on that machine."},
      {retcode(DWORD{15104}), u"This machine has a invalid version of Kestrava GINA activated. "},
      {retcode(DWORD{15050}), u"unknown error"},  // in the library's range but without text, none from the system
      {retcode(DWORD{0x12345678}), u"unknown error"},
      {retcode::FromHRESULT(E_ACCESSDENIED), u"Access is denied.\r"},
      {retcode::FromHRESULT(E_FAIL), u"Unspecified error"},
      {retcode::FromHRESULT(S_OK), u"The operation completed successfully.\r"},
      {retcode::FromHRESULT(static_cast<HRESULT>(0x80040205u)), u"IDispatch error #5"},
      {retcode::FromHRESULT(static_cast<HRESULT>(0x80BB0001u)), u"Unknown error 0x80BB0001"},
      {retcode::Make(RCK_ACCOUNT, 6), u"Specified account does not exist"},
      {retcode::Make(RCK_ACCOUNT, 2), u"The system cannot find the file specified.\r"},  // formatter has none
      {retcode::Make(RCK_INVENTORY, 99), u"inventory says no"},
      {retcode::Make(RCK_DATABASE, 87), u"The parameter is incorrect.\r"},  // no formatter registered
      {retcode(DWORD{5}, u"x"), u"Access is denied.\r\nx"},
      {retcode::Make(RCK_INVENTORY, 1, u"detail"), u"inventory says no\ndetail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.rc.GetKind()) << "/" << c.rc.GetCode());
    EXPECT_EQ(Text(c.rc), c.text);
  }
}

TEST_F(RetcodeText, LibraryTextsCoverTheirRangeOnly) {
  int withText = 0;
  for (int offset = 0; offset < 152; ++offset) withText += GetCustomErrorText(offset).empty() ? 0 : 1;
  EXPECT_EQ(withText, 18);
  EXPECT_TRUE(GetCustomErrorText(-1).empty());
  EXPECT_TRUE(GetCustomErrorText(152).empty());
  EXPECT_NE(GetCustomErrorText(151).find(u"defined using its IP address"), std::u16string::npos);
  std::u16string out;
  EXPECT_EQ(std::u16string(FormatSystemErrorText(out, 15001)).substr(0, 20), u"The Kestrava remote ");
  // The name service's answers that the central servers' discovery traces by their code.
  EXPECT_EQ(std::u16string(FormatSystemErrorText(out, 9003)), u"DNS name does not exist.\r\n");
  EXPECT_EQ(std::u16string(FormatSystemErrorText(out, 9501)), u"No records found for given DNS query.\r\n");
}

}  // namespace
