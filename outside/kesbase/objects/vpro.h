// KesBase's Intel vPro services: finding the computer behind a host text (its name, one of its addresses
// or its management engine's address), the management engines' answers, and the messages of the vPro
// results (kind 10). The host look-ups are remembered for a minute; clearCacheStaleObjects forgets those
// older than that. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/retcode.h"
#include "core/startup.h"
#include "platform/amt/amt.h"

namespace IntelVPro {

// A host's power as its engine reports it.
enum PowerState : std::int32_t {
  PowerState_Unknown = 0,
  PowerState_On = 1,
  PowerState_Standby = 2,
  PowerState_Hibernate = 3,
  PowerState_Off = 4,
};

// The codes of kind-10 results.
enum VProError : std::int64_t {
  kVProUnknownHost = 1,   // no computer of the network answers to the host text
  kVProNoEngine = 2,      // the computer has no management engine
  kVProNotReady = 3,      // the engine is not provisioned
  kVProNoImage = 4,       // no image is mounted
  kVProBadImage = 5,      // an empty image reference
  kVProNotBound = 6,      // the computer object is not bound
};

class CIntelVProServices {
 public:
  // The management engine of the computer a host text names: ERROR_SUCCESS, or the kind-10 code as
  // kVProUnknownHost.
  static retcode OpenHost(std::u16string_view host, kes::amt::Amt& out);
  // A kind-10 result for a Win32 code of the engine store: its vPro code where one fits, else kind 1.
  static retcode FromAmtError(DWORD err);
  // The message of a kind-10 result; empty for a code without one.
  static std::u16string getErrorString(retcode rc);
  // Forgets the host look-ups older than a minute.
  static void clearCacheStaleObjects();
  // Forgets every host look-up.
  static void clearCache();
};

// The start-up step that makes getErrorString the formatter of kind 10.
LibraryStartup::Step VProMessagesStep();

}  // namespace IntelVPro
