// The tools Toolwright runs, registered by kind: the program registers every tool it carries at start
// (RegisterBuiltInTools), and a kind without a tool ends the program before any start-up step. A
// running tool is its dialog and model; the DDE check asks it for its target and brings it forward.
// Registration happens on the main thread before the tool runs.
#pragma once

#include <QString>

#include <functional>
#include <memory>

#include "tools/toolwright/toolcommandline.h"

class IKesCentral;

namespace Toolwright {

class IRunningTool {
 public:
  virtual ~IRunningTool() = default;
  // Shows the dialog modally; returns when it closes.
  virtual void Run() = 0;
  // The host and second part the tool works on now (both empty for tools without a target).
  virtual void GetTargetFocus(QString& host, QString& secondPart) = 0;
  // Shows, restores and raises the dialog.
  virtual void SetForegroundFocus() = 0;
  // Whether the dialog is the application's main window (every tool but the migrator).
  virtual bool IsMainWindow() const { return true; }
};

// What a tool is started with.
struct ToolLaunch {
  ToolTarget target;
  QString targetText;      // host, or "host:port"
  int slowConnection = 0;  // "KesOptSlowCon"
  QString dataFolder;      // the central client's data and shared data folders
  QString sharedDataFolder;
  IKesCentral* central = nullptr;
};

using ToolFactory = std::function<std::unique_ptr<IRunningTool>(const ToolLaunch&)>;

// Replaces the kind's factory; an empty one removes it.
void RegisterTool(ToolKind kind, ToolFactory factory);
bool HasTool(ToolKind kind);
// The kind's tool, or null without one.
std::unique_ptr<IRunningTool> CreateTool(const ToolLaunch& launch);

// Registers every tool the program carries (toolwright's registertools.cpp).
void RegisterBuiltInTools();

}  // namespace Toolwright
