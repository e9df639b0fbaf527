// KesSocket2: the agent's TCP transport. One object owns one socket and adds to TCP the 8-byte initial
// header that negotiates a cipher, the ephemeral key exchange under whose keys the logon travels when the
// connecting side offers it, encryption of every later block, length-prefixed messages whose
// payload may be a compressed block, time-outs and deadlines on reads, and an orderly close. Once the
// logon has given both ends keys (Protect), every message and block is a frame of the LinkCipher: a
// message is its 4-byte length, its bytes and a 16-byte tag; a block its bytes and a tag. A frame that
// fails its tag ends the connection (SEC_E_MESSAGE_ALTERED).
// No lock of its own: one thread sends and one receives at a time. Shutdown() alone may be called from
// any thread, to wake a blocked reader; the process-wide values are atomics.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "agent/protocol/messagebudget.h"
#include "agent/protocol/linkcipher.h"
#include "core/cryptor.h"
#include "core/retcode.h"
#include "platform/machine/clock.h"
#include "platform/win32/types.h"
#include "transport/address.h"

namespace kes::agent {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Codes of the transport that the shared Win32 table lacks.
constexpr DWORD ERROR_NOT_CONNECTED = 2250;
constexpr DWORD ERROR_FUNCTION_FAILED = 1627;
constexpr DWORD DNS_ERROR_NO_ADDRESSES = 9552;
constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;

// A deadline ms from now; none for a negative ms.
Deadline DeadlineIn(int ms);

// Header word 0 of a connecting side that offers the ephemeral key exchange: this tag in its upper three
// bytes, and in bit 0 whether it asks for encryption. A peer that knows nothing of the exchange reads any
// non-zero word as a request for encryption; with type 100 that still sets no cipher up.
constexpr std::uint32_t kOfferKeyExchange = 0x4B455800;
constexpr std::uint32_t kOfferMask = 0xFFFFFF00;

// The connecting side's header, and the accepting side's reply (status, answered type).
struct IniHeader {
  std::uint32_t encrypt = 0;  // reply: status
  std::uint32_t type = 0;     // reply: answered type
  void Store(std::uint8_t out[8]) const;
  static IniHeader Load(const std::uint8_t in[8]);
  // The types a connecting side may ask for: 0 (built-in key), 1, 2, and 100 + algorithm id.
  bool ValidateData() const;
  bool OffersKeyExchange() const { return (encrypt & kOfferMask) == kOfferKeyExchange; }
  bool EncryptionAsked() const { return OffersKeyExchange() ? (encrypt & 1) != 0 : encrypt != 0; }
};

// The key exchange's message each way: this tag (16 bytes), then the sender's X25519 public value. It
// goes as the first message after the header exchange, under the negotiated cipher, which hides nothing.
constexpr char kKeyShareTag[] = "KES_CS_KEYSHARE1";
constexpr std::size_t kKeyShareTagSize = sizeof kKeyShareTag - 1;
constexpr std::size_t kKeyShareSize = kKeyShareTagSize + KeyShare::kSize;
// Each end's first message under the exchange's keys, sent before it reads the other's: both learn at
// once whether they hold the same ones.
constexpr char kLogonHidden[] = "KES_CS_LOGON_HIDDEN_001";
constexpr std::size_t kLogonHiddenSize = sizeof kLogonHidden - 1;

constexpr std::uint32_t kTypeBuiltinKey = 0;
constexpr std::uint32_t kTypeAlgorithmBase = 100;

// Largest message ReadMsg takes unless set otherwise.
constexpr std::uint32_t kDefaultMaxMessage = 64u << 20;
// A compressed block declares at most this many times its own size; SendMsg packs no tighter, and a
// message that would pack tighter goes with fewer passes.
constexpr std::uint32_t kMaxExpansion = 16;
// How long a message may take to arrive once its first byte has, unless set otherwise.
constexpr int kDefaultMessageLimitMs = 60000;
// A counted message must keep a pace: each 64 KiB of it within this many ms of the one before (at
// least 16 KiB/s), or it ends and gives its share back; a stalled peer holds the budget no longer.
constexpr int kDefaultMessagePieceMs = 4000;
// How long a send may make no progress (a peer that does not read) before the connection ends.
constexpr int kDefaultSendLimitMs = 20000;
// A protected frame that failed its check: changed, dropped, reordered or replayed on the way.
constexpr DWORD kLinkFrameAltered = static_cast<DWORD>(SEC_E_MESSAGE_ALTERED);

// A connecting side that asked for one cipher without fallback got an answer naming another.
constexpr HRESULT kCipherRefused = SEC_E_ALGORITHM_MISMATCH;

// The agent protocol's own key for header type 0: 30 UTF-16 characters and a terminator.
const char16_t* BuiltinKeyText();

class KesSocket2 {
 public:
  enum Role : int { kCreated = 0, kConnected = 1, kAccepted = 2 };

  explicit KesSocket2(int plainMode = 0);
  virtual ~KesSocket2();
  KesSocket2(const KesSocket2&) = delete;
  KesSocket2& operator=(const KesSocket2&) = delete;

  static DWORD GetStartupError();
  // Local ports for Connect: base, base+1, ... base+count-1; a count of 0 or a base of 0 clears the range.
  static void SetEphemeralPortRange(std::uint16_t base, std::int32_t count);
  // The last port chosen from the range (0 when none).
  static std::uint16_t LastEphemeralPort();

  retcode _createSocket(int family, int type, int protocol);
  // 0 when listening, else a Windows Sockets code. "sockbt" chooses the family, "sockp" the port.
  int Listen(const NetworkCom::ONetConnector& connector);
  // The port a listening or connected socket is bound to (0 when none).
  std::uint16_t LocalPort() const;

  // accept() alone: the accepted socket, nothing read or sent yet; null with the last error set.
  std::unique_ptr<KesSocket2> AcceptSocket();
  // The accepting side's header step on an accepted socket: reads the header (within timeoutMs and the
  // deadline), sets the cipher up, sends the reply. 0, or why the connection must be dropped: 13 for an
  // invalid type (nothing sent), 2250 when the peer closed, 1460 on time-out, a send error.
  DWORD AnswerHeader(int timeoutMs, const Deadline& deadline = {});
  // The header step at once when the whole header has come, waiting for nothing (a reply that cannot go at
  // once fails the connection); AnswerHeader then answers what it did. Nothing is read while the header is
  // not all there.
  void AnswerHeaderIfCome();
  // Both steps with the header's 3 s limit: the accepted, negotiated socket, or null with the last error.
  std::unique_ptr<KesSocket2> Accept();

  // Which cipher Connect asks for first: an algorithm id (255 the best this side has) and whether the
  // built-in key is tried first. With fallback, a refused negotiation is tried again with the built-in key
  // and then without encryption, and an answer naming another cipher is taken; without it, only the
  // cipher asked for is: another answer fails with kCipherRefused, a refusal with the negotiation's code.
  void SetCipherRequest(int algorithm, bool builtinKey, bool fallback = true);
  // Whether the header offers the ephemeral key exchange (off unless set).
  void OfferKeyExchange(bool offer) { offerKeys_ = offer; }
  // Connecting side: this side offered it; accepting side: the header it read did.
  bool KeyExchangeOffered() const { return keysOffered_; }
  // Accepting side, right after the reply: sends its share, reads the client's and protects what follows
  // with keys from both; then each end's first message under them. 0, or why the connection must be
  // dropped (SEC_E_MESSAGE_ALTERED when the ends' keys differ).
  DWORD RunKeyExchange(int timeoutMs, const Deadline& deadline = {});
  // Connecting side, given the agent's share (the first message after the reply): sends its own, protects
  // what follows with keys from both; then each end's first message under them.
  DWORD AnswerKeyExchange(std::span<const std::uint8_t> agentShare, int timeoutMs, const Deadline& deadline = {});
  static bool IsKeyShare(std::span<const std::uint8_t> message);
  // Whether the logon went under the key exchange's keys, once it ended in a protected link: the
  // exchange alone proves nothing of whom it was with.
  bool LogonHidden() const { return logonHidden_ && Protected(); }
  // Connects to the connector's resolved addresses in turn, negotiating the cipher (with the fallbacks
  // to the built-in key and then no encryption when the first choice fails).
  retcode Connect(const NetworkCom::ONetConnector& connector, int encrypt, int recvTimeoutMs);
  // Each connect attempt's limit (ms). Unset (0), the receive time-out, but no less than a few seconds: a
  // first SYN lost on a slow network is sent again after a second or more.
  void SetConnectLimit(int ms) { connectLimitMs_ = ms; }
  // Connecting side's negotiation on a connected socket: 0 when agreed.
  int Encryption_Negotiate(int encrypt, int builtinKey, int timeoutMs);
  int BindLocalPort(std::uint16_t port);

  // A block of a size both ends know, encrypted unless raw.
  bool SendBytes(const void* data, std::uint32_t size, int raw);
  // Time-out: each wait for data (ms, -1 none); the deadline bounds the whole read.
  bool ReadBytes(void* destination, std::uint32_t size, int raw, int timeoutMs, const Deadline& deadline = {});

  // 0 or a Windows Sockets / Win32 code. A length of 0 is a valid empty message. A peer that takes
  // nothing of it within the send limit ends the connection (ERROR_TIMEOUT).
  DWORD SendMsg(const void* data, std::uint32_t size, int compress, std::uint32_t* sentSize = nullptr);
  // The same from bytes the caller gives up: they are packed and enciphered where they are, so a large
  // answer is never copied on its way out. A large message packs in one pass.
  DWORD SendMsgInPlace(std::span<std::uint8_t> bytes, int compress, std::uint32_t* sentSize = nullptr);
  // The message's plain bytes in `out`. A length above the cap is refused before anything is allocated:
  // 13, and the socket reads nothing more. A length beyond kUncountedMessage that the message budget has
  // no room for is refused unread: 1816, and the socket reads nothing more. A compressed block that does
  // not decode gives 87. A block declaring more than the cap or kMaxExpansion times its size (87), or
  // more than the message budget has room for (1816), is refused undecoded and the socket reads nothing
  // more. The time-out bounds the wait for the message's first byte; the rest must come within the
  // message limit, a counted one at the pace of its piece limit, or faster where that would not bring all
  // of it within the message limit. Memory is taken as the bytes arrive, not for the announced length; a
  // counted message's whole share (MessageShare) must have room before its bytes are read, is taken as
  // they arrive (one that finds no more room meanwhile fails with 1816), and covers what its reader makes
  // of it.
  DWORD ReadMsg(std::vector<std::uint8_t>& out, int timeoutMs, std::uint32_t* wireLength = nullptr,
                const Deadline& deadline = {});
  void SetMaxMessage(std::uint32_t bytes) { maxMessage_ = bytes; }
  // Reading and decoding on this socket take their memory from the budget under the account's name (an
  // administrator's may use the part kept for them). A received message holds its share until
  // HoldMessage, ReleaseMessage, the next ReadMsg or Close.
  void SetMessageBudget(std::shared_ptr<MessageBudget> budget, std::u16string account, bool admin = false);
  // The last message's share becomes bytes, what its reader holds for it now (the frame made from it,
  // the answer being made): false, with the share as it was, when the budget has no room for more.
  bool HoldMessage(std::size_t bytes);
  void ReleaseMessage();
  std::uint32_t MaxMessage() const { return maxMessage_; }
  void SetMessageLimit(int ms) { messageLimitMs_ = ms; }
  int MessageLimit() const { return messageLimitMs_; }
  // How long each 64 KiB of a counted message may take (kDefaultMessagePieceMs unless set; -1 none).
  void SetMessagePiece(int ms) { pieceLimitMs_ = ms; }
  // How long a send may make no progress (kDefaultSendLimitMs unless set; -1 none).
  void SetSendLimit(int ms) { sendLimitMs_ = ms; }
  // The clock this socket's reads wait on (the steady clock unless set): a clock that moves only when told
  // bounds each time-out and deadline of a read, and a wait on it is taken in short slices that read it
  // again, so a test that moves it ends the wait; any other runs as the steady clock does.
  void SetClock(std::shared_ptr<machine::Clock> clock);
  // A deadline ms from now on the socket's clock; none for a negative ms.
  Deadline DeadlineAfter(int ms) const;
  // The most memory one message read on this socket has held for its bytes: what an announced length
  // made it take, for tests of the reader.
  std::size_t LargestReadBuffer() const { return largestRead_; }

  // From now on every frame is protected with the logon's keys.
  void Protect(std::unique_ptr<LinkCipher> link);
  // Derives this end's keys from the logon's session key, the key exchange's shared secret (when it ran)
  // and both nonces, binding them to the header exchange as this end saw it and to whether its cipher
  // enciphers, and protects the connection with them: what every user of the link does once its logon
  // is done. The exchange's secret goes with it. False when no keys could be made.
  bool ProtectWithLogon(std::span<const std::uint8_t> sessionKey, const std::uint8_t clientNonce[LinkCipher::kNonceSize],
                        const std::uint8_t serverNonce[LinkCipher::kNonceSize]);
  // The header this end sent or read and the reply it read or sent (16 bytes, in that order), then, once
  // the key exchange ran, the client's and the agent's public values; empty when no header was exchanged
  // (plain mode, or before the negotiation).
  std::span<const std::uint8_t> Handshake() const { return {handshake_, handshakeSize_}; }
  // Whether the logon's keys protect the link and the peer has proved it holds them: a frame of its
  // passed under them. The key exchange's keys, which hide the logon from whoever answered, never count.
  bool Protected() const { return link_ && !exchangeKeys_ && link_->PeerProved(); }
  // Whether what the link carries is hidden from whoever sees the traffic: protected and enciphered.
  bool Secret() const { return Protected() && link_->Secret(); }
  const LinkCipher* Link() const { return link_.get(); }
  // Leaves the next sent frame to whoever else holds the connection (the agent's answer to the request
  // that handed the connection over for good).
  void LeaveNextFrame() {
    if (link_) link_->SkipSend(1);
  }

  void SetRecvTimeout(int ms);
  bool Close();
  // Closes this process's descriptor alone: the connection goes on for whoever else holds it.
  void LetGo();
  // Stops both directions without releasing the handle: a reader blocked on another thread wakes.
  void Shutdown();
  bool IsOpen() const { return fd_.load() >= 0; }
  int Role() const { return role_; }

  // The hand-over record: the socket's identity (628 bytes) and, at 628, the encryption type (-1 none,
  // 0 built-in key, else 100 + algorithm id); 632 bytes, followed on a protected connection by the link's
  // keys and counters (LinkCipher::kStateSize). It goes only over the private helper channel; the
  // descriptor itself with SCM_RIGHTS. Marks the socket duplicated: Close then releases the handle only.
  bool DuplicateForProcess(std::uint32_t processId, std::vector<std::uint8_t>& record);
  // The descriptor for SCM_RIGHTS; -1 when closed.
  int NativeHandle() const { return fd_.load(); }
  // Takes over a descriptor received with a hand-over record.
  bool AdoptHandle(int fd, const std::vector<std::uint8_t>& record);
  // Takes back the counters of a helper that used the connection in between (its record after the
  // work); false when the record is not of this connection's link or would move a counter back.
  bool CatchUp(const std::vector<std::uint8_t>& record);

  CCryptorHandle& Cipher() { return cipher_; }
  int Algorithm() const { return cipher_.GetAlgorithm(); }
  bool BuiltinKeyMode() const { return builtinKey_ != 0; }

 private:
  // Waits until the socket has something to read (bytes or its end), within the time-out and deadline.
  DWORD WaitReadable(int timeoutMs, const Deadline& deadline);
  DWORD RecvAll(std::uint8_t* data, std::size_t size, int timeoutMs, const Deadline& deadline);
  // Reads size more bytes onto the end of buffer, growing it as they arrive; paced, each 64 KiB of them
  // must come within the piece limit.
  DWORD RecvGrowing(std::vector<std::uint8_t>& buffer, std::size_t size, const Deadline& deadline,
                    bool paced = false);
  // The first byte within the time-out, the rest of size within the message limit.
  DWORD RecvStart(std::uint8_t* data, std::size_t size, int timeoutMs, const Deadline& deadline, Deadline& rest);
  // Waits within the time-out and reads what has come, up to size, in one call (a blocking socket only).
  DWORD RecvFirst(std::uint8_t* data, std::size_t size, int timeoutMs, std::size_t& got);
  bool Blocking();
  DWORD Broken();
  DWORD ReadProtectedMsg(std::vector<std::uint8_t>& out, int timeoutMs, std::uint32_t* wireLength,
                         const Deadline& deadline);
  bool SendAll(const std::uint8_t* data, std::size_t size);
  // The parts in as few writes as the socket takes; the parts are moved on as they go. A write that
  // makes no progress within the send limit fails (ERROR_TIMEOUT), and so does one to a served peer (one
  // with a message budget) that takes less than 64 KiB within the piece limit while it holds the send back.
  bool SendVector(iovec* parts, std::size_t count);
  // Takes bytes more into the last message's share: false, with nothing taken, when the budget has no room.
  bool Lease(std::size_t bytes);
  // A message of length bytes on the wire counted before it is read, unless it is small: false when the
  // budget has no room for it; the share of its first bytes is taken, the rest as they arrive.
  bool LeaseArriving(std::size_t length);
  // A received message's bytes (length of them) made its plain content in place, decoded when compressed.
  DWORD Unpack(std::vector<std::uint8_t>& message, std::uint32_t length);
  // Drops the message and reads nothing more from the stream: code.
  DWORD RefuseBlock(std::vector<std::uint8_t>& message, DWORD code);
  // Lets go of the message's memory and its share: code.
  DWORD DropMessage(std::vector<std::uint8_t>& message, DWORD code);
  DWORD InitCipher(int algorithm, bool builtinKey);
  // A fresh pair in own, its public value sent as a share.
  DWORD SendKeyShare(KeyShare& own);
  // Both public values into the handshake, and the keys from the shared secret over what follows.
  DWORD HideLogon(const KeyShare& own, const std::uint8_t clientPublic[KeyShare::kSize],
                  const std::uint8_t agentPublic[KeyShare::kSize]);
  DWORD ReadLogonHidden(int timeoutMs, const Deadline& deadline);
  // Keys from the logon take link_ over: the exchange's secret is wiped.
  void TakeLinkKeys(std::unique_ptr<LinkCipher> link);
  std::uint16_t ChoosePort(bool advance);
  int LocalFamily() const;

  std::atomic<int> fd_{-1};
  int recvTimeout_ = -1;
  int plainMode_ = 0;
  int connectLimitMs_ = 0;
  int role_ = kCreated;
  CCryptorHandle cipher_{CRYPT_ALG_NONE, nullptr};
  int builtinKey_ = 0;
  int duplicated_ = 0;
  int requestAlgorithm_ = CRYPT_ALG_BEST;
  bool requestBuiltin_ = false;
  bool fallback_ = true;
  bool readClosed_ = false;
  std::uint32_t maxMessage_ = kDefaultMaxMessage;
  int messageLimitMs_ = kDefaultMessageLimitMs;
  int pieceLimitMs_ = kDefaultMessagePieceMs;
  int sendLimitMs_ = kDefaultSendLimitMs;
  std::shared_ptr<machine::Clock> clock_;  // null: the steady clock
  Clock::time_point Now() const;
  std::size_t largestRead_ = 0;
  std::shared_ptr<MessageBudget> budget_;
  std::u16string budgetAccount_;
  bool budgetAdmin_ = false;
  std::size_t leased_ = 0;  // of the budget, for the last message
  // How a first byte is waited for: unknown until asked, by poll (a non-blocking descriptor), or by the
  // socket's own time-out, unset or the ms it was set to.
  static constexpr int kWaitUnknown = -3, kWaitPoll = -4, kWaitUnset = -5;
  int waitMode_ = kWaitUnknown;
  static constexpr std::size_t kHeaderExchange = 16;
  std::uint8_t handshake_[kHeaderExchange + 2 * KeyShare::kSize] = {};
  std::size_t handshakeSize_ = 0;
  std::optional<DWORD> headerAnswered_;  // the header step's result, once it ran ahead of AnswerHeader
  bool offerKeys_ = false;
  bool keysOffered_ = false;
  bool logonHidden_ = false;
  // link_ holds the key exchange's keys, and its shared secret waits here for the logon's keys.
  bool exchangeKeys_ = false;
  std::uint8_t exchangeSecret_[KeyShare::kSize] = {};
  std::size_t exchangeSecretSize_ = 0;
  std::unique_ptr<LinkCipher> link_;
};

// The HRESULT form of a Win32 or Windows Sockets code (0 stays 0).
// A code that is an HRESULT already (a failure bit set) stays as it is.
inline HRESULT HResultFromWin32(DWORD code) {
  if (static_cast<HRESULT>(code) <= 0) return static_cast<HRESULT>(code);
  return static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu));
}

}  // namespace kes::agent
