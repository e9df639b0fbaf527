// The previous generation's small text formats the migrator reads, as pure functions: a custom-control
// line, a package's "PackageInfo", and the schedule block of a scope-action file. No I/O; any thread.
#pragma once

#include <QString>

namespace LEGACY_OBJECTS {

// One line of "KesCControls.dat": name|path|arguments|control type|console flag.
struct CUSTOMCONTROLS {
  QString name;
  QString path;
  QString arguments;
  int controlType = 5;
  QString reference;
  int console = 0;
};

// False for a line that holds no control: fewer than three fields, an empty name or path, or a
// character the file's text did not decode to (U+FFFD). The two numbers read as _wtol does (leading
// digits, else 0); absent they keep their defaults.
bool ParseCustomControlLine(const QString& line, CUSTOMCONTROLS& out);
// The "CCType" a control type gives: 1, 2 and 3 stay, anything else is 0.
int CustomControlType(int controlType);

// "path|command|all users": a field that is one blank counts as empty; all users defaults to 1.
struct PACKAGE_INFO {
  QString path;
  QString command;
  int allUsers = 1;
};
// False when the path is empty (the package cannot be used).
bool ParsePackageInfo(const QString& text, PACKAGE_INFO& out);

// The schedule block written into a legacy scope-action file whose schedule moved.
extern const QString kEmptyScheduleBlock;
// The part of the text from the first "<Schedule>" to the end of the first "</Schedule>" after it;
// empty when either is missing.
QString ScheduleBlock(const QString& text);
// The text with its ScheduleBlock replaced by kEmptyScheduleBlock; false, with out untouched, when it
// has none.
bool ReplaceScheduleBlock(const QString& text, QString& out);

// _wtol: optional blanks and sign, then decimal digits; 0 when there are none; clamped to 32 bits.
int LegacyNumber(const QString& text);

}  // namespace LEGACY_OBJECTS
