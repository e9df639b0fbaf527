#include "agent/helpers/programsignals.h"

#include <ctime>

namespace kes::agent::helpers {

sigset_t BlockControlSignals() {
  sigset_t controls;
  sigemptyset(&controls);
  sigaddset(&controls, SIGTERM);
  sigaddset(&controls, SIGINT);
  pthread_sigmask(SIG_BLOCK, &controls, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return controls;
}

StopOnSignals::StopOnSignals(sigset_t controls, std::atomic<bool>& stop) : stop_(stop) {
  thread_ = std::thread([controls, &stop] {
    const timespec wait{0, 100 * 1000 * 1000};
    while (!stop) {
      siginfo_t info{};
      if (sigtimedwait(&controls, &info, &wait) > 0) stop = true;
    }
  });
}

StopOnSignals::~StopOnSignals() {
  stop_ = true;
  thread_.join();
}

}  // namespace kes::agent::helpers
