// The task manager's dialog over its model: the process table ("processes", sortable by its headers),
// "endProcess", "endTree", the priority choice ("priority") with "setPriority", the status and error
// lines ("status", "error") and "close". It opens the model when first shown and closes it (the end of
// monitoring) when it closes. Object name "CKesTaskManagerDlg". GUI thread only.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTableView>

#include "outside/kescmn/taskmanagermodel.h"
#include "outside/kesuiext/dialogexx.h"

class CKesTaskManagerDlg : public CDialogExx {
 public:
  CKesTaskManagerDlg(const Kescmn::AgentToolTarget& target, bool slowConnection, QWidget* parent = nullptr);
  ~CKesTaskManagerDlg() override;

  CKesTaskManagerModel& Model() { return model_; }
  QJsonObject ModelJson() const override { return model_.ToJson(); }
  void GetTargetFocus(QString& host, QString& secondPart) const { model_.GetTargetFocus(host, secondPart); }
  // Shows, restores, raises and activates the window; the model counts it.
  void SetForegroundFocus();
  void done(int result) override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Update();
  void Reselect();
  std::uint32_t CurrentPid() const;

  CKesTaskManagerModel model_;
  bool opened_ = false;
  QTableView* table_;
  QPushButton* end_;
  QPushButton* endTree_;
  QComboBox* priority_;
  QPushButton* setPriority_;
  QLabel* status_;
  QLabel* error_;
};
