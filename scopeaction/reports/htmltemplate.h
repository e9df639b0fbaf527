// CSAHtmlTemplate: the pieces every HTML report page is made of. It prepares an output folder (emptied,
// the template folder copied in, its Data folder made), writes pages from the template's master page,
// and returns fragments: escaped text, ids, links, style classes by category, stamp tags, message
// boxes, tab strips, DataTables tables with their data files, charts and report sections.
// Every operation is static and keeps no state; any thread may call them.
//
// Texts handed in as titles, subtitles, navigation and page values are markup and placed as they are:
// whoever puts run-record text into them escapes it first (EscapeStringForHTML). Table cells and column
// names are quoted by CDataTable; fragments made here from run-record texts escape them.
#pragma once

#include <set>
#include <vector>

#include <QString>
#include <QStringList>

#include "core/retcode.h"
#include "scopeaction/engine/record/reportobjects.h"
#include "scopeaction/engine/record/runrecords.h"
#include "scopeaction/reports/category.h"
#include "scopeaction/reports/datatable.h"
#include "scopeaction/reports/reportparams.h"

namespace nsScopeActionReportGenerator {

class CSAHtmlTemplate {
 public:
  struct LINKOBJECT {
    QString strText;  // markup shown as the link
    QString strPath;  // the file the link opens
  };

  struct TABLE_OPTIONS {
    int bSimple = 0;                   // no paging, filtering, sorting or information line
    const char16_t* lpszClass = nullptr;  // class of the wrapper div; null or empty for none
    int nHeight = 0;                   // scrolled body height in pixels; 350 when 0 or below
  };
  struct GSERIE_OPTIONS {
    QString strColor;  // empty: the chart's own colour
    unsigned nLineWidth = 1;
  };
  struct GLINE_OPTIONS {
    std::vector<GSERIE_OPTIONS> aSeries;  // one per series, in the data's order
  };
  struct GPIE_OPTIONS {
    QString strBkColor;
    QString strLegend;  // the legend option as the chart takes it, "{position: 'none'}"
    int b3D = 0;        // drawn flat either way
    int bSliceText = 1;
    int bSlicePercent = 0;
    QStringList aSliceColors;
    QString strSliceTextColor;  // empty: "white"
  };
  struct SIZE {
    int cx = 0;
    int cy = 0;
  };

  // The template folder beside the program: "<program folder>\htmlTemplate".
  static QString TemplateFolder();

  // --- pages and folders ---
  // Makes the folder, empties it, copies the template folder into it and makes its Data folder. A
  // folder that holds a run record's documents is never emptied: 87, with the reason on the console.
  static retcode createReportOutStructure(const char16_t* outDir);
  // Writes the page from the master page with the page's values.
  static retcode createReport(const char16_t* outFile, const OSAHTML_PageData& page);
  // The master page text with the page's values, in the order createReport fills them.
  static QString FillMasterPage(QString master, const OSAHTML_PageData& page);

  // --- text ---
  // Escaped for HTML, wrapped at wrapWidth characters (-1: not wrapped; other values below 1 are taken
  // as -1).
  static QString EscapeStringForHTML(const char16_t* text, int wrapWidth);
  static QString EscapeStringForHTML(const QString& text, int wrapWidth);
  // Every character but a letter becomes "_".
  static QString normalizeForID(const char16_t* text);
  // A relative, URL-escaped link target for a file of the same output folder.
  static QString NormalizeFilepathForHTML(const char16_t* path);
  // "<a href='…' Class='…'>text</a>"; no Class attribute for a null class.
  static QString a_href(const LINKOBJECT& link, const char16_t* cssClass);
  // Stamp tags (markup text placed as it is); empty for a null or empty text.
  static QString dataQueriedOn_Tag(const char16_t* text, int withIcon);
  static QString inventory_Tag(const char16_t* text);
  // The kind (16 error, 64 information) does not change the box.
  static QString htmlMessageBox(int kind, const char16_t* text);
  // One tab per column of the table, its content the cell of row 0, both as the table gives them: cells
  // holding markup (a chart, a table) come from a table with quoting off.
  static QString htmlTab(const char16_t* tabsId, const CDataTable* table, const char16_t* cssClass);

  // --- tables, data files and charts ---
  static QString htmlTable(const char16_t* tableId, const CDataTable* table, TABLE_OPTIONS options,
                           const char16_t* outDir);
  static QString htmlMakeGraphLine(const char16_t* graphName, const char16_t* title, const CDataTable* table,
                                   SIZE size, const GLINE_OPTIONS* options);
  static QString htmlMakeGraphPie(const char16_t* graphName, const char16_t* title, const CDataTable* table,
                                  SIZE size, const GPIE_OPTIONS* options);

  // --- sections ---
  // The table ids of one page's sections. Categories that differ only in what is not a letter ("Disk 1",
  // "Disk 2") read alike as ids; a section given the page's ids numbers a repeated one, so each table
  // keeps its own element, variables and data file.
  using PageIds = std::set<QString>;
  static QString htmlDataSection(const char16_t* category, const char16_t* title, const char16_t* subtitle,
                                 const char16_t* inventoryText, const CDataTable* table, const char16_t* outDir,
                                 PageIds* pageIds = nullptr);
  static QString htmlDataSectionError(const char16_t* category, const char16_t* title, const char16_t* subtitle,
                                      const char16_t* errorText);
  // One property table per row, titled by its cell of the key column; values longer than
  // maxValueLength (when above 10) are cut to that length with " [...]".
  static QString htmlDataSectionAsTables(const char16_t* category, const char16_t* title, const char16_t* subtitle,
                                         const char16_t* text4, CDataTable* table, const char16_t* keyColumn,
                                         int includeEmpty, int maxValueLength);
  // One row per child object (OReportObjInfo), titled "<category> on <object>"; both names are escaped
  // here. A child with a page of its own shows its name as a link to it.
  static QString htmlChildObjectsSection(const char16_t* objectName, const char16_t* category,
                                         const CoreObjects::ODataObjectList& children, const char16_t* outDir,
                                         PageIds* pageIds = nullptr);
  // Names and values are escaped; the timestamp is markup.
  static QString htmlMakePropertyTable(const char16_t* category, const nsScopeActionData::OReportObjPropertyList& properties,
                                       const char16_t* timestamp);
  // "Queried on: <date>" of the first property's history stamp (*isHistorical 1) or, without one, of
  // when its object was recorded (0); empty for an empty list or a stamp that is not valid.
  static QString dataGetQueriedOn(const nsScopeActionData::OReportObjPropertyList& properties, int* isHistorical);
  // The card of a top-level object: name, source, large icon and one property table per category.
  // Empty for any other object. The navigation is markup.
  static QString htmlObjectDataCard(const nsScopeActionData::OReportObjInfo& object, const char16_t* navigation);
  // The table of the report's output objects, each row opening the object's page.
  static QString htmlObjectListSelector(const nsScopeActionData::DATA_SCOPE_OBJECTS* objects);
  static QString htmlCategoryList(const QStringList& categories);

 protected:
  static QString htmlObjectTypeColor(const char16_t* categoryName);
  static QString htmlObjectTypeImage(const char16_t* categoryName, bool large);
  static QString htmlMakeJavaArray(const char16_t* varName, const CDataTable* table, bool allAsText,
                                   bool withHeader);
  static QString htmlMakeJQTable(const char16_t* tableId, const CDataTable* table, TABLE_OPTIONS options,
                                 const char16_t* outDir);
  static QString htmlJQuerytableOption(const char16_t* tableId, TABLE_OPTIONS options);
  // A two-column table of names and values, both escaped here; the timestamp is markup.
  struct PropertyRow {
    QString name;
    QString value;
  };
  static QString PropertyTable(const QString& category, const std::vector<PropertyRow>& rows,
                               const char16_t* timestamp);
  // The section frame with its three endings.
  enum class SectionEnd { kChildTable, kObjectTables, kError };
  static QString SectionFrame(const char16_t* category, const char16_t* title, const char16_t* subtitle,
                              SectionEnd end, const QString& corner, const QString& content);
};

}  // namespace nsScopeActionReportGenerator
