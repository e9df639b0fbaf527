#include "platform/sync/thread.h"

#include <thread>

namespace kes::sync {

Thread Thread::start(std::function<void()> body) {
  Thread t;
  t.done_ = Event::create(Reset::Manual, false);
  std::thread([body = std::move(body), done = t.done_] {
    body();
    done.set();
  }).detach();
  return t;
}

}  // namespace kes::sync
