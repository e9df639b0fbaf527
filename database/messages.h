// The message texts of the database results (retcode kind 5) and the start-up step that lets
// FormatRetcodeMessage show them. The texts are fixed data; any thread may format.
#pragma once

#include <string>

#include "core/retcode.h"
#include "core/startup.h"

namespace KestravaDL {

// The text of a kind-5 code; "A database operation failed." for codes without one of their own.
std::u16string FormatDatabaseRetcode(retcode rc);

// Registers FormatDatabaseRetcode for kind 5 while the library runs.
LibraryStartup::Step DatabaseMessagesStep();

}  // namespace KestravaDL
