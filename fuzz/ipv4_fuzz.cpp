// Arbitrary text (UTF-8) through the IPv4 reader of the computer's network settings: an address is either
// refused with 0 or rebuilt from the fields read, each 0 to 255, from the highest byte, up to the first
// empty field.
#include <QStringList>
#include <cstdint>
#include <string>

#include "scopeaction/objects/ipv4.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  DWORD address = 0xFFFFFFFF;
  const HRESULT hr = SA_ReadIPv4Address(text, &address);
  if (FAILED(hr)) {
    if (hr != E_INVALIDARG || address != 0) __builtin_trap();
    return 0;
  }
  const QStringList fields = text.split(u'.');
  if (fields.size() > 4) __builtin_trap();
  DWORD expected = 0;
  for (qsizetype i = 0; i < fields.size(); ++i) {
    const QString field = fields[i].trimmed();
    if (field.isEmpty()) break;
    bool ok = false;
    const uint octet = field.toUInt(&ok, 10);
    if (!ok || octet > 255) __builtin_trap();
    expected |= static_cast<DWORD>(octet) << (24 - 8 * i);
  }
  if (address != expected) __builtin_trap();
  return 0;
}
