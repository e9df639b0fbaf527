// The remote console's relay messages, read and written on a byte stream. Both ends use it: the agent's
// console server and the administrator's remote-command tool.
//
// After the reply to request 101 the connection carries messages of a 4-byte little-endian type, and for
// text messages a 4-byte byte length L and L bytes of UTF-16LE text (no terminator). Every field is one
// block of exactly its size (with a cipher each block is enciphered as one unit), so the stream's read and
// write calls always get whole fields.
//
//   client to agent: 2 ready, 5 input text, 6 break, 7 close
//   agent to client: 3 standard output text, 4 standard error text, 7 end (4-byte value, always 0)
//
// Any other type is a bare 4-byte type and is reported as ignored. A length above the reader's cap or an
// odd length is refused before anything is allocated; the stream is then out of step and must be closed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kes::agent {

enum RelayType : std::uint32_t {
  kRelayClientReady = 2,
  kRelayStdOutput = 3,
  kRelayStdError = 4,
  kRelayInput = 5,
  kRelayBreak = 6,
  kRelayClose = 7,  // from the client: close; from the agent: the console ended (with a value)
};

// No reader takes a longer text than this, whatever its cap.
constexpr std::uint32_t kRelayMaxTextBytes = 1u << 20;
// The longest input message the agent takes; a longer one ends the session. Writers of input split
// their text into messages of at most this size.
constexpr std::uint32_t kRelayMaxInputBytes = 64u << 10;

// The connection's block calls. Each returns false when the connection failed or closed.
struct RelayStream {
  std::function<bool(void* data, std::uint32_t size)> readBlock;
  std::function<bool(const void* data, std::uint32_t size)> writeBlock;
};

// Which end reads: it decides which types carry a text or a value.
enum class RelayDirection { kToAgent, kToClient };

enum class RelayRead {
  kMessage,     // a known message; its fields are filled
  kIgnored,     // a type this direction does not know (only its 4 bytes were read)
  kFailed,      // the stream failed or closed
  kTooLong,     // a text length above the cap: nothing allocated, nothing more read
  kOddLength,   // a text length that is no whole number of UTF-16 units: nothing more read
};

struct RelayMessage {
  std::uint32_t type = 0;
  std::u16string text;       // types 3, 4 (to the client) and 5 (to the agent)
  std::uint32_t value = 0;   // type 7 to the client
  std::uint32_t length = 0;  // the length a text message announced (also when refused)
};

class RelayReader {
 public:
  // The cap is clamped to kRelayMaxTextBytes.
  explicit RelayReader(RelayDirection direction, std::uint32_t maxTextBytes = kRelayMaxTextBytes);
  RelayRead Read(RelayStream& stream, RelayMessage& message) const;
  std::uint32_t Cap() const { return cap_; }

 private:
  bool CarriesText(std::uint32_t type) const;
  bool CarriesValue(std::uint32_t type) const;

  RelayDirection direction_;
  std::uint32_t cap_;
};

// A bare message (2, 6 or 7 from the client, or any type): its 4 bytes.
bool WriteRelaySignal(RelayStream& stream, std::uint32_t type);
// A text message as three blocks (type, length, text); an empty text sends the type and the zero length
// only. False without writing when the text is longer than kRelayMaxTextBytes.
bool WriteRelayText(RelayStream& stream, std::uint32_t type, std::u16string_view text);
// The agent's end message: type 7 and the value.
bool WriteRelayEnd(RelayStream& stream, std::uint32_t value = 0);
// Keyboard input as messages of type 5 of at most kRelayMaxInputBytes each, never splitting a surrogate
// pair. An empty text sends nothing.
bool WriteRelayInput(RelayStream& stream, std::u16string_view text);

}  // namespace kes::agent
