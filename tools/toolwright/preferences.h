// Toolwright's preferences and what it hands the base library and the central services from them: the
// DWORD values of "Preferences" under the program's profile key (defaults when absent), the KesBase
// option record, and the start-up settings in their fixed order. Thread-safe.
#pragma once

#include "core/kcosrecords.h"
#include "outside/kesbase/kesbaseapp.h"
#include "outside/kescentral/kescentral.h"

namespace Toolwright {

struct Preferences {
  int slowConnection = 0;           // "KesOptSlowCon"
  int testConnectivity = 1;         // "bTest_Connectivity"
  int connectivityTimeoutMs = 3000;  // "Test_Connectivity_TimeOut"
  int promptInstall = 1;            // "PromptSrvInstall"
  int promptUpdate = 0;             // "PromptSrvUpdate"
  int promptAltCredentials = 1;     // "PromptAltCredentials"
  int communicationPort = 21158;    // "communicationPort", kept to 16 bits
};

Preferences ReadPreferences();

// The options record as the program sets it: product name, icon 128, the preferences (each prompt's
// negation as the automatic install or update), no IP name resolution, and the client's output, data
// and central data (setting 104) folders.
void FillBaseOptions(KESBASE_OPTIONS& options, const Preferences& preferences, IKesCentral& central);

// "AppDName", "DataDir", "DataDirShr", "OutDataDir", "CDRDir", "TestCon", "TestConTO", "AutoACPrompt",
// "AC_NoIPNameRes", "ComPort", "EnvVarResT", "TSPathdetect", "DFSdetect", "agt_PromptI", "agt_PromptU",
// "agt_AutoI", "agt_AutoU", in this order.
Services::KCoS::OKCoS_Settings BuildStartupSettings(const KESBASE_OPTIONS& options, IKesCentral& central);

}  // namespace Toolwright
