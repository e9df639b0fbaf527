// Reference-counted objects as COM shapes them: interface identifiers, IUnknown, IDispatch and ComObject,
// the counting base every object of ours derives from. Counting is atomic, so a reference may be taken
// and dropped on any thread; the objects' own state is guarded by each object.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "platform/win32/types.h"

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using IID = GUID;
using REFIID = const IID&;

constexpr bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// An object is destroyed by its last Release, never by delete from outside.
struct IUnknown {
  // S_OK with a new reference in *object, or E_NOINTERFACE with null (E_POINTER for a null out argument).
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Automation objects. Nothing here calls members by dispatch id, so the interface adds none.
struct IDispatch : IUnknown {
 protected:
  ~IDispatch() = default;
};

// The counting half of an object implementing Interface; the object is born with one reference.
template <typename Interface>
class ComObject : public Interface {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;

  // QueryInterface for an object that answers to IUnknown, IDispatch when Interface derives from it, and
  // the identifier of Interface itself.
  HRESULT QueryInterfaceAs(REFIID iid, REFIID own, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    const bool dispatch = std::is_base_of_v<IDispatch, Interface> && iid == IID_IDispatch;
    if (!(iid == IID_IUnknown || iid == own || dispatch)) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<Interface*>(this);
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
};
