#include "core/dataobject.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <typeinfo>

#include "platform/text/utf.h"

namespace CoreObjects {
namespace {

constexpr std::uint64_t kMinRecord = 7;  // a one-character name and an empty value
constexpr std::uint64_t kMaxValue = std::numeric_limits<std::uint32_t>::max();

std::uint32_t ReadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The length of a record of that name and value; 0 when either cannot be represented.
std::uint64_t RecordLength(const char* name, std::uint64_t size) {
  const std::size_t l = name ? std::strlen(name) : 0;
  if (l == 0 || l > 255 || size > kMaxValue) return 0;
  return 6 + l + size;
}

// Writes the record where its RecordLength bytes lie; without a source, its header only.
void WriteRecord(std::uint8_t* at, const char* name, const void* source, std::uint64_t size, std::uint8_t type) {
  const std::size_t l = std::strlen(name);
  at[0] = type;
  at[1] = static_cast<std::uint8_t>(l);
  std::memcpy(at + 2, name, l);
  for (int i = 0; i < 4; ++i) at[2 + l + i] = static_cast<std::uint8_t>((size >> (8 * i)) & 0xFF);
  if (size && source) std::memcpy(at + 6 + l, source, size);
}

// Whether the chunk holds whole records to its end, as a scan reads them.
bool WholeRecords(const OMemObject& chunk) {
  const std::uint8_t* d = chunk.Bytes();
  const std::uint64_t s = chunk.GetSize();
  std::uint64_t p = 0;
  while (d && s >= p + kMinRecord) {
    const std::uint64_t h = p + 6 + d[p + 1];
    if (h > s) break;
    p = h + ReadU32(d + p + 2 + d[p + 1]);
  }
  return p == s;
}

}  // namespace

bool WholeRecordsDeep(const std::uint8_t* bytes, std::size_t size) {
  struct Span {
    std::size_t begin, end;
    int depth;
  };
  // Walked without recursion: the breadth is the sender's to pick, the depth only up to the cap.
  std::vector<Span> pending{{0, size, 0}};
  while (!pending.empty()) {
    auto [p, end, depth] = pending.back();
    pending.pop_back();
    if (depth > kMaxRecordDepth) return false;
    while (p < end) {
      if (end - p < kMinRecord) return false;
      const std::size_t nameLength = bytes[p + 1];
      if (nameLength == 0 || end - p - 6 < nameLength) return false;
      const std::size_t value = p + 6 + nameLength;
      const std::size_t valueLength = ReadU32(bytes + p + 2 + nameLength);
      if (end - value < valueLength) return false;
      if (bytes[p] == DT_OBJECT || bytes[p] == DT_LIST) pending.push_back({value, value + valueLength, depth + 1});
      p = value + valueLength;
    }
  }
  return true;
}

namespace {

// Whether the bytes at p lie in the chunk's block.
bool Within(const void* p, const OMemObject& chunk) {
  const auto at = reinterpret_cast<std::uintptr_t>(p), begin = reinterpret_cast<std::uintptr_t>(chunk.Bytes());
  return begin != 0 && at >= begin && at < begin + chunk.GetSize();
}

// Builds one record image; empty when the name or value cannot be represented.
std::string MakeRecord(const char* name, const void* source, std::uint64_t size, std::uint8_t type) {
  if (!source) size = 0;
  const std::uint64_t length = RecordLength(name, size);
  std::string r(length, '\0');
  if (length) WriteRecord(reinterpret_cast<std::uint8_t*>(r.data()), name, source, size, type);
  return r;
}

// Puts the image in place of the chunk's bytes: in its own block when no other handle shares the chunk,
// else in a new one, so a buffer the bag was read from, or another bag's chunk, never changes under its
// holder.
bool Rewrite(OMemObject& chunk, const std::string& image) {
  if (chunk.GetShareCount() > 0) chunk = OMemObject();
  return chunk.SetData(image.empty() ? nullptr : image.data(), image.size());
}

template <typename T>
T ReadScalar(const ODataObject& bag, const char* name, int n) {
  T value{};
  std::uint64_t size = sizeof value;
  bag.GetProperty(name, &value, size, n);
  return value;
}

struct RecordField {
  std::uint8_t type;
  std::span<const std::uint8_t> value;
};

// The first record of that name in serialised bytes, as a bag read from them finds it: a nested bag's
// fields are read where they lie, with no bag made of them.
std::optional<RecordField> FirstField(std::span<const std::uint8_t> bytes, std::string_view name) {
  const std::uint8_t* d = bytes.data();
  std::uint64_t value = 0;
  std::uint32_t length = 0;
  for (std::uint64_t p = 0; ODataObject::RecordAt(d, bytes.size(), p, value, length); p = value + length)
    if (d[p + 1] == name.size() && std::memcmp(d + p + 2, name.data(), name.size()) == 0)
      return RecordField{d[p], bytes.subspan(value, length)};
  return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> FirstValue(std::span<const std::uint8_t> bytes, std::string_view name) {
  const auto found = FirstField(bytes, name);
  if (!found) return std::nullopt;
  return found->value;
}

// Whether the first field of that name has that type and exactly that size.
bool FieldIs(std::span<const std::uint8_t> bytes, std::string_view name, std::uint8_t type, std::size_t size) {
  const auto found = FirstField(bytes, name);
  return found && found->type == type && found->value.size() == size;
}

// A scalar field of serialised bytes as ReadScalar reads it from their bag: neutral when absent or larger.
template <typename T>
T FirstScalar(std::span<const std::uint8_t> bytes, std::string_view name) {
  T value{};
  const auto found = FirstValue(bytes, name);
  if (found && found->size() <= sizeof value && !found->empty()) std::memcpy(&value, found->data(), found->size());
  return value;
}

// A text value as ReadStringW gives it: the UTF-16 units up to the first zero.
void WideText(std::span<const std::uint8_t> value, std::u16string& out) {
  out.clear();
  if (value.size() <= 2) return;
  out.resize(value.size() / 2);
  std::memcpy(out.data(), value.data(), out.size() * 2);
  out.resize(kes::text::length(out.c_str()));
}

// A result's fields read from its nested bag's bytes.
retcode RetcodeOf(std::span<const std::uint8_t> inner) {
  std::u16string text;
  if (const auto found = FirstValue(inner, "_re")) WideText(*found, text);
  return retcode::Make(FirstScalar<std::uint8_t>(inner, "_rt"), FirstScalar<std::int64_t>(inner, "_rc"), text.c_str());
}

}  // namespace

bool ODataObject::RecordAt(const std::uint8_t* d, std::uint64_t s, std::uint64_t p, std::uint64_t& value,
                           std::uint32_t& length) {
  if (!d || s < p + kMinRecord) return false;
  const std::uint64_t l = d[p + 1];
  value = p + 6 + l;
  if (value > s) return false;
  length = ReadU32(d + p + 2 + l);
  return value + length <= s;
}

template <typename Visit>
void ODataObject::Scan(const char* name, Visit visit) const {
  auto* chunks = List();
  if (!chunks || !name) return;
  const std::size_t want = std::strlen(name);
  for (OMemObject& chunk : *chunks) {
    const std::uint8_t* d = chunk.Bytes();
    std::uint64_t s = chunk.GetSize();
    std::uint64_t p = 0, h = 0;
    std::uint32_t v = 0;
    while (RecordAt(d, s, p, h, v)) {
      const std::uint64_t l = d[p + 1];
      const std::uint64_t e = h + v;
      if (l == want && std::memcmp(d + p + 2, name, l) == 0) {
        if (!visit(Match{&chunk, p, e, h, v, d[p]})) return;
        if (chunk.GetSize() != s) {
          // The visitor removed the record: the next one now starts at p.
          d = chunk.Bytes();
          s = chunk.GetSize();
          continue;
        }
      }
      p = e;
    }
  }
}

bool ODataObject::FindMatch(const char* name, int n, Match& out) const {
  if (n < 0) return false;
  int seen = 0;
  bool found = false;
  Scan(name, [&](const Match& m) {
    if (seen++ != n) return true;
    out = m;
    found = true;
    return false;
  });
  return found;
}

bool ODataObject::ValueBytes(const char* name, int n, std::string& out) const {
  Match m;
  if (!FindMatch(name, n, m)) return false;
  out.assign(reinterpret_cast<const char*>(m.chunk->Bytes() + m.value), m.valueLength);
  return true;
}

void ODataObject::Renew() { OList<OMemObject>::Renew(); }

bool ODataObject::IsEmpty() const { return OList<OMemObject>::IsEmpty(); }

void ODataObject::Clear() { RemoveAll(); }

ODataObject ODataObject::Clone() const {
  ODataObject copy;
  copy.Deserialize(Serialize());
  return copy;
}

bool ODataObject::CopyFrom(ODataObject other) {
  Deserialize(other.Serialize());
  return true;
}

std::uint64_t ODataObject::GetSize() const {
  std::uint64_t total = 0;
  if (auto* chunks = List())
    for (const OMemObject& c : *chunks) total += c.GetSize();
  return total;
}

OMemObject ODataObject::Serialize() const {
  OMemObject out;
  // Not the virtual call: a record with a "Size" key has its own GetSize, the key's value.
  const std::uint64_t total = ODataObject::GetSize();
  if (total == 0 || !out.Alloc(total, false)) return out;
  auto* dst = static_cast<std::uint8_t*>(out.GetData());
  for (const OMemObject& c : *List()) {
    if (c.GetSize()) std::memcpy(dst, c.Bytes(), c.GetSize());
    dst += c.GetSize();
  }
  return out;
}

bool ODataObject::Deserialize(OMemObject buffer) {
  Clear();
  if (!buffer.IsEmpty() && List()) {
    if (!Lock(INFINITE)) return false;
    List()->push_back(buffer);
    // Records added later go into a chunk of their own: past bytes that are not whole records a scan
    // would never reach them.
    if (!WholeRecords(buffer)) List()->emplace_back();
    Unlock();
  }
  return true;
}

template <typename FillValue>
bool ODataObject::AppendRecord(const char* name, std::uint64_t size, std::uint8_t type, const void* source,
                               FillValue fillValue) {
  const std::uint64_t length = RecordLength(name, size);
  auto* chunks = List();
  if (length == 0 || !chunks) return false;
  const auto fill = [&](std::uint8_t* at) {
    WriteRecord(at, name, nullptr, size, type);
    fillValue(at + (length - size));
  };
  // A record goes on the end of the last chunk when no other handle shares that chunk and the value does
  // not lie in it: a bag built one property at a time grows one block, not a chunk per property.
  if (!chunks->empty() && chunks->back().GetShareCount() == 0 && !Within(source, chunks->back()) &&
      chunks->back().Extend(length, fill))
    return true;
  OMemObject chunk;
  if (!chunk.Extend(length, fill)) return false;
  chunks->push_back(chunk);
  return true;
}

void ODataObject::AddProperty(const char* name, const void* source, std::uint64_t size, std::uint8_t type) {
  if (!source) size = 0;
  AppendRecord(name, size, type, source, [&](std::uint8_t* value) {
    if (size) std::memcpy(value, source, size);
  });
}

bool ODataObject::ReplaceProperty(const char* name, int n, const void* source, std::uint64_t size,
                                  std::uint8_t type) {
  if (!source) size = 0;
  const std::uint64_t length = RecordLength(name, size);
  Match m;
  if (length == 0 || !FindMatch(name, n, m)) return false;
  OMemObject& chunk = *m.chunk;
  if (m.end - m.begin == length && !Within(source, chunk) && chunk.GetShareCount() == 0) {
    // A value of the same length is written over the old one, in a chunk no other holder sees.
    if (!chunk.Lock(INFINITE)) return false;
    WriteRecord(static_cast<std::uint8_t*>(chunk.GetData()) + m.begin, name, source, size, type);
    chunk.Unlock();
    return true;
  }
  const auto* d = reinterpret_cast<const char*>(chunk.Bytes());
  std::string image(d, m.begin);
  image += MakeRecord(name, source, size, type);
  image.append(d + m.end, chunk.GetSize() - m.end);
  return Rewrite(chunk, image);
}

void ODataObject::SetProperty(const char* name, const void* source, std::uint64_t size, int n, std::uint8_t type) {
  if (!ReplaceProperty(name, n, source, size, type)) AddProperty(name, source, size, type);
}

void ODataObject::RemoveProperty(const char* name) {
  Scan(name, [](const Match& m) {
    const auto* d = reinterpret_cast<const char*>(m.chunk->Bytes());
    std::string image(d, m.begin);
    image.append(d + m.end, m.chunk->GetSize() - m.end);
    Rewrite(*m.chunk, image);
    return true;
  });
}

int ODataObject::CountProperty(const char* name) const {
  int count = 0;
  Scan(name, [&](const Match&) { return ++count, true; });
  return count;
}

bool ODataObject::GetProperty(const char* name, void* destination, std::uint64_t& size, int n) const {
  Match m;
  if (!FindMatch(name, n, m) || m.valueLength > size) return false;
  if (m.valueLength) std::memcpy(destination, m.chunk->Bytes() + m.value, m.valueLength);
  size = m.valueLength;
  return true;
}

bool ODataObject::GetPropertyAlloc(const char* name, void*& block, std::uint64_t& size) const {
  block = nullptr;
  size = 0;
  Match m;
  if (!FindMatch(name, 0, m)) return false;
  block = std::malloc(m.valueLength ? m.valueLength : 1);
  if (!block) return false;
  if (m.valueLength) std::memcpy(block, m.chunk->Bytes() + m.value, m.valueLength);
  size = m.valueLength;
  return true;
}

bool ODataObject::ReadBinary(const char* name, OMemObject out, int n) const {
  std::string bytes;
  if (!ValueBytes(name, n, bytes)) return false;
  return out.SetData(bytes.empty() ? nullptr : bytes.data(), bytes.size());
}

int ODataObject::CollectObjects(const char* name, std::vector<ODataObject>& out) const {
  std::vector<OMemObject> values;
  Scan(name, [&](const Match& m) {
    OMemObject buffer;
    buffer.SetData(m.valueLength ? m.chunk->Bytes() + m.value : nullptr, m.valueLength);
    values.push_back(buffer);
    return true;
  });
  out.reserve(out.size() + values.size());
  for (const OMemObject& buffer : values) {
    ODataObject bag;
    bag.Deserialize(buffer);
    out.push_back(bag);
  }
  return static_cast<int>(out.size());
}

std::uint8_t ODataObject::GetPropertyType(const char* name, int n) const {
  Match m;
  return FindMatch(name, n, m) ? m.type : 0;
}

// --- typed setters ---------------------------------------------------------------------------

void ODataObject::SetInt32(const char* name, std::int32_t value, int n) { SetProperty(name, &value, 4, n, DT_INT32); }
void ODataObject::AddLong(const char* name, std::int32_t value) { AddProperty(name, &value, 4, DT_INT32); }
void ODataObject::AddULong(const char* name, std::uint32_t value) { AddProperty(name, &value, 4, DT_UINT32); }

void ODataObject::SetBool(const char* name, bool value, int n) {
  const std::uint8_t b = value ? 1 : 0;
  SetProperty(name, &b, 1, n, DT_BOOL);
}

void ODataObject::AddBool(const char* name, bool value) {
  const std::uint8_t b = value ? 1 : 0;
  AddProperty(name, &b, 1, DT_BOOL);
}

void ODataObject::SetStringA(const char* name, const char* text) {
  SetProperty(name, text, text ? std::strlen(text) + 1 : 0, 0, DT_STRINGA);
}

void ODataObject::SetStringW(const char* name, const char16_t* text, int n) {
  SetProperty(name, text, text ? 2 * (kes::text::length(text) + 1) : 0, n, DT_STRINGW);
}

void ODataObject::AddStringW(const char* name, const char16_t* text) {
  AddProperty(name, text, text ? 2 * (kes::text::length(text) + 1) : 0, DT_STRINGW);
}

void ODataObject::SetOString(const char* name, const OString& text, int n) {
  SetProperty(name, text.Bytes(), text.GetSize(), n, text.IsWide() ? DT_OSTRINGW : DT_OSTRINGA);
}

void ODataObject::AddOString(const char* name, const OString& text) {
  AddProperty(name, text.Bytes(), text.GetSize(), text.IsWide() ? DT_OSTRINGW : DT_OSTRINGA);
}

void ODataObject::SetUInt64(const char* name, std::uint64_t value) { SetProperty(name, &value, 8, 0, DT_UINT64); }
void ODataObject::SetFloat(const char* name, float value) { SetProperty(name, &value, 4, 0, DT_FLOAT); }
void ODataObject::SetTime(const char* name, std::uint64_t value, int n) { SetProperty(name, &value, 8, n, DT_TIME); }

void ODataObject::SetBinary(const char* name, const OMemObject& value, int n, std::uint8_t kind) {
  SetProperty(name, value.Bytes(), value.GetSize(), n, kind ? kind : std::uint8_t{DT_BYTES});
}

void ODataObject::AddBinary(const char* name, const OMemObject& value, std::uint8_t kind) {
  AddProperty(name, value.Bytes(), value.GetSize(), kind ? kind : std::uint8_t{DT_BYTES});
}

void ODataObject::SetObject(const char* name, const ODataObject& value, int n) {
  // A record not there yet is added as AddObject writes it, with no serialised copy of the bag made first.
  Match m;
  if (!FindMatch(name, n, m)) return AddObject(name, value);
  SetBinary(name, value.Serialize(), n, DT_OBJECT);
}

void ODataObject::AddObject(const char* name, const ODataObject& value) {
  // A plain bag's chunks go straight into the record, with no serialised copy of them made first. A record
  // class may serialise itself otherwise, and a bag added to itself is copied first.
  if (typeid(value) != typeid(ODataObject) || SharesWith(value) || !value.List())
    return AddBinary(name, value.Serialize(), DT_OBJECT);
  AppendRecord(name, value.ODataObject::GetSize(), DT_OBJECT, nullptr, [&](std::uint8_t* at) {
    for (const OMemObject& chunk : *value.List()) {
      if (chunk.GetSize()) std::memcpy(at, chunk.Bytes(), chunk.GetSize());
      at += chunk.GetSize();
    }
  });
}

void ODataObject::SetRetcode(const char* name, const retcode& rc) {
  // The nested bag's records laid out as its serialised form, with no bag made for them.
  const std::uint8_t kind = rc.GetKind();
  const std::int64_t code = rc.GetCode();
  const char16_t* text = rc.GetText().c_str();
  std::string inner = MakeRecord("_rt", &kind, 1, DT_BYTE);
  inner += MakeRecord("_rc", &code, 8, DT_TIME);
  inner += MakeRecord("_re", text, 2 * (kes::text::length(text) + 1), DT_STRINGW);
  SetProperty(name, inner.data(), inner.size(), 0, DT_OBJECT);
}

// --- typed getters ---------------------------------------------------------------------------

std::int32_t ODataObject::GetInt32(const char* name, int n) const { return ReadScalar<std::int32_t>(*this, name, n); }
bool ODataObject::GetBool(const char* name, int n) const { return ReadScalar<std::int32_t>(*this, name, n) != 0; }
std::int64_t ODataObject::GetInt64(const char* name, int n) const { return ReadScalar<std::int64_t>(*this, name, n); }
std::int64_t ODataObject::GetInt64Value(const char* name, const ODataObject& bag) { return bag.GetInt64(name, 0); }
std::uint64_t ODataObject::GetUInt64(const char* name, int n) const { return ReadScalar<std::uint64_t>(*this, name, n); }
float ODataObject::GetFloat(const char* name, int n) const { return ReadScalar<float>(*this, name, n); }
std::uint64_t ODataObject::GetTime(const char* name, int n) const { return ReadScalar<std::uint64_t>(*this, name, n); }

bool ODataObject::ReadStringW(std::u16string& out, const char* name) const {
  out.clear();
  Match m;
  if (!FindMatch(name, 0, m)) return false;
  WideText({m.chunk->Bytes() + m.value, m.valueLength}, out);
  return true;
}

std::u16string ODataObject::GetStringW(const char* name) const {
  std::u16string s;
  ReadStringW(s, name);
  return s;
}

bool ODataObject::ReadStringA(const char* name, std::string& out) const {
  out.clear();
  Match m;
  if (!FindMatch(name, 0, m)) return false;
  if (m.valueLength > 1) {
    const auto* text = reinterpret_cast<const char*>(m.chunk->Bytes() + m.value);
    out.assign(text, ::strnlen(text, m.valueLength));
  }
  return true;
}

std::string ODataObject::GetStringA(const char* name) const {
  std::string s;
  ReadStringA(name, s);
  return s;
}

bool ODataObject::ReadOString(const char* name, OString out, int n) const {
  Match m;
  if (!FindMatch(name, n, m)) return false;
  const std::string bytes(reinterpret_cast<const char*>(m.chunk->Bytes() + m.value), m.valueLength);
  // Plain text records are read by their type: guessing from the bytes would take a UTF-16 text that
  // starts with U+0100..U+01FF (low byte 0) for a narrow OString.
  bool wide = bytes.size() % 2 == 0;
  if (m.type == DT_STRINGW || m.type == DT_STRINGA) {
    wide = m.type == DT_STRINGW;
  } else {
    OString probe;
    probe.SetData(bytes.empty() ? nullptr : bytes.data(), bytes.size());
    if (probe.IsValid()) return out.SetData(bytes.data(), bytes.size());
  }
  if (!wide) {
    out.SetString(std::string(bytes.data(), bytes.size()).c_str());
  } else {
    std::u16string text(bytes.size() / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * 2);
    out.SetString(text.c_str());
  }
  return true;
}

OString ODataObject::GetOString(const char* name, int n) const {
  OString s;
  ReadOString(name, s, n);
  return s;
}

bool ODataObject::ReadObject(const char* name, ODataObject out, int n) const {
  Match m;
  if (!FindMatch(name, n, m)) return false;
  // Copied before the target is cleared: it may be this bag.
  OMemObject buffer;
  buffer.SetData(m.valueLength ? m.chunk->Bytes() + m.value : nullptr, m.valueLength);
  return out.Deserialize(buffer);
}

ODataObject ODataObject::GetObject(const char* name, int n) const {
  ODataObject bag;
  ReadObject(name, bag, n);
  return bag;
}

retcode ODataObject::GetRetcode(const char* name) const {
  Match m;
  if (!FindMatch(name, 0, m)) return retcode(0);
  return RetcodeOf({m.chunk->Bytes() + m.value, m.valueLength});
}

bool ODataObject::ReadRetcode(const char* name, retcode& out) const {
  Match m;
  if (!FindMatch(name, 0, m) || m.type != DT_OBJECT) return false;
  const std::span<const std::uint8_t> inner(m.chunk->Bytes() + m.value, m.valueLength);
  if (!FieldIs(inner, "_rt", DT_BYTE, 1) || !FieldIs(inner, "_rc", DT_TIME, 8)) return false;
  out = RetcodeOf(inner);
  return true;
}

OMemObject ODataObject::GetPropsBlob() const {
  OMemObject blob;
  ReadBinary("_props", blob, 0);
  return blob;
}

}  // namespace CoreObjects
