#include "core/memobject.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/textutil.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"

namespace CoreObjects {
namespace {

// Releases the buffer's lock when leaving a changing operation.
class Locked {
 public:
  explicit Locked(OMemObject& m, DWORD ms = INFINITE) : m_(m), held_(m.Lock(ms)) {}
  ~Locked() {
    if (held_) m_.Unlock();
  }
  explicit operator bool() const { return held_; }

 private:
  OMemObject& m_;
  bool held_;
};

}  // namespace

OMemObject::OMemObject() : body_(new Body) {}

OMemObject::OMemObject(const OMemObject& other) : URefObject(other), body_(other.body_) {}

OMemObject& OMemObject::operator=(const OMemObject& other) {
  if (!SharesWith(other)) {
    Release();
    Share(other);
    body_ = other.body_;
  }
  return *this;
}

OMemObject::~OMemObject() { Release(); }

void OMemObject::Renew() {
  URefObject::Renew();
  body_ = new Body;
}

void OMemObject::FreeBody() {
  if (!body_) return;
  std::free(body_->data);
  delete body_;
  body_ = nullptr;
}

OMemObject OMemObject::Clone() {
  OMemObject copy;
  Locked lock(*this, 1000);
  if (lock && body_ && body_->data && body_->size) copy.SetData(body_->data, body_->size);
  return copy;
}

bool OMemObject::CopyFrom(OMemObject other) {
  const void* mine = body_ ? body_->data : nullptr;
  const void* theirs = other.body_ ? other.body_->data : nullptr;
  if (mine == theirs) return false;
  Locked lock(other, 1000);
  if (!lock) return false;
  return SetData(other.body_->data, other.body_->size);
}

bool OMemObject::Attach(void* block, std::uint64_t size) {
  if (!body_) return false;
  Locked lock(*this);
  if (!lock) return false;
  std::free(body_->data);
  body_->data = static_cast<std::uint8_t*>(block);
  body_->size = body_->capacity = block ? size : 0;
  return body_->data != nullptr;
}

void* OMemObject::Detach(std::uint64_t& size) {
  size = 0;
  if (!body_) return nullptr;
  Locked lock(*this);
  if (!lock) return nullptr;
  void* data = body_->data;
  size = body_->size;
  body_->data = nullptr;
  body_->size = body_->capacity = 0;
  return data;
}

void OMemObject::Free() {
  if (!body_) return;
  Locked lock(*this);
  if (!lock) return;
  std::free(body_->data);
  body_->data = nullptr;
  body_->size = body_->capacity = 0;
}

bool OMemObject::IsEmpty() const { return !body_ || !body_->data || body_->size == 0; }

bool OMemObject::Resize(std::uint64_t size, bool keep) {
  if (size == 0) {
    std::free(body_->data);
    body_->data = nullptr;
    body_->size = body_->capacity = 0;
    return false;
  }
  void* block = keep ? std::realloc(body_->data, size) : nullptr;
  if (!keep) {
    std::free(body_->data);
    body_->data = nullptr;
    block = std::malloc(size);
  }
  if (!block) {
    if (!keep) body_->size = body_->capacity = 0;
    return false;
  }
  body_->data = static_cast<std::uint8_t*>(block);
  body_->size = body_->capacity = size;
  return true;
}

bool OMemObject::Alloc(std::uint64_t size, bool zeroFill) {
  if (!body_) return false;
  Locked lock(*this);
  if (!lock || !Resize(size, true)) return false;
  if (zeroFill) std::memset(body_->data, 0, size);
  return true;
}

bool OMemObject::SetData(const void* source, std::uint64_t size) {
  if (!body_) return false;
  if (source && source == body_->data) return false;
  Locked lock(*this);
  if (!lock) return false;
  if (!source || size == 0) {
    std::free(body_->data);
    body_->data = nullptr;
    body_->size = body_->capacity = 0;
    return true;
  }
  if (!Resize(size, false)) return false;
  std::memcpy(body_->data, source, size);
  return true;
}

bool OMemObject::Prepend(const void* source, std::uint64_t size) { return Join(source, size, true); }

bool OMemObject::Append(const void* source, std::uint64_t size) { return Join(source, size, false); }

bool OMemObject::Join(const void* source, std::uint64_t size, bool atFront) {
  if (!body_) return false;
  Locked lock(*this);
  if (!lock) return false;
  const std::uint64_t total = body_->size + size;
  if (total == 0) return true;
  auto* block = static_cast<std::uint8_t*>(std::malloc(total));
  if (!block) return false;
  std::uint8_t* kept = atFront ? block + size : block;
  std::uint8_t* added = atFront ? block : block + body_->size;
  if (body_->size) std::memcpy(kept, body_->data, body_->size);
  if (size) std::memcpy(added, source, size);
  std::free(body_->data);
  body_->data = block;
  body_->size = body_->capacity = total;
  return true;
}

std::uint8_t* OMemObject::Grow(std::uint64_t size) {
  const std::uint64_t used = body_->data ? body_->size : 0;
  if (size > std::numeric_limits<std::uint64_t>::max() - used) return nullptr;
  const std::uint64_t total = used + size;
  if (!body_->data || body_->capacity < total) {
    constexpr std::uint64_t kFirstRoom = 64;  // a few small records before the first move
    const std::uint64_t room = std::max({total, used + used / 2, kFirstRoom});
    auto* block = static_cast<std::uint8_t*>(std::realloc(body_->data, room));
    if (!block) return nullptr;
    body_->data = block;
    body_->capacity = room;
  }
  body_->size = total;
  return body_->data + used;
}

std::uint64_t OMemObject::GetSize() const { return body_ && body_->data ? body_->size : 0; }

void* OMemObject::GetData(bool lockFirst, DWORD ms) {
  if (!body_) return nullptr;
  if (lockFirst && !Lock(ms)) return nullptr;
  return body_->data;
}

const std::uint8_t* OMemObject::Bytes() const { return body_ ? body_->data : nullptr; }

std::u16string OMemObject::ToHexStringW(bool printable) {
  if (IsEmpty()) return {};
  Locked lock(*this);
  return lock ? BytesToHexW(body_->data, body_->size, printable) : std::u16string();
}

bool OMemObject::FromHexStringW(std::u16string_view text) {
  std::uint8_t* block = nullptr;
  std::uint64_t count = 0;
  if (!HexToBytesW(text, block, count)) return false;
  if (!block) return Attach(nullptr, 0), true;
  if (Attach(block, count)) return true;
  std::free(block);
  return false;
}

std::string OMemObject::ToHexStringA() {
  if (IsEmpty()) return {};
  Locked lock(*this);
  return lock ? BytesToHexA(body_->data, body_->size) : std::string();
}

bool OMemObject::FromHexStringA(std::string_view text) {
  std::uint8_t* block = nullptr;
  std::uint64_t count = 0;
  if (!HexToBytesA(text, block, count)) return false;
  if (!block) return Attach(nullptr, 0), true;
  if (Attach(block, count)) return true;
  std::free(block);
  return false;
}

// --- OString ---------------------------------------------------------------------------------

OString::OString(const char16_t* text) { SetString(text); }

OString::OString(const std::u16string& text) { SetString(text.c_str()); }

OString::OString(const std::string& narrow) { SetString(narrow.c_str()); }

OString& OString::operator=(const std::u16string& text) {
  SetString(text.c_str());
  return *this;
}

namespace {

// A text's layout: the mark of its width, its bytes and a zero character. Laid out aside, then set in one
// step under the buffer's lock, so another holder never sees the buffer empty or half written.
std::string TextLayout(std::uint8_t mark, const void* text, std::size_t bytes, std::size_t zero) {
  std::string layout(1 + bytes + zero, '\0');
  layout[0] = static_cast<char>(mark);
  std::memcpy(layout.data() + 1, text, bytes);
  return layout;
}

}  // namespace

void OString::SetString(const char16_t* text) {
  if (!text) return Free();
  const std::string layout = TextLayout(1, text, 2 * kes::text::length(text), 2);
  SetData(layout.data(), layout.size());
}

void OString::SetString(const char* text) {
  if (!text) return Free();
  const std::string layout = TextLayout(0, text, std::strlen(text), 1);
  SetData(layout.data(), layout.size());
}

bool OString::IsValid() const {
  const std::uint64_t size = GetSize();
  const std::uint8_t* p = Bytes();
  if (!p || size == 0) return false;
  return (size > 1 && p[0] == 0) || (p[0] == 1 && size % 2 == 1);
}

bool OString::IsWide() const {
  const std::uint8_t* p = Bytes();
  return GetSize() > 0 && p && p[0] == 1;
}

std::size_t OString::GetLength() const {
  const std::uint64_t size = GetSize();
  // A wide text needs its mark and a zero character: two bytes marked wide hold no text.
  if (IsWide()) return size < 3 ? 0 : static_cast<std::size_t>((size - 3) / 2);
  return size < 2 ? 0 : static_cast<std::size_t>(size - 2);
}

std::u16string OString::GetWString() const {
  const std::size_t n = GetLength();
  if (n == 0) return {};
  const std::uint8_t* p = Bytes() + 1;
  if (IsWide()) {
    std::u16string s(n, u'\0');
    std::memcpy(s.data(), p, 2 * n);
    return s.substr(0, kes::text::length(s.c_str()));
  }
  const std::string narrow(reinterpret_cast<const char*>(p), n);
  return kes::text::toUtf16(narrow.c_str());
}

std::u16string OString::GetString() {
  std::u16string text = GetWString();
  if (GetLength() > 0 && !IsWide()) SetString(text.c_str());
  return text;
}

bool OString::IsEmpty() const { return GetWString().empty(); }

bool OString::IsEmptyText() { return IsEmpty(); }

int OString::CompareNoCase(const OString& other) const {
  return kes::text::compareNoCase(GetWString(), other.GetWString());
}

bool OString::operator==(const OString& other) const { return GetWString() == other.GetWString(); }

std::u16string Int64ToWString(std::int64_t value) { return kes::text::formatW(u"%I64d", static_cast<long long>(value)); }

}  // namespace CoreObjects
