#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "outside/kesbase/varianthelper.h"
#include "platform/com/largeinteger.h"
#include "platform/tests/variant_maker.h"

namespace {

using kes::testing::variants::Make;

// Same type and the same bits (so -0.0 and NaN count too); arrays element by element.
bool Same(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return false;
  if (a.vt & VT_ARRAY) {
    QStringList x, y;
    return CVariantHelper::GetVariantArrayValues(&a, &x) == S_OK &&
           CVariantHelper::GetVariantArrayValues(&b, &y) == S_OK && x == y &&
           a.parray->rgsabound[0].lLbound == b.parray->rgsabound[0].lLbound;
  }
  switch (a.vt) {
    case VT_BSTR: return BstrView(a.bstrVal) == BstrView(b.bstrVal);
    case VT_R4: return std::memcmp(&a.fltVal, &b.fltVal, sizeof(float)) == 0;
    default: return std::memcmp(&a.ullVal, &b.ullVal, sizeof(ULONGLONG)) == 0;
  }
}

CComVariant Ints(std::initializer_list<int> values) {
  QStringList texts;
  for (int v : values) texts.append(QString::number(v));
  CComVariant out;
  EXPECT_EQ(CVariantHelper::CreateVariantArray(&out, texts, VT_I4), S_OK);
  return out;
}

TEST(CVariantHelper, FriendlyTextReadsBackToTheSameValueForEveryScalarType) {
  const float third = 1.0f / 3.0f;
  const CComVariant values[] = {
      Make(VT_I1, INT8_MIN), Make(VT_I1, 127), Make(VT_UI1, 255), Make(VT_I2, INT16_MIN), Make(VT_UI2, 65535),
      Make(VT_I4, INT32_MIN), Make(VT_INT, INT32_MAX), Make(VT_UI4, UINT32_MAX), Make(VT_UINT, 7u),
      Make(VT_I8, INT64_MIN), Make(VT_I8, INT64_MAX), Make(VT_UI8, UINT64_MAX),
      Make(VT_R4, 0.1f), Make(VT_R4, third), Make(VT_R4, FLT_MAX), Make(VT_R4, FLT_TRUE_MIN), Make(VT_R4, -0.0f),
      Make(VT_R8, 0.1), Make(VT_R8, 1.0 / 3.0), Make(VT_R8, DBL_MAX), Make(VT_R8, 4.9406564584124654e-324),
      Make(VT_R8, -0.0), Make(VT_R8, 1e21), Make(VT_R8, 123456789.125),
      Make(VT_R8, std::numeric_limits<double>::infinity()), Make(VT_R8, -std::numeric_limits<double>::infinity()),
      Make(VT_DATE, 45351.5), Make(VT_DATE, -1.25), Make(VT_DATE, 45351.0 + 1234567.0 / 86400000),
      Make(VT_DATE, 0.0), Make(VT_BOOL, true), Make(VT_BOOL, false),
      CComVariant(u"plain"), CComVariant(u"  blanks\tand\r\nlines  "), CComVariant(u"\U0001F600 non-BMP"),
      CComVariant(u""), CComVariant(u"\xFEFF" u"starts with a byte-order mark"),
  };
  for (const CComVariant& value : values) {
    const QString text = CVariantHelper::GetVariantFriendlyValue(&value);
    SCOPED_TRACE(text.toStdString() + " of vt " + std::to_string(value.vt));
    CComVariant source(reinterpret_cast<const char16_t*>(text.utf16())), back;
    ASSERT_EQ(CVariantHelper::ChangeType(&back, &source, value.vt), S_OK);
    EXPECT_TRUE(Same(back, value));
  }
  CComVariant nan = Make(VT_R8, std::numeric_limits<double>::quiet_NaN()), back;
  CComVariant nanText(reinterpret_cast<const char16_t*>(CVariantHelper::GetVariantFriendlyValue(&nan).utf16()));
  ASSERT_EQ(CVariantHelper::ChangeType(&back, &nanText, VT_R8), S_OK);
  EXPECT_TRUE(std::isnan(back.dblVal));
}

TEST(CVariantHelper, FriendlyTextsOfBooleansArraysAndValuesWithoutText) {
  const CComVariant yes = Make(VT_BOOL, true);
  EXPECT_EQ(CVariantHelper::GetVariantFriendlyValue(&yes), "True");
  for (const char16_t* text : {u"TRUE", u"true", u"1", u"-1"}) {
    CComVariant in(text), out;
    EXPECT_EQ(CVariantHelper::ChangeType(&out, &in, VT_BOOL), S_OK);
    EXPECT_EQ(out.boolVal, VARIANT_TRUE);
  }
  const CComVariant list = Ints({1, -2, 3});
  EXPECT_EQ(CVariantHelper::GetVariantFriendlyValue(&list), "1, -2, 3");
  CComVariant empty, null;
  null.vt = VT_NULL;
  EXPECT_EQ(CVariantHelper::GetVariantFriendlyValue(&empty), "");
  EXPECT_EQ(CVariantHelper::GetVariantFriendlyValue(&null), "");

  IADsLargeInteger* number = nullptr;
  ASSERT_EQ(CreateLargeInteger(&number), S_OK);
  CComVariant object;
  object.vt = VT_DISPATCH;
  object.pdispVal = number;
  EXPECT_EQ(CVariantHelper::GetVariantFriendlyValue(&object), "");
  QStringList texts{"kept"};
  EXPECT_EQ(CVariantHelper::GetVariantArrayValues(&object, &texts), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(texts, QStringList{"kept"});
}

TEST(CVariantHelper, ArraysFromTextsAndBack) {
  CComVariant dates;
  ASSERT_EQ(CVariantHelper::CreateVariantArray(&dates, {"2024-01-01", "2024-01-01T12:00:00"}, VT_ARRAY | VT_DATE),
            S_OK);
  EXPECT_EQ(dates.vt, VT_ARRAY | VT_DATE);
  QStringList texts{"first"};
  ASSERT_EQ(CVariantHelper::GetVariantArrayValues(&dates, &texts), S_OK);
  EXPECT_EQ(texts, (QStringList{"first", "2024-01-01T00:00:00", "2024-01-01T12:00:00"}));

  CComVariant kept = Ints({5});
  EXPECT_EQ(CVariantHelper::CreateVariantArray(&kept, {"1", "two"}, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_TRUE(Same(kept, Ints({5})));
  EXPECT_EQ(CVariantHelper::CreateVariantArray(&kept, {"300"}, VT_UI1), DISP_E_OVERFLOW);
  EXPECT_EQ(CVariantHelper::CreateVariantArray(&kept, {"1"}, VT_NULL), DISP_E_BADVARTYPE);

  CComVariant none;
  ASSERT_EQ(CVariantHelper::CreateVariantArray(&none, {}, VT_BSTR), S_OK);
  texts.clear();
  EXPECT_EQ(CVariantHelper::GetVariantArrayValues(&none, &texts), S_OK);
  EXPECT_TRUE(texts.isEmpty());

  const CComVariant single = Make(VT_R8, 2.5);
  ASSERT_EQ(CVariantHelper::GetVariantArrayValues(&single, &texts), S_OK);
  EXPECT_EQ(texts, QStringList{"2.5"});
}

TEST(CVariantHelper, ChangeTypeWrapsScalarsAsArrays) {
  CComVariant text(u"12"), out;
  ASSERT_EQ(CVariantHelper::ChangeType(&out, &text, VT_ARRAY | VT_I4), S_OK);
  EXPECT_TRUE(Same(out, Ints({12})));
  CComVariant empty;
  ASSERT_EQ(CVariantHelper::ChangeType(&out, &empty, VT_ARRAY | VT_BSTR), S_OK);
  EXPECT_EQ(out.vt, VT_ARRAY | VT_BSTR);
  EXPECT_EQ(out.parray->rgsabound[0].cElements, 0u);
  CComVariant letters(u"x");
  EXPECT_EQ(CVariantHelper::ChangeType(&out, &letters, VT_ARRAY | VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(out.vt, VT_ARRAY | VT_BSTR);  // left as it was

  CComVariant list = Ints({1, 0});
  ASSERT_EQ(CVariantHelper::ChangeType(&list, &list, VT_ARRAY | VT_BSTR), S_OK);  // in place
  QStringList texts;
  ASSERT_EQ(CVariantHelper::GetVariantArrayValues(&list, &texts), S_OK);
  EXPECT_EQ(texts, (QStringList{"1", "0"}));
  CComVariant flags = Ints({1, 0});
  ASSERT_EQ(CVariantHelper::ChangeType(&flags, &flags, VT_ARRAY | VT_BOOL), S_OK);
  ASSERT_EQ(CVariantHelper::ChangeType(&flags, &flags, VT_ARRAY | VT_BSTR), S_OK);
  texts.clear();
  ASSERT_EQ(CVariantHelper::GetVariantArrayValues(&flags, &texts), S_OK);
  EXPECT_EQ(texts, (QStringList{"True", "False"}));
}

TEST(CVariantHelper, VarCompareGoesThroughArraysElementByElement) {
  CComVariant null;
  null.vt = VT_NULL;
  CComVariant lower, upper;
  ASSERT_EQ(CVariantHelper::CreateVariantArray(&lower, {"abc", "x"}, VT_BSTR), S_OK);
  ASSERT_EQ(CVariantHelper::CreateVariantArray(&upper, {"ABC", "X"}, VT_BSTR), S_OK);
  struct Case {
    const char* name;
    CComVariant left, right;
    ULONG flags;
    HRESULT expect;
  };
  const Case cases[] = {
      {"equal arrays", Ints({1, 2}), Ints({1, 2}), 0, VARCMP_EQ},
      {"first difference decides", Ints({1, 3}), Ints({2, 0}), 0, VARCMP_LT},
      {"prefix is less", Ints({1, 2}), Ints({1, 2, 0}), 0, VARCMP_LT},
      {"longer is greater", Ints({1, 2, 0}), Ints({1, 2}), 0, VARCMP_GT},
      {"across element widths", Ints({7}), Make(VT_UI8, 7), 0, VARCMP_EQ},
      {"scalar against array", Make(VT_R8, 0.5), Ints({1}), 0, VARCMP_LT},
      {"case ignored in elements", lower, upper, NORM_IGNORECASE, VARCMP_EQ},
      {"case counted in elements", lower, upper, 0, VARCMP_GT},
      {"text element above number", lower, Ints({5, 5}), 0, VARCMP_GT},
      {"null element", Ints({1}), null, 0, VARCMP_NULL},
      {"empty array below any", Ints({}), Ints({INT32_MIN}), 0, VARCMP_LT},
      {"scalars as before", CComVariant(u"b"), CComVariant(u"B"), NORM_IGNORECASE, VARCMP_EQ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CVariantHelper::VarCompare(&c.left, &c.right, c.flags), c.expect);
  }
}

}  // namespace
