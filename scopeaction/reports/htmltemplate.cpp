#include "scopeaction/reports/reporttext.h"
#include "scopeaction/reports/htmltemplate.h"

#include <filesystem>
#include <string>

#include "core/console.h"
#include "core/product.h"
#include "outside/kesbase/htmlfile.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/uxwin32.h"
#include "outside/kesbase/widetext.h"
#include "platform/win32/errors.h"
#include "scopeaction/reports/fill.h"
#include "scopeaction/reports/htmltext.h"

namespace nsScopeActionReportGenerator {

namespace {

constexpr char16_t kTemplateFolderName[] = u"htmlTemplate";
constexpr char16_t kMasterPage[] = u"report_master.html";


QString ProgramFolder() {
  QString folder = Uxfiles::GetCurrentProcessDirectory(1);
  if (folder.endsWith(u'\\')) folder.chop(1);
  return folder;
}

std::u16string ErrorText(const retcode& rc) {
  RetcodeMessage message(rc);
  return message.GetText();
}

// The run log ("<name>_log.xml") of a run record anywhere under the folder; emptying the folder would
// delete the record a report is read from.
QString FindRunRecord(const QString& folder) {
  std::filesystem::path local;
  if (Uxfiles::ResolvePath(folder, local) != ERROR_SUCCESS) return QString();
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(local, std::filesystem::directory_options::none, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 8 && name.compare(name.size() - 8, 8, "_log.xml") == 0 && it->is_regular_file(ec)) {
      return QString::fromStdString(std::filesystem::relative(it->path(), local, ec).string());
    }
  }
  return QString();
}

}  // namespace

QString CSAHtmlTemplate::TemplateFolder() {
  return ProgramFolder() + u'\\' + Q(kTemplateFolderName);
}

retcode CSAHtmlTemplate::createReportOutStructure(const char16_t* outDir) {
  const QString folder = Q(outDir);
  const auto folderFailure = [&folder]() {
    const retcode rc(kes::win32::getLastError());
    SendConsoleMessage(MB_ICONERROR,
                       u"Kestrava Report Generator: Couldn't create the output directory structure under %s.\n%s",
                       W(folder).c_str(), ErrorText(rc).c_str());
    return rc;
  };
  if (!Uxfiles::MakeDirectory(folder)) return folderFailure();
  if (const QString record = FindRunRecord(folder); !record.isEmpty()) {
    const retcode rc(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SendConsoleMessage(MB_ICONERROR,
                       u"Kestrava Report Generator: The output folder %s holds the run record '%s'; a report "
                       u"is never written into the folder of its run record, which it would empty.",
                       W(folder).c_str(), W(record).c_str());
    return rc;
  }
  Uxfiles::EmptyDirectory(folder, 0, 1);
  retcode result(static_cast<DWORD>(Uxfiles::CopyDirectoryContent(TemplateFolder(), folder, 1, 1,
                                                                  QStringLiteral(".html"))));
  if (!result.IsSuccess()) {
    SendConsoleMessage(MB_ICONERROR, u"Kestrava Report Generator: Couldn't copy HTML dependency files.\n%s",
                       ErrorText(result).c_str());
  }
  if (!Uxfiles::MakeDirectory(folder + QStringLiteral("\\Data"))) return folderFailure();
  return result;
}

QString CSAHtmlTemplate::FillMasterPage(QString master, const OSAHTML_PageData& page) {
  const bool second = page.GetInt32(OSAHTML_PageData::kProdID) == 1;
  const QString title = kesbase::ToQString(page.GetStringW(OSAHTML_PageData::kTitle));
  const QString caption = Q(kes::product::kProductName) + u' ' +
                          Q(kes::product::kScopeActionWorker);
  return FillPlaceholders(
      master, {
                  {u"[*BRAND_LOGO*]", second ? QStringLiteral("branding_LogoZILEX") : QStringLiteral("branding_Logo")},
                  {u"[*BRAND_CORPID*]",
                   second ? QStringLiteral("branding_CorpIDZILEX") : QStringLiteral("branding_CorpID")},
                  {u"[*HEADER_OTHERS*] ", QString()},
                  {u"[*PAGETITLE*]", caption + QStringLiteral(" - ") + title},
                  {u"[*TITLE*]", title},
                  {u"[*SUBTITLE*]", kesbase::ToQString(page.GetStringW(OSAHTML_PageData::kSTitle))},
                  {u"[*STATS*]", kesbase::ToQString(page.GetStringW(OSAHTML_PageData::kStats))},
                  {u"[*NAVIGATOR*]", kesbase::ToQString(page.GetStringW(OSAHTML_PageData::kNav))},
                  {u"[*REPORT_BOBY*]", kesbase::ToQString(page.GetStringW(OSAHTML_PageData::kReport))},
              });
}

retcode CSAHtmlTemplate::createReport(const char16_t* outFile, const OSAHTML_PageData& page) {
  const QString masterPath = TemplateFolder() + u'\\' + Q(kMasterPage);
  QString master;
  if (const DWORD read = Uxfiles::fileReadFile(masterPath, &master, Uxfiles::TEXT_ENCODING_ANSI);
      read != ERROR_SUCCESS) {
    const retcode rc(read);
    SendConsoleMessage(MB_ICONERROR, u"Failed to generate report. Couldn't read template file: '%s'.\nError %s",
                       W(masterPath).c_str(), ErrorText(rc).c_str());
    return rc;
  }
  const QString file = Q(outFile);
  const auto createFailure = [&file](DWORD code) {
    const retcode rc(code);
    SendConsoleMessage(MB_ICONERROR, u"Failed to generate report. Couldn't create output file: '%s'.\nError %s",
                       W(file).c_str(), ErrorText(rc).c_str());
    return rc;
  };
  CHtmlFile html;
  if (const DWORD opened = html.Initialize(file, Uxfiles::GetFilePathFromString(file)); opened != ERROR_SUCCESS) {
    return createFailure(opened);
  }
  html.InsertHtmlBody(FillMasterPage(master, page));
  // A page that could not be written is a failure, not a report.
  if (const DWORD closed = html.Close(1); closed != ERROR_SUCCESS) return createFailure(closed);
  return retcode();
}

QString CSAHtmlTemplate::EscapeStringForHTML(const char16_t* text, int wrapWidth) {
  return EscapeStringForHTML(Q(text), wrapWidth);
}

QString CSAHtmlTemplate::EscapeStringForHTML(const QString& text, int wrapWidth) {
  QString source = text;
  source.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  // A width of 0 or below would never end the cutting.
  if (wrapWidth > 0) {
    QStringList lines;
    Uxwin32::CStringBreakByLines(source, lines);
    QString wrapped;
    for (const QString& raw : lines) {
      QString rest = raw.trimmed();
      QString line;
      if (rest.size() > wrapWidth) {
        while (rest.size() > wrapWidth) {
          line += rest.left(wrapWidth) + u'\n';
          rest = rest.mid(wrapWidth);
        }
        if (!rest.isEmpty() && rest.size() <= wrapWidth / 10) line.chop(1);
      }
      wrapped += line + rest + u'\n';
    }
    if (!wrapped.isEmpty()) wrapped.chop(1);
    source = wrapped;
  }
  return htmltext::EscapeHtml(source);
}

QString CSAHtmlTemplate::normalizeForID(const char16_t* text) {
  QString id = Q(text);
  for (QChar& c : id) {
    if (!c.isLetter()) c = u'_';
  }
  return id.trimmed();
}

QString CSAHtmlTemplate::NormalizeFilepathForHTML(const char16_t* path) {
  return CHtmlFile::NormalizeFilepathForHTML(Q(path));
}

QString CSAHtmlTemplate::a_href(const LINKOBJECT& link, const char16_t* cssClass) {
  const std::u16string href = W(NormalizeFilepathForHTML(W(link.strPath).c_str()));
  if (cssClass) {
    return QStringLiteral("<a href='%1' Class='%2'>%3</a>").arg(kesbase::ToQString(href), Q(cssClass), link.strText);
  }
  return QStringLiteral("<a href='%1'>%2</a>").arg(kesbase::ToQString(href), link.strText);
}

QString CSAHtmlTemplate::htmlObjectTypeColor(const char16_t* categoryName) {
  return QStringLiteral("cat_color") + Q(GetCategoryStyle(GetCategory(categoryName)).colorSuffix);
}

QString CSAHtmlTemplate::htmlObjectTypeImage(const char16_t* categoryName, bool large) {
  const QString image = Q(GetCategoryStyle(GetCategory(categoryName)).imageClass);
  return large ? QStringLiteral("<img class='%1' alt='' src='img/noImage.png' />").arg(image)
               : QStringLiteral("<img class='%1_sml' alt='' src='img/noImage.png' />").arg(image);
}

QString CSAHtmlTemplate::dataQueriedOn_Tag(const char16_t* text, int withIcon) {
  const QString stamp = Q(text);
  if (stamp.isEmpty()) return QString();
  const QString span = QStringLiteral("<span class='prop_inv'>") + stamp + QStringLiteral("</span>");
  if (!withIcon) return span;
  return QStringLiteral("<img alt='' class='histdata_icon' src='img/noImage.png'/>") + span;
}

QString CSAHtmlTemplate::inventory_Tag(const char16_t* text) { return dataQueriedOn_Tag(text, 1); }

QString CSAHtmlTemplate::htmlMessageBox(int, const char16_t* text) {
  return QStringLiteral("<div class='MessageBox'><span>") + Q(text) + QStringLiteral("</span></div>");
}

QString CSAHtmlTemplate::htmlTab(const char16_t* tabsId, const CDataTable* table, const char16_t* cssClass) {
  const QString id = Q(tabsId);
  QString headers;
  QString contents;
  const int columns = table ? static_cast<int>(table->GetColCount()) : 0;
  for (int i = 0; i < columns; ++i) {
    const QString tab = id + u'-' + QString::number(static_cast<unsigned>(i));
    headers += QStringLiteral("<li><a href='#") + tab + QStringLiteral("'>") + table->GetColName(i) +
               QStringLiteral("</a></li>\n");
    contents += QStringLiteral("<div id='") + tab + QStringLiteral("'><p>") + table->GetRowData(0, i) +
                QStringLiteral("</p></div>\n");
  }
  const QString css = Q(cssClass);
  return FillPlaceholders(
      QStringLiteral("<div id='[*TABID*]' [*classID*]>\n  <ul>\n    [*TAB_HEADER*]\n  </ul>\n [*TAB_CONTENT*]\n</div>\n"
                     "<script>\n$(function() {\n$( '#[*TABID*]' ).tabs();\n});\n</script>"),
      {{u"[*TABID*]", id},
       {u"[*TAB_HEADER*]", headers},
       {u"[*TAB_CONTENT*]", contents},
       {u"[*classID*]", css.isEmpty() ? QString() : QStringLiteral("class='%1'").arg(css)}});
}

QString CSAHtmlTemplate::htmlCategoryList(const QStringList&) { return QString(); }

}  // namespace nsScopeActionReportGenerator
