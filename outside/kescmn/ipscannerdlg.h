// The IP scanner tool's dialog over its model: the range fields ("first", "last"), "Scan" and "Stop",
// the computers found ("results": address, computer, agent) and a status line ("status"). Object name
// "CIPScannerDlg". GUI thread only.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "outside/kescmn/ipscannermodel.h"
#include "outside/kesuiext/dialogexx.h"

class CIPScannerDlg : public CDialogExx {
 public:
  explicit CIPScannerDlg(const IPS_INI& ini, QWidget* parent = nullptr);
  ~CIPScannerDlg() override;

  CIPScannerModel& Model() { return model_; }
  QJsonObject ModelJson() const override { return model_.ToJson(); }
  // The dialog comes to the front and its model counts it.
  void SetForegroundFocus();

 private:
  void Refresh();

  CIPScannerModel model_;
  QLineEdit* first_;
  QLineEdit* last_;
  QPushButton* scan_;
  QPushButton* stop_;
  QTreeWidget* results_;
  QLabel* status_;
};
