// The control signals of the agent's helper programs (kessrvui, kestarms): SIGTERM and SIGINT ask the
// program to end, SIGPIPE is ignored. BlockControlSignals runs first in main, before any thread starts;
// a StopOnSignals then takes the signals on a thread of its own and sets the stop flag when one
// arrives. The destructor sets the flag too and joins the thread.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

namespace kes::agent::helpers {

sigset_t BlockControlSignals();

class StopOnSignals {
 public:
  StopOnSignals(sigset_t controls, std::atomic<bool>& stop);
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  std::atomic<bool>& stop_;
  std::thread thread_;
};

}  // namespace kes::agent::helpers
