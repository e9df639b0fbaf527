// What every program checks at its start, before it touches the network. Call from main, before threads.
#pragma once

#include <string>

#include "platform/win32/types.h"

namespace kes::fs {

// A relative KESTRAVA_ROOT (and NTLM_USER_FILE) is made absolute in the environment, so a later change of
// folder, and every child, sees the same files; a root the user named must exist. KESTRAVA_COMPUTERNAME must
// name a computer of the root (a folder of hosts/ or an alias; this host's own computer, and the first
// computer of a root that has none yet, are made on first use): a typo thus creates nothing. A program that
// serves a computer of the network (the agent and its helpers) passes `served`; one that does not reaches
// computers as KESTRAVA_KESBASE_LINK says (auto, direct or agent, when set) and acts as KESTRAVA_USER: as
// DOMAIN\NAME it must name a user of a domain of the network, and an account of this computer (named alone,
// or with the computer's name or "." as the domain) must be one the computer has, but for the Linux user's
// own, made on first use. 0, else ERROR_PATH_NOT_FOUND (no such root), ERROR_BAD_NETPATH (no such computer),
// ERROR_INVALID_PARAMETER (no such link choice), ERROR_NO_SUCH_DOMAIN or ERROR_NO_SUCH_USER with `error` one
// line saying what is wrong and how to mend it.
DWORD checkNetworkPlace(std::string& error, bool served = false);

// The exit status of every program that refuses its environment (what checkNetworkPlace refuses, and a
// KESTRAVA_NOW it cannot read): one status for all, sysexits' "configuration error".
inline constexpr int kExitEnvironment = 78;

}  // namespace kes::fs
