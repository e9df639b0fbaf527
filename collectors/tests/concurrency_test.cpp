// The collectors under concurrent use: listings of services taken while other threads start and stop
// them lose no record and tear none, and a storm of autologon watch starts and stops leaves one watch
// per computer, ended cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "collectors/environment.h"
#include "collectors/servicecontrol.h"
#include "collectors/tests/collector_test.h"
#include "platform/registry/helpers.h"
#include "platform/registry/registry.h"
#include "platform/win32/services.h"
#include "records/recordprinter.h"

using namespace kes::collectors;
using kes::machine::Machine;
using Services::KCoS::Operator::PrintRecord;

namespace {

class CollectorConcurrencyTest : public kes::testing::CollectorTest {
 protected:
  // A record's text without its state's value, which the other threads change.
  static std::string WithoutStatus(const CoreObjects::ODataObject& record) {
    std::string text = "\n" + PrintRecord(record);
    const std::size_t status = text.find("\nStatus (");
    if (status == std::string::npos) return text + "(no status)";
    text.erase(status + 1, text.find('\n', status + 1) - status);
    return text;
  }
  static std::map<std::u16string, std::string> ByName(const CoreObjects::ODataObjectList& list) {
    std::map<std::u16string, std::string> out;
    for (int i = 0; i < list.GetCount(); ++i) {
      const CoreObjects::ODataObject record = list.GetAt(i);
      out[record.GetStringW("Name")] = WithoutStatus(record);
    }
    return out;
  }
};

TEST_F(CollectorConcurrencyTest, ListingsWhileServicesStartAndStopLoseAndTearNothing) {
  const Machine pc = Open(u"PC01");
  CoreObjects::ODataObjectList first;
  ASSERT_EQ(ListServices(pc, first, false), 0u);
  const std::map<std::u16string, std::string> baseline = ByName(first);
  ASSERT_GT(baseline.size(), 10u);

  std::atomic<int> badLists{0}, badControls{0};
  std::atomic<bool> listing{true};
  std::vector<std::thread> controllers;
  for (const char16_t* name : {u"Spooler", u"BITS", u"RemoteRegistry"}) {
    controllers.emplace_back([&, name] {
      for (int i = 0; listing; ++i) {
        const DWORD rc = i % 2 ? StopServiceByName(pc, name, false, 0) : StartServiceByName(pc, name, false, 0);
        // A control may meet the service still pending from the last one.
        if (rc != 0 && rc != ERROR_SERVICE_NOT_ACTIVE && rc != ERROR_SERVICE_CANNOT_ACCEPT_CTRL &&
            rc != ERROR_SERVICE_ALREADY_RUNNING)
          ++badControls;
        clock_->advanceMs(200);
      }
    });
  }
  std::vector<std::thread> listers;
  for (int t = 0; t < 8; ++t) {
    listers.emplace_back([&] {
      for (int i = 0; i < 6; ++i) {
        CoreObjects::ODataObjectList list;
        if (ListServices(pc, list, false) != 0 || ByName(list) != baseline || list.GetCount() != first.GetCount())
          ++badLists;
      }
    });
  }
  for (std::thread& t : listers) t.join();
  listing = false;
  for (std::thread& t : controllers) t.join();
  EXPECT_EQ(badLists.load(), 0);
  EXPECT_EQ(badControls.load(), 0);
}

TEST_F(CollectorConcurrencyTest, WatchStartsAndStopsFromManyThreadsLeaveOneWatchPerRoot) {
  const Machine srv = Open(u"SRV01");
  const Machine pc = Open(u"PC01");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) PreventNextAutoLogon(t % 2 ? srv : pc, (i + t) % 3 != 0, 5);
    });
  }
  for (std::thread& t : threads) t.join();
  PreventNextAutoLogon(srv, true, 5);
  EXPECT_TRUE(AutoLogonWatchRunning(srv));
  PreventNextAutoLogon(srv, false);
  PreventNextAutoLogon(pc, false);
  EXPECT_FALSE(AutoLogonWatchRunning(srv));
  EXPECT_FALSE(AutoLogonWatchRunning(pc));
  // No watch is left behind to hold the next logon back: forced logon stays restored.
  for (const Machine& computer : {srv, pc}) {
    kes::registry::Registry store;
    kes::registry::Key key;
    ASSERT_EQ(computer.registry(store), 0u);
    ASSERT_EQ(store.openKey(kes::registry::Hive::LocalMachine, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
                            KEY_READ, key),
              0u);
    EXPECT_EQ(key.readString(u"ForceAutoLogon"), u"1");
  }
}

}  // namespace
