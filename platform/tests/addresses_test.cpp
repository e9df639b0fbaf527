#include "platform/machine/addresses.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/testing/network_root.h"
#include "platform/text/utf.h"

using namespace kes::machine;

TEST(Addresses, LinesNameAComputerAHostAndAPort) {
  std::vector<AddressEntry> entries;
  ASSERT_EQ(parseAddresses("\xEF\xBB\xBF# agents\r\n\r\npc01   127.0.0.1:50101\r\n\tSRV01.kestrava.test [::1]:9\n"
                           "LAB-3 agent.example:65535",
                           entries),
            ERROR_SUCCESS);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].computer, u"PC01");
  EXPECT_EQ(entries[0].host, "127.0.0.1");
  EXPECT_EQ(entries[0].port, 50101);
  EXPECT_EQ(entries[0].line, 3u);
  EXPECT_EQ(entries[1].computer, u"SRV01");
  EXPECT_EQ(entries[1].host, "::1");
  EXPECT_EQ(entries[1].port, 9);
  EXPECT_EQ(entries[2].computer, u"LAB-3");
  EXPECT_EQ(entries[2].port, 65535);
  EXPECT_EQ(parseAddresses("", entries), ERROR_SUCCESS);
  EXPECT_TRUE(entries.empty());
}

TEST(Addresses, AMalformedLineIsRefusedWithItsNumber) {
  struct Case {
    const char* text;
    std::size_t line;
  } cases[] = {
      {"PC01", 1},
      {"# c\nPC01 127.0.0.1", 2},
      {"PC01 127.0.0.1:0", 1},
      {"PC01 127.0.0.1:65536", 1},
      {"PC01 127.0.0.1:80x", 1},
      {"PC01 127.0.0.1:", 1},
      {"PC01 :80", 1},
      {"PC01 [::1:80", 1},
      {"PC01 ::1:80", 1},
      {"PC01 host_name:80", 1},
      {"PC01 127.0.0.1:80 extra", 1},
      {"a/b 127.0.0.1:80", 1},
      {"10.0.0.1 127.0.0.1:80", 1},
      {"\n\nPC01 127.0.0.1:80\npc01 127.0.0.1:81", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<AddressEntry> entries{{u"X", "x", 1, 1}};
    AddressError error;
    EXPECT_EQ(parseAddresses(c.text, entries, &error), ERROR_FILE_CORRUPT);
    EXPECT_EQ(error.line, c.line);
    EXPECT_NE(error.message.find("line " + std::to_string(c.line)), std::string::npos) << error.message;
    EXPECT_TRUE(entries.empty());
  }
}

// Each computer's line is looked up, not compared with every line before it: compared, this file took
// minutes to read. The bound only guards against that hang.
TEST(Addresses, AFileOfManyComputersIsReadInTimeOfItsSize) {
  constexpr int kMany = 300000;
  const auto started = std::chrono::steady_clock::now();
  std::string text;
  for (int i = 0; i < kMany; ++i) text += "PC" + std::to_string(i) + " 10.0.0.1:" + std::to_string(1 + i % 60000) + "\n";
  std::vector<AddressEntry> entries;
  ASSERT_EQ(parseAddresses(text, entries), ERROR_SUCCESS);
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(kMany));
  AddressError error;
  EXPECT_EQ(parseAddresses(text + "pc17 10.0.0.2:1", entries, &error), ERROR_FILE_CORRUPT);
  EXPECT_EQ(error.line, static_cast<std::size_t>(kMany + 1));
  EXPECT_NE(error.message.find("line 18"), std::string::npos) << error.message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60))
      << "a hang guard, over twenty times the typical 1.6 s; the old reader took minutes";
}

class AddressesFile : public kes::testing::NetworkRootTest {};

TEST_F(AddressesFile, TheNetworkRootsFileIsRead) {
  AddressEntry entry;
  ASSERT_EQ(findAddress(u"srv01", entry), ERROR_SUCCESS);
  EXPECT_EQ(entry.host, "127.0.0.1");
  EXPECT_EQ(entry.port, 50102);
  EXPECT_EQ(findAddress(u"DC01", entry), ERROR_NOT_FOUND);
  std::ofstream(root_ / "addresses", std::ios::binary) << "PC01 127.0.0.1:1\nbroken\n";
  AddressError error;
  EXPECT_EQ(findAddress(u"PC01", entry, &error), ERROR_FILE_CORRUPT);
  EXPECT_EQ(error.line, 2u);
}

namespace {

std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST_F(AddressesFile, AnAgentsLineIsRecordedReplacedWhenStaleAndRemovedWhenItStops) {
  const auto file = root_ / "addresses";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "# agents\nSRV01 127.0.0.1:50102\npc01 10.1.1.1:7\n";
  // A stale line (another port) is replaced; a new computer gets a line at the end; comments stay.
  ASSERT_EQ(recordAddress(u"PC01", "127.0.0.1", 27450), ERROR_SUCCESS);
  ASSERT_EQ(recordAddress(u"ws07.kestrava.test", "127.0.0.1", 27451), ERROR_SUCCESS);
  EXPECT_EQ(ReadText(file), "# agents\nSRV01 127.0.0.1:50102\nPC01 127.0.0.1:27450\nWS07 127.0.0.1:27451\n");
  // A line that names the agent's port stays as written (another loopback address, say).
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "srv01 127.0.0.2:50102";
  ASSERT_EQ(recordAddress(u"SRV01", "127.0.0.1", 50102), ERROR_SUCCESS);
  EXPECT_EQ(ReadText(file), "srv01 127.0.0.2:50102");
  // Removed only while it still names the agent's port: a newer agent's line is not the old one's.
  ASSERT_EQ(removeAddress(u"SRV01", 1), ERROR_SUCCESS);
  EXPECT_EQ(ReadText(file), "srv01 127.0.0.2:50102");
  ASSERT_EQ(removeAddress(u"SRV01", 50102), ERROR_SUCCESS);
  EXPECT_EQ(ReadText(file), "");
  AddressEntry entry;
  ASSERT_EQ(recordAddress(u"PC01", "::1", 9), ERROR_SUCCESS);
  ASSERT_EQ(findAddress(u"PC01", entry), ERROR_SUCCESS);
  EXPECT_EQ(entry.host, "::1");
  EXPECT_EQ(recordAddress(u"a/b", "127.0.0.1", 9), ERROR_INVALID_NAME);
  EXPECT_EQ(recordAddress(u"PC01", "127.0.0.1", 0), ERROR_INVALID_PARAMETER);
}

// Names a computer may have that the file cannot hold as written: the line would hide the computer, or make
// every computer's line unreadable.
TEST_F(AddressesFile, ANameTheFileWouldReadOtherwiseIsNotRecorded) {
  const auto file = root_ / "addresses";
  const std::string before = "SRV01 127.0.0.1:50102\n";
  for (const std::u16string_view name : {u"LAB PC", u"#PC02", u"\uFEFFPC03"}) {
    SCOPED_TRACE(kes::text::toUtf8(name));
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "";
    EXPECT_EQ(recordAddress(name, "127.0.0.1", 27450), ERROR_INVALID_NAME);
    ASSERT_EQ(recordAddress(u"SRV01", "127.0.0.1", 50102), ERROR_SUCCESS);
    EXPECT_EQ(ReadText(file), before);
    AddressEntry entry;
    EXPECT_EQ(findAddress(u"SRV01", entry), ERROR_SUCCESS);
  }
}

// A file size limit makes a write take only part of the text, with no error until the next one: what is
// answered is the disk's reason, not whatever errno an earlier call left.
TEST_F(AddressesFile, ALineTheDiskTakesOnlyPartOfIsAFailureAndTheFileStaysAsItWas) {
  const auto file = root_ / "addresses";
  const std::string before = "# " + std::string(200, 'x') + "\nSRV01 127.0.0.1:50102\n";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << before;
  // The limit and the ignored signal are the whole process's: a child of its own holds them.
  const pid_t child = ::fork();
  if (child == 0) {
    rlimit small{};
    if (::getrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(2);
    small.rlim_cur = 64;
    std::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(2);
    errno = 0;
    ::_exit(recordAddress(u"PC01", "127.0.0.1", 27450) == ERROR_DISK_FULL ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not answered as a full disk, 2: no limit set";
  EXPECT_EQ(ReadText(file), before);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(root_))
    if (const std::string name = entry.path().filename().string(); name != "addresses" && name.find("addresses") != std::string::npos)
      left.push_back(name);
  EXPECT_EQ(left, std::vector<std::string>{});
}

// The new text goes beside the file under a name no one can guess: a link planted at a name that could be
// guessed leads it nowhere, and the file stays a file.
TEST_F(AddressesFile, ALinkBesideTheFileLeadsItsNewTextNowhere) {
  const auto file = root_ / "addresses";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "SRV01 127.0.0.1:50102\n";
  const auto victim = root_ / "victim.txt";
  std::ofstream(victim, std::ios::binary) << "kept";
  std::filesystem::create_symlink(victim, root_ / ("addresses." + std::to_string(::getpid()) + ".tmp"));
  ASSERT_EQ(recordAddress(u"PC01", "127.0.0.1", 27450), ERROR_SUCCESS);
  EXPECT_EQ(ReadText(victim), "kept");
  EXPECT_FALSE(std::filesystem::is_symlink(file));
  EXPECT_EQ(ReadText(file), "SRV01 127.0.0.1:50102\nPC01 127.0.0.1:27450\n");
}

TEST_F(AddressesFile, AgentsStartingTogetherKeepEachOthersLines) {
  std::ofstream(root_ / "addresses", std::ios::binary | std::ios::trunc) << "";
  std::vector<std::thread> agents;
  for (int i = 0; i < 16; ++i)
    agents.emplace_back([i] { recordAddress(u"PC" + kes::text::toUtf16(std::to_string(i)), "127.0.0.1", 20000 + i); });
  for (auto& agent : agents) agent.join();
  std::vector<AddressEntry> entries;
  ASSERT_EQ(readAddresses(entries), ERROR_SUCCESS);
  EXPECT_EQ(entries.size(), 16u);
}
