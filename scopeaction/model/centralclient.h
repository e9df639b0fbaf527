// The central-server client the host hands the definitions before use: its output folders hold the
// reports and the schedule templates. When the host handed none, a client of this computer made for the
// call answers without asking a central server (group policy, the account's own key, the defaults).
// Thread-safe.
#pragma once

#include <memory>

#include "outside/kescentral/kescentral.h"

// Replaces the client; null leaves the definitions without a host's client.
void SAO_SetCentralClient(std::shared_ptr<IKesCentral> client);
std::shared_ptr<IKesCentral> SAO_GetCentralClient();
