// kessrvui: the per-session helper the agent starts in a user session.
//   kessrvui -ComChannel:N [-Port:P] [-NetworkLogon]
// Serves KESTRAVA_COMPUTERNAME of KESTRAVA_ROOT as the token its row in that computer's process table
// names (as that account's network logon with -NetworkLogon), on the agent's channel N, until the agent closes it or SIGTERM ends it (the helper then sends
// the close frame). Its Win32 code goes to the starter through the exit-code channel.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/helpers/programsignals.h"
#include "collectors/launch.h"
#include "outside/kessrvui/consolehelper.h"
#include "outside/kessrvui/helperprogram.h"
#include "outside/kessrvui/pastsession.h"
#include "outside/kessrvui/sessionactions.h"
#include "platform/accounts/logonbrake.h"
#include "platform/machine/machine.h"
#include "platform/startup/startcheck.h"
#include "platform/sync/heap.h"
#include "platform/text/utf.h"

namespace {

constexpr DWORD kBadArguments = 87;
constexpr char kUsage[] =
    "usage: kessrvui -ComChannel:N [-Port:P]\n"
    "The agent's per-session helper: serves the computer KESTRAVA_COMPUTERNAME of KESTRAVA_ROOT on the agent's\n"
    "channel N (the session id, or 500 plus it under a token; from session 250 on, 1000 + 4 x (session - 250),\n"
    "plus 2 under a token) until the agent closes it or SIGTERM. The agent starts it; it ends with a Win32\n"
    "code (87 for a bad command line), or 78 for an environment it cannot use (KESTRAVA_ROOT,\n"
    "KESTRAVA_COMPUTERNAME or KESTRAVA_NOW naming what is not there).\n";

bool ReadChannel(int argc, char** argv, std::uint32_t& channel) {
  static constexpr char kSwitch[] = "-comchannel:";
  for (int i = 1; i < argc; ++i) {
    const std::size_t n = std::strlen(kSwitch);
    if (::strncasecmp(argv[i], kSwitch, n) != 0) continue;
    const char* digits = argv[i] + n;
    if (!*digits) return false;
    std::uint64_t value = 0;
    for (const char* c = digits; *c; ++c) {
      if (*c < '0' || *c > '9' || value > 0xFFFFFFFFull) return false;
      value = value * 10 + static_cast<std::uint64_t>(*c - '0');
    }
    if (value > 0xFFFFFFFFull) return false;
    channel = static_cast<std::uint32_t>(value);
    return true;
  }
  return false;
}

bool HasSwitch(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i)
    if (::strcasecmp(argv[i], name) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t controls = kes::agent::helpers::BlockControlSignals();
  // Connections handed over are served on threads of their own, as the agent serves its own.
  kes::sync::boundServerHeap();

  for (int i = 1; i < argc; ++i)
    if (::strcasecmp(argv[i], "--help") == 0 || ::strcasecmp(argv[i], "/help") == 0 || std::strcmp(argv[i], "/?") == 0 ||
        std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  std::uint32_t channel = 0;
  if (!ReadChannel(argc, argv, channel)) {
    std::fprintf(stderr, "kessrvui: a command line without -ComChannel:N\n%s", kUsage);
    return kes::collectors::ReportExitCode(kBadArguments);
  }
  // The agent's clock, frozen or not, so that what the helper stamps agrees with it.
  const kes::startup::Setting testMode{"KESTRAVA_KESSRVUI_TEST", [channel](const std::string& text, std::string& why) {
                                         return kes::kessrvui::ReadTestMode(text, channel, &why).has_value();
                                       }};
  if (kes::startup::environmentRefused("kessrvui", kes::startup::Acts::kAsServedComputer, {}, {testMode}))
    return kes::collectors::ReportExitCode(kes::startup::kExitEnvironment);
  kes::machine::Machine computer;
  if (const DWORD error = kes::machine::Machine::open({}, computer)) return kes::collectors::ReportExitCode(error);
  // The agent's brake, kept with the computer, on the agent's limits.
  if (!kes::accounts::LogonBrake::configureShared({}, computer.folder() / "logonbrake", true))
    return kes::collectors::ReportExitCode(ERROR_INVALID_FUNCTION);
  // Acts as the token its starter registered; without a starter of ours it keeps its own.
  if (const DWORD error = kes::collectors::AdoptRegisteredToken(computer); error && error != ERROR_NOT_FOUND)
    return kes::collectors::ReportExitCode(error);
  if (HasSwitch(argc, argv, "-NetworkLogon"))
    if (const DWORD error = kes::kessrvui::UseNetworkLogon(computer)) return kes::collectors::ReportExitCode(error);

  std::atomic<bool> stop{false};
  DWORD code = 0;
  {
    const kes::agent::helpers::StopOnSignals signals(controls, stop);
    kes::kessrvui::RegisterSessionActionHandlers();
    // The past-session notification.
    kes::kessrvui::RegisterPastSessionHandler();
    // The remote console of the helper's session.
    kes::kessrvui::RegisterConsoleHandler();
    const char* test = std::getenv(testMode.variable);
    const kes::kessrvui::TestMode mode = kes::kessrvui::ReadTestMode(test ? test : "", channel).value_or(kes::kessrvui::TestMode{});
    code = kes::kessrvui::RunHelper(computer, channel, mode, stop);
    if (code == ERROR_FILE_NOT_FOUND)
      std::fprintf(stderr,
                   "kessrvui: no agent of %s holds channel %u: the agent starts kessrvui itself, on its channel, when "
                   "a request needs a session's helper\n",
                   kes::text::toUtf8(computer.name()).c_str(), channel);
    stop = true;
    kes::kessrvui::EndConsoles();
  }
  std::fflush(nullptr);
  return kes::collectors::ReportExitCode(code);
}
