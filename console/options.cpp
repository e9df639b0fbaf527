#include "console/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <set>

namespace kesconsole {

namespace {

constexpr std::string_view kScheduledOption = "-opt:scheduled";
constexpr std::string_view kMacCredsOption = "-opt:useMacCreds:";

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}
bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

bool EndsNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && EqualNoCase(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

std::string ShellWord(const std::string& text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_-./:,+=@%").find(c) != std::string_view::npos;
  });
  if (plain) return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

namespace {

template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Walks the options after a command's positional arguments.
class Options {
 public:
  Options(const std::vector<std::string>& args, std::size_t first, std::string& error)
      : args_(args), next_(first), error_(error) {}

  bool Done() const { return next_ >= args_.size(); }
  const std::string& Take() { return args_[next_++]; }
  bool IsOption() const { return !Done() && args_[next_].starts_with("--"); }
  // False with a message when the option came before: which of two values was meant cannot be told.
  bool Once(const std::string& option) {
    return seen_.insert(option).second || Fail(option + " is given twice: give it once");
  }
  // The option's value: the next argument, which must not be another option.
  bool Value(const std::string& option, std::string& value) {
    if (Done() || args_[next_].starts_with("--")) return Fail(option + " needs a value");
    value = Take();
    return true;
  }
  bool Fail(const std::string& message) {
    error_ = message;
    return false;
  }

 private:
  const std::vector<std::string>& args_;
  std::size_t next_;
  std::string& error_;
  std::set<std::string> seen_;
};

bool ParseMode(Options& options, std::optional<int>& mode) {
  static const std::map<std::string, int> kModes = {{"normal", 0}, {"merge", 1}, {"failed", 2}};
  std::string value;
  if (!options.Value("--mode", value)) return false;
  const auto found = kModes.find(value);
  if (found == kModes.end()) return options.Fail("unknown mode \"" + value + "\" (normal, merge or failed)");
  mode = found->second;
  return true;
}

bool ParseFormat(Options& options, ReportFormat& format, bool reportOnly) {
  static const std::map<std::string, ReportFormat> kFormats = {
      {"datasheet", ReportFormat::Datasheet}, {"html", ReportFormat::Html}, {"excel", ReportFormat::Excel},
      {"text", ReportFormat::Text},           {"bare", ReportFormat::Bare}, {"xml", ReportFormat::Xml},
      {"execution", ReportFormat::Execution}};
  std::string value;
  if (!options.Value("--format", value)) return false;
  const auto found = kFormats.find(value);
  const bool scheduleFormat = found != kFormats.end() && found->second != ReportFormat::Xml &&
                              found->second != ReportFormat::Execution;
  if (found == kFormats.end() || (!reportOnly && !scheduleFormat))
    return options.Fail("unknown format \"" + value + "\" (" +
                        (reportOnly ? "datasheet, html, excel, text, bare, xml or execution" : "datasheet, html, excel, text or bare") +
                        ")");
  format = found->second;
  return true;
}

bool ParseRun(Options& options, CommandLine& out) {
  while (!options.Done()) {
    const std::string option = options.Take();
    if (option != "--on" && !options.Once(option)) return false;
    if (option == "--mode") {
      if (!ParseMode(options, out.mode)) return false;
    } else if (option == "--max-nodes") {
      std::string value;
      if (!options.Value(option, value)) return false;
      if (!ParseNumber(value, out.maxNodes) || out.maxNodes == 0)
        return options.Fail("--max-nodes needs a number of 1 or more");
      out.maxNodesGiven = true;
    } else if (option == "--on") {
      while (!options.Done() && !options.IsOption()) out.targets.push_back(options.Take());
      if (out.targets.empty()) return options.Fail("--on needs at least one target");
    } else if (option == "--open") {
      out.open = true;
    } else {
      return options.Fail("unknown option \"" + option + "\" for run");
    }
  }
  if (!out.targets.empty() && out.mode.value_or(1) != 1)
    return options.Fail("--on runs the named targets merged into the last record; --mode does not apply");
  return true;
}

bool ParseSchedule(Options& options, CommandLine& out) {
  while (!options.Done()) {
    const std::string option = options.Take();
    if (option == "--at") {
      if (!options.Once(option)) return false;
      if (!options.Value(option, out.at)) return false;
    } else if (option == "--daily" || option == "--weekly") {
      if (out.repeat != Repeat::Once) return options.Fail("give one of --daily and --weekly");
      out.repeat = option == "--daily" ? Repeat::Daily : Repeat::Weekly;
    } else if (option == "--format") {
      if (!options.Once(option) || !ParseFormat(options, out.format, false)) return false;
    } else if (option == "--mode") {
      if (!options.Once(option) || !ParseMode(options, out.mode)) return false;
    } else {
      return options.Fail("unknown option \"" + option + "\" for schedule");
    }
  }
  if (out.at.empty()) return options.Fail("schedule needs --at TIME");
  return true;
}

// A command whose only option is one flag.
bool ParseFlag(const std::vector<std::string>& args, std::size_t first, const char* flag, const char* command,
               bool& out, std::string& error) {
  for (std::size_t i = first; i < args.size(); ++i) {
    if (args[i] != flag) {
      error = "unknown option \"" + args[i] + "\" for " + command;
      return false;
    }
    out = true;
  }
  return true;
}

// The line a scheduled task starts: the definition path, which may hold blanks, before "-opt:scheduled".
bool ParseScheduled(const std::vector<std::string>& args, CommandLine& out, std::string& error) {
  std::size_t at = 0;
  while (at < args.size() && !EqualNoCase(args[at], kScheduledOption)) ++at;
  for (std::size_t i = 0; i < at; ++i) out.definition += (i ? " " : "") + args[i];
  if (out.definition.empty()) {
    error = "-opt:scheduled needs the definition file before it";
    return false;
  }
  for (std::size_t i = at + 1; i < args.size(); ++i) {
    if (StartsNoCase(args[i], kMacCredsOption) && out.macCredentials.empty()) {
      out.macCredentials = args[i].substr(kMacCredsOption.size());
      // The password part "/[...]" may hold blanks and so span arguments.
      while (!out.macCredentials.ends_with("]") && i + 1 < args.size()) out.macCredentials += " " + args[++i];
    } else {
      error = "unknown option \"" + args[i] + "\" after -opt:scheduled";
      return false;
    }
  }
  out.command = Command::Scheduled;
  return true;
}

struct Usage {
  const char* command;
  const char* text;
};

// One entry per command, in the order of the full help.
constexpr Usage kUsages[] = {
    {"run", R"(  kesconsole run FILE.ksa [--mode normal|merge|failed] [--max-nodes N] [--on NAME...] [--open]
      Runs the scope action (at most 16 nodes at a time unless --max-nodes says otherwise), shows its
      progress, saves its history in FILE.ksa and prints the paths of its console log and report.
      --on runs only the named members of the scope (bind strings or names) and merges them into the
      last record: their rows and errors are replaced, every other node's kept. A name the scope does not
      hold, or that more than one member has, is refused before anything is touched. --mode failed needs
      a recorded run. --open opens the report.
      Exit code 0 when every node ended well, 1 when any failed, the run did not complete or its report
      or post-execution command failed, 2 for a command line kesconsole does not take, 78 for an
      environment it cannot use (kesconsole --help).
)"},
    {"report", R"(  kesconsole report FILE.ksa --format datasheet|html|excel|text|bare|xml|execution
      Writes the last run's report in the format and prints its path.
)"},
    {"schedule", R"(  kesconsole schedule FILE.ksa --at TIME [--daily|--weekly] [--format F] [--mode M]
      Schedules the scope action in this computer's Task Scheduler; TIME is "HH:MM" (today) or
      "YYYY-MM-DD HH:MM", and a one-time TIME must lie ahead. F is datasheet, html, excel, text or bare;
      without it the runs write the report the definition's output names, if any (it says which).
)"},
    {"unschedule", R"(  kesconsole unschedule FILE.ksa
      Deletes the scope action's scheduled task.
)"},
    {"tasks", R"(  kesconsole tasks list
      Lists this computer's scheduled tasks: each one's next and last run, its exit code, its command.
  kesconsole tasks run-due [--loop]
      Starts every enabled task whose time has come as a process of its own (a missed time runs once),
      and says how each ended, with the reason for an exit code 1 and the report it wrote;
      --loop sleeps until the next one, saying what it waits for, and stops on SIGTERM or Ctrl+C.
)"},
    {"status", R"(  kesconsole status [--watch]
      Lists the scope actions running on this computer; --watch follows them until Ctrl+C.
)"},
    {"control", R"(  kesconsole control PID pause|resume|cancel
      Asks the scope-action run of process PID, as status lists it, to pause, resume or cancel.
)"},
};

constexpr char kScheduledUsage[] = R"(  kesconsole FILE.ksa -opt:scheduled [-opt:useMacCreds:ACCOUNT/[PASSWORD]]
      The line a scheduled task starts: mode, format and post-execution command come from the schedule.
      -opt:useMacCreds is accepted and ignored: the task already runs as its run-as account here.
  kesconsole --version | --help | COMMAND --help
)";

constexpr char kHelpTail[] = R"(
FILE.ksa is a path of this computer: "C:\Definitions\Audit.ksa", or a path of this host on its drive.
Exit code 0 for a completed run or a command that did its work; 1 for a failed or cancelled run or a
failed command; 2 for a command line kesconsole does not take; 78 for an environment it cannot use (one of
the variables below naming what is not there, or a value it does not take).
KESTRAVA_ROOT is the network root (default $XDG_DATA_HOME/kestrava, made on first use), KESTRAVA_COMPUTERNAME
this computer (default the host name), KESTRAVA_USER its acting account (default the Linux user, the only
one made on first use), KESTRAVA_KESBASE_LINK how computers are reached (auto, direct or agent), and
KESTRAVA_NOW="YYYY-MM-DD HH:MM[:SS]" starts this process's clock at that local time (" frozen" after it: held
there).
)";

const Usage* FindUsage(std::string_view command) {
  for (const Usage& usage : kUsages)
    if (command == usage.command) return &usage;
  return nullptr;
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& error) {
  out = CommandLine();
  error.clear();
  if (args.empty()) {
    out.command = Command::Usage;
    return true;
  }
  const auto isHelp = [](const std::string& a) { return a == "--help" || a == "-h"; };
  if (isHelp(args[0]) || args[0] == "help") {
    out.command = Command::Help;
    if (args.size() == 2 && args[0] == "help" && FindUsage(args[1])) {
      out.helpTopic = args[1];
      return true;
    }
    return args.size() <= 1 || (error = args[0] + " takes no arguments but a command's name", false);
  }
  if (FindUsage(args[0]) && std::any_of(args.begin() + 1, args.end(), isHelp)) {
    out.command = Command::Help;
    out.helpTopic = args[0];
    return true;
  }
  if (args[0] == "--version" || args[0] == "-v") {
    out.command = Command::Version;
    return args.size() == 1 || (error = "--version takes no arguments", false);
  }
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return EqualNoCase(a, kScheduledOption); }))
    return ParseScheduled(args, out, error);

  const std::string& command = args[0];
  const auto definitionAt = [&](std::size_t index) {
    if (index >= args.size() || args[index].starts_with("--")) {
      error = command + " needs a definition file (FILE.ksa)";
      return false;
    }
    out.definition = args[index];
    return true;
  };
  if (command == "run") {
    out.command = Command::Run;
    if (!definitionAt(1)) return false;
    Options options(args, 2, error);
    return ParseRun(options, out);
  }
  if (command == "report") {
    out.command = Command::Report;
    if (!definitionAt(1)) return false;
    Options options(args, 2, error);
    while (!options.Done()) {
      const std::string option = options.Take();
      if (option != "--format") return options.Fail("unknown option \"" + option + "\" for report");
      if (!options.Once(option) || !ParseFormat(options, out.format, true)) return false;
    }
    return out.format != ReportFormat::None || options.Fail("report needs --format");
  }
  if (command == "schedule") {
    out.command = Command::Schedule;
    if (!definitionAt(1)) return false;
    Options options(args, 2, error);
    return ParseSchedule(options, out);
  }
  if (command == "unschedule") {
    out.command = Command::Unschedule;
    if (!definitionAt(1)) return false;
    return args.size() == 2 || (error = "unknown option \"" + args[2] + "\" for unschedule", false);
  }
  if (command == "tasks") {
    out.command = Command::TasksRunDue;
    if (args.size() == 2 && args[1] == "list") {
      out.command = Command::TasksList;
      return true;
    }
    if (args.size() < 2 || args[1] != "run-due") {
      error = args.size() > 2 && args[1] == "list" ? "unknown option \"" + args[2] + "\" for tasks list"
                                                   : "tasks takes one action: list or run-due";
      return false;
    }
    return ParseFlag(args, 2, "--loop", "tasks run-due", out.loop, error);
  }
  if (command == "status") {
    out.command = Command::Status;
    return ParseFlag(args, 1, "--watch", "status", out.watch, error);
  }
  if (command == "control") {
    out.command = Command::Control;
    static const std::map<std::string, int> kControls = {{"pause", 1}, {"resume", 2}, {"cancel", 3}};
    if (args.size() != 3 || !ParseNumber(args[1], out.pid) || out.pid <= 0 || !kControls.contains(args[2])) {
      error = "control needs a process id and one of pause, resume and cancel";
      return false;
    }
    out.control = kControls.at(args[2]);
    return true;
  }
  error = "unknown command \"" + command + "\"";
  if (EndsNoCase(command, ".ksa")) error += "; did you mean: kesconsole run " + ShellWord(command);
  return false;
}

std::string HelpText() {
  std::string text = "usage:\n";
  for (const Usage& usage : kUsages) text += usage.text;
  return text + kScheduledUsage + kHelpTail;
}

std::string CommandHelpText(const std::string& command) {
  const Usage* usage = FindUsage(command);
  return usage ? std::string("usage:\n") + usage->text : HelpText();
}

}  // namespace kesconsole
