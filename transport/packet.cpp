#include "transport/packet.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/cryptor.h"
#include "core/textutil.h"

namespace dataManagement {

namespace {

std::string OpeningTag(const char* tag) { return std::string("<") + tag + ">"; }
std::string ClosingTag(const char* tag) { return std::string("</") + tag + ">"; }

// The leading decimal number of a field: optional sign, then digits up to the first other character;
// saturates at the limits of int64.
std::int64_t LeadingDecimal(std::u16string_view field) {
  std::size_t i = 0;
  bool negative = false;
  if (i < field.size() && (field[i] == u'-' || field[i] == u'+')) negative = field[i++] == u'-';
  constexpr std::uint64_t limit = std::uint64_t(std::numeric_limits<std::int64_t>::max());
  std::uint64_t value = 0;
  // Held at limit + 1 once past it, before the next digit can carry it round.
  for (; i < field.size() && field[i] >= u'0' && field[i] <= u'9'; ++i)
    value = value > limit / 10 ? limit + 1 : std::min(value * 10 + unsigned(field[i] - u'0'), limit + 1);
  if (negative) return value > limit ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(value);
  return value > limit ? std::numeric_limits<std::int64_t>::max() : std::int64_t(value);
}

// Bodies are encrypted with AES under the cipher's built-in default key.
struct BodyCipher {
  BodyCipher() { handle.InitDefaultKey(CRYPT_ALG_AES); }
  CCryptorHandle handle{CRYPT_ALG_NONE, nullptr};
};

}  // namespace

std::string serializeObj::ToHexString(bool encrypt) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : Serialize(encrypt)) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

std::size_t serializeObj::SerializedSize() const {
  std::size_t total = 0;
  for (const auto& entry : entries_) total += entry.size();
  return total;
}

void serializeObj::SerializeInto(std::uint8_t* out) const {
  for (const auto& entry : entries_) out = std::copy(entry.begin(), entry.end(), out);
}

std::vector<std::uint8_t> serializeObj::Serialize(bool encrypt) {
  std::vector<std::uint8_t> out(SerializedSize());
  SerializeInto(out.data());
  if (encrypt && !out.empty()) {
    CoreObjects::OMemObject buffer;
    buffer.SetData(out.data(), out.size());
    // The plain bytes would pass for cipher text and carry the body's secrets in clear.
    if (!BodyCipher().handle.Encrypt(buffer).IsSuccess()) return {};
    out.assign(buffer.Bytes(), buffer.Bytes() + buffer.GetSize());
  }
  return out;
}

bool serializeObj::LoadHex(std::string_view text, bool decrypt) {
  Clear();
  std::uint8_t* block = nullptr;
  std::uint64_t count = 0;
  if (!CoreObjects::HexToBytesA(text, block, count)) return false;
  std::vector<std::uint8_t> bytes(block, block + count);
  std::free(block);
  return LoadBuffer(std::move(bytes), decrypt);
}

bool serializeObj::LoadBuffer(std::vector<std::uint8_t> buffer, bool decrypt) {
  Clear();
  if (buffer.empty()) return false;
  if (decrypt) {
    DWORD size = DWORD(buffer.size());
    if (!BodyCipher().handle.DecryptBuffer(buffer.data(), size).IsSuccess()) return false;
    buffer.resize(std::min<std::size_t>(size, buffer.size()));
  }
  loaded_ = std::move(buffer);
  return true;
}

bool serializeObj::LoadBuffer(const std::uint8_t* buffer, std::uint32_t size, bool decrypt) {
  return LoadBuffer(buffer && size ? std::vector<std::uint8_t>(buffer, buffer + size) : std::vector<std::uint8_t>(),
                    decrypt);
}

void serializeObj::AddEntry(const void* bytes, std::uint32_t length, const char* tag) {
  const std::string open = OpeningTag(tag), close = ClosingTag(tag);
  std::vector<std::uint8_t> entry;
  entry.reserve(open.size() + length + close.size());
  entry.assign(open.begin(), open.end());
  if (length) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    entry.insert(entry.end(), p, p + length);
  }
  entry.insert(entry.end(), close.begin(), close.end());
  entries_.push_back(std::move(entry));
}

void serializeObj::AddText(const char16_t* text, const char* tag) {
  std::vector<std::uint8_t> value;
  if (text) {
    for (const char16_t* c = text; *c; ++c) {
      value.push_back(std::uint8_t(*c));
      value.push_back(std::uint8_t(*c >> 8));
    }
    value.insert(value.end(), {0, 0});
  }
  AddEntry(value.data(), std::uint32_t(value.size()), tag);
}

void serializeObj::AddDataObject(const CoreObjects::ODataObject& object, const char* tag) {
  CoreObjects::OMemObject bytes = object.Serialize();
  if (bytes.GetSize() > std::numeric_limits<std::uint32_t>::max()) return;
  AddEntry(bytes.Bytes(), std::uint32_t(bytes.GetSize()), tag);
}

void serializeObj::AddRetcode(const retcode& rc, const char* tag) { AddText(RetcodeToText(rc), tag); }

bool serializeObj::FindEntry(const char* tag, const std::uint8_t*& value, std::uint32_t& length) const {
  if (loaded_.empty() || !tag) return false;
  const std::string open = OpeningTag(tag), close = ClosingTag(tag);
  auto begin = loaded_.begin(), end = loaded_.end();
  auto at = std::search(begin, end, open.begin(), open.end());
  if (at == end) return false;
  // Later openings lie further on, so when no closing tag follows this one none follows them either.
  auto start = at + std::ptrdiff_t(open.size());
  auto stop = std::search(start, end, close.begin(), close.end());
  if (stop == end) return false;
  value = loaded_.data() + (start - begin);
  length = std::uint32_t(stop - start);
  return true;
}

bool serializeObj::GetBytes(const char* tag, void* destination, std::uint32_t& size) const {
  const std::uint8_t* value;
  std::uint32_t length;
  if (!FindEntry(tag, value, length)) {
    size = 0;
    return false;
  }
  // An entry larger than the destination is refused, its length reported so the caller can tell it from
  // an absent one.
  bool fits = size >= length && (destination || !length);
  if (fits && length) std::memcpy(destination, value, length);
  size = length;
  return fits;
}

bool serializeObj::GetFixed(const char* tag, void* destination, std::uint32_t capacity) const {
  const std::uint8_t* value;
  std::uint32_t length;
  if (!FindEntry(tag, value, length) || length > capacity) return false;
  if (length) std::memcpy(destination, value, length);
  return true;
}

bool serializeObj::GetEntryByte(const char* tag, std::uint8_t& out) const {
  const std::uint8_t* value;
  std::uint32_t length;
  if (!FindEntry(tag, value, length) || length > 1) return false;
  if (length) out = value[0];
  return true;
}

bool serializeObj::GetEntryUInt32(const char* tag, std::uint32_t& out) const {
  const std::uint8_t* value;
  std::uint32_t length;
  if (!FindEntry(tag, value, length) || length > 4) return false;
  std::uint32_t v = 0;
  for (std::uint32_t i = 0; i < length; ++i) v |= std::uint32_t(value[i]) << (8 * i);
  out = v;
  return true;
}

bool serializeObj::GetText(const char* tag, std::u16string& text) const {
  const std::uint8_t* value;
  std::uint32_t length;
  if (!FindEntry(tag, value, length)) return false;
  text.clear();
  if (length <= 2) return true;
  for (std::uint32_t i = 0; i + 1 < length; i += 2) {
    char16_t c = char16_t(value[i] | value[i + 1] << 8);
    if (!c) break;
    text += c;
  }
  return true;
}

bool serializeObj::GetRetcode(const char* tag, retcode& rc) const {
  std::u16string text;
  return GetText(tag, text) && TextToRetcode(text, rc);
}

bool serializeObj::GetDataObject(const char* tag, CoreObjects::ODataObject object) const {
  const std::uint8_t* value;
  std::uint32_t length;
  if (!FindEntry(tag, value, length)) return false;
  CoreObjects::OMemObject copy;
  if (length && !copy.SetData(value, length)) return false;
  return object.Deserialize(copy);
}

std::u16string serializeObj::RetcodeToText(const retcode& rc) {
  return CoreObjects::FormatWString(u"%u|%I64d|%s", unsigned(rc.GetKind()), rc.GetCode(), rc.GetText().c_str());
}

bool serializeObj::TextToRetcode(std::u16string_view text, retcode& rc) {
  std::size_t first = text.find(u'|');
  std::u16string_view kindField = text.substr(0, first);
  std::u16string_view codeField, message;
  if (first != std::u16string_view::npos) {
    std::size_t second = text.find(u'|', first + 1);
    codeField = text.substr(first + 1, second == std::u16string_view::npos ? second : second - first - 1);
    if (second != std::u16string_view::npos) message = text.substr(second + 1);
  }
  rc = retcode::Make(std::uint8_t(LeadingDecimal(kindField)), LeadingDecimal(codeField),
                     std::u16string(message).c_str());
  return first != std::u16string_view::npos && !codeField.empty();
}

void serializeObj::Clear() {
  entries_.clear();
  loaded_.clear();
}

std::uint32_t PayloadChecksum(const std::uint8_t* payload, std::size_t length) {
  auto word = [payload](std::size_t at) {
    std::uint32_t w;
    std::memcpy(&w, payload + at, 4);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    return w;
  };
  // Sums modulo 2^32 do not depend on their grouping: eight running sums let the compiler use vectors.
  std::uint32_t lanes[8] = {};
  std::size_t i = 0;
  for (; i + 32 <= length; i += 32)
    for (int k = 0; k < 8; ++k) lanes[k] += word(i + 4 * std::size_t(k));
  std::uint32_t sum = 0;
  for (std::uint32_t lane : lanes) sum += lane;
  for (; i + 4 <= length; i += 4) sum += word(i);
  for (; i < length; ++i) sum += payload[i];
  return sum;
}

}  // namespace dataManagement

namespace NetworkCom {

std::uint32_t NextPacketId() {
  static std::atomic<std::uint32_t> counter{0};
  std::uint32_t id;
  while ((id = ++counter) == 0) {
  }
  return id;
}

CNetComPacket::CNetComPacket(PacketType type, std::uint32_t id) {
  header.fill(0);
  header[HW_TYPE] = type;
  header[HW_ID] = id ? id : NextPacketId();
}

CNetComPacket::~CNetComPacket() { header.fill(0); }

FrameHeader ReadFrameHeader(const std::uint8_t* bytes) {
  FrameHeader header;
  for (std::size_t w = 0; w < header.size(); ++w, bytes += 4)
    header[w] = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
                std::uint32_t(bytes[3]) << 24;
  return header;
}

void WriteFrameHeader(const FrameHeader& header, std::uint8_t* bytes) {
  for (std::uint32_t word : header)
    for (int i = 0; i < 4; ++i) *bytes++ = std::uint8_t(word >> (8 * i));
}

DWORD CheckFrameHeader(const FrameHeader& header) {
  std::uint32_t payload = header[HW_PAYLOAD_LENGTH];
  return payload <= kMaxFramePayload && header[HW_FRAME_LENGTH] == payload + kFrameHeaderSize
             ? ERROR_SUCCESS
             : ERROR_INVALID_PARAMETER;
}

}  // namespace NetworkCom
