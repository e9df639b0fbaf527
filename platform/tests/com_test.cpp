#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/com/largeinteger.h"
#include "platform/com/variant.h"
#include "platform/tests/variant_maker.h"

namespace {

using kes::testing::variants::Make;

CComVariant Text(const char16_t* text) { return CComVariant(text); }
CComVariant Empty() { return CComVariant(); }
CComVariant Null() {
  CComVariant v;
  v.vt = VT_NULL;
  return v;
}

// An array of VARIANTs converted to the element type, with the given lower bound.
CComVariant Array(VARTYPE element, LONG lower, std::vector<CComVariant> items) {
  CComVariant v;
  v.vt = VT_ARRAY | element;
  v.parray = SafeArrayCreateVector(element, lower, static_cast<ULONG>(items.size()));
  for (std::size_t i = 0; i < items.size(); ++i)
    EXPECT_EQ(SafeArrayPutVariant(v.parray, lower + static_cast<LONG>(i), &items[i], 0), S_OK);
  return v;
}

bool Same(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return false;
  if (a.vt & VT_ARRAY) {
    if (!a.parray || !b.parray) return a.parray == b.parray;
    if (a.parray->rgsabound[0].lLbound != b.parray->rgsabound[0].lLbound ||
        a.parray->rgsabound[0].cElements != b.parray->rgsabound[0].cElements)
      return false;
    for (ULONG i = 0; i < a.parray->rgsabound[0].cElements; ++i) {
      const LONG index = a.parray->rgsabound[0].lLbound + static_cast<LONG>(i);
      CComVariant x, y;
      if (SafeArrayGetVariant(a.parray, index, &x) != S_OK || SafeArrayGetVariant(b.parray, index, &y) != S_OK ||
          !Same(x, y))
        return false;
    }
    return true;
  }
  switch (a.vt) {
    case VT_EMPTY:
    case VT_NULL: return true;
    case VT_BSTR: return BstrView(a.bstrVal) == BstrView(b.bstrVal);
    case VT_R4: return std::isnan(a.fltVal) ? std::isnan(b.fltVal) : std::memcmp(&a.fltVal, &b.fltVal, 4) == 0;
    case VT_R8:
    case VT_DATE: return std::isnan(a.dblVal) ? std::isnan(b.dblVal) : std::memcmp(&a.dblVal, &b.dblVal, 8) == 0;
    default: return a.ullVal == b.ullVal;
  }
}

std::string Describe(const VARIANT& v) {
  CComVariant text;
  if (v.vt & VT_ARRAY) return "array of " + std::to_string(v.vt & VT_TYPEMASK);
  if (VariantChangeType(&text, &v, VARIANT_ALPHABOOL, VT_BSTR) != S_OK) return "vt " + std::to_string(v.vt);
  std::string out = "vt " + std::to_string(v.vt) + " '";
  for (char16_t c : BstrView(text.bstrVal)) out += static_cast<char>(c);
  return out + "'";
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct ChangeCase {
  const char* name;
  CComVariant from;
  VARTYPE to;
  HRESULT hr;
  CComVariant expect;
};

TEST(VariantChangeType, ConvertsEveryScalarTypeWithRangeAndTextRules) {
  const ChangeCase cases[] = {
      {"int to narrower int", Make(VT_I4, 300), VT_I2, S_OK, Make(VT_I2, 300)},
      {"int past byte", Make(VT_I4, 300), VT_UI1, DISP_E_OVERFLOW, {}},
      {"short past char", Make(VT_I2, -129), VT_I1, DISP_E_OVERFLOW, {}},
      {"negative to unsigned", Make(VT_I4, -1), VT_UI4, DISP_E_OVERFLOW, {}},
      {"negative to uint", Make(VT_INT, -1), VT_UINT, DISP_E_OVERFLOW, {}},
      {"int64 min to int", Make(VT_I8, INT64_MIN), VT_I4, DISP_E_OVERFLOW, {}},
      {"uint64 max to int64", Make(VT_UI8, UINT64_MAX), VT_I8, DISP_E_OVERFLOW, {}},
      {"uint64 max to double", Make(VT_UI8, UINT64_MAX), VT_R8, S_OK, Make(VT_R8, 18446744073709551616.0)},
      {"ushort to int", Make(VT_UI2, 65535), VT_INT, S_OK, Make(VT_INT, 65535)},
      {"half rounds to even down", Make(VT_R8, 2.5), VT_I4, S_OK, Make(VT_I4, 2)},
      {"half rounds to even up", Make(VT_R8, 3.5), VT_I4, S_OK, Make(VT_I4, 4)},
      {"negative half", Make(VT_R8, -2.5), VT_I2, S_OK, Make(VT_I2, -2)},
      {"small negative to byte", Make(VT_R8, -0.4), VT_UI1, S_OK, Make(VT_UI1, 0)},
      {"just below uint max", Make(VT_R8, 4294967295.4), VT_UI4, S_OK, Make(VT_UI4, 4294967295u)},
      {"rounds past uint max", Make(VT_R8, 4294967295.5), VT_UI4, DISP_E_OVERFLOW, {}},
      {"two to the 63", Make(VT_R8, 9223372036854775808.0), VT_I8, DISP_E_OVERFLOW, {}},
      {"minus two to the 63", Make(VT_R8, -9223372036854775808.0), VT_I8, S_OK, Make(VT_I8, INT64_MIN)},
      {"NaN to int", Make(VT_R8, kNaN), VT_I4, DISP_E_OVERFLOW, {}},
      {"float to uint64", Make(VT_R4, 1e19f), VT_UI8, S_OK, Make(VT_UI8, 9999999980506447872ull)},
      {"double past float", Make(VT_R8, 1e300), VT_R4, DISP_E_OVERFLOW, {}},
      {"infinity stays", Make(VT_R8, kInf), VT_R4, S_OK, Make(VT_R4, kInf)},
      {"text with blanks", Text(u" 12 "), VT_I4, S_OK, Make(VT_I4, 12)},
      {"text with letters", Text(u"12abc"), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"empty text", Text(u""), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"hex text", Text(u"0x10"), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"decimal comma", Text(u"1,5"), VT_R8, DISP_E_TYPEMISMATCH, {}},
      {"fraction text rounds", Text(u"1.5"), VT_I4, S_OK, Make(VT_I4, 2)},
      {"exponent text", Text(u"1e3"), VT_I2, S_OK, Make(VT_I2, 1000)},
      {"minus one to unsigned", Text(u"-1"), VT_UI4, DISP_E_OVERFLOW, {}},
      {"uint64 max text", Text(u"18446744073709551615"), VT_UI8, S_OK, Make(VT_UI8, UINT64_MAX)},
      {"past uint64 text", Text(u"18446744073709551616"), VT_UI8, DISP_E_OVERFLOW, {}},
      {"int64 min text", Text(u"-9223372036854775808"), VT_I8, S_OK, Make(VT_I8, INT64_MIN)},
      {"inf text to int", Text(u"inf"), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"inf text to double", Text(u"-Infinity"), VT_R8, S_OK, Make(VT_R8, -kInf)},
      {"huge text", Text(u"1e400"), VT_R8, DISP_E_OVERFLOW, {}},
      {"tiny text", Text(u"1e-400"), VT_R8, S_OK, Make(VT_R8, 0.0)},
      {"past float text", Text(u"3.5e38"), VT_R4, DISP_E_OVERFLOW, {}},
      {"float text exact", Text(u"0.1"), VT_R4, S_OK, Make(VT_R4, 0.1f)},
      {"text beyond ASCII", Text(u"\u0661"), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"true to int", Make(VT_BOOL, true), VT_I4, S_OK, Make(VT_I4, -1)},
      {"true to byte", Make(VT_BOOL, true), VT_UI1, S_OK, Make(VT_UI1, 255)},
      {"true to uint64", Make(VT_BOOL, true), VT_UI8, S_OK, Make(VT_UI8, UINT64_MAX)},
      {"false to uint", Make(VT_BOOL, false), VT_UI4, S_OK, Make(VT_UI4, 0)},
      {"true to double", Make(VT_BOOL, true), VT_R8, S_OK, Make(VT_R8, -1.0)},
      {"TRUE text", Text(u"TRUE"), VT_BOOL, S_OK, Make(VT_BOOL, true)},
      {"false text", Text(u" false "), VT_BOOL, S_OK, Make(VT_BOOL, false)},
      {"minus one text", Text(u"-1"), VT_BOOL, S_OK, Make(VT_BOOL, true)},
      {"zero text", Text(u"0"), VT_BOOL, S_OK, Make(VT_BOOL, false)},
      {"yes text", Text(u"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, {}},
      {"number to bool", Make(VT_I4, 2), VT_BOOL, S_OK, Make(VT_BOOL, true)},
      {"zero double to bool", Make(VT_R8, 0.0), VT_BOOL, S_OK, Make(VT_BOOL, false)},
      {"bool text without flag", Make(VT_BOOL, true), VT_BSTR, S_OK, Text(u"-1")},
      {"ISO text to date", Text(u"2024-02-29T13:45:30.250"), VT_DATE, S_OK,
       Make(VT_DATE, 45351.0 + (13 * 3600 + 45 * 60 + 30.25) / 86400)},
      {"date to ISO text", Make(VT_DATE, 45351.5), VT_BSTR, S_OK, Text(u"2024-02-29T12:00:00")},
      {"date only text", Text(u"1900-01-01"), VT_DATE, S_OK, Make(VT_DATE, 2.0)},
      {"blank separated text", Text(u"1900-01-01 06:00"), VT_DATE, S_OK, Make(VT_DATE, 2.25)},
      {"no leap day", Text(u"2023-02-29"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
      {"hour 24", Text(u"2023-01-01T24:00:00"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
      {"local date form", Text(u"29.02.2024"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
      {"negative date text", Make(VT_DATE, -1.25), VT_BSTR, S_OK, Text(u"1899-12-29T06:00:00")},
      {"negative date back", Text(u"1899-12-29T06:00:00"), VT_DATE, S_OK, Make(VT_DATE, -1.25)},
      {"date past year 9999", Make(VT_DATE, 1e7), VT_BSTR, DISP_E_OVERFLOW, {}},
      {"number past dates", Make(VT_R8, 1e7), VT_DATE, DISP_E_OVERFLOW, {}},
      {"date to int", Make(VT_DATE, 45000.5), VT_I4, S_OK, Make(VT_I4, 45000)},
      {"empty to int", Empty(), VT_I4, S_OK, Make(VT_I4, 0)},
      {"empty to text", Empty(), VT_BSTR, S_OK, Text(u"")},
      {"empty to bool", Empty(), VT_BOOL, S_OK, Make(VT_BOOL, false)},
      {"null to int", Null(), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"null to text", Null(), VT_BSTR, DISP_E_TYPEMISMATCH, {}},
      {"null stays null", Null(), VT_NULL, S_OK, Null()},
      {"null to empty", Null(), VT_EMPTY, S_OK, Empty()},
      {"int to null", Make(VT_I4, 1), VT_NULL, DISP_E_TYPEMISMATCH, {}},
      {"texts to ints", Array(VT_BSTR, -3, {Text(u"1"), Text(u" 2")}), VT_ARRAY | VT_I4, S_OK,
       Array(VT_I4, -3, {Make(VT_I4, 1), Make(VT_I4, 2)})},
      {"array with a bad element", Array(VT_BSTR, 0, {Text(u"1"), Text(u"x")}), VT_ARRAY | VT_I4,
       DISP_E_TYPEMISMATCH, {}},
      {"array overflow", Array(VT_I4, 0, {Make(VT_I4, 1000)}), VT_ARRAY | VT_UI1, DISP_E_OVERFLOW, {}},
      {"ints to variants", Array(VT_I4, 1, {Make(VT_I4, 7)}), VT_ARRAY | VT_VARIANT, S_OK,
       Array(VT_VARIANT, 1, {Make(VT_I4, 7)})},
      {"variants to texts", Array(VT_VARIANT, 0, {Make(VT_BOOL, true), Make(VT_R8, 0.5)}), VT_ARRAY | VT_BSTR,
       S_OK, Array(VT_BSTR, 0, {Text(u"-1"), Text(u"0.5")})},
      {"scalar to array", Make(VT_I4, 1), VT_ARRAY | VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"array to scalar", Array(VT_I4, 0, {Make(VT_I4, 1)}), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"currency type", Make(VT_I4, 1), 6, DISP_E_BADVARTYPE, {}},
      {"error type", Make(VT_I4, 1), 10, DISP_E_BADVARTYPE, {}},
      {"bare VT_VARIANT", Make(VT_I4, 1), VT_VARIANT, DISP_E_BADVARTYPE, {}},
      {"array of nulls", Make(VT_I4, 1), VT_ARRAY | VT_NULL, DISP_E_BADVARTYPE, {}},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    CComVariant out;
    EXPECT_EQ(VariantChangeType(&out, &c.from, 0, c.to), c.hr);
    if (c.hr == S_OK)
      EXPECT_TRUE(Same(out, c.expect)) << Describe(out) << " expected " << Describe(c.expect);
    else
      EXPECT_EQ(out.vt, VT_EMPTY);
  }
}

TEST(VariantChangeType, InPlaceFailureKeepsTheSourceAndBooleansFollowTheFlags) {
  CComVariant v = Text(u"12x");
  EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_I4), DISP_E_TYPEMISMATCH);
  ASSERT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(BstrView(v.bstrVal), u"12x");
  v = Text(u"42");
  EXPECT_EQ(v.ChangeType(VT_UI2), S_OK);
  EXPECT_TRUE(Same(v, Make(VT_UI2, 42)));

  CComVariant yes = Make(VT_BOOL, true), text;
  EXPECT_EQ(VariantChangeType(&text, &yes, VARIANT_LOCALBOOL, VT_BSTR), S_OK);
  EXPECT_EQ(BstrView(text.bstrVal), u"True");
  CComVariant no = Make(VT_BOOL, false);
  EXPECT_EQ(VariantChangeType(&text, &no, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
  EXPECT_EQ(BstrView(text.bstrVal), u"False");

  VARIANT bad;
  VariantInit(&bad);
  bad.vt = 6;
  EXPECT_EQ(VariantChangeType(&text, &bad, 0, VT_BSTR), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantChangeType(nullptr, &yes, 0, VT_I4), E_INVALIDARG);
}

struct CompareCase {
  const char* name;
  CComVariant left;
  CComVariant right;
  ULONG flags;
  HRESULT expect;
};

TEST(VarCompare, ComparesAcrossWidthsTextsAndNull) {
  const CompareCase cases[] = {
      {"char below zero against uint64", Make(VT_I1, -1), Make(VT_UI8, 0), 0, VARCMP_LT},
      {"uint64 max against minus one", Make(VT_UI8, UINT64_MAX), Make(VT_I8, -1), 0, VARCMP_GT},
      {"int64 past double precision", Make(VT_I8, (1LL << 53) + 1), Make(VT_R8, 9007199254740992.0), 0,
       VARCMP_GT},
      {"uint64 max below two to the 64", Make(VT_UI8, UINT64_MAX), Make(VT_R8, 18446744073709551616.0), 0,
       VARCMP_LT},
      {"float equals double", Make(VT_R4, 0.5f), Make(VT_R8, 0.5), 0, VARCMP_EQ},
      {"byte against short", Make(VT_UI1, 200), Make(VT_I2, 200), 0, VARCMP_EQ},
      {"true is minus one", Make(VT_I4, 1), Make(VT_BOOL, true), 0, VARCMP_GT},
      {"date as number", Make(VT_DATE, 1.0), Make(VT_I4, 1), 0, VARCMP_EQ},
      {"case matters without the flag", Text(u"abc"), Text(u"ABC"), 0, VARCMP_GT},
      {"flag 1 ignores case", Text(u"abc"), Text(u"ABC"), NORM_IGNORECASE, VARCMP_EQ},
      {"flag 1 still orders", Text(u"abc"), Text(u"ABD"), NORM_IGNORECASE, VARCMP_LT},
      {"text above number", Text(u"10"), Make(VT_I4, 99), 0, VARCMP_GT},
      {"number below text", Make(VT_R8, 1e300), Text(u""), 0, VARCMP_LT},
      {"null left", Null(), Make(VT_I4, 1), 0, VARCMP_NULL},
      {"null right", Text(u"a"), Null(), 0, VARCMP_NULL},
      {"empty as zero", Empty(), Make(VT_I4, 0), 0, VARCMP_EQ},
      {"empty as empty text", Empty(), Text(u""), 0, VARCMP_EQ},
      {"empty below text", Empty(), Text(u"a"), 0, VARCMP_LT},
      {"NaN equals NaN", Make(VT_R8, kNaN), Make(VT_R8, kNaN), 0, VARCMP_EQ},
      {"NaN below numbers", Make(VT_R8, kNaN), Make(VT_I4, INT32_MIN), 0, VARCMP_LT},
      {"arrays are left to the helper", Array(VT_I4, 0, {}), Make(VT_I4, 1), 0, DISP_E_TYPEMISMATCH},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VarCompare(&c.left, &c.right, c.flags), c.expect);
  }
}

TEST(SafeArray, HoldsOneDimensionWithAnyLowerBound) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, -2, 3);
  ASSERT_NE(array, nullptr);
  LONG lower = 0, upper = 0;
  EXPECT_EQ(SafeArrayGetLBound(array, 1, &lower), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(array, 1, &upper), S_OK);
  EXPECT_EQ(lower, -2);
  EXPECT_EQ(upper, 0);
  EXPECT_EQ(SafeArrayGetLBound(array, 2, &lower), DISP_E_BADINDEX);

  const std::u16string withZero(u"a\0b", 3);
  BSTR text = SysAllocStringLen(withZero.data(), 3);
  LONG index = -1;
  EXPECT_EQ(SafeArrayPutElement(array, &index, text), S_OK);
  SysFreeString(text);  // the array holds its own copy
  BSTR out = nullptr;
  EXPECT_EQ(SafeArrayGetElement(array, &index, &out), S_OK);
  EXPECT_EQ(BstrView(out), withZero);
  SysFreeString(out);
  index = 1;
  EXPECT_EQ(SafeArrayGetElement(array, &index, &out), DISP_E_BADINDEX);
  index = -3;
  EXPECT_EQ(SafeArrayPutElement(array, &index, nullptr), DISP_E_BADINDEX);

  void* data = nullptr;
  EXPECT_EQ(SafeArrayAccessData(array, &data), S_OK);
  EXPECT_EQ(SafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnaccessData(array), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(array), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);

  EXPECT_EQ(SafeArrayCreateVector(VT_I4, INT32_MAX, 2), nullptr);  // upper bound past 32 bits
  EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
  const SAFEARRAYBOUND two[2] = {{1, 0}, {1, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_I4, 2, two), nullptr);
  SAFEARRAY* none = SafeArrayCreateVector(VT_VARIANT, 5, 0);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(SafeArrayGetUBound(none, 1, &upper), S_OK);
  EXPECT_EQ(upper, 4);
  EXPECT_EQ(SafeArrayDestroy(none), S_OK);
}

TEST(Bstr, CountsItsLengthAndTreatsNullAsEmpty) {
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  BSTR text = SysAllocStringLen(nullptr, 4);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SysStringLen(text), 4u);
  EXPECT_EQ(BstrView(text), std::u16string(4, u'\0'));
  SysFreeString(text);
  SysFreeString(nullptr);
}

TEST(LargeInteger, HalvesCarryA64BitValueThroughVariants) {
  struct Halves {
    LONGLONG value;
    LONG high;
    LONG low;
  };
  const Halves cases[] = {
      {-1, -1, -1},
      {0x0000000100000000LL, 1, 0},
      {0x0123456789ABCDEFLL, 0x01234567, static_cast<LONG>(0x89ABCDEFu)},
      {INT64_MIN, INT32_MIN, 0},
      {0x7FFFFFFFLL, 0, 0x7FFFFFFF},
  };
  for (const Halves& c : cases) {
    SCOPED_TRACE(c.value);
    IADsLargeInteger* number = nullptr;
    ASSERT_EQ(CreateLargeInteger(&number), S_OK);
    EXPECT_EQ(number->put_HighPart(static_cast<LONG>(c.value >> 32)), S_OK);
    EXPECT_EQ(number->put_LowPart(static_cast<LONG>(c.value & 0xFFFFFFFF)), S_OK);

    CComVariant held;
    held.vt = VT_DISPATCH;
    held.pdispVal = number;  // the VARIANT takes the creation reference
    CComVariant copy(held);
    IADsLargeInteger* back = nullptr;
    ASSERT_EQ(copy.pdispVal->QueryInterface(IID_IADsLargeInteger, reinterpret_cast<void**>(&back)), S_OK);
    LONG high = 0, low = 0;
    EXPECT_EQ(back->get_HighPart(&high), S_OK);
    EXPECT_EQ(back->get_LowPart(&low), S_OK);
    EXPECT_EQ(high, c.high);
    EXPECT_EQ(low, c.low);
    EXPECT_EQ(static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<ULONG>(high)) << 32) | static_cast<ULONG>(low)),
              c.value);
    EXPECT_EQ(back->get_LowPart(nullptr), E_POINTER);
    EXPECT_EQ(back->Release(), 2u);  // held and copy remain
  }

  IADsLargeInteger* number = nullptr;
  ASSERT_EQ(CreateLargeInteger(&number), S_OK);
  CComVariant dispatch;
  dispatch.vt = VT_DISPATCH;
  dispatch.pdispVal = number;
  CComVariant unknown, asNumber;
  EXPECT_EQ(VariantChangeType(&unknown, &dispatch, 0, VT_UNKNOWN), S_OK);
  EXPECT_EQ(unknown.punkVal, static_cast<IUnknown*>(number));
  EXPECT_EQ(VariantChangeType(&asNumber, &dispatch, 0, VT_I8), DISP_E_TYPEMISMATCH);
  void* none = nullptr;
  EXPECT_EQ(number->QueryInterface(GUID{1, 2, 3, {}}, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  number->AddRef();
  unknown.Clear();
  dispatch.Clear();
  EXPECT_EQ(number->Release(), 0u);  // the last reference frees it
}

}  // namespace
