#include "tools/migrator/settingsobjects.h"

#include <filesystem>

#include "core/cryptor.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/uxwin32.h"
#include "outside/kescmn/favoriteitem.h"
#include "outside/kesdog/kesdog.h"
#include "platform/text/qstring.h"
#include "records/configpayloads.h"

namespace KES_MIGRATOR {

using namespace LEGACY_OBJECTS;
using Services::KCoS::Operator::OCustomControls;
using Services::KCoS::Operator::ORunAsMode;
using Services::KCoS::Operator::ORunBatch;

namespace {

const char16_t* SettingsW(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

QString Property(KesDOG& document, LONG handle, const char16_t* name, const QString& fallback = QString()) {
  QString value;
  return document.GetProperty(handle, name, &value) ? value : fallback;
}

int Number(KesDOG& document, LONG handle, const char16_t* name, int fallback) {
  LONG value = 0;
  return document.GetProperty(handle, name, &value) ? static_cast<int>(value) : fallback;
}

// A child object's handle, closed when the holder goes.
struct Child {
  Child(KesDOG& d, const char16_t* name, LONG parent) : document(d) { document.GetObjectW(&handle, name, parent, 0); }
  ~Child() { document.CloseHandle(handle); }
  explicit operator bool() const { return handle != 0; }
  KesDOG& document;
  LONG handle = 0;
};

// The "credInformation" object: 13 when it is missing.
DWORD ReadLegacyCredentialInfo(KesDOG& document, LONG parent, KESCREDCACHEITEM& item) {
  const Child info(document, u"credInformation", parent);
  if (!info) return ERROR_INVALID_DATA;
  item.authority = Property(document, info.handle, u"Authority");
  item.principal = Property(document, info.handle, u"Principal");
  item.password = Property(document, info.handle, u"Password");
  item.credType = Property(document, info.handle, u"CredType");
  item.smartCard = Number(document, info.handle, u"IsSmartCard", 0);
  item.smartCardLogin = Property(document, info.handle, u"SmartCardLogin");
  return ERROR_SUCCESS;
}

DWORD ReadLegacyCredentialRealm(KesDOG& document, LONG parent, KESCREDCACHEITEM& item) {
  const Child realm(document, u"credRealm", parent);
  if (!realm) return ERROR_INVALID_DATA;
  item.realmName = Property(document, realm.handle, u"Name");
  item.realmNetName = Property(document, realm.handle, u"NetName");
  item.realmAuthority = Property(document, realm.handle, u"Authority");
  item.realmType = Number(document, realm.handle, u"Type", 0);
  item.realmFlags = Number(document, realm.handle, u"Flags", 0);
  return ERROR_SUCCESS;
}

const QString kWindowsAuthentication = QStringLiteral("Windows Authentication");

// Removes the file when it goes out of scope.
struct TemporaryFile {
  QString path;
  ~TemporaryFile() {
    if (!path.isEmpty()) Uxfiles::DeleteFileW(path);
  }
};

// The user text of a credential: the smart card's login, else authority\principal, else the principal.
QString CredentialUser(const QString& authority, const QString& principal, int smartCard, const QString& login) {
  if (smartCard) return login;
  return authority.isEmpty() ? principal : authority + u'\\' + principal;
}

}  // namespace

// --- favourites -------------------------------------------------------------------------------------

QString KesMig_Favorites::LegacyFile() const {
  const QString folder = DataDir(context_, QString());
  return folder.isEmpty() ? QString() : folder + QStringLiteral("\\KesFavDb.dat");
}

bool KesMig_Favorites::Scan(unsigned* count) {
  *count = 0;
  const QString file = LegacyFile();
  if (file.isEmpty() || !Uxfiles::FileExists(file)) return false;
  CFavoriteItem legacy;
  const retcode rc = legacy.LoadFavoritesV7(file);
  if (!rc.IsSuccess()) {
    Failure(QStringLiteral("Failed to load favorites. %1").arg(RetcodeText(rc)));
    return false;
  }
  *count = static_cast<unsigned>(legacy.GetChildrenCount());
  return *count != 0;
}

bool KesMig_Favorites::Migrate() {
  bool ok = false;
  CFavoriteItem legacy;
  retcode rc = legacy.LoadFavoritesV7(LegacyFile());
  if (!rc.IsSuccess()) {
    Failure(QStringLiteral("MIGRATE: Failed to load legacy favorites. %1").arg(RetcodeText(rc)));
  } else {
    CFavoriteItem current;
    rc = current.LoadFavorites(0);
    if (!rc.IsSuccess()) {
      Failure(QStringLiteral("MIGRATE: Failed to load current favorites. %1").arg(RetcodeText(rc)));
    } else {
      current.AppendChildrenOf(legacy);
      rc = current.SaveFavorites(0);
      if (!rc.IsSuccess())
        Failure(QStringLiteral("MIGRATE: Failed to save migrated favorites. %1").arg(RetcodeText(rc)));
      ok = rc.IsSuccess();
    }
  }
  MarkMigratedOnce(*this);
  return ok;
}

// --- alternate credentials --------------------------------------------------------------------------

QString KesMig_AltCredentials::LegacyFile() {
  QString folder, name;
  KesCredentials::CKesAlternateCredentials::GetLocalizedNames(&folder, &name, nullptr);
  return folder + u'\\' + name.left(name.size() - 4) + QStringLiteral(".dat");
}

retcode KesMig_AltCredentials::LoadLegacySavedCredentials(const QString& file, std::vector<KESCREDCACHEITEM>& list,
                                                         const QString& passPhrase, unsigned* skipped) {
  list.clear();
  if (skipped) *skipped = 0;
  if (!Uxfiles::FileExists(file)) return retcode::Make(RCK_HRESULT, ERROR_FILE_NOT_FOUND);
  TemporaryFile plain{Uxfiles::GetTemporaryFilePath()};
  if (plain.path.isEmpty()) return retcode(static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  std::filesystem::path local;
  std::error_code ec;
  if (const DWORD error = Uxfiles::ResolvePath(plain.path, local)) return retcode(error);
  std::filesystem::permissions(local, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return retcode(static_cast<DWORD>(ERROR_ACCESS_DENIED));

  CCryptorHandle legacy(SettingsW(passPhrase), CRYPT_KEY_MD5);
  retcode rc = legacy.DecryptFileTo(SettingsW(file), SettingsW(plain.path));
  if (rc.IsSuccess()) {
    CCryptorHandle aes;
    rc = aes.Initialize(CRYPT_KEY_MD5, CRYPT_ALG_AES, MakeCryptorKey(SettingsW(passPhrase)));
    if (rc.IsSuccess()) rc = aes.EncryptFileInPlace(SettingsW(plain.path));
  }
  if (!rc.IsSuccess()) return rc;
  KesDOG document;
  const DWORD opened = document.InitializeReadXMLCrypt(SettingsW(plain.path), SettingsW(passPhrase), 1, 0);
  if (opened) return retcode(opened);
  const Child saved(document, u"SavedCredentials", 0);
  if (!saved) return retcode(static_cast<DWORD>(ERROR_INVALID_DATA));
  std::vector<LONG> entries;
  document.GetObjects(&entries, nullptr, saved.handle, 0);
  unsigned unread = 0;
  for (LONG entry : entries) {
    KESCREDCACHEITEM item;
    if (ReadLegacyCredentialRealm(document, entry, item) || ReadLegacyCredentialInfo(document, entry, item)) {
      ++unread;
      continue;
    }
    if (item.credType.isEmpty()) item.credType = kWindowsAuthentication;
    list.push_back(item);
  }
  document.CloseHandles(entries);
  if (unread) Failure(QStringLiteral("One or more legacy saved credentials failed to be loaded..."));
  if (skipped) *skipped = unread;
  return retcode::Make(RCK_LIBRARY, 0);
}

bool KesMig_AltCredentials::Scan(unsigned* count) {
  QString passPhrase;
  KesCredentials::CKesAlternateCredentials::GetLocalizedNames(nullptr, nullptr, &passPhrase);
  const retcode rc = LoadLegacySavedCredentials(LegacyFile(), items_, passPhrase, &skipped_);
  loadFailed_ = !rc.IsSuccess() && rc.GetKind() != RCK_HRESULT;
  if (loadFailed_) Failure(QStringLiteral("MIGRATOR: Failed to load legacy saved credentials. %1").arg(RetcodeText(rc)));
  *count = static_cast<unsigned>(items_.size());
  return *count != 0;
}

bool KesMig_AltCredentials::Migrate() {
  bool ok = !loadFailed_;
  // An entry the scan could not read is not migrated: the row is not done.
  if (skipped_) {
    Failure(skipped_ == 1 ? QStringLiteral("1 legacy saved credential could not be read and was not migrated.")
                          : QStringLiteral("%1 legacy saved credentials could not be read and were not migrated.").arg(skipped_));
    ok = false;
  }
  for (const KESCREDCACHEITEM& item : items_) {
    KesCredentials::KESCRED_REALM realm;
    if (item.realmType == 2) {
      realm.csDomain = item.realmNetName;
    } else {
      realm.csComputer = item.realmNetName;
      realm.csDomain = item.realmAuthority;
    }
    KesCredentials::KESCREDENTIALS credential;
    credential.csDomain = item.authority;
    credential.csUser = item.principal;
    credential.csPassword = item.password;
    credential.csComment = item.credType.isEmpty() ? kWindowsAuthentication : item.credType;
    credential.iSmartCard = item.smartCard;
    credential.csSmartCardAccount = item.smartCardLogin;
    if (FAILED(KesCredentials::CKesAlternateCredentials::AddCredential(realm, credential, 1))) {
      Failure(QStringLiteral("Failed to migrated legacy credentials: %1.").arg(item.realmNetName));
      ok = false;
    }
  }
  MarkMigratedOnce(*this);
  return ok;
}

// --- batch and script templates ---------------------------------------------------------------------

DWORD KesMig_BatchScripts::ReadLegacyBatchTemplate(const QString& file, RUN_BATCH& out) {
  KesDOG document;
  if (const DWORD error = document.InitializeReadXMLCrypt(SettingsW(file), kPassPhrase, 1, 1)) return error;
  const Child package(document, u"bPackage", 0);
  if (!package) return ERROR_INVALID_DATA;
  RUN_BATCH record;
  const LONG h = package.handle;
  record.name = Property(document, h, u"DName");
  record.description = Property(document, h, u"Description");
  record.share = Number(document, h, u"Share", 0);
  record.scriptPath = Property(document, h, u"BatchPath");
  record.filePath = file;
  record.transfer = Number(document, h, u"Transfer", 1);
  record.transferDir = Number(document, h, u"TransferDir", 0);
  record.transferPath = Property(document, h, u"TransferPath", record.transferPath);
  record.deleteAfterTransfer = Number(document, h, u"DeleteAfterTransfer", 1);
  record.runAsType = Number(document, h, u"runasType", 0);
  KESCREDCACHEITEM credentials;
  if (ReadLegacyCredentialInfo(document, h, credentials) == ERROR_SUCCESS) {
    record.credUser = CredentialUser(credentials.authority, credentials.principal, credentials.smartCard,
                                     credentials.smartCardLogin);
    record.credPassword = credentials.password;
  }
  record.hideWindow = Number(document, h, u"HideExecWnd", 1);
  record.timeoutSeconds = Number(document, h, u"TimeOutSec", 60);
  record.killOnTimeout = Number(document, h, u"KillOnTimeout", 0);
  record.outputFile = Property(document, h, u"OutputFile");
  if (record.name.isEmpty() || record.scriptPath.isEmpty()) return ERROR_INVALID_DATA;
  out = record;
  return ERROR_SUCCESS;
}

void KesMig_BatchScripts::Load() {
  // A folder that could not be listed leaves its files unread: the row is not done.
  unreadable_ =
      LoadLegacyRecords(context_, QStringLiteral("RunBatchTemplates"), QStringLiteral("*.kbt"), ReadLegacyBatchTemplate,
                        QStringLiteral("MIGRATOR: Batch & Script template '%1' couldn't be read. %2"), records_);
}

bool KesMig_BatchScripts::Scan(unsigned* count) {
  Load();
  *count = static_cast<unsigned>(records_.size());
  return *count != 0;
}

bool KesMig_BatchScripts::Migrate() {
  bool ok = unreadable_ == 0;
  const auto account = SessionAccount();
  for (const RUN_BATCH& record : records_) {
    ORunBatch batch;
    batch.SetInt32("ID", 0);
    batch.SetStringW("Name", record.name.toStdU16String());
    batch.SetStringW("Description", record.description.toStdU16String());
    batch.SetScriptPath(record.scriptPath.toStdU16String());
    batch.SetTransfer(record.transfer != 0);
    batch.SetTransferFolder(record.transferDir != 0);
    batch.SetTransferPath(record.transferPath.toStdU16String());
    batch.SetDeleteAfterTransfer(record.deleteAfterTransfer != 0);
    batch.SetHideWindow(record.hideWindow != 0);
    batch.SetTimeoutSeconds(record.timeoutSeconds);
    batch.SetKillOnTimeout(record.killOnTimeout != 0);
    batch.SetOutputFile(record.outputFile.toStdU16String());
    ORunAsMode mode;
    mode.SetInt32("type", record.runAsType);
    mode.SetStringW("credu", record.credUser.toStdU16String());
    mode.SetStringW("credp", record.credPassword.toStdU16String());
    batch.SetRunAsMode(mode);
    ok = StorePrivateObject(ORunBatch::kType, account, batch,
                            QStringLiteral("MIGRATOR: Batch & Script '%1' couldn't be migrated. %2"), record.name) &&
         ok;
  }
  MarkMigratedOnce(*this);
  return ok;
}

// --- custom controls --------------------------------------------------------------------------------

void KesMig_CustomControls::Load() {
  records_.clear();
  malformed_ = 0;
  for (const QString& folder : {DataDir(context_, QStringLiteral("Custom Controls")),
                                SharedDataDir(context_, QStringLiteral("Custom Controls"))}) {
    if (folder.isEmpty()) continue;
    const QString file = folder + QStringLiteral("\\KesCControls.dat");
    if (!Uxfiles::FileExists(file)) continue;
    QStringList lines;
    if (const DWORD error = Uxfiles::fileReadFile(file, lines)) {
      // Its controls are not migrated: said, and the row is not done.
      ++malformed_;
      Failure(QStringLiteral("MIGRATOR: Custom Controls file %1 couldn't be read. %2").arg(file, CodeText(error)));
      continue;
    }
    for (int i = 0; i < lines.size(); ++i) {
      if (lines[i].trimmed().isEmpty()) continue;
      CUSTOMCONTROLS record;
      if (ParseCustomControlLine(lines[i], record)) {
        records_.push_back(record);
      } else {
        ++malformed_;
        Failure(QStringLiteral("MIGRATOR: Custom Control line %1 of %2 is malformed.").arg(i + 1).arg(file));
      }
    }
  }
}

bool KesMig_CustomControls::Scan(unsigned* count) {
  Load();
  *count = static_cast<unsigned>(records_.size());
  return *count != 0;
}

bool KesMig_CustomControls::Migrate() {
  bool ok = malformed_ == 0;
  const auto account = SessionAccount();
  for (const CUSTOMCONTROLS& record : records_) {
    OCustomControls control;
    control.SetInt32("ID", 0);
    control.SetStringW("Name", record.name.toStdU16String());
    control.SetStringW("Description", u"Custom Control");
    control.SetInt32("IsEnforced", 0);
    control.SetInt32("IsPublished", 0);
    control.SetControlPath(record.path.toStdU16String());
    control.SetArgumentString(record.arguments.toStdU16String());
    control.SetIsConsole(record.console != 0);
    control.SetControlType(CustomControlType(record.controlType));
    OCustomControls owned(control.Clone());
    owned.SetObject("Owner", account);
    owned.SetInt32("Type", OCustomControls::kType);
    ok = StorePrivateObject(OCustomControls::kType, account, owned, QStringLiteral("Failed to migrate Custom Control: %1. %2"),
                            record.name) &&
         ok;
  }
  MarkMigratedOnce(*this);
  return ok;
}

// --- default SMTP settings --------------------------------------------------------------------------

bool KesMig_SMTPDefaultSettings::Scan(unsigned* count) {
  *count = 0;
  kes::registry::Key legacy;
  DWORD value = 0;
  if (OpenLegacyKey(QStringLiteral("kessaiWiz"), legacy) == ERROR_SUCCESS &&
      Uxwin32::KesRegQueryValue(legacy, QStringLiteral("smtpSetDef"), value) == ERROR_SUCCESS && value == 1)
    *count = 1;
  return *count != 0;
}

bool KesMig_SMTPDefaultSettings::Migrate() {
  kes::registry::Key legacy, current;
  if (OpenLegacyKey(QStringLiteral("kessaiWiz"), legacy)) return true;
  const auto failed = [](const QString& why) {
    Failure(QStringLiteral("MIGRATOR: Failed to migrate the legacy SMTP default settings. %1").arg(why));
    return false;
  };
  if (const DWORD error = CreateCurrentKey(QStringLiteral("kessaiWiz"), current)) return failed(CodeText(error));
  // Every value is read, and the password made over, before one is written: settings that say they
  // are defined without their server or password are not left behind. A value the legacy key lacks is
  // carried over as the default its reader takes for it (port 25, no authentication, empty texts); one
  // that is there but does not read fails the whole.
  struct Value {
    const char16_t* name;
    bool number;
    DWORD dword;
    QString text;
  };
  Value values[] = {{u"smtpSetSrv", false, 0, {}},  {u"smtpSetPort", true, 25, {}}, {u"smtpSetRAuth", true, 0, {}},
                    {u"smtpSetUID", false, 0, {}},  {u"smtpSetUPWD", false, 0, {}}, {u"smtpSetDef", true, 0, {}}};
  for (Value& value : values) {
    const QString name = kes::text::toQString(value.name);
    DWORD dword = 0;
    QString text;
    const DWORD read = value.number ? Uxwin32::KesRegQueryValue(legacy, name, dword)
                                    : Uxwin32::KesRegQueryValue(legacy, name, text, 0);
    if (read == ERROR_FILE_NOT_FOUND) continue;
    if (read != ERROR_SUCCESS) return failed(QStringLiteral("Its value \"%1\" could not be read.").arg(name));
    value.dword = dword;
    value.text = text;
  }
  QString& password = values[4].text;
  if (!password.isEmpty()) {
    CoreObjects::OString text(password.toStdU16String());
    CCryptorHandle legacyCipher(kPassPhrase, CRYPT_KEY_PASSPHRASE);
    if (!legacyCipher.DecryptString(text).IsSuccess()) return failed(QStringLiteral("Its password could not be decrypted."));
    // The legacy cipher gives narrow text; the current one takes the text in UTF-16.
    CoreObjects::OString wide(text.GetWString());
    CCryptorHandle aes(CRYPT_ALG_AES, nullptr);
    if (!aes.EncryptString(wide).IsSuccess()) return failed(QStringLiteral("Its password could not be encrypted."));
    password = kes::text::toQString(wide.GetWString());
  }
  // "Defined" is taken back first and set last: settings cut short by a failed write never say they are
  // defined, though an earlier migration had said so of the values being replaced.
  if (const DWORD written = Uxwin32::KesRegSetValue(current, QStringLiteral("smtpSetDef"), DWORD{0}))
    return failed(CodeText(written));
  for (const Value& value : values) {
    const QString name = kes::text::toQString(value.name);
    const DWORD written = value.number ? Uxwin32::KesRegSetValue(current, name, value.dword)
                                       : Uxwin32::KesRegSetValue(current, name, value.text);
    if (written != ERROR_SUCCESS) return failed(CodeText(written));
  }
  return true;
}

}  // namespace KES_MIGRATOR
