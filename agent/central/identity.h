// The identity every central-server request carries: the computer's name, domain, account SID, Windows
// version, suite and product type, and the running program's product code, version, owner and session,
// as ten named frame items. CentralDataFrame is a request frame that appends them. CollectCentralIdentity
// is a pure read of the computer; a frame is a plain value used by one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "agent/protocol/frame.h"
#include "platform/machine/machine.h"

namespace kes::agent::central {

inline constexpr char16_t kProgramVersion[] = u"8.5.4";

struct CentralIdentity {
  std::u16string computer;  // C_SN
  std::u16string domain;    // C_DN: the domain or workgroup
  std::u16string sid;       // C_SID: the computer account's SID text
  DWORD version = 0;        // C_VS: minor version high, major version low
  DWORD suite = 0;          // C_ST
  DWORD productType = 0;    // C_PD: 1 workstation, 2 domain controller, 3 server
  DWORD productCode = 0;    // C_PI
  std::u16string programVersion;  // C_PV
  std::u16string owner;     // C_OW
  DWORD session = 0;        // C_SI
  // Sent only when both the name and the SID are known.
  bool Valid() const { return !computer.empty() && !sid.empty(); }
};

// The product code of a program: 1 beside a "kestrava" program, 5 for the agent and its helpers
// (agentwright, kessrvui, kestarms, kescpl), 2 for the remote-control client, 3 for zilex, else 0.
DWORD GetProcessProductCode(std::u16string_view path);

// Fills the identity from the computer's root and the running program. The SID is the account
// "DOMAIN\NAME$" (the name alone without a domain), asked first of a domain controller, then locally;
// when it is not found the identity stays invalid.
CentralIdentity CollectCentralIdentity(const machine::Machine& computer);

class CentralDataFrame : public KesCSFrame_Base {
 public:
  explicit CentralDataFrame(const CentralIdentity* identity = nullptr) : identity_(identity) {}
  // The items, then the identity's ten when it is valid.
  int BuildFrameText() override;

 private:
  const CentralIdentity* identity_;
};

}  // namespace kes::agent::central
