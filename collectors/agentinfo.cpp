#include "collectors/agentinfo.h"

#include "collectors/firewall.h"
#include "collectors/launch.h"
#include "platform/machine/identity.h"
#include "platform/win32/sysinfo.h"

namespace kes::collectors {

void BuildAgentInstallInfo(const machine::Machine& computer, std::int32_t productType,
                           Services::KCoS::Operator::OAgentInstallInfo record) {
  const machine::ComputerIdentity identity(computer);
  machine::IdentityRecord facts;
  const bool wide = identity.read(facts) == 0 &&
                    (facts.architecture == PROCESSOR_ARCHITECTURE_AMD64 || facts.architecture == 6);
  record.SetgapPType(productType);
  record.SetIs64OS(wide);
  record.SetSysRoot(ExpandPathVariables(computer, u"%SystemRoot%"));
  record.SetProgFiles(ExpandPathVariables(computer, u"%ProgramFiles%"));
  record.SetAgtVers(kAgentVersion);
  OSVERSIONINFOEXW version{};
  if (identity.getVersionEx(version) == 0) {
    record.SetaiOSVma(static_cast<std::int32_t>(version.dwMajorVersion));
    record.SetaiOSVmi(static_cast<std::int32_t>(version.dwMinorVersion));
  }
  CWFirewallSettings firewall(computer);
  bool on = false;
  firewall.IsFirewallOn(on);
  record.SetFWOn(on);
}

}  // namespace kes::collectors
