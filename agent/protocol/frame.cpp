#include "agent/protocol/frame.h"

#include <QChar>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "agent/protocol/huffman.h"
#include "agent/protocol/messagebudget.h"
#include "core/textutil.h"

namespace kes::agent {

namespace {

struct TagSet {
  std::u16string_view id, idEnd, type, typeEnd, code, codeEnd, session, sessionEnd, item, itemEnd;
};
constexpr TagSet kV2{u"<ID>", u"</ID>", u"<FT>", u"</FT>", u"<FC>", u"</FC>", u"<FS>", u"</FS>", u"<FD>", u"</FD>"};
constexpr TagSet kV1{u"<CKSF_CID>", u"</CKSF_CID>", u"<CKSF_FTYPE>", u"</CKSF_FTYPE>", u"<CKSF_RC>",
                     u"</CKSF_RC>", u"<CKSF_SESSID>", u"</CKSF_SESSID>", u"<CKSF_DO>", u"</CKSF_DO>"};
constexpr std::u16string_view kVersion = u"<V>", kVersionEnd = u"</V>", kName = u"<N>", kNameEnd = u"</N>";

constexpr std::array<std::u16string_view, 24> kAllTags = {
    u"<V>",        u"</V>",        u"<ID>",          u"</ID>",          u"<FT>",        u"</FT>",
    u"<FC>",       u"</FC>",       u"<FS>",          u"</FS>",          u"<FD>",        u"</FD>",
    u"<N>",        u"</N>",        u"<CKSF_CID>",    u"</CKSF_CID>",    u"<CKSF_FTYPE>", u"</CKSF_FTYPE>",
    u"<CKSF_RC>",  u"</CKSF_RC>",  u"<CKSF_SESSID>", u"</CKSF_SESSID>", u"<CKSF_DO>",   u"</CKSF_DO>"};

// Marks an escaped text; inside it '&' and '<' are written as character references, so no tag text remains.
constexpr std::u16string_view kEscapeMark = u"&KESX;";

std::u16string Escape(std::u16string text) {
  // Every tag begins with '<': a text without one needs no look for each tag.
  const bool needed = text.starts_with(kEscapeMark) ||
                      (text.find(u'<') != std::u16string::npos &&
                       std::any_of(kAllTags.begin(), kAllTags.end(),
                                   [&](std::u16string_view tag) { return text.find(tag) != std::u16string::npos; }));
  if (!needed) return text;
  std::u16string out(kEscapeMark);
  for (char16_t c : text) {
    if (c == u'&')
      out += u"&#38;";
    else if (c == u'<')
      out += u"&#60;";
    else
      out += c;
  }
  return out;
}

std::u16string Unescape(std::u16string_view text) {
  if (!text.starts_with(kEscapeMark)) return std::u16string(text);
  text.remove_prefix(kEscapeMark.size());
  // Never longer than the escaped text: its block is known before it is made.
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 5) == u"&#38;") {
      out += u'&';
      i += 4;
    } else if (text.substr(i, 5) == u"&#60;") {
      out += u'<';
      i += 4;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The characters below 128 that Plain refuses.
constexpr std::array<std::uint8_t, 128> kMarked = [] {
  std::array<std::uint8_t, 128> marked{};
  for (int c = 0; c < 128; ++c)
    marked[c] = !((c >= 0x20 && c < 0x7F && c != '<' && c != '&') || c == '\t' || c == '\n' || c == '\r');
  return marked;
}();

// Printable ASCII other than the marks Escape looks for, and the three control characters that stay:
// text of nothing else goes out as it is.
bool Plain(std::u16string_view text) {
  // One look-up per character and no branch: most texts are plain and are read whole anyway.
  unsigned marked = 0;
  for (const char16_t c : text) marked |= kMarked[c & 0x7F] | (c >> 7);
  return marked == 0;
}

// text_ += Escape(SanitizeText(text)), without the copies for plain text.
void AppendClean(std::u16string& out, std::u16string_view text) {
  if (Plain(text))
    out.append(text);
  else
    out.append(Escape(SanitizeText(text)));
}

std::u16string Decimal(std::uint32_t v) { return CoreObjects::StringToWString(std::to_string(v)); }
std::u16string SignedDecimal(std::int32_t v) { return CoreObjects::StringToWString(std::to_string(v)); }

// The value between tag and its closing tag, both within text[0, limit); false when either is missing.
bool TagValue(std::u16string_view text, std::size_t limit, std::u16string_view tag, std::u16string_view end,
              std::int32_t& out) {
  const std::u16string_view head = text.substr(0, limit);
  const std::size_t at = head.find(tag);
  if (at == std::u16string_view::npos) return false;
  const std::size_t close = head.find(end, at + tag.size());
  if (close == std::u16string_view::npos) return false;
  out = ReadFrameNumber(head.substr(at + tag.size(), close - at - tag.size()));
  return true;
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// An item's hex text deserialised into an object or list; false for odd or non-hex text, or bytes that
// are not whole records (CoreObjects::WholeRecordsDeep).
template <typename T>
bool DecodeInto(const std::u16string& text, T& out) {
  if (text.size() % 2 != 0) return false;
  std::vector<std::uint8_t> bytes(text.size() / 2, 0);
  std::size_t count = 0;
  if (!HexToBytes(text, bytes.data(), bytes.size(), count, false)) return false;
  if (!CoreObjects::WholeRecordsDeep(bytes.data(), count)) return false;
  CoreObjects::OMemObject buffer;
  buffer.SetData(bytes.data(), count);
  return out.Deserialize(buffer);
}

}  // namespace

std::int32_t ReadFrameNumber(std::u16string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + std::uint64_t(text[i] - u'0');
    if (value > std::uint64_t(INT64_MAX)) value = std::uint64_t(INT64_MAX);  // a 64-bit conversion saturates
  }
  const std::int64_t signedValue = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(signedValue));
}

std::u16string SanitizeText(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'\t' || c == u'\n' || c == u'\r') {
      out += c;
    } else if (QChar::isHighSurrogate(c) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1])) {
      if (QChar::isPrint(QChar::surrogateToUcs4(c, text[i + 1]))) out.append(text.substr(i, 2));
      ++i;
    } else if (!QChar::isSurrogate(c) && QChar::isPrint(char32_t(c))) {
      out += c;
    }
  }
  return out;
}

namespace {

// The bytes as upper-case hex digits in place of out's text.
void WriteHex(std::u16string& out, const void* bytes, std::size_t count) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  out.clear();
  if (!bytes) return;
  out.resize(count * 2);
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
}

// An item text of this many characters or fewer is kept for the next; a larger one goes with its item.
constexpr std::size_t kKeptItemText = 64u << 10;
// The frame's own text and item list are kept up to these sizes from request to request.
constexpr std::size_t kKeptFrameText = 64u << 10;

}  // namespace

std::u16string BytesToHexString(const void* bytes, std::size_t count) {
  std::u16string out;
  WriteHex(out, bytes, count);
  return out;
}

bool HexToBytes(std::u16string_view text, void* buffer, std::size_t capacity, std::size_t& count, bool spaced) {
  count = 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  if (out && capacity) std::memset(out, 0, capacity);
  const std::size_t stride = spaced ? 3 : 2;
  for (std::size_t i = 0; count < capacity && i + 2 <= text.size(); i += stride) {
    const int high = HexValue(text[i]), low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out[count++] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

void KesCSFrame_Base::Reset() {
  ClearFields();
  DropText();
}

void KesCSFrame_Base::ClearFields() {
  version = 2;
  ID = 0;
  frameType = 0;
  resultCode = 0;
  session = -1;
  ClearItems();
}

void KesCSFrame_Base::DropText() {
  if (text_.capacity() > kKeptFrameText)
    std::u16string().swap(text_);
  else
    text_.clear();
}

void KesCSFrame_Base::ClearItems() {
  for (CSFrameData& item : items_)
    if (item.value.capacity() > spare_.capacity() && item.value.capacity() <= kKeptItemText) spare_.swap(item.value);
  spare_.clear();
  if (items_.capacity() > kKeptItems)
    std::vector<CSFrameData>().swap(items_);
  else
    items_.clear();
}

std::size_t KesCSFrame_Base::Held() const {
  static const std::size_t inPlace = std::u16string().capacity();
  const auto heap = [](const std::u16string& text) {
    return text.capacity() > inPlace ? (text.capacity() + 1) * sizeof(char16_t) : 0;
  };
  std::size_t bytes = heap(text_) + heap(spare_) + items_.capacity() * sizeof(CSFrameData);
  for (const CSFrameData& item : items_) bytes += heap(item.name) + heap(item.value);
  return bytes;
}

int KesCSFrame_Base::BuildFrameText() {
  int v = (ID == 2 || ID == 3) ? 1 : version;
  if (v != 1 && v != 2) return v - 2;
  const TagSet& t = v == 1 ? kV1 : kV2;
  auto wrap = [&](std::u16string_view open, std::u16string_view value, std::u16string_view close) {
    text_.append(open);
    AppendClean(text_, value);
    text_.append(close);
  };
  text_.clear();
  if (v == 2) wrap(kVersion, u"2", kVersionEnd);
  wrap(t.id, Decimal(static_cast<std::uint32_t>(ID)), t.idEnd);
  if (v == 1) {
    wrap(t.type, frameType ? u"1" : u"0", t.typeEnd);
    wrap(t.code, Decimal(resultCode), t.codeEnd);
  } else {
    wrap(t.type, Decimal(static_cast<std::uint32_t>(frameType)), t.typeEnd);
    if (frameType != 0 && resultCode != 0) wrap(t.code, Decimal(resultCode), t.codeEnd);
  }
  if (session != -1) wrap(t.session, SignedDecimal(session), t.sessionEnd);
  for (const CSFrameData& item : items_) {
    text_.append(t.item);
    // A name of nothing but unprintable characters is no name.
    if (v == 2 && !item.name.empty() && (Plain(item.name) || !SanitizeText(item.name).empty()))
      wrap(kName, item.name, kNameEnd);
    AppendClean(text_, item.value);
    text_.append(t.itemEnd);
  }
  return 0;
}

int KesCSFrame_Base::ParseText(const Admission* admit) {
  if (text_.empty()) return 0;
  std::int32_t v = 1;
  // A first item of the older form lies before the first of the newer, if there is one: the text after it
  // is not searched again. Both tags start with their only '<', so neither can overlap the other.
  const std::size_t v2Item = text_.find(kV2.item);
  const std::size_t firstItem = std::min(v2Item, std::u16string_view(text_).substr(0, v2Item).find(kV1.item));
  if (!TagValue(text_, firstItem, kVersion, kVersionEnd, v)) v = 1;
  return ParseVersion(v == 1 ? 1 : 2, admit);
}

int KesCSFrame_Base::ParseFrameText() { return ParseText(nullptr); }

int KesCSFrame_Base::ParseVersion(int v, const Admission* admit) {
  const TagSet& t = v == 1 ? kV1 : kV2;
  ClearFields();
  version = v;
  const std::size_t header = text_.find(t.item);
  std::int32_t value = 0;
  if (TagValue(text_, header, t.id, t.idEnd, value)) {
    ID = value;
    frameType = TagValue(text_, header, t.type, t.typeEnd, value) ? value : 0;
    if (frameType != 0) resultCode = TagValue(text_, header, t.code, t.codeEnd, value) ? std::uint32_t(value) : 0;
    session = TagValue(text_, header, t.session, t.sessionEnd, value) ? value : -1;
    if (!ParseDataItems(v, admit)) return 0;
  }
  DropText();
  return 1;
}

bool KesCSFrame_Base::ParseDataItems(int v, const Admission* admit) {
  const TagSet& t = v == 1 ? kV1 : kV2;
  // Each item's name and value as written (the name empty when it has none); false at an open item.
  const auto each = [&](auto&& use) {
    for (std::size_t at = text_.find(t.item); at != std::u16string::npos;) {
      const std::size_t start = at + t.item.size();
      const std::size_t close = text_.find(t.itemEnd, start);
      if (close == std::u16string::npos) return false;
      const std::u16string_view body = std::u16string_view(text_).substr(start, close - start);
      const std::size_t name = v == 2 ? body.find(kName) : std::u16string_view::npos;
      const std::size_t nameEnd = name == std::u16string_view::npos ? name : body.find(kNameEnd, name + kName.size());
      if (nameEnd != std::u16string_view::npos)
        use(body.substr(name + kName.size(), nameEnd - name - kName.size()), body.substr(nameEnd + kNameEnd.size()));
      else
        use({}, body);
      at = text_.find(t.item, close + t.itemEnd.size());
    }
    return true;
  };
  const auto make = [&](std::u16string_view name, std::u16string_view value) {
    items_.push_back({name.empty() ? std::u16string() : Unescape(name), Unescape(value)});
  };
  // Uncounted, the list is made in the one walk. The items before an open one are made, and the frame fails.
  if (!admit) return each(make);
  // Counted before the list is made: an empty item takes more in the list than in the text. The list
  // the frame keeps for the next request anyway is its own.
  static const std::size_t inPlace = std::u16string().capacity();
  const auto block = [](std::size_t length) { return length > inPlace ? (length + 1) * sizeof(char16_t) : 0; };
  std::size_t count = 0, need = block(text_.capacity());
  const bool closed = each([&](std::u16string_view name, std::u16string_view value) {
    need += (++count > kKeptItems ? sizeof(CSFrameData) : 0) + block(name.size()) + block(value.size());
  });
  if (!(*admit)(need)) return false;
  items_.reserve(count);
  each(make);
  return closed;
}

const std::u16string& KesCSFrame_Base::GetFrameText() {
  BuildFrameText();
  return text_;
}

int KesCSFrame_Base::SetFrameText(std::u16string text) {
  text_ = std::move(text);
  return ParseFrameText();
}

// The wire's UTF-16LE is the text's own layout on this platform: it is copied whole, not built.
static_assert(std::endian::native == std::endian::little);

std::vector<std::uint8_t> KesCSFrame_Base::ToWire() {
  const std::span<const std::uint8_t> wire = WireView();
  return std::vector<std::uint8_t>(wire.begin(), wire.end());
}

std::span<const std::uint8_t> KesCSFrame_Base::WireView() {
  const std::u16string& text = GetFrameText();
  // The string's own terminating zero is the wire's.
  return {reinterpret_cast<const std::uint8_t*>(text.c_str()), 2 * (text.size() + 1)};
}

// The header's tags and numbers, and each item's tags, in characters.
constexpr std::size_t kHeaderBound = 128 + 1, kItemTags = 2 * kV1.item.size() + 1 + 7;

std::size_t KesCSFrame_Base::WireCeiling() const {
  std::size_t characters = kHeaderBound;
  for (const CSFrameData& item : items_)
    characters += kItemTags + 2 * kEscapeMark.size() + 5 * (item.name.size() + item.value.size());
  return characters * sizeof(char16_t);
}

std::size_t KesCSFrame_Base::WireBound() const {
  // The header's tags and numbers; then each item's tags, and its texts as written, escaped at worst.
  // Escaping writes the mark and four more characters for each '&' and '<'; sanitising only drops some.
  const auto written = [](std::u16string_view text) {
    if (Plain(text)) return text.size();
    const auto marks = static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char16_t c) { return c == u'&' || c == u'<'; }));
    return kEscapeMark.size() + text.size() + 4 * marks;
  };
  std::size_t characters = kHeaderBound;
  for (const CSFrameData& item : items_) characters += kItemTags + written(item.name) + written(item.value);
  return characters * sizeof(char16_t);
}

std::span<std::uint8_t> KesCSFrame_Base::BuildWire() {
  std::u16string().swap(text_);
  text_.reserve(WireBound() / sizeof(char16_t));
  BuildFrameText();
  ClearItems();
  // The wire's terminating zero as a character of the text, so that changing it changes no string's end.
  text_.push_back(u'\0');
  return {reinterpret_cast<std::uint8_t*>(text_.data()), 2 * text_.size()};
}

bool KesCSFrame_Base::CopyWire(const std::uint8_t* data, std::size_t size) {
  if (size % 2 != 0) return false;
  std::size_t length = 0;
  while (length < size / 2 && (data[2 * length] | data[2 * length + 1]) != 0) ++length;
  Reset();
  // A block of the text's own size, not one grown from what the frame kept.
  if (length > text_.capacity()) {
    std::u16string().swap(text_);
    text_.reserve(length);
  }
  text_.resize(length);
  // An empty message may come without a buffer at all.
  if (length != 0) std::memcpy(text_.data(), data, 2 * length);
  return true;
}

bool KesCSFrame_Base::FromWire(const std::uint8_t* data, std::size_t size) {
  return CopyWire(data, size) && ParseFrameText() == 1;
}

bool KesCSFrame_Base::FromWire(std::vector<std::uint8_t>& message, std::size_t keep) {
  return FromWire(message, keep, nullptr);
}

bool KesCSFrame_Base::FromWire(std::vector<std::uint8_t>& message, std::size_t keep,
                               const std::function<bool(std::size_t)>& admit) {
  const bool copied = CopyWire(message.data(), message.size());
  if (message.capacity() > keep) std::vector<std::uint8_t>().swap(message);
  return copied && ParseText(admit ? &admit : nullptr) == 1;
}

bool FrameFromMessage(KesCSFrame_Base& frame, std::vector<std::uint8_t>& message, std::size_t keep,
                      const std::function<bool(std::size_t)>& hold) {
  if (message.size() <= kUncountedMessage) return frame.FromWire(message, keep);
  const std::size_t share = MessageShare(message.size());
  // A buffer kept for the next message stays beside the frame.
  const std::size_t kept = message.capacity() > keep ? 0 : message.capacity();
  return frame.FromWire(message, keep, [&](std::size_t need) { return need + kept <= share || hold(need + kept); });
}

std::size_t AnswerShare(const KesCSFrame_Base& frame) {
  // Most answers stay uncounted whatever their texts hold: those are not read for their bound.
  if (frame.WireCeiling() <= kUncountedMessage) return 0;
  const std::size_t wire = frame.WireBound();
  if (wire <= kUncountedMessage) return 0;
  // Made, it holds its items and its text; sent, its text and the room it is packed in, the items gone.
  // What the thread keeps of that room from message to message is the connection's own.
  return std::max(frame.Held(), wire) + wire - CHuffmanCoder::kKeptPassBuffer;
}

void KesCSFrame_Base::CopyFrom(KesCSFrame_Base& other) {
  other.BuildFrameText();
  SetFrameText(other.text_);
}

DWORD KesCSFrame_Base::SetWin32Result(DWORD code) {
  frameType = 1;
  resultCode = code == 0 ? 0 : (code | 0x80070000u);
  return resultCode;
}

void KesCSFrame_Base::AddDataString(const char16_t* text, const char16_t* name) {
  AddDataString(text ? std::u16string_view(text) : std::u16string_view(), name);
}

void KesCSFrame_Base::CountAnswer(std::function<bool(std::size_t)> hold) {
  count_.hold = std::move(hold);
  count_.made = count_.askedAt = 0;
  count_.refused = false;
}

bool KesCSFrame_Base::AdmitItem(std::size_t characters) {
  AnswerCount& c = count_;
  if (!c.hold) return true;
  if (c.refused) return false;
  c.made += (characters + 1) * sizeof(char16_t) + sizeof(CSFrameData);
  // Asked again after each further 64 KiB: between, what is made is the connection's small amount.
  if (c.made <= kUncountedMessage || c.made < c.askedAt) return true;
  c.askedAt = c.made + (64u << 10);
  if (c.hold(2 * c.made)) return true;
  c.refused = true;
  ClearItems();
  return false;
}

void KesCSFrame_Base::AddDataString(std::u16string_view text, const char16_t* name) {
  if (AdmitItem(text.size())) items_.push_back({name ? name : u"", SanitizeText(text)});
}

void KesCSFrame_Base::AddDataUInt(std::uint32_t value, const char16_t* name) {
  if (AdmitItem(10)) items_.push_back({name ? name : u"", Decimal(value)});
}

void KesCSFrame_Base::AddDataBinary(const void* bytes, std::size_t count, const char16_t* name) {
  if (!AdmitItem(2 * count)) return;
  std::u16string value = std::move(spare_);
  spare_ = std::u16string();
  WriteHex(value, bytes, bytes ? count : 0);
  items_.push_back({name ? name : u"", std::move(value)});
}

void KesCSFrame_Base::AddDataObject(const CoreObjects::ODataObject& object, const char16_t* name) {
  CoreObjects::OMemObject bytes = object.Serialize();
  AddDataBinary(bytes.Bytes(), bytes.GetSize(), name);
}

void KesCSFrame_Base::AddDataObjectList(const CoreObjects::ODataObjectList& list, const char16_t* name) {
  CoreObjects::OMemObject bytes = list.Serialize();
  AddDataBinary(bytes.Bytes(), bytes.GetSize(), name);
}

void KesCSFrame_Base::AppendData(const KesCSFrame_Base& other) {
  items_.insert(items_.end(), other.items_.begin(), other.items_.end());
}

void KesCSFrame_Base::SetDataUInt(std::size_t index, std::uint32_t value) {
  if (index < items_.size()) items_[index].value = Decimal(value);
}

void KesCSFrame_Base::RemoveDataByName(std::u16string_view name) {
  std::erase_if(items_, [&](const CSFrameData& item) { return CoreObjects::EqualsNoCaseW(item.name, name); });
}

int KesCSFrame_Base::FindData(std::u16string_view name) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (CoreObjects::EqualsNoCaseW(items_[i].name, name)) return static_cast<int>(i);
  return -1;
}

std::u16string KesCSFrame_Base::GetDataString(std::size_t index) const {
  return index < items_.size() ? items_[index].value : std::u16string();
}

std::int32_t KesCSFrame_Base::GetDataInt(std::size_t index) const {
  return index < items_.size() ? ReadFrameNumber(items_[index].value) : 0;
}

std::size_t KesCSFrame_Base::GetDataBinary(std::size_t index, void* buffer, std::size_t size) const {
  if (index >= items_.size()) return 0;
  const std::u16string& value = items_[index].value;
  // A last digit without its pair is no byte: the value would pass for one that ends a byte early.
  if (value.size() % 2 != 0) {
    if (buffer && size) std::memset(buffer, 0, size);
    return 0;
  }
  if (!buffer) return value.size() / 2;
  std::size_t count = 0;
  return HexToBytes(value, buffer, size, count, false) ? count : 0;
}

std::u16string KesCSFrame_Base::GetDataStringByName(std::u16string_view name, std::u16string_view fallback) const {
  const int i = FindData(name);
  return i < 0 ? std::u16string(fallback) : items_[i].value;
}

std::int32_t KesCSFrame_Base::GetDataIntByName(std::u16string_view name, std::int32_t fallback) const {
  const int i = FindData(name);
  return i < 0 ? fallback : GetDataInt(static_cast<std::size_t>(i));
}

std::size_t KesCSFrame_Base::GetDataBinaryByName(std::u16string_view name, void* buffer, std::size_t size) const {
  const int i = FindData(name);
  return i < 0 ? 0 : GetDataBinary(static_cast<std::size_t>(i), buffer, size);
}

bool KesCSFrame_Base::GetFirstDataObject(CoreObjects::ODataObject& out) const {
  return !items_.empty() && DecodeInto(items_[0].value, out) && !out.IsEmpty();
}

bool KesCSFrame_Base::GetDataObjectByName(std::u16string_view name, CoreObjects::ODataObject& out) const {
  const int i = FindData(name);
  return i >= 0 && DecodeInto(items_[i].value, out) && !out.IsEmpty();
}

bool KesCSFrame_Base::GetDataObjectListByName(std::u16string_view name, CoreObjects::ODataObjectList& out) const {
  const int i = FindData(name);
  return i >= 0 && DecodeInto(items_[i].value, out);
}

}  // namespace kes::agent
