// The scope action as a document: construction, copy, reset, the accessors the definition leaves to
// it, renaming and the legacy conversion.
#include <cerrno>
#include <filesystem>
#include <utility>

#include "core/textchars.h"
#include "outside/kesbase/uxfiles.h"
#include "platform/fs/swap.h"
#include "platform/text/qstring.h"
#include "platform/win32/errors.h"
#include "scopeaction/engine/record/database.h"
#include "scopeaction/engine/scopeaction.h"

namespace {

using TextPairs = std::vector<std::pair<QString, QString>>;

using W = CoreObjects::TextChars;

// Whether a Windows path maps and something stands there.
bool PathExists(const QString& path) {
  std::filesystem::path local;
  std::error_code ec;
  return Uxfiles::ResolvePath(path, local) == ERROR_SUCCESS && std::filesystem::exists(local, ec);
}

// Moves a file or folder between two Windows paths, never onto something at the target, even something put
// there after any look: ERROR_SUCCESS, ERROR_ALREADY_EXISTS for a target taken, or another code when either
// path does not map, names the same place as Windows compares names, or the move fails.
DWORD MovePath(const QString& from, const QString& to) {
  if (from.compare(to, Qt::CaseInsensitive) == 0) return ERROR_INVALID_PARAMETER;
  std::filesystem::path source, target;
  if (const DWORD rc = Uxfiles::ResolvePath(from, source)) return rc;
  if (const DWORD rc = Uxfiles::ResolvePath(to, target)) return rc;
  const int error = kes::fs::moveWithoutReplacing(source, target);
  if (error == EEXIST) return ERROR_ALREADY_EXISTS;
  return error ? kes::win32::errnoToWin32(error) : ERROR_SUCCESS;
}

// The forms a text takes inside XML as the documents write it.
QString XmlAttributeText(QString text) {
  return text.replace(u'&', QStringLiteral("&amp;"))
      .replace(u'<', QStringLiteral("&lt;"))
      .replace(u'>', QStringLiteral("&gt;"))
      .replace(u'"', QStringLiteral("&quot;"));
}
QString XmlElementText(QString text) {
  return text.replace(u'&', QStringLiteral("&amp;")).replace(u'<', QStringLiteral("&lt;")).replace(u'>', QStringLiteral("&gt;"));
}

// The file-safe form a name takes in paths and in the task's name.
QString Safe(const QString& name) { return Uxfiles::NormalizeNameForFile(name); }

// The texts named after the scope action inside its definition, each ended by "<" as a property's text
// is: the paths of its output and the name of its task, all in the name's file-safe form.
QStringList NamedTexts(const QString& safeName) {
  static const char16_t* const kTexts[] = {
      u"\\%1<",
      u"\\%1\\Console - %1.txt<",
      u"\\%1\\Text_Format\\%1.txt<",
      u"\\%1\\Text_Format\\%1_Bare.txt<",
      u"\\%1\\Text_Format\\%1_Execution_Report.txt<",
      u"\\%1\\Excel_Format\\%1.xls<",
      u"\\%1\\Html_Report_Format\\index.htm<",
      u"\\%1\\Html_Report_Format\\%1_Execution_Report.html<",
      u"\\%1\\Html_DataSheet_Format\\index.htm<",
      u"\\%1\\Html_DataSheet_Format\\%1_Execution_Report.html<",
      u">Kestrava Scope Action - %1<",
  };
  QStringList texts;
  for (const char16_t* text : kTexts) texts << kes::text::toQString(text).arg(safeName);
  return texts;
}

TextPairs DefinitionPairs(const QString& oldName, const QString& newName) {
  TextPairs pairs;
  pairs.emplace_back(QStringLiteral("Name=\"%1\"").arg(XmlAttributeText(oldName)),
                     QStringLiteral("Name=\"%1\"").arg(XmlAttributeText(newName)));
  const QStringList from = NamedTexts(XmlElementText(Safe(oldName))), to = NamedTexts(XmlElementText(Safe(newName)));
  for (qsizetype i = 0; i < from.size(); ++i) pairs.emplace_back(from[i], to[i]);
  return pairs;
}

// A path of the history after the rename: the same replacements as in the file, on the bare path.
QString RenamedPath(QString path, const QString& oldName, const QString& newName) {
  if (path.isEmpty()) return path;
  path += u'<';
  const QStringList from = NamedTexts(Safe(oldName)), to = NamedTexts(Safe(newName));
  for (qsizetype i = 0; i < from.size(); ++i) path.replace(from[i], to[i], Qt::CaseInsensitive);
  path.chop(1);
  return path;
}

}  // namespace

KesScopeAction::KesScopeAction(const char16_t*) : KesScopeActionStatus(nullptr) { Reset(); }

KesScopeAction::KesScopeAction(const KesScopeAction* other) : KesScopeAction(static_cast<const char16_t*>(nullptr)) {
  Copy(other);
}

KesScopeAction::~KesScopeAction() { Cancel(); }

KesScopeAction& KesScopeAction::operator=(const KesScopeAction& other) {
  Copy(&other);
  return *this;
}

void KesScopeAction::Copy(const KesScopeAction* other) {
  if (!other || other == this) return;
  // The stress-load settings stay this document's own.
  const int stress = IsStressLoadTest();
  const DWORD count = GetStressLoadCount();
  KesScopeActionDefinition::Copy(other);
  EnableStressLoadTest(stress, count);
}

void KesScopeAction::Reset() {
  KesScopeActionDefinition::Reset();
  // The run thread's handle is forgotten only once the run has ended: a run still going needs it to be
  // cancelled and awaited before the document goes.
  if (m_hRunThread && runEnded_.load()) m_hRunThread = kes::sync::Thread();
}

QString KesScopeAction::getSAO_OutputDBPath() const { return m_Output.GetOutputFolder(1, W(getSAO_Name())); }
QString KesScopeAction::getSAO_OutputRecordPath() const { return m_Output.GetOutputFolderPath(W(getSAO_Name())); }

void KesScopeAction::SetScopeType(SCOPE_TYPE type) {
  if (type == m_Scope.GetScopeType()) return;
  m_Scope.RemoveAllScopeObject();
  m_Scope.SetScopeType(type);
  m_ActionModules.Reset();
}

void KesScopeAction::SetScopeCredentials(KesCredentials::KESCREDENTIALS credentials) {
  m_Scope.SetScopeCredentials(std::move(credentials));
}

void KesScopeAction::ResetScopeCredentials() {
  KesCredentials::KESCREDENTIALS credentials = m_Scope.GetScopeCredentials();
  credentials.csTarget.clear();
  credentials.csDomain.clear();
  credentials.csUser.clear();
  credentials.csPassword.clear();
  credentials.csComment.clear();
  credentials.csSmartCardAccount.clear();
  credentials.iSmartCard = 0;
  m_Scope.SetScopeCredentials(credentials);
}

DWORD KesScopeAction::updateSAO_Rename(const char16_t* newNameText) {
  const QString oldName = getSAO_Name();
  const QString newName = kes::text::toQString(newNameText);
  if (oldName.compare(newName, Qt::CaseInsensitive) == 0) return 0;

  const QString oldPath = getSAO_DefinitionFilePath();
  const QString oldOut = m_Output.GetOutputFolderPath(W(oldName));
  const QString newOut = oldOut.left(oldOut.size() - Safe(oldName).size()) + Safe(newName);
  // A definition or output folder of the new name there already is another's (a scope action of that name,
  // or what one left): renamed onto it, this one's next run would write over that one's record.
  const auto taken = [](const QString& from, const QString& to) {
    return from.compare(to, Qt::CaseInsensitive) != 0 && PathExists(to);
  };
  const QString namedPath =
      oldPath.isEmpty() ? QString() : Uxfiles::GetFilePathFromString(oldPath) + u'\\' + Safe(newName) + QStringLiteral(".ksa");
  if ((!namedPath.isEmpty() && taken(oldPath, namedPath)) || taken(oldOut, newOut)) return ERROR_ALREADY_EXISTS;

  setSAO_Name(newNameText);
  const QString newPath = getSAO_DefinitionFilePath();

  // The new names may be taken after the look above: a move onto one is refused, and so is the rename, with
  // whatever moved already put back.
  const auto move = [this](const QString& from, const QString& to) {
    if (beforeRenameMove_) beforeRenameMove_(to);
    return MovePath(from, to);
  };
  const auto refuse = [&](bool definitionMoved) {
    // A definition that cannot go back is still named where it lies.
    const bool back = !definitionMoved || MovePath(newPath, oldPath) == ERROR_SUCCESS;
    setSAO_Name(W(oldName));
    if (!oldPath.isEmpty()) setSAO_DefinitionFilePath(W(back ? oldPath : newPath));
    return DWORD(ERROR_ALREADY_EXISTS);
  };
  const DWORD definitionMove =
      oldPath.isEmpty() || newPath.isEmpty() ? DWORD(ERROR_PATH_NOT_FOUND) : move(oldPath, newPath);
  if (definitionMove == ERROR_ALREADY_EXISTS) return refuse(false);
  const DWORD outputMove = move(oldOut, newOut);
  if (outputMove == ERROR_ALREADY_EXISTS) return refuse(definitionMove == ERROR_SUCCESS);
  const bool moved = outputMove == ERROR_SUCCESS;
  if (definitionMove == ERROR_SUCCESS) Uxfiles::fileContentsReplace(newPath, DefinitionPairs(oldName, newName));

  const QString oldConsole = QStringLiteral("%1\\Console - %2.txt").arg(newOut, Safe(oldName));
  const QString newConsole = QStringLiteral("%1\\Console - %2.txt").arg(newOut, Safe(newName));
  if (MovePath(oldConsole, newConsole) == ERROR_SUCCESS) {
    const QString label = QStringLiteral("Name   \t\t>\t");
    Uxfiles::fileContentsReplace(newConsole, {{label + oldName, label + newName}});
  }

  using nsScopeActionData::CKesSA_Database;
  const TextPairs recordPairs = {
      {QStringLiteral("Name=\"%1\"").arg(XmlAttributeText(oldName)), QStringLiteral("Name=\"%1\"").arg(XmlAttributeText(newName))},
      {QStringLiteral("<Name>%1</Name>").arg(XmlElementText(oldName)), QStringLiteral("<Name>%1</Name>").arg(XmlElementText(newName))},
  };
  const std::pair<QString, QString> recordFiles[] = {
      {CKesSA_Database::DataPath(newOut, oldName), CKesSA_Database::DataPath(newOut, newName)},
      {CKesSA_Database::LogPath(newOut, oldName), CKesSA_Database::LogPath(newOut, newName)},
  };
  // Only the prolog and the header name the scope action: a node or value of the same text further on is
  // data, and stays as it was recorded.
  const auto renameHead = [&recordPairs](QString& text) {
    const QString end = QStringLiteral("</Header>");
    const qsizetype at = text.indexOf(end);
    if (at < 0) return DWORD(ERROR_INVALID_DATA);
    QString head = text.left(at + end.size());
    for (const auto& [from, to] : recordPairs)
      if (const qsizetype found = head.indexOf(from); found >= 0) head.replace(found, from.size(), to);
    text.replace(0, at + end.size(), head);
    return DWORD(ERROR_SUCCESS);
  };
  for (const auto& [from, to] : recordFiles)
    if (MovePath(from, to) == ERROR_SUCCESS) Uxfiles::fileContentsEdit(to, renameHead);

  for (const char16_t* folder : {u"\\Excel_Format", u"\\Html_DataSheet_Format", u"\\Html_Report_Format", u"\\Text_Format"})
    if (moved) Uxfiles::DeleteDirectory(newOut + kes::text::toQString(folder), 0);

  // The history in memory names the same paths as the file; the next save would otherwise write the old
  // ones back.
  m_History.SetLastOutputFolder(W(RenamedPath(m_History.GetLastOutputFolder(), oldName, newName)));
  m_History.SetConsoleFilePath(W(RenamedPath(m_History.GetConsoleFilePath(), oldName, newName)));
  const SAO_CONVERTYPE last = m_History.GetLastReportFormat();
  for (const SAO_CONVERTYPE format : {SCVT_TEXT, SCVT_EXCEL, SCVT_HTML_DATASHEET, SCVT_HTML_REPORT}) {
    if (format == last) continue;
    const QString path = m_History.GetGeneratedReportFilePath(format);
    if (!path.isEmpty()) m_History.SetGeneratedReportFilePath(format, W(RenamedPath(path, oldName, newName)));
  }
  const QString lastPath = m_History.GetGeneratedReportFilePath(last);
  if (last != SCVT_NONE)
    m_History.SetGeneratedReportFilePath(last, W(RenamedPath(lastPath, oldName, newName)));

  m_Schedule.renameScheduleTask(W(newName), W(newPath));
  return 0;
}

namespace {

enum class Conversion { Unchanged, Changed, Removed, Failed };

// The dotted path up to and including its last ".".
QString PathPrefix(const QString& locator) {
  const qsizetype dot = locator.lastIndexOf(u'.');
  return dot < 0 ? QString() : locator.left(dot + 1);
}

void RenameMember(SAO_MEMBER& member, const QString& name, const QString& extraStep = QString()) {
  member.locator = PathPrefix(member.locator) + extraStep + name;
  member.name = name;
}

Conversion ConvertItem(SAO_ACTION_ITEM& item) {
  if (item.rootOwner.compare(QStringLiteral("Computer"), Qt::CaseInsensitive) != 0) return Conversion::Unchanged;
  const bool method = item.actionType == SAIT_EXECUTE;
  if (method && item.name == QStringLiteral("Shutdown")) {
    const intptr_t kind = item.arguments.empty() ? -1 : item.arguments[0].GetValue();
    if (item.arguments.size() != 8 || kind < 0 || kind > 4) return Conversion::Failed;
    const QString power = QStringLiteral("Computer Power Actions.");
    if (kind == 2 || kind == 4) {
      item.arguments.erase(item.arguments.begin());
      RenameMember(item, QStringLiteral("Restart (via Kestrava)"), power);
      return Conversion::Changed;
    }
    item.arguments.erase(item.arguments.begin() + 7);
    item.arguments.erase(item.arguments.begin() + 6);
    item.arguments.erase(item.arguments.begin());
    RenameMember(item, kind == 3 ? QStringLiteral("Stand By (via Kestrava)") : QStringLiteral("Power OFF (via Kestrava)"),
                 power);
    return Conversion::Changed;
  }
  if (method && item.name == QStringLiteral("Uninstall Agents")) {
    item.AddMethodArgument(u"Remove Legacy Agents", u"", SDT_BOOLEAN, SDST_NONE, 0, 0, 1, u"0", u"0");
    return Conversion::Changed;
  }
  if (method && item.name == QStringLiteral("Unjoin a Domain or Workgroup")) {
    RenameMember(item, QStringLiteral("Join a Domain or Workgroup"));
    item.AddMethodArgument(u"Domain or Workgroup Name", u"", SDT_TEXT, SDST_NONE, 0, 1, 1, u"WORKGROUP");
    item.AddMethodArgument(u"Is Domain", u"", SDT_BOOLEAN, SDST_NONE, 0, 0, 1, u"0");
    item.AddMethodArgument(u"Create Domain Account", u"", SDT_BOOLEAN, SDST_NONE, 0, 0, 1, u"0");
    item.AddMethodArgument(u"Active Directory OU", u"", SDT_TEXT, SDST_AD_OU, 0, 0, 0, u"", u"Op");
    return Conversion::Changed;
  }
  if (method && item.name == QStringLiteral("Start a new process")) {
    RenameMember(item, QStringLiteral("Run a new process"));
    return Conversion::Changed;
  }
  if (!method && item.name == QStringLiteral("Agents Client Version")) {
    RenameMember(item, QStringLiteral("Agents Version"));
    return Conversion::Changed;
  }
  if (!method && item.name == QStringLiteral("Agents Local Version")) return Conversion::Removed;
  return Conversion::Unchanged;
}

}  // namespace

bool KesScopeAction::PerformLegacyConvertion() {
  // Modules that did not read are written back as read, in the legacy cipher: converted in place, they would
  // still be saved unconverted.
  if (!m_ActionModules.LoadFaults().isEmpty()) return false;
  for (int index = 0; index < m_ActionModules.GetCount(); ++index) {
    SAO_Action* action = m_ActionModules.GetAt(index)->GetActions();
    SAO_ACTION_LIST items;
    action->GetActionList(&items);
    SAO_ACTION_LIST converted;
    bool changed = false;
    for (SAO_ACTION_ITEM& item : items) {
      switch (ConvertItem(item)) {
        case Conversion::Failed: return false;
        case Conversion::Removed: changed = true; break;
        case Conversion::Changed: changed = true; [[fallthrough]];
        case Conversion::Unchanged: converted.push_back(item); break;
      }
    }
    if (changed) action->SetActionList(converted);
  }
  return true;
}
