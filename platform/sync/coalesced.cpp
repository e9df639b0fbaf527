#include "platform/sync/coalesced.h"

#include <system_error>

namespace kes::sync {

CoalescedWork::CoalescedWork(std::function<void()> work) : work_(std::move(work)) {}

CoalescedWork::~CoalescedWork() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CoalescedWork::ask() {
  {
    std::lock_guard lock(mu_);
    asked_ = true;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { serve(); });
      } catch (const std::system_error&) {
        asked_ = false;
      }
    }
    if (thread_.joinable()) {
      changed_.notify_all();
      return;
    }
  }
  work_();
}

void CoalescedWork::serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return asked_ || stopping_; });
    if (!asked_) return;
    asked_ = false;
    lock.unlock();
    work_();
    lock.lock();
  }
}

}  // namespace kes::sync
