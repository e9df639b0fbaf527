// kestarms: the remote-control server the agent starts in a user session.
//   kestarms -ComChannel:N [-Port:P] [-RARRestarted | -RARRespawned] [other arguments]
// Serves KESTRAVA_COMPUTERNAME of KESTRAVA_ROOT on the agent's channel N as the token its row in that
// computer's process table names, until the agent closes the channel, a served client sends 156, or
// SIGTERM ends it. Every start is journalled (facility "kestarms", op "Start", one argument per word as
// it arrived), so a test sees a restart's switch and that its words came as a list; a start without a
// channel has nothing to serve and ends there. The Win32 code goes to the starter through the exit-code
// channel.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/helpers/programsignals.h"
#include "collectors/launch.h"
#include "outside/kestarms/rmsserver.h"
#include "platform/machine/journal.h"
#include "platform/machine/machine.h"
#include "platform/startup/startcheck.h"
#include "platform/text/utf.h"

namespace {

constexpr DWORD kBadArguments = 87;
constexpr char kUsage[] =
    "usage: kestarms -ComChannel:N [-Port:P] [-RARRestarted | -RARRespawned]\n"
    "The remote-control server: serves the computer KESTRAVA_COMPUTERNAME of KESTRAVA_ROOT on the agent's\n"
    "channel N (250 plus the session id; from session 250 on, 1001 + 4 x (session - 250)) until the agent\n"
    "or a client closes it, or SIGTERM. The agent starts it; it ends with a Win32 code (87 for a bad command\n"
    "line), or 78 for an environment it cannot use (KESTRAVA_ROOT, KESTRAVA_COMPUTERNAME or KESTRAVA_NOW\n"
    "naming what is not there).\n";

void JournalStart(const kes::machine::Machine& computer, const std::vector<std::string>& arguments) {
  std::vector<std::u16string> names;
  names.reserve(arguments.size());
  std::vector<kes::machine::Arg> args;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    names.push_back(kes::text::toUtf16(std::to_string(i + 1)));
    args.push_back({names.back(), kes::text::toUtf16(arguments[i])});
  }
  computer.journal().record("kestarms", "Start", args, ERROR_SUCCESS);
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t controls = kes::agent::helpers::BlockControlSignals();

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  for (const std::string& arg : arguments)
    if (arg == "--help" || arg == "-h" || arg == "/?" || arg == "/help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  // Nothing to serve and nothing asked: someone started it by hand to see what it is.
  if (arguments.empty()) {
    std::fprintf(stderr, "kestarms: a command line without -ComChannel:N\n%s", kUsage);
    return kes::collectors::ReportExitCode(kBadArguments);
  }
  kes::kestarms::ServerArguments parsed;
  if (!kes::kestarms::ReadServerArguments(arguments, parsed)) {
    std::fprintf(stderr, "kestarms: a malformed command line\n%s", kUsage);
    return kes::collectors::ReportExitCode(kBadArguments);
  }
  const kes::startup::Setting testMode{"KESTRAVA_KESTARMS_TEST", [](const std::string& text, std::string& why) {
                                         return kes::kestarms::ReadTestMode(text, &why).has_value();
                                       }};
  if (kes::startup::environmentRefused("kestarms", kes::startup::Acts::kAsServedComputer, {}, {testMode}))
    return kes::collectors::ReportExitCode(kes::startup::kExitEnvironment);
  kes::machine::Machine computer;
  if (const DWORD error = kes::machine::Machine::open({}, computer)) return kes::collectors::ReportExitCode(error);
  if (const DWORD error = kes::collectors::AdoptRegisteredToken(computer); error && error != ERROR_NOT_FOUND)
    return kes::collectors::ReportExitCode(error);
  JournalStart(computer, arguments);
  if (!parsed.hasChannel) return kes::collectors::ReportExitCode(ERROR_SUCCESS);

  std::atomic<bool> stop{false};
  DWORD code = 0;
  {
    const kes::agent::helpers::StopOnSignals signals(controls, stop);
    const char* test = std::getenv(testMode.variable);
    code = kes::kestarms::RunRemoteControlServer(
        computer, parsed.channel, kes::kestarms::ReadTestMode(test ? test : "").value_or(kes::kestarms::TestMode{}), stop);
    if (code == ERROR_FILE_NOT_FOUND)
      std::fprintf(stderr,
                   "kestarms: no agent of %s holds channel %u: the agent starts kestarms itself, on its channel, when "
                   "it authorises a remote-control request\n",
                   kes::text::toUtf8(computer.name()).c_str(), static_cast<unsigned>(parsed.channel));
  }
  std::fflush(nullptr);
  return kes::collectors::ReportExitCode(code);
}
