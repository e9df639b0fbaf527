// kesconsole's commands, each answering the process's exit code.
#pragma once

#include "console/host.h"
#include "console/options.h"

namespace kesconsole {

// run, and the line of a scheduled task.
int RunScopeAction(const CommandLine& line, Host& host);
// Whether the run was cancelled with nodes still running, which the library's shutdown waits for.
bool RunLeftNodesRunning();
int WriteReport(const CommandLine& line);
int Schedule(const CommandLine& line);
int Unschedule(const CommandLine& line);
int RunDueTasks(const CommandLine& line);
int ShowStatus(const CommandLine& line);
int SendControl(const CommandLine& line);

}  // namespace kesconsole
