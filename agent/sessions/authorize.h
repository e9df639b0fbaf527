// Who may take remote control of a session: a domain user their own session; with setting 38 set, a
// local administrator; else members of "Kestrava Remote Control Admins" on this computer or, when the
// group is not here, on the domain's controller. Every refusal is written to the Application log
// (source "Kestrava", event 6501, the requestor and the refusal text). Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "outside/kescentral/kescentral.h"
#include "platform/accounts/token.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::agent::sessions {

inline constexpr char16_t kRemoteControlGroup[] = u"Kestrava Remote Control Admins";
inline constexpr DWORD kRemoteControlRefusedEvent = 6501;

// True when authorised. error gets the failing code of a check (0 for a plain refusal); text, when
// given, the refusal text written to the log (empty when authorised). A client whose user cannot be
// read is refused with 2202, whatever requestor it names.
bool AuthorizeRemoteControl(const machine::Machine& computer, IKesCentral* settings,
                            const accounts::TokenPtr& client, std::u16string_view requestor, DWORD& error,
                            DWORD session, std::u16string* text = nullptr);

}  // namespace kes::agent::sessions
