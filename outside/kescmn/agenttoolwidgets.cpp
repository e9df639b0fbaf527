#include "outside/kescmn/agenttoolwidgets.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Kescmn {

void AddToolFoot(QDialog* dialog, QVBoxLayout* layout, QLabel*& status, QLabel*& error) {
  status = new QLabel(dialog);
  status->setObjectName("status");
  status->setWordWrap(true);
  layout->addWidget(status);
  error = new QLabel(dialog);
  error->setObjectName("error");
  error->setWordWrap(true);
  layout->addWidget(error);
  auto* close = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
  close->button(QDialogButtonBox::Close)->setObjectName("close");
  layout->addWidget(close);
  QObject::connect(close, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
}

void ShowError(QLabel* error, const QString& text) {
  error->setText(text);
  error->setVisible(!text.isEmpty());
}

void BringToFront(QWidget* window) {
  window->show();
  window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->raise();
  window->activateWindow();
}

}  // namespace Kescmn
