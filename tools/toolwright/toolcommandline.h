// Toolwright's command line: which tool runs on which target. The first word of the lower-cased text is
// "/ipscn", "/migrate", "/rcmd [/m:]TARGET", "/fileman [/m:]TARGET", "/taskman [/m:]TARGET", or "/m:TARGET"
// or nothing (the task manager); a final "/m:TARGET" anywhere names the target. A target is split by
// parseHostTargetString. Pure; thread-safe.
#pragma once

#include <QString>

#include <cstdint>

enum class ToolKind : std::int32_t { TaskManager = 0, IpScanner = 1, RemoteCommand = 2, FileManager = 3, Migrator = 4 };

struct ToolTarget {
  ToolKind kind = ToolKind::TaskManager;
  QString host;
  QString spare;       // carried, only ever emptied
  QString secondPart;  // what the target gives after the host: the remote command's or file manager's part
  std::int32_t port = -1;
};

// Fills the target (a null text leaves the defaults). False, with a one-line reason, for a target that
// is not one, a first word that is no switch, or "/rcmd" without target; the target is then reset.
bool ParseToolCommandLine(const QString& text, ToolTarget& target, QString* error = nullptr);

// What the tools get: the host alone when the port is 0 or less, else "host:port".
QString ToolTargetText(const ToolTarget& target);
// The tool's name as the messages and the README give it.
QString ToolKindName(ToolKind kind);
