#include "tester/probewright/settingsdlg.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

#include "outside/kesuiext/uihooks.h"
#include "platform/text/qstring.h"
#include "tester/probewright/propertygrid.h"

namespace kes::tester {

namespace {
constexpr char kVersion[] = "2.00.02";
constexpr int kLogLimit = 6500;
const char* const kLegend[] = {"Local setting or Default", "Group Policy Setting",
                               "Secured Settings from Central Server", "Locked Setting"};
// The legend's four icons as colours: there are no bitmap resources here.
const Qt::GlobalColor kIconColours[] = {Qt::gray, Qt::darkYellow, Qt::darkGreen, Qt::red};

QIcon SourceIconImage(int index) {
  QPixmap pixmap(20, 20);
  pixmap.fill(kIconColours[index & 3]);
  return QIcon(pixmap);
}

// A group of caption and value rows; each value label is stored where its row says.
QGroupBox* Group(const char* title, std::initializer_list<std::pair<const char*, QLabel**>> rows) {
  auto* box = new QGroupBox(QString::fromLatin1(title));
  auto* grid = new QGridLayout(box);
  int row = 0;
  for (const auto& [caption, label] : rows) {
    grid->addWidget(new QLabel(QString::fromLatin1(caption)), row, 0);
    *label = new QLabel;
    (*label)->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(*label, row++, 1);
  }
  return box;
}
}  // namespace

CAppSettingTesterDlg::CAppSettingTesterDlg(CentralView& central,
                                           std::function<void(const QString&, DWORD)> setTestServer,
                                           std::function<void(QWidget*, const QString&, DWORD)> onStressTest,
                                           QWidget* parent)
    : CDialogExx(QStringLiteral("Probewright"), parent),
      central_(central),
      setTestServer_(std::move(setTestServer)),
      onStressTest_(std::move(onStressTest)) {
  setWindowTitle(QStringLiteral("Tester for Kestrava Central Server v%1").arg(QString::fromLatin1(kVersion)));
  resize(985, 626);
  auto* top = new QHBoxLayout(this);

  auto* left = new QVBoxLayout;
  auto* applied = new QLabel(QStringLiteral("Applied Universal Settings"));
  QFont bold = applied->font();
  bold.setBold(true);
  applied->setFont(bold);
  left->addWidget(applied);
  grid_ = new CPropertyGrid;
  grid_->SetIconList({SourceIconImage(0), SourceIconImage(1), SourceIconImage(2), SourceIconImage(3)});
  left->addWidget(grid_, 1);
  auto* legend = new QGroupBox(QStringLiteral("Icon Legend"));
  auto* legendRow = new QHBoxLayout(legend);
  for (int i = 0; i < 4; ++i) {
    auto* icon = new QLabel;
    icon->setPixmap(SourceIconImage(i).pixmap(20, 20));
    legendRow->addWidget(icon);
    legendRow->addWidget(new QLabel(QStringLiteral("%1 %2").arg(i + 1).arg(QString::fromLatin1(kLegend[i]))));
  }
  left->addWidget(legend);
  top->addLayout(left, 1);

  auto* right = new QVBoxLayout;
  right->addWidget(Group("Settings Information", {{"Settings Source:", &source_},
                                                   {"Client Refresh Interval (sec):", &refresh_},
                                                   {"Version ID:", &version_}}));
  right->addWidget(Group("Central Server Information", {{"SRV Resolution Info:", &srv_},
                                                         {"Central Server(s) found:", &servers_},
                                                         {"Last update status:", &lastStatus_}}));

  auto* buttons = new QHBoxLayout;
  beepBox_ = new QCheckBox(QStringLiteral("Beep on update"));
  beepBox_->setObjectName(QStringLiteral("beep"));
  stressButton_ = new QPushButton(QStringLiteral("Server Stress Test"));
  stressButton_->setObjectName(QStringLiteral("stress"));
  buttons->addWidget(beepBox_);
  buttons->addStretch();
  buttons->addWidget(stressButton_);
  right->addLayout(buttons);

  // The label has a line of its own, so the boxes keep room for a whole address and port.
  right->addWidget(new QLabel(QStringLiteral("Use this specific server (leave blank for auto-detect)")));
  auto* testRow = new QHBoxLayout;
  hostBox_ = new QLineEdit;
  hostBox_->setObjectName(QStringLiteral("host"));
  hostBox_->setMinimumWidth(hostBox_->fontMetrics().horizontalAdvance(QStringLiteral("255.255.255.255")) + 16);
  portBox_ = new QLineEdit(QString::number(kDefaultCentralPort));
  portBox_->setObjectName(QStringLiteral("port"));
  portBox_->setValidator(new QIntValidator(0, 65535, portBox_));
  portBox_->setFixedWidth(portBox_->fontMetrics().horizontalAdvance(QStringLiteral("655350")) + 16);
  auto* apply = new QPushButton(QStringLiteral("Apply"));
  apply->setObjectName(QStringLiteral("apply"));
  testRow->addWidget(hostBox_, 1);
  testRow->addWidget(portBox_);
  testRow->addWidget(apply);
  right->addLayout(testRow);

  logBox_ = new QPlainTextEdit;
  logBox_->setReadOnly(true);
  right->addWidget(logBox_, 1);
  auto* bottom = new QHBoxLayout;
  status_ = new QLabel(QStringLiteral("Settings Source : from central server"));
  bottom->addWidget(status_, 1);
  auto* close = new QPushButton(QStringLiteral("Close"));
  close->setObjectName(QStringLiteral("close"));
  bottom->addWidget(close);
  right->addLayout(bottom);
  top->addLayout(right, 1);

  beep_ = ReadBeepOnUpdate();
  beepBox_->setChecked(beep_);
  connect(beepBox_, &QCheckBox::toggled, this, [this](bool on) { beep_ = on; });
  connect(apply, &QPushButton::clicked, this, [this] { OnApplyTestServer(); });
  connect(stressButton_, &QPushButton::clicked, this, [this] { OnStressTest(); });
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  auto* report = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), this);
  connect(report, &QShortcut::activated, this, [this] { OnReportRequest(); });

  RefreshView();
  // The load test is for those who know it is there.
  stressButton_->setVisible(UiHooks::ShiftHeld());
}

void CAppSettingTesterDlg::done(int result) {
  // However the window goes (Close, Escape, its close box), the beep choice is kept.
  WriteBeepOnUpdate(beep_);
  CDialogExx::done(result);
}

void CAppSettingTesterDlg::RefreshView() {
  if (beep_) ++beeps_;
  model_.Build(central_);
  grid_->SaveState();
  grid_->Clear();
  for (const GridCategory& category : model_.Categories()) {
    QTreeWidgetItem* node = grid_->InsertCategory(category.name);
    for (const GridItem& item : category.items) {
      GRIDITEM_PARAM param;
      param.category = node;
      param.name = item.name;
      param.value = item.value;
      param.description = item.description;
      param.readOnly = item.readOnly;
      param.data = static_cast<int>(item.id);
      grid_->InsertItem(param, item.icon);
    }
  }
  grid_->ExpandAll();
  grid_->RestoreState();
  const InfoPanel& panel = model_.Panel();
  status_->setText(panel.statusLine);
  status_->setStyleSheet(panel.statusBlue ? QStringLiteral("color: blue") : QStringLiteral("color: black"));
  source_->setText(panel.sourceValue);
  refresh_->setText(panel.refresh);
  version_->setText(panel.version);
  servers_->setText(panel.serversFound);
  lastStatus_->setText(panel.lastStatus);
  srv_->setText(panel.srvNames);
  if (beep_) ++beeps_;
}

void CAppSettingTesterDlg::AppendLogLine(const QString& text) {
  log_.Append(text);
  QString shown = log_.Text();
  if (shown.size() > kLogLimit) shown = shown.right(kLogLimit);
  logBox_->setPlainText(shown);
  logBox_->verticalScrollBar()->setValue(logBox_->verticalScrollBar()->maximum());
}

void CAppSettingTesterDlg::OnApplyTestServer() {
  const QString port = NormalizePortText(portBox_->text());
  portBox_->setText(port);
  setTestServer_(hostBox_->text().trimmed(), port.toUInt());
}

void CAppSettingTesterDlg::OnStressTest() {
  KESCENTRAL_SERVERINFO server;
  if (central_.IsCentralServerActive()) server = central_.GetDetectedPrimaryServer();
  onStressTest_(this, kes::text::toQString(server.host), server.port);
}

void CAppSettingTesterDlg::OnReportRequest() {
  QString written;
  const DWORD result = SettingsViewModel::WriteReport(central_, QString(), &written);
  if (result == 0) {
    reportFile_ = written;
    AppendLogLine(QStringLiteral("Report written to %1").arg(written));
  } else {
    AppendLogLine(QStringLiteral("Report failed: %1").arg(StatusText(result)));
  }
}

QJsonObject CAppSettingTesterDlg::ModelJson() const {
  QJsonObject json = model_.ToJson();
  // One entry a server found, for scripts that wait on their number.
  json[QStringLiteral("serverList")] = QJsonArray::fromStringList(
      json[QStringLiteral("servers")].toString().split(u'\n', Qt::SkipEmptyParts));
  json[QStringLiteral("log")] = log_.Text();
  json[QStringLiteral("beeps")] = beeps_;
  json[QStringLiteral("report")] = reportFile_;
  json[QStringLiteral("stressTestVisible")] = stressButton_->isVisible();
  json[QStringLiteral("selected")] = grid_->SelectedData();
  json[QStringLiteral("description")] = grid_->DescriptionText();
  return json;
}

}  // namespace kes::tester
