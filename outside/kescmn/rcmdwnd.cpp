#include "outside/kescmn/rcmdwnd.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

#include "outside/kescmn/agenttoolwidgets.h"

CRCMD_Wnd::CRCMD_Wnd(const QString& dataFolder, const QString& sharedDataFolder, const Kescmn::AgentToolTarget& target,
                     QWidget* parent)
    : CAgentToolDialog(QStringLiteral("CRCMD_Wnd"), parent, target, dataFolder, sharedDataFolder) {
  setWindowTitle(QStringLiteral("Kestrava Remote Command - %1").arg(target.host));
  auto* layout = new QVBoxLayout(this);
  if (!model_.Account().isEmpty()) {
    auto* logon = new QHBoxLayout;
    auto* label = new QLabel(QStringLiteral("Password for %1:").arg(model_.Account()), this);
    password_ = new QLineEdit(this);
    password_->setObjectName("password");
    password_->setEchoMode(QLineEdit::Password);
    connect_ = new QPushButton(QStringLiteral("Connect"), this);
    connect_->setObjectName("connect");
    logon->addWidget(label);
    logon->addWidget(password_);
    logon->addWidget(connect_);
    layout->addLayout(logon);
    connect(connect_, &QPushButton::clicked, this, [this] { model_.Start(password_->text()); });
    connect(password_, &QLineEdit::returnPressed, connect_, &QPushButton::click);
  }
  output_ = new QPlainTextEdit(this);
  output_->setObjectName("output");
  output_->setReadOnly(true);
  output_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  output_->setMinimumSize(640, 320);
  layout->addWidget(output_);
  auto* line = new QHBoxLayout;
  command_ = new QComboBox(this);
  command_->setObjectName("command");
  command_->setEditable(true);
  command_->setInsertPolicy(QComboBox::NoInsert);
  command_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  send_ = new QPushButton(QStringLiteral("Send"), this);
  send_->setObjectName("send");
  break_ = new QPushButton(QStringLiteral("Ctrl+C"), this);
  break_->setObjectName("break");
  line->addWidget(command_);
  line->addWidget(send_);
  line->addWidget(break_);
  layout->addLayout(line);
  Kescmn::AddToolFoot(this, layout, status_, error_);
  connect(send_, &QPushButton::clicked, this, [this] { Send(); });
  connect(command_->lineEdit(), &QLineEdit::returnPressed, this, [this] { Send(); });
  connect(break_, &QPushButton::clicked, this, [this] { model_.SendBreak(); });
  auto* ctrlC = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_C), this);
  connect(ctrlC, &QShortcut::activated, this, [this] { model_.SendBreak(); });
  connect(&model_, &CRCMD_Model::Changed, this, [this] { Update(); });
  Update();
}

CRCMD_Wnd::~CRCMD_Wnd() { model_.Close(); }

void CRCMD_Wnd::done(int result) {
  model_.Close();
  CDialogExx::done(result);
}

void CRCMD_Wnd::Send() {
  if (model_.SendLine(command_->currentText())) command_->clearEditText();
}

void CRCMD_Wnd::Update() {
  const bool running = model_.GetState() == CRCMD_Model::State::Running;
  if (output_->toPlainText() != model_.Output()) {
    output_->setPlainText(model_.Output());
    output_->verticalScrollBar()->setValue(output_->verticalScrollBar()->maximum());
  }
  const QString typed = command_->currentText();
  command_->clear();
  command_->addItems(model_.History());
  command_->setEditText(typed);
  send_->setEnabled(running);
  break_->setEnabled(running);
  command_->setEnabled(running);
  if (connect_) {
    connect_->setEnabled(!running);
    password_->setEnabled(!running);
  }
  switch (model_.GetState()) {
    case CRCMD_Model::State::Idle:
      status_->setText(!model_.Error().isEmpty()        ? QStringLiteral("Not connected.")
                       : model_.Account().isEmpty() ? QStringLiteral("Connecting...")
                                                    : QStringLiteral("Enter the password and press Connect."));
      break;
    case CRCMD_Model::State::Running:
      status_->setText(QStringLiteral("Connected to %1.").arg(model_.ToJson().value("host").toString()));
      break;
    case CRCMD_Model::State::Ended:
    case CRCMD_Model::State::Failed:
      status_->setText(QStringLiteral("The remote console has ended."));
      break;
  }
  Kescmn::ShowError(error_, model_.Error());
}
