// Test support: the machines' clock, whose next wait runs an action first. With a delay-only fault on an
// operation, the action falls between that operation and the next.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "platform/machine/clock.h"

namespace kes::testing {

class ActingClock final : public machine::Clock {
 public:
  ActingClock(std::shared_ptr<machine::Clock> base, std::function<void()> act)
      : base_(std::move(base)), act_(std::move(act)) {}
  ULONGLONG fileTime() const override { return base_->fileTime(); }
  ULONGLONG steadyMs() const override { return base_->steadyMs(); }
  void sleepMs(DWORD ms) override {
    if (const std::function<void()> act = std::exchange(act_, nullptr)) act();
    base_->sleepMs(ms);
  }
  bool movesOnItsOwn() const override { return base_->movesOnItsOwn(); }

 private:
  std::shared_ptr<machine::Clock> base_;
  std::function<void()> act_;
};

}  // namespace kes::testing
