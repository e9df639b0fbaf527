#include "outside/kesuiext/dialogexx.h"

#include <QEvent>

#include "outside/kesuiext/uihooks.h"

CDialogExx::CDialogExx(const QString& name, QWidget* parent) : QDialog(parent) { setObjectName(name); }

bool CDialogExx::event(QEvent* e) {
  const bool handled = QDialog::event(e);
  if (e->type() == QEvent::Paint && !painted_) {
    painted_ = true;
    UiHooks::DialogPainted(this);
  }
  return handled;
}
