#include "tester/testrequest.h"

#include "agent/central/client.h"
#include "agent/protocol/client.h"
#include "agent/protocol/socket.h"

namespace kes::tester {

namespace central = kes::agent::central;
using kes::agent::AgentClient;
using kes::agent::KesSocket2;
using kes::agent::ERROR_NOT_CONNECTED;

namespace {
constexpr unsigned kRemoteControlAudit = 1;
constexpr unsigned kLoginAudit = 2;
constexpr WORD kSessionEndedCode = 8;
}  // namespace

std::vector<std::uint8_t> TestRequestWire(const central::CentralIdentity& identity, KCS_LOADTEST_TYPE type) {
  central::CentralDataFrame frame(&identity);
  switch (type) {
    case LOADTEST_FIRST_TIME: frame.ID = central::kRequestSettings; break;
    case LOADTEST_CHECK_UPDATE:
      frame.ID = central::kRequestVersionCheck;
      frame.AddDataUInt(0);
      break;
    case LOADTEST_AUDIT_RMC:
    case LOADTEST_AUDIT_LOGIN:
      frame.ID = central::kRequestAuditEvent;
      frame.AddDataUInt(type == LOADTEST_AUDIT_RMC ? kRemoteControlAudit : kLoginAudit);
      frame.AddDataUInt(kSessionEndedCode);
      frame.AddDataString(u"Probewright load test");
      break;
  }
  return frame.ToWire();
}

TestRequestSender::TestRequestSender(central::CentralIdentity identity) : identity_(std::move(identity)) {
  for (KCS_LOADTEST_TYPE type : {LOADTEST_FIRST_TIME, LOADTEST_CHECK_UPDATE, LOADTEST_AUDIT_RMC, LOADTEST_AUDIT_LOGIN})
    wires_[type] = TestRequestWire(identity_, type);
  watchdog_ = std::thread([this] { Watchdog(); });
}

TestRequestSender::~TestRequestSender() {
  {
    std::lock_guard hold(lock_);
    ending_ = true;
    watch_.notify_all();
  }
  watchdog_.join();
}

void TestRequestSender::Watchdog() {
  std::unique_lock hold(lock_);
  while (!ending_) {
    auto next = std::chrono::steady_clock::time_point::max();
    const auto now = std::chrono::steady_clock::now();
    for (auto& [client, open] : open_) {
      if (open.timedOut) continue;
      if (open.deadline <= now) {
        // A connection that is not made yet is shut as soon as it is.
        if (const std::shared_ptr<KesSocket2> socket = client->Socket()) {
          socket->Shutdown();
          open.timedOut = true;
          continue;
        }
        next = std::min(next, now + std::chrono::milliseconds(10));
      } else {
        next = std::min(next, open.deadline);
      }
    }
    if (next == std::chrono::steady_clock::time_point::max())
      watch_.wait(hold);
    else
      watch_.wait_until(hold, next);
  }
}

void TestRequestSender::IniTestRequestClientCount(unsigned n) {
  std::lock_guard hold(lock_);
  limit_ = n ? n : 1;
  closed_ = false;
}

void TestRequestSender::CloseTestRequestClients() {
  std::lock_guard hold(lock_);
  closed_ = true;
  // Shut, not dropped: the client keeps its connection until its own thread lets go of it.
  for (const auto& [client, open] : open_)
    if (const std::shared_ptr<KesSocket2> socket = client->Socket()) socket->Shutdown();
  freed_.notify_all();
}

DWORD TestRequestSender::SendTestRequest(KCS_LOADTEST_TYPE type, const std::u16string& host, DWORD port,
                                         DWORD ttlMs) {
  if (type > LOADTEST_AUDIT_LOGIN) return ERROR_INVALID_PARAMETER;
  if (const DWORD error = KesSocket2::GetStartupError()) return error;
  AgentClient client;
  {
    std::unique_lock hold(lock_);
    freed_.wait(hold, [&] { return closed_ || open_.size() < limit_; });
    if (closed_) return kTestRequestClosed;
    open_[&client] = {std::chrono::steady_clock::now() + std::chrono::milliseconds(ttlMs), false};
    watch_.notify_all();
  }
  const DWORD result = Exchange(client, type, host, port, ttlMs);
  std::lock_guard hold(lock_);
  const bool timedOut = open_[&client].timedOut;
  open_.erase(&client);
  freed_.notify_one();
  // A request its ttl ended counts as timed out whatever the shut connection made of it.
  return closed_ ? kTestRequestClosed : timedOut ? ERROR_TIMEOUT : result;
}

DWORD TestRequestSender::Exchange(AgentClient& client, KCS_LOADTEST_TYPE type, const std::u16string& host, DWORD port,
                                  DWORD ttlMs) {
  const int ttl = static_cast<int>(ttlMs);
  if (port == 0 || port > 0xFFFF) return ERROR_INVALID_PARAMETER;
  client.SetTimeout(ttl);
  if (const HRESULT status = client.Connect(host, static_cast<std::uint16_t>(port), kes::agent::AgentCipher::kAes, {}))
    return central::LinkErrorCode(status);
  {
    // A close that came while the logon ran found no connection to shut: the request ends here, not at its ttl.
    std::lock_guard hold(lock_);
    if (closed_) return kTestRequestClosed;
  }
  const std::shared_ptr<KesSocket2> link = client.Socket();
  if (!link) return kTestRequestClosed;
  KesSocket2& socket = *link;
  socket.SetMaxMessage(central::kMaxCentralReply);

  const std::vector<std::uint8_t>& wire = wires_[type];
  if (const DWORD error = socket.SendMsg(wire.data(), static_cast<std::uint32_t>(wire.size()), 0)) return error;
  if (type == LOADTEST_AUDIT_RMC || type == LOADTEST_AUDIT_LOGIN) return 0;

  kes::agent::KesCSFrame_Base reply;
  if (const DWORD error = central::ReadCentralReply(socket, reply, ttl)) return error;
  if (reply.frameType == 1 && reply.resultCode == central::kUnknownRequestResult) return 1736;
  // Processed only as the client would take the answer: the settings come with their text, and so does an
  // update check's change (its result 1); an answer without them says why in its result, if at all.
  const DWORD code = reply.resultCode & 0xFFFF;
  if (reply.Items().empty() && (type == LOADTEST_FIRST_TIME || code != 0))
    return code != 0 && !(type == LOADTEST_CHECK_UPDATE && code == 1) ? code : ERROR_INVALID_DATA;
  return 0;
}

}  // namespace kes::tester
