#include "outside/kesbase/objects/childobjects.h"

#include <algorithm>

#include "outside/kesbase/kesbaseapp.h"
#include "outside/kesbase/widetext.h"
#include "platform/registry/regfile.h"
#include "platform/win32/time.h"

using kesbase::ToQString;
using kesbase::ToWide;
namespace op = Services::KCoS::Operator;

namespace kesbase_children {
QString TextOf(const CoreObjects::ODataObject& bag, const char* key) {
  return ToQString(op::ReadText(bag, key).GetWString());
}
}  // namespace kesbase_children

// --- definition strings ----------------------------------------------------------------------------

bool ParsePathDefinition(const QString& text, KesPathDefinition& out) {
  out = {};
  QStringList fields{QString()};
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == QLatin1Char('\\')) {
      if (i + 1 >= text.size()) return false;
      const QChar next = text[++i];
      if (next != QLatin1Char('\\') && next != QLatin1Char('|')) return false;
      fields.back() += next;
    } else if (c == QLatin1Char('|')) {
      fields << QString();
    } else {
      fields.back() += c;
    }
  }
  if (fields.size() != 3 || fields[0].isEmpty()) return false;
  if (fields[2] != QLatin1String("0") && fields[2] != QLatin1String("1")) return false;
  out.path = fields[0];
  out.display = fields[1].isEmpty() ? fields[0] : fields[1];
  out.recurse = fields[2] == QLatin1String("1");
  return true;
}

QString MakePathDefinition(const KesPathDefinition& definition) {
  const auto escape = [](const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
      if (c == QLatin1Char('\\') || c == QLatin1Char('|')) out += QLatin1Char('\\');
      out += c;
    }
    return out;
  };
  return escape(definition.path) + QLatin1Char('|') + escape(definition.display) + QLatin1Char('|') +
         (definition.recurse ? QLatin1Char('1') : QLatin1Char('0'));
}

namespace {

bool parseInto(const QString& text, QString& path, QString& display, bool& recurse) {
  KesPathDefinition d;
  const bool ok = ParsePathDefinition(text, d);
  path = d.path;
  display = d.display;
  recurse = d.recurse;
  return ok;
}

// The definition strings kept as the values of a key below the application key, in the order written.
// Strict, the first value that is no text, or a key or value that cannot be read, ends it with its error;
// otherwise they are passed over and the list holds what could be read.
DWORD readList(std::u16string_view subKey, bool strict, QStringList& out) {
  out.clear();
  const kes::registry::Key app = CKesBaseApp::GetAppRegKey();
  if (!app) return strict ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
  kes::registry::Key key;
  if (const DWORD err = app.openKey(subKey, KEY_READ, key))
    return strict && err != ERROR_FILE_NOT_FOUND ? err : ERROR_SUCCESS;
  for (DWORD i = 0;; ++i) {
    std::u16string name;
    kes::registry::Value value;
    if (const DWORD err = key.enumValue(i, name, &value))
      return strict && err != ERROR_NO_MORE_ITEMS ? err : ERROR_SUCCESS;
    std::u16string text;
    const DWORD err = key.getString(name, text);
    if (err && strict) return err == ERROR_UNSUPPORTED_TYPE ? ERROR_INVALID_DATA : err;
    if (!err && !text.empty()) out << ToQString(text);
  }
}

QStringList loadList(std::u16string_view subKey) {
  QStringList out;
  readList(subKey, false, out);
  return out;
}

// The old list goes and the new one comes in one registry transaction: a value refused part-way leaves
// the list saved before, not the first part of the new one.
DWORD saveList(std::u16string_view subKey, const QStringList& definitions) {
  const kes::registry::Key app = CKesBaseApp::GetAppRegKey();
  if (!app) return ERROR_INVALID_HANDLE;
  std::u16string appPath;
  if (const DWORD err = app.path(appPath)) return err;
  const std::u16string_view hive = kes::registry::hiveName(app.hive());
  kes::registry::RegSection removed;
  removed.remove = true;
  removed.hive = app.hive();
  removed.path = appPath.substr(std::min(appPath.size(), hive.size() + 1)) + u"\\" + std::u16string(subKey);
  kes::registry::RegSection written = removed;
  written.remove = false;
  for (qsizetype i = 0; i < definitions.size(); ++i) {
    kes::registry::RegValueLine value;
    value.name = ToWide(QString::number(i + 1));
    value.value = kes::registry::Value::string(ToWide(definitions[i]));
    written.values.push_back(std::move(value));
  }
  const kes::registry::RegSection sections[] = {removed, written};
  std::u16string text;
  if (const DWORD err = kes::registry::formatRegText(sections, text)) return err;
  return app.registry().importRegText(text);
}

constexpr std::u16string_view kFileListKey = u"fileSysPrefObjs\\RootObjects";
constexpr std::u16string_view kRegistryListKey = u"regPrefObjs";

}  // namespace

// --- files ----------------------------------------------------------------------------------------

QString CKesComputerFileObject::get_OType() const {
  return record_.GetIsDir() ? QStringLiteral("Directory") : QStringLiteral("File");
}

bool CKesComputerFileObject::ParseObjpathDefString(const QString& text, QString& path, QString& display,
                                                   bool& recurse) {
  return parseInto(text, path, display, recurse);
}

QString CKesComputerFileObject::MakeObjpathDefString(const QString& path, const QString& display, bool recurse) {
  return MakePathDefinition({path, display, recurse});
}

QStringList CKesComputerFileObject::LoadAccessiblePaths() { return loadList(kFileListKey); }

DWORD CKesComputerFileObject::ReadAccessiblePaths(QStringList& definitions) {
  return readList(kFileListKey, true, definitions);
}

DWORD CKesComputerFileObject::SaveAccessiblePaths(const QStringList& definitions) {
  return saveList(kFileListKey, definitions);
}

// --- registry -------------------------------------------------------------------------------------

QString CKesComputerRegistryObject::get_TypeName() const {
  if (!record_.GetIsVal()) return {};
  switch (static_cast<DWORD>(record_.GetType())) {
    case REG_NONE:
      return QStringLiteral("REG_NONE");
    case REG_SZ:
      return QStringLiteral("REG_SZ");
    case REG_EXPAND_SZ:
      return QStringLiteral("REG_EXPAND_SZ");
    case REG_BINARY:
      return QStringLiteral("REG_BINARY");
    case REG_DWORD:
      return QStringLiteral("REG_DWORD");
    case REG_DWORD_BIG_ENDIAN:
      return QStringLiteral("REG_DWORD_BIG_ENDIAN");
    case REG_MULTI_SZ:
      return QStringLiteral("REG_MULTI_SZ");
    case REG_QWORD:
      return QStringLiteral("REG_QWORD");
    default:
      return QStringLiteral("REG_UNKNOWN");
  }
}

DWORD CKesComputerRegistryObject::get_dataNum() const {
  const DWORD type = static_cast<DWORD>(record_.GetType());
  if (!record_.GetIsVal() || (type != REG_DWORD && type != REG_DWORD_BIG_ENDIAN && type != REG_QWORD)) return 0;
  const QString text = Text("DataStr").trimmed();
  bool ok = false;
  const qulonglong n = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? text.mid(2).toULongLong(&ok, 16)
                                                                                 : text.toULongLong(&ok, 10);
  return ok ? static_cast<DWORD>(n & 0xFFFFFFFFu) : 0;
}

bool CKesComputerRegistryObject::ParseKeypathDefString(const QString& text, QString& path, QString& display,
                                                       bool& recurse) {
  return parseInto(text, path, display, recurse);
}

QString CKesComputerRegistryObject::MakeKeypathDefString(const QString& path, const QString& display, bool recurse) {
  return MakePathDefinition({path, display, recurse});
}

QStringList CKesComputerRegistryObject::LoadAccessibleRegKeys() { return loadList(kRegistryListKey); }

DWORD CKesComputerRegistryObject::ReadAccessibleRegKeys(QStringList& definitions) {
  return readList(kRegistryListKey, true, definitions);
}

DWORD CKesComputerRegistryObject::SaveAccessibleRegKeys(const QStringList& definitions) {
  return saveList(kRegistryListKey, definitions);
}

// --- processes ------------------------------------------------------------------------------------

void CKesComputerProcess::FromHandle(const kes::collectors::CKesProcessItem& item) {
  item_ = item;
  m_dwPID = item.processId;
  m_dwParentPID = item.parentProcessId;
  m_dwSessionID = item.sessionId;
  m_dwBasePriority = item.priority;
  m_dwPageFaults = item.pageFaults;
  m_dwCPUUsage = item.cpuPercent;
  m_dwWorkingSetKB = item.workingSetKB;
  m_dwIOWritesKB = item.ioWrittenKB;
  m_dwHandleCount = item.handleCount;
  m_dwUserObjects = item.userObjects;
  m_dwGDIObjects = item.gdiObjects;
}

QString CKesComputerProcess::get_Name() const { return ToQString(item_.name); }

namespace {
HRESULT give(const std::u16string& text, QString& out) {
  out = ToQString(text);
  return S_OK;
}
}  // namespace

HRESULT CKesComputerProcess::get_Name(QString& out) const { return give(item_.name, out); }
HRESULT CKesComputerProcess::get_UserID(QString& out) const { return give(item_.owner, out); }
HRESULT CKesComputerProcess::get_BinaryPath(QString& out) const { return give(item_.imagePath, out); }
HRESULT CKesComputerProcess::get_CmdLineParams(QString& out) const { return give(item_.arguments, out); }
HRESULT CKesComputerProcess::get_WindowsTitle(QString& out) const { return give(item_.windowTitles, out); }
HRESULT CKesComputerProcess::get_ProductName(QString& out) const { return give(item_.productName, out); }
HRESULT CKesComputerProcess::get_ProductDescription(QString& out) const { return give(item_.fileDescription, out); }
HRESULT CKesComputerProcess::get_ProductVersion(QString& out) const { return give(item_.productVersion, out); }
HRESULT CKesComputerProcess::get_ProductCompanyName(QString& out) const { return give(item_.companyName, out); }

HRESULT CKesComputerProcess::get_CreationTime(KESTIMESTAMP& out) const {
  out = KESTIMESTAMP();
  if (item_.creationTime == 0) return S_FALSE;
  const FILETIME ft{static_cast<DWORD>(item_.creationTime & 0xFFFFFFFFu), static_cast<DWORD>(item_.creationTime >> 32)};
  out.SetFileTime(ft);
  return S_OK;
}
