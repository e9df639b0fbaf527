// kescentralsrv: the stand-in central server.
//   kescentralsrv --port N (--text SETTINGS | --settings FILE) [--script FILE] [--log FILE]
//                 [--feature-off] [--stats FILE]
// Serves the settings text on the loopback port N (0: a free one) until SIGTERM or SIGINT to clients that
// log on with an account of the NTLM user file (NTLM_USER_FILE), answering as
// the script says (outside/centralserver/centralserver.h; the file is read again when it changes), and
// logs the identity items and audit events it receives to the log file (every line) and, when it stops,
// to standard output (the newest 10000 lines, and as many KiB at most). Prints
// "listening <port>" once it is ready. --settings serves the file's text, read again whenever it is
// rewritten; --feature-off answers 10 and 12 with id 100; --stats keeps a JSON file of the requests
// answered, the identity items and the audit events.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "outside/centralserver/centralserver.h"
#include "platform/accounts/logonbrake.h"
#include "platform/startup/startcheck.h"
#include "platform/text/utf.h"
#include "platform/win32/messages.h"

namespace {

constexpr char kUsage[] =
    "usage: kescentralsrv --port N (--text SETTINGS | --settings FILE) [--script FILE] [--log FILE]\n"
    "                     [--feature-off] [--stats FILE] [--logon-brake FREE,CEILING]\n"
    "The stand-in central server: serves the settings text on the loopback port N (0: a free one) until SIGTERM\n"
    "or SIGINT, and prints \"listening PORT\" once ready. Clients log on first with an account of the NTLM user\n"
    "file that NTLM_USER_FILE names. --settings serves a file's text, read again when it is\n"
    "rewritten; --script FILE scripts its answers; --log FILE logs what clients send; --feature-off answers\n"
    "requests 10 and 12 with id 100; --stats FILE keeps a JSON file of what it answered; --logon-brake sets the\n"
    "free wrong passwords of a peer against an account and an account's ceiling for strangers (0 for none).\n"
    "Exit status 0; 1 when it cannot start (a file it cannot read, a port it cannot take) or its log file\n"
    "refused lines; 2 for a bad command line; 78 for an environment it cannot use (a KESTRAVA_ROOT that names\n"
    "no folder, a KESTRAVA_NOW it cannot read).\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// A file given on the command line, read whole: false for one that is no regular file (a folder opens, and
// reads as nothing) or that cannot be opened or read.
bool ReadWhole(const std::string& file, std::string& out) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return false;
  std::ifstream in(file, std::ios::binary);
  std::stringstream body;
  if (in) body << in.rdbuf();
  if (!in || in.bad()) return false;
  out = body.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long port = -1;
  std::string text, scriptFile, logFile, settingsFile, statsFile;
  bool haveText = false;
  bool featureOff = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h" || option == "/?" || option == "/help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option == "--feature-off") {
      featureOff = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (option == "--port") {
      // Digits only: strtol would take an empty value as 0 (any free port), and blanks or a sign before it.
      if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos)
        return Usage();
      port = std::strtol(value.c_str(), nullptr, 10);
      if (port > 65535) return Usage();
    } else if (option == "--text") {
      text = value;
      haveText = true;
    } else if (option == "--script") {
      scriptFile = value;
    } else if (option == "--log") {
      logFile = value;
    } else if (option == "--settings") {
      settingsFile = value;
      haveText = true;
    } else if (option == "--stats") {
      statsFile = value;
    } else if (option == "--logon-brake") {
      kes::accounts::LogonBrakeLimits limits;
      if (!kes::accounts::parseLogonBrakeLimits(value, limits)) return Usage();
      if (!kes::accounts::LogonBrake::configureShared(limits)) return 1;
    } else {
      return Usage();
    }
  }
  if (port < 0 || !haveText) return Usage();
  // The accounts it admits are the network's: a root that does not exist would be made, empty, at the first
  // logon, and every logon refused. The logon brake's holds run on the process's clock, which KESTRAVA_NOW
  // may set as for the agent.
  if (kes::startup::environmentRefused("kescentralsrv", kes::startup::Acts::kForTheNetwork))
    return kes::startup::kExitEnvironment;

  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  kes::centralserver::Script script;
  if (!scriptFile.empty()) {
    std::string body;
    if (!ReadWhole(scriptFile, body)) {
      std::fprintf(stderr, "kescentralsrv: the script %s cannot be read\n", scriptFile.c_str());
      return 1;
    }
    std::string message;
    if (!kes::centralserver::ParseScript(body, script, &message)) {
      std::fprintf(stderr, "kescentralsrv: %s: %s\n", scriptFile.c_str(), message.c_str());
      return 1;
    }
  }
  kes::centralserver::CentralServer server;
  if (!logFile.empty()) server.SetLogFile(logFile);
  server.SetFeatureOff(featureOff);
  if (!statsFile.empty()) server.SetStatsFile(statsFile);
  // A text that could not be read is not served as an empty one.
  if (!settingsFile.empty() && !server.WatchSettings(settingsFile)) {
    std::fprintf(stderr, "kescentralsrv: the settings file %s cannot be read\n", settingsFile.c_str());
    return 1;
  }
  if (const DWORD error = server.Start(static_cast<std::uint16_t>(port), kes::text::toUtf16(text), script)) {
    if (error == 10048)
      std::fprintf(stderr, "kescentralsrv: port %ld is in use by another program: give another, or 0 for a free one\n",
                   port);
    else {
      std::string reason = kes::text::toUtf8(kes::win32::systemMessage(error));
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
      std::fprintf(stderr, "kescentralsrv: port %ld cannot be taken: %s (%u)\n", port, reason.c_str(),
                   static_cast<unsigned>(error));
    }
    return 1;
  }
  if (!scriptFile.empty()) server.WatchScript(scriptFile);
  std::printf("listening %u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stops, &signal);
  server.Stop();
  for (const std::string& line : server.Log()) std::printf("%s\n", line.c_str());
  // A log file with lines missing is no record of the run: said once more at the end, and not a success.
  if (const std::size_t refused = server.LogLinesRefused()) {
    std::fflush(stdout);
    std::fprintf(stderr, "kescentralsrv: the log file %s lacks %zu of the lines logged\n", logFile.c_str(), refused);
    return 1;
  }
  return 0;
}
