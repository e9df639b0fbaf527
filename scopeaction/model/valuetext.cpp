#include "scopeaction/model/valuetext.h"

#include <cstring>
#include <new>
#include <string>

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

bool DecipherText(QString& text, bool legacyCipher) {
  if (text.isEmpty()) return true;
  if (legacyCipher) {
    CoreObjects::OString buffer(text.toStdU16String());
    if (CCryptorHandle().DecryptString(buffer).IsSuccess()) text = Q(buffer.GetWString());
    return true;
  }
  // Only a text in the cipher's form is taken for one.
  std::string bytes;
  if (!ParseSpacedHex(text.toStdU16String(), bytes)) return true;
  CCryptorHandle cipher(CRYPT_ALG_AES, nullptr);
  // Without the cipher its hex text would pass for the plain text.
  if (!cipher.GetCryptor()) return false;
  CoreObjects::OMemObject buffer;
  buffer.SetData(bytes.data(), bytes.size());
  if (!cipher.Decrypt(buffer).IsSuccess()) return false;
  // The cipher deciphers any bytes (a failed AES pass is retried as RC4), so only the form of the result
  // tells a text this cipher wrote, UTF-16 with its terminator, from another cipher's or damaged bytes.
  const std::uint64_t size = buffer.GetSize();
  const auto* plain = static_cast<const unsigned char*>(buffer.Bytes());
  if (size < 2 || size % 2 != 0 || plain[size - 1] != 0 || plain[size - 2] != 0) return false;
  std::u16string decoded(size / 2, u'\0');
  std::memcpy(decoded.data(), plain, size);
  text = QString::fromUtf16(decoded.c_str());
  return true;
}

}  // namespace kes::scopeaction
