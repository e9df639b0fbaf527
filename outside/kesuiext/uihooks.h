// The hooks through which tests and the demo see and drive the programs' dialogs:
// - KESTRAVA_UI_SCRIPT names a UI script (uiscript.h) played against the dialogs from the event loop;
//   a step that cannot be done within its limit prints "ui script: line N: ..." on stderr and ends the
//   process with status 3.
// - KESTRAVA_SCREENSHOT_DIR receives each dialog's "<name>.png" after its first paint (a second dialog
//   of the same name gets "<name>-2.png"), with "<name>.json": the size and the visible texts.
// GUI thread only.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace UiHooks {

constexpr int kScriptFailedExit = 3;

// Keeps stderr for the program's own messages: Qt's notes that say nothing to the user (no
// XDG_RUNTIME_DIR, a platform plugin without propagateSizeHints) are dropped, every other message goes
// on as before. Call once, before the QApplication is made.
void QuietPlatformNotes();

// Whether a window can be made: a display (DISPLAY, WAYLAND_DISPLAY) or a platform QT_QPA_PLATFORM names.
// Without one, making the QApplication aborts the program; it says so in one line first and ends with 1.
bool DisplayAvailable();
// That line, "PROGRAM: no display: ...".
QString NoDisplayLine(const char* program);

// Reads both variables; call once when the QApplication exists. False for a script that cannot be read
// or is not one, with the line to print ("ui script: line N: ...", the program then ending with
// kScriptFailedExit, as for a step that cannot be done); nothing is installed then.
bool Install(QString* error);
// Whether the script holds Shift at start, or Shift is down now.
bool ShiftHeld();

// Called by CDialogExx after its first paint.
void DialogPainted(QWidget* dialog);
// Saves the dialog's picture and texts now as "<dir>/<name>.png" and "<dir>/<name>.json"; false when the
// files cannot be written.
bool SaveScreenshot(QWidget* dialog, const QString& dir, const QString& name);

}  // namespace UiHooks
