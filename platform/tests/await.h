// Test support: waiting for what comes about on another thread or in another process (a count that
// winds down, a file that appears) up to a deadline, rather than sampling it once.
#pragma once

#include <chrono>
#include <thread>

namespace kes::testing {

// Polls condition until it holds or the limit passes; whether it held. The limit is a hang guard, so
// it is generous: a busy machine may take many times the usual moment.
template <class Condition>
bool Await(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
           std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace kes::testing
