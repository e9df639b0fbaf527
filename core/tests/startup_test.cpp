#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/startup.h"

namespace {

LibraryStartup::Step Recording(std::vector<std::string>& log, const std::string& name) {
  return {name, [&log, name] { log.push_back("start " + name); }, [&log, name] { log.push_back("stop " + name); }};
}

}  // namespace

TEST(LibraryStartup, RunsEveryStepOnceInOrderAndStopsInReverse) {
  std::vector<std::string> log;
  {
    LibraryStartup startup;
    EXPECT_EQ(startup.StepNames(), (std::vector<std::string>{"console", "bind-string cache", "default records", "cryptor cache"}));
    startup.Add(Recording(log, "descriptors"));
    startup.Add(Recording(log, "formatters"));
    EXPECT_EQ(GetBindStringCache(), nullptr);
    EXPECT_TRUE(GetDefaultAccountRecord().IsEmpty());

    startup.Start();
    startup.Start();
    startup.Add(Recording(log, "too late"));
    EXPECT_EQ(log, (std::vector<std::string>{"start descriptors", "start formatters"}));
    ASSERT_NE(GetBindStringCache(), nullptr);
    const auto account = GetDefaultAccountRecord();
    EXPECT_EQ(account.GetInt32("ID"), 100000);
    EXPECT_EQ(account.GetStringW("displayName"), u"SharedUser");
    EXPECT_EQ(account.GetPropertyType("Bindstring"), CoreObjects::DT_STRINGW);
    EXPECT_FALSE(account.GetBool("isDeleted"));
    const auto root = GetDefaultRootGroupRecord();
    EXPECT_EQ(root.GetInt32("ID"), 1);
    EXPECT_EQ(root.GetStringW("Name"), u"ROOT");
    EXPECT_EQ(root.GetStringW("Bindstring"), u"/ROOT");
    EXPECT_EQ(root.GetStringW("Description"), u"Root Service Group with all admin rights");

    startup.Shutdown();
    startup.Shutdown();
    EXPECT_EQ(GetBindStringCache(), nullptr);
    EXPECT_TRUE(GetDefaultRootGroupRecord().IsEmpty());
  }
  EXPECT_EQ(log, (std::vector<std::string>{"start descriptors", "start formatters", "stop formatters",
                                           "stop descriptors"}));
}

TEST(LibraryStartup, AFailingStepStopsTheStartedOnes) {
  std::vector<std::string> log;
  LibraryStartup startup;
  startup.Add(Recording(log, "a"));
  startup.Add({"fails", [] { throw std::bad_alloc(); }, [&log] { log.push_back("stop fails"); }});
  startup.Add(Recording(log, "never"));
  EXPECT_THROW(startup.Start(), std::bad_alloc);
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "stop a"}));
  EXPECT_EQ(GetBindStringCache(), nullptr);
}

TEST(LibraryStartup, ShutdownDropsTheConsoleReceiver) {
  std::vector<std::string> got;
  LibraryStartup startup;
  startup.Start();
  SetConsoleReceiver([&got](UINT, const std::string& text) { got.push_back(text); });
  SendConsoleMsg(u"up");
  startup.Shutdown();
  SendConsoleMsg(u"down");
  EXPECT_EQ(got, std::vector<std::string>{"up"});
}
