// Path texts of one computer as the agent expands them: "%NAME%" parts from the computer's system
// environment, its well-known folders and its session user's variables, and "%CSIDL_...%" tokens for the
// special folders of the active interactive session's user. Stateless functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "collectors/accounts.h"
#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::collectors {

// The CSIDL number of a special-folder name (the text after "CSIDL_", without case); -1 when unknown.
int CsidlNumber(std::u16string_view name);
// A "CSIDL_" token's folder: per-user folders are those of the active interactive session's user, so they
// fail while nobody is logged on; common and system folders resolve unless the variables they name expand
// past a path's length or name each other too often.
bool GetCsidlFolderPath(const machine::Machine& computer, std::u16string_view token, std::u16string& path);

// The first system variable named so without case (one "%" stripped at each end), of type REG_SZ or
// REG_EXPAND_SZ, the latter expanded. ERROR_NO_MORE_ITEMS when there is none; an empty name gives 0 and an
// empty value.
DWORD GetSystemEnvironmentVariable(const machine::Machine& computer, std::u16string_view name,
                                   std::u16string& value);
// Each "%...%" pair in turn: CSIDL tokens as special folders, else system variables, else the user's
// expansion; what cannot be expanded stays with its two percent signs. Empty for a text that would pass
// the longest path (text::kMaxExpandedLength): no operation acts on part of one.
std::u16string ExpandPathVariables(const machine::Machine& computer, std::u16string_view text);
// The same, with nothing for a text that would pass the longest path, where an empty expansion is a text of
// its own (a program's arguments, a listed command).
std::optional<std::u16string> ExpandPathVariablesWithin(const machine::Machine& computer, std::u16string_view text);

}  // namespace kes::collectors
