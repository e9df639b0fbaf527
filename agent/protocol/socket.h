// KesSocket2: the agent's TCP transport. One object owns one socket and adds to TCP the 8-byte initial
// header that negotiates a cipher, encryption of every later block, length-prefixed messages whose
// payload may be a compressed block, time-outs and deadlines on reads, and an orderly close.
// No lock of its own: one thread sends and one receives at a time. Shutdown() alone may be called from
// any thread, to wake a blocked reader; the process-wide values are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/cryptor.h"
#include "core/retcode.h"
#include "platform/win32/types.h"
#include "transport/address.h"

namespace kes::agent {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Codes of the transport that the shared Win32 table lacks.
constexpr DWORD ERROR_NOT_CONNECTED = 2250;
constexpr DWORD ERROR_FUNCTION_FAILED = 1627;
constexpr DWORD DNS_ERROR_NO_ADDRESSES = 9552;

// A deadline ms from now; none for a negative ms.
Deadline DeadlineIn(int ms);

// The connecting side's header, and the accepting side's reply (status, answered type).
struct IniHeader {
  std::uint32_t encrypt = 0;  // reply: status
  std::uint32_t type = 0;     // reply: answered type
  void Store(std::uint8_t out[8]) const;
  static IniHeader Load(const std::uint8_t in[8]);
  // The types a connecting side may ask for: 0 (built-in key), 1, 2, and 100 + algorithm id.
  bool ValidateData() const;
};

constexpr std::uint32_t kTypeBuiltinKey = 0;
constexpr std::uint32_t kTypeAlgorithmBase = 100;

// Largest message ReadMsg takes unless set otherwise.
constexpr std::uint32_t kDefaultMaxMessage = 64u << 20;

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
  // Both steps with the header's 3 s limit: the accepted, negotiated socket, or null with the last error.
  std::unique_ptr<KesSocket2> Accept();

  // Which cipher Connect asks for first: an algorithm id (255 the best this side has) and whether the
  // built-in key is tried first. With fallback, a refused negotiation is tried again with the built-in key
  // and then without encryption; without it, Connect fails with the negotiation's code.
  void SetCipherRequest(int algorithm, bool builtinKey, bool fallback = true);
  // Connects to the connector's resolved addresses in turn, negotiating the cipher (with the fallbacks
  // to the built-in key and then no encryption when the first choice fails).
  retcode Connect(const NetworkCom::ONetConnector& connector, int encrypt, int recvTimeoutMs);
  // Connecting side's negotiation on a connected socket: 0 when agreed.
  int Encryption_Negotiate(int encrypt, int builtinKey, int timeoutMs);
  int BindLocalPort(std::uint16_t port);

  // A block of a size both ends know, encrypted unless raw.
  bool SendBytes(const void* data, std::uint32_t size, int raw);
  // Time-out: each wait for data (ms, -1 none); the deadline bounds the whole read.
  bool ReadBytes(void* destination, std::uint32_t size, int raw, int timeoutMs, const Deadline& deadline = {});

  // 0 or a Windows Sockets / Win32 code. A length of 0 is a valid empty message.
  DWORD SendMsg(const void* data, std::uint32_t size, int compress, std::uint32_t* sentSize = nullptr);
  // The message's plain bytes in `out`. A length above the cap is refused before anything is allocated:
  // 13, and the socket reads nothing more. A compressed block that does not decode gives 87.
  DWORD ReadMsg(std::vector<std::uint8_t>& out, int timeoutMs, std::uint32_t* wireLength = nullptr,
                const Deadline& deadline = {});
  void SetMaxMessage(std::uint32_t bytes) { maxMessage_ = bytes; }
  std::uint32_t MaxMessage() const { return maxMessage_; }

  void SetRecvTimeout(int ms);
  bool Close();
  // Stops both directions without releasing the handle: a reader blocked on another thread wakes.
  void Shutdown();
  bool IsOpen() const { return fd_.load() >= 0; }
  int Role() const { return role_; }

  // The 632-byte hand-over record: the socket's identity (628 bytes) and, at 628, the encryption type
  // (-1 none, 0 built-in key, else 100 + algorithm id). The descriptor itself goes with SCM_RIGHTS
  // (SendDescriptor). Marks the socket duplicated: Close then releases the handle only.
  bool DuplicateForProcess(std::uint32_t processId, std::vector<std::uint8_t>& record);
  // The descriptor for SCM_RIGHTS; -1 when closed.
  int NativeHandle() const { return fd_.load(); }
  // Takes over a descriptor received with a hand-over record.
  bool AdoptHandle(int fd, const std::vector<std::uint8_t>& record);

  CCryptorHandle& Cipher() { return cipher_; }
  int Algorithm() const { return cipher_.GetAlgorithm(); }
  bool BuiltinKeyMode() const { return builtinKey_ != 0; }

 private:
  DWORD RecvAll(std::uint8_t* data, std::size_t size, int timeoutMs, const Deadline& deadline);
  bool SendAll(const std::uint8_t* data, std::size_t size);
  DWORD InitCipher(int algorithm, bool builtinKey);
  std::uint16_t ChoosePort(bool advance);
  int LocalFamily() const;

  std::atomic<int> fd_{-1};
  int recvTimeout_ = -1;
  int plainMode_ = 0;
  int role_ = kCreated;
  CCryptorHandle cipher_{CRYPT_ALG_NONE, nullptr};
  int builtinKey_ = 0;
  int duplicated_ = 0;
  int requestAlgorithm_ = CRYPT_ALG_BEST;
  bool requestBuiltin_ = false;
  bool fallback_ = true;
  bool readClosed_ = false;
  std::uint32_t maxMessage_ = kDefaultMaxMessage;
};

// The HRESULT form of a Win32 or Windows Sockets code (0 stays 0).
inline HRESULT HResultFromWin32(DWORD code) {
  return code == 0 ? 0 : static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu));
}

}  // namespace kes::agent
