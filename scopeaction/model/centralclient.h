// The central-server client the host hands the definitions before use: its output folders hold the
// reports and the schedule templates. When the host handed none, this user's light client answers.
// Thread-safe.
#pragma once

#include <memory>

#include "outside/kescentral/kescentral.h"

// Replaces the client; null goes back to the light client.
void SAO_SetCentralClient(std::shared_ptr<IKesCentral> client);
std::shared_ptr<IKesCentral> SAO_GetCentralClient();
