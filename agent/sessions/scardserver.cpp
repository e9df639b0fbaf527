// The redirection server's threads: the command thread on the channel and the reader link's listener.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "agent/sessions/smartcard.h"
#include "platform/win32/errors.h"

namespace kes::agent::sessions {
namespace {

void SetEvent(int fd, bool& ok) {
  const std::uint64_t one = 1;
  ok = ::write(fd, &one, sizeof one) == sizeof one;
}

// Takes one wake-up of an eventfd that poll found readable.
void TakeEvent(int fd) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

// Clears an eventfd without blocking.
void ClearEvent(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) TakeEvent(fd);
}

}  // namespace

// ---- the reader link ----

CVirtualReaderLink::CVirtualReaderLink(SmartCardRedirectionServer& server, const machine::Machine& computer,
                                       DWORD& error)
    : server_(server), computer_(computer) {
  error = ERROR_SUCCESS;
  // One wake-up per driver command, as the driver sets the event once for each.
  sendEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  if (sendEvent_ < 0) {
    error = win32::lastError();
    ReaderDebugPrint("CreateEvent failed (snd) - 0x%x\n", error);
    return;
  }
  receiveEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (receiveEvent_ < 0) {
    error = win32::lastError();
    ReaderDebugPrint("CreateEvent failed (RCV) - 0x%x\n", error);
  }
}

CVirtualReaderLink::~CVirtualReaderLink() {
  StopListener();
  Disconnect();
  Close();
  if (sendEvent_ >= 0) ::close(sendEvent_);
  if (receiveEvent_ >= 0) ::close(receiveEvent_);
}

DWORD CVirtualReaderLink::Open() {
  std::lock_guard hold(lock_);
  if (device_.isOpen()) return ERROR_SUCCESS;
  if (const DWORD err = FindVirtualDriver(computer_, path_)) return err;
  return devices::DeviceFile::open(computer_, path_, device_);
}

bool CVirtualReaderLink::IsConnected() const {
  std::lock_guard hold(lock_);
  return connected_;
}

DWORD CVirtualReaderLink::Register(std::uint32_t operation) {
  const auto request = devices::readerRegistration(operation, sendEvent_, receiveEvent_);
  DWORD returned = 0;
  return device_.control(devices::kReaderRegistrationCode, request, {}, returned);
}

DWORD CVirtualReaderLink::Connect(const RawBlock& block) {
  {
    std::lock_guard hold(lock_);
    if (connected_) {
      ReaderDebugPrint("Connect: Already connected - stopping listener\n");
      return ERROR_SUCCESS;
    }
    if (block.cardData.size() > RawBlock::kCardDataMax) return ERROR_INVALID_PARAMETER;
    if (!block.cardData.empty()) std::memcpy(cardData_, block.cardData.data(), block.cardData.size());
    cardLength_ = block.cardData.size();
  }
  StopListener();
  server_.ResetListenerStop();
  ClearEvent(sendEvent_);
  listener_ = std::thread([this] { ReadEventHandler(); });
  std::lock_guard hold(lock_);
  const DWORD result = Register(devices::kReaderRegister);
  connected_ = result == ERROR_SUCCESS;
  return result;
}

void CVirtualReaderLink::Disconnect() {
  std::lock_guard hold(lock_);
  if (connected_) Register(devices::kReaderUnregister);
  connected_ = false;
}

void CVirtualReaderLink::StopListener() {
  if (!listener_.joinable()) return;
  server_.SignalListenerStop();
  listener_.join();
}

void CVirtualReaderLink::Close() {
  std::lock_guard hold(lock_);
  device_.close();
}

void CVirtualReaderLink::ReadEventHandler() {
  std::u16string path;
  {
    std::lock_guard hold(lock_);
    path = path_;
  }
  devices::DeviceFile device;
  if (devices::DeviceFile::open(computer_, path, device)) {
    ReaderDebugPrint("Event listener Done\n");
    return;
  }
  std::vector<std::uint8_t> command(devices::kReaderCommandMax);
  for (;;) {
    pollfd waits[2] = {{sendEvent_, POLLIN, 0}, {server_.ListenerStopEvent(), POLLIN, 0}};
    const int n = ::poll(waits, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || ((waits[0].revents | waits[1].revents) & (POLLERR | POLLNVAL))) {
      ReaderDebugPrint("ReadEventHandler: WaitForMultipleObjects returned 0x%x\n", static_cast<unsigned>(n));
      break;
    }
    if (waits[1].revents & POLLIN) {
      Disconnect();
      break;
    }
    TakeEvent(sendEvent_);
    DWORD got = 0;
    if (const DWORD err = device.read(command, got)) {
      ReaderDebugPrint("ReadEventHandler: ReadFile returned 0x%x\n", err);
      continue;
    }
    ReaderDebugPrint("ReadEventHandler: ReadFile returned 0x%x bytes\n", got);
    std::vector<std::uint8_t> answer;
    server_.SendPhysicalReaderRawData(std::span<const std::uint8_t>(command.data(), got), answer);
    ReaderDebugPrint("ReadEventHandler: ClientResponse returned 0x%x bytes (%p)\n", static_cast<unsigned>(answer.size()),
                     static_cast<const void*>(answer.data()));
    DWORD written = 0;
    if (device.write(answer, written) == ERROR_SUCCESS)
      ReaderDebugPrint("ReadEventHandler: WriteFile wrote 0x%x bytes\n", written);
    bool ok = false;
    SetEvent(receiveEvent_, ok);
    if (!ok) break;
  }
  ReaderDebugPrint("Event listener Done\n");
}

// ---- the server ----

SmartCardRedirectionServer::SmartCardRedirectionServer(machine::Machine computer, SmartCardTimings timings,
                                                       DWORD& error)
    : computer_(std::move(computer)), timings_(timings) {
  stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  error = stopEvent_ < 0 ? win32::lastError() : ERROR_SUCCESS;
}

SmartCardRedirectionServer::~SmartCardRedirectionServer() {
  {
    std::lock_guard hold(responseLock_);
    stopping_ = true;
  }
  responseChanged_.notify_all();
  if (channel_) channel_->Disconnect();
  if (commandThread_.joinable()) commandThread_.join();
  StopRedirection();
  if (stopEvent_ >= 0) ::close(stopEvent_);
}

void SmartCardRedirectionServer::ResetListenerStop() {
  ClearEvent(stopEvent_);
  std::lock_guard hold(responseLock_);
  listenerStopping_ = false;
}

void SmartCardRedirectionServer::SignalListenerStop() {
  {
    // A listener waiting for the client's answer stops waiting too.
    std::lock_guard hold(responseLock_);
    listenerStopping_ = true;
  }
  responseChanged_.notify_all();
  bool ok = false;
  SetEvent(stopEvent_, ok);
}

void SmartCardRedirectionServer::SetAnswerWait(int ms) {
  std::lock_guard hold(responseLock_);
  timings_.answerMs = ms;
}

void SmartCardRedirectionServer::StartCommandThread(std::unique_ptr<RedirectionChannel> channel) {
  channel_ = std::move(channel);
  commandThread_ = std::thread([this] { CommandThread(); });
}

bool SmartCardRedirectionServer::SendFrame(KesCSFrame& frame) {
  const std::vector<std::uint8_t> wire = frame.ToWire();
  std::lock_guard hold(sendLock_);
  return channel_->Send(wire, true) == 0;
}

void SmartCardRedirectionServer::CommandThread() {
  for (;;) {
    std::vector<std::uint8_t> message;
    if (channel_->Receive(message) != 0) break;
    KesCSFrame frame;
    // A message that is no frame is answered as an unknown request.
    if (!FrameFromMessage(frame, message, 0, [&](std::size_t bytes) { return channel_->HoldMessage(bytes); }))
      frame.Reset();
    if (frame.frameType == 1) {
      std::lock_guard hold(responseLock_);
      // Only the request in flight takes an answer; one that comes late or unasked is dropped.
      if (requestBusy_ && !answered_) {
        response_ = frame;
        answered_ = true;
        responseChanged_.notify_all();
      }
      continue;
    }
    bool end = false;
    ProcessCommand(frame, end);
    if (!SendFrame(frame) || end) break;
  }
  {
    std::lock_guard hold(responseLock_);
    stopping_ = true;
  }
  responseChanged_.notify_all();
  // Without a channel the reader has nobody to answer it.
  StopRedirection();
  channel_->Disconnect();
  ended_ = true;
}

void SmartCardRedirectionServer::ProcessCommand(KesCSFrame& frame, bool& end) {
  end = false;
  std::vector<std::uint8_t> block;
  if (frame.ID == kChannelRawData && !frame.Items().empty()) {
    // Hex text that does not read whole is no block: the bytes read before the fault would pass for one.
    block.resize(frame.GetDataBinary(0, nullptr, 0));
    if (frame.GetDataBinary(0, block.data(), block.size()) != block.size()) block.clear();
  }
  frame.RemoveAllData();
  frame.frameType = 1;
  switch (frame.ID) {
    case kChannelClose:
      StopRedirection();
      frame.resultCode = 0;
      end = true;
      break;
    case kChannelInstall:
      frame.resultCode = InstallDriver(GetReaderInfPath(computer_));
      break;
    case kChannelUninstall:
      frame.resultCode = UninstallDriver();
      break;
    case kChannelStart:
      frame.resultCode = ChannelResult(StartRedirection());
      break;
    case kChannelStop:
      frame.resultCode = ChannelResult(StopRedirection());
      break;
    case kChannelRawData: {
      const DWORD result = ProcessRawData(block);
      frame.resultCode = ChannelResult(result);
      if (result == 0) frame.AddDataUInt(0);  // no answer data
      break;
    }
    default:
      frame.resultCode = ERROR_INVALID_PARAMETER;
      break;
  }
}

DWORD SmartCardRedirectionServer::InstallDriver(std::u16string_view infPath) {
  return InstallVirtualReader(computer_, infPath);
}

DWORD SmartCardRedirectionServer::UninstallDriver() {
  StopRedirection();
  return ERROR_SUCCESS;
}

DWORD SmartCardRedirectionServer::StartRedirection() {
  ResetListenerStop();
  if (!link_) {
    DWORD error = ERROR_SUCCESS;
    auto link = std::make_unique<CVirtualReaderLink>(*this, computer_, error);
    if (error) return error;
    link_ = std::move(link);
  }
  return link_->Open();
}

DWORD SmartCardRedirectionServer::StopRedirection() {
  if (!link_) return ERROR_SUCCESS;
  link_->Disconnect();
  link_->StopListener();
  link_->Close();
  link_.reset();
  return ERROR_SUCCESS;
}

DWORD SmartCardRedirectionServer::ProcessRawData(std::span<const std::uint8_t> bytes) {
  if (!link_) return kCardNotReady;
  RawBlock block;
  if (const DWORD err = ParseRawBlock(bytes, block)) return err;
  if (block.command == RawBlock::kCardConnected) return link_->Connect(block);
  link_->Disconnect();
  return ERROR_SUCCESS;
}

bool SmartCardRedirectionServer::SendRequestAndWait(KesCSFrame& frame) {
  using std::chrono::milliseconds;
  std::unique_lock hold(responseLock_);
  const auto cancelled = [this] { return stopping_ || listenerStopping_; };
  if (!responseChanged_.wait_for(hold, milliseconds(timings_.admitMs), [&] { return !requestBusy_ || cancelled(); }) ||
      cancelled())
    return false;
  requestBusy_ = true;
  answered_ = false;
  response_.Reset();
  hold.unlock();
  const bool sent = SendFrame(frame);
  hold.lock();
  if (sent) responseChanged_.wait_for(hold, milliseconds(timings_.answerMs), [&] { return answered_ || cancelled(); });
  if (!sent || !answered_) {
    frame.RemoveAllData();
    frame.resultCode = kNotConnected;
  } else if (response_.frameType == 1 && response_.ID == frame.ID) {
    frame.CopyFrom(response_);
  } else {
    frame.RemoveAllData();
    frame.resultCode = ERROR_INVALID_DATA;
  }
  requestBusy_ = false;
  responseChanged_.notify_all();
  return sent;
}

DWORD SmartCardRedirectionServer::SendPhysicalReaderRawData(std::span<const std::uint8_t> block,
                                                            std::vector<std::uint8_t>& answer) {
  answer.clear();
  if (!channel_ || !channel_->IsConnected()) return kNotConnected;
  KesCSFrame frame;
  frame.ID = kChannelRawData;
  frame.frameType = 0;
  frame.AddDataBinary(block.data(), block.size());
  if (!SendRequestAndWait(frame)) return kNotConnected;
  if (frame.resultCode == kNotConnected && frame.Items().empty()) return kNotConnected;
  if (frame.frameType != 1 || frame.ID != kChannelRawData) return ERROR_INVALID_DATA;
  const DWORD result = frame.resultCode & 0xFFFFu;
  if (result != 0) return result;
  return ReadReaderAnswer(frame, answer);
}

// ---- the agent's one server ----

DWORD SmartCardRedirection::Start(std::unique_ptr<RedirectionChannel>& channel, const std::vector<std::uint8_t>& reply) {
  std::shared_ptr<SmartCardRedirectionServer> previous;
  {
    std::lock_guard hold(lock_);
    previous = std::move(server_);
  }
  previous.reset();  // its threads end here, outside the lock
  DWORD error = ERROR_SUCCESS;
  auto server = std::make_shared<SmartCardRedirectionServer>(computer_, timings_, error);
  if (error) return ERROR_NOT_ENOUGH_MEMORY;
  channel->Send(reply, true);
  server->StartCommandThread(std::move(channel));
  std::lock_guard hold(lock_);
  server_ = std::move(server);
  return ERROR_SUCCESS;
}

void SmartCardRedirection::Stop() {
  std::shared_ptr<SmartCardRedirectionServer> previous;
  {
    std::lock_guard hold(lock_);
    previous = std::move(server_);
  }
}

std::shared_ptr<SmartCardRedirectionServer> SmartCardRedirection::Current() const {
  std::lock_guard hold(lock_);
  return server_;
}

}  // namespace kes::agent::sessions
