#include "outside/kesuiext/messageboxdlg.h"

#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

CMessageBoxExDlg::CMessageBoxExDlg(CMessageBoxEx& box, QWidget* parent)
    : CDialogExx(QString::fromLatin1(kName), parent), box_(box) {
  setWindowTitle(box.Caption());
  auto* layout = new QVBoxLayout(this);
  if (!box.Heading().isEmpty()) {
    auto* heading = new QLabel(box.Heading(), this);
    heading->setObjectName("heading");
    heading->setTextFormat(Qt::PlainText);
    QFont f = heading->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.2);
    heading->setFont(f);
    layout->addWidget(heading);
  }
  // The texts carry paths, process and host names as they are: a name like "<b>x" is no markup.
  auto* description = new QLabel(box.Description(), this);
  description->setObjectName("description");
  description->setTextFormat(Qt::PlainText);
  description->setWordWrap(true);
  description->setMinimumWidth(420);
  layout->addWidget(description);
  for (const MessageBoxButton& b : box.Buttons()) {
    auto* button = new QPushButton(b.text, this);
    button->setObjectName(QStringLiteral("button%1").arg(b.id));
    button->setDefault(b.isDefault);
    button->setAutoDefault(b.isDefault);
    const int id = b.id;
    connect(button, &QPushButton::clicked, this, [this, id] { Answer(id, false, false); });
    layout->addWidget(button);
  }
  if (!box.FooterText().isEmpty()) {
    footer_ = new QCheckBox(box.FooterText(), this);
    footer_->setObjectName("footer");
    footer_->setChecked(box.FooterChecked());
    connect(footer_, &QCheckBox::toggled, this, [this](bool on) { box_.SetFooterChecked(on); });
    layout->addWidget(footer_);
  }
}

bool CMessageBoxExDlg::Answer(int id, bool setFooter, bool footer) {
  if (setFooter) {
    box_.SetFooterChecked(footer);
    if (footer_) footer_->setChecked(footer);
  }
  if (!box_.Choose(id)) return false;
  done(id);
  return true;
}

void CMessageBoxExDlg::reject() {
  const int id = box_.CloseId();
  if (id >= 0) Answer(id, false, false);
}

void CMessageBoxExDlg::InstallPresenter() {
  CMessageBoxEx::SetPresenter([](CMessageBoxEx& box) {
    CMessageBoxExDlg dialog(box);
    dialog.exec();
    return box.ChosenId();
  });
}
