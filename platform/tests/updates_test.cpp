#include <gtest/gtest.h>

#include <thread>

#include "platform/machine/clock.h"
#include "platform/services/services.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"
#include "platform/updates/updates.h"

using namespace kes::updates;
using kes::text::toUtf16;

namespace {

constexpr ULONGLONG kUpdatesNow = 130020228000000000ULL;  // 2013-01-07 09:00 UTC, after PC01's boot at 07:30
const std::u16string kSecurity = u"0a4c5b1e-1111-4e2f-9d51-000000000001";
const std::u16string kDownloaded = u"0a4c5b1e-1111-4e2f-9d51-000000000002";
const std::u16string kToolFails = u"0a4c5b1e-1111-4e2f-9d51-000000000003";
const std::u16string kDriver = u"0a4c5b1e-1111-4e2f-9d51-000000000004";
const std::u16string kInstalled = u"0a4c5b1e-1111-4e2f-9d51-000000000005";
const std::u16string kDownloadFails = u"0a4c5b1e-1111-4e2f-9d51-000000000006";

class UpdatesTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    kes::machine::setClock(std::make_shared<kes::machine::ManualClock>(kUpdatesNow));
    ASSERT_EQ(WindowsUpdate::open(u"PC01", pc01_), ERROR_SUCCESS);
  }
  void TearDown() override {
    kes::machine::setClock(nullptr);
    NetworkRootTest::TearDown();
  }
  std::vector<std::u16string> found(std::u16string_view criteria) {
    OperationResult result;
    std::vector<Update> updates;
    EXPECT_EQ(pc01_.search(criteria, result, updates), S_OK);
    EXPECT_EQ(result.resultCode, orcSucceeded);
    std::vector<std::u16string> ids;
    for (const auto& u : updates) ids.push_back(u.updateId.substr(u.updateId.size() - 1));
    return ids;
  }
  WindowsUpdate pc01_;
};

}  // namespace

TEST(UpdateCriteriaTest, EachFormOfTheSubset) {
  const UpdateFacts software{u"ABC-1", 7, 1, false, false};
  const UpdateFacts hiddenDriver{u"abc-2", 1, 2, true, true};
  struct Case {
    const char16_t* criteria;
    HRESULT hr;
    bool software, hiddenDriver;
  } const cases[] = {
      {u"", S_OK, true, true},
      {u"IsInstalled=0", S_OK, true, false},
      {u"( IsInstalled = 0 and IsHidden = 0 )", S_OK, true, false},
      {u"isinstalled=1 AND ishidden=1", S_OK, false, true},
      {u"UpdateID='abc-1'", S_OK, true, false},
      {u"UpdateID='ABC-1' and RevisionNumber=7", S_OK, true, false},
      {u"UpdateID='ABC-1' and RevisionNumber=8", S_OK, false, false},
      {u"(UpdateID='abc-1' and RevisionNumber=7) or (UpdateID='abc-2')", S_OK, true, true},
      {u"Type='Driver'", S_OK, false, true},
      {u"Type='software' or IsHidden=1", S_OK, true, true},
      {u"((((IsHidden=0))))", S_OK, true, false},
      {u"IsInstalled=2", kInvalidCriteria, false, false},
      {u"IsInstalled=", kInvalidCriteria, false, false},
      {u"IsInstalled=0 and", kInvalidCriteria, false, false},
      {u"(IsInstalled=0", kInvalidCriteria, false, false},
      {u"IsInstalled=0)", kInvalidCriteria, false, false},
      {u"UpdateID='abc", kInvalidCriteria, false, false},
      {u"UpdateID=''", kInvalidCriteria, false, false},
      {u"Type='Printer'", kInvalidCriteria, false, false},
      {u"IsAssigned=1", kInvalidCriteria, false, false},
      {u"IsInstalled<>0", kInvalidCriteria, false, false},
      {u"RevisionNumber=99999999999", kInvalidCriteria, false, false},
      {u"IsInstalled=0 xor IsHidden=0", kInvalidCriteria, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kes::text::toUtf8(c.criteria));
    Criteria criteria;
    ASSERT_EQ(Criteria::parse(c.criteria, criteria), c.hr);
    if (c.hr != S_OK) continue;
    EXPECT_EQ(criteria.matches(software), c.software);
    EXPECT_EQ(criteria.matches(hiddenDriver), c.hiddenDriver);
  }
  Criteria deep;
  EXPECT_EQ(Criteria::parse(std::u16string(1000, u'(') + u"IsHidden=0" + std::u16string(1000, u')'), deep), kInvalidCriteria);
}

TEST_F(UpdatesTest, SearchFindsTheMatchingUpdatesOrFailsThroughAFault) {
  EXPECT_EQ(found(u"IsInstalled=0 and IsHidden=0"), (std::vector<std::u16string>{u"1", u"2", u"3", u"6"}));
  EXPECT_EQ(found(u"Type='Driver'"), (std::vector<std::u16string>{u"4"}));
  EXPECT_EQ(found(u"IsInstalled=1"), (std::vector<std::u16string>{u"5"}));

  OperationResult result;
  std::vector<Update> updates;
  EXPECT_EQ(pc01_.search(u"IsInstalled=maybe", result, updates), kInvalidCriteria);
  ASSERT_EQ(pc01_.search(u"UpdateID='" + kSecurity + u"'", result, updates), S_OK);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].revision, 201);
  EXPECT_EQ(updates[0].severity, u"Critical");
  EXPECT_EQ(updates[0].classification, u"Security Updates");
  EXPECT_EQ(updates[0].rebootBehavior, 1);
  EXPECT_EQ(updates[0].maxDownloadSize, 1048576);

  ASSERT_EQ(pc01_.machine().faults().add({u"updates", u"Search", u"", 0x8024402Cu, 1, 0}), ERROR_SUCCESS);
  ASSERT_EQ(pc01_.search(u"IsInstalled=0", result, updates), S_OK);
  EXPECT_EQ(result.resultCode, orcFailed);
  EXPECT_EQ(result.hresult, static_cast<HRESULT>(0x8024402Cu));
  EXPECT_TRUE(updates.empty());
}

TEST_F(UpdatesTest, DownloadAndInstallGiveScriptedResultsAndKeepHistory) {
  struct Case {
    const char* name;
    bool install;
    std::vector<UpdateKey> ids;
    HRESULT hr;
    LONG resultCode;
    HRESULT hresult;
  } const cases[] = {
      {"download one", false, {{kSecurity, 201}}, S_OK, orcSucceeded, S_OK},
      {"download, one fails", false, {{kSecurity, 0}, {kDownloadFails, 0}}, S_OK, orcSucceededWithErrors,
       static_cast<HRESULT>(0x80246008u)},
      {"download fails", false, {{kDownloadFails, 100}}, S_OK, orcFailed, static_cast<HRESULT>(0x80246008u)},
      {"wrong revision", false, {{kSecurity, 200}}, kNoUpdate, 0, S_OK},
      {"install two", true, {{kSecurity, 201}, {kDownloaded, 0}}, S_OK, orcSucceeded, S_OK},
      {"install, tool fails", true, {{kToolFails, 0}, {kInstalled, 0}}, S_OK, orcSucceededWithErrors,
       static_cast<HRESULT>(0x80240022u)},
      {"install fails to download", true, {{kDownloadFails, 0}}, S_OK, orcFailed, static_cast<HRESULT>(0x80246008u)},
      {"none", true, {}, E_INVALIDARG, 0, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OperationResult result;
    EXPECT_EQ(c.install ? pc01_.install(c.ids, result) : pc01_.download(c.ids, result), c.hr);
    EXPECT_EQ(result.resultCode, c.resultCode);
    EXPECT_EQ(result.hresult, c.hresult);
  }
  EXPECT_EQ(found(u"IsInstalled=1"), (std::vector<std::u16string>{u"1", u"2", u"5"}));

  // Newest first: the seeded two, then one entry per update an install tried (the installed one not again).
  std::vector<HistoryEntry> history;
  ASSERT_EQ(pc01_.history(0, 200, history), S_OK);
  ASSERT_EQ(history.size(), 6u);
  EXPECT_EQ(history[0].updateId, kDownloadFails);
  EXPECT_EQ(history[0].resultCode, orcFailed);
  EXPECT_EQ(history[1].updateId, kToolFails);
  EXPECT_EQ(history[1].hresult, static_cast<HRESULT>(0x80240022u));
  EXPECT_EQ(history[2].updateId, kDownloaded);
  EXPECT_EQ(history[3].updateId, kSecurity);
  EXPECT_EQ(history[3].resultCode, orcSucceeded);
  EXPECT_EQ(history[3].date, kUpdatesNow);
  EXPECT_EQ(history[3].clientApplicationId, u"Kestrava");
  EXPECT_EQ(history[5].updateId, kInstalled);
  ASSERT_EQ(pc01_.history(1, 2, history), S_OK);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].updateId, kToolFails);
  ASSERT_EQ(pc01_.history(6, 10, history), S_OK);
  EXPECT_TRUE(history.empty());

  AutomaticUpdates settings;
  ASSERT_EQ(pc01_.settings(settings), S_OK);
  EXPECT_EQ(settings.lastInstallationSuccess, kUpdatesNow);
  bool reboot = false;
  ASSERT_EQ(pc01_.rebootRequired(reboot), S_OK);
  EXPECT_TRUE(reboot);
}

TEST_F(UpdatesTest, OverlappingInstallsInstallEachUpdateOnce) {
  ASSERT_EQ(found(u"IsInstalled=0 and IsHidden=0 and Type='Software'").size(), 4u);
  std::vector<std::thread> runs;
  for (int i = 0; i < 4; ++i)
    runs.emplace_back([this] {
      OperationResult result;
      EXPECT_EQ(pc01_.install({{kSecurity, 0}, {kDownloaded, 0}}, result), S_OK);
      EXPECT_EQ(result.resultCode, orcSucceeded);
    });
  for (auto& t : runs) t.join();
  std::vector<HistoryEntry> history;
  ASSERT_EQ(pc01_.history(0, 200, history), S_OK);
  EXPECT_EQ(history.size(), 4u);  // two seeded, one per update
}

TEST_F(UpdatesTest, SettingsRulesAndADisabledService) {
  bool reboot = true;
  ASSERT_EQ(pc01_.rebootRequired(reboot), S_OK);
  EXPECT_FALSE(reboot);  // the seeded install came before the last boot

  AutomaticUpdates settings;
  ASSERT_EQ(pc01_.settings(settings), S_OK);
  EXPECT_EQ(settings.notificationLevel, 3);
  EXPECT_EQ(settings.installTime, 3);
  EXPECT_NE(settings.lastSearchSuccess, 0u);
  ASSERT_EQ(pc01_.saveSettings(4, 7, 23), S_OK);
  ASSERT_EQ(pc01_.settings(settings), S_OK);
  EXPECT_EQ(settings.notificationLevel, 4);
  EXPECT_EQ(settings.installDay, 7);
  EXPECT_EQ(settings.installTime, 23);
  for (auto [level, day, hour] : {std::tuple{5, 0, 3}, {-1, 0, 3}, {4, 8, 3}, {4, 0, 24}})
    EXPECT_EQ(pc01_.saveSettings(level, day, hour), E_INVALIDARG);

  // SRV01's settings come from policy.
  WindowsUpdate srv01;
  ASSERT_EQ(WindowsUpdate::open(u"SRV01", srv01), ERROR_SUCCESS);
  ASSERT_EQ(srv01.settings(settings), S_OK);
  EXPECT_TRUE(settings.readOnly);
  EXPECT_TRUE(settings.required);
  EXPECT_EQ(srv01.saveSettings(4, 0, 3), E_ACCESSDENIED);
  ASSERT_EQ(srv01.settings(settings), S_OK);
  EXPECT_EQ(settings.notificationLevel, 2);

  using namespace kes::services;
  ServiceManager scm;
  Service service;
  ASSERT_EQ(ServiceManager::open(u"PC01", SC_MANAGER_ALL_ACCESS, scm), ERROR_SUCCESS);
  ASSERT_EQ(scm.openService(u"wuauserv", SERVICE_ALL_ACCESS, service), ERROR_SUCCESS);
  ServiceChange change;
  change.startType = SERVICE_DISABLED;
  ASSERT_EQ(service.change(change), ERROR_SUCCESS);
  OperationResult result;
  std::vector<Update> updates;
  std::vector<HistoryEntry> history;
  EXPECT_EQ(pc01_.search(u"", result, updates), kUpdateServiceDisabled);
  EXPECT_EQ(pc01_.download({{kSecurity, 0}}, result), kUpdateServiceDisabled);
  EXPECT_EQ(pc01_.install({{kSecurity, 0}}, result), kUpdateServiceDisabled);
  EXPECT_EQ(pc01_.history(0, 10, history), kUpdateServiceDisabled);
  EXPECT_EQ(pc01_.settings(settings), kUpdateServiceDisabled);
  EXPECT_EQ(pc01_.saveSettings(4, 0, 3), kUpdateServiceDisabled);
  EXPECT_EQ(pc01_.rebootRequired(reboot), kUpdateServiceDisabled);
}
