#include "bridge/app.h"

#include <cstdio>

#include "bridge/commandline.h"
#include "collectors/devices.h"
#include "collectors/launch.h"
#include "platform/machine/machine.h"
#include "records/o64baction.h"

bool CBridgewrightApp::InitInstance() {
  result_ = 0;
  kes::bridge::BridgeRequest request;
  if (const DWORD rc = kes::bridge::ParseBridgeCommandLine(commandLine_, request)) {
    std::fputs(kes::bridge::kUsage, stderr);
    result_ = rc;
    return false;
  }
  kes::machine::Machine computer;
  if (const DWORD rc = kes::machine::Machine::open({}, computer)) {
    result_ = rc;
    return false;
  }
  // Registered by the agent: its row's token; started by anyone else: this process's own account.
  if (const DWORD rc = kes::collectors::AdoptRegisteredToken(computer); rc && rc != ERROR_NOT_FOUND) {
    result_ = rc;
    return false;
  }
  result_ = kes::collectors::ChangeDeviceState(computer, request.instanceId,
                                               request.action == SRVBRIDGE_32to64::O64bAction::kDisable);
  return false;
}
