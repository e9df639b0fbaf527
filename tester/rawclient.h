// The load test's yardstick: threads that each loop over one short connection to the server, send a
// prebuilt request (the same bytes the load test sends: type 0, then each ticked type in turn) and read
// its reply, on plain blocking sockets (the connection header asks for no cipher), with no pool, no
// per-request frame building, no decoding and no result reporting. Start and Stop from one thread; the counts are read from any.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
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
  // Frees blocked calls and joins every thread.
  void Stop();
  // Requests answered (an audit event: sent), and those that failed.
  unsigned Answered() const { return answered_.load(); }
  unsigned Failed() const { return failed_.load(); }

 private:
  struct Request {
    std::vector<std::uint8_t> wire;
    bool answered = true;  // audit events get no reply
  };
  void Loop(std::size_t first);
  bool Once(const Request& request);

  std::vector<Request> requests_;
  LoadTestTarget target_;
  sockaddr_storage address_{};
  socklen_t addressLength_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> answered_{0};
  std::atomic<unsigned> failed_{0};
  std::vector<std::thread> threads_;
};

}  // namespace kes::tester
