#include "outside/kescmn/filetransferdlg.h"

#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "outside/kescmn/agenttoolwidgets.h"
#include "outside/kesuiext/messageboxex.h"

namespace FileTransfer {

namespace {

QTreeWidget* MakeList(QWidget* parent, const char* name) {
  auto* list = new QTreeWidget(parent);
  list->setObjectName(name);
  list->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Modified")});
  list->setRootIsDecorated(false);
  list->setMinimumSize(320, 260);
  list->header()->setStretchLastSection(false);
  list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  // A size and a time are read whole or not at all: their columns fit what they hold.
  list->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  list->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
  return list;
}

void Fill(QTreeWidget* list, const std::vector<FileEntry>& entries) {
  const QString chosen = list->currentItem() ? list->currentItem()->text(0) : QString();
  list->clear();
  list->addTopLevelItem(new QTreeWidgetItem(QStringList{QStringLiteral(".."), QString()}));
  for (const FileEntry& e : entries) {
    const QString modified = e.modified ? QDateTime::fromSecsSinceEpoch(e.modified).toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                                        : QString();
    auto* item = new QTreeWidgetItem(
        QStringList{e.name, e.isDir ? QStringLiteral("<folder>") : QString::number(e.size), modified});
    item->setData(0, Qt::UserRole, e.isDir);
    list->addTopLevelItem(item);
    if (e.name == chosen) list->setCurrentItem(item);
  }
}

}  // namespace

CFileTransferDlg::CFileTransferDlg(const Kescmn::AgentToolTarget& target, const QString& localFolder, QWidget* parent)
    : CAgentToolDialog(QStringLiteral("CFileTransferDlg"), parent, target, localFolder) {
  setWindowTitle(QStringLiteral("Kestrava File Manager - %1").arg(target.host));
  model_.SetAskOverwrite([](const QString& path, bool) { return AskOverwrite(path); });
  auto* layout = new QVBoxLayout(this);
  auto* panes = new QGridLayout;
  auto* localLabel = new QLabel(QStringLiteral("This computer:"), this);
  localFolder_ = new QLineEdit(this);
  localFolder_->setObjectName("localFolder");
  auto* remoteLabel = new QLabel(QStringLiteral("Remote computer:"), this);
  remoteFolder_ = new QLineEdit(this);
  remoteFolder_->setObjectName("remoteFolder");
  localFiles_ = MakeList(this, "localFiles");
  remoteFiles_ = MakeList(this, "remoteFiles");
  auto* middle = new QVBoxLayout;
  upload_ = new QPushButton(QStringLiteral("Upload >>"), this);
  upload_->setObjectName("upload");
  download_ = new QPushButton(QStringLiteral("<< Download"), this);
  download_->setObjectName("download");
  middle->addStretch();
  middle->addWidget(upload_);
  middle->addWidget(download_);
  middle->addStretch();
  panes->addWidget(localLabel, 0, 0);
  panes->addWidget(remoteLabel, 0, 2);
  panes->addWidget(localFolder_, 1, 0);
  panes->addWidget(remoteFolder_, 1, 2);
  panes->addWidget(localFiles_, 2, 0);
  panes->addLayout(middle, 2, 1);
  panes->addWidget(remoteFiles_, 2, 2);
  layout->addLayout(panes);
  auto* actions = new QHBoxLayout;
  auto* nameLabel = new QLabel(QStringLiteral("Name or folder:"), this);
  name_ = new QLineEdit(this);
  name_->setObjectName("name");
  delete_ = new QPushButton(QStringLiteral("Delete"), this);
  delete_->setObjectName("delete");
  makeFolder_ = new QPushButton(QStringLiteral("New Folder"), this);
  makeFolder_->setObjectName("makeFolder");
  copy_ = new QPushButton(QStringLiteral("Copy To"), this);
  copy_->setObjectName("copy");
  move_ = new QPushButton(QStringLiteral("Move To"), this);
  move_->setObjectName("move");
  refresh_ = new QPushButton(QStringLiteral("Refresh"), this);
  refresh_->setObjectName("refresh");
  actions->addWidget(nameLabel);
  actions->addWidget(name_);
  for (QPushButton* b : {delete_, makeFolder_, copy_, move_, refresh_}) actions->addWidget(b);
  layout->addLayout(actions);
  auto* transfer = new QHBoxLayout;
  progress_ = new QProgressBar(this);
  progress_->setObjectName("progress");
  progress_->setTextVisible(false);
  cancel_ = new QPushButton(QStringLiteral("Cancel Transfer"), this);
  cancel_->setObjectName("cancel");
  transfer->addWidget(progress_);
  transfer->addWidget(cancel_);
  layout->addLayout(transfer);
  Kescmn::AddToolFoot(this, layout, status_, error_);

  connect(&model_, &CFileTransferModel::Changed, this, [this] { Update(); });
  connect(localFolder_, &QLineEdit::returnPressed, this, [this] { model_.SetLocalFolder(localFolder_->text()); });
  connect(remoteFolder_, &QLineEdit::returnPressed, this, [this] { model_.SetRemoteFolder(remoteFolder_->text()); });
  connect(localFiles_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
    if (item->text(0) == QLatin1String("..") || item->data(0, Qt::UserRole).toBool()) model_.OpenLocal(item->text(0));
  });
  connect(remoteFiles_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
    if (item->text(0) == QLatin1String("..") || item->data(0, Qt::UserRole).toBool()) model_.OpenRemote(item->text(0));
  });
  for (QTreeWidget* list : {localFiles_, remoteFiles_})
    connect(list, &QTreeWidget::currentItemChanged, this, [this] { Update(); });
  connect(upload_, &QPushButton::clicked, this, [this] { model_.StartUpload(Chosen(localFiles_)); });
  connect(download_, &QPushButton::clicked, this, [this] { model_.StartDownload(Chosen(remoteFiles_)); });
  connect(delete_, &QPushButton::clicked, this, [this, host = target.host] {
    const QString name = Chosen(remoteFiles_);
    const QTreeWidgetItem* item = remoteFiles_->currentItem();
    if (name.isEmpty() ||
        !AskDelete(host, CFileTransferModel::JoinRemote(model_.RemoteFolder(), name), item->data(0, Qt::UserRole).toBool()))
      return;
    model_.DeleteRemote(name);
  });
  connect(makeFolder_, &QPushButton::clicked, this, [this] { model_.MakeRemoteFolder(name_->text().trimmed()); });
  connect(copy_, &QPushButton::clicked, this, [this] { model_.CopyRemote(Chosen(remoteFiles_), name_->text().trimmed(), false); });
  connect(move_, &QPushButton::clicked, this, [this] { model_.CopyRemote(Chosen(remoteFiles_), name_->text().trimmed(), true); });
  connect(refresh_, &QPushButton::clicked, this, [this] {
    model_.RefreshLocal();
    model_.RefreshRemote();
  });
  connect(cancel_, &QPushButton::clicked, this, [this] { model_.Cancel(); });
  Update();
}

CFileTransferDlg::~CFileTransferDlg() {
  model_.Cancel();
  model_.Wait();
}

bool CFileTransferDlg::AskOverwrite(const QString& path) {
  CMessageBoxEx box;
  box.SetTitle(QStringLiteral("Kestrava File Manager\nThe file already exists"));
  box.SetDescription(QStringLiteral("%1 already exists. Do you want to replace it?").arg(path));
  box.AddButton(QStringLiteral("Replace the existing file"), 6);
  box.AddButton(QStringLiteral("Keep the existing file"), 7, true);
  return box.ShowMessage() == 6;
}

bool CFileTransferDlg::AskDelete(const QString& host, const QString& path, bool folder) {
  CMessageBoxEx box;
  box.SetTitle(QStringLiteral("Kestrava File Manager\nDelete on %1").arg(host.toUpper()));
  box.SetDescription(folder ? QStringLiteral("%1 on %2 and everything in it will be deleted. Nothing goes to a "
                                             "recycle bin.")
                                  .arg(path, host.toUpper())
                            : QStringLiteral("%1 on %2 will be deleted. Nothing goes to a recycle bin.")
                                  .arg(path, host.toUpper()));
  box.SetMainIconCommon(CMessageBoxEx::kIconWarning);
  box.AddButton(folder ? QStringLiteral("Delete the folder") : QStringLiteral("Delete the file"), 6);
  box.AddButton(QStringLiteral("Cancel"), 2, true);
  return box.ShowMessage() == 6;
}

QString CFileTransferDlg::Chosen(const QTreeWidget* list) {
  const QTreeWidgetItem* item = list->currentItem();
  return item && item->text(0) != QLatin1String("..") ? item->text(0) : QString();
}

void CFileTransferDlg::Update() {
  const bool busy = model_.Busy();
  if (!localFolder_->hasFocus()) localFolder_->setText(model_.LocalFolder());
  if (!remoteFolder_->hasFocus()) remoteFolder_->setText(model_.RemoteFolder());
  const QSignalBlocker quietLocal(localFiles_), quietRemote(remoteFiles_);
  Fill(localFiles_, model_.LocalEntries());
  Fill(remoteFiles_, model_.RemoteEntries());
  const bool localChosen = !Chosen(localFiles_).isEmpty(), remoteChosen = !Chosen(remoteFiles_).isEmpty();
  upload_->setEnabled(!busy && localChosen);
  download_->setEnabled(!busy && remoteChosen);
  delete_->setEnabled(!busy && remoteChosen);
  copy_->setEnabled(!busy && remoteChosen);
  move_->setEnabled(!busy && remoteChosen);
  makeFolder_->setEnabled(!busy);
  refresh_->setEnabled(!busy);
  cancel_->setEnabled(busy);
  const std::uint64_t total = model_.Total();
  progress_->setRange(0, 1000);
  progress_->setValue(total ? static_cast<int>(std::min<std::uint64_t>(1000, model_.Done() * 1000 / total)) : 0);
  status_->setText(model_.Status());
  Kescmn::ShowError(error_, model_.Error());
}

}  // namespace FileTransfer
