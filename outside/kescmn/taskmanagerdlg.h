// The task manager's dialog over its model: the process table ("processes", sortable by its headers),
// "endProcess", "endTree", the priority choice ("priority") with "setPriority", the status and error
// lines ("status", "error") and "close". Ending a process or its tree asks first (buttons kEndId and
// kCancelId, Cancel the default), with a warning when the process is the agent itself. It opens the model
// when first shown and closes it (the end of monitoring) when it closes. Object name "CKesTaskManagerDlg".
// GUI thread only.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTableView>

#include "outside/kescmn/agenttooldialog.h"
#include "outside/kescmn/taskmanagermodel.h"

class CKesTaskManagerDlg : public CAgentToolDialog<CKesTaskManagerModel> {
 public:
  CKesTaskManagerDlg(const Kescmn::AgentToolTarget& target, bool slowConnection, QWidget* parent = nullptr);
  ~CKesTaskManagerDlg() override;

  void done(int result) override;

  static constexpr int kEndId = 6, kCancelId = 2;  // IDYES, IDCANCEL
  // Whether a process of that image name is the agent.
  static bool IsAgentProgram(const QString& name);

 protected:
  void OnFirstShow() override { model_.Open(); }

 private:
  void Update();
  void Reselect();
  std::uint32_t CurrentPid() const;
  // Asks whether to end the process (or its tree): true for the end button.
  bool ConfirmEnd(std::uint32_t pid, bool tree);

  QTableView* table_;
  QPushButton* end_;
  QPushButton* endTree_;
  QComboBox* priority_;
  QPushButton* setPriority_;
  QLabel* status_;
  QLabel* error_;
  QString host_;
  bool sized_ = false;  // the columns took their contents' width
};
