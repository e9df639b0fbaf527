// kesconsole: the command-line host that loads Scopewright and runs, schedules, reports and watches scope
// actions from ".ksa" files.
#include <cstdio>
#include <string>
#include <vector>

#include "console/commands.h"

int main(int argc, char** argv) {
  using namespace kesconsole;
  const std::vector<std::string> args(argv + 1, argv + argc);
  CommandLine line;
  std::string error;
  if (!ParseCommandLine(args, line, error)) {
    std::fprintf(stderr, "kesconsole: %s\nTry \"kesconsole --help\".\n", error.c_str());
    return kExitUsage;
  }
  switch (line.command) {
    case Command::Usage:
      std::fputs(HelpText().c_str(), stderr);
      return kExitUsage;
    case Command::Help:
      std::fputs((line.helpTopic.empty() ? HelpText() : CommandHelpText(line.helpTopic)).c_str(), stdout);
      return kExitDone;
    case Command::Version:
      std::printf("kesconsole %s (Kestrava)\n", KES_VERSION);
      return kExitDone;
    default:
      break;
  }
  Host host;
  if (!host.Start(error)) {
    std::fprintf(stderr, "kesconsole: %s\n", error.c_str());
    return kExitEnvironment;
  }
  switch (line.command) {
    case Command::Scheduled:
    case Command::Run: {
      const int code = RunScopeAction(line, host);
      if (RunLeftNodesRunning()) host.Stop(RunStopsAtCancel());
      return code;
    }
    case Command::Report: return WriteReport(line);
    case Command::Schedule: return Schedule(line);
    case Command::Unschedule: return Unschedule(line);
    case Command::TasksRunDue: return RunDueTasks(line);
    case Command::TasksList: return ListTasks();
    case Command::Status: return ShowStatus(line);
    case Command::Control: return SendControl(line);
    default: return kExitUsage;
  }
}
