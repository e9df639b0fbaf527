// The stand-in central server's stats file: replaced whole or not at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace
}  // namespace kes::centralserver
