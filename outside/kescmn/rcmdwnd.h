// The remote command tool's window over its model: the console's text ("output"), the command line
// ("command", an editable list of the target's history) with "send" and "break" (also Ctrl+C), the
// password row ("password", "connect") when an account is given, the "status" and "error" lines and
// "close". Without an account the console starts when the window first shows. Object name "CRCMD_Wnd".
// GUI thread only.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "outside/kescmn/rcmdmodel.h"
#include "outside/kesuiext/dialogexx.h"

class CRCMD_Wnd : public CDialogExx {
 public:
  CRCMD_Wnd(const QString& dataFolder, const QString& sharedDataFolder, const Kescmn::AgentToolTarget& target,
            QWidget* parent = nullptr);
  ~CRCMD_Wnd() override;

  CRCMD_Model& Model() { return model_; }
  QJsonObject ModelJson() const override { return model_.ToJson(); }
  void GetTargetFocus(QString& host, QString& secondPart) const { model_.GetTargetFocus(host, secondPart); }
  void SetForegroundFocus();
  void done(int result) override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Update();
  void Send();

  CRCMD_Model model_;
  bool opened_ = false;
  QPlainTextEdit* output_;
  QComboBox* command_;
  QPushButton* send_;
  QPushButton* break_;
  QLineEdit* password_ = nullptr;
  QPushButton* connect_ = nullptr;
  QLabel* status_;
  QLabel* error_;
};
