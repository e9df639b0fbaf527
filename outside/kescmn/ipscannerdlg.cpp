#include "outside/kescmn/ipscannerdlg.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMetaObject>
#include <QPointer>
#include <QVBoxLayout>

CIPScannerDlg::CIPScannerDlg(const IPS_INI& ini, QWidget* parent)
    : CDialogExx(QStringLiteral("CIPScannerDlg"), parent), model_(ini) {
  setWindowTitle(QStringLiteral("Kestrava IP Scanner"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  // Each label made before its field, so the texts read in the order they show.
  auto* firstLabel = new QLabel(QStringLiteral("First address:"), this);
  first_ = new QLineEdit(model_.First(), this);
  first_->setObjectName("first");
  auto* lastLabel = new QLabel(QStringLiteral("Last address:"), this);
  last_ = new QLineEdit(model_.Last(), this);
  last_->setObjectName("last");
  form->addRow(firstLabel, first_);
  form->addRow(lastLabel, last_);
  layout->addLayout(form);
  auto* buttons = new QHBoxLayout;
  scan_ = new QPushButton(QStringLiteral("Scan"), this);
  scan_->setObjectName("scan");
  stop_ = new QPushButton(QStringLiteral("Stop"), this);
  stop_->setObjectName("stop");
  buttons->addWidget(scan_);
  buttons->addWidget(stop_);
  buttons->addStretch();
  layout->addLayout(buttons);
  results_ = new QTreeWidget(this);
  results_->setObjectName("results");
  results_->setHeaderLabels({QStringLiteral("Address"), QStringLiteral("Computer"), QStringLiteral("Agent")});
  results_->setRootIsDecorated(false);
  results_->header()->setStretchLastSection(true);
  results_->setMinimumSize(480, 220);
  layout->addWidget(results_);
  status_ = new QLabel(this);
  status_->setObjectName("status");
  layout->addWidget(status_);
  auto* close = new QDialogButtonBox(QDialogButtonBox::Close, this);
  close->button(QDialogButtonBox::Close)->setObjectName("close");
  layout->addWidget(close);
  connect(close, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(scan_, &QPushButton::clicked, this, [this] {
    model_.SetRange(first_->text(), last_->text());
    model_.StartScan();
  });
  connect(stop_, &QPushButton::clicked, this, [this] { model_.Abort(); });
  QPointer<CIPScannerDlg> self(this);
  model_.SetChangeCallback([self] {
    if (self) QMetaObject::invokeMethod(self.data(), [self] { if (self) self->Refresh(); }, Qt::QueuedConnection);
  });
  Refresh();
}

CIPScannerDlg::~CIPScannerDlg() {
  model_.SetChangeCallback({});
  model_.Abort();
  model_.Wait();
}

void CIPScannerDlg::SetForegroundFocus() {
  show();
  setWindowState(windowState() & ~Qt::WindowMinimized);
  raise();
  activateWindow();
  model_.SetForegroundFocus();
}

void CIPScannerDlg::Refresh() {
  const CIPScannerModel::State state = model_.GetState();
  const bool scanning = state == CIPScannerModel::State::Scanning;
  scan_->setEnabled(!scanning);
  stop_->setEnabled(scanning);
  first_->setEnabled(!scanning);
  last_->setEnabled(!scanning);
  results_->clear();
  const std::vector<CIPScanner::FOUND> found = model_.Results();
  for (const CIPScanner::FOUND& f : found)
    results_->addTopLevelItem(new QTreeWidgetItem(
        QStringList{f.address, f.name, f.agentAnswers ? QStringLiteral("answers") : QStringLiteral("-")}));
  switch (state) {
    case CIPScannerModel::State::Idle:
      status_->setText(QStringLiteral("Enter a range of addresses and press Scan."));
      break;
    case CIPScannerModel::State::Scanning:
      status_->setText(QStringLiteral("Scanning %1 - %2...").arg(model_.First(), model_.Last()));
      break;
    case CIPScannerModel::State::Done:
      status_->setText(QStringLiteral("%1 computer(s) found.").arg(found.size()));
      break;
    case CIPScannerModel::State::Aborted:
      status_->setText(QStringLiteral("The scan was stopped."));
      break;
    case CIPScannerModel::State::Failed:
      status_->setText(model_.Error());
      break;
  }
}
