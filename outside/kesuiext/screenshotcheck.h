// What a dialog shows, as tests check it: its visible texts in widget order (window title, labels,
// buttons, check boxes, group titles, fields, list headers and rows) and the screenshot check: the PNG
// read back has the dialog's size, is not blank, and the texts equal a golden list. GUI thread only.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace UiHooks {

QStringList VisibleTexts(const QWidget* dialog);

// The screenshot "<dir>/<name>.png" with its "<name>.json": true when the picture has the recorded size
// and more than one colour and the recorded texts equal golden; otherwise false with the difference.
bool CheckScreenshot(const QString& dir, const QString& name, const QStringList& golden, QString* why);
// The same for a dialog of this process, grabbed now.
bool CheckScreenshot(QWidget* dialog, const QStringList& golden, QString* why);

}  // namespace UiHooks
