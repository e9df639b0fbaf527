// The Windows programs the system starts that never run here (ipconfig /registerdns, BCDEdit's safeboot,
// gpupdate, "reset session", "change user", "change logon", the shell opening an item, and those other
// modules register), each an in-process stand-in acting on the computer's stores and journalled with its
// command line. The launcher asks this table before it starts a real program. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"

namespace kes::processes {

// The `tools` facility: table logon (whether "change logon" lets new sessions log on).
const machine::Facility& toolsFacility();

// One stand-in: it answers `program` (the base name without ".exe", compared without case) when its first
// argument is `verb` (compared without case; empty: any). `run` gets the arguments after the program and
// sets the program's exit code; it returns ERROR_NOT_SUPPORTED for arguments it does not stand in for,
// any other failure of the stores otherwise.
struct Tool {
  std::u16string_view program;
  std::u16string_view verb;
  DWORD (*run)(const machine::Machine& machine, const std::vector<std::u16string>& args, DWORD& exitCode);
};

// Adds the stand-in of a module above this one; a later one for the same program and verb wins.
void registerTool(const Tool& tool);

// A command line split as the C runtime splits it: blanks separate, double quotes group.
std::vector<std::u16string> splitCommandLine(std::u16string_view commandLine);

// Runs a command line on a computer when a stand-in answers it ("handled" false when none does, and
// nothing is done). The stand-in's change and its journal entry are one transaction.
DWORD runTool(const machine::Machine& machine, std::u16string_view commandLine, bool& handled, DWORD& exitCode);

// Whether new sessions may log on ("change logon /enable", the default) on a computer.
DWORD logonsEnabled(const machine::Machine& machine, bool& out);

}  // namespace kes::processes
