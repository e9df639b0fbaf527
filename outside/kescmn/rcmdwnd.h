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

#include "outside/kescmn/agenttooldialog.h"
#include "outside/kescmn/rcmdmodel.h"

class CRCMD_Wnd : public CAgentToolDialog<CRCMD_Model> {
 public:
  CRCMD_Wnd(const QString& dataFolder, const QString& sharedDataFolder, const Kescmn::AgentToolTarget& target,
            QWidget* parent = nullptr);
  ~CRCMD_Wnd() override;

  void done(int result) override;

 protected:
  // The view is ready once it shows: only then may the agent send.
  void OnFirstShow() override {
    if (model_.Account().isEmpty()) model_.Start();
  }

 private:
  void Update();
  void Send();

  QPlainTextEdit* output_;
  QComboBox* command_;
  QPushButton* send_;
  QPushButton* break_;
  QLineEdit* password_ = nullptr;
  QPushButton* connect_ = nullptr;
  QLabel* status_;
  QLabel* error_;
};
