// KesUIExt's dialog base: every dialog of the programs is one, named by its object name, so the UI
// script finds it and the screenshot hook saves it after its first paint. A dialog shows a model; what
// the model holds (for scripts and tests) comes from ModelJson. GUI thread only.
#pragma once

#include <QDialog>
#include <QJsonObject>

class CDialogExx : public QDialog {
 public:
  explicit CDialogExx(const QString& name, QWidget* parent = nullptr);

  // The model as the UI script dumps and waits on it.
  virtual QJsonObject ModelJson() const { return {}; }

 protected:
  bool event(QEvent* e) override;

 private:
  bool painted_ = false;
};
