// The helper's half of the past-session notification (frame 55): the console user learns that remote-
// control sessions took place on the computer. The helper notes each request in the computer's journal
// ("kessrvui", "PastSessionNotification") in place of a window; the agent only asks. Registered once,
// before the helper serves.
#pragma once

namespace kes::kessrvui {

void RegisterPastSessionHandler();

}  // namespace kes::kessrvui
