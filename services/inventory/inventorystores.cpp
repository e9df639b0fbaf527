#include "services/inventory/inventorystores.h"

#include <mutex>

namespace Services::KCoS::Datastore {

namespace {

std::mutex& FactoriesLock() {
  static std::mutex lock;
  return lock;
}

InventoryStoreFactories& Factories() {
  static InventoryStoreFactories factories;
  return factories;
}

}  // namespace

void RegisterInventoryStoreFactories(InventoryStoreFactory machine, UserInventoryStoreFactory user) {
  std::lock_guard lock(FactoriesLock());
  Factories() = {std::move(machine), std::move(user)};
}

InventoryStoreFactories GetInventoryStoreFactories() {
  std::lock_guard lock(FactoriesLock());
  return Factories();
}

std::unique_ptr<ICompInventory> CreateInventoryStore(int index, KestravaDL::DBAdapter* adapter) {
  if (index < 0 || index >= kInventoryTypeCount || IsUserInventoryType(index + 1)) return nullptr;
  const InventoryStoreFactory factory = GetInventoryStoreFactories().machine;
  return factory ? factory(index, adapter) : nullptr;
}

std::unique_ptr<ICompUserInventory> CreateUserInventoryStore(int index, KestravaDL::DBAdapter* adapter) {
  if (index < 0 || index > 12 || !IsUserInventoryType(index + 4)) return nullptr;
  const UserInventoryStoreFactory factory = GetInventoryStoreFactories().user;
  return factory ? factory(index, adapter) : nullptr;
}

}  // namespace Services::KCoS::Datastore
