#include "outside/kesbase/uxwin32.h"

#include <string>
#include <vector>

#include "core/retcode.h"
#include "outside/kesbase/widetext.h"
#include "platform/accounts/profile.h"
#include "platform/accounts/token.h"
#include "platform/registry/environment.h"
#include "platform/registry/helpers.h"
#include "platform/text/format.h"
#include "platform/win32/messages.h"

namespace Uxwin32 {

namespace {

std::u16string Wide(const QString& text) { return kesbase::ToWide(text); }
QString Narrow(const std::u16string& text) { return kesbase::ToQString(text); }

std::vector<std::u16string> Items(const QStringList& texts) {
  std::vector<std::u16string> items;
  items.reserve(static_cast<std::size_t>(texts.size()));
  for (const QString& text : texts) items.push_back(Wide(text));
  return items;
}

}  // namespace

QString GetErrorString(HRESULT code, DWORD) {
  const auto bits = static_cast<std::uint32_t>(code);
  std::u16string text;
  if (code >= 0)
    text = kes::win32::systemMessage(bits);
  else if ((bits & 0x1FFF0000u) == 0x00070000u)
    text = kes::win32::systemMessage(bits & 0xFFFFu);
  if (text.empty()) FormatHResultText(text, code);
  if (text.empty()) text = kes::text::formatW(u"Unknown error 0x%08X", bits);
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
  return Narrow(text);
}

QString ExpandEnvVarString(const QString& text, int) {
  return Narrow(kes::registry::expandEnvironmentStrings(Wide(text)));
}

QString GetUserNameW(int withDomain) {
  const kes::accounts::TokenPtr token = kes::accounts::currentToken();
  if (!token) return QString();
  if (withDomain == 0) return Narrow(token->name());
  std::u16string name;
  kes::accounts::getUserNameEx(*token, NameSamCompatible, name);
  return Narrow(name);
}

QString GetUserFullName() {
  const kes::accounts::TokenPtr token = kes::accounts::currentToken();
  if (!token) return QString();
  std::u16string name;
  kes::accounts::getUserNameEx(*token, NameDisplay, name);
  return Narrow(name);
}

int CStringBreakByLines(const QString& text, QStringList& lines) {
  lines.clear();
  qsizetype start = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != u'\r' && text[i] != u'\n') continue;
    lines.append(text.mid(start, i - start));
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.append(text.mid(start));
  return static_cast<int>(lines.size());
}

DWORD KesRegQueryValue(const kes::registry::Key& key, const QString& name, QString& text, int expand) {
  std::u16string read;
  const DWORD rc = kes::registry::KesRegQueryValue(key, Wide(name), read, expand != 0);
  text = Narrow(read);
  return rc;
}

DWORD KesRegQueryValue(const kes::registry::Key& key, const QString& name, DWORD& value) {
  return kes::registry::RegReadDword(key, Wide(name), value);
}

DWORD KesRegQueryValue(const kes::registry::Key& key, const QString& name, QStringList& texts) {
  std::vector<std::u16string> items;
  const DWORD rc = kes::registry::RegReadStringList(key, Wide(name), items);
  texts.clear();
  for (const std::u16string& item : items) texts.append(Narrow(item));
  return rc;
}

DWORD KesRegSetValue(const kes::registry::Key& key, const QString& name, const QString& text, DWORD type) {
  return kes::registry::RegWriteString(key, Wide(name), Wide(text), type);
}

DWORD KesRegSetValue(const kes::registry::Key& key, const QString& name, DWORD value) {
  return kes::registry::RegWriteDword(key, Wide(name), value);
}

DWORD KesRegSetValue(const kes::registry::Key& key, const QString& name, const QStringList& texts) {
  return kes::registry::RegWriteStringList(key, Wide(name), Items(texts));
}

}  // namespace Uxwin32
