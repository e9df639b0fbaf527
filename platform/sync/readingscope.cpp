#include "platform/sync/readingscope.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

namespace kes::sync {
namespace {

struct Ending {
  const void* key;
  std::weak_ptr<const void> owner;
  std::function<void()> end;
};

struct ThreadScope {
  std::uint64_t id = 0;
  std::vector<Ending> endings;
};

thread_local ThreadScope scope;
std::atomic<std::uint64_t> lastId{0};
std::atomic<std::uint64_t (*)()> clock{nullptr};

}  // namespace

ReadingScope::ReadingScope() : outermost_(scope.id == 0) {
  if (outermost_) scope.id = lastId.fetch_add(1, std::memory_order_relaxed) + 1;
}

ReadingScope::~ReadingScope() {
  if (!outermost_) return;
  // Ended before the scope is: a store ending its transaction must not take it for still running.
  scope.id = 0;
  std::vector<Ending> endings = std::move(scope.endings);
  scope.endings.clear();
  for (Ending& e : endings)
    if (const std::shared_ptr<const void> alive = e.owner.lock()) e.end();
}

std::uint64_t ReadingScope::current() { return scope.id; }

std::uint64_t ReadingScope::nowMs() {
  if (const auto steadyMs = clock.load(std::memory_order_acquire)) return steadyMs();
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void ReadingScope::timeBy(std::uint64_t (*steadyMs)()) { clock.store(steadyMs, std::memory_order_release); }

void ReadingScope::atEnd(const std::shared_ptr<const void>& owner, std::function<void()> end) {
  if (scope.id == 0 || !owner) return;
  const bool known = std::any_of(scope.endings.begin(), scope.endings.end(), [&](const Ending& e) {
    return e.key == owner.get() && !e.owner.expired();
  });
  if (!known) scope.endings.push_back({owner.get(), owner, std::move(end)});
}

}  // namespace kes::sync
