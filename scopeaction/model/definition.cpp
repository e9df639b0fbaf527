#include "scopeaction/model/definition.h"

#include "outside/kesbase/uxfiles.h"
#include "outside/kesdog/kesdog.h"
#include "platform/win32/errors.h"
#include "scopeaction/model/numbertext.h"

using kes::scopeaction::Q;
using kes::scopeaction::W;

std::atomic<int> KesScopeActionDefinition::comMTA_{0};

namespace {

constexpr DWORD kSectionMissing = 0x80090005u;
constexpr DWORD kVersionMismatch = 1828;     // ERROR_INVALID_VERSION_FORMAT
constexpr DWORD kNotSupported = 50;          // ERROR_NOT_SUPPORTED
constexpr char16_t kCurrentFormat[] = u"3.00";
constexpr char16_t kPreviousFormat[] = u"2.00";
constexpr char16_t kExtension[] = u"ksa";

QString Text(const char16_t* text) { return Q(text ? text : u""); }

}  // namespace

void KesScopeActionDefinition::Reset() {
  name_.clear();
  description_.clear();
  path_.clear();
  folder_.clear();
  m_Scope.Reset();
  m_ActionModules.Reset();
  m_Output.Reset();
  m_History.Reset();
  m_Schedule.Reset();
  stressLoad_ = 0;
  stressLoadCount_ = 0;
}

void KesScopeActionDefinition::Copy(const KesScopeActionDefinition* other) {
  if (!other || other == this) return;
  name_ = other->name_;
  description_ = other->description_;
  path_ = other->path_;
  folder_ = other->folder_;
  m_Scope.Copy(&other->m_Scope);
  m_ActionModules.Copy(&other->m_ActionModules);
  m_Output.Copy(&other->m_Output);
  m_History.Copy(&other->m_History);
  m_Schedule.Copy(&other->m_Schedule);
}

void KesScopeActionDefinition::setSAO_Name(const char16_t* name) {
  const QString next = Text(name);
  const int changed = next.compare(name_, Qt::CaseInsensitive) != 0 ? 1 : 0;
  name_ = next;
  ValidateSaveDataPath(changed);
}

void KesScopeActionDefinition::setSAO_Description(const char16_t* description) { description_ = Text(description); }

void KesScopeActionDefinition::setSAO_DefinitionDir(const char16_t* folder) {
  folder_ = Text(folder);
  path_.clear();
  ValidateSaveDataPath(0);
}

QString KesScopeActionDefinition::getSAO_DefinitionFilePath() {
  if (path_.isEmpty()) ValidateSaveDataPath(0);
  return path_;
}

void KesScopeActionDefinition::setSAO_DefinitionFilePath(const char16_t* path) {
  path_ = Text(path);
  folder_ = Uxfiles::GetFilePathFromString(path_);
}

void KesScopeActionDefinition::EnableStressLoadTest(int enable, DWORD count) {
  stressLoad_ = enable;
  stressLoadCount_ = count;
}

void KesScopeActionDefinition::ValidateSaveDataPath(int nameChanged) {
  if (name_.isEmpty()) return;
  // The name may hold characters a file name cannot (a separator would leave the folder).
  const QString base = Uxfiles::NormalizeNameForFile(name_);
  QString candidate = QStringLiteral("%1.%2").arg(base, Q(kExtension));
  if (!path_.isEmpty() &&
      !(nameChanged && Uxfiles::GetFilenameFromString(path_).compare(candidate, Qt::CaseInsensitive) != 0))
    return;
  if (folder_.isEmpty()) return;
  QString path = folder_ + u'\\' + candidate;
  for (unsigned counter = 1; Uxfiles::FileExists(path); ++counter) {
    candidate = QStringLiteral("%1 (%2).%3").arg(base).arg(counter).arg(Q(kExtension));
    path = folder_ + u'\\' + candidate;
  }
  path_ = path;
}

ITask* KesScopeActionDefinition::getSAO_ScheduleTask() {
  const QString path = getSAO_DefinitionFilePath();
  return m_Schedule.getScheduleTask(W(name_), W(path));
}

DWORD KesScopeActionDefinition::LoadProlog(KesDOG* document, const char16_t* version) {
  QString text;
  // Another document of this format (a module template, a run record) is no scope action.
  if (document->GetObjectValues(0, &text, nullptr, nullptr, nullptr) == ERROR_SUCCESS && text != u"KesDOG") {
    loadError_ = QStringLiteral("its root element is \"%1\", not a scope action's \"KesDOG\"").arg(text);
    return kSectionMissing;
  }
  if (document->GetPrologDescription(&text)) description_ = text;
  if (!document->GetPrologName(&text)) return kSectionMissing;
  name_ = text;
  QString format;
  LONG element = 0;
  if (document->GetObjectW(&element, u"saoVersion", 0, 1)) {
    document->GetAttribute(element, u"fileFormat", &format);
    document->CloseHandle(element);
  }
  return format == Q(version) ? 0 : kVersionMismatch;
}

DWORD KesScopeActionDefinition::LoadReportObject(const char16_t* path, int loadScopeObjects, int loadActionModules,
                                                 int legacyCipher) {
  setSAO_DefinitionFilePath(path);
  loadError_.clear();
  DWORD result;
  {
    KesDOG document;
    result = document.InitializeReadXML(W(path_), 1);
    if (result != 0) {
      loadError_ = QString::fromStdString(document.ParseError());
      return result;
    }
    result = LoadProlog(&document, kCurrentFormat);
    if (result == 0) result = m_Scope.Load(&document, loadScopeObjects);
    if (result == 0 && loadActionModules) result = m_ActionModules.Load(&document, legacyCipher);
    if (result == 0) result = m_Output.Load(&document);
    if (result == 0) result = m_History.Load(&document);
    if (result == 0) result = m_Schedule.Load(&document, legacyCipher);
    document.Close();
  }
  return result == kVersionMismatch ? LoadReportObject_v2(W(path_), loadScopeObjects) : result;
}

DWORD KesScopeActionDefinition::LoadReportObject_v2(const char16_t* path, int loadScopeObjects) {
  KesDOG document;
  DWORD result = document.InitializeReadXML(path, 1);
  if (result != 0) return result;
  result = LoadProlog(&document, kPreviousFormat);
  if (result == 0) result = m_Scope.Load_v2(&document, loadScopeObjects, W(name_ + QStringLiteral(" Scope")));
  if (result == 0) result = m_ActionModules.Load_v2(&document, W(name_ + QStringLiteral(" Actions")));
  if (result == 0) result = m_Output.Load(&document);
  if (result == 0) result = m_History.Load(&document);
  if (result == 0) result = m_Schedule.Load(&document, 0);
  document.Close();
  return result == kVersionMismatch ? kNotSupported : result;
}

DWORD KesScopeActionDefinition::SaveSections(KesDOG* document) const {
  const LONG version = document->InsertObject(u"saoVersion", 0);
  if (!version) return kes::win32::getLastError();
  DWORD result = document->AddAttribute(version, u"fileFormat", kCurrentFormat);
  document->CloseHandle(version);
  if (result == 0) result = m_Scope.Save(document);
  if (result == 0) result = m_ActionModules.Save(document);
  if (result == 0) result = m_Output.Save(document);
  if (result == 0) result = m_History.Save(document);
  if (result == 0) result = m_Schedule.Save(document);
  return result;
}

DWORD KesScopeActionDefinition::SaveReportObject() {
  KESDOG_INIT init;
  init.mode = 1;
  init.filePath = path_;
  init.prologName = name_;
  init.prologDescription = description_;
  KesDOG document;
  if (const DWORD error = document.InitializeWrite(init)) return error;
  // A definition missing a part it holds is not written: the file keeps what it had.
  DWORD result = SaveSections(&document);
  if (result == 0) result = document.WriteError();
  if (result == 0) result = document.Close();
  return result;
}

retcode KesScopeActionDefinition::SaveScopeActionObject(CoreObjects::ODataObject target) {
  target.Clear();
  KESDOG_INIT init;
  init.mode = 1;
  init.prologName = name_;
  init.prologDescription = description_;
  KesDOG document;
  DWORD result = document.InitializeWrite(init);
  if (result == 0) result = SaveSections(&document);
  if (result == 0) result = document.WriteError();
  if (result != 0) return retcode(result);
  target.AddStringW("xmldef", W(document.GetXMLstring(0, 1)));
  return retcode(static_cast<DWORD>(ERROR_SUCCESS));
}

retcode KesScopeActionDefinition::LoadScopeActionObject(CoreObjects::ODataObject source, int loadScopeObjects,
                                                        int loadActionModules) {
  const std::u16string text = source.GetStringW("xmldef");
  if (text.empty()) return retcode::FromHRESULT(static_cast<HRESULT>(ERROR_INVALID_PARAMETER));
  KesDOG document;
  DWORD result = document.InitializeReadXMLstring(text.c_str());
  if (result == 0) result = LoadProlog(&document, kCurrentFormat);
  if (result == 0) result = m_Scope.Load(&document, loadScopeObjects);
  if (result == 0 && loadActionModules) result = m_ActionModules.Load(&document, 0);
  if (result == 0) result = m_Output.Load(&document);
  if (result == 0) result = m_History.Load(&document);
  if (result == 0) result = m_Schedule.Load(&document, 0);
  return retcode(result);
}
