// The migrator's objects: one per kind of the previous generation's objects (Kestrava v7), each able to
// count what it finds and to migrate it into the current generation (Kestrava v8), and what they share:
// the data folders of the central client, the v7 and v8 registry keys of the session user, the session
// account, the configuration service, the failure messages and the question about schedules. Objects run
// on the migrator's thread, one at a time.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "core/retcode.h"
#include "outside/kescentral/kescentral.h"
#include "platform/registry/registry.h"
#include "services/accounts/accountobjects.h"

namespace KES_MIGRATOR {

class KesLegMigObject {
 public:
  virtual ~KesLegMigObject() = default;
  // The display name, also the key of the done mark.
  virtual QString GetName() = 0;
  // Counts the legacy objects that can be migrated; true when there are any.
  virtual bool Scan(unsigned* count) = 0;
  // Migrates them all; false when one or more failed.
  virtual bool Migrate() = 0;
};

// The answer to "The '%s' Scope Action is Scheduled.": 10 remove the v7 schedule and move it, 11 leave
// it; checked: the footer checkmark "Do not prompt me anymore...".
struct ScheduleAnswer {
  int button = 10;
  bool checked = false;
};
using ScheduleQuestion = std::function<ScheduleAnswer(const QString& scopeActionName)>;

// What the objects of one migrator share.
struct MigrationContext {
  std::shared_ptr<IKesCentral> central;  // the data folders
  ScheduleQuestion askSchedule;          // none: remove, without remembering
};

// The data folder (and its shared twin) followed by "\<sub>" when sub is not empty; empty text when
// the client has none.
QString DataDir(const MigrationContext& context, const QString& sub);
QString SharedDataDir(const MigrationContext& context, const QString& sub);
bool HasSharedLocation(const MigrationContext& context);

// "Software\Halbrook Systems\Kestrava v7\<sub>" and "...\Kestrava v8\<sub>" in the session user's hive.
std::u16string LegacyKeyPath(const QString& sub);
std::u16string CurrentKeyPath(const QString& sub);
DWORD OpenLegacyKey(const QString& sub, kes::registry::Key& out);
// Created with KEY_READ, KEY_CREATE_SUB_KEY and KEY_SET_VALUE.
DWORD CreateCurrentKey(const QString& sub, kes::registry::Key& out);

// The files of a folder matching the pattern, sorted; a missing folder or no match is an empty success.
DWORD ListFiles(const QString& folder, const QString& pattern, QStringList& files);

// A folder whose files could not be listed, said as a failure: what it holds is not migrated.
void ListingFailure(const QString& folder, DWORD error);
// ListFiles, with a listing error said as a failure.
DWORD ListLegacyFiles(const QString& folder, const QString& pattern, QStringList& files);

// What an object that reads its folders both in its scan and in its migration has said failed: each
// folder or file is said once over a scan and the migration after it, and anew after the migration.
class SaidOnce {
 public:
  // Whether the folder or file is not yet said; from now on it is.
  bool First(const QString& what) { return said_.insert(what).second; }
  void Reset() { said_.clear(); }

 private:
  std::set<QString> said_;
};

// Calls read with the path and name of each file of the pattern in the data folder's sub-folder, then,
// when that folder listed without error and the client has a shared location, in the shared one. The
// listing error that stopped it, said as a failure; 0 when every folder listed.
DWORD ForEachLegacyFile(const MigrationContext& context, const QString& sub, const QString& pattern,
                        const std::function<void(const QString& path, const QString& name)>& read);

// The session account: the account service's account of the current user.
Services::KCoS::KesActManagement::OKesAccount SessionAccount();
// Creates or updates the private configuration objects of the list for the session account.
retcode AddPrivateObjects(std::int32_t type, const Services::KCoS::KesActManagement::OKesAccount& account,
                          CoreObjects::ODataObjectList list);

// Stores one object as AddPrivateObjects does; on failure the failure text, with "%1" the name and "%2"
// the result's message. Whether it was stored.
bool StorePrivateObject(std::int32_t type, const Services::KCoS::KesActManagement::OKesAccount& account,
                        const CoreObjects::ODataObject& object, const QString& failure, const QString& name);

// The retcode's message, as the failure texts quote it.
QString RetcodeText(const retcode& rc);
// The message of a Win32 code, or of an HRESULT where a reader passed one on as its code.
QString CodeText(DWORD code);
// A failure: a console message of level 48.
void Failure(const QString& text);

// Reads each legacy file of the pattern (ForEachLegacyFile's folders) with `read` into `out`; a file whose
// content is no record (ERROR_INVALID_DATA) is skipped. A file that cannot be read is said as `unreadable`
// ("%1" its name, "%2" why); the count of those and of folders that could not be listed.
template <class Record>
int LoadLegacyRecords(const MigrationContext& context, const QString& sub, const QString& pattern,
                      DWORD (*read)(const QString& file, Record& out), const QString& unreadable,
                      std::vector<Record>& out) {
  out.clear();
  int failed = 0;
  const DWORD listed = ForEachLegacyFile(context, sub, pattern, [&](const QString& path, const QString& name) {
    Record record;
    const DWORD code = read(path, record);
    if (code == ERROR_SUCCESS) {
      out.push_back(record);
    } else if (code != ERROR_INVALID_DATA) {
      ++failed;
      Failure(unreadable.arg(name, CodeText(code)));
    }
  });
  return listed ? failed + 1 : failed;
}

// The done marks: DWORD 1 in "KesMigrator" as "miged_" + the name made a valid XML element name.
QString DoneMarkName(const QString& objectName);
bool IsMigratedOnce(KesLegMigObject& object);
void MarkMigratedOnce(KesLegMigObject& object);

}  // namespace KES_MIGRATOR
