// Arbitrary text (UTF-8) through the splitter of the account names the user and group methods take:
// every text but the empty one splits, the name is never empty, and domain and name are the text's own
// first two fields or "." and the whole text.
#include <cstdint>
#include <string>

#include "scopeaction/objects/accountbind.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString account = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  QString domain = QStringLiteral("x"), name = QStringLiteral("y");
  const HRESULT hr = SA_SplitAccountName(account, &domain, &name);
  if (account.isEmpty()) {
    if (hr != E_INVALIDARG || !domain.isEmpty() || !name.isEmpty()) __builtin_trap();
    return 0;
  }
  if (hr != S_OK || name.isEmpty()) __builtin_trap();
  if (domain == u"." && name == account) return 0;
  const qsizetype slash = account.indexOf(u'\\');
  if (slash < 0 || domain != account.left(slash)) __builtin_trap();
  if (!account.mid(slash + 1).startsWith(name)) __builtin_trap();
  if (name.contains(u'\\')) __builtin_trap();
  return 0;
}
