// The agent's installation record of one computer (request 149): the product type, the system's
// bitness, folders and version, the agent's version and whether the Windows Firewall is on. Stateless;
// thread-safe.
#pragma once

#include <cstdint>

#include "platform/machine/machine.h"
#include "records/inventoryrecords.h"

namespace kes::collectors {

inline constexpr char16_t kAgentVersion[] = u"8.05.04";

// `productType` is the universal setting "gapPType".
void BuildAgentInstallInfo(const machine::Machine& computer, std::int32_t productType,
                           Services::KCoS::Operator::OAgentInstallInfo record);

}  // namespace kes::collectors
