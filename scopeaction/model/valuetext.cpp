#include "scopeaction/model/valuetext.h"

#include <new>

#include "core/cryptor.h"
#include "scopeaction/model/numbertext.h"

namespace kes::scopeaction {

CComVariant MakeTextVariant(QStringView text) {
  CComVariant result;
  result.bstrVal = SysAllocStringLen(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<UINT>(text.size()));
  if (!result.bstrVal) throw std::bad_alloc();
  result.vt = VT_BSTR;
  return result;
}

bool EncipherText(QString& text) {
  CCryptorHandle cipher(CRYPT_ALG_AES, nullptr);
  // Without a cryptor the handle reports success and leaves the text as it was.
  if (!cipher.GetCryptor()) return false;
  CoreObjects::OString buffer(text.toStdU16String());
  if (!cipher.EncryptString(buffer).IsSuccess()) return false;
  text = Q(buffer.GetWString());
  return true;
}

void DecipherText(QString& text, bool legacyCipher) {
  if (text.isEmpty()) return;
  CoreObjects::OString buffer(text.toStdU16String());
  const retcode rc = legacyCipher ? CCryptorHandle().DecryptString(buffer)
                                  : CCryptorHandle(CRYPT_ALG_AES, nullptr).DecryptString(buffer);
  if (rc.IsSuccess()) text = Q(buffer.GetWString());
}

}  // namespace kes::scopeaction
