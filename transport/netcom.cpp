#include "transport/netcom.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <system_error>

namespace NetworkCom {

namespace {

constexpr DWORD kNotConnected = 2250;
// Received payloads grow in steps of this size, so a frame that announces much and sends little
// costs little memory.
constexpr std::uint32_t kReceiveChunk = 1u << 20;
// How long a goodbye may wait for the peer to take it.
constexpr auto kGoodbyeTime = std::chrono::seconds(2);
// Word of a negotiation packet that carries its sender's next action.
constexpr int kNextActionWord = 4;
// Answers the handshake's deadline allows for each layer's exchange: the longest, SSPI through SPNEGO,
// waits for three on either side.
constexpr int kAnswersPerExchange = 4;

std::size_t HeldCost(const CNetComPacket& packet) { return sizeof packet + packet.Loaded().size(); }

retcode Success() { return retcode::FromHRESULT(0); }
retcode Malformed() { return retcode::FromHRESULT(ERROR_INVALID_PARAMETER); }
retcode Negotiation(int code, const char16_t* text = nullptr) { return retcode::Make(RCK_NETWORK, code, text); }

// Negotiation status texts by code.
constexpr const char16_t* kNegotiationTexts[] = {
    u"The network connection failed to be negociated properly",
    u"The authentication protocol for this network connection failed",
    u"The encryption protocol for this network connection failed",
    u"The compression protocol for this network connection failed",
    u"The authentication protocol for this network connection is not supported",
    u"The encryption protocol for this network connection is not supported",
    u"The compression protocol for this network connection is not supported",
    u"The connection broker server has rejected this request",
    u"The connection broker server has rejected this request. The operator was not found in the database.",
};

// Negotiation status codes of the layers: failed, not supported.
enum LayerSlot { kAuthSlot, kEncryptSlot, kCompressSlot };
constexpr int kFailedCode[] = {2, 3, 4};
constexpr int kUnsupportedCode[] = {5, 6, 7};

using Clock = std::chrono::steady_clock;

std::optional<Clock::time_point> After(std::int64_t ms) {
  if (ms <= 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

// How long a negotiation waits: each answer whole within answerMs, the whole handshake until end.
struct CNetCom::Handshake {
  int answerMs;
  Deadline end;

  Deadline NextAnswer() const {
    Deadline answer = After(answerMs);
    return answer && end && *end < *answer ? end : answer;
  }
};

CNetCom::~CNetCom() {
  {
    std::lock_guard guard(helpersLock_);
    destroying_ = true;  // no reporter starts from here on
  }
  selfDelete_ = false;  // being destroyed already
  DeleteLayers();
}

void CNetCom::SetLink(std::unique_ptr<CNetCom_Link> link) { link_ = std::move(link); }
void CNetCom::SetAuthentication(std::unique_ptr<CNetCom_Authenticate> layer) { auth_ = std::move(layer); }
void CNetCom::SetEncryption(std::unique_ptr<CNetCom_Encrypt> layer) { encrypt_ = std::move(layer); }
void CNetCom::SetCompression(std::unique_ptr<CNetCom_Compression> layer) { compress_ = std::move(layer); }

void CNetCom::SetErrorCallback(NetComCallback callback, void* context) {
  callback_ = callback;
  context_ = context;
}

bool CNetCom::IsLinkConnected() const {
  bool listening = false;
  return link_ && link_->IsConnected(listening);
}

bool CNetCom::AssembleFrame(CNetComPacket& packet, std::vector<std::uint8_t>& frame) {
  FrameHeader header = packet.header;
  std::size_t length = packet.SerializedSize();
  bool compress = compress_ && compress_->IsLayerActive();
  bool encrypt = encrypt_ && encrypt_->IsLayerActive();
  if (length && (compress || encrypt)) {
    std::vector<std::uint8_t> payload = packet.Serialize();
    if (compress && !compress_->EncodeOutgoing(header[HW_COMPRESSED], payload)) return false;
    if (encrypt && !encrypt_->EncodeOutgoing(header[HW_ENCRYPTED], payload)) return false;
    length = payload.size();
    if (length > kMaxFramePayload) return false;
    frame.resize(kFrameHeaderSize + length);
    std::copy(payload.begin(), payload.end(), frame.begin() + kFrameHeaderSize);
  } else {
    // Without layers the entries go straight into the frame.
    if (length > kMaxFramePayload) return false;
    frame.resize(kFrameHeaderSize + length);
    packet.SerializeInto(frame.data() + kFrameHeaderSize);
  }
  header[HW_PAYLOAD_LENGTH] = std::uint32_t(length);
  header[HW_FRAME_LENGTH] = std::uint32_t(length) + kFrameHeaderSize;
  header[HW_CHECKSUM] = dataManagement::PayloadChecksum(frame.data() + kFrameHeaderSize, length);
  WriteFrameHeader(header, frame.data());
  return true;
}

std::vector<std::uint8_t> CNetCom::BuildWireFrame(CNetComPacket& packet) {
  std::vector<std::uint8_t> frame;
  if (!AssembleFrame(packet, frame)) frame.clear();
  return frame;
}

bool CNetCom::SendPacket(CNetComPacket& packet) {
  if (!IsLinkConnected()) return false;
  const std::uint64_t disconnections = disconnections_;
  retcode rc;
  {
    // One frame buffer serves every send, so sending allocates nothing once it has grown.
    std::lock_guard guard(sendLock_);
    if (!AssembleFrame(packet, sendFrame_)) return false;
    rc = link_->Send(sendFrame_.data(), std::uint32_t(sendFrame_.size()));
  }
  if (rc.GetCode() == 0) return true;
  // A send that a disconnection cut off, the goodbye's among them, is no link error.
  const bool cutOff = closing_ || disconnections_ != disconnections;
  if (rc.GetCode() != WAIT_TIMEOUT && rc.GetCode() != ERROR_TIMEOUT && !cutOff) ReportError(rc, false);
  return false;
}

bool CNetCom::SendPacket(std::unique_ptr<CNetComPacket> packet) { return packet && SendPacket(*packet); }

retcode CNetCom::DecodeWireFrame(const FrameHeader& header, std::vector<std::uint8_t> payload, CNetComPacket& out) {
  if (CheckFrameHeader(header) != 0 || payload.size() != header[HW_PAYLOAD_LENGTH] ||
      dataManagement::PayloadChecksum(payload.data(), payload.size()) != header[HW_CHECKSUM])
    return Malformed();
  // Undo the layers in the reverse order of sending; a flag whose layer is not running cannot be undone.
  std::pair<std::uint32_t, Support::CNetComLayerBase*> steps[] = {{header[HW_ENCRYPTED], encrypt_.get()},
                                                                   {header[HW_COMPRESSED], compress_.get()}};
  for (auto [flag, layer] : steps) {
    if (!flag) continue;
    if (!layer || !layer->IsLayerActive()) return Malformed();
    std::optional<std::vector<std::uint8_t>> decoded;
    if (!layer->DecodeIncoming(flag, payload.data(), std::uint32_t(payload.size()), decoded)) return Malformed();
    if (decoded) payload = std::move(*decoded);
  }
  out.Clear();
  out.header = header;
  if (!payload.empty()) out.LoadBuffer(std::move(payload));
  return Success();
}

retcode CNetCom::ReceivePacket(std::unique_ptr<CNetComPacket>& out, int timeoutMs) {
  return ReceiveFrame(out, After(timeoutMs));
}

retcode CNetCom::ReceiveFrame(std::unique_ptr<CNetComPacket>& out, const Deadline& deadline,
                              std::uint32_t maxPayload) {
  out.reset();
  if (!link_) return retcode::FromHRESULT(kNotConnected);
  // Every read gets what is left of the frame's time.
  auto receive = [&](void* into, std::uint32_t length) {
    int ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return retcode::FromHRESULT(ERROR_TIMEOUT);
      ms = int(std::min<std::int64_t>(left, INT_MAX));
    }
    return link_->Receive(into, length, ms);
  };
  std::uint8_t bytes[kFrameHeaderSize];
  retcode rc = receive(bytes, kFrameHeaderSize);
  if (!rc.IsSuccess()) return rc;
  FrameHeader header = ReadFrameHeader(bytes);
  if (CheckFrameHeader(header) != 0 || header[HW_PAYLOAD_LENGTH] > maxPayload) return Malformed();
  std::vector<std::uint8_t> payload;
  for (std::uint32_t size = header[HW_PAYLOAD_LENGTH]; payload.size() < size;) {
    std::size_t have = payload.size();
    payload.resize(have + std::min<std::size_t>(size - have, kReceiveChunk));
    rc = receive(payload.data() + have, std::uint32_t(payload.size() - have));
    if (!rc.IsSuccess()) return rc;
  }
  auto packet = std::make_unique<CNetComPacket>();
  rc = DecodeWireFrame(header, std::move(payload), *packet);
  if (rc.IsSuccess()) out = std::move(packet);
  return rc;
}

bool CNetCom::SendNegotiation(CNetComPacket& packet, int nextAction) {
  packet.header[HW_TYPE] = PT_NEGOTIATE;
  packet.header[kNextActionWord] = std::uint32_t(nextAction);
  return SendPacket(packet);
}

retcode CNetCom::ReceiveNegotiation(CNetComPacket& packet, int& peerAction, const Handshake& handshake) {
  std::unique_ptr<CNetComPacket> received;
  retcode rc = ReceiveFrame(received, handshake.NextAnswer(), kMaxNegotiationPayload);
  if (!rc.IsSuccess()) return rc;
  if (received->GetType() != PT_NEGOTIATE) return Malformed();
  packet.LoadBuffer(received->Loaded().data(), std::uint32_t(received->Loaded().size()));
  packet.header = received->header;
  peerAction = int(received->header[kNextActionWord]);
  return Success();
}

retcode CNetCom::ExchangeHello(bool isClient, const Handshake& handshake) {
  // What this side runs: authentication type (0 none), encryption (0 or 1), compression type + 1 (0 none).
  std::uint32_t mine[3] = {auth_ ? auth_->GetLayerType() : 0u, encrypt_ ? 1u : 0u,
                           compress_ ? compress_->GetLayerType() + 1u : 0u};
  static const char* const tags[3] = {"NA", "NE", "NC"};
  CNetComPacket hello(PT_NEGOTIATE);
  int peerAction = 0;
  if (isClient) {
    for (int i = 0; i < 3; ++i) hello.AddEntry(&mine[i], 4, tags[i]);
    if (!SendNegotiation(hello, Support::NA_SEND_AND_WAIT)) return Negotiation(1);
    CNetComPacket answer;
    retcode verdict;
    if (!ReceiveNegotiation(answer, peerAction, handshake).IsSuccess() || !answer.GetRetcode("NR", verdict))
      return Negotiation(1);
    return verdict;
  }
  if (!ReceiveNegotiation(hello, peerAction, handshake).IsSuccess()) return Negotiation(1);
  retcode verdict = Success();
  for (int i = 0; i < 3; ++i) {
    std::uint32_t theirs = 0;
    if (!hello.GetEntryUInt32(tags[i], theirs)) verdict = Negotiation(1);
    if (verdict.IsSuccess() && theirs != mine[i]) verdict = Negotiation(kUnsupportedCode[i]);
  }
  CNetComPacket answer(PT_NEGOTIATE);
  answer.AddRetcode(verdict, "NR");
  if (!SendNegotiation(answer, Support::NA_SEND_AND_FINISH)) return Negotiation(1);
  return verdict;
}

retcode CNetCom::RunExchange(Support::CNetComLayerBase& layer, bool isClient, const Handshake& handshake) {
  auto clientToServer = std::make_unique<CNetComPacket>(PT_NEGOTIATE);
  auto serverToClient = std::make_unique<CNetComPacket>(PT_NEGOTIATE);
  auto& mine = isClient ? clientToServer : serverToClient;
  auto& theirs = isClient ? serverToClient : clientToServer;
  int peerAction = Support::NA_SEND_AND_WAIT;  // before the first packet the peer is about to speak
  bool heard = false;
  if (isClient) {
    // The server opens every exchange.
    if (!ReceiveNegotiation(*theirs, peerAction, handshake).IsSuccess()) return Negotiation(1);
    heard = true;
  }
  for (int step = 0;; ++step) {
    int next = Support::NA_FINISHED;
    retcode rc = layer.Negotiate(isClient, step, *clientToServer, *serverToClient, next);
    bool peerWaits = heard && peerAction == Support::NA_SEND_AND_WAIT;
    bool opening = !isClient && step == 0;
    if ((next == Support::NA_SEND_AND_FINISH || next == Support::NA_SEND_AND_WAIT || peerWaits || opening) &&
        !SendNegotiation(*mine, next))
      return Negotiation(1);
    if (!rc.IsSuccess() || next != Support::NA_SEND_AND_WAIT) return rc;
    // The peer said it was done: no answer will come.
    if (heard && peerAction != Support::NA_SEND_AND_WAIT) return Negotiation(1);
    mine = std::make_unique<CNetComPacket>(PT_NEGOTIATE);
    if (!ReceiveNegotiation(*theirs, peerAction, handshake).IsSuccess()) return Negotiation(1);
    heard = true;
  }
}

retcode CNetCom::Negotiate(bool isClient, int timeoutMs) {
  SetLayersActive(false);
  // Encryption first: each layer runs as soon as its exchange is done, so what the later exchanges
  // carry (credentials among them) already travels encrypted.
  std::pair<Support::CNetComLayerBase*, LayerSlot> layers[] = {
      {encrypt_.get(), kEncryptSlot}, {auth_.get(), kAuthSlot}, {compress_.get(), kCompressSlot}};
  // The hello is one answer; a peer that keeps an exchange going, each answer just in time, is stopped
  // by the whole handshake's deadline.
  std::int64_t answers = 1;
  for (auto [layer, slot] : layers)
    if (layer) answers += kAnswersPerExchange;
  const Handshake handshake{timeoutMs, After(std::int64_t(timeoutMs) * answers)};
  retcode rc = detail_ = ExchangeHello(isClient, handshake);
  if (!rc.IsSuccess()) return rc;
  for (auto [layer, slot] : layers) {
    if (!layer) continue;
    rc = detail_ = RunExchange(*layer, isClient, handshake);
    if (!rc.IsSuccess()) {
      SetLayersActive(false);
      return rc.GetKind() == RCK_NETWORK ? rc : Negotiation(kFailedCode[slot], RetcodeMessage(rc).GetText());
    }
    layer->SetLayerActive(true);
  }
  return Success();
}

void CNetCom::SetLayersActive(bool on) {
  for (Support::CNetComLayerBase* layer :
       {static_cast<Support::CNetComLayerBase*>(auth_.get()), static_cast<Support::CNetComLayerBase*>(encrypt_.get()),
        static_cast<Support::CNetComLayerBase*>(compress_.get())})
    if (layer) layer->SetLayerActive(on);
}

void CNetCom::ReceiveLoop() {
  while (!stopping_) {
    std::unique_ptr<CNetComPacket> packet;
    retcode rc = ReceivePacket(packet, -1);
    if (stopping_) break;
    if (!rc.IsSuccess() || packet->GetType() == PT_GOODBYE) {
      // A frame that does not parse leaves the stream out of step: the connection is over either way.
      ReportError(rc.IsSuccess() ? retcode::FromHRESULT(kNotConnected) : rc, false);
      break;
    }
    if (packet->GetType() == PT_NEGOTIATE) continue;
    std::unique_lock guard(listLock_);
    const std::size_t cost = HeldCost(*packet);
    // A reply given up, before or while it waits for room, is dropped rather than held back.
    const auto givenUp = [&] {
      return packet->GetType() == PT_REPLY &&
             std::find(cancelled_.begin(), cancelled_.end(), packet->GetId()) != cancelled_.end();
    };
    room_.wait(guard, [&] { return stopping_ || givenUp() || received_.empty() || held_ + cost <= kMaxHeldBytes; });
    if (stopping_) break;
    if (givenUp()) continue;
    held_ += cost;
    received_.push_back(std::move(packet));
    arrived_.notify_all();
  }
  EndReceiving();
}

void CNetCom::EndReceiving() {
  {
    std::lock_guard guard(listLock_);
    receiving_ = false;
  }
  arrived_.notify_all();
}

void CNetCom::StartReceiving() {
  std::lock_guard guard(workersLock_);
  StopWorkersLocked();
  stopping_ = false;
  receiving_ = true;
  receiveThread_ = std::thread([this] { ReceiveLoop(); });
}

void CNetCom::StartNegotiation(bool isClient, int timeoutMs) {
  std::lock_guard guard(workersLock_);
  StopWorkersLocked();
  stopping_ = false;
  receiving_ = true;
  negotiateThread_ = std::thread([this, isClient, timeoutMs] {
    retcode rc = Negotiate(isClient, timeoutMs);
    if (rc.IsSuccess()) {
      ReceiveLoop();
      return;
    }
    EndReceiving();
    if (stopping_) return;
    // A peer that did not negotiate gets nothing more from this connection, reported or not.
    if (reportErrors_)
      ReportError(rc, false);
    else
      Spawn([this] { Disconnect(false); });
  });
}

void CNetCom::StopWorkers() {
  std::lock_guard guard(workersLock_);
  StopWorkersLocked();
}

void CNetCom::StopWorkersLocked() {
  {
    // Under the list's lock, so a worker about to wait for room sees the flag.
    std::lock_guard guard(listLock_);
    stopping_ = true;
  }
  room_.notify_all();
  if (link_ && (receiveThread_.joinable() || negotiateThread_.joinable())) link_->Interrupt();
  for (std::thread* worker : {&receiveThread_, &negotiateThread_}) {
    // A worker that stops itself leaves its handle for the next stop, on another thread, to join.
    if (worker->joinable() && worker->get_id() != std::this_thread::get_id()) worker->join();
  }
  arrived_.notify_all();
}

std::unique_ptr<CNetComPacket> CNetCom::TakeReplyPacket(std::uint32_t id) {
  std::lock_guard guard(listLock_);
  auto at = std::find_if(received_.begin(), received_.end(), [id](const auto& p) { return p->GetId() == id; });
  if (at == received_.end()) return nullptr;
  auto packet = std::move(*at);
  received_.erase(at);
  Released(*packet);
  return packet;
}

std::unique_ptr<CNetComPacket> CNetCom::TakeNextPacket(DWORD ms) {
  std::unique_lock guard(listLock_);
  // Nothing more can come once no worker receives.
  auto ready = [this] { return !received_.empty() || !receiving_; };
  if (ms == INFINITE)
    arrived_.wait(guard, ready);
  else
    arrived_.wait_for(guard, std::chrono::milliseconds(ms), ready);
  if (received_.empty()) return nullptr;
  auto packet = std::move(received_.front());
  received_.pop_front();
  Released(*packet);
  return packet;
}

void CNetCom::AddCancelledId(std::uint32_t id) {
  std::lock_guard guard(listLock_);
  cancelled_.push_back(id);
  std::erase_if(received_, [this, id](const auto& p) {
    if (p->GetType() != PT_REPLY || p->GetId() != id) return false;
    Released(*p);
    return true;
  });
  room_.notify_all();  // the receive worker may hold a reply to it
}

bool CNetCom::IsCancelledId(std::uint32_t id) const {
  std::lock_guard guard(listLock_);
  return std::find(cancelled_.begin(), cancelled_.end(), id) != cancelled_.end();
}

void CNetCom::Disconnect(bool sendGoodbye) {
  std::unique_lock guard(closeLock_, std::try_to_lock);
  if (!guard.owns_lock() || closing_.exchange(true)) return;
  ++disconnections_;
  if (link_ && link_->IsOpen()) {
    StopWorkers();
    bool listening = false;
    if (sendGoodbye && link_->IsConnected(listening) && !listening) SendGoodbye();
    link_->Close();
    FreeBuffers();
  }
  if (selfDelete_) {
    // The destructor waits for this call to let go of closeLock_, and for the reporter it runs on.
    std::thread([this] { delete this; }).detach();
    return;
  }
  SetLayersActive(false);
  closing_ = false;
  arrived_.notify_all();
}

void CNetCom::SendGoodbye() {
  // A peer that reads nothing would hold the goodbye, or a send before it, for ever: past a short wait
  // the link is closed under them, which ends both.
  std::mutex lock;
  std::condition_variable changed;
  bool sent = false;
  std::thread guard;
  try {
    guard = std::thread([&] {
      std::unique_lock wait(lock);
      if (!changed.wait_for(wait, kGoodbyeTime, [&] { return sent; })) link_->Close();
    });
  } catch (const std::system_error&) {
    return;  // a goodbye that nothing bounds is not sent
  }
  CNetComPacket goodbye(PT_GOODBYE);
  SendPacket(goodbye);
  {
    std::lock_guard done(lock);
    sent = true;
  }
  changed.notify_all();
  guard.join();
}

void CNetCom::Spawn(std::function<void()> body) {
  std::lock_guard guard(helpersLock_);
  if (destroying_) return;
  // Join the reporters that have ended, so a long-lived connection does not collect them.
  std::erase_if(helpers_, [](Helper& helper) {
    if (!*helper.done) return false;
    helper.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  helpers_.push_back({std::thread([body = std::move(body), done] {
                        body();
                        *done = true;
                      }),
                      done});
}

void CNetCom::ReportError(retcode error, bool synchronous) {
  if (!reportErrors_) return;
  if (!synchronous) {
    // The whole result goes along: its kind tells a negotiation status from a socket error.
    Spawn([this, error] { ReportError(error, true); });
    return;
  }
  if (callback_) {
    NetComEvent event;
    event.connection = this;
    event.context = context_;
    event.error = error;
    callback_(event);
  }
  Disconnect(false);
}

void CNetCom::JoinHelpers() {
  std::vector<Helper> helpers;
  {
    std::lock_guard guard(helpersLock_);
    helpers.swap(helpers_);
  }
  for (auto& helper : helpers) {
    if (helper.thread.get_id() != std::this_thread::get_id()) {
      helper.thread.join();
      continue;
    }
    // Called from the error callback: this reporter goes on after the call returns.
    std::lock_guard guard(helpersLock_);
    if (destroying_)
      helper.thread.detach();
    else
      helpers_.push_back(std::move(helper));
  }
}

void CNetCom::DeleteLayers() {
  Disconnect(false);
  // A Disconnect on another thread (an error reporter's) may still be closing the link; then the
  // workers and the reporters end before anything they use is freed.
  std::lock_guard guard(closeLock_);
  StopWorkers();
  JoinHelpers();
  link_.reset();
  auth_.reset();
  encrypt_.reset();
  compress_.reset();
  FreeBuffers();
  {
    std::lock_guard guard(listLock_);
    cancelled_.clear();
  }
  selfDelete_ = false;
}

void CNetCom::FreeBuffers() {
  std::lock_guard guard(listLock_);
  received_.clear();
  held_ = 0;
  room_.notify_all();
}

std::size_t CNetCom::HeldBytes() const {
  std::lock_guard guard(listLock_);
  return held_;
}

void CNetCom::Released(const CNetComPacket& packet) {
  held_ -= HeldCost(packet);
  room_.notify_all();
}

std::u16string CNetCom::GetNegotiationErrorText(retcode rc) {
  std::int64_t code = rc.GetCode();
  if (code < 1 || code > std::int64_t(std::size(kNegotiationTexts))) return {};
  return kNegotiationTexts[code - 1];
}

CNetCom& GetProcessConnection() {
  static CNetCom connection;
  return connection;
}

}  // namespace NetworkCom
