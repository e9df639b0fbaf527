// kesconsole's commands, each answering the process's exit code.
#pragma once

#include "console/host.h"
#include "console/options.h"
#include "scopeaction/engine/livestatus.h"

namespace kesconsole {

// run, and the line of a scheduled task.
int RunScopeAction(const CommandLine& line, Host& host);
// Whether the run left nodes it recorded as aborted (on a cancel, or at the hang limit) still running
// their requests, which the library's shutdown would wait for.
bool RunLeftNodesRunning();
// How many SIGINTs and SIGTERMs had come when the cancel began: each one after it hurries the end.
int RunStopsAtCancel();
int WriteReport(const CommandLine& line);
int Schedule(const CommandLine& line);
int Unschedule(const CommandLine& line);
int RunDueTasks(const CommandLine& line);
// kesconsole tasks list: this computer's scheduled tasks, one line each.
int ListTasks();
int ShowStatus(const CommandLine& line);
int SendControl(const CommandLine& line);

// Control characters of a text shown on the terminal, as escapes: a file or task name cannot rewrite
// the screen.
std::string Printable(const QString& text);

// A report format in words: "text", "Excel"...
const char* FormatName(SAO_CONVERTYPE type);

// A run's state as the progress line and status show it.
const char* StateWords(LIVE_STATUS_IMPL::OSAO_Event::SAO_STATE state);

}  // namespace kesconsole
