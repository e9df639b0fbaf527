// The engine library's process-wide settings, handed over by the host before the first run: the console
// receiver, the central-server client and the central-services record. Also the credentials rules the
// run driver shares: when alternate credentials count as given, and their two account texts.
// Thread-safe: each setting is swapped atomically, and the host may change it at any time.
#pragma once

#include <QString>

#include "core/centralservices.h"
#include "core/console.h"
#include "outside/kesbase/objects/credentials.h"
#include "outside/kescentral/kescentral.h"

class CScopewrightModule {
 public:
  // The receiver of every console message; an empty one broadcasts again.
  static void SetModuleConsoleReceiver(ConsoleReceiver receiver);
  // The host keeps ownership; null goes back to this user's light client.
  static void SetCentralServerPointer(IKesCentral* central);
  static void SetGlobalIKCoS(Services::KCoS::IKCoS* record);
};

namespace KesCredentials {

// A smart card with its account, or a user name and a domain.
bool IsCredentialsPresent(const KESCREDENTIALS& credentials);
// As the history records the last credential used: the card's account, "DOMAIN\user" or the user.
QString GetCredentialsHistoryAccount(const KESCREDENTIALS& credentials);
// As a node's message names it: "user (Smart Card)", "DOMAIN\user" or the user.
QString GetCredentialsNodeAccount(const KESCREDENTIALS& credentials);

}  // namespace KesCredentials
