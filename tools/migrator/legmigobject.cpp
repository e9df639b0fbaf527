#include "tools/migrator/legmigobject.h"

#include "core/console.h"
#include "core/product.h"
#include "core/profile.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesdog/kesdog.h"
#include "platform/text/qstring.h"
#include "services/accounts/accountservice.h"
#include "services/configuration/configservice.h"

namespace KES_MIGRATOR {

namespace {

std::u16string KeyPath(const char16_t* product, const QString& sub) {
  std::u16string path = u"Software\\" + std::u16string(kes::product::kCompanyName) + u"\\" + product;
  if (!sub.isEmpty()) path += u"\\" + sub.toStdU16String();
  return path;
}

const char16_t* W(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

}  // namespace

QString DataDir(const MigrationContext& context, const QString& sub) {
  return context.central ? context.central->KesAppData_GetDataDir(sub, nullptr) : QString();
}

QString SharedDataDir(const MigrationContext& context, const QString& sub) {
  return context.central && context.central->HasSharedLocation()
             ? context.central->KesAppData_GetDataDirShared(sub, nullptr)
             : QString();
}

bool HasSharedLocation(const MigrationContext& context) {
  return context.central && context.central->HasSharedLocation();
}

std::u16string LegacyKeyPath(const QString& sub) { return KeyPath(u"Kestrava v7", sub); }
std::u16string CurrentKeyPath(const QString& sub) { return KeyPath(kes::product::kProductKeyName, sub); }

DWORD OpenLegacyKey(const QString& sub, kes::registry::Key& out) {
  return kes::registry::openKey(kes::registry::Hive::CurrentUser, LegacyKeyPath(sub), KEY_READ, out);
}

DWORD CreateCurrentKey(const QString& sub, kes::registry::Key& out) {
  return kes::registry::createKey(kes::registry::Hive::CurrentUser, CurrentKeyPath(sub),
                                  KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, out);
}

DWORD ListFiles(const QString& folder, const QString& pattern, QStringList& files) {
  files.clear();
  if (folder.isEmpty()) return ERROR_SUCCESS;
  const DWORD error = Uxfiles::GetDirectoryFiles(folder, files, pattern);
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    files.clear();
    return ERROR_SUCCESS;
  }
  return error;
}

void ListingFailure(const QString& folder, DWORD error) {
  Failure(QStringLiteral("MIGRATOR: Folder %1 couldn't be listed. %2").arg(folder, CodeText(error)));
}

DWORD ListLegacyFiles(const QString& folder, const QString& pattern, QStringList& files) {
  const DWORD error = ListFiles(folder, pattern, files);
  if (error) ListingFailure(folder, error);
  return error;
}

DWORD ForEachLegacyFile(const MigrationContext& context, const QString& sub, const QString& pattern,
                        const std::function<void(const QString& path, const QString& name)>& read) {
  auto readFolder = [&](const QString& folder) {
    QStringList files;
    const DWORD error = ListLegacyFiles(folder, pattern, files);
    for (const QString& name : files) read(folder + u'\\' + name, name);
    return error;
  };
  const DWORD error = readFolder(DataDir(context, sub));
  if (error || !HasSharedLocation(context)) return error;
  return readFolder(SharedDataDir(context, sub));
}

Services::KCoS::KesActManagement::OKesAccount SessionAccount() {
  auto* service = Services::KCoS::KesActManagement::GetAccountService();
  return service ? service->GetCurrentAccount() : Services::KCoS::KesActManagement::OKesAccount();
}

retcode AddPrivateObjects(std::int32_t type, const Services::KCoS::KesActManagement::OKesAccount& account,
                          CoreObjects::ODataObjectList list) {
  auto* service = Services::KCoS::KesConfigManagement::GetConfigService();
  if (!service) return retcode(static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  return service->AddPrivateObjects(type, account, list, 1);
}

bool StorePrivateObject(std::int32_t type, const Services::KCoS::KesActManagement::OKesAccount& account,
                        const CoreObjects::ODataObject& object, const QString& failure, const QString& name) {
  CoreObjects::ODataObjectList list;
  list.AddTail(object);
  const retcode rc = AddPrivateObjects(type, account, list);
  if (!rc.IsSuccess()) Failure(failure.arg(name, RetcodeText(rc)));
  return rc.IsSuccess();
}

QString RetcodeText(const retcode& rc) {
  RetcodeMessage message(rc);
  return kes::text::toQString(message.GetText());
}

QString CodeText(DWORD code) {
  return RetcodeText((code & 0x80000000u) ? retcode::FromHRESULT(static_cast<HRESULT>(code)) : retcode(code));
}

void Failure(const QString& text) { PostConsoleMessage(MB_ICONWARNING, text); }

QString DoneMarkName(const QString& objectName) {
  return QStringLiteral("miged_") + KesDOG::validXMLElementName(W(objectName));
}

bool IsMigratedOnce(KesLegMigObject& object) {
  return ReadProfileInt(u"KesMigrator", DoneMarkName(object.GetName()).toStdU16String(), 0, false) == 1;
}

void MarkMigratedOnce(KesLegMigObject& object) {
  const kes::registry::Key key = OpenProfileKey(u"KesMigrator", false, false);
  if (key) key.setDword(DoneMarkName(object.GetName()).toStdU16String(), 1);
}

}  // namespace KES_MIGRATOR
