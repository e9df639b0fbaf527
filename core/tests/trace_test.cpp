#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/console.h"
#include "core/trace.h"
#include "platform/fs/winpath.h"
#include "platform/testing/temp_root.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"

namespace {

using kes::testing::ScopedEnv;

constexpr SYSTEMTIME kWhen = {2026, 1, 0, 2, 3, 4, 5, 0};

std::string Pid() { return std::to_string(::getpid()); }

// Records appends and pauses; each path answers from its queue of results, then success.
class TraceTest : public kes::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    TraceHooks hooks;
    hooks.append = [this](const std::u16string& path, std::string_view bytes) {
      appends.emplace_back(kes::text::toUtf8(path), std::string(bytes));
      auto& queue = results[kes::text::toUtf8(path)];
      if (queue.empty()) return ERROR_SUCCESS;
      const DWORD r = queue.front();
      queue.erase(queue.begin());
      return r;
    };
    hooks.pause = [this](DWORD ms) { pauses.push_back(ms); };
    hooks.localTime = [] { return kWhen; };
    hooks.readDebugSwitch = [this] {
      ++switchReads;
      return debugSwitch;
    };
    previous_ = SetTraceHooks(hooks);
    SetConsoleReceiver([this](UINT level, const std::string& text) { console.emplace_back(level, text); });
  }
  void TearDown() override {
    SetConsoleReceiver({});
    SetTraceHooks(previous_);
    TempRootTest::TearDown();
  }

  std::string Line(const std::string& text) {
    return "1/2/2026 - 3:4:5 - test_core_" + Pid() + " #\t" + text + "\r\n";
  }

  std::vector<std::pair<std::string, std::string>> appends;
  std::map<std::string, std::vector<DWORD>> results;
  std::vector<DWORD> pauses;
  std::vector<std::pair<UINT, std::string>> console;
  bool debugSwitch = false;
  int switchReads = 0;
  ScopedEnv systemDrive{"SystemDrive", std::nullopt};
  ScopedEnv temp{"TEMP", std::nullopt};
  ScopedEnv tmp{"TMP", std::nullopt};

 private:
  TraceHooks previous_;
};

}  // namespace

TEST(TraceLine, Format) {
  EXPECT_EQ(BuildTraceLine({2026, 12, 0, 31, 23, 59, 9, 0}, u"prog_42", u"text"),
            u"12/31/2026 - 23:59:9 - prog_42 #\ttext");
  EXPECT_EQ(GetModuleBaseNameW(), u"test_core");
  EXPECT_EQ(GetProcessModuleName(), "test_core_" + Pid());
}

TEST_F(TraceTest, GeneralTraceWritesTheLineToTheSystemDrive) {
  TraceLog(u"value %d of %s", 5, u"Ünïcode");
  ASSERT_EQ(appends.size(), 1u);
  EXPECT_EQ(appends[0].first, "C:\\KesLog_test_core.txt");
  EXPECT_EQ(appends[0].second, Line("value 5 of Ünïcode"));
  TraceLog(u"");
  EXPECT_EQ(appends.size(), 1u);
  EXPECT_TRUE(console.empty());
}

TEST_F(TraceTest, GeneralTraceFallsBackToTheTemporaryLogFolderOnce) {
  results["C:\\KesLog_test_core.txt"] = {ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED};
  results["C:\\tmp\\KestrAVA_LOG\\KesLog_test_core.txt"] = {ERROR_PATH_NOT_FOUND};
  TraceLog(u"one");
  TraceLog(u"two");
  const std::vector<std::string> paths = {"C:\\KesLog_test_core.txt", "C:\\tmp\\KestrAVA_LOG\\KesLog_test_core.txt",
                                          "C:\\tmp\\KestrAVA_LOG\\KesLog_test_core.txt", "C:\\KesLog_test_core.txt",
                                          "C:\\tmp\\KestrAVA_LOG\\KesLog_test_core.txt"};
  ASSERT_EQ(appends.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(appends[i].first, paths[i]);
  const auto folder = kes::fs::fromWindowsPath(u"C:\\tmp\\KestrAVA_LOG");
  EXPECT_TRUE(std::filesystem::is_directory(folder.path));  // made between the two attempts
  const std::vector<std::pair<UINT, std::string>> expected = {
      {64, "Trace information will be saved under: C:\\tmp\\KestrAVA_LOG"}};
  EXPECT_EQ(console, expected);
}

TEST_F(TraceTest, GeneralTraceLineGoesToTheConsoleWhenNoFileTakesIt) {
  results["C:\\KesLog_test_core.txt"] = {ERROR_ACCESS_DENIED};
  results["C:\\tmp\\KestrAVA_LOG\\KesLog_test_core.txt"] = {ERROR_ACCESS_DENIED};
  TraceLog(u"lost");
  ASSERT_EQ(console.size(), 1u);
  EXPECT_EQ(console[0].first, 64u);
  EXPECT_EQ(console[0].second + "\r\n", Line("lost"));
}

TEST_F(TraceTest, SharedFilesAreRetriedTenTimes) {
  struct Case {
    int violations;
    bool debug;
    DWORD result;
    std::vector<DWORD> pauses;
  } cases[] = {
      {3, false, ERROR_SUCCESS, std::vector<DWORD>(3, 1000)},
      {10, false, ERROR_SUCCESS, std::vector<DWORD>(10, 1000)},
      {11, false, ERROR_SHARING_VIOLATION, std::vector<DWORD>(10, 1000)},
      {2, true, ERROR_SUCCESS, std::vector<DWORD>(2, 500)},
      {20, true, ERROR_SHARING_VIOLATION, std::vector<DWORD>(10, 500)},
  };
  for (const auto& c : cases) {
    appends.clear();
    pauses.clear();
    results["C:\\f.txt"] = std::vector<DWORD>(c.violations, ERROR_SHARING_VIOLATION);
    if (c.debug) {
      const retcode rc = AppendTraceLineRc(u"C:\\f.txt", u"x");
      EXPECT_EQ(rc.GetKind(), RCK_WIN32);
      EXPECT_EQ(rc.GetCode(), c.result);
    } else {
      EXPECT_EQ(AppendTraceLine(u"C:\\f.txt", u"x"), c.result);
    }
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(appends.size(), c.pauses.size() + 1);
  }
  results["C:\\f.txt"] = {ERROR_ACCESS_DENIED};
  pauses.clear();
  EXPECT_EQ(AppendTraceLine(u"C:\\f.txt", u"x"), ERROR_ACCESS_DENIED);  // not retried
  EXPECT_TRUE(pauses.empty());
}

TEST_F(TraceTest, DebugTraceWritesBothFilesOnlyWhenSwitchedOn) {
  DebugTrace(u"quiet %d", 1);
  DebugTrace(u"quiet %d", 2);
  EXPECT_TRUE(appends.empty());
  EXPECT_EQ(switchReads, 1);  // read once, then cached

  WriteTraceLine(u"always %s", u"here");
  ASSERT_EQ(appends.size(), 2u);
  EXPECT_EQ(appends[0].first, "\\Kes8Log_test_core.txt");  // SystemDrive unset
  EXPECT_EQ(appends[1].first, "C:\\Windows\\Temp\\Kes8Log_test_core.txt");
  EXPECT_EQ(appends[0].second, Line("always here"));
  EXPECT_EQ(appends[1].second, Line("always here"));
  EXPECT_TRUE(console.empty());

  debugSwitch = true;
  TraceHooks same = SetTraceHooks({});  // a fresh state reads the switch again
  SetTraceHooks(same);
  ScopedEnv drive("SystemDrive", "D:");
  ScopedEnv tmpFolder("TMP", "C:\\T");
  appends.clear();
  results["D:\\Kes8Log_test_core.txt"] = {ERROR_ACCESS_DENIED};
  DebugTrace(u"loud");
  ASSERT_EQ(appends.size(), 2u);
  EXPECT_EQ(appends[1].first, "C:\\T\\Kes8Log_test_core.txt");
  ASSERT_EQ(console.size(), 2u);
  EXPECT_EQ(console[0].first, 48u);
  EXPECT_TRUE(console[0].second.starts_with("Failed to save trace log: D:\\Kes8Log_test_core.txt\n")) << console[0].second;
  EXPECT_EQ(console[1], (std::pair<UINT, std::string>{48, "Trace log has been saved under: C:\\T\\Kes8Log_test_core.txt"}));
}

// The real files, through the machine root.
TEST_F(TraceTest, LinesAppendToTheMappedFiles) {
  TraceHooks hooks = SetTraceHooks({});
  hooks.append = nullptr;
  SetTraceHooks(hooks);
  TraceLog(u"first");
  TraceLog(u"second");
  const auto file = kes::fs::fromWindowsPath(u"C:\\KesLog_test_core.txt");
  ASSERT_TRUE(file);
  std::ifstream in(file.path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), Line("first") + Line("second"));
  EXPECT_EQ(AppendTraceLine(u"C:\\no\\such\\folder\\f.txt", u"x"), ERROR_PATH_NOT_FOUND);
}

TEST_F(TraceTest, LineAppendsWaitOutAHundredSharingViolations) {
  struct Case {
    int violations;
    DWORD result;
  } cases[] = {{0, ERROR_SUCCESS}, {100, ERROR_SUCCESS}, {101, ERROR_SHARING_VIOLATION}};
  for (const auto& c : cases) {
    appends.clear();
    pauses.clear();
    results["C:\\list.txt"] = std::vector<DWORD>(c.violations, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(AppendLineToFileWithRetry(u"C:\\list.txt", u"entry"), c.result);
    EXPECT_EQ(pauses, std::vector<DWORD>(std::min(c.violations, 100), 100));
    EXPECT_EQ(appends.back().second, "entry\r\n");
  }
  results["C:\\list.txt"] = {ERROR_ACCESS_DENIED};
  pauses.clear();
  EXPECT_EQ(AppendLineToFileWithRetry(u"C:\\list.txt", u"entry"), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(TraceTest, ConditionalTraceFollowsTheDebugSwitch) {
  TraceLogIfEnabled(u"hidden %d", 1);
  EXPECT_TRUE(appends.empty());
  debugSwitch = true;
  SetTraceHooks(SetTraceHooks({}));
  TraceLogIfEnabled(u"shown %d", 2);
  ASSERT_EQ(appends.size(), 1u);
  EXPECT_EQ(appends[0].first, "C:\\KesLog_test_core.txt");
  EXPECT_EQ(appends[0].second, Line("shown 2"));
}
