// Work run on a thread of its own when asked, so that the one who asks never waits for it. Asks that
// come while the work runs make it run once more afterwards, however many they were. The thread is made
// at the first ask; destroying the object waits for the work under way and the run still owed.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kes::sync {

class CoalescedWork {
 public:
  explicit CoalescedWork(std::function<void()> work);
  ~CoalescedWork();
  CoalescedWork(const CoalescedWork&) = delete;
  CoalescedWork& operator=(const CoalescedWork&) = delete;

  // When no thread can be made, the work runs on the caller's thread instead.
  void ask();

 private:
  void serve();

  const std::function<void()> work_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool asked_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kes::sync
