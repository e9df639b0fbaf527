// A span of one thread's work, such as one read of a computer's facts or a run's whole node, whose reads of
// a store may share one read transaction instead of beginning and ending one each: on these files a
// transaction's start and end are most of a short read's cost. The stores keep the transaction while the
// scope lives, for at most kHoldFor from its start on the process's clock (a snapshot held keeps the log
// from being folded into the file), and end it sooner when this thread writes to that store, another thread
// needs the connection, or any connection, of this process or another, has committed to the file since the
// snapshot began: a held read never misses a write it could have seen. Scopes nest: an inner one joins the
// outermost.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kes::sync {

class ReadingScope {
 public:
  ReadingScope();
  ~ReadingScope();
  ReadingScope(const ReadingScope&) = delete;
  ReadingScope& operator=(const ReadingScope&) = delete;

  static constexpr std::chrono::milliseconds kHoldFor{50};
  // The process's steady clock in milliseconds, which holds are timed by: the system's, until the process's
  // one clock, set above this floor, hands in how it is read.
  static std::uint64_t nowMs();
  static void timeBy(std::uint64_t (*steadyMs)());
  // Whether a transaction held since `sinceMs` is past its hold at `nowMs`, both by nowMs() (a clock set
  // since the hold began may read earlier: that ends it too).
  static bool heldPast(std::uint64_t sinceMs, std::uint64_t nowMs) {
    return nowMs < sinceMs || nowMs - sinceMs >= static_cast<std::uint64_t>(kHoldFor.count());
  }

  // This thread's outermost scope, 0 when none; never the same for two scopes of the process.
  static std::uint64_t current();
  // `end` runs when the current scope ends, unless `owner` is gone by then; once per live owner and scope.
  // A store holding a read transaction for the scope says here how it is ended.
  static void atEnd(const std::shared_ptr<const void>& owner, std::function<void()> end);

 private:
  bool outermost_;
};

}  // namespace kes::sync
