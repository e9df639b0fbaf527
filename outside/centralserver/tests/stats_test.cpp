// The stand-in central server's files: the stats file replaced whole or not at all, a watched file taken
// only when read whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "outside/centralserver/centralserver.h"
#include "platform/testing/temp_root.h"

namespace kes::centralserver {
namespace {

namespace stdfs = std::filesystem;

// A file of the stats' folder that waits under the name a writer might give its new text (here a link to a
// device every write to fails on, as to a full disk) neither takes the file's place nor gets the text: the
// file is the server's whole JSON, a regular file of its own.
TEST(CentralStatsTest, TheStatsFileIsWrittenWholeBesideAnyWaitingFile) {
  kes::testing::TempFolder folder("kes-central-stats");
  ASSERT_FALSE(folder.path().empty());
  const stdfs::path stats = folder.path() / "stats.json";
  stdfs::create_symlink("/dev/full", folder.path() / "stats.json.new");
  {
    std::ofstream(stats) << "{\"answered\":{}}\n";
    CentralServer server;
    server.SetStatsFile(stats);
    server.Stop();
  }
  // Read only when a regular file: a link to the device would read for ever.
  ASSERT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(stats)));
  std::stringstream text;
  text << std::ifstream(stats).rdbuf();
  EXPECT_EQ(text.str(),
            "{\"answered\":{\"10\":0,\"12\":0,\"13\":0},\"replies\":0,\"identity\":{},\"auditCount\":0,"
            "\"audits\":[]}\n");
  EXPECT_TRUE(stdfs::is_symlink(folder.path() / "stats.json.new"));
}

// A write the disk refused is logged and tried again: the stats reach the file once it can be written,
// by Stop at the latest, with no request after.
TEST(CentralStatsTest, AStatsWriteRefusedIsLoggedAndWrittenOnceItCanBe) {
  kes::testing::TempFolder folder("kes-central-stats");
  ASSERT_FALSE(folder.path().empty());
  const stdfs::path later = folder.path() / "later";
  const stdfs::path stats = later / "stats.json";
  CentralServer server;
  server.SetStatsFile(stats);
  const auto refused = [&] {
    for (const std::string& line : server.Log())
      if (line.starts_with("stats " + stats.string() + " cannot be written")) return true;
    return false;
  };
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!refused() && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(refused());
  stdfs::create_directory(later);
  server.Stop();
  std::stringstream text;
  text << std::ifstream(stats).rdbuf();
  EXPECT_EQ(text.str(),
            "{\"answered\":{\"10\":0,\"12\":0,\"13\":0},\"replies\":0,\"identity\":{},\"auditCount\":0,"
            "\"audits\":[]}\n");
  // Once while refused, however many tries.
  const std::vector<std::string> log = server.Log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& line) { return line.starts_with("stats "); }), 1);
}

// A watched settings file that is no regular file, or whose read fails, is not served as an empty text:
// the server keeps what it had, at the first look as at a reload.
TEST(CentralStatsTest, AWatchedFileNotReadWholeLeavesWhatTheServerHad) {
  kes::testing::TempFolder folder("kes-central-watch");
  ASSERT_FALSE(folder.path().empty());
  const stdfs::path real = folder.path() / "settings.txt";
  const stdfs::path link = folder.path() / "settings";
  std::ofstream(real) << "7|1|600\n";
  struct Case {
    const char* what;
    stdfs::path target;
  };
  for (const Case& c : {Case{"a folder", folder.path()}, Case{"a file whose read fails", "/proc/self/mem"}}) {
    SCOPED_TRACE(c.what);
    {
      CentralServer server;
      server.SetText(u"kept");
      EXPECT_FALSE(server.WatchSettings(c.target));
      EXPECT_EQ(server.Text(), u"kept");
      EXPECT_FALSE(server.WatchScript(c.target));
    }
    stdfs::remove(link);
    stdfs::create_symlink(real, link);
    CentralServer server;
    EXPECT_TRUE(server.WatchSettings(link));
    EXPECT_EQ(server.Text(), u"7|1|600");
    stdfs::remove(link);
    stdfs::create_symlink(c.target, link);
    EXPECT_FALSE(server.WatchSettings(link));
    EXPECT_EQ(server.Text(), u"7|1|600");
  }
}

}  // namespace
}  // namespace kes::centralserver
