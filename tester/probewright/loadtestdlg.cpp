#include "tester/probewright/loadtestdlg.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include "outside/kesuiext/messageboxex.h"
#include "tester/settingsviewmodel.h"

namespace kes::tester {

namespace {
constexpr int kTimerMs = 1000;
const char* const kTypeCaptions[] = {"First Time Request", "Check for Update", "Send Audit RMC", "Send Audit Login"};

QLabel* Counter(QVBoxLayout* column, const char* title) {
  auto* box = new QGroupBox(QString::fromLatin1(title));
  auto* layout = new QVBoxLayout(box);
  auto* value = new QLabel(QStringLiteral("--"));
  layout->addWidget(value);
  column->addWidget(box);
  return value;
}
}  // namespace

CLoadTestDlg::CLoadTestDlg(const QString& host, DWORD port, TestRequestSender& sender, QWidget* parent)
    : CDialogExx(QStringLiteral("LoadTest"), parent),
      engine_(sender, [self = QPointer<CLoadTestDlg>(this)](DWORD result, KCS_LOADTEST_TYPE type) {
        QMetaObject::invokeMethod(
            qApp, [self, result, type] { if (self) self->OnRequestResult(result, type); }, Qt::QueuedConnection);
      }) {
  setWindowTitle(QStringLiteral("Server Load Test"));
  resize(728, 331);
  auto* top = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  hostBox_ = new QLineEdit(host);
  hostBox_->setObjectName(QStringLiteral("server"));
  portBox_ = new QLineEdit(QString::number(port ? port : kDefaultCentralPort));
  portBox_->setObjectName(QStringLiteral("port"));
  portBox_->setValidator(new QIntValidator(0, 65535, portBox_));
  ttlBox_ = new QLineEdit(QString::number(kDefaultTtlMs));
  ttlBox_->setObjectName(QStringLiteral("ttl"));
  ttlBox_->setValidator(new QIntValidator(0, static_cast<int>(kMaxTtlMs), ttlBox_));
  form->addRow(QStringLiteral("Server:"), hostBox_);
  form->addRow(QStringLiteral("Port:"), portBox_);
  form->addRow(QStringLiteral("TTL:"), ttlBox_);
  top->addLayout(form);

  auto* typeRow = new QHBoxLayout;
  for (int i = 0; i < 4; ++i) {
    types_[i] = new QCheckBox(QString::fromLatin1(kTypeCaptions[i]));
    types_[i]->setObjectName(QStringLiteral("type%1").arg(i));
    typeRow->addWidget(types_[i]);
    const auto type = static_cast<KCS_LOADTEST_TYPE>(i);
    connect(types_[i], &QCheckBox::toggled, this, [this, type](bool on) { engine_.SetTypeTicked(type, on); });
  }
  types_[0]->setChecked(true);
  types_[0]->setEnabled(false);
  top->addLayout(typeRow);

  auto* loadRow = new QHBoxLayout;
  loadRow->addWidget(new QLabel(QStringLiteral("Load:")));
  slider_ = new QSlider(Qt::Horizontal);
  slider_->setObjectName(QStringLiteral("load"));
  slider_->setRange(1, static_cast<int>(kMaxLoad));
  slider_->setValue(static_cast<int>(kDefaultLoad));
  sliderLabel_ = new QLabel(QStringLiteral("5 Simultaneous Requests"));
  loadRow->addWidget(slider_, 1);
  loadRow->addWidget(sliderLabel_);
  top->addLayout(loadRow);
  connect(slider_, &QSlider::valueChanged, this, [this](int value) {
    engine_.SetPoolSize(static_cast<unsigned>(value));
    sliderLabel_->setText(QStringLiteral("%1 Simultaneous Requests").arg(value));
  });

  auto* counters = new QHBoxLayout;
  auto* left = new QVBoxLayout;
  pending_ = Counter(left, "Pending Requests");
  processed_ = Counter(left, "Processed Requests");
  counters->addLayout(left);
  auto* failedBox = new QGroupBox(QStringLiteral("Failed Requests"));
  auto* failedLayout = new QVBoxLayout(failedBox);
  failed_ = new QLabel(QStringLiteral("--"));
  errorCode_ = new QLabel;
  errorText_ = new QLabel;
  errorText_->setWordWrap(true);
  failedLayout->addWidget(failed_);
  failedLayout->addWidget(errorCode_);
  failedLayout->addWidget(errorText_);
  counters->addWidget(failedBox, 1);
  auto* rateBox = new QGroupBox(QStringLiteral("Processed Requests per Second"));
  auto* rateLayout = new QVBoxLayout(rateBox);
  progress_ = new QProgressBar;
  progress_->setRange(0, 20);
  progress_->setValue(0);
  progress_->setTextVisible(false);
  rate_ = new QLabel(QStringLiteral("--"));
  rateLayout->addWidget(progress_);
  rateLayout->addWidget(rate_);
  counters->addWidget(rateBox, 1);
  top->addLayout(counters);

  auto* buttons = new QHBoxLayout;
  startStop_ = new QPushButton(QStringLiteral("Start"));
  startStop_->setObjectName(QStringLiteral("startstop"));
  auto* close = new QPushButton(QStringLiteral("Close"));
  close->setObjectName(QStringLiteral("close"));
  buttons->addStretch();
  buttons->addWidget(startStop_);
  buttons->addWidget(close);
  top->addLayout(buttons);
  connect(startStop_, &QPushButton::clicked, this, [this] { OnStartStop(); });
  connect(close, &QPushButton::clicked, this, &QDialog::accept);

  auto* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, [this] { OnTimer(); });
  timer->start(kTimerMs);
}

CLoadTestDlg::~CLoadTestDlg() { engine_.StopTest(); }

void CLoadTestDlg::done(int result) {
  // Closing stops the test as Stop does, before any member goes.
  if (running_) OnStartStop();
  CDialogExx::done(result);
}

void CLoadTestDlg::OnStartStop() {
  if (running_) {
    startStop_->setEnabled(false);
    engine_.StopTest();
    pending_->setText(QStringLiteral("--"));
    startStop_->setText(QStringLiteral("Start"));
    startStop_->setEnabled(true);
    running_ = false;
    return;
  }
  const LoadTestInput input = ReadLoadTestInput(hostBox_->text(), portBox_->text(), ttlBox_->text());
  if (!input.target) {
    CMessageBoxEx::Message(QStringLiteral("Stress Test"), input.message, CMessageBoxEx::kIconInformation).ShowMessage();
    return;
  }
  startStop_->setEnabled(false);
  counters_.Reset();
  for (QLabel* label : {processed_, failed_, pending_, rate_}) label->setText(QStringLiteral("--"));
  progress_->setRange(0, 20);
  progress_->setValue(0);
  engine_.StartTest(*input.target);
  startStop_->setText(QStringLiteral("Stop"));
  startStop_->setEnabled(true);
  running_ = true;
}

void CLoadTestDlg::OnRequestResult(DWORD result, KCS_LOADTEST_TYPE) {
  if (!running_) return;
  counters_.OnRequestResult(result);
  ShowCounters();
}

void CLoadTestDlg::ShowCounters() {
  processed_->setText(QString::number(counters_.processed));
  failed_->setText(QString::number(counters_.failed));
  pending_->setText(QString::number(engine_.ActiveThreads()));
  errorCode_->setText(counters_.ErrorCode());
  errorText_->setText(counters_.ErrorText());
}

void CLoadTestDlg::OnTimer() {
  if (!engine_.Running()) return;
  counters_.OnTimer();
  progress_->setRange(0, static_cast<int>(counters_.progressMax));
  progress_->setValue(static_cast<int>(counters_.lastSecond));
  rate_->setText(QString::number(counters_.lastSecond));
}

QJsonObject CLoadTestDlg::ModelJson() const {
  return QJsonObject{{"running", running_},
                     {"processed", static_cast<int>(counters_.processed)},
                     {"failed", static_cast<int>(counters_.failed)},
                     {"rate", static_cast<int>(counters_.lastSecond)},
                     // A second with answers has been shown: scripts wait for it to see a run under way.
                     {"rated", counters_.lastSecond > 0},
                     {"error", counters_.ErrorCode()},
                     {"errorText", counters_.ErrorText()},
                     {"threads", static_cast<int>(engine_.PoolSize())},
                     {"server", hostBox_->text()},
                     {"port", portBox_->text()}};
}

}  // namespace kes::tester
