#include "tester/settingsviewmodel.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/registry/registry.h"

namespace kes::tester {
namespace {

class FakeCentral : public CentralView {
 public:
  bool active = false;
  bool featureOn = true;
  KESCENTRAL_SERVERINFO used;
  std::vector<KESCENTRAL_SERVERINFO> detected;
  DWORD status = 0;
  std::vector<UNIVERSAL_SETTING> rows;
  std::map<KES_SETTING_UID, SETTING_VALUE_TYPE> sources;
  SETTING_VALUE_TYPE defaultSource = SOURCE_DEFAULT;
  std::map<KES_SETTING_UID, QString> values;  // else "v<id>"

  FakeCentral() {
    const auto catalogue = UniversalSettingsCatalogue();
    rows.assign(catalogue.begin(), catalogue.end());
  }
  bool IsCentralServerActive() override { return active; }
  KESCENTRAL_SERVERINFO GetUsedCentralServer() override { return used; }
  KESCENTRAL_SERVERINFO GetDetectedPrimaryServer() override { return detected.empty() ? used : detected[0]; }
  std::vector<KESCENTRAL_SERVERINFO> GetDetectedCentralServers() override { return detected; }
  QString GetUsedSRVDnsNames() override { return QStringLiteral("_kestrava._tcp.kestrava.test\n"); }
  DWORD GetLastConnectionStatus() override { return status; }
  DWORD GetUniSettingsVersionId() override { return 7; }
  DWORD GetClientRefreshInterval() override { return 600; }
  bool IsFeatureOn_SettingsDist() override { return featureOn; }
  std::vector<UNIVERSAL_SETTING> GetAllSettingsInfo() override { return rows; }
  QString GetCentralDatabase() override { return QStringLiteral("/root/KestravaV8_DB.db3"); }
  QString GetSettingString(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) override {
    auto found = sources.find(id);
    *source = found == sources.end() ? defaultSource : found->second;
    const auto value = values.find(id);
    return value == values.end() ? QStringLiteral("v%1").arg(id) : value->second;
  }
};

const GridItem* FindItem(const SettingsViewModel& model, KES_SETTING_UID id, QString* category = nullptr) {
  for (const auto& c : model.Categories()) {
    for (const auto& item : c.items) {
      if (item.id == id) {
        if (category) *category = c.name;
        return &item;
      }
    }
  }
  return nullptr;
}

TEST(SettingsViewModelTest, ListsEveryRowByCategoryWithIconAndAccessOfItsSource) {
  FakeCentral central;
  central.sources = {{10, SOURCE_SPECIFIED}, {11, SOURCE_GPO}, {12, SOURCE_DEFAULT}, {13, SOURCE_LOCKED}, {200, SOURCE_GPO}};
  SettingsViewModel model;
  model.Build(central);
  EXPECT_EQ(model.ItemCount(), kUniversalSettingsCount);

  struct Case { KES_SETTING_UID id; int icon; bool readOnly; const char* opening; };
  for (const Case& c : {Case{10, 2, true, "This is a secure setting provided by a Kestrava Central Server\n"},
                        Case{11, 1, false, "Read / Write settings provided by a group policy object or locally.\n"},
                        Case{12, 0, false, "Read / Write Default Value\n"},
                        Case{13, 3, true, "This is a locked setting because the Kestrava Central Server in unavailable\n"}}) {
    const GridItem* item = FindItem(model, c.id);
    ASSERT_NE(item, nullptr) << c.id;
    EXPECT_EQ(item->icon, c.icon) << c.id;
    EXPECT_EQ(item->readOnly, c.readOnly) << c.id;
    EXPECT_TRUE(item->description.startsWith(QString::fromUtf8(c.opening))) << c.id;
    EXPECT_EQ(item->value, QStringLiteral("v%1").arg(c.id));
  }
  const GridItem* internal = FindItem(model, 200);
  ASSERT_NE(internal, nullptr);
  EXPECT_TRUE(internal->readOnly);
  EXPECT_EQ(internal->description, QStringLiteral("<internal use>"));
}

TEST(SettingsViewModelTest, AnEmptyCategoryPathGoesUnderNoCategoryAndCategoriesKeepFirstUseOrder) {
  FakeCentral central;
  UNIVERSAL_SETTING loose = central.rows[0];
  loose.id = 9999;
  loose.category = u"";
  central.rows.push_back(loose);
  SettingsViewModel model;
  model.Build(central);
  QString category;
  ASSERT_NE(FindItem(model, 9999, &category), nullptr);
  EXPECT_EQ(category, QString::fromLatin1(kNoCategory));
  EXPECT_EQ(model.Categories().front().name, QString::fromUtf16(central.rows[0].category));
  std::size_t named = 0;
  for (const auto& c : model.Categories()) named += c.name == QString::fromUtf16(central.rows[0].category);
  EXPECT_EQ(named, 1u);
}

TEST(SettingsViewModelTest, PanelTextsFollowTheLibrarysState) {
  struct Case {
    const char* what;
    bool active;
    KESCENTRAL_SERVERINFO used;
    bool featureOn;
    const char* statusLine;
    const char* source;
    bool blue;
  };
  const Case cases[] = {
      {"no server", false, {}, true, "Settings Source: Group Policy or Default", "", false},
      {"not contacted", true, {}, true, "Settings Source: A central server is registered but couldn't be contacted.",
       "Failed to connect to registered server", false},
      {"host", true, {u"srv01.kestrava.test", 21160, u""}, true, "Settings Source: Central Server srv01.kestrava.test",
       "srv01.kestrava.test [21160]", false},
      {"site", true, {u"srv01", 21161, u"Berlin"}, true, "Settings Source: Central Server srv01 - site: Berlin",
       "srv01 - Berlin [21161]", true},
      {"feature off", true, {u"srv01", 21160, u""}, false, "Settings Source: Central Server srv01",
       "srv01 [21160]\n[* SETTINGS DISTRIBUTION FEATURE IS OFF *]", false},
  };
  for (const Case& c : cases) {
    FakeCentral central;
    central.active = c.active;
    central.used = c.used;
    central.featureOn = c.featureOn;
    if (c.active) central.detected = {{u"srv00", 21160, u""}, {u"srv01", 21161, u"Berlin"}};
    SettingsViewModel model;
    model.Build(central);
    const InfoPanel& panel = model.Panel();
    EXPECT_EQ(panel.statusLine, QString::fromUtf8(c.statusLine)) << c.what;
    EXPECT_EQ(panel.sourceValue, QString::fromUtf8(c.source)) << c.what;
    EXPECT_EQ(panel.statusBlue, c.blue) << c.what;
    EXPECT_EQ(panel.version, QStringLiteral("7"));
    EXPECT_EQ(panel.refresh, QStringLiteral("600"));
    EXPECT_EQ(panel.srvNames, QStringLiteral("_kestrava._tcp.kestrava.test\n"));
    if (c.active) {
      EXPECT_EQ(panel.serversFound, QStringLiteral("srv00 [21160]\nsrv01 - Berlin [21161]\n")) << c.what;
      EXPECT_NE(panel.lastStatus, QStringLiteral("N/A")) << c.what;
    } else {
      EXPECT_EQ(panel.serversFound, QStringLiteral("<* no server found *>"));
      EXPECT_EQ(panel.lastStatus, QStringLiteral("N/A"));
    }
  }
}

TEST(SettingsViewModelTest, StatusTextLosesOnlyItsLineBreakAndFullStop) {
  const QString refused = StatusText(1229);
  EXPECT_FALSE(refused.isEmpty());
  EXPECT_FALSE(refused.endsWith(u'.'));
  EXPECT_FALSE(refused.endsWith(u'\n'));
  EXPECT_GT(refused.size(), 10);
  EXPECT_FALSE(StatusText(0).endsWith(u'.'));
}

TEST(SettingsViewModelTest, AnEmptyPortBecomesTheDefault) {
  EXPECT_EQ(NormalizePortText(QString()), QStringLiteral("21160"));
  EXPECT_EQ(NormalizePortText(QStringLiteral("  ")), QStringLiteral("21160"));
  EXPECT_EQ(NormalizePortText(QStringLiteral("9000")), QStringLiteral("9000"));
}

TEST(SettingsViewModelTest, ReportWithoutServerHoldsOnlyTheSrvRowAndTheDefaultSource) {
  FakeCentral central;
  const auto head = SettingsViewModel::ReportHead(central);
  ASSERT_EQ(head.size(), 6u);
  EXPECT_EQ(head[0].category, QStringLiteral("Server Information"));
  EXPECT_EQ(head[1].label, QStringLiteral("SRV Resolution Info:"));
  EXPECT_TRUE(head[2].separator);
  EXPECT_EQ(head[3].label, QStringLiteral("Settings Source"));
  EXPECT_EQ(head[3].value, QStringLiteral("Group Policy or Default"));
  EXPECT_TRUE(head[4].separator);
  EXPECT_EQ(head[5].label, QStringLiteral("Central Database:"));
  EXPECT_EQ(head[5].value, QStringLiteral("/root/KestravaV8_DB.db3"));
}

TEST(SettingsViewModelTest, ReportTableHasAHeaderAndOneRowPerSettingWithItsSourceLabel) {
  FakeCentral central;
  central.active = true;
  central.used = {u"srv01", 21160, u""};
  central.detected = {central.used};
  central.sources = {{10, SOURCE_SPECIFIED}, {11, SOURCE_GPO}, {13, SOURCE_LOCKED}};
  const auto table = SettingsViewModel::ReportTable(central);
  ASSERT_EQ(table.size(), kUniversalSettingsCount + 1);
  EXPECT_EQ(table[0], (QStringList{"Category", "Setting", "Type", "Value"}));
  std::map<QString, int> labels;
  for (std::size_t i = 1; i < table.size(); ++i) labels[table[i][2]]++;
  EXPECT_EQ(labels["Secured Settings KCS"], 1);
  EXPECT_EQ(labels["Group Policy Setting"], 1);
  EXPECT_EQ(labels["Locked Setting"], 1);
  EXPECT_EQ(labels["Local setting or default"], static_cast<int>(kUniversalSettingsCount) - 3);

  const auto head = SettingsViewModel::ReportHead(central);
  std::map<QString, QString> rows;
  for (const auto& line : head) rows[line.label] = line.value;
  EXPECT_EQ(rows["Settings Source:"], QStringLiteral("srv01 [21160]"));
  EXPECT_EQ(rows["Version ID:"], QStringLiteral("7"));
  EXPECT_EQ(rows["Client Refresh Interval:"], QStringLiteral("600"));
  EXPECT_EQ(rows["Central Server(s) found"], QStringLiteral("srv01 [21160]\n"));
  EXPECT_EQ(rows["Central Database:"], QStringLiteral("/root/KestravaV8_DB.db3"));
  // The labels as the report has always spelled them, with and without their colons.
  QStringList spelled;
  for (const auto& line : head)
    if (!line.label.isEmpty()) spelled << line.label;
  EXPECT_EQ(spelled, (QStringList{"SRV Resolution Info:", "Settings Source:", "Last Update Status", "Client Refresh Interval:",
                                 "Version ID:", "Central Server(s) found", "Central Database:"}));

  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("report.txt"));
  QString written;
  ASSERT_EQ(SettingsViewModel::WriteReport(central, path, &written), 0u);
  EXPECT_EQ(written, path);
  QFile file(written);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(file.readAll());
  EXPECT_TRUE(text.contains(QStringLiteral("Kestrava Universal Settings")));
  EXPECT_TRUE(text.contains(QStringLiteral("Secured Settings KCS")));
}

// A report for another file system than the temporary folder's is written beside its target and put in
// its place whole: a copy into the target itself leaves the old report cut short when the disk refuses
// the rest. A second name of the old file keeps the old report; nothing is left beside the target.
TEST(SettingsViewModelTest, AReportOnAnotherFileSystemReplacesItsTargetWhole) {
  FakeCentral central;
  QString own;
  ASSERT_EQ(SettingsViewModel::WriteReport(central, QString(), &own), 0u);
  struct stat ownStat {};
  ASSERT_EQ(::stat(own.toLocal8Bit().constData(), &ownStat), 0);
  QFile::remove(own);
  QTemporaryDir dir(QStringLiteral("/dev/shm/kes-report-XXXXXX"));
  struct stat dirStat {};
  if (!dir.isValid() || ::stat(dir.path().toLocal8Bit().constData(), &dirStat) != 0 || dirStat.st_dev == ownStat.st_dev)
    GTEST_SKIP() << "no second file system beside the temporary folder";
  const QString path = dir.filePath(QStringLiteral("report.txt"));
  const QString kept = dir.filePath(QStringLiteral("kept.txt"));
  {
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("the old report\n");
  }
  ASSERT_EQ(::link(path.toLocal8Bit().constData(), kept.toLocal8Bit().constData()), 0);

  QString written;
  ASSERT_EQ(SettingsViewModel::WriteReport(central, path, &written), 0u);
  EXPECT_EQ(written, path);
  const auto content = [](const QString& name) {
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  };
  EXPECT_TRUE(content(path).contains(QStringLiteral("Kestrava Universal Settings")));
  EXPECT_EQ(content(kept), QStringLiteral("the old report\n"));
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            (QStringList{QStringLiteral("kept.txt"), QStringLiteral("report.txt")}));
}

// The password rows show only whether they are set, in the grid, its dump, the report's table and file.
TEST(SettingsViewModelTest, PasswordRowsShowOnlyWhetherTheyAreSet) {
  FakeCentral central;
  central.values = {{30, QStringLiteral("MailPw#2013")}, {606, QString()}, {714, QStringLiteral("ProxyPw#2013")}};
  central.sources = {{30, SOURCE_SPECIFIED}, {606, SOURCE_GPO}, {714, SOURCE_GPO}};
  SettingsViewModel model;
  model.Build(central);
  struct Case {
    KES_SETTING_UID id;
    const char* shown;
  } cases[] = {{30, "(set)"}, {606, "(not set)"}, {714, "(set)"}, {704, "(set)"}, {29, "v29"}};
  for (const Case& c : cases) {
    const GridItem* item = FindItem(model, c.id);
    ASSERT_NE(item, nullptr) << c.id;
    EXPECT_EQ(item->value, QString::fromUtf8(c.shown)) << c.id;
    // A shown mask is never taken back as the value.
    if (IsPasswordSetting(c.id)) {
      EXPECT_TRUE(item->readOnly) << c.id;
    }
  }
  const QString dump = QString::fromUtf8(QJsonDocument(model.ToJson()).toJson());
  QString table;
  for (const QStringList& row : SettingsViewModel::ReportTable(central)) table += row.join(u'|') + u'\n';
  QTemporaryDir dir;
  QString written;
  ASSERT_EQ(SettingsViewModel::WriteReport(central, dir.filePath(QStringLiteral("report.txt")), &written), 0u);
  QFile file(written);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString report = QString::fromUtf8(file.readAll());
  for (const QString& text : {dump, table, report}) {
    EXPECT_FALSE(text.contains(QStringLiteral("MailPw#2013")));
    EXPECT_FALSE(text.contains(QStringLiteral("ProxyPw#2013")));
    EXPECT_FALSE(text.contains(QStringLiteral("v704")));
  }
  EXPECT_TRUE(table.contains(QStringLiteral("SMTP password|Secured Settings KCS|(set)")));
}

TEST(SettingsViewModelTest, TheBeepFlagIsKeptInTheUsersSettingsKey) {
  kes::registry::Key software;
  // A fresh user hive has no "Software" key yet.
  ASSERT_EQ(kes::registry::createKey(kes::registry::Hive::CurrentUser, u"Software", KEY_ALL_ACCESS, software), 0u);
  software.deleteTree(u"Kestrava Settings Tester");
  EXPECT_FALSE(ReadBeepOnUpdate());
  ASSERT_EQ(WriteBeepOnUpdate(true), 0u);
  EXPECT_TRUE(ReadBeepOnUpdate());
  ASSERT_EQ(WriteBeepOnUpdate(false), 0u);
  EXPECT_FALSE(ReadBeepOnUpdate());
  software.deleteTree(u"Kestrava Settings Tester");
}

TEST(SettingsViewModelTest, LogLinesAreNumberedAcrossTheProcessWithCrlf) {
  TraceLog log;
  const QString first = log.Append(QStringLiteral("one\ntwo"));
  const QString second = log.Append(QStringLiteral("three"));
  const unsigned n = first.mid(1, first.indexOf(u'>') - 1).toUInt();
  EXPECT_EQ(first, QStringLiteral(" %1> one\r\ntwo").arg(n));
  EXPECT_EQ(second, QStringLiteral(" %1> three").arg(n + 1));
  EXPECT_EQ(log.Text(), QStringLiteral("\r\n") + first + QStringLiteral("\r\n") + second);
}

}  // namespace
}  // namespace kes::tester
