#include "scopeaction/model/centralclient.h"

#include <mutex>

#include "outside/kescentral/kescentrallight.h"

namespace {

std::mutex clientMutex;
std::shared_ptr<IKesCentral>& clientSlot() {
  static std::shared_ptr<IKesCentral> client;
  return client;
}

}  // namespace

void SAO_SetCentralClient(std::shared_ptr<IKesCentral> client) {
  std::lock_guard lock(clientMutex);
  clientSlot() = std::move(client);
}

std::shared_ptr<IKesCentral> SAO_GetCentralClient() {
  std::lock_guard lock(clientMutex);
  if (!clientSlot()) clientSlot() = std::make_shared<KesCentralLight>();
  return clientSlot();
}
