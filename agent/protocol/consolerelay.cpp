#include "agent/protocol/consolerelay.h"

#include <algorithm>
#include <vector>

#include "platform/text/utf.h"

namespace kes::agent {
namespace {

void Store(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t Load(const std::uint8_t* in) {
  return std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 | std::uint32_t(in[3]) << 24;
}

bool ReadWord(RelayStream& stream, std::uint32_t& out) {
  std::uint8_t raw[4];
  if (!stream.readBlock || !stream.readBlock(raw, 4)) return false;
  out = Load(raw);
  return true;
}

bool WriteWord(RelayStream& stream, std::uint32_t v) {
  std::uint8_t raw[4];
  Store(raw, v);
  return stream.writeBlock && stream.writeBlock(raw, 4);
}

}  // namespace

RelayReader::RelayReader(RelayDirection direction, std::uint32_t maxTextBytes)
    : direction_(direction), cap_(std::min(maxTextBytes, kRelayMaxTextBytes)) {}

bool RelayReader::CarriesText(std::uint32_t type) const {
  if (direction_ == RelayDirection::kToAgent) return type == kRelayInput;
  return type == kRelayStdOutput || type == kRelayStdError;
}

bool RelayReader::CarriesValue(std::uint32_t type) const {
  return direction_ == RelayDirection::kToClient && type == kRelayClose;
}

RelayRead RelayReader::Read(RelayStream& stream, RelayMessage& message) const {
  message = RelayMessage{};
  if (!ReadWord(stream, message.type)) return RelayRead::kFailed;
  if (CarriesValue(message.type)) return ReadWord(stream, message.value) ? RelayRead::kMessage : RelayRead::kFailed;
  if (!CarriesText(message.type)) {
    const bool known = direction_ == RelayDirection::kToAgent
                           ? message.type == kRelayClientReady || message.type == kRelayBreak ||
                                 message.type == kRelayClose
                           : false;
    return known ? RelayRead::kMessage : RelayRead::kIgnored;
  }
  if (!ReadWord(stream, message.length)) return RelayRead::kFailed;
  if (message.length > cap_) return RelayRead::kTooLong;
  if (message.length % 2 != 0) return RelayRead::kOddLength;
  if (message.length == 0) return RelayRead::kMessage;
  std::vector<std::uint8_t> raw(message.length);
  if (!stream.readBlock(raw.data(), message.length)) return RelayRead::kFailed;
  message.text.resize(message.length / 2);
  for (std::size_t i = 0; i < message.text.size(); ++i)
    message.text[i] = static_cast<char16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
  return RelayRead::kMessage;
}

bool WriteRelaySignal(RelayStream& stream, std::uint32_t type) { return WriteWord(stream, type); }

bool WriteRelayText(RelayStream& stream, std::uint32_t type, std::u16string_view text) {
  if (text.size() > kRelayMaxTextBytes / 2) return false;
  const auto length = static_cast<std::uint32_t>(text.size() * 2);
  if (!WriteWord(stream, type) || !WriteWord(stream, length)) return false;
  if (length == 0) return true;
  std::vector<std::uint8_t> raw(length);
  for (std::size_t i = 0; i < text.size(); ++i) {
    raw[2 * i] = static_cast<std::uint8_t>(text[i]);
    raw[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
  }
  return stream.writeBlock(raw.data(), length);
}

bool WriteRelayEnd(RelayStream& stream, std::uint32_t value) {
  return WriteWord(stream, kRelayClose) && WriteWord(stream, value);
}

bool WriteRelayInput(RelayStream& stream, std::u16string_view text) {
  constexpr std::size_t kPiece = kRelayMaxInputBytes / 2;
  static_assert(kPiece > 1, "a piece holds a whole pair");
  while (!text.empty()) {
    // A high surrogate at the cut stays with its low half in the next message.
    const std::size_t n = kes::text::wholeCharacters(text, kPiece).size();
    if (!WriteRelayText(stream, kRelayInput, text.substr(0, n))) return false;
    text.remove_prefix(n);
  }
  return true;
}

}  // namespace kes::agent
