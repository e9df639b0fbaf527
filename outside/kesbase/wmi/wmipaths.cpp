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

bool ValidComputer(std::u16string_view name) {
  if (name.empty()) return false;
  for (const char16_t c : name)
    if (c == u'\\' || c == u'/' || c == u':' || c == u'"' || c == u'\'' || c <= 0x20 || c == 0x7F ||
        QChar(c).isSpace())
      return false;
  return true;
}

HRESULT ParseCheckedPath(std::u16string_view text, wmi::ObjectPath& out) {
  out = wmi::ObjectPath{};
  wmi::ObjectPath path;
  if (const HRESULT hr = wmi::parseObjectPath(text, path); FAILED(hr)) return hr;
  if (!path.server.empty() && !ValidComputer(path.server)) return WBEM_E_INVALID_OBJECT_PATH;
  if (!path.nameSpace.empty()) {
    bool segmentStart = true;
    for (const char16_t c : path.nameSpace) {
      if (c == u'\\') {
        if (segmentStart) return WBEM_E_INVALID_OBJECT_PATH;
        segmentStart = true;
        continue;
      }
      const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
      if (!letter && !(c >= u'0' && c <= u'9') && c != u'_') return WBEM_E_INVALID_OBJECT_PATH;
      segmentStart = false;
    }
    if (segmentStart) return WBEM_E_INVALID_OBJECT_PATH;
  }
  out = std::move(path);
  return WBEM_S_NO_ERROR;
}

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

QString ListKey(const QString& listName) {
  return listName.isEmpty() ? QStringLiteral("wmiPrefObjs") : QStringLiteral("wmiPrefObjs_") + listName;
}

}  // namespace

HRESULT CWMI_Base::ParsePath(const QString& path, QString& nameSpace, QString& className, QString* server) {
  nameSpace.clear();
  className.clear();
  if (server) server->clear();
  kes::wmi::ObjectPath parsed;
  if (const HRESULT hr = ParseCheckedPath(ToWide(path), parsed); FAILED(hr)) return hr;
  nameSpace = ToQString(parsed.nameSpace);
  className = ToQString(parsed.className);
  if (server) *server = ToQString(parsed.server);
  return WBEM_S_NO_ERROR;
}

HRESULT CWMI_Base::SetPathStrFocus(QString& path, const QString& computer) {
  if (!ValidComputer(ToWide(computer))) return E_INVALIDARG;
  kes::wmi::ObjectPath parsed;
  if (const HRESULT hr = ParseCheckedPath(ToWide(path), parsed); FAILED(hr)) return hr;
  const std::u16string nameSpace = parsed.nameSpace.empty() ? std::u16string(kDefaultNamespace) : parsed.nameSpace;
  path = ToQString(u"\\\\" + ToWide(computer) + u"\\" + nameSpace + u":" + ObjectPart(parsed));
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
