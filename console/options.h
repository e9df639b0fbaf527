// kesconsole's command line: the commands, their options and the help text. Parsing never touches a file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kesconsole {

enum class Command { Usage, Help, Version, Scheduled, Run, Report, Schedule, Unschedule, TasksRunDue, TasksList, Status, Control };

// Report formats: the scope action's conversion types 1 to 5, the XML export and the execution report.
enum class ReportFormat { None, Datasheet, Html, Text, Excel, Bare, Xml, Execution };
enum class Repeat { Once, Daily, Weekly };

struct CommandLine {
  Command command = Command::Help;
  std::string definition;          // FILE.ksa as given
  std::string macCredentials;      // the text after "-opt:useMacCreds:"
  std::optional<int> mode;         // 0 normal, 1 merge, 2 failed
  unsigned maxNodes = 16;
  bool maxNodesGiven = false;
  std::vector<std::string> targets;  // --on
  bool open = false;
  ReportFormat format = ReportFormat::None;
  std::string at;  // --at as given
  Repeat repeat = Repeat::Once;
  bool loop = false;
  bool watch = false;
  long pid = 0;
  int control = 0;  // 1 pause, 2 resume, 3 cancel
  std::string helpTopic;  // the command whose usage --help asks for; empty: all
};

// False with a message for the user when the line is not one kesconsole takes.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& error);

// The argument as a shell takes it back: quoted when it holds anything but plain path characters.
std::string ShellWord(const std::string& text);

// Every command's usage, and what the environment sets.
std::string HelpText();
// One command's usage; the whole help for a name that is none.
std::string CommandHelpText(const std::string& command);

}  // namespace kesconsole
