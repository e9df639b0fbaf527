// The tools this build of Toolwright carries, one block each.
#include <QDir>

#include "outside/kescmn/filetransferdlg.h"
#include "outside/kescmn/ipscannerdlg.h"
#include "outside/kescmn/rcmdwnd.h"
#include "outside/kescmn/taskmanagerdlg.h"
#include "scopeaction/model/centralclient.h"
#include "tools/migrator/migratordialog.h"
#include "tools/migrator/schedulequestion.h"
#include "tools/toolwright/preferences.h"
#include "tools/toolwright/toolregistry.h"

namespace Toolwright {
namespace {

class IpScannerTool final : public IRunningTool {
 public:
  void Run() override { dialog_.exec(); }
  void GetTargetFocus(QString& host, QString& secondPart) override { dialog_.Model().GetTargetFocus(host, secondPart); }
  void SetForegroundFocus() override { dialog_.SetForegroundFocus(); }

 private:
  CIPScannerDlg dialog_{IPS_INI{}};
};

// The migrator: its dialog is not the main window and has no target.
class MigratorTool final : public IRunningTool {
 public:
  explicit MigratorTool(const ToolLaunch& launch) : dialog_(Context(launch)) {}
  void Run() override { dialog_.exec(); }
  void GetTargetFocus(QString& host, QString& secondPart) override {
    host.clear();
    secondPart.clear();
  }
  void SetForegroundFocus() override {
    dialog_.show();
    dialog_.raise();
    dialog_.activateWindow();
  }
  bool IsMainWindow() const override { return false; }

 private:
  static KES_MIGRATOR::MigrationContext Context(const ToolLaunch& launch) {
    KES_MIGRATOR::MigrationContext context;
    context.central = launch.central ? std::shared_ptr<IKesCentral>(launch.central, [](IKesCentral*) {})
                                     : SAO_GetCentralClient();
    context.askSchedule = KES_MIGRATOR::AskScheduleQuestion;
    return context;
  }
  KES_MIGRATOR::CKesLegacyMigrator dialog_;
};

// The agent tools: where they work, from the command line's target and the options' agent port.
Kescmn::AgentToolTarget AgentTarget(const ToolLaunch& launch) {
  Kescmn::AgentToolTarget target;
  target.host = launch.target.host;
  target.port = launch.target.port;
  target.secondPart = launch.target.secondPart;
  target.agentPort = ReadPreferences().communicationPort;
  return target;
}

class TaskManagerTool final : public IRunningTool {
 public:
  explicit TaskManagerTool(const ToolLaunch& launch) : dialog_(AgentTarget(launch), launch.slowConnection != 0) {}
  void Run() override { dialog_.exec(); }
  void GetTargetFocus(QString& host, QString& secondPart) override { dialog_.GetTargetFocus(host, secondPart); }
  void SetForegroundFocus() override { dialog_.SetForegroundFocus(); }

 private:
  CKesTaskManagerDlg dialog_;
};

class FileManagerTool final : public IRunningTool {
 public:
  explicit FileManagerTool(const ToolLaunch& launch) : dialog_(AgentTarget(launch), QDir::homePath()) {}
  void Run() override { dialog_.exec(); }
  void GetTargetFocus(QString& host, QString& secondPart) override { dialog_.GetTargetFocus(host, secondPart); }
  void SetForegroundFocus() override { dialog_.SetForegroundFocus(); }

 private:
  FileTransfer::CFileTransferDlg dialog_;
};

class RemoteCommandTool final : public IRunningTool {
 public:
  explicit RemoteCommandTool(const ToolLaunch& launch)
      : window_(launch.dataFolder, launch.sharedDataFolder, AgentTarget(launch)) {}
  void Run() override { window_.exec(); }
  void GetTargetFocus(QString& host, QString& secondPart) override { window_.GetTargetFocus(host, secondPart); }
  void SetForegroundFocus() override { window_.SetForegroundFocus(); }

 private:
  CRCMD_Wnd window_;
};

}  // namespace

void RegisterBuiltInTools() {
  RegisterTool(ToolKind::RemoteCommand, [](const ToolLaunch& launch) { return std::make_unique<RemoteCommandTool>(launch); });
  RegisterTool(ToolKind::FileManager, [](const ToolLaunch& launch) { return std::make_unique<FileManagerTool>(launch); });
  RegisterTool(ToolKind::TaskManager, [](const ToolLaunch& launch) { return std::make_unique<TaskManagerTool>(launch); });
  RegisterTool(ToolKind::IpScanner, [](const ToolLaunch&) { return std::make_unique<IpScannerTool>(); });
  RegisterTool(ToolKind::Migrator, [](const ToolLaunch& launch) { return std::make_unique<MigratorTool>(launch); });
}

}  // namespace Toolwright
