// The file manager's dialog over its model: the local pane ("localFolder", "localFiles") and the remote
// pane ("remoteFolder", "remoteFiles"; a double click opens a folder), "upload", "download", "delete",
// "makeFolder", "copy" and "move" (the "name" field gives the new folder's name or the destination
// folder), "refresh", the transfer's "progress" and "cancel", the "status" and "error" lines and "close".
// Overwriting asks with an option box (ids 6 overwrite, 7 keep). Object name "CFileTransferDlg". GUI
// thread only.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include "outside/kescmn/agenttooldialog.h"
#include "outside/kescmn/filetransfermodel.h"

namespace FileTransfer {

class CFileTransferDlg : public CAgentToolDialog<CFileTransferModel> {
 public:
  CFileTransferDlg(const Kescmn::AgentToolTarget& target, const QString& localFolder, QWidget* parent = nullptr);
  ~CFileTransferDlg() override;

  // The option box's answer to overwriting path: true overwrites.
  static bool AskOverwrite(const QString& path);
  // The option box asked before a delete on the agent's side, naming the remote path: true deletes.
  // Cancel is the default: nothing there goes to a recycle bin.
  static bool AskDelete(const QString& host, const QString& path, bool folder);

 protected:
  void OnFirstShow() override { model_.RefreshRemote(); }

 private:
  void Update();
  static QString Chosen(const QTreeWidget* list);

  QLineEdit* localFolder_;
  QLineEdit* remoteFolder_;
  QTreeWidget* localFiles_;
  QTreeWidget* remoteFiles_;
  QLineEdit* name_;
  QPushButton* upload_;
  QPushButton* download_;
  QPushButton* delete_;
  QPushButton* makeFolder_;
  QPushButton* copy_;
  QPushButton* move_;
  QPushButton* refresh_;
  QPushButton* cancel_;
  QProgressBar* progress_;
  QLabel* status_;
  QLabel* error_;
};

}  // namespace FileTransfer
