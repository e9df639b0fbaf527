// The load test's dialog: server, port and TTL boxes, the four request types (type 0 always), the load
// slider (1-64), Start/Stop and the counters with a once-a-second rate. Results come from the pool
// threads queued to the GUI thread. Closing the dialog stops a running test as Stop does.
#pragma once

#include <QPointer>

#include "outside/kesuiext/dialogexx.h"
#include "tester/loadtest.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSlider;

namespace kes::tester {

class CLoadTestDlg : public CDialogExx {
 public:
  CLoadTestDlg(const QString& host, DWORD port, TestRequestSender& sender, QWidget* parent = nullptr);
  ~CLoadTestDlg() override;

  void OnStartStop();
  void OnRequestResult(DWORD result, KCS_LOADTEST_TYPE type);
  void OnTimer();
  QJsonObject ModelJson() const override;

 protected:
  void done(int result) override;

 private:
  void ShowCounters();

  LoadTestEngine engine_;
  LoadTestCounters counters_;
  bool running_ = false;
  QLineEdit* hostBox_;
  QLineEdit* portBox_;
  QLineEdit* ttlBox_;
  QCheckBox* types_[4];
  QSlider* slider_;
  QLabel* sliderLabel_;
  QPushButton* startStop_;
  QLabel* pending_;
  QLabel* processed_;
  QLabel* failed_;
  QLabel* errorCode_;
  QLabel* errorText_;
  QProgressBar* progress_;
  QLabel* rate_;
};

}  // namespace kes::tester
