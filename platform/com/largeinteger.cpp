#include "platform/com/largeinteger.h"

#include <mutex>
#include <new>

namespace {

class LargeInteger final : public ComObject<IADsLargeInteger> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return QueryInterfaceAs(iid, IID_IADsLargeInteger, object);
  }
  HRESULT get_HighPart(LONG* value) override { return Get(high_, value); }
  HRESULT put_HighPart(LONG value) override { return Put(high_, value); }
  HRESULT get_LowPart(LONG* value) override { return Get(low_, value); }
  HRESULT put_LowPart(LONG value) override { return Put(low_, value); }

 private:
  HRESULT Get(const LONG& half, LONG* value) {
    if (!value) return E_POINTER;
    std::lock_guard lock(mutex_);
    *value = half;
    return S_OK;
  }
  HRESULT Put(LONG& half, LONG value) {
    std::lock_guard lock(mutex_);
    half = value;
    return S_OK;
  }

  std::mutex mutex_;
  LONG high_ = 0;
  LONG low_ = 0;
};

}  // namespace

HRESULT CreateLargeInteger(IADsLargeInteger** object) {
  if (!object) return E_POINTER;
  *object = new (std::nothrow) LargeInteger();
  return *object ? S_OK : E_OUTOFMEMORY;
}
