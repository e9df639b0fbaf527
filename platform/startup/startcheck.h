// The one check of the environment every program makes at its start, before it touches the network: it
// stands above what it reads (the network root, the machines, the accounts and the clock). Call from
// main, before threads.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "platform/win32/types.h"

namespace kes::startup {

// KESTRAVA_NOW, when set, is a time the clock starts at (machine::setClockFromEnvironment), and the process
// clock is set from it. A relative KESTRAVA_ROOT (and NTLM_USER_FILE) is made absolute in the environment,
// so a later change of folder, and every child, sees the same files; a root the user named must exist.
// KESTRAVA_COMPUTERNAME must name a computer of the root (a folder of hosts/ or an alias; this host's own
// computer, and the first computer of a root that has none yet, are made on first use): a typo thus creates
// nothing; a program that serves the whole network and acts for no computer of it (the central server)
// checks the clock and the root alone. A program that serves a computer of the network (the agent and its
// helpers) checks no more than that computer; one that acts as a user reaches computers as
// KESTRAVA_KESBASE_LINK says (auto, direct or agent, when set) and acts as KESTRAVA_USER: as DOMAIN\NAME it must name a user of a domain of the network, and an account of this
// computer (named alone, or with the computer's name or "." as the domain) must be one the computer has,
// but for the Linux user's own, made on first use. KESTRAVA_PROGRAM_DIR, when set, names the folder of our
// programs and their templates, which must exist; a relative one is made absolute as the root is. 0, else ERROR_INVALID_PARAMETER (a time or link choice
// it cannot read), ERROR_PATH_NOT_FOUND (no such root), ERROR_BAD_NETPATH (no such computer),
// ERROR_NO_SUCH_DOMAIN or ERROR_NO_SUCH_USER with `error` one line saying what is wrong and how to mend it.
enum class Acts { kAsUser, kAsServedComputer, kForTheNetwork };

// A duration a test may hand a program through its environment, in milliseconds: a whole number from
// `least` to `most`, or "off" (0) where the program may go without. A program names those it reads, and
// the check refuses one that is set but none of these (ERROR_INVALID_PARAMETER).
struct Milliseconds {
  const char* variable;
  unsigned least;
  unsigned most;
  bool mayBeOff = false;
};
// A value of the program's own its environment may hold (a switch, a test's mode): a program names those it
// reads with their reader, and the check refuses one that is set but `readable` does not take
// (ERROR_INVALID_PARAMETER), saying "<variable> <why>: <value>".
struct Setting {
  const char* variable;
  std::function<bool(const std::string& value, std::string& why)> readable;
};
DWORD checkEnvironment(std::string& error, Acts acts = Acts::kAsUser,
                       std::initializer_list<Milliseconds> durations = {},
                       std::initializer_list<Setting> settings = {});
// The duration's value (0 for "off"); std::nullopt when it is unset, or malformed, which the check refused.
std::optional<unsigned> millisecondsFromEnvironment(const Milliseconds& duration);

// The exit status of every program that refuses its environment: one status for all, sysexits'
// "configuration error".
inline constexpr int kExitEnvironment = 78;

// The exit status that stands for a Win32 code: a status holds 8 bits, so 0 only for 0, else the code's low
// byte, 255 when that is 0 (1280 must not end a program as if it succeeded).
inline int ExitStatusForCode(DWORD code) {
  if (code == 0) return 0;
  return (code & 0xFF) ? static_cast<int>(code & 0xFF) : 255;
}

// checkEnvironment for a program's main: true once it has said "<program>: <what is wrong>" on standard
// error, and the program ends with kExitEnvironment. A program whose clock KESTRAVA_NOW froze says so
// first, on standard error, so that no one takes its times for the host's.
bool environmentRefused(const char* program, Acts acts = Acts::kAsUser,
                        std::initializer_list<Milliseconds> durations = {},
                        std::initializer_list<Setting> settings = {});
// That first line alone, for a program that words its own refusal.
void sayWhenTheClockIsFrozen(const char* program);

}  // namespace kes::startup
