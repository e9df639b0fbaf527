#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "platform/mfc/exception.h"
#include "scopeaction/reports/datatable.h"
#include "scopeaction/reports/tests/stdtext.h"

namespace nsScopeActionReportGenerator {
namespace {


// Opens the stored form of markup to the test.
struct Table : CDataTable {
  using CDataTable::CDataTable;
  using CDataTable::TABLEDATA;
};

TEST(DataTableQuoting, StoredFormsOfMarkupAndText) {
  struct Case {
    const char16_t* in;
    CDataTable::CONTENT content;
    const char* stored;
  };
  const Case cases[] = {
      // the report's own markup keeps its tags; apostrophes in tags and text are quoted for JavaScript
      {u"<span class='partial'>a&b</span>", CDataTable::CONTENT_MARKUP, R"(<span class=\'partial\'>a&amp;b</span>)"},
      {u"say \"hi\"", CDataTable::CONTENT_MARKUP, R"(say \&quot;hi\&quot;)"},
      {u"<a href=\"x\\y\">it's</a>", CDataTable::CONTENT_MARKUP, R"(<a href="x\y">it\'s</a>)"},
      {u"Run<BR/>Failed Nodes", CDataTable::CONTENT_MARKUP, "Run<BR/>Failed Nodes"},
      {u"C:\\dir\\", CDataTable::CONTENT_MARKUP, R"(C:\\dir\\)"},
      // escaped text placed in markup shows as itself
      {u"<b>&lt;img&gt; &amp; &#39;q&#x27;</b>", CDataTable::CONTENT_MARKUP, "<b>&lt;img&gt; &amp; &#39;q&#x27;</b>"},
      {u"<b>AT&T; &; &#; &#xg;</b>", CDataTable::CONTENT_MARKUP, "<b>AT&T; &amp;; &amp;#; &amp;#xg;</b>"},
      // text: every character shown, nothing runs
      {u"<img src=x onerror=alert(1)>", CDataTable::CONTENT_TEXT, "&lt;img src=x onerror=alert(1)&gt;"},
      {u"<span class='partial'>a&b</span>", CDataTable::CONTENT_TEXT,
       R"(&lt;span class=\'partial\'&gt;a&amp;b&lt;/span&gt;)"},
      {u"&amp;", CDataTable::CONTENT_TEXT, "&amp;amp;"},
      {u"tab\there\r\nline", CDataTable::CONTENT_TEXT, "tab&nbsp;&nbsp;&nbsp; here<br>line"},
      {u"say \"hi\" it's C:\\", CDataTable::CONTENT_TEXT, R"(say \&quot;hi\&quot; it\'s C:\\)"},
      // escapes first, last and side by side, with plain text between them kept whole
      {u"'x\\", CDataTable::CONTENT_TEXT, R"(\'x\\)"},
      {u"&&<>ab\"", CDataTable::CONTENT_TEXT, R"(&amp;&amp;&lt;&gt;ab\&quot;)"},
      {u"a&#39;", CDataTable::CONTENT_MARKUP, "a&#39;"},
      {u"a&", CDataTable::CONTENT_MARKUP, "a&amp;"},
      {u"<i>a</i>&lt;b", CDataTable::CONTENT_MARKUP, "<i>a</i>&lt;b"},
  };
  Table table;
  for (const Case& c : cases) {
    EXPECT_EQ(S(table.StoredForm(c.in, c.content)), c.stored) << S(QString::fromUtf16(c.in));
  }
  EXPECT_EQ(S(table.TABLEDATA(u"<i>x</i>")), "<i>x</i>");
  // Texts without "<" are stored the same either way.
  for (const char16_t* text : {u"plain", u"a&b \"c\" 'd' \\e", u"x > y"}) {
    EXPECT_EQ(table.StoredForm(text, CDataTable::CONTENT_TEXT), table.StoredForm(text, CDataTable::CONTENT_MARKUP));
  }

  Table plain(0);
  EXPECT_EQ(S(plain.StoredForm(u"<b>'\"\\&", CDataTable::CONTENT_TEXT)), "<b>'\"\\&");
  plain.DisableEscapeForHtml(0);
  EXPECT_EQ(S(plain.StoredForm(u"'", CDataTable::CONTENT_TEXT)), "\\'");
  plain.Reset();
  EXPECT_EQ(S(plain.StoredForm(u"'", CDataTable::CONTENT_TEXT)), "\\'") << "Reset keeps the quoting flag";
}

TEST(DataTable, CellsGrowOnDemandAndOutOfRangeReadsAreEmpty) {
  CDataTable table;
  table.addRowData(5, 2, u"x");
  ASSERT_EQ(table.GetRowCount(), 6u);
  for (int r = 0; r < 5; ++r) EXPECT_EQ(table.GetRowData(r, 0), QString()) << r;
  EXPECT_EQ(table.GetRowData(5, 0), QString());
  EXPECT_EQ(table.GetRowData(5, 2), QStringLiteral("x"));
  EXPECT_EQ(table.GetRowData(5, 3), QString());
  EXPECT_EQ(table.GetRowData(9, 0), QString());
  table.addRowData(5, 0, 42L);
  EXPECT_EQ(table.GetRowData(5, 0), QStringLiteral("42"));
  table.addRowData(5, 0, u"replaced");
  EXPECT_EQ(table.GetRowData(5, 0), QStringLiteral("replaced"));

  EXPECT_EQ(table.GetColCount(), 0u);
  EXPECT_EQ(table.GetColName(0), QString());
  const CDataTable::COLOPTION none = table.GetColOption(3);
  EXPECT_EQ(none.align, CDataTable::ALIGN_LEFT);
  EXPECT_EQ(none.type, SDT_TEXT);
  EXPECT_EQ(table.GetColDataType(1), SDT_TEXT);

  EXPECT_EQ(table.addColumn(u"Size", CDataTable::ALIGN_RIGHT, SDT_UINT64), 0);
  EXPECT_EQ(table.GetColOption(0).align, CDataTable::ALIGN_RIGHT);
  EXPECT_EQ(table.GetColDataType(0), SDT_UINT64);
  table.Reset();
  EXPECT_EQ(table.GetRowCount(), 0u);
  EXPECT_EQ(table.GetColCount(), 0u);
}

TEST(DataTable, CellsFromTextAndFromItsNullTerminatedFormAreStoredAlike) {
  const QString withNull = QStringLiteral("a<b") + QChar(u'\0') + QStringLiteral("hidden");
  for (const QString& text : {QStringLiteral("plain"), QStringLiteral("it's <b>"), withNull, QString()}) {
    for (const CDataTable::CONTENT content : {CDataTable::CONTENT_TEXT, CDataTable::CONTENT_MARKUP}) {
      CDataTable fromText, fromChars;
      fromText.addRowData(0, 1, text, content);
      fromChars.addRowData(0, 1, text.toStdU16String().c_str(), content);
      EXPECT_EQ(fromText.GetRowData(0, 1), fromChars.GetRowData(0, 1)) << S(text);
      EXPECT_EQ(fromText.GetRowCount(), 1u);
    }
  }
  CDataTable table;
  table.addRowData(0, 0, withNull);
  EXPECT_EQ(S(table.GetRowData(0, 0)), "a&lt;b");
  EXPECT_THROW(table.addRowData(-1, 0, QStringLiteral("x")), CInvalidArgException);
  EXPECT_THROW(table.addRowData(0, -1, QStringLiteral("x")), CInvalidArgException);
}

TEST(DataTable, NegativeIndexesRaiseInvalidArgument) {
  CDataTable table;
  EXPECT_THROW(table.addRowData(-1, 0, u"x"), CInvalidArgException);
  EXPECT_THROW(table.addRowData(0, -1, 1L), CInvalidArgException);
  EXPECT_THROW(table.addRowData(-1, u"Name", u"x"), CInvalidArgException);
  EXPECT_THROW(table.GetRowData(0, -1), CInvalidArgException);
  EXPECT_THROW(table.GetColName(-1), CInvalidArgException);
  EXPECT_THROW(table.GetColOption(-2), CInvalidArgException);
  EXPECT_THROW(table.RemoveEmptyColumns(-2), CInvalidArgException);
  EXPECT_EQ(table.GetRowCount(), 0u);
  EXPECT_EQ(table.GetColCount(), 0u);
}

TEST(DataTable, ColumnsFoundWithoutCaseOrAppended) {
  CDataTable table;
  table.addColumn(u"Name");
  table.addColumn(u"it's", CDataTable::ALIGN_CENTER, SDT_INT32);
  EXPECT_EQ(S(table.GetColName(1)), R"(it\'s)");
  EXPECT_EQ(table.GetColIndex(u"NAME"), 0);
  EXPECT_EQ(table.GetColIndex(u"it\\'s"), 1) << "names are looked up in stored form";
  EXPECT_EQ(table.GetColIndex(u"Size"), 2);
  EXPECT_EQ(table.GetColCount(), 3u);
  EXPECT_EQ(table.GetColOption(2).align, CDataTable::ALIGN_LEFT);
  EXPECT_EQ(table.GetColDataType(2), SDT_TEXT);

  // by name: stored form of the name, column appended when missing
  table.addRowData(0, u"it's", u"v");
  table.addRowData(0, u"Owner <x>", 7L);
  EXPECT_EQ(table.GetRowData(0, 1), QStringLiteral("v"));
  EXPECT_EQ(S(table.GetColName(3)), "Owner &lt;x&gt;");
  EXPECT_EQ(table.GetRowData(0, 3), QStringLiteral("7"));
}

TEST(DataTable, SearchHintIsPerThread) {
  CDataTable table;
  for (const char16_t* name : {u"X", u"Y", u"x"}) table.addColumn(name);
  ASSERT_EQ(table.GetColIndex(u"Y"), 1);
  std::thread other([] {
    CDataTable own;
    own.addColumn(u"X");
    EXPECT_EQ(own.GetColIndex(u"X"), 0);
  });
  other.join();
  // searched from this thread's hint (1): the duplicate after it
  EXPECT_EQ(table.GetColIndex(u"X"), 2);
  EXPECT_EQ(table.GetColIndex(u"Y"), 1) << "then before the hint";
}

TEST(DataTable, RemoveEmptyColumns) {
  CDataTable table;
  for (const char16_t* name : {u"A", u"B", u"C", u"D"}) table.addColumn(name);
  table.addRowData(0, 0, u"a0");
  table.addRowData(1, 0, u"a1");
  table.addRowData(1, 1, u"b1");
  table.addRowData(2, 3, u"");
  table.RemoveEmptyColumns(-1);
  ASSERT_EQ(table.GetColCount(), 2u);
  EXPECT_EQ(table.GetColName(1), QStringLiteral("B"));
  EXPECT_EQ(table.GetRowData(1, 1), QStringLiteral("b1"));

  CDataTable rowless;
  for (const char16_t* name : {u"A", u"B", u"C"}) rowless.addColumn(name);
  rowless.RemoveEmptyColumns(1);
  ASSERT_EQ(rowless.GetColCount(), 1u);
  EXPECT_EQ(rowless.GetColName(0), QStringLiteral("A"));
}

TEST(DataTable, NumbersOfCellsAndTypes) {
  CDataTable table;
  const struct {
    const char16_t* cell;
    double value;
    bool whole;
  } cells[] = {{u"12ab", 12, false}, {u"ab", 0, false},  {u"  -3.5e1x", -35, false}, {u"+7", 7, true},
               {u"--5", 0, false},   {u"", 0, false},    {u".5 ", 0.5, true},         {u"1, 2", 1, false},
               {u"Info", std::numeric_limits<double>::infinity(), false}, {u"1e999", 0, false}};
  int row = 0;
  for (const auto& c : cells) {
    table.addRowData(row, 0, c.cell);
    bool whole = !c.whole;
    EXPECT_DOUBLE_EQ(table.GetRowDataAsNum(row, 0, &whole), c.value) << row;
    EXPECT_EQ(whole, c.whole) << row;
    ++row;
  }
  EXPECT_DOUBLE_EQ(table.GetRowDataAsNum(50, 0), 0);
  for (int type = 0; type <= 12; ++type) {
    EXPECT_EQ(CDataTable::IsNumber(static_cast<SAO_DATATYPE>(type)) != 0, type >= 2 && type <= 7) << type;
  }
}

}  // namespace
}  // namespace nsScopeActionReportGenerator
