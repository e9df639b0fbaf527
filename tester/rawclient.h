// The load test's yardstick: threads that each loop over one request after another to the server (type
// 0, then each ticked type in turn), with no pool, no reporting, and nothing between one request and the
// next. Each request is the engine's own (TestRequestSender): the logon, the prebuilt frame, the reply
// read as it arrives within the request's ttl. Start and Stop from one thread; the counts are read from
// any.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "tester/loadtest.h"

namespace kes::tester {

class RawLoadClient {
 public:
  // The requests of one cycle: type 0 and the given types, in that order.
  RawLoadClient(const kes::agent::central::CentralIdentity& identity, const std::vector<KCS_LOADTEST_TYPE>& types);
  ~RawLoadClient() { Stop(); }
  RawLoadClient(const RawLoadClient&) = delete;
  RawLoadClient& operator=(const RawLoadClient&) = delete;

  void Start(const LoadTestTarget& target, unsigned threads);
  // Ends the requests under way at once and joins every thread.
  void Stop();
  // Requests answered (an audit event: sent), and those that failed.
  unsigned Answered() const { return answered_.load(); }
  unsigned Failed() const { return failed_.load(); }

 private:
  void Loop(std::size_t first);

  TestRequestSender sender_;
  std::vector<KCS_LOADTEST_TYPE> requests_;
  LoadTestTarget target_;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> answered_{0};
  std::atomic<unsigned> failed_{0};
  std::vector<std::thread> threads_;
};

}  // namespace kes::tester
