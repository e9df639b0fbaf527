// The helper's own halves of the agent's session actions: a program started as the helper's token
// (18), a user's printer connection (33), power actions and the state question (43), a popup (49), a
// setup program that is no MSI package (79) and the user side of a group-policy refresh (151). Each acts
// as the helper's own token in its own session. Registered once, before the helper serves.
#pragma once

#include <cstdint>

namespace kes::kessrvui {

// The registry value (HKEY_LOCAL_MACHINE, kPowerStateKey, named by the session's number) a test writes to
// script the helper's answer to the power state question; 6 when there is none.
inline constexpr char16_t kPowerStateKey[] = u"SOFTWARE\\Halbrook Systems\\KesSrvUI\\PowerState";

void RegisterSessionActionHandlers();

}  // namespace kes::kessrvui
