// The migration objects of the previous generation's scope-action material: scope actions with their
// scheduled tasks, the element customisations of the scope-action editor, scope and action templates,
// custom actions and software install packages.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "tools/migrator/legacyformats.h"
#include "tools/migrator/legmigobject.h"

namespace LEGACY_OBJECTS {

struct TEMPLATE_ITEM {
  QString name;
  QString path;
  int type = 0;
};

struct CACTION_ITEM_V7 {
  QString name, description, path;
  int objectType = 0;
  bool shared = false;
};

struct INSTALL_PACKAGE {
  QString name, description, filePath;
  int installType = 0;
  PACKAGE_INFO info;
  int shared = 0, runFromSource = 0, transferParentDir = 0;
  QString localCopyFolder;
};

}  // namespace LEGACY_OBJECTS

namespace KES_MIGRATOR {

class KesMig_ScopeActions : public KesLegMigObject {
 public:
  explicit KesMig_ScopeActions(const MigrationContext& context) : context_(context) {}
  QString GetName() override { return QStringLiteral("Scope Action > Scope Actions Objects"); }
  bool Scan(unsigned* count) override;
  bool Migrate() override;

 private:
  // One file; false when it failed.
  bool MigrateFile(const QString& legacyFolder, const QString& file, const QString& currentFolder);
  // Takes the legacy file's schedule block out; false (with its message) when it cannot.
  bool ClearLegacySchedule(const QString& path, const QString& file);

  const MigrationContext& context_;
  std::optional<bool> remove_;  // the remembered answer of this run
  SaidOnce said_;
};

class KesMig_ScopeActionsConfig : public KesLegMigObject {
 public:
  explicit KesMig_ScopeActionsConfig(const MigrationContext& context) : context_(context) {}
  QString GetName() override { return QStringLiteral("Scope Action > Element Customizations"); }
  bool Scan(unsigned* count) override;
  bool Migrate() override;
  static const QStringList& Keys();

 private:
  const MigrationContext& context_;
};

// Scope templates (types 0 to 2) or action templates (types 3 to 5).
class KesMig_SAO_Tempates : public KesLegMigObject {
 public:
  KesMig_SAO_Tempates(const MigrationContext& context, int firstType) : context_(context), firstType_(firstType) {}
  bool Scan(unsigned* count) override;
  bool Migrate() override;

 private:
  std::vector<LEGACY_OBJECTS::TEMPLATE_ITEM> LoadLegacyTemplates(int type);
  retcode MigrateTemplate(const LEGACY_OBJECTS::TEMPLATE_ITEM& item);

  const MigrationContext& context_;
  int firstType_;
  bool unlisted_ = false;  // a folder of the pass could not be listed
  SaidOnce said_;
};

class KesMig_SAO_Tempates_Scopes : public KesMig_SAO_Tempates {
 public:
  explicit KesMig_SAO_Tempates_Scopes(const MigrationContext& context) : KesMig_SAO_Tempates(context, 0) {}
  QString GetName() override { return QStringLiteral("Scope Action > Scope Templates"); }
};

class KesMig_SAO_Tempates_Actions : public KesMig_SAO_Tempates {
 public:
  explicit KesMig_SAO_Tempates_Actions(const MigrationContext& context) : KesMig_SAO_Tempates(context, 3) {}
  QString GetName() override { return QStringLiteral("Scope Action > Action Templates"); }
};

class KesMig_CustomActions : public KesLegMigObject {
 public:
  explicit KesMig_CustomActions(const MigrationContext& context) : context_(context) {}
  QString GetName() override { return QStringLiteral("Custom Actions Objects"); }
  bool Scan(unsigned* count) override;
  bool Migrate() override;
  // The files that load as a custom action of the type; one that does not load at all is noted among
  // the unreadable ones, a folder that does not list among the unlisted ones.
  std::vector<LEGACY_OBJECTS::CACTION_ITEM_V7> LoadLegacyCustomActions(int objectType);

 private:
  bool MigrateCustomActionsOfType(int objectType);
  // The unlisted folders and unreadable files, each unless said already.
  void SayFailures();
  const MigrationContext& context_;
  // Unreadable files by name, with the reader's code: what a pass could not migrate.
  std::map<QString, DWORD> unreadable_;
  // Folders that could not be listed, with the listing's code.
  std::map<QString, DWORD> unlisted_;
  SaidOnce said_;
};

class KesMig_SoftPackages : public KesLegMigObject {
 public:
  explicit KesMig_SoftPackages(const MigrationContext& context) : context_(context) {}
  QString GetName() override { return QStringLiteral("Kestrava Software Packages"); }
  bool Scan(unsigned* count) override;
  bool Migrate() override;
  // 0 and the package, ERROR_INVALID_DATA for a file without a usable package, or the reader's code.
  static DWORD ReadLegacyInstallPackage(const QString& file, LEGACY_OBJECTS::INSTALL_PACKAGE& out);

 private:
  void Load();
  const MigrationContext& context_;
  std::vector<LEGACY_OBJECTS::INSTALL_PACKAGE> packages_;
  int unreadable_ = 0;
};

}  // namespace KES_MIGRATOR
