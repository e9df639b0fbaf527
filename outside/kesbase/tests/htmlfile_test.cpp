// KesBase's HTML page writer: link targets, and a page that replaces an earlier one only when it is
// written whole.
#include <gtest/gtest.h>

#include "outside/kesbase/htmlfile.h"
#include "outside/kesbase/tests/files_fixture.h"
#include "outside/kesbase/uxfiles.h"

namespace {

using kes::testing::ScopedFileSizeLimit;

QString HtmlQ(const char16_t* text) { return QString::fromUtf16(text); }

TEST(CHtmlFile, LinkTargets) {
  struct Case {
    const char16_t* path;
    const char16_t* href;
  } cases[] = {
      {u"C:\\Reports\\Daily\\index.htm", u"index.htm"},
      {u"C:\\Reports\\Daily\\PC01_Disk Drives_7.html", u"PC01_Disk%20Drives_7.html"},
      {u"\\\\WS01\\C$\\Reports\\it's <b>#1?.html", u"it%27s%20%3Cb%3E%231%3F.html"},
      {u"C:/Reports/r\u00e9sum\u00e9 \u65e5.html", u"r%C3%A9sum%C3%A9%20%E6%97%A5.html"},
      {u"/srv/out/page.html", u"page.html"},
      {u"Data\\table_1.js", u"Data/table_1.js"},
      {u".\\Data\\\\x y.js", u"Data/x%20y.js"},
      {u"javascript:alert(1)", u"javascript%3Aalert%281%29"},
      {u"a~b-c_d.e", u"a~b-c_d.e"},
      {u"", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(CHtmlFile::NormalizeFilepathForHTML(HtmlQ(c.path)), HtmlQ(c.href)) << HtmlQ(c.path).toStdString();
}

class CHtmlFileTest : public kes::testing::KesBaseFilesTest {
 protected:
  void SetUp() override {
    KesBaseFilesTest::SetUp();
    ASSERT_TRUE(Uxfiles::MakeDirectory(HtmlQ(u"C:\\Out")));
  }
};

TEST_F(CHtmlFileTest, APageReplacesTheOldOneOnlyWhenWrittenWhole) {
  const std::filesystem::path page = Drive() / "Out/index.htm";
  WriteAll(page, "old page");

  CHtmlFile dropped;
  ASSERT_EQ(dropped.Initialize(HtmlQ(u"C:\\Out\\index.htm"), HtmlQ(u"C:\\Out")), ERROR_SUCCESS);
  dropped.InsertHtmlBody(HtmlQ(u"<p>never</p>"));
  EXPECT_EQ(dropped.Close(0), ERROR_SUCCESS);
  EXPECT_EQ(dropped.Close(1), ERROR_INVALID_HANDLE);
  EXPECT_EQ(ReadAll(page), "old page");

  {
    CHtmlFile failing;
    ASSERT_EQ(failing.Initialize(HtmlQ(u"C:\\Out\\index.htm"), HtmlQ(u"C:\\Out")), ERROR_SUCCESS);
    failing.InsertHtmlBody(HtmlQ(u"<html>a page longer than the limit</html>"));
    ScopedFileSizeLimit limit(8);
    EXPECT_EQ(failing.Close(1), ERROR_DISK_FULL);
  }
  EXPECT_EQ(ReadAll(page), "old page");

  {
    CHtmlFile unclosed;
    ASSERT_EQ(unclosed.Initialize(HtmlQ(u"C:\\Out\\index.htm"), HtmlQ(u"C:\\Out")), ERROR_SUCCESS);
    unclosed.InsertHtmlBody(HtmlQ(u"<p>never</p>"));
  }
  EXPECT_EQ(ReadAll(page), "old page");

  CHtmlFile written;
  ASSERT_EQ(written.Initialize(HtmlQ(u"C:\\Out\\index.htm"), HtmlQ(u"C:\\Out")), ERROR_SUCCESS);
  written.InsertHtmlBody(HtmlQ(u"<html><body>r\u00e9sum\u00e9"));
  written.InsertHtmlBody(HtmlQ(u"</body></html>"));
  EXPECT_EQ(written.Close(1), ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(page), "<html><body>r\xC3\xA9sum\xC3\xA9</body></html>");
  EXPECT_EQ(Names(Drive() / "Out"), std::set<std::string>{"index.htm"});
}

TEST_F(CHtmlFileTest, InitializeReportsWhatCannotBeWritten) {
  CHtmlFile file;
  EXPECT_EQ(file.Initialize(HtmlQ(u"C:\\Gone\\index.htm"), HtmlQ(u"C:\\Gone")), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(file.Close(1), ERROR_INVALID_HANDLE);
  EXPECT_EQ(file.Initialize(HtmlQ(u"C:\\Out"), HtmlQ(u"C:\\")), ERROR_ACCESS_DENIED);
  EXPECT_EQ(file.Initialize(QString(), HtmlQ(u"C:\\Out")), ERROR_PATH_NOT_FOUND);
}

}  // namespace
