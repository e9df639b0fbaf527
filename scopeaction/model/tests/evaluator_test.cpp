#include <gtest/gtest.h>

#include "scopeaction/model/dynavalue.h"
#include "scopeaction/model/tests/fixtures.h"

namespace {

struct Vector {
  const char16_t* expression;
  bool ok;
  double result;
};

const Vector kVectors[] = {
    {u"10/4", true, 2.5},
    {u"10/3", true, 3.333333},
    {u"10/0", false, 0},
    {u"2+3*4", true, 14},
    {u"(2+3)*4", true, 20},
    {u"[2+3]*{4}", true, 20},
    {u"5-3", true, 2},
    {u"-5+3", true, -2},
    {u"TRUE AND FALSE", true, 0},
    {u"true or false", true, 1},
    {u"3>=3", true, 1},
    {u"3<>3", true, 0},
    {u"3<=2", true, 0},
    {u"NOT 1", true, -2},
    {u"not 0", true, -1},
    {u"1+x", false, 0},
    {u"1 AND OR 0", false, 0},
    {u"2**3", true, 6},
    {u"1+2*3", true, 7},
    {u"2*3*4", true, 24},
    {u"1+2>2", true, 1},
    {u"6 AND 3", true, 2},
    {u"6 OR 3", true, 7},
    {u"2=2", true, 1},
    {u"1.5+1.25", true, 2.75},
    {u"1/3*3", true, 0.999999},
    {u"", true, 0},
    {u"()", true, 0},
    {u"7", true, 7},
    {u"((1+2)", false, 0},
    {u"1+2)", true, 3},
    {u"(1+2", true, 3},
    {u"1 ++ 2", true, 3},
    {u"1+-2", true, -1},
    // A "-" right after an operator or "(" is the operand's sign.
    {u"2*-3", true, -6},
    {u"6/-2", true, -3},
    {u"2*(-3)", true, -6},
    {u"5--3", true, 8},
    {u"5-(2-8)", true, 11},
    {u"3<-1", true, 0},
    {u"-2*3", true, -6},
    // Results that are not finite fail instead of carrying on as text.
    {u"99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
     u"99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
     u"999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999*10",
     false, 0},
    {u"NOT 99999999999999999999", false, 0},
};

void ExpectVectors() {
  for (const Vector& v : kVectors) {
    const QString text = QString::fromUtf16(v.expression);
    double result = -12345;
    const DWORD code = SAO_DYNA_VALUE::CompileStringOpValue(v.expression, &result, 0);
    if (!v.ok) {
      EXPECT_EQ(code, ERROR_INVALID_DATA) << text.toStdString();
      continue;
    }
    EXPECT_EQ(code, 0u) << text.toStdString();
    EXPECT_DOUBLE_EQ(result, v.result) << text.toStdString();
  }
}

TEST(Evaluator, Vectors) { ExpectVectors(); }

TEST(Evaluator, VectorsUnderACommaDecimalLocale) {
  kes::testing::CommaDecimalLocale comma;
  if (!comma.Active()) GTEST_SKIP() << "no comma-decimal locale could be built";
  ExpectVectors();
}

TEST(Evaluator, NormalisedTextIsTakenAsItIs) {
  double result = 0;
  EXPECT_EQ(SAO_DYNA_VALUE::CompileStringOpValue(u"(2G1)", &result, 1), 0u);
  EXPECT_EQ(result, 1);
  // Not normalised, so the letters are neither words nor refused: each reads as a 0 operand.
  EXPECT_EQ(SAO_DYNA_VALUE::CompileStringOpValue(u"(1+x)", &result, 1), 0u);
  EXPECT_EQ(result, 1);
}

}  // namespace
