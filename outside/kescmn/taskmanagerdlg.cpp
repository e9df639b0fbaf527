#include "outside/kescmn/taskmanagerdlg.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QVBoxLayout>

#include "outside/kescmn/agenttoolwidgets.h"
#include "outside/kesuiext/messageboxex.h"
#include "platform/text/qstring.h"

CKesTaskManagerDlg::CKesTaskManagerDlg(const Kescmn::AgentToolTarget& target, bool slowConnection, QWidget* parent)
    : CAgentToolDialog(QStringLiteral("CKesTaskManagerDlg"), parent, target, slowConnection), host_(target.host) {
  setWindowTitle(QStringLiteral("Kestrava Task Manager - %1").arg(target.host));
  auto* layout = new QVBoxLayout(this);
  table_ = new QTableView(this);
  table_->setObjectName("processes");
  table_->setModel(&model_);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setSortingEnabled(true);
  table_->sortByColumn(CKesTaskManagerModel::kName, Qt::AscendingOrder);
  table_->verticalHeader()->hide();
  table_->horizontalHeader()->setStretchLastSection(true);
  // One line per process, every column in view: the columns take their contents' width once the first
  // list has come, and the window is wide enough for them.
  table_->setWordWrap(false);
  table_->setTextElideMode(Qt::ElideRight);
  table_->setMinimumSize(860, 360);
  layout->addWidget(table_);
  auto* actions = new QHBoxLayout;
  end_ = new QPushButton(QStringLiteral("End Process"), this);
  end_->setObjectName("endProcess");
  endTree_ = new QPushButton(QStringLiteral("End Process Tree"), this);
  endTree_->setObjectName("endTree");
  priority_ = new QComboBox(this);
  priority_->setObjectName("priority");
  for (std::uint32_t cls : {64u, 16384u, 32u, 32768u, 128u, 256u})
    priority_->addItem(CKesTaskManagerModel::PriorityName(cls), cls);
  priority_->setCurrentIndex(2);
  setPriority_ = new QPushButton(QStringLiteral("Set Priority"), this);
  setPriority_->setObjectName("setPriority");
  actions->addWidget(end_);
  actions->addWidget(endTree_);
  actions->addStretch();
  actions->addWidget(priority_);
  actions->addWidget(setPriority_);
  layout->addLayout(actions);
  Kescmn::AddToolFoot(this, layout, status_, error_);
  connect(table_->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this](const QModelIndex& current) {
    const auto& rows = model_.Processes();
    if (current.isValid() && current.row() < static_cast<int>(rows.size())) {
      const auto& process = rows[static_cast<std::size_t>(current.row())];
      model_.SetSelectedPid(process.processId);
      // The box starts at the chosen process's own priority.
      if (const int shown = priority_->findText(CKesTaskManagerModel::PriorityName(process.priority)); shown >= 0)
        priority_->setCurrentIndex(shown);
    }
    Update();
  });
  connect(&model_, &QAbstractItemModel::modelReset, this, [this] {
    if (!sized_ && model_.rowCount() > 0) {
      table_->resizeColumnsToContents();
      sized_ = true;
    }
    Reselect();
  });
  connect(&model_, &CKesTaskManagerModel::Changed, this, [this] { Update(); });
  connect(end_, &QPushButton::clicked, this, [this] {
    if (const std::uint32_t pid = CurrentPid(); pid && ConfirmEnd(pid, false)) model_.EndProcess(pid, false);
  });
  connect(endTree_, &QPushButton::clicked, this, [this] {
    if (const std::uint32_t pid = CurrentPid(); pid && ConfirmEnd(pid, true)) model_.EndProcess(pid, true);
  });
  connect(setPriority_, &QPushButton::clicked, this, [this] {
    if (const std::uint32_t pid = CurrentPid()) model_.SetPriority(pid, priority_->currentData().toUInt());
  });
  Update();
}

CKesTaskManagerDlg::~CKesTaskManagerDlg() { model_.Close(); }

void CKesTaskManagerDlg::done(int result) {
  model_.Close();
  CDialogExx::done(result);
}

bool CKesTaskManagerDlg::ConfirmEnd(std::uint32_t pid, bool tree) {
  const kes::agent::ProcessItemData* process = model_.Find(pid);
  if (!process) return false;
  const QString name = kes::text::toQString(process->name);
  CMessageBoxEx box;
  box.SetTitle(QStringLiteral("Kestrava Task Manager\nEnd %1 \"%2\" (%3) on %4?")
                   .arg(tree ? QStringLiteral("the process tree of") : QStringLiteral("the process"), name)
                   .arg(pid)
                   .arg(host_));
  QString text = tree ? QStringLiteral("The process and every process it started end at once, without saving their data.")
                      : QStringLiteral("The process ends at once, without saving its data.");
  // The agent serves this window: ending it ends the tool's connection, and nothing reaches the computer
  // until its agent is started again.
  if (IsAgentProgram(name)) {
    text += QStringLiteral(" This is the computer's agent, which serves this window: the task manager loses its "
                           "connection, and no tool reaches the computer until the agent is started again.");
    box.SetMainIconCommon(CMessageBoxEx::kIconWarning);
  } else {
    box.SetMainIconCommon(CMessageBoxEx::kIconQuestion);
  }
  box.SetDescription(text);
  box.AddButton(tree ? QStringLiteral("End Process Tree") : QStringLiteral("End Process"), kEndId);
  box.AddButton(QStringLiteral("Cancel"), kCancelId, true);
  return box.ShowMessage() == kEndId;
}

bool CKesTaskManagerDlg::IsAgentProgram(const QString& name) {
  return name.compare(QStringLiteral("agentwright"), Qt::CaseInsensitive) == 0 ||
         name.compare(QStringLiteral("agentwright.exe"), Qt::CaseInsensitive) == 0;
}

std::uint32_t CKesTaskManagerDlg::CurrentPid() const {
  // The idle process (0) is never ended nor given a priority.
  const std::uint32_t pid = model_.SelectedPid();
  return pid != CKesTaskManagerModel::kNoPid && model_.Find(pid) ? pid : 0;
}

void CKesTaskManagerDlg::Reselect() {
  if (model_.SelectedPid() == CKesTaskManagerModel::kNoPid) return;
  const int row = model_.RowOfPid(model_.SelectedPid());
  if (row < 0) return;
  const QSignalBlocker quiet(table_->selectionModel());
  table_->selectionModel()->setCurrentIndex(model_.index(row, 0),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void CKesTaskManagerDlg::Update() {
  const bool chosen = CurrentPid() != 0;
  end_->setEnabled(chosen);
  endTree_->setEnabled(chosen);
  setPriority_->setEnabled(chosen);
  status_->setText(model_.StatusText());
  Kescmn::ShowError(error_, model_.Error());
}
