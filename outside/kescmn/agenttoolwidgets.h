// What the agent tools' dialogs share: the status and error lines with the Close button at their foot,
// and bringing a dialog to the front. GUI thread only.
#pragma once

#include <QString>

class QDialog;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace Kescmn {

// Adds "status", "error" (hidden while empty) and the "close" button (rejects the dialog) to the layout.
void AddToolFoot(QDialog* dialog, QVBoxLayout* layout, QLabel*& status, QLabel*& error);
// Shows the error line's text, hidden when empty.
void ShowError(QLabel* error, const QString& text);
// Shows, restores, raises and activates the window.
void BringToFront(QWidget* window);

}  // namespace Kescmn
