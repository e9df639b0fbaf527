#include "scopeaction/objects/ipv4.h"

#include <QStringList>

HRESULT SA_ReadIPv4Address(const QString& text, DWORD* address) {
  if (!address) return E_INVALIDARG;
  *address = 0;
  const QStringList fields = text.split(u'.');
  if (fields.size() > 4) return E_INVALIDARG;
  DWORD value = 0;
  for (qsizetype i = 0; i < fields.size(); ++i) {
    const QString field = fields[i].trimmed();
    if (field.isEmpty()) {
      if (!fields[i].isEmpty()) return E_INVALIDARG;  // blanks alone are no number
      break;
    }
    // Each field is one byte: a larger number would spill into the field before it.
    if (field.size() > 3) return E_INVALIDARG;
    DWORD octet = 0;
    for (const QChar c : field) {
      if (c < u'0' || c > u'9') return E_INVALIDARG;
      octet = octet * 10 + static_cast<DWORD>(c.unicode() - u'0');
    }
    if (octet > 255) return E_INVALIDARG;
    value |= octet << (24 - 8 * i);
  }
  *address = value;
  return S_OK;
}
