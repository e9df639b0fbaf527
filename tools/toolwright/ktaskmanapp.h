// Toolwright's application: one administrator tool per process. The start-up hands the command line to
// a running instance of the same tool and target over DDE and ends when one takes it; otherwise it
// starts the central services (the start-up prompt answers their database questions), registers as an
// instance and runs the tool until its dialog closes. Exit codes: 0 the tool ran or another process
// took the request, 1 the start-up ended it, 2 a malformed command line, 50 a tool this build lacks.
// Main thread only; the DDE handlers run from its event loop while the tool runs.
#pragma once

#include <QString>

#include <memory>

#include "core/retcode.h"
#include "outside/kescmn/ddesupport.h"
#include "tools/toolwright/startupprompt.h"
#include "tools/toolwright/toolcommandline.h"
#include "tools/toolwright/toolregistry.h"

class IKesCentral;
class ScopewrightLibrary;
namespace Services::KCoS {
class CProxyClient;
}

class CKTaskManApp : public CDDESupport {
 public:
  static constexpr const char* kDdeService = "kestrava.tools.v8";
  static constexpr const char* kDdeTopic = "toolsControl";
  static constexpr int kDdeItem = 104;
  static constexpr int kDdeTimeoutMs = 750;
  static constexpr int kRaisedNice = -5;

  enum ExitCode : int { kExitDone = 0, kExitStartup = 1, kExitCommandLine = 2, kExitNoTool = 50 };

  // The central services start through the initializer (default: the global start-up of the services).
  explicit CKTaskManApp(Toolwright::Initializer initialize = {});
  ~CKTaskManApp() override;

  // The start-up sequence and the tool; the exit code. Needs the QApplication.
  int InitInstance(const QString& commandLine);
  // Tears the central services and the client down.
  void ExitInstance();
  // 1 to go on with the tool, 0 to stop.
  int StartCentralServices();

  const ToolTarget& Target() const { return target_; }
  bool UsesTemporaryDatabase() const { return temporaryDatabase_; }
  IKesCentral* Central() const;
  Toolwright::IRunningTool* RunningTool() const { return tool_.get(); }

  // "1" when the command line names this process's tool, host and second part, else empty.
  QString OnToolsControlRequest(const QString& text);
  // Item 104: 1 when the command line names the running tool on its current target (it is brought to
  // the front), else 0.
  int OnToolsControlPoke(int item, const QString& text);

 protected:
  QString OnDdeRequest(const QString& topic, const QString& item, const QString& text) override;
  int OnDdePoke(const QString& topic, const QString& item, const QString& text) override;

 private:
  bool HandedToRunningInstance(const QString& commandLine);
  void GetToolTargetFocus(QString& host, QString& secondPart);
  void BringToolToFront();

  Toolwright::Initializer initialize_;
  ToolTarget target_;
  bool temporaryDatabase_ = false;
  int startRuns_ = 0;
  std::unique_ptr<ScopewrightLibrary> library_;
  std::unique_ptr<Services::KCoS::CProxyClient> proxy_;
  std::unique_ptr<Toolwright::IRunningTool> tool_;
};
