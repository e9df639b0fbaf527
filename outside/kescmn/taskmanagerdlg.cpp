#include "outside/kescmn/taskmanagerdlg.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QVBoxLayout>

#include "outside/kescmn/agenttoolwidgets.h"

CKesTaskManagerDlg::CKesTaskManagerDlg(const Kescmn::AgentToolTarget& target, bool slowConnection, QWidget* parent)
    : CAgentToolDialog(QStringLiteral("CKesTaskManagerDlg"), parent, target, slowConnection) {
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
  table_->setMinimumSize(640, 320);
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
    if (current.isValid() && current.row() < static_cast<int>(rows.size()))
      model_.SetSelectedPid(rows[static_cast<std::size_t>(current.row())].processId);
    Update();
  });
  connect(&model_, &QAbstractItemModel::modelReset, this, [this] { Reselect(); });
  connect(&model_, &CKesTaskManagerModel::Changed, this, [this] { Update(); });
  connect(end_, &QPushButton::clicked, this, [this] {
    if (const std::uint32_t pid = CurrentPid()) model_.EndProcess(pid, false);
  });
  connect(endTree_, &QPushButton::clicked, this, [this] {
    if (const std::uint32_t pid = CurrentPid()) model_.EndProcess(pid, true);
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
