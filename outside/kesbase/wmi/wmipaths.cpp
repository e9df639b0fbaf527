// The path, query, name and list helpers of CWMI_Base.
#include <QChar>

#include "outside/kesbase/kesbaseapp.h"
#include "outside/kesbase/uxwin32.h"
#include "outside/kesbase/widetext.h"
#include "outside/kesbase/wmi/wmi.h"
#include "outside/kesbase/wmi/wmitext.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"
#include "platform/wmi/path.h"
#include "platform/wmi/wql.h"

using kesbase::ToQString;
using kesbase::ToWide;

namespace kes::kesbasewmi {

std::u16string ObjectPart(const wmi::ObjectPath& path) {
  std::u16string out = path.className;
  if (path.singleton) return out + u"=@";
  if (path.keys.size() == 1 && path.keys[0].name.empty()) return out + u"=" + wmi::pathValue(path.keys[0].value);
  for (std::size_t i = 0; i < path.keys.size(); ++i)
    out += (i ? u"," : u".") + path.keys[i].name + u"=" + wmi::pathValue(path.keys[i].value);
  return out;
}

QString Words(const QString& name) {
  QString out;
  for (qsizetype i = 0; i < name.size(); ++i) {
    const QChar c = name[i];
    if (c == QLatin1Char('_')) {
      if (!out.isEmpty() && !out.endsWith(QLatin1Char(' '))) out += QLatin1Char(' ');
      continue;
    }
    if (c.isUpper() && i > 0) {
      const QChar prev = name[i - 1];
      const bool nextLower = i + 1 < name.size() && name[i + 1].isLower();
      if ((prev.isLower() || prev.isDigit() || (prev.isUpper() && nextLower)) && !out.endsWith(QLatin1Char(' ')))
        out += QLatin1Char(' ');
    }
    out += c;
  }
  return out.trimmed();
}

}  // namespace kes::kesbasewmi

namespace {

using namespace kes::kesbasewmi;

bool ValidComputer(const QString& computer) {
  if (computer.trimmed().isEmpty()) return false;
  for (const QChar c : computer)
    if (c == QLatin1Char('\\') || c == QLatin1Char('/') || c == QLatin1Char(':') || c == QLatin1Char('"') ||
        c == QLatin1Char('\'') || c.unicode() < 0x20)
      return false;
  return true;
}

QString ListKey(const QString& listName) {
  return listName.isEmpty() ? QStringLiteral("wmiPrefObjs") : QStringLiteral("wmiPrefObjs_") + listName;
}

}  // namespace

HRESULT CWMI_Base::ParsePath(const QString& path, QString& nameSpace, QString& className, QString* server) {
  nameSpace.clear();
  className.clear();
  if (server) server->clear();
  kes::wmi::ObjectPath parsed;
  if (const HRESULT hr = kes::wmi::parseObjectPath(ToWide(path), parsed); FAILED(hr)) return hr;
  nameSpace = ToQString(parsed.nameSpace);
  className = ToQString(parsed.className);
  if (server) *server = ToQString(parsed.server);
  return WBEM_S_NO_ERROR;
}

HRESULT CWMI_Base::SetPathStrFocus(QString& path, const QString& computer) {
  if (!ValidComputer(computer)) return E_INVALIDARG;
  kes::wmi::ObjectPath parsed;
  if (const HRESULT hr = kes::wmi::parseObjectPath(ToWide(path), parsed); FAILED(hr)) return hr;
  const std::u16string nameSpace = parsed.nameSpace.empty() ? std::u16string(kDefaultNamespace) : parsed.nameSpace;
  path = ToQString(u"\\\\" + ToWide(computer.trimmed()) + u"\\" + nameSpace + u":" + ObjectPart(parsed));
  return WBEM_S_NO_ERROR;
}

HRESULT CWMI_Base::ParseQueryString(const QString& query, QString& className, QStringList& properties) {
  className.clear();
  properties.clear();
  kes::wmi::WqlQuery parsed;
  if (const HRESULT hr = kes::wmi::parseWql(ToWide(query), parsed); FAILED(hr)) return hr;
  className = ToQString(parsed.className);
  if (parsed.properties.empty()) properties << QStringLiteral("*");
  for (const auto& name : parsed.properties) properties << ToQString(kes::text::toLower(name));
  return WBEM_S_NO_ERROR;
}

QString CWMI_Base::GetClassFriendlyName(const QString& className) {
  if (className.startsWith(QLatin1String("__"))) return className;
  const qsizetype underscore = className.indexOf(QLatin1Char('_'));
  const QString rest = underscore > 0 ? className.mid(underscore + 1) : className;
  const QString words = Words(rest);
  return words.isEmpty() ? className : words;
}

HRESULT CWMI_Base::LoadListOfRootobjects(QStringList& out, const QString& listName) {
  out.clear();
  const kes::registry::Key app = CKesBaseApp::GetAppRegKey();
  if (!app) return HRESULT_FROM_WIN32(kes::win32::getLastError());
  kes::registry::Key key;
  const DWORD opened = app.openKey(ToWide(ListKey(listName)), KEY_READ, key);
  if (opened == ERROR_FILE_NOT_FOUND) return S_OK;
  if (opened != ERROR_SUCCESS) return HRESULT_FROM_WIN32(opened);
  QStringList texts;
  const DWORD read = Uxwin32::KesRegQueryValue(key, QStringLiteral("RootObjects"), texts);
  if (read == ERROR_FILE_NOT_FOUND) return S_OK;
  if (read != ERROR_SUCCESS) return HRESULT_FROM_WIN32(read);
  for (const QString& text : texts)
    if (!text.trimmed().isEmpty()) out << text;
  return S_OK;
}

HRESULT CWMI_Base::SaveListOfRootobjects(const QStringList& list, const QString& listName) {
  const kes::registry::Key app = CKesBaseApp::GetAppRegKey();
  if (!app) return HRESULT_FROM_WIN32(kes::win32::getLastError());
  kes::registry::Key key;
  if (const DWORD err = app.createKey(ToWide(ListKey(listName)), KEY_READ | KEY_SET_VALUE, key))
    return HRESULT_FROM_WIN32(err);
  return HRESULT_FROM_WIN32(Uxwin32::KesRegSetValue(key, QStringLiteral("RootObjects"), list));
}
