// bridgewright -DATA:<hex>: enables or disables one device for the agent and ends with the Win32 code,
// handed to the starter through its exit-code channel.
#include <cstdio>
#include <cstring>
#include <string>

#include "bridge/app.h"
#include "bridge/commandline.h"
#include "collectors/launch.h"
#include "platform/startup/startcheck.h"

namespace {

constexpr char kHelp[] =
    "Enables (action 1) or disables (action 2) the device \"_devid\" of the computer KESTRAVA_COMPUTERNAME of\n"
    "KESTRAVA_ROOT for the agent, and ends with a Win32 code: 0 done, 87 a bad command line, 1200 no such\n"
    "device, 5 the account may not change devices; 78 for an environment it cannot use (KESTRAVA_ROOT,\n"
    "KESTRAVA_COMPUTERNAME, KESTRAVA_USER or KESTRAVA_NOW naming what is not there).\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                    std::strcmp(argv[1], "/?") == 0 || std::strcmp(argv[1], "/help") == 0)) {
    std::fputs(kes::bridge::kUsage, stdout);
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (kes::startup::environmentRefused("bridgewright", kes::startup::Acts::kAsServedComputer))
    return kes::collectors::ReportExitCode(kes::startup::kExitEnvironment);
  CBridgewrightApp app(kes::bridge::JoinArguments(argc, argv));
  app.InitInstance();
  return kes::collectors::ReportExitCode(app.ExitInstance());
}
