// The settings view: the grid of every universal setting with its source icon, the server information,
// the trace log, the test-server box and the report command (Ctrl+R). A thin view over SettingsViewModel;
// GUI thread only. Change notices from the client's thread arrive queued.
#pragma once

#include <QJsonObject>
#include <functional>

#include "outside/kesuiext/dialogexx.h"
#include "tester/settingsviewmodel.h"

class CPropertyGrid;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace kes::tester {

class CAppSettingTesterDlg : public CDialogExx {
 public:
  // setTestServer: the library's SetTestCentralServer.
  // onStressTest: opens the load test on the given host and port.
  CAppSettingTesterDlg(CentralView& central, std::function<void(const QString&, DWORD)> setTestServer,
                       std::function<void(QWidget*, const QString&, DWORD)> onStressTest, QWidget* parent = nullptr);

  void RefreshView();
  void AppendLogLine(const QString& text);
  void OnApplyTestServer();
  void OnReportRequest();
  void OnStressTest();
  QJsonObject ModelJson() const override;

 protected:
  void done(int result) override;

 private:
  CentralView& central_;
  std::function<void(const QString&, DWORD)> setTestServer_;
  std::function<void(QWidget*, const QString&, DWORD)> onStressTest_;
  SettingsViewModel model_;
  TraceLog log_;
  bool beep_ = false;
  int beeps_ = 0;
  QString reportFile_;
  CPropertyGrid* grid_;
  QLabel* status_;
  QLabel* source_;
  QLabel* refresh_;
  QLabel* version_;
  QLabel* servers_;
  QLabel* lastStatus_;
  QLabel* srv_;
  QPlainTextEdit* logBox_;
  QCheckBox* beepBox_;
  QPushButton* stressButton_;
  QLineEdit* hostBox_;
  QLineEdit* portBox_;
};

}  // namespace kes::tester
