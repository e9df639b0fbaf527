// A span of one thread's work, such as one read of a computer's facts, whose reads of a store may share
// one read transaction instead of beginning and ending one each: on these files a transaction's start and
// end are most of a short read's cost. The stores keep the transaction while the scope lives, for at most
// kHoldFor from its start (its snapshot misses what others wrote since), and end it sooner when this
// thread writes to that store or another thread needs the connection. Scopes nest: an inner one joins the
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

  // This thread's outermost scope, 0 when none; never the same for two scopes of the process.
  static std::uint64_t current();
  // `end` runs when the current scope ends, unless `owner` is gone by then; once per live owner and scope.
  // A store holding a read transaction for the scope says here how it is ended.
  static void atEnd(const std::shared_ptr<const void>& owner, std::function<void()> end);

 private:
  bool outermost_;
};

}  // namespace kes::sync
