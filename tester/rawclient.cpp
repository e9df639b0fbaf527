#include "tester/rawclient.h"

#include "agent/central/client.h"
#include "agent/protocol/socket.h"

namespace kes::tester {

RawLoadClient::RawLoadClient(const kes::agent::central::CentralIdentity& identity,
                             const std::vector<KCS_LOADTEST_TYPE>& types) {
  requests_.push_back({TestRequestWire(identity, LOADTEST_FIRST_TIME), true});
  for (KCS_LOADTEST_TYPE type : types) {
    if (type == LOADTEST_FIRST_TIME) continue;
    requests_.push_back({TestRequestWire(identity, type), type == LOADTEST_CHECK_UPDATE});
  }
}

void RawLoadClient::Start(const LoadTestTarget& target, unsigned threads) {
  Stop();
  target_ = target;
  stop_.store(false);
  answered_.store(0);
  failed_.store(0);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this, i] { Loop(i % requests_.size()); });
}

void RawLoadClient::Stop() {
  stop_.store(true);
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void RawLoadClient::Loop(std::size_t next) {
  while (!stop_.load()) {
    const bool ok = Once(requests_[next]);
    // A request cut short by Stop is not counted either way.
    if (stop_.load()) return;
    (ok ? answered_ : failed_).fetch_add(1);
    next = (next + 1) % requests_.size();
  }
}

bool RawLoadClient::Once(const Request& request) {
  kes::agent::KesSocket2 socket(0);
  socket.SetMaxMessage(kes::agent::central::kMaxCentralReply);
  NetworkCom::ONetConnector target;
  target.SetAddress(target_.host.c_str());
  target.SetInt32("napn", static_cast<std::int32_t>(target_.port));
  const int ttl = static_cast<int>(target_.ttlMs);
  if (!socket.Connect(target, 1, ttl).IsSuccess()) return false;
  if (socket.SendMsg(request.wire.data(), static_cast<std::uint32_t>(request.wire.size()), 0) != 0) return false;
  if (!request.answered) return true;
  std::vector<std::uint8_t> reply;
  return socket.ReadMsg(reply, ttl) == 0;
}

}  // namespace kes::tester
