#include <gtest/gtest.h>

#include "outside/kesbase/uxfiles.h"

namespace {

struct NameCase {
  const char16_t* input;
  const char16_t* expected;
};

const NameCase kNames[] = {
    {u"report", u"report"},
    {u"Daily check.txt", u"Daily check.txt"},
    {u"a\\b/c:d*e?f\"g<h>i|j", u"a_b_c_d_e_f_g_h_i_j"},
    {u"tab\there\nline\x01", u"tab_here_line_"},
    {u"Monday, 5 February 2024 14:30", u"Monday, 5 February 2024 14_30"},
    {u"trailing. . ", u"trailing"},
    {u"  leading kept", u"  leading kept"},
    {u".hidden", u".hidden"},
    {u"..a", u"..a"},
    {u".", u"_"},
    {u"..", u"_"},
    {u"...", u"_"},
    {u"", u"_"},
    {u"   ", u"_"},
    {u"..\\..\\etc", u".._.._etc"},
    {u"CON", u"_CON"},
    {u"con", u"_con"},
    {u"Nul.txt", u"_Nul.txt"},
    {u"aux .log", u"_aux .log"},
    {u"PRN.", u"_PRN"},
    {u"COM1", u"_COM1"},
    {u"lpt9.txt", u"_lpt9.txt"},
    {u"COM0", u"COM0"},
    {u"COM10", u"COM10"},
    {u"CONSOLE", u"CONSOLE"},
    {u"xCON", u"xCON"},
    {u"r\u00e9sum\u00e9 \u65e5\u672c", u"r\u00e9sum\u00e9 \u65e5\u672c"},
};

TEST(Uxfiles, NormalizeNameForFile) {
  for (const NameCase& c : kNames) {
    const QString input = QString::fromUtf16(c.input);
    const QString result = Uxfiles::NormalizeNameForFile(input);
    EXPECT_EQ(result, QString::fromUtf16(c.expected)) << input.toStdString();
    EXPECT_EQ(Uxfiles::NormalizeNameForFile(result), result) << "not idempotent for " << input.toStdString();
    EXPECT_FALSE(result.isEmpty());
    EXPECT_FALSE(result.contains(u'/') || result.contains(u'\\'));
    EXPECT_NE(result, QStringLiteral("."));
    EXPECT_NE(result, QStringLiteral(".."));
  }
}

}  // namespace
