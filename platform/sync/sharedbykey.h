// Objects shared per key within a process: the first opener of a key makes the object, later openers get
// the same one while any of them still holds it. Making runs outside the table's lock, so slow makes of
// different keys overlap, and openers of one key wait for its first maker. Slots nobody holds are swept
// once the table has doubled since the last sweep, so an open costs the same with ten thousand keys alive
// as with ten. The objects opened last stay alive after their last holder lets go (as many as the table
// was told to keep), so a key opened again and again is not made again each time. Thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/win32/types.h"

namespace kes::sync {

template <typename Key, typename T>
class SharedByKey {
 public:
  explicit SharedByKey(std::size_t keepRecent = 0) : keepRecent_(keepRecent) {}

  // `make(std::shared_ptr<T>&)` answers ERROR_SUCCESS with the object made, or a Win32 code; a failed make
  // leaves the key free for the next opener to try again.
  template <typename Make>
  DWORD open(const Key& key, std::shared_ptr<T>& out, Make&& make) {
    return open(key, out, std::forward<Make>(make), [](const T&) { return true; });
  }

  // The same, where an object that `valid` refuses is not handed out again: a new one is made for the
  // key, and the old one lives on only for those who hold it.
  template <typename Make, typename Valid>
  DWORD open(const Key& key, std::shared_ptr<T>& out, Make&& make, Valid&& valid) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu_);
      std::shared_ptr<Slot>& held = slots_[key];
      if (!held) held = std::make_shared<Slot>();
      slot = held;
      sweep();
    }
    std::lock_guard lock(slot->mu);
    if (std::shared_ptr<T> existing = slot->value.lock(); existing && valid(*existing)) {
      keep(existing);
      out = std::move(existing);
      return ERROR_SUCCESS;
    }
    std::shared_ptr<T> made;
    if (const DWORD err = make(made)) return err;
    slot->value = made;
    keep(made);
    out = std::move(made);
    return ERROR_SUCCESS;
  }

  // Lets go of the kept objects `match(const T&)` picks: one nobody else holds ends here, in the caller's
  // thread. Those still held elsewhere live on, and are kept again when next opened.
  template <typename Match>
  void letGoOf(Match&& match) {
    std::deque<std::shared_ptr<T>> dropped;
    std::lock_guard lock(keptMu_);
    for (auto at = recent_.begin(); at != recent_.end();) {
      if (match(**at)) {
        dropped.push_back(std::move(*at));
        at = recent_.erase(at);
      } else {
        ++at;
      }
    }
  }

  // Lets go of the objects kept for reuse; those still held elsewhere live on.
  void dropKept() {
    std::deque<std::shared_ptr<T>> dropped;
    std::lock_guard lock(keptMu_);
    dropped.swap(recent_);
  }

  // Slots in the table, swept or not yet (for tests).
  std::size_t slotCount() const {
    std::lock_guard lock(mu_);
    return slots_.size();
  }

 private:
  static constexpr std::size_t kSweepFloor = 64;

  struct Slot {
    std::mutex mu;
    std::weak_ptr<T> value;
  };

  // Under mu_: a slot whose only reference is the table's has no opener between its two locks, so its
  // lock is free; taking it still orders the look at value after the last opener's write of it.
  void sweep() {
    if (slots_.size() < 2 * kept_ + kSweepFloor) return;
    std::erase_if(slots_, [](const auto& entry) {
      if (entry.second.use_count() != 1) return false;
      std::lock_guard lock(entry.second->mu);
      return entry.second->value.expired();
    });
    kept_ = slots_.size();
  }

  // The newest first; the one pushed out is released outside the lock, since releasing it may close it.
  void keep(const std::shared_ptr<T>& object) {
    if (keepRecent_ == 0) return;
    std::shared_ptr<T> out;
    std::lock_guard lock(keptMu_);
    if (!recent_.empty() && recent_.front() == object) return;
    if (const auto at = std::find(recent_.begin(), recent_.end(), object); at != recent_.end()) {
      recent_.erase(at);
    } else if (recent_.size() == keepRecent_) {
      out = std::move(recent_.back());
      recent_.pop_back();
    }
    recent_.push_front(object);
  }

  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<Slot>> slots_;
  std::size_t kept_ = 0;
  const std::size_t keepRecent_;
  std::mutex keptMu_;
  std::deque<std::shared_ptr<T>> recent_;
};

}  // namespace kes::sync
