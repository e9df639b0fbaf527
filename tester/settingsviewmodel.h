// The settings view's model: the grid's category tree with one item per setting, the information panel's
// texts, the report's rows and the log's lines, all built from what the central-client library answers
// (CentralView). It keeps no copy of the settings beyond one Build. Qt Core only; one thread.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <vector>

#include "tester/centralview.h"

namespace kes::tester {

inline constexpr DWORD kDefaultCentralPort = 21160;
inline constexpr char kNoCategory[] = "** No Category **";
inline constexpr char kFeatureOffText[] = "\n[* SETTINGS DISTRIBUTION FEATURE IS OFF *]";

// Icon of a source in the legend's strip (0-based): 0 -> 2, 1 -> 1, 2 -> 0, 3 -> 3.
int SourceIcon(SETTING_VALUE_TYPE source);
// The sentence that opens a setting's description.
QString SourceSentence(SETTING_VALUE_TYPE source);
// The report's name of a source.
QString SourceLabel(SETTING_VALUE_TYPE source);
// "host [port]", or "host - site [port]" when the server has a site.
QString ServerText(const KESCENTRAL_SERVERINFO& server);
// The system's text of a code without its trailing line break and full stop, else "Error 0x%X".
QString StatusText(DWORD code);
// A value as the tool shows and reports it: a password row's as "(set)" or "(not set)", never itself.
QString ShownValue(KES_SETTING_UID id, const QString& value);
// The port box's text as Apply uses it: empty becomes "21160".
QString NormalizePortText(const QString& text);

struct GridItem {
  KES_SETTING_UID id = 0;
  QString name;
  QString value;
  QString description;
  SETTING_VALUE_TYPE source = SOURCE_DEFAULT;
  bool readOnly = false;
  int icon = 0;
};
struct GridCategory {
  QString name;
  std::vector<GridItem> items;
};

struct InfoPanel {
  QString statusLine;  // 1004
  bool statusBlue = false;
  QString sourceValue;   // 1030
  QString refresh;       // 1010
  QString version;       // 1011
  QString serversFound;  // 1012
  QString lastStatus;    // 1013
  QString srvNames;      // 1021
};

struct ReportLine {
  QString category;  // a new category when set
  QString label;
  QString value;
  bool separator = false;
};

class SettingsViewModel {
 public:
  // Rebuilds the grid and the panel from the library's answers.
  void Build(CentralView& central);
  // The report as a list of categories, rows and separators, then the settings table (header first).
  static std::vector<ReportLine> ReportHead(CentralView& central);
  static std::vector<QStringList> ReportTable(CentralView& central);
  // Writes the report to the Linux path (empty: the report's own file in the temporary folder); the Win32
  // result, the file written in *written.
  static DWORD WriteReport(CentralView& central, const QString& path, QString* written);

  const std::vector<GridCategory>& Categories() const { return categories_; }
  const InfoPanel& Panel() const { return panel_; }
  std::size_t ItemCount() const;
  QJsonObject ToJson() const;

 private:
  std::vector<GridCategory> categories_;
  InfoPanel panel_;
};

// The trace log: " %u> text" per line, numbered from 0 across the process, "\n" as "\r\n", each line
// after a "\r\n".
class TraceLog {
 public:
  QString Append(const QString& text);
  const QString& Text() const { return text_; }

 private:
  QString text_;
};
// The beep flag, "BeepOnUpdate" in the user's "Software\Kestrava Settings Tester\Probewright\Settings"
// (0 when missing); the write returns the registry's result.
bool ReadBeepOnUpdate();
DWORD WriteBeepOnUpdate(bool on);

// The process-wide line counter's next value.
unsigned NextLogLineNumber();

}  // namespace kes::tester
