#include "scripted_agent.h"

#include <chrono>
#include <cstring>

#include "agent/protocol/bytes.h"
#include "agent/protocol/server.h"
#include "transport/sspi.h"

namespace kes::agent::testing {

namespace Sspi = NetworkCom::Sspi;

namespace {

constexpr int kStepMs = 20000;

std::vector<std::uint8_t> Marker(const char* marker) { return {marker, marker + kMarkerSize}; }

bool SendMessage(KesSocket2& socket, const std::vector<std::uint8_t>& message) {
  return socket.SendMsg(message.data(), static_cast<std::uint32_t>(message.size()), 0) == 0;
}

bool SendMarker(KesSocket2& socket, const char* marker, HRESULT status) {
  std::uint8_t bytes[4];
  StoreU32(bytes, static_cast<std::uint32_t>(status));
  return SendMessage(socket, Marker(marker)) && socket.SendMsg(bytes, 4, 0) == 0;
}

bool SendForgedAnswer(KesSocket2& socket, std::int32_t id) {
  KesCSFrame answer;
  answer.ID = id;
  answer.frameType = 1;
  answer.AddDataString(u"forged", u"x");
  return SendMessage(socket, answer.ToWire());
}

// The check frame as the socket is about to send it under its keys, as it goes on the wire: its
// length, its bytes sealed under a copy of the link's keys, and the tag.
std::vector<std::uint8_t> CheckFrameWire(const KesSocket2& socket) {
  std::vector<std::uint8_t> state;
  socket.Link()->Store(state);
  auto copy = LinkCipher::Load(state);
  std::vector<std::uint8_t> wire(4 + kMarkerSize + LinkCipher::kTagSize);
  StoreU32(wire.data(), kMarkerSize);
  std::memcpy(wire.data() + 4, kLinkReady, kMarkerSize);
  std::uint8_t header[5] = {'M'};
  StoreU32(header + 1, kMarkerSize);
  if (!copy || !copy->Seal(header, wire.data() + 4, kMarkerSize, wire.data() + 4 + kMarkerSize)) return {};
  return wire;
}

}  // namespace

std::vector<WrongLogon> WrongLogons() {
  const std::pair<const char*, LogonStep> steps[] = {{"after the key exchange", LogonStep::kAfterKeyExchange},
                                                     {"after NEGOTIATE", LogonStep::kAfterNegotiate},
                                                     {"after AUTHENTICATE", LogonStep::kAfterAuthenticate},
                                                     {"at the nonce", LogonStep::kAtNonce},
                                                     {"at the check frame", LogonStep::kAtCheckFrame}};
  const std::pair<const char*, LogonFault> everywhere[] = {
      {"failure marker, status 0", LogonFault::kFailedMarker0},
      {"failure marker, status 1", LogonFault::kFailedMarker1},
      {"failure marker, an error", LogonFault::kFailedMarkerError},
      {"result marker, status 0", LogonFault::kResultMarker0},
      {"result marker, status 1", LogonFault::kResultMarker1},
      {"result marker, an error", LogonFault::kResultMarkerError},
      {"truncated message", LogonFault::kTruncated},
      {"empty message", LogonFault::kEmpty},
      {"connection closed", LogonFault::kClosed}};
  std::vector<WrongLogon> rows;
  for (const auto& [stepName, step] : steps) {
    for (const auto& [faultName, fault] : everywhere) {
      // The result marker with 0 after the answer is the logon's own message, not a wrong one.
      if (step == LogonStep::kAfterAuthenticate && fault == LogonFault::kResultMarker0) continue;
      rows.push_back({std::string(faultName) + " " + stepName, step, fault});
    }
  }
  rows.push_back({"success claimed without the session key", LogonStep::kAfterAuthenticate, LogonFault::kNoSessionKey});
  rows.push_back({"nonce one byte short", LogonStep::kAtNonce, LogonFault::kShortNonce});
  rows.push_back({"nonce one byte long", LogonStep::kAtNonce, LogonFault::kLongNonce});
  rows.push_back({"check frame skipped", LogonStep::kAtCheckFrame, LogonFault::kCheckSkipped});
  rows.push_back({"check frame in the clear", LogonStep::kAtCheckFrame, LogonFault::kCheckInClear});
  rows.push_back({"check frame under the exchange's keys", LogonStep::kAtCheckFrame, LogonFault::kCheckUnderExchangeKeys});
  rows.push_back({"check frame replayed from another connection", LogonStep::kAtCheckFrame, LogonFault::kCheckReplayed});
  return rows;
}

ScriptedAgent::ScriptedAgent(LogonStep step, LogonFault fault, const AgentLogon& logon) : step_(step), fault_(fault) {
  NetworkCom::ONetConnector connector;
  connector.SetBindChoice(2);
  connector.SetListenPort(0);
  ready_ = listener_.Listen(connector) == 0;
  port_ = listener_.LocalPort();
  thread_ = std::thread([this] { Run(); });
  if (ready_ && fault_ == LogonFault::kCheckReplayed) {
    AgentClient own;
    own.SetTimeout(kStepMs);
    ready_ = own.Connect(u"127.0.0.1", port_, AgentCipher::kAes, logon) == 0;
    own.Close();
    ready_ = ready_ && WaitEnded(1);
    ended_ = 0;
    requests_ = 0;
  }
}

ScriptedAgent::~ScriptedAgent() {
  stopping_ = true;
  listener_.Shutdown();
  {
    std::lock_guard hold(lock_);
    if (current_) current_->Shutdown();
  }
  thread_.join();
}

bool ScriptedAgent::WaitEnded(int connections) {
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (ended_.load() < connections) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::u16string> ScriptedAgent::RequestTexts() {
  std::lock_guard hold(lock_);
  return texts_;
}

void ScriptedAgent::Run() {
  while (!stopping_) {
    std::unique_ptr<KesSocket2> accepted = listener_.AcceptSocket();
    if (!accepted) return;
    {
      std::lock_guard hold(lock_);
      if (stopping_) return;
      current_ = accepted.get();
    }
    Serve(*accepted);
    {
      std::lock_guard hold(lock_);
      current_ = nullptr;
    }
    accepted.reset();
    ++ended_;
  }
}

void ScriptedAgent::Serve(KesSocket2& socket) {
  if (socket.AnswerHeader(kStepMs) != 0) return;
  if (socket.KeyExchangeOffered() && socket.RunKeyExchange(kStepMs) != 0) return;
  const bool honest = fault_ == LogonFault::kNone || (fault_ == LogonFault::kCheckReplayed && !honestOnce_);
  auto wrongAt = [&](LogonStep step) { return !honest && step_ == step; };
  auto misbehave = [&](const std::vector<std::uint8_t>& proper) {
    if (Misbehave(socket, proper)) ReadOn(socket);
  };

  std::vector<std::uint8_t> package;
  for (char16_t c : std::u16string(u"NTLM")) package.insert(package.end(), {std::uint8_t(c), std::uint8_t(c >> 8)});
  if (wrongAt(LogonStep::kAfterKeyExchange)) return misbehave(package);
  if (!SendMessage(socket, package)) return;

  Sspi::Credentials credentials;
  Sspi::Context context;
  std::vector<std::uint8_t> input, output;
  if (credentials.Acquire(u"NTLM", true, nullptr) != Sspi::SEC_E_OK) return;
  if (socket.ReadMsg(input, kStepMs) != 0) return;
  if (context.Accept(credentials, input, true, output) != Sspi::SEC_I_CONTINUE_NEEDED) return;
  if (wrongAt(LogonStep::kAfterNegotiate)) return misbehave(output);
  if (!SendMessage(socket, output)) return;

  if (socket.ReadMsg(input, kStepMs) != 0) return;
  std::vector<std::uint8_t> sessionKey(16, 0x11);
  if (wrongAt(LogonStep::kAfterAuthenticate) && fault_ != LogonFault::kNoSessionKey)
    return misbehave(Marker(kSspiResult));
  if (fault_ != LogonFault::kNoSessionKey || honest) {
    const Sspi::SecurityStatus status = context.Accept(credentials, input, false, output);
    if (status != Sspi::SEC_E_OK || context.SessionKey(sessionKey) != 0) {
      SendMarker(socket, kSspiResult, status < 0 ? status : Sspi::SEC_E_LOGON_DENIED);
      return;
    }
  }
  if (!SendMarker(socket, kSspiResult, 0)) return;

  std::uint8_t serverNonce[LinkCipher::kNonceSize];
  if (!LinkCipher::MakeNonce(serverNonce)) return;
  if (wrongAt(LogonStep::kAtNonce)) return misbehave({serverNonce, serverNonce + sizeof serverNonce});
  if (socket.SendMsg(serverNonce, sizeof serverNonce, 0) != 0) return;
  std::vector<std::uint8_t> clientNonce;
  if (socket.ReadMsg(clientNonce, kStepMs) != 0 || clientNonce.size() != LinkCipher::kNonceSize) return;

  if (wrongAt(LogonStep::kAtCheckFrame)) {
    switch (fault_) {
      case LogonFault::kCheckInClear: {
        std::vector<std::uint8_t> wire(4 + kMarkerSize + LinkCipher::kTagSize, 0);
        StoreU32(wire.data(), kMarkerSize);
        std::memcpy(wire.data() + 4, kLinkReady, kMarkerSize);
        if (socket.SendBytes(wire.data(), static_cast<std::uint32_t>(wire.size()), 1)) ReadOn(socket);
        return;
      }
      case LogonFault::kCheckUnderExchangeKeys:
        if (SendMessage(socket, Marker(kLinkReady))) ReadOn(socket);
        return;
      case LogonFault::kCheckReplayed:
        if (socket.SendBytes(recordedCheck_.data(), static_cast<std::uint32_t>(recordedCheck_.size()), 1))
          ReadOn(socket);
        return;
      default:
        break;
    }
    if (!socket.ProtectWithLogon(sessionKey, clientNonce.data(), serverNonce)) return;
    if (fault_ == LogonFault::kCheckSkipped) {
      if (SendForgedAnswer(socket, 40)) ReadOn(socket);
      return;
    }
    return misbehave(Marker(kLinkReady));
  }

  if (!socket.ProtectWithLogon(sessionKey, clientNonce.data(), serverNonce)) return;
  // The honest check frame goes as its recorded bytes, which shows them to be what a replay needs.
  std::vector<std::uint8_t> check = CheckFrameWire(socket);
  if (check.empty() || !socket.SendBytes(check.data(), static_cast<std::uint32_t>(check.size()), 1)) return;
  socket.LeaveNextFrame();
  recordedCheck_ = std::move(check);
  honestOnce_ = true;
  ReadOn(socket);
}

bool ScriptedAgent::Misbehave(KesSocket2& socket, const std::vector<std::uint8_t>& proper) {
  switch (fault_) {
    case LogonFault::kFailedMarker0:
      return SendMarker(socket, kSspiFailed, 0);
    case LogonFault::kFailedMarker1:
      return SendMarker(socket, kSspiFailed, 1);
    case LogonFault::kFailedMarkerError:
      return SendMarker(socket, kSspiFailed, Sspi::SEC_E_LOGON_DENIED);
    case LogonFault::kFailedMarkerStatus:
      return SendMarker(socket, kSspiFailed, failureStatus_.load());
    case LogonFault::kResultMarker0:
      return SendMarker(socket, kSspiResult, 0);
    case LogonFault::kResultMarker1:
      return SendMarker(socket, kSspiResult, 1);
    case LogonFault::kResultMarkerError:
      return SendMarker(socket, kSspiResult, Sspi::SEC_E_LOGON_DENIED);
    case LogonFault::kTruncated:
      return socket.SendMsg(proper.data(), static_cast<std::uint32_t>(proper.size() / 2), 0) == 0;
    case LogonFault::kEmpty:
      return socket.SendMsg(nullptr, 0, 0) == 0;
    case LogonFault::kOversized: {
      std::vector<std::uint8_t> grown = proper;
      grown.resize(Sspi::kMaxToken + 2, 0);
      return SendMessage(socket, grown);
    }
    case LogonFault::kShortNonce:
    case LogonFault::kLongNonce: {
      std::vector<std::uint8_t> nonce = proper;
      nonce.resize(fault_ == LogonFault::kShortNonce ? proper.size() - 1 : proper.size() + 1, 0x5A);
      return SendMessage(socket, nonce);
    }
    default:
      return false;
  }
}

void ScriptedAgent::ReadOn(KesSocket2& socket) {
  std::vector<std::uint8_t> message;
  for (;;) {
    const DWORD error = socket.ReadMsg(message, kStepMs);
    if (error == ERROR_TIMEOUT && !stopping_) ++outwaited_;
    if (error != 0 || stopping_) return;
    KesCSFrame request;
    if (!request.FromWire(message.data(), message.size())) continue;
    if (request.ID == kFrameClose) return;
    std::u16string text;
    for (const CSFrameData& item : request.Items()) text += item.name + u"=" + item.value + u";";
    {
      std::lock_guard hold(lock_);
      texts_.push_back(std::move(text));
    }
    ++requests_;
    if (!SendForgedAnswer(socket, request.ID)) return;
  }
}

}  // namespace kes::agent::testing
