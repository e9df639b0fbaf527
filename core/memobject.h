// OMemObject: shared byte buffer on the C heap (copies share it; Clone copies). OString: a buffer that
// holds one text, UTF-16 or narrow, marked by its first byte. Changes take the buffer's lock; reads of
// GetData/GetSize do not, so callers needing stable bytes use GetData(true, ms) and Unlock.
#pragma once

#include <cstdint>
#include <string>

#include "core/refobject.h"

namespace CoreObjects {

class OMemObject : public URefObject {
 public:
  OMemObject();
  OMemObject(const OMemObject& other);
  OMemObject& operator=(const OMemObject& other);
  ~OMemObject() override;

  void FreeBody() override;
  virtual OMemObject Clone();
  virtual bool CopyFrom(OMemObject other);
  virtual bool Attach(void* block, std::uint64_t size);
  virtual void* Detach(std::uint64_t& size);
  virtual void Free();
  virtual bool IsEmpty() const;
  virtual bool Alloc(std::uint64_t size, bool zeroFill);
  virtual bool SetData(const void* source, std::uint64_t size);
  virtual bool Prepend(const void* source, std::uint64_t size);
  virtual bool Append(const void* source, std::uint64_t size);
  // Makes the buffer size bytes longer, its bytes kept, and has fill(first new byte) write the new ones
  // under the buffer's lock; false, with the buffer unchanged, when no memory can be had. The block grows
  // by at least half at a time, so a buffer filled piece by piece is not copied at every piece.
  template <typename Fill>
  bool Extend(std::uint64_t size, Fill&& fill) {
    if (!body_ || size == 0 || !Lock(INFINITE)) return false;
    std::uint8_t* at = Grow(size);
    if (at) fill(at);
    Unlock();
    return at != nullptr;
  }
  virtual std::uint64_t GetSize() const;
  virtual void* GetData(bool lockFirst = false, DWORD ms = INFINITE);
  virtual std::u16string ToHexStringW(bool printable = false);
  virtual bool FromHexStringW(std::u16string_view text);
  virtual std::string ToHexStringA();
  virtual bool FromHexStringA(std::string_view text);

  void Renew() override;

  // Unchecked view of the bytes (null when empty); for readers that own the buffer.
  const std::uint8_t* Bytes() const;

 protected:
  struct Body {
    KES_KEPT_BLOCKS(Body)
    std::uint64_t size = 0;
    std::uint64_t capacity = 0;  // bytes the block was allocated with; size never passes it
    std::uint8_t* data = nullptr;
  };
  Body* body_;

 private:
  bool Resize(std::uint64_t size, bool keep);
  // The buffer size bytes longer, the block reallocated past its capacity; where the new bytes start,
  // null when no memory can be had. The caller holds the lock.
  std::uint8_t* Grow(std::uint64_t size);
  // The bytes joined to the buffer's front or end in a new block.
  bool Join(const void* source, std::uint64_t size, bool atFront);
};

class OString : public OMemObject {
 public:
  OString() = default;
  OString(const OString& other) = default;
  OString(const OMemObject& buffer) : OMemObject(buffer) {}
  OString(const char16_t* text);
  OString(const std::u16string& text);
  OString(const std::string& narrow);
  OString& operator=(const OString& other) = default;
  OString& operator=(const std::u16string& text);

  bool IsEmpty() const override;
  virtual bool IsEmptyText();

  void SetString(const char16_t* text);
  void SetString(const char* text);
  bool IsValid() const;
  bool IsWide() const;
  std::size_t GetLength() const;
  // Narrow content is converted to UTF-16 in place, so every copy sees UTF-16 afterwards. Returns a
  // copy: the text sits at an odd offset of the buffer, where a char16_t pointer would be misaligned.
  std::u16string GetString();
  std::u16string GetWString() const;
  int CompareNoCase(const OString& other) const;
  bool operator==(const OString& other) const;
};

std::u16string Int64ToWString(std::int64_t value);

}  // namespace CoreObjects
