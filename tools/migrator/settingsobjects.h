// The migration objects of the previous generation's settings: computer favourites, saved alternate
// credentials, batch and script templates, custom controls and the default SMTP settings.
#pragma once

#include <vector>

#include "outside/kesbase/objects/credentials.h"
#include "tools/migrator/legacyformats.h"
#include "tools/migrator/legmigobject.h"

namespace LEGACY_OBJECTS {

// A saved credential: where it applies (the v7 realm) and the account.
struct KESCREDCACHEITEM {
  DWORD marker = 0xAABBCCDD;
  int first = 0, second = 1, third = 0;
  QString realmName;
  QString realmNetName;
  QString realmAuthority;
  int realmType = 0;  // 2: a domain; otherwise a computer
  int realmFlags = 0;
  QString authority;
  QString principal;
  QString password;
  QString credType;
  int smartCard = 0;
  QString smartCardLogin;
};

// A batch or script template ("bPackage" of a ".kbt" file).
struct RUN_BATCH {
  QString name, description;
  int share = 0;
  QString scriptPath, filePath;
  int transfer = 1, transferDir = 0;
  QString transferPath = QStringLiteral("%TEMP%\\Batch");
  int deleteAfterTransfer = 1;
  int runAsType = 0;
  QString credUser, credPassword;
  int hideWindow = 1;
  int timeoutSeconds = 60;
  int killOnTimeout = 0;
  QString outputFile;
};

}  // namespace LEGACY_OBJECTS

namespace KES_MIGRATOR {

class KesMig_Favorites : public KesLegMigObject {
 public:
  explicit KesMig_Favorites(const MigrationContext& context) : context_(context) {}
  QString GetName() override { return QStringLiteral("Computer Favorites"); }
  bool Scan(unsigned* count) override;
  bool Migrate() override;
  QString LegacyFile() const;

 private:
  const MigrationContext& context_;
};

class KesMig_AltCredentials : public KesLegMigObject {
 public:
  explicit KesMig_AltCredentials(const MigrationContext& context) : context_(context) {}
  QString GetName() override { return QStringLiteral("Alternate Credentials"); }
  bool Scan(unsigned* count) override;
  bool Migrate() override;
  // "KesCredentials.dat" in KesBase's data folder.
  static QString LegacyFile();
  // Kind 3 code 0; kind 2 code 2 without a file; the first failing step's result otherwise. The
  // decrypted copy is a 0600 temporary file, removed on every path. *skipped counts the entries that
  // could not be read.
  static retcode LoadLegacySavedCredentials(const QString& file, std::vector<LEGACY_OBJECTS::KESCREDCACHEITEM>& list,
                                            const QString& passPhrase, unsigned* skipped = nullptr);

 private:
  const MigrationContext& context_;
  std::vector<LEGACY_OBJECTS::KESCREDCACHEITEM> items_;
  bool loadFailed_ = false;
  unsigned skipped_ = 0;  // entries the scan could not read: never migrated
};

class KesMig_BatchScripts : public KesLegMigObject {
 public:
  explicit KesMig_BatchScripts(const MigrationContext& context) : context_(context) {}
  QString GetName() override { return QStringLiteral("Kestrava Batch & Scripts"); }
  bool Scan(unsigned* count) override;
  bool Migrate() override;
  // 0 and the record, ERROR_INVALID_DATA for a template without name or script path, or the reader's code.
  static DWORD ReadLegacyBatchTemplate(const QString& file, LEGACY_OBJECTS::RUN_BATCH& out);
  static constexpr const char16_t* kPassPhrase = u"7B2D9C40A8F6E5D";

 private:
  void Load();
  const MigrationContext& context_;
  std::vector<LEGACY_OBJECTS::RUN_BATCH> records_;
  int unreadable_ = 0;
};

class KesMig_CustomControls : public KesLegMigObject {
 public:
  explicit KesMig_CustomControls(const MigrationContext& context) : context_(context) {}
  QString GetName() override { return QStringLiteral("Custom Controls"); }
  bool Scan(unsigned* count) override;
  bool Migrate() override;

 private:
  void Load();
  const MigrationContext& context_;
  std::vector<LEGACY_OBJECTS::CUSTOMCONTROLS> records_;
  int malformed_ = 0;  // lines, and files that could not be read
};

class KesMig_SMTPDefaultSettings : public KesLegMigObject {
 public:
  explicit KesMig_SMTPDefaultSettings(const MigrationContext& context) : context_(context) {}
  QString GetName() override { return QStringLiteral("SMTP Settings > Default Settings"); }
  bool Scan(unsigned* count) override;
  bool Migrate() override;
  static constexpr const char16_t* kPassPhrase = u"marigold.sealed.SoftW1ndy42.bas1cal.KE77L0CK";

 private:
  const MigrationContext& context_;
};

}  // namespace KES_MIGRATOR
