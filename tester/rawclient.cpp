#include "tester/rawclient.h"

namespace kes::tester {

RawLoadClient::RawLoadClient(const kes::agent::central::CentralIdentity& identity,
                             const std::vector<KCS_LOADTEST_TYPE>& types)
    : sender_(identity) {
  requests_.push_back(LOADTEST_FIRST_TIME);
  for (KCS_LOADTEST_TYPE type : types)
    if (type != LOADTEST_FIRST_TIME) requests_.push_back(type);
}

void RawLoadClient::Start(const LoadTestTarget& target, unsigned threads) {
  Stop();
  target_ = target;
  sender_.IniTestRequestClientCount(kTestClientCount);
  stop_.store(false);
  answered_.store(0);
  failed_.store(0);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this, i] { Loop(i % requests_.size()); });
}

void RawLoadClient::Stop() {
  stop_.store(true);
  // The requests under way end now, not at their ttl: the run stops when it is told.
  sender_.CloseTestRequestClients();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void RawLoadClient::Loop(std::size_t next) {
  while (!stop_.load()) {
    const DWORD result = sender_.SendTestRequest(requests_[next], target_.host, target_.port, target_.ttlMs);
    // A request cut short by Stop is not counted either way.
    if (stop_.load()) return;
    (result == 0 ? answered_ : failed_).fetch_add(1);
    next = (next + 1) % requests_.size();
  }
}

}  // namespace kes::tester
