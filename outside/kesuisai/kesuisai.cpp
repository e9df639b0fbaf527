#include "outside/kesuisai/kesuisai.h"

#include <atomic>

#include "outside/kesbase/uxfiles.h"
#include "platform/text/qstring.h"
#include "scopeaction/model/action.h"
#include "scopeaction/model/centralclient.h"
#include "scopeaction/model/scope.h"
#include "services/accounts/accountobjects.h"
#include "services/configuration/configservice.h"

namespace {

std::atomic<Services::KCoS::IKCoS*> g_record{nullptr};

const char16_t* W(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

constexpr const char16_t* kTypeFolders[] = {u"Scopes - Users",  u"Scopes - Computers",  u"Scopes - Groups",
                                            u"Actions - Users", u"Actions - Computers", u"Actions - Groups"};

bool IsScopeType(int type) { return type >= 0 && type <= 2; }
bool IsActionType(int type) { return type >= 3 && type <= 5; }

retcode Win32(DWORD code) { return retcode(code); }

// A path for a new template of that name: "<name>.<ext>", then "<name> (n).<ext>" while taken.
QString FreeTemplatePath(int type, const QString& name) {
  const QString folder = SAOWiz_Templates::CSAOTemplateManager::GetTemplatesFolder(type);
  const QString base = Uxfiles::NormalizeNameForFile(name);
  const QString extension = SAOWiz_Templates::CSAOTemplateManager::GetTypeExtension(type);
  QString path = folder + u'\\' + base + extension;
  for (int n = 1; Uxfiles::FileExists(path); ++n) path = QStringLiteral("%1\\%2 (%3)%4").arg(folder, base).arg(n).arg(extension);
  return path;
}

template <typename Save>
retcode SaveTemplate(int type, const QString& name, QString* written, Save save) {
  if (name.trimmed().isEmpty()) return Win32(ERROR_INVALID_PARAMETER);
  const QString folder = SAOWiz_Templates::CSAOTemplateManager::GetTemplatesFolder(type);
  if (folder.isEmpty() || !Uxfiles::MakeDirectory(folder)) return Win32(ERROR_PATH_NOT_FOUND);
  const QString path = FreeTemplatePath(type, name);
  const DWORD error = save(path);
  if (error) return Win32(error);
  if (written) *written = path;
  return Win32(ERROR_SUCCESS);
}

}  // namespace

void CKesUIsaiModule::SetGlobalIKCoS(Services::KCoS::IKCoS* record) { g_record.store(record); }
Services::KCoS::IKCoS* CKesUIsaiModule::GetGlobalIKCoS() { return g_record.load(); }

namespace SAOWiz_Templates {

QString CSAOTemplateManager::GetTypeFolderName(int type) {
  return type >= 0 && type <= 5 ? kes::text::toQString(kTypeFolders[type]) : QString();
}

QString CSAOTemplateManager::GetTypeExtension(int type) {
  if (IsScopeType(type)) return QStringLiteral(".kts");
  if (IsActionType(type)) return QStringLiteral(".kta");
  return {};
}

QString CSAOTemplateManager::GetTemplatesFolder(int type) {
  const std::shared_ptr<IKesCentral> central = SAO_GetCentralClient();
  if (!central || GetTypeFolderName(type).isEmpty()) return {};
  return central->KesAppData_GetDataDir(QStringLiteral("Templates\\") + GetTypeFolderName(type), nullptr);
}

retcode CSAOTemplateManager::LoadTemplates(int type, SAO_TEMPLATE_LIST* list, void*, int) {
  if (!list || GetTypeFolderName(type).isEmpty()) return Win32(ERROR_INVALID_PARAMETER);
  list->clear();
  const QString folder = GetTemplatesFolder(type);
  QStringList files;
  const DWORD error = Uxfiles::GetDirectoryFiles(folder, files, QStringLiteral("*") + GetTypeExtension(type));
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Win32(ERROR_SUCCESS);
  if (error) return Win32(error);
  for (const QString& file : files)
    list->push_back({Uxfiles::RemoveFileExtention(file), folder + u'\\' + file, type});
  return Win32(ERROR_SUCCESS);
}

retcode CSAOTemplateManager::AddTemplate(int type, const SCOPE_MODULE* module, int, int, QString* path) {
  if (!module || !IsScopeType(type)) return Win32(ERROR_INVALID_PARAMETER);
  return SaveTemplate(type, module->name, path, [&](const QString& file) { return SAO_Scope::SaveModule(W(file), module); });
}

retcode CSAOTemplateManager::AddTemplate(int type, const SAO_ActionModule* module, int, int, QString* path) {
  if (!module || !IsActionType(type)) return Win32(ERROR_INVALID_PARAMETER);
  return SaveTemplate(type, module->GetName(), path,
                      [&](const QString& file) { return SAO_ActionModules::SaveModule(W(file), module); });
}

}  // namespace SAOWiz_Templates

retcode CCustomActionsManager::AddPrivateCA(const Services::KCoS::Operator::OCustomAction& customAction) {
  using namespace Services::KCoS;
  IKCoS* record = CKesUIsaiModule::GetGlobalIKCoS();
  if (!record) record = GetGlobalIKCoS();
  auto* service = record ? static_cast<KesConfigManagement::IKesConfigManagerImpl*>(record->GetService(ServiceKind::Config))
                         : nullptr;
  if (!service) return Win32(ERROR_SERVICE_NOT_ACTIVE);
  CoreObjects::ODataObjectList list;
  list.AddTail(customAction);
  const KesActManagement::OKesAccount owner(customAction.GetObject("Owner"));
  return service->AddPrivateObjects(Operator::OCustomAction::kType, owner, list, 1);
}
