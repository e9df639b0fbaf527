// Smart-card redirection: programs on this computer use a card in a reader on the administrator's side.
// The virtual reader's driver hands each reader command to the agent; the agent sends it to the client as
// a request 147 on the redirection channel and writes the client's answer back to the driver.
//
// Command 140 tells whether the driver's files lie in the agent's folder; command 141 turns its connection
// into the redirection channel, served by the agent's one SmartCardRedirectionServer: the client's
// requests 142 to 147 (close, install the driver, stop, start, stop, a raw block) are answered there.
//
// Threads: the server's command thread reads the channel (the client's requests and its answers to the
// agent's requests); the reader link's listener thread serves the driver's commands; the send lock keeps
// their frames apart and one agent request waits for its answer at a time. Both threads stop
// cooperatively and are joined. Hostile input is bounded: channel messages are capped, raw blocks and
// the client's answers are checked against their own lengths before anything is copied.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/dispatcher.h"
#include "agent/protocol/frame.h"
#include "agent/protocol/socket.h"
#include "platform/devices/virtualreader.h"
#include "platform/machine/machine.h"

namespace kes::agent::sessions {

inline constexpr std::int32_t kChannelClose = 142;
inline constexpr std::int32_t kChannelInstall = 143;
inline constexpr std::int32_t kChannelUninstall = 144;
inline constexpr std::int32_t kChannelStart = 145;
inline constexpr std::int32_t kChannelStop = 146;
inline constexpr std::int32_t kChannelRawData = 147;

// The smart-card "not ready" code: a raw block before the redirection started.
inline constexpr DWORD kCardNotReady = 0x80100010u;
inline constexpr DWORD kNeedsRestartHr = 0x8007027Eu;
inline constexpr DWORD kPathTooLongHr = 0x80070003u;
inline constexpr DWORD kNotConnected = 2250;
// The largest message the redirection channel takes: a reader answer of the largest size as hex text
// with room for the frame around it.
inline constexpr std::uint32_t kChannelMaxMessage = 1u << 20;

inline constexpr std::u16string_view kReaderDriverName = u"KesSCRdrv";
inline constexpr std::u16string_view kReaderCoInstaller = u"WdfCoInstaller01009.dll";
inline constexpr std::u16string_view kReaderSetupClass = u"SmartCardReader";

// E(r): a Win32 code as an HRESULT; 0, and codes that are HRESULT failures already, stay as they are.
DWORD ChannelResult(DWORD code);

// The client's raw block (request 147): at least 16 bytes; offset 8 the command (3 card connected, 4 card
// removed), offset 12 the block's length (16 up to the bytes received; the block is that long); command 3
// needs a block of 60 bytes, with the card data's length (at most 36, inside the block) at 20 and the card
// data at 24. ERROR_INVALID_PARAMETER for anything else.
struct RawBlock {
  static constexpr std::uint32_t kCardConnected = 3;
  static constexpr std::uint32_t kCardRemoved = 4;
  static constexpr std::size_t kMinimum = 16;
  static constexpr std::size_t kConnectMinimum = 60;
  static constexpr std::size_t kCardDataMax = 36;
  std::uint32_t command = 0;
  std::vector<std::uint8_t> cardData;
};
DWORD ParseRawBlock(std::span<const std::uint8_t> bytes, RawBlock& out);

// The client's answer to a request 147 (result 0): item 0 the answer's length, item 1 the answer. 0 with
// the answer; 13 when the binary item is missing, shorter than the length or not hex that far,
// ERROR_INSUFFICIENT_BUFFER for a length above what the driver takes (devices::kReaderAnswerMax). Nothing
// is copied on failure.
DWORD ReadReaderAnswer(const KesCSFrame& result, std::vector<std::uint8_t>& answer);

// The hardware ids of a REG_MULTI_SZ list as the link compares them: up to ten entries, each of at least
// three characters (shorter ones are passed over).
std::vector<std::u16string> SplitMultiString(const std::vector<std::u16string>& entries);

// The driver's files in the agent's folder: "<folder>\KesSCRdrv.sys", ".inf" and the co-installer.
std::u16string GetReaderInfPath(const machine::Machine& computer);
bool AreReaderDriverFilesPresent(const machine::Machine& computer);
// The interface path of a present "SmartCardReader" device with the virtual reader's hardware id:
// ERROR_DEV_NOT_EXIST (55) when none, or the class has no GUID.
DWORD FindVirtualDriver(const machine::Machine& computer, std::u16string& interfacePath);
bool IsVirtualReaderInstalled(const machine::Machine& computer);
// Installs the virtual reader from the INF unless it is installed already (then 0, nothing touched).
// 0, kNeedsRestartHr, kPathTooLongHr, or the setup functions' errors (Win32 codes as HRESULTs).
DWORD InstallVirtualReader(const machine::Machine& computer, std::u16string_view infPath);

// Writes one diagnostic line of the reader link to the standard output, cut to 254 characters.
void ReaderDebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The connection the server owns after command 141. Receive blocks; Disconnect may come from any thread
// and wakes it. Results are HRESULTs.
class RedirectionChannel {
 public:
  virtual ~RedirectionChannel() = default;
  virtual HRESULT Receive(std::vector<std::uint8_t>& message) = 0;
  virtual HRESULT Send(const std::vector<std::uint8_t>& message, bool compress) = 0;
  virtual bool IsConnected() const = 0;
  virtual void Disconnect() = 0;
  // The last received message's share of the message budget becomes bytes: false when there is no room.
  virtual bool HoldMessage(std::size_t) { return false; }
};

// A redirection channel over the agent's connection; letting it go leaves the connection as it is.
template <class Connection>
class ConnectionChannel final : public RedirectionChannel {
 public:
  // The connection keeps its place under the agent's limits until the channel disconnects it.
  explicit ConnectionChannel(std::shared_ptr<Connection> connection, std::shared_ptr<host::ConnectionPlace> place = {})
      : connection_(std::move(connection)), place_(std::move(place)) {}
  HRESULT Receive(std::vector<std::uint8_t>& message) override { return connection_->Receive(message); }
  HRESULT Send(const std::vector<std::uint8_t>& message, bool compress) override {
    return connection_->Send(message.data(), static_cast<std::uint32_t>(message.size()), compress ? 1 : 0);
  }
  bool IsConnected() const override { return connection_->IsConnected(); }
  void Disconnect() override {
    connection_->Disconnect();
    if (place_) place_->End();
  }
  bool HoldMessage(std::size_t bytes) override { return connection_->HoldMessage(bytes); }

 private:
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<host::ConnectionPlace> place_;
};

struct SmartCardTimings {
  int admitMs = 2000;    // for the agent's previous request to finish
  int answerMs = 10000;  // for the client's answer to a reader command
};

class SmartCardRedirectionServer;

// The link to the virtual reader's device: opened on the first start, connected by raw command 3 (the
// driver registration and the listener thread), disconnected by raw command 4. Used by the command
// thread; the listener calls back into the server for each driver command.
class CVirtualReaderLink {
 public:
  // error: the Win32 error when the two events cannot be made.
  CVirtualReaderLink(SmartCardRedirectionServer& server, const machine::Machine& computer, DWORD& error);
  ~CVirtualReaderLink();
  CVirtualReaderLink(const CVirtualReaderLink&) = delete;
  CVirtualReaderLink& operator=(const CVirtualReaderLink&) = delete;

  DWORD Open();
  DWORD Connect(const RawBlock& block);
  void Disconnect();
  // Stops the listener and waits for it; stopEvent is the server's.
  void StopListener();
  void Close();
  bool IsConnected() const;

 private:
  void ReadEventHandler();
  DWORD Register(std::uint32_t operation);

  SmartCardRedirectionServer& server_;
  machine::Machine computer_;
  std::u16string path_;
  int sendEvent_ = -1;     // "VRDRSND": the driver has a command
  int receiveEvent_ = -1;  // "VRDRRCV": the answer is written
  std::thread listener_;
  devices::DeviceFile device_;
  mutable std::mutex lock_;  // connected_, the registration, card data
  bool connected_ = false;
  std::uint8_t cardData_[RawBlock::kCardDataMax] = {};
  std::size_t cardLength_ = 0;
};

class SmartCardRedirectionServer {
 public:
  // error: the Win32 error when the listener's stop event cannot be made (the server is unusable).
  SmartCardRedirectionServer(machine::Machine computer, SmartCardTimings timings, DWORD& error);
  // Stops the redirection, disconnects the channel and joins the command thread.
  ~SmartCardRedirectionServer();
  SmartCardRedirectionServer(const SmartCardRedirectionServer&) = delete;
  SmartCardRedirectionServer& operator=(const SmartCardRedirectionServer&) = delete;

  // Takes the channel and starts the command thread.
  void StartCommandThread(std::unique_ptr<RedirectionChannel> channel);
  // How long a reader command waits for the client's answer from now on.
  void SetAnswerWait(int ms);
  // Whether the command thread has ended (the channel closed, failed or was refused).
  bool Ended() const { return ended_; }

  DWORD InstallDriver(std::u16string_view infPath);
  DWORD UninstallDriver();
  DWORD StartRedirection();
  DWORD StopRedirection();
  DWORD ProcessRawData(std::span<const std::uint8_t> block);
  // One reader command to the client and its answer: 2250 without a channel or answer in time, 13 when
  // the frame that came is no result 147, else the client's result's low 16 bits (ReadReaderAnswer's
  // code when its answer does not fit).
  DWORD SendPhysicalReaderRawData(std::span<const std::uint8_t> block, std::vector<std::uint8_t>& answer);

  // The answer to one client request frame; end is set for 142.
  void ProcessCommand(KesCSFrame& frame, bool& end);

  // The listener's stop event (an eventfd).
  int ListenerStopEvent() const { return stopEvent_; }
  void ResetListenerStop();
  void SignalListenerStop();
  const machine::Machine& Computer() const { return computer_; }

 private:
  void CommandThread();
  bool SendFrame(KesCSFrame& frame);
  bool SendRequestAndWait(KesCSFrame& frame);

  machine::Machine computer_;
  SmartCardTimings timings_;
  int stopEvent_ = -1;
  std::unique_ptr<RedirectionChannel> channel_;
  std::thread commandThread_;
  std::atomic<bool> ended_{false};
  std::mutex sendLock_;
  // The one agent request in flight and its answer.
  std::mutex responseLock_;
  std::condition_variable responseChanged_;
  bool requestBusy_ = false, answered_ = false, stopping_ = false, listenerStopping_ = false;
  KesCSFrame response_;
  // Touched by the command thread only (and by the destructor after it ended).
  std::unique_ptr<CVirtualReaderLink> link_;
};

// The agent's one redirection server: command 141 replaces it. Thread-safe.
class SmartCardRedirection {
 public:
  SmartCardRedirection(machine::Machine computer, SmartCardTimings timings = {})
      : computer_(std::move(computer)), timings_(timings) {}
  // Replaces the server by a new one serving the channel: 0, or 8 when it cannot be created (the
  // channel is then left alone and not taken). The reply is sent through `reply` before the thread runs.
  DWORD Start(std::unique_ptr<RedirectionChannel>& channel, const std::vector<std::uint8_t>& reply);
  // Ends the current server, if any.
  void Stop();
  std::shared_ptr<SmartCardRedirectionServer> Current() const;

 private:
  machine::Machine computer_;
  SmartCardTimings timings_;
  mutable std::mutex lock_;
  std::shared_ptr<SmartCardRedirectionServer> server_;
};

DWORD GetSmartCardReaderState(KesCSFrame& frame, const machine::Machine& computer);  // 140

// Registers 140 and 141 into the dispatcher: the names the command table does not know.
template <class Connection>
int RegisterSmartCardHandlers(host::Dispatcher<KesCSFrame, Connection>& dispatcher, machine::Machine computer,
                              SmartCardTimings timings = {}) {
  using Context = typename host::Dispatcher<KesCSFrame, Connection>::Context;
  auto redirection = std::make_shared<SmartCardRedirection>(computer, timings);
  int unknown = 0;
  unknown += !dispatcher.Register("GetSmartCardReaderState", [computer](KesCSFrame& frame, Context&) {
    return GetSmartCardReaderState(frame, computer);
  });
  unknown += !dispatcher.Register("StartSmartCardRedirection", [redirection](KesCSFrame& frame, Context& context) {
    if (!context.connection) return static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY);
    frame.RemoveAllData();
    frame.frameType = 1;
    frame.resultCode = 0;
    const std::vector<std::uint8_t> reply = frame.ToWire();
    // The cap holds before the command thread reads anything; the connection stays the worker's, with
    // the cap it had, when the redirection does not start.
    const std::uint32_t previous = context.connection->MaxMessage();
    context.connection->SetMaxMessage(std::min(previous, kChannelMaxMessage));
    std::unique_ptr<RedirectionChannel> channel =
        std::make_unique<ConnectionChannel<Connection>>(context.connection, context.place);
    if (const DWORD code = redirection->Start(channel, reply)) {
      context.connection->SetMaxMessage(previous);
      return code;
    }
    context.handedOver = true;
    return static_cast<DWORD>(0);
  });
  return unknown;
}

}  // namespace kes::agent::sessions
