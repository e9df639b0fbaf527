#include "tester/testrequest.h"

#include "agent/central/client.h"
#include "agent/protocol/socket.h"

namespace kes::tester {

namespace central = kes::agent::central;
using kes::agent::KesSocket2;
using kes::agent::ERROR_NOT_CONNECTED;

namespace {
constexpr DWORD kRefused = 1229;     // ERROR_CONNECTION_REFUSED
constexpr DWORD kWsaRefused = 10061;  // WSAECONNREFUSED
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
}

void TestRequestSender::IniTestRequestClientCount(unsigned n) {
  std::lock_guard hold(lock_);
  limit_ = n ? n : 1;
  closed_ = false;
}

void TestRequestSender::CloseTestRequestClients() {
  std::lock_guard hold(lock_);
  closed_ = true;
  for (KesSocket2* socket : open_) socket->Shutdown();
  freed_.notify_all();
}

DWORD TestRequestSender::SendTestRequest(KCS_LOADTEST_TYPE type, const std::u16string& host, DWORD port,
                                         DWORD ttlMs) {
  if (type > LOADTEST_AUDIT_LOGIN) return ERROR_INVALID_PARAMETER;
  if (const DWORD error = KesSocket2::GetStartupError()) return error;
  KesSocket2 socket(0);
  {
    std::unique_lock hold(lock_);
    freed_.wait(hold, [&] { return closed_ || open_.size() < limit_; });
    if (closed_) return kTestRequestClosed;
    open_.insert(&socket);
  }
  DWORD result = Exchange(socket, type, host, port, ttlMs);
  std::lock_guard hold(lock_);
  open_.erase(&socket);
  freed_.notify_one();
  return closed_ ? kTestRequestClosed : result;
}

DWORD TestRequestSender::Exchange(KesSocket2& socket, KCS_LOADTEST_TYPE type, const std::u16string& host, DWORD port,
                                  DWORD ttlMs) {
  const int ttl = static_cast<int>(ttlMs);
  socket.SetMaxMessage(central::kMaxCentralReply);
  NetworkCom::ONetConnector target;
  target.SetAddress(host.c_str());
  target.SetInt32("napn", static_cast<std::int32_t>(port));
  const retcode connected = socket.Connect(target, 1, ttl);
  if (!connected.IsSuccess()) {
    const auto code = static_cast<DWORD>(connected.GetCode());
    const DWORD error = connected.GetKind() == RCK_HRESULT ? code & 0xFFFF : code;
    return error == kWsaRefused ? kRefused : (error ? error : ERROR_NOT_CONNECTED);
  }

  const std::vector<std::uint8_t>& wire = wires_[type];
  if (const DWORD error = socket.SendMsg(wire.data(), static_cast<std::uint32_t>(wire.size()), 0)) return error;
  if (type == LOADTEST_AUDIT_RMC || type == LOADTEST_AUDIT_LOGIN) return 0;

  kes::agent::KesCSFrame_Base reply;
  if (const DWORD error = central::ReadCentralReply(socket, reply, ttl)) return error;
  if (reply.frameType == 1 && reply.resultCode == central::kUnknownRequestResult) return 1736;
  return 0;
}

}  // namespace kes::tester
