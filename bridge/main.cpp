// bridgewright -DATA:<hex>: enables or disables one device for the agent and ends with the Win32 code,
// handed to the starter through its exit-code channel.
#include "bridge/app.h"
#include "bridge/commandline.h"
#include "collectors/launch.h"

int main(int argc, char** argv) {
  CBridgewrightApp app(kes::bridge::JoinArguments(argc, argv));
  app.InitInstance();
  return kes::collectors::ReportExitCode(app.ExitInstance());
}
