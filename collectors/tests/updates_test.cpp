// Windows Update over the fixture network: settings, pending updates and history of PC01 and SRV01
// against golden files, the next-detection text, criteria from update ids, changes checked in the
// store, downloads and installs with their result codes, background runs, and the failures the
// agent traces.
#include <gtest/gtest.h>

#include "collectors/servicecontrol.h"
#include "collectors/tests/collector_test.h"
#include "collectors/updates.h"
#include "platform/accounts/token.h"
#include "platform/machine/faults.h"
#include "platform/registry/registry.h"
#include "platform/text/utf.h"
#include "records/recordprinter.h"

using namespace kes::collectors;
using kes::machine::Machine;
using Services::KCoS::Operator::OMacWUS_Settings;
using Services::KCoS::Operator::OMacWUS_Update;
using Services::KCoS::Operator::PrintRecord;
using Services::KCoS::Operator::PrintRecordList;

namespace {

constexpr char16_t kSecurityUpdate[] = u"0a4c5b1e-1111-4e2f-9d51-000000000001";
constexpr char16_t kRemovalTool[] = u"0a4c5b1e-1111-4e2f-9d51-000000000003";

class UpdatesTest : public kes::testing::CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    pc_ = Open(u"PC01");
  }
  void SetNextDetection(const Machine& computer, std::u16string_view text) {
    kes::registry::Registry registry;
    kes::registry::Key key;
    ASSERT_EQ(computer.registry(registry), 0u);
    ASSERT_EQ(registry.createKey(kes::registry::Hive::LocalMachine,
                                 u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update",
                                 KEY_ALL_ACCESS, key),
              0u);
    ASSERT_EQ(key.setString(u"NextDetectionTime", text), 0u);
  }
  OMacWUS_Update Find(const CWUSManager& manager, std::u16string_view id) {
    CoreObjects::ODataObjectList all;
    EXPECT_EQ(manager.SearchUpdates(all, false), S_OK);
    for (int i = 1; i <= all.GetCount(); ++i)
      if (OMacWUS_Update(all.GetAt(i)).GetID().GetWString() == id) return OMacWUS_Update(all.GetAt(i));
    return {};
  }
  Machine pc_;
};

TEST_F(UpdatesTest, ReadsEachComputersSettingsUpdatesAndHistory) {
  for (const char* host : {"PC01", "SRV01"}) {
    const CWUSManager manager(Open(kes::text::toUtf16(host)));
    OMacWUS_Settings settings;
    CoreObjects::ODataObjectList pending, history;
    EXPECT_EQ(manager.GetSettings(settings), S_OK) << host;
    EXPECT_EQ(manager.SearchUpdates(pending, false), S_OK) << host;
    EXPECT_EQ(manager.GetHistory(history, 0, 200), S_OK) << host;
    kes::testing::ExpectGolden(std::string("updates_") + host + ".txt", "settings\n" + PrintRecord(settings) +
                                                                            "pending\n" + PrintRecordList(pending) +
                                                                            "history\n" + PrintRecordList(history));
  }
  // Neither the hidden driver nor the installed update is pending, and no update comes twice.
  CoreObjects::ODataObjectList pending;
  ASSERT_EQ(CWUSManager(pc_).SearchUpdates(pending, true), S_OK);
  EXPECT_EQ(pending.GetCount(), 4);
}

TEST_F(UpdatesTest, ReadsTheNextDetectionTime) {
  struct Case {
    const char16_t* text;
    HRESULT result;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  } cases[] = {
      {u"2013-01-08 03:12:00", S_OK, 2013, 1, 8, 3, 12, 0},
      {u"2012-02-29 23:59:59", S_OK, 2012, 2, 29, 23, 59, 59},
      {u"2013-01-08T03:12:00", S_FALSE},
      {u"2013-01-08 03:12", S_FALSE},
      {u"2013/01/08 03:12:00", S_FALSE},
      {u"2013-0x-08 03:12:00", S_FALSE},
      {u"", S_FALSE},
      {u"1899-12-31 00:00:00", E_FAIL},
      {u"2013-13-01 00:00:00", E_FAIL},
      {u"2013-02-29 00:00:00", E_FAIL},
      {u"2013-01-08 24:00:00", E_FAIL},
      {u"2013-01-08 03:60:00", E_FAIL},
  };
  for (const Case& c : cases) {
    std::int64_t seconds = 7;
    EXPECT_EQ(ParseNextDetectionTime(c.text, seconds), c.result) << kes::text::toUtf8(c.text);
    if (c.result != S_OK) {
      EXPECT_EQ(seconds, 0);
      continue;
    }
    std::tm local{};
    local.tm_year = c.year - 1900;
    local.tm_mon = c.month - 1;
    local.tm_mday = c.day;
    local.tm_hour = c.hour;
    local.tm_min = c.minute;
    local.tm_sec = c.second;
    local.tm_isdst = -1;
    EXPECT_EQ(seconds, static_cast<std::int64_t>(std::mktime(&local)));
  }

  // Another form leaves the time out and answers the rest; a date out of range ends the reading.
  SetNextDetection(pc_, u"08.01.2013 03:12");
  OMacWUS_Settings settings;
  EXPECT_EQ(CWUSManager(pc_).GetSettings(settings), S_OK);
  EXPECT_EQ(settings.CountProperty("NextDetect"), 0);
  EXPECT_EQ(settings.GetstartMode(), 3);
  SetNextDetection(pc_, u"2013-02-30 03:12:00");
  OMacWUS_Settings cut;
  EXPECT_EQ(CWUSManager(pc_).GetSettings(cut), E_FAIL);
  EXPECT_TRUE(cut.GetSrvON());
  EXPECT_EQ(cut.CountProperty("startMode"), 0);
}

TEST_F(UpdatesTest, BuildsCriteriaFromIds) {
  struct Case {
    std::vector<std::u16string> ids;
    const char16_t* criteria;
  } cases[] = {
      {{u"abc|201"}, u"UpdateID='abc' and RevisionNumber=201"},
      {{u"abc|0"}, u"UpdateID='abc'"},
      {{u"abc"}, u"UpdateID='abc'"},
      {{u"abc|201", u"def"}, u"(UpdateID='abc' and RevisionNumber=201) or (UpdateID='def')"},
      {{u"abc|"}, u"UpdateID='abc'"},
      {{u"abc|2147483647"}, u"UpdateID='abc' and RevisionNumber=2147483647"},
      {{u"abc|0000000007"}, u"UpdateID='abc' and RevisionNumber=7"},
  };
  for (const Case& c : cases) {
    std::u16string criteria;
    EXPECT_EQ(BuildUpdateIdCriteria(c.ids, criteria), S_OK);
    EXPECT_EQ(criteria, c.criteria);
  }
  // Refused, not read as some other revision or as none: the request would act on every revision.
  const std::u16string refused[] = {
      u"x' or IsInstalled=1 or UpdateID='y",
      u"abc|2147483648",
      u"abc|4294967296",
      u"abc|00000000001",
      u"abc|-4294967295",
      u"abc|-1",
      u"abc|+5",
      u"abc| 5",
      u"abc|5x",
      u"abc|abc",
      u"abc|5|6",
      u"abc|\x0665",
  };
  for (const std::u16string& entry : refused) {
    std::u16string criteria = u"old";
    EXPECT_EQ(BuildUpdateIdCriteria({u"def|1", entry}, criteria), E_INVALIDARG) << kes::text::toUtf8(entry);
    EXPECT_TRUE(criteria.empty());
  }
}

TEST_F(UpdatesTest, ChangesSettingsForAdministratorsOnly) {
  const CWUSManager manager(pc_);
  EXPECT_EQ(manager.SetSettings(4, 3, 22), S_OK);
  OMacWUS_Settings settings;
  ASSERT_EQ(manager.GetSettings(settings), S_OK);
  EXPECT_EQ(settings.GetstartMode(), 4);
  EXPECT_EQ(settings.GetInstallDay(), 3);
  EXPECT_EQ(settings.GetInstallTime(), 22);

  kes::accounts::TokenPtr pat;
  ASSERT_EQ(kes::accounts::logonUser(pc_, u"pat", u".", u"Pat#2012", LOGON32_LOGON_INTERACTIVE, pat,
                                     kes::accounts::LogonOrigin::Local),
            0u);
  std::int32_t code = 9;
  {
    kes::accounts::ScopedImpersonation asPat(pat);
    EXPECT_EQ(manager.SetSettings(2, 0, 3), E_ACCESSDENIED);
    EXPECT_EQ(static_cast<DWORD>(manager.InstallUpdatesById({std::u16string(kSecurityUpdate) + u"|201"}, code)) & 0xFFFF,
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  ASSERT_EQ(manager.GetSettings(settings), S_OK);
  EXPECT_EQ(settings.GetstartMode(), 4);
  EXPECT_FALSE(Find(manager, kSecurityUpdate).GetIsInst());
}

TEST_F(UpdatesTest, DownloadsAndInstallsByIds) {
  const CWUSManager manager(pc_);
  std::int32_t code = 9;
  EXPECT_EQ(manager.DownloadUpdatesById({}, code), E_INVALIDARG);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(manager.DownloadUpdatesById({std::u16string(kSecurityUpdate) + u"|201"}, code), S_OK);
  EXPECT_EQ(code, 2);
  EXPECT_TRUE(Find(manager, kSecurityUpdate).GetIsDown());

  EXPECT_EQ(manager.InstallUpdatesById({std::u16string(kSecurityUpdate) + u"|201"}, code), S_OK);
  EXPECT_EQ(code, 2);
  EXPECT_TRUE(Find(manager, kSecurityUpdate).IsEmpty());
  // The removal tool's install fails: ResultCode 4 and its HResult.
  EXPECT_EQ(manager.InstallUpdatesById({kRemovalTool}, code), static_cast<HRESULT>(0x80240022u));
  EXPECT_EQ(code, 4);
  CoreObjects::ODataObjectList history;
  ASSERT_EQ(manager.GetHistory(history, 0, 200), S_OK);
  ASSERT_GE(history.GetCount(), 4);
  const Services::KCoS::Operator::OMacWUS_History newest(history.GetAt(1));
  EXPECT_EQ(newest.GetOCode(), 4);
  EXPECT_EQ(static_cast<std::uint32_t>(newest.GetRCode()), 0x80240022u);
  CoreObjects::ODataObjectList two;
  ASSERT_EQ(manager.GetHistory(two, 0, 2), S_OK);
  EXPECT_EQ(two.GetCount(), 2);
}

TEST_F(UpdatesTest, BackgroundRunsFinish) {
  const CWUSManager manager(pc_);
  kes::sync::Thread download, install;
  ASSERT_TRUE(manager.StartDownloadThread(u"UpdateID='0a4c5b1e-1111-4e2f-9d51-000000000001'", &download));
  ASSERT_EQ(download.wait(30000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(Find(manager, kSecurityUpdate).GetIsDown());
  ASSERT_TRUE(manager.StartInstallThread(u"UpdateID='0a4c5b1e-1111-4e2f-9d51-000000000001'", &install));
  ASSERT_EQ(install.wait(30000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(Find(manager, kSecurityUpdate).IsEmpty());
}

TEST_F(UpdatesTest, TracesWhatFails) {
  kes::testing::TraceCapture trace;
  // A failed search answers 0x8007065B with its ResultCode traced.
  ASSERT_EQ(pc_.faults().add({u"updates", u"Search", u"", ERROR_GEN_FAILURE, 1, 0}), 0u);
  CoreObjects::ODataObjectList pending;
  EXPECT_EQ(CWUSManager(pc_).SearchUpdates(pending, false), kUpdateSearchFailed);
  EXPECT_EQ(pending.GetCount(), 0);
  EXPECT_NE(trace.Text().find("CWUSManager::GetUpdates Search failed with error 4"), std::string::npos);

  // Without "wuauserv" the state is left out and traced; the registry's part is still read.
  ASSERT_EQ(StopServiceByName(pc_, u"wuauserv", true, 5000), 0u);
  ASSERT_EQ(DeleteServiceByName(pc_, u"wuauserv"), 0u);
  OMacWUS_Settings settings;
  const CWUSManager manager(pc_);
  manager.GetSettings(settings);
  EXPECT_EQ(settings.CountProperty("SrvON"), 0);
  EXPECT_GT(settings.GetNextDetect(), 0u);
  EXPECT_NE(trace.Text().find("CWUSManager::GetSettings - Failed to query the status of the wuauserv service. 1060"),
            std::string::npos);
  EXPECT_EQ(manager.StartService(), HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(UpdatesTest, StartsTheService) {
  ASSERT_EQ(StopServiceByName(pc_, u"wuauserv", true, 5000), 0u);
  OMacWUS_Settings settings;
  const CWUSManager manager(pc_);
  manager.GetSettings(settings);
  EXPECT_FALSE(settings.GetSrvON());
  EXPECT_EQ(manager.StartService(), S_OK);
  EXPECT_EQ(manager.StartService(), S_OK);
  ASSERT_EQ(manager.GetSettings(settings), S_OK);
  EXPECT_TRUE(settings.GetSrvON());
}

}  // namespace
