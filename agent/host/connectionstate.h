// What lives as long as one client connection: the client's address, and the objects handlers keep for it
// (the process monitor's tree, the counters of command 94, the count of wrong passwords), made on first
// use, one per type, and destroyed with the connection.
// Used by one thread at a time: the worker serving the connection (a parked connection's next one).
#pragma once

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace kes::agent::host {

class ConnectionState {
 public:
  explicit ConnectionState(std::string peer = {}) : peer_(std::move(peer)) {}
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;
  // Later objects go first, so an object may rely on one made before it.
  ~ConnectionState() {
    while (!slots_.empty()) slots_.pop_back();
  }

  // The connection's T, made from args on first use.
  template <class T, class... Args>
  T& Get(Args&&... args) {
    if (T* found = Find<T>()) return *found;
    auto object = std::make_shared<T>(std::forward<Args>(args)...);
    T& made = *object;
    slots_.push_back({&typeid(T), std::move(object)});
    return made;
  }
  // The client's address ("" when unknown).
  const std::string& peer() const { return peer_; }

  template <class T>
  T* Find() const {
    for (const Slot& slot : slots_)
      if (*slot.type == typeid(T)) return static_cast<T*>(slot.object.get());
    return nullptr;
  }

 private:
  struct Slot {
    const std::type_info* type;
    std::shared_ptr<void> object;
  };
  std::string peer_;
  std::vector<Slot> slots_;
};

}  // namespace kes::agent::host
