// The tools this build of Toolwright carries, one block each.
#include "outside/kescmn/ipscannerdlg.h"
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

}  // namespace

void RegisterBuiltInTools() {
  RegisterTool(ToolKind::IpScanner, [](const ToolLaunch&) { return std::make_unique<IpScannerTool>(); });
}

}  // namespace Toolwright
