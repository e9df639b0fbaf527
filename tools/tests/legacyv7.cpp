#include "tools/tests/legacyv7.h"

#include <fstream>
#include <map>
#include <sstream>

#include "core/cryptor.h"
#include "outside/kesbase/objects/credentials.h"
#include "outside/kesbase/uxfiles.h"
#include "outside/kesbase/uxwin32.h"
#include "platform/fs/winpath.h"
#include "platform/registry/registry.h"
#include "platform/tasks/tasks.h"
#include "tools/migrator/legmigobject.h"
#include "tools/migrator/settingsobjects.h"

namespace KES_MIGRATOR::testing {

namespace fs = std::filesystem;

namespace {

const char16_t* W(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of a fixture list without comments and blank lines.
std::vector<QString> ListLines(const fs::path& file) {
  std::vector<QString> lines;
  for (const QString& line : QString::fromStdString(ReadText(file)).split(u'\n')) {
    const QString trimmed = line.trimmed();
    if (!trimmed.isEmpty() && !trimmed.startsWith(u'#')) lines.push_back(trimmed);
  }
  return lines;
}

// Encrypts the fixture's plain file into the Windows path through a plain copy beside it.
std::string Encrypt(const fs::path& plain, const QString& target, CCryptorHandle& cipher) {
  const QString copy = target + QStringLiteral(".plain");
  const fs::path local = Local(copy);
  fs::create_directories(local.parent_path());
  fs::copy_file(plain, local, fs::copy_options::overwrite_existing);
  const retcode rc = cipher.EncryptFileTo(W(copy), W(target), FileFormat::kLegacyBlocks);
  fs::remove(local);
  return rc.IsSuccess() ? std::string() : "cannot encrypt " + plain.string();
}

}  // namespace

fs::path LegacyV7Fixture() { return KES_LEGACY_V7_FIXTURE; }

fs::path Local(const QString& windowsPath) { return kes::fs::fromWindowsPath(windowsPath.toStdU16String()).path; }

std::string LayLegacyV7(IKesCentral& central) {
  const fs::path fixture = LegacyV7Fixture();
  const QString dataDir = central.KesAppData_GetDataDir(QString(), nullptr);
  if (dataDir.isEmpty()) return "no data folder";
  std::error_code ec;
  fs::copy(fixture / "data", Local(dataDir), fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) return "cannot copy the data files: " + ec.message();

  QString credentialsFolder, credentialsName, passPhrase;
  KesCredentials::CKesAlternateCredentials::GetLocalizedNames(&credentialsFolder, &credentialsName, &passPhrase);
  CCryptorHandle legacyCipher(W(passPhrase), CRYPT_KEY_MD5);
  std::string failed = Encrypt(fixture / "protected" / "KesCredentials.xml",
                               credentialsFolder + QStringLiteral("\\KesCredentials.dat"), legacyCipher);
  if (!failed.empty()) return failed;

  CCryptorHandle batchCipher;
  batchCipher.Initialize(CRYPT_KEY_MD5, CRYPT_ALG_AES, MakeCryptorKey(KesMig_BatchScripts::kPassPhrase));
  for (const fs::directory_entry& entry : fs::directory_iterator(fixture / "protected" / "RunBatchTemplates")) {
    const QString target = dataDir + QStringLiteral("\\RunBatchTemplates\\") +
                           QString::fromStdString(entry.path().stem().string()) + QStringLiteral(".kbt");
    failed = Encrypt(entry.path(), target, batchCipher);
    if (!failed.empty()) return failed;
  }

  kes::registry::Registry registry;
  if (kes::registry::Registry::open(registry) || registry.importRegFile(fixture / "legacy.reg"))
    return "cannot import legacy.reg";
  kes::registry::Key smtp;
  if (kes::registry::createKey(kes::registry::Hive::CurrentUser, LegacyKeyPath(QStringLiteral("kessaiWiz")),
                               KEY_ALL_ACCESS, smtp))
    return "cannot open the v7 kessaiWiz key";
  // The previous generation enciphered the narrow text with its terminator, written as spaced hex pairs.
  const std::string narrow = QString::fromStdString(ReadText(fixture / "protected" / "smtp-password.txt")).trimmed().toStdString();
  CoreObjects::OMemObject bytes;
  bytes.SetData(narrow.c_str(), narrow.size() + 1);
  CCryptorHandle smtpCipher(KesMig_SMTPDefaultSettings::kPassPhrase, CRYPT_KEY_PASSPHRASE);
  if (!smtpCipher.Encrypt(bytes).IsSuccess()) return "cannot encipher the SMTP password";
  QStringList pairs;
  for (std::uint64_t i = 0; i < bytes.GetSize(); ++i)
    pairs << QStringLiteral("%1").arg(bytes.Bytes()[i], 2, 16, QLatin1Char('0')).toUpper();
  if (smtp.setString(u"smtpSetUPWD", pairs.join(u' ').toStdU16String()) != ERROR_SUCCESS)
    return "cannot set the SMTP password";

  std::map<QString, QStringList> lists;
  std::vector<QString> order;
  for (const QString& line : ListLines(fixture / "rootobjects.txt")) {
    const qsizetype bar = line.indexOf(u'|');
    const QString key = line.left(bar);
    if (!lists.count(key)) order.push_back(key);
    lists[key] << line.mid(bar + 1);
  }
  for (const QString& key : order) {
    kes::registry::Key legacy;
    if (kes::registry::createKey(kes::registry::Hive::CurrentUser, LegacyKeyPath(key), KEY_ALL_ACCESS, legacy) ||
        Uxwin32::KesRegSetValue(legacy, QStringLiteral("RootObjects"), lists[key]))
      return "cannot write the v7 list " + key.toStdString();
  }

  kes::tasks::TaskScheduler scheduler;
  if (kes::tasks::TaskScheduler::open(u"", scheduler)) return "no task scheduler";
  for (const QString& line : ListLines(fixture / "tasks.txt")) {
    const qsizetype bar = line.indexOf(u'|');
    kes::tasks::Task task;
    if (FAILED(scheduler.create(line.left(bar).toStdU16String(), task))) return "cannot create a task";
    task.application = (Uxfiles::GetCurrentProcessDirectory(1) + QStringLiteral("kesconsole")).toStdU16String();
    task.parameters = (dataDir + QStringLiteral("\\Scope Actions v7\\") + line.mid(bar + 1) +
                       QStringLiteral(" -opt:scheduled"))
                          .toStdU16String();
    task.comment = u"Kestrava v7 scope action";
    TASK_TRIGGER trigger = kes::tasks::makeTrigger(TASK_TIME_TRIGGER_DAILY);
    trigger.wBeginYear = 2009;
    trigger.wBeginMonth = 3;
    trigger.wBeginDay = 1;
    trigger.wStartHour = 2;
    trigger.Type.Daily.DaysInterval = 1;
    task.triggers.push_back(trigger);
    if (FAILED(scheduler.save(task, u"", u""))) return "cannot save a task";
  }
  return {};
}

}  // namespace KES_MIGRATOR::testing
