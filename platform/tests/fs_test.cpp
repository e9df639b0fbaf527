#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <vector>

#include "platform/accounts/access.h"
#include "platform/fs/beneath.h"
#include "platform/fs/fileid.h"
#include "platform/fs/root.h"
#include "platform/fs/swap.h"
#include "platform/fs/winpath.h"
#include "platform/testing/full_disk.h"
#include "platform/testing/process.h"
#include "platform/testing/temp_root.h"
#include "platform/text/utf.h"

namespace stdfs = std::filesystem;
using kes::testing::ScopedEnv;

namespace {

std::string readFile(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string linuxHostName() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  std::string host(buf);
  return host.substr(0, host.find('.'));
}

class FsTest : public kes::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    drive_ = root_ / "hosts/TESTHOST/drive_c";
    outside_ = root_ / "outside";
  }

  // Takes away what a case left, there or not.
  static void removeAll(std::initializer_list<stdfs::path> paths) {
    std::error_code ignored;
    for (const stdfs::path& p : paths) stdfs::remove_all(p, ignored);
  }

  ScopedEnv computer_{"KESTRAVA_COMPUTERNAME", "TestHost"};
  stdfs::path drive_;    // this computer's C:
  stdfs::path outside_;  // in the root, off every drive
};

}  // namespace

TEST_F(FsTest, RootIsSeededOnFirstUseAndKeepsWhatExists) {
  EXPECT_EQ(kes::fs::networkRoot(), root_);
  EXPECT_TRUE(stdfs::is_directory(root_ / "hosts"));
  EXPECT_EQ(readFile(root_ / "directory.ldif"), "");
  EXPECT_EQ(readFile(root_ / "addresses"), "");

  std::ofstream(root_ / "addresses") << "PC1 127.0.0.1:7001\n";
  kes::fs::networkRoot();
  EXPECT_EQ(readFile(root_ / "addresses"), "PC1 127.0.0.1:7001\n");
}

TEST_F(FsTest, RootFallsBackToXdgThenHome) {
  ScopedEnv noRoot("KESTRAVA_ROOT", std::nullopt);
  {
    ScopedEnv xdg("XDG_DATA_HOME", (root_ / "xdg").string());
    EXPECT_EQ(kes::fs::networkRoot(), root_ / "xdg/kestrava");
  }
  ScopedEnv noXdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", (root_ / "home").string());
  EXPECT_EQ(kes::fs::networkRoot(), root_ / "home/.local/share/kestrava");
  EXPECT_TRUE(stdfs::is_directory(root_ / "home/.local/share/kestrava/hosts"));
}

TEST_F(FsTest, ComputerAndUserNamesComeFromTheEnvironmentAtCallTime) {
  EXPECT_EQ(kes::fs::computerName(), u"TESTHOST");
  {
    ScopedEnv dns("KESTRAVA_COMPUTERNAME", "web01.corp.example");
    EXPECT_EQ(kes::fs::computerName(), u"WEB01");
  }
  {
    ScopedEnv unset("KESTRAVA_COMPUTERNAME", std::nullopt);
    EXPECT_EQ(kes::fs::computerName(), kes::text::toUpper(kes::text::toUtf16(linuxHostName())));
  }
  ScopedEnv user("KESTRAVA_USER", "alice");
  EXPECT_EQ(kes::fs::userName(), u"alice");
  ScopedEnv noUser("KESTRAVA_USER", std::nullopt);
  EXPECT_FALSE(kes::fs::userName().empty());
}

TEST_F(FsTest, CanonicalComputerNames) {
  struct Case {
    std::u16string in;
    DWORD error;
    std::u16string out;
  } cases[] = {
      {u"pc1", ERROR_SUCCESS, u"PC1"},
      {u"\\\\Pc1", ERROR_SUCCESS, u"PC1"},
      {u"pc1.corp.example", ERROR_SUCCESS, u"PC1"},
      {u"", ERROR_SUCCESS, u"TESTHOST"},
      {u".", ERROR_SUCCESS, u"TESTHOST"},
      {u"LocalHost", ERROR_SUCCESS, u"TESTHOST"},
      {u"127.0.0.1", ERROR_SUCCESS, u"TESTHOST"},
      {u"::1", ERROR_SUCCESS, u"TESTHOST"},
      {u"größe", ERROR_SUCCESS, u"GRÖßE"},  // simple case mapping, as Windows
      {u"10.1.2.3", ERROR_BAD_NETPATH, u""},
      {u"..", ERROR_INVALID_NAME, u""},
      {u"a/b", ERROR_INVALID_NAME, u""},
      {u"a\\b", ERROR_INVALID_NAME, u""},
      {u"a*", ERROR_INVALID_NAME, u""},
      {u"PC\xD800", ERROR_INVALID_NAME, u""},
      {std::u16string(64, u'x'), ERROR_INVALID_NAME, u""},
  };
  for (const auto& c : cases) {
    std::u16string out;
    EXPECT_EQ(kes::fs::canonicalComputerName(c.in, out), c.error) << kes::text::toUtf8(c.in);
    if (c.error == ERROR_SUCCESS) {
      EXPECT_EQ(out, c.out) << kes::text::toUtf8(c.in);
    }
  }
}

TEST_F(FsTest, MachineRootsIgnoreCaseAndStayInsideTheRoot) {
  const auto a = kes::fs::machineRoot(u"pc1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a.path, root_ / "hosts/PC1");
  EXPECT_EQ(kes::fs::machineRoot(u"Pc1").path, a.path);
  EXPECT_EQ(kes::fs::machineRoot().path, root_ / "hosts/TESTHOST");

  stdfs::create_directories(root_ / "hosts/pc2");  // written by hand in a fixture
  EXPECT_EQ(kes::fs::machineRoot(u"PC2").path, root_ / "hosts/pc2");
  EXPECT_EQ(kes::fs::findMachineRoot(u"pc2").path, root_ / "hosts/pc2");

  EXPECT_EQ(kes::fs::findMachineRoot(u"PC3").error, ERROR_BAD_NETPATH);
  EXPECT_EQ(kes::fs::findMachineRoot(u"localhost").path, root_ / "hosts/TESTHOST");
  EXPECT_FALSE(stdfs::exists(root_ / "hosts/PC3"));
  EXPECT_EQ(kes::fs::machineRoot(u"../escape").error, ERROR_INVALID_NAME);
  EXPECT_EQ(kes::fs::machineRoot(u"a/b").error, ERROR_INVALID_NAME);
}

// The aliases file holds "ALIAS FOLDER" lines, read a word at a time.
TEST_F(FsTest, AnAliasTheAliasesFileWouldReadOtherwiseIsRefused) {
  const auto pc = kes::fs::machineRoot(u"PC1");
  const auto lab = kes::fs::machineRoot(u"LAB PC");
  ASSERT_TRUE(kes::fs::machineRoot(u"SRV1"));
  ASSERT_TRUE(pc);
  ASSERT_TRUE(lab);
  EXPECT_EQ(kes::fs::addMachineAlias(u"NEW SRV1", pc.path), ERROR_INVALID_NAME);
  EXPECT_EQ(kes::fs::findMachineRoot(u"NEW").error, ERROR_BAD_NETPATH);
  EXPECT_EQ(kes::fs::addMachineAlias(u"LAB2", lab.path), ERROR_INVALID_NAME);
  EXPECT_EQ(kes::fs::findMachineRoot(u"LAB2").error, ERROR_BAD_NETPATH);
  // A link planted where the file's new content could be guessed to go leads it nowhere.
  const stdfs::path victim = root_ / "victim.txt";
  std::ofstream(victim) << "kept";
  stdfs::create_symlink(victim, root_ / "hosts" / ("aliases." + std::to_string(::getpid()) + ".tmp"));
  ASSERT_EQ(kes::fs::addMachineAlias(u"pc9", pc.path), ERROR_SUCCESS);
  EXPECT_EQ(kes::fs::findMachineRoot(u"PC9").path, pc.path);
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "kept");
  EXPECT_FALSE(stdfs::is_symlink(root_ / "hosts" / "aliases"));
}

// A renamed computer is listed by its new name; an alias another folder answers to first names nothing.
TEST_F(FsTest, ComputersAreListedByTheNamesTheyAnswerTo) {
  const auto pc1 = kes::fs::machineRoot(u"PC1");
  const auto pc2 = kes::fs::machineRoot(u"PC2");
  ASSERT_TRUE(pc1);
  ASSERT_TRUE(pc2);
  ASSERT_TRUE(kes::fs::machineRoot(u"PC3"));
  ASSERT_EQ(kes::fs::addMachineAlias(u"PC9", pc1.path), ERROR_SUCCESS);
  ASSERT_EQ(kes::fs::addMachineAlias(u"PC3", pc2.path), ERROR_SUCCESS);
  std::vector<std::u16string> names;
  ASSERT_EQ(kes::fs::machineNames(names), ERROR_SUCCESS);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"PC2", u"PC3", u"PC9"}));
}

// Computers renamed at once by processes of their own keep each other's aliases.
TEST_F(FsTest, ComputersRenamedTogetherByProcessesOfTheirOwnKeepEachOthersAliases) {
  constexpr int kComputers = 12;
  const auto named = [](const char* stem, int i) { return kes::text::toUtf16(stem + std::to_string(i)); };
  std::vector<stdfs::path> folders;
  for (int i = 0; i < kComputers; ++i) {
    const auto root = kes::fs::machineRoot(named("OLD", i));
    ASSERT_TRUE(root);
    folders.push_back(root.path);
  }
  const std::vector<int> statuses = kes::testing::RunAtOnce(kComputers, [&](int i) {
    return kes::fs::addMachineAlias(named("NEW", i), folders[static_cast<std::size_t>(i)]) == ERROR_SUCCESS ? 0 : 1;
  });
  EXPECT_EQ(statuses, std::vector<int>(kComputers, 0));
  for (int i = 0; i < kComputers; ++i)
    EXPECT_EQ(kes::fs::findMachineRoot(named("NEW", i)).path, folders[i]) << i;
}

TEST_F(FsTest, LocalHostIsTheLinuxHostOnly) {
  const std::u16string host = kes::text::toUtf16(linuxHostName());
  EXPECT_TRUE(kes::fs::isLocalHost(host));
  EXPECT_TRUE(kes::fs::isLocalHost(kes::text::toLower(host)));
  if (!kes::text::equalsNoCase(host, u"TESTHOST")) {
    EXPECT_FALSE(kes::fs::isLocalHost(u"TESTHOST"));
    EXPECT_FALSE(kes::fs::isLocalHost(u"localhost"));  // this process plays TESTHOST
  }
  EXPECT_FALSE(kes::fs::isLocalHost(u"../x"));
  ScopedEnv unset("KESTRAVA_COMPUTERNAME", std::nullopt);
  EXPECT_TRUE(kes::fs::isLocalHost(u"localhost"));
  EXPECT_TRUE(kes::fs::isLocalHost(u""));
}

TEST_F(FsTest, WindowsPathsMapOntoMachineRoots) {
  kes::fs::machineRoot(u"PC1");
  struct Case {
    std::u16string in;
    DWORD error;
    std::string out;  // below the network root, or a relative path
  } cases[] = {
      {u"C:\\A\\B", ERROR_SUCCESS, "hosts/TESTHOST/drive_c/A/B"},
      {u"c:/a/b/", ERROR_SUCCESS, "hosts/TESTHOST/drive_c/a/b"},
      {u"D:\\Data", ERROR_SUCCESS, "hosts/TESTHOST/drive_d/Data"},
      {u"C:", ERROR_SUCCESS, "hosts/TESTHOST/drive_c"},
      {u"\\Users\\x", ERROR_SUCCESS, "hosts/TESTHOST/drive_c/Users/x"},
      {u"%SystemDrive%\\Temp", ERROR_SUCCESS, "hosts/TESTHOST/drive_c/Temp"},
      {u"%systemroot%\\System32", ERROR_SUCCESS, "hosts/TESTHOST/drive_c/Windows/System32"},
      {u"%Unknown%\\x", ERROR_SUCCESS, "%Unknown%/x"},
      {u"C:\\A\\..\\B\\.\\C", ERROR_SUCCESS, "hosts/TESTHOST/drive_c/B/C"},
      {u"\\\\?\\C:\\Long", ERROR_SUCCESS, "hosts/TESTHOST/drive_c/Long"},
      {u"\\\\PC1\\C$\\X", ERROR_SUCCESS, "hosts/PC1/drive_c/X"},
      {u"\\\\pc1.corp.example\\d$\\Y", ERROR_SUCCESS, "hosts/PC1/drive_d/Y"},
      {u"\\\\PC1\\ADMIN$\\Temp", ERROR_SUCCESS, "hosts/PC1/drive_c/Windows/Temp"},
      {u"\\\\?\\UNC\\PC1\\C$\\Z", ERROR_SUCCESS, "hosts/PC1/drive_c/Z"},
      {u"\\\\localhost\\C$\\Z", ERROR_SUCCESS, "hosts/TESTHOST/drive_c/Z"},
      {u"A\\B\\c.txt", ERROR_SUCCESS, "A/B/c.txt"},
      {u"..\\up", ERROR_SUCCESS, "../up"},
      {u"C:\\..\\x", ERROR_BAD_PATHNAME, ""},
      {u"C:\\A\\..\\..\\x", ERROR_BAD_PATHNAME, ""},
      {u"\\..\\..\\etc\\passwd", ERROR_BAD_PATHNAME, ""},
      {u"\\\\PC1\\C$\\..\\..\\TESTHOST", ERROR_BAD_PATHNAME, ""},
      {u"\\\\PC1\\ADMIN$\\..\\x", ERROR_BAD_PATHNAME, ""},
      {u"\\\\..\\C$\\x", ERROR_INVALID_NAME, ""},
      {u"C:\\a|b", ERROR_INVALID_NAME, ""},
      {u"C:\\a:b", ERROR_INVALID_NAME, ""},
      {u"C:\\Temp\\\xD800", ERROR_INVALID_NAME, ""},
      {u"C:\\Temp\\x\xDC00y\\z", ERROR_INVALID_NAME, ""},
      {u"\\\\PC1\\C$\\\xDBFF", ERROR_INVALID_NAME, ""},
      {u"Temp\\\xD800", ERROR_INVALID_NAME, ""},
      {u"C:\\Temp\\\U0001F600", ERROR_SUCCESS, "hosts/TESTHOST/drive_c/Temp/\xF0\x9F\x98\x80"},
      {u"\\\\NOSUCH\\C$\\x", ERROR_BAD_NETPATH, ""},
      {u"\\\\10.0.0.1\\C$\\x", ERROR_BAD_NETPATH, ""},
      {u"\\\\PC1\\share\\x", ERROR_BAD_NET_NAME, ""},
      {u"\\\\PC1", ERROR_BAD_NET_NAME, ""},
      {u"\\\\.\\pipe\\x", ERROR_BAD_PATHNAME, ""},
      {u"C:\\Temp\\NUL", ERROR_INVALID_NAME, ""},
      {u"C:\\Temp\\con.txt", ERROR_INVALID_NAME, ""},
      {u"C:\\Temp\\Aux .log\\x", ERROR_INVALID_NAME, ""},
      {u"C:\\Temp\\lpt9", ERROR_INVALID_NAME, ""},
      {u"C:\\Temp\\COM\u00B9", ERROR_INVALID_NAME, ""},
      {u"\\\\PC1\\C$\\prn", ERROR_INVALID_NAME, ""},
      {u"Temp\\nul.", ERROR_INVALID_NAME, ""},
      {u"C:\\Temp\\console\\COM10\\lpt\\nul_\\CON2", ERROR_SUCCESS,
       "hosts/TESTHOST/drive_c/Temp/console/COM10/lpt/nul_/CON2"},
      {u"C:x", ERROR_BAD_PATHNAME, ""},
      {u"c:..\\x", ERROR_BAD_PATHNAME, ""},
      {u"C:Windows\\System32", ERROR_BAD_PATHNAME, ""},
      {u"%SystemDrive%Temp", ERROR_BAD_PATHNAME, ""},
      {u"\\\\?\\..\\..\\etc\\passwd", ERROR_BAD_PATHNAME, ""},
      {u"\\\\?\\Temp\\x", ERROR_BAD_PATHNAME, ""},
      {u"\\\\?\\\\Temp", ERROR_BAD_PATHNAME, ""},
      {u"\\\\?\\C:x", ERROR_BAD_PATHNAME, ""},
      {u"\\\\?\\D:", ERROR_SUCCESS, "hosts/TESTHOST/drive_d"},
      {u"", ERROR_PATH_NOT_FOUND, ""},
  };
  for (const auto& c : cases) {
    const auto r = kes::fs::fromWindowsPath(c.in);
    EXPECT_EQ(r.error, c.error) << kes::text::toUtf8(c.in);
    if (c.error != ERROR_SUCCESS) continue;
    const stdfs::path expected = c.out.starts_with("hosts/") ? root_ / c.out : stdfs::path(c.out);
    EXPECT_EQ(r.path, expected) << kes::text::toUtf8(c.in);
  }
}

// "%windir%" grows as it expands: a path within the longest one may expand past it, and then names nothing.
TEST_F(FsTest, ASystemVariablePathIsExpandedWholePastTheLongest) {
  // Each "\\%windir%" becomes the 11 characters of "\\C:\\Windows": never cut, never emptied, so it cannot map
  // as the drive's root and what follows.
  std::u16string path = u"C:";
  for (int i = 0; i < 2979; ++i) path += u"\\%windir%";
  ASSERT_LT(path.size(), 32767u);
  EXPECT_EQ(kes::fs::expandSystemVariables(path).size(), 2u + 11u * 2979u);
}

TEST_F(FsTest, DriveLettersFollowTheGivenComputer) {
  kes::fs::machineRoot(u"PC1");
  EXPECT_EQ(kes::fs::fromWindowsPath(u"C:\\X", u"pc1").path, root_ / "hosts/PC1/drive_c/X");
  EXPECT_EQ(kes::fs::fromWindowsPath(u"C:\\X", u"PC9").error, ERROR_BAD_NETPATH);
}

// A program whose tokens' rule was never handed in reaches no computer's drives, its own neither.
TEST_F(FsTest, WithoutTheTokensRuleNoComputerIsReached) {
  kes::fs::machineRoot(u"PC1");
  struct Restore {
    ~Restore() { kes::fs::authorizeComputersWith(kes::accounts::authorizeComputer); }
  } restore;
  kes::fs::authorizeComputersWith(nullptr);
  EXPECT_EQ(kes::fs::fromWindowsPath(u"C:\\X").error, ERROR_ACCESS_DENIED);
  EXPECT_EQ(kes::fs::fromWindowsPath(u"\\\\PC1\\C$\\X").error, ERROR_ACCESS_DENIED);
  kes::fs::authorizeComputersWith(kes::accounts::authorizeComputer);
  EXPECT_EQ(kes::fs::fromWindowsPath(u"C:\\X").path, drive_ / "X");
}

TEST_F(FsTest, ExistingFoldersMatchWithoutCase) {
  const stdfs::path sys = drive_ / "Windows/System32";
  stdfs::create_directories(sys);
  EXPECT_EQ(kes::fs::fromWindowsPath(u"C:\\WINDOWS\\system32\\New\\file.txt").path, sys / "New/file.txt");
}

TEST_F(FsTest, LinksAreFollowedOnlyInsideTheirDrive) {
  stdfs::create_directories(drive_ / "Data");
  stdfs::create_directories(outside_);
  std::ofstream(outside_ / "victim.txt") << "x";
  std::ofstream(drive_ / "Data/real.txt") << "x";
  stdfs::create_directory_symlink(outside_, drive_ / "Temp");
  stdfs::create_directory_symlink("../../../outside", drive_ / "Relative");
  stdfs::create_directory_symlink("..", drive_ / "Up");
  stdfs::create_directory_symlink("Data", drive_ / "Alias");
  stdfs::create_directory_symlink(".", drive_ / "Dot");
  stdfs::create_symlink("Loop", drive_ / "Loop");
  stdfs::create_symlink(outside_ / "new.txt", drive_ / "Data/Dangling");
  stdfs::create_symlink(outside_ / "victim.txt", drive_ / "Data/FileLink");
  stdfs::create_symlink("real.txt", drive_ / "Data/Near");

  using kes::fs::LastLink;
  struct Case {
    std::u16string in;
    LastLink last;
    DWORD error;
    std::string out;  // below the drive
  } cases[] = {
      {u"C:\\Temp", LastLink::Follow, ERROR_BAD_PATHNAME, ""},
      {u"C:\\temp\\victim.txt", LastLink::Follow, ERROR_BAD_PATHNAME, ""},
      {u"C:\\Temp\\victim.txt", LastLink::Name, ERROR_BAD_PATHNAME, ""},
      {u"\\\\TESTHOST\\C$\\Temp\\x", LastLink::Follow, ERROR_BAD_PATHNAME, ""},
      {u"C:\\RELATIVE\\victim.txt", LastLink::Follow, ERROR_BAD_PATHNAME, ""},
      {u"C:\\Up\\machine.db", LastLink::Follow, ERROR_BAD_PATHNAME, ""},
      {u"C:\\Loop", LastLink::Follow, ERROR_BAD_PATHNAME, ""},
      {u"C:\\Data\\Dangling", LastLink::Follow, ERROR_BAD_PATHNAME, ""},
      {u"C:\\Data\\FileLink", LastLink::Follow, ERROR_BAD_PATHNAME, ""},
      {u"C:\\Alias\\real.txt", LastLink::Follow, ERROR_SUCCESS, "Alias/real.txt"},
      {u"C:\\Dot\\DOT\\data\\Near", LastLink::Follow, ERROR_SUCCESS, "Dot/Dot/Data/Near"},
      {u"C:\\Alias\\New\\file.txt", LastLink::Follow, ERROR_SUCCESS, "Alias/New/file.txt"},
      // The link itself, to remove it: where it leads does not matter, the way to it does.
      {u"C:\\Temp", LastLink::Name, ERROR_SUCCESS, "Temp"},
      {u"C:\\data\\dangling", LastLink::Name, ERROR_SUCCESS, "Data/Dangling"},
      {u"C:\\Loop", LastLink::Name, ERROR_SUCCESS, "Loop"},
  };
  for (const auto& c : cases) {
    const auto r = kes::fs::fromWindowsPath(c.in, {}, c.last);
    EXPECT_EQ(r.error, c.error) << kes::text::toUtf8(c.in);
    if (c.error != ERROR_SUCCESS) continue;
    EXPECT_EQ(r.path, drive_ / c.out) << kes::text::toUtf8(c.in);
  }
}

TEST_F(FsTest, OpeningStaysBeneathTheDriveWhenALinkIsSwappedIn) {
  stdfs::create_directories(drive_ / "Data");
  stdfs::create_directories(drive_ / "Swap");
  stdfs::create_directories(outside_);
  std::ofstream(outside_ / "victim.txt") << "outside";
  std::ofstream(drive_ / "Swap/victim.txt") << "inside";
  std::ofstream(drive_ / "Data/real.txt") << "real";
  stdfs::create_directory_symlink("Data", drive_ / "Alias");
  auto read = [](int fd) {
    char buffer[16] = {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  };

  int fd = -1;
  ASSERT_EQ(kes::fs::openWindowsPath(u"C:\\data\\REAL.txt", {}, O_RDONLY, 0, fd), ERROR_SUCCESS);
  EXPECT_EQ(read(fd), "real");
  ASSERT_EQ(kes::fs::openWindowsPath(u"C:\\Alias\\real.txt", {}, O_RDONLY, 0, fd), ERROR_SUCCESS);
  EXPECT_EQ(read(fd), "real");
  ASSERT_EQ(kes::fs::openWindowsPath(u"C:\\Data\\made.txt", {}, O_WRONLY | O_CREAT | O_EXCL, 0600, fd), ERROR_SUCCESS);
  ::close(fd);
  EXPECT_TRUE(stdfs::exists(drive_ / "Data/made.txt"));
  EXPECT_EQ(kes::fs::openWindowsPath(u"C:\\Data\\none.txt", {}, O_RDONLY, 0, fd), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(fd, -1);

  // The path is mapped while Swap is a folder of the drive; then Swap becomes a link out of it. What the
  // mapping checked no longer holds by the time a plain open comes; the opening itself refuses.
  const auto mapped = kes::fs::fromWindowsPath(u"C:\\Swap\\victim.txt");
  ASSERT_TRUE(mapped);
  stdfs::remove_all(drive_ / "Swap");
  stdfs::create_directory_symlink(outside_, drive_ / "Swap");
  EXPECT_EQ(readFile(mapped.path), "outside");
  EXPECT_EQ(kes::fs::openMappedPath(mapped.path, O_RDONLY, 0, fd), ERROR_BAD_PATHNAME);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(kes::fs::openWindowsPath(u"C:\\Swap\\victim.txt", {}, O_RDONLY, 0, fd), ERROR_BAD_PATHNAME);
  // Nor does ".." or a path off every drive.
  EXPECT_EQ(kes::fs::openMappedPath(drive_ / "Data/../../machine.db", O_RDONLY, 0, fd), ERROR_BAD_PATHNAME);
  EXPECT_EQ(kes::fs::openMappedPath(outside_ / "victim.txt", O_RDONLY, 0, fd), ERROR_BAD_PATHNAME);
}

TEST_F(FsTest, EveryKindOfOperationActsBeneathTheDrive) {
  stdfs::create_directories(drive_ / "Data/Full");
  std::ofstream(drive_ / "Data/a.txt") << "a";
  std::ofstream(drive_ / "Data/b.txt") << "b";
  std::ofstream(drive_ / "Data/Full/c.txt") << "c";
  stdfs::create_symlink("a.txt", drive_ / "Data/Link");
  const auto map = [](std::u16string_view path, kes::fs::LastLink last = kes::fs::LastLink::Follow) {
    return kes::fs::fromWindowsPath(path, {}, last).path;
  };
  using kes::fs::LastLink;

  struct stat st {};
  ASSERT_EQ(kes::fs::statMappedPath(map(u"C:\\Data\\Link"), st), ERROR_SUCCESS);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(kes::fs::statMappedPath(map(u"C:\\Data\\Link", LastLink::Name), st, LastLink::Name), ERROR_SUCCESS);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(kes::fs::statMappedPath(map(u"C:\\"), st), ERROR_SUCCESS);
  EXPECT_EQ(kes::fs::statMappedPath(map(u"C:\\Data\\none"), st), ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(kes::fs::makeMappedFolder(map(u"C:\\Data\\New")), ERROR_SUCCESS);
  EXPECT_EQ(kes::fs::makeMappedFolder(map(u"C:\\Data\\New")), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(kes::fs::makeMappedFolder(map(u"C:\\Data\\Missing\\New")), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(kes::fs::makeMappedFolders(map(u"C:\\Data\\Deep\\Er\\Est")), ERROR_SUCCESS);
  EXPECT_TRUE(stdfs::is_directory(drive_ / "Data/Deep/Er/Est"));
  EXPECT_EQ(kes::fs::makeMappedFolders(map(u"C:\\Data\\a.txt\\x")), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(kes::fs::makeMappedFolders(map(u"D:\\Made\\Anew")), ERROR_SUCCESS);
  EXPECT_TRUE(stdfs::is_directory(root_ / "hosts/TESTHOST/drive_d/Made/Anew"));

  EXPECT_EQ(kes::fs::renameMappedPath(map(u"C:\\Data\\a.txt"), map(u"C:\\Data\\b.txt"), false), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(kes::fs::renameMappedPath(map(u"C:\\Data\\b.txt"), map(u"C:\\Data\\New\\b.txt")), ERROR_SUCCESS);
  EXPECT_EQ(readFile(drive_ / "Data/New/b.txt"), "b");
  EXPECT_EQ(kes::fs::renameMappedPath(map(u"C:\\"), map(u"C:\\Data\\Drive")), ERROR_BAD_PATHNAME);

  std::vector<kes::fs::MappedEntry> entries;
  ASSERT_EQ(kes::fs::listMappedFolder(map(u"C:\\data"), entries), ERROR_SUCCESS);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<std::string> listed;
  for (const auto& e : entries) listed.push_back(e.name + (e.link ? "@" : e.directory ? "/" : ""));
  EXPECT_EQ(listed, (std::vector<std::string>{"Deep/", "Full/", "Link@", "New/", "a.txt"}));
  EXPECT_EQ(kes::fs::listMappedFolder(map(u"C:\\Data\\a.txt"), entries), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(kes::fs::listMappedFolder(map(u"C:\\Data\\none"), entries), ERROR_PATH_NOT_FOUND);

  EXPECT_EQ(kes::fs::copyMappedFile(map(u"C:\\Data\\a.txt"), map(u"C:\\Data\\New\\b.txt"), false), ERROR_FILE_EXISTS);
  EXPECT_EQ(kes::fs::copyMappedFile(map(u"C:\\Data\\a.txt"), map(u"C:\\Data\\New\\b.txt")), ERROR_SUCCESS);
  EXPECT_EQ(readFile(drive_ / "Data/New/b.txt"), "a");
  EXPECT_EQ(kes::fs::copyMappedFile(map(u"C:\\Data\\Full"), map(u"C:\\Data\\x.txt")), ERROR_FILE_NOT_FOUND);

  // A link is removed itself; a folder with something in it stays.
  EXPECT_EQ(kes::fs::removeMappedPath(map(u"C:\\Data\\Link", LastLink::Name), false), ERROR_SUCCESS);
  EXPECT_EQ(readFile(drive_ / "Data/a.txt"), "a");
  EXPECT_EQ(kes::fs::removeMappedPath(map(u"C:\\Data\\Full"), true), ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(kes::fs::removeMappedPath(map(u"C:\\Data\\none"), false), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(kes::fs::removeMappedPath(map(u"C:\\Data\\a.txt"), false), ERROR_SUCCESS);
  EXPECT_FALSE(stdfs::exists(drive_ / "Data/a.txt"));
}

// A copy cut short by a full disk takes away the file it made, so that a copy again without overwrite
// makes it whole; a file it was to overwrite stays.
TEST_F(FsTest, ACopyCutShortTakesAwayOnlyTheFileItMade) {
  stdfs::create_directories(drive_ / "Data");
  const std::string content(64 * 1024, 'x');
  std::ofstream(drive_ / "Data/big.bin", std::ios::binary) << content;
  const auto map = [](std::u16string_view path) { return kes::fs::fromWindowsPath(path).path; };
  // Only an overwrite finds a file there before it.
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "overwriting" : "without overwrite");
    if (replace) std::ofstream(drive_ / "Data/copy.bin") << "old";
    std::string said;
    EXPECT_EQ(kes::testing::onFullDisk(4096, [&] {
      return kes::fs::copyMappedFile(map(u"C:\\Data\\big.bin"), map(u"C:\\Data\\copy.bin"), replace) ? 0 : 1;
    }, said), 0) << "the copy fails";
    EXPECT_EQ(stdfs::exists(drive_ / "Data/copy.bin"), replace);
    EXPECT_EQ(kes::fs::copyMappedFile(map(u"C:\\Data\\big.bin"), map(u"C:\\Data\\copy.bin"), replace), ERROR_SUCCESS);
    EXPECT_TRUE(readFile(drive_ / "Data/copy.bin") == content) << "the copy is whole";
    stdfs::remove(drive_ / "Data/copy.bin");
  }
}

TEST_F(FsTest, NoKindOfOperationFollowsALinkSwappedInOffTheDrive) {
  // Each operation runs on paths mapped while Swap was a folder of the drive; Swap then leads outside,
  // where a folder of the same shape waits.
  const auto reset = [&] {
    stdfs::remove_all(drive_);
    stdfs::remove_all(outside_);
    for (const stdfs::path& base : {drive_ / "Swap", outside_}) {
      stdfs::create_directories(base / "Folder/Inner");
      std::ofstream(base / "victim.txt") << "victim";
    }
    stdfs::create_directories(drive_ / "Safe");
  };
  const auto swap = [&] {
    stdfs::remove_all(drive_ / "Swap");
    stdfs::create_directory_symlink(outside_, drive_ / "Swap");
  };
  // The paths as the mapping checked them while Swap was a plain folder.
  struct Mapped {
    stdfs::path victim, made, deep, inner, folder, got, mine;
  };
  const auto mapAll = [] {
    const auto map = [](std::u16string_view path) {
      const auto r = kes::fs::fromWindowsPath(path);
      EXPECT_TRUE(r) << kes::text::toUtf8(path);
      return r.path;
    };
    return Mapped{map(u"C:\\Swap\\victim.txt"), map(u"C:\\Swap\\Made"), map(u"C:\\Swap\\Folder\\Inner\\Made"),
                  map(u"C:\\Swap\\Folder\\Inner"), map(u"C:\\Swap\\Folder"), map(u"C:\\Safe\\got.txt"),
                  map(u"C:\\Safe\\mine.txt")};
  };
  const struct {
    const char* kind;
    std::function<DWORD(const Mapped&)> operation;
  } cases[] = {
      {"status", [](const Mapped& m) {
         struct stat st {};
         return kes::fs::statMappedPath(m.victim, st);
       }},
      {"make a folder", [](const Mapped& m) { return kes::fs::makeMappedFolder(m.made); }},
      {"make folders", [](const Mapped& m) { return kes::fs::makeMappedFolders(m.deep); }},
      {"remove a file", [](const Mapped& m) { return kes::fs::removeMappedPath(m.victim, false); }},
      {"remove a folder", [](const Mapped& m) { return kes::fs::removeMappedPath(m.inner, true); }},
      {"rename from", [](const Mapped& m) { return kes::fs::renameMappedPath(m.victim, m.got); }},
      {"rename onto", [&](const Mapped& m) {
         std::ofstream(drive_ / "Safe/mine.txt") << "mine";
         return kes::fs::renameMappedPath(m.mine, m.victim);
       }},
      {"list", [](const Mapped& m) {
         std::vector<kes::fs::MappedEntry> entries;
         return kes::fs::listMappedFolder(m.folder, entries);
       }},
      {"copy from", [](const Mapped& m) { return kes::fs::copyMappedFile(m.victim, m.got); }},
      {"copy onto", [&](const Mapped& m) {
         std::ofstream(drive_ / "Safe/mine.txt") << "mine";
         return kes::fs::copyMappedFile(m.mine, m.victim);
       }},
      {"open", [](const Mapped& m) {
         int fd = -1;
         return kes::fs::openMappedPath(m.victim, O_WRONLY | O_TRUNC, 0, fd);
       }},
      // What may also take a path off every drive keeps one on a drive beneath it.
      {"host status", [](const Mapped& m) {
         struct stat st {};
         return kes::fs::statHostPath(m.victim, st);
       }},
      {"host folders", [](const Mapped& m) { return kes::fs::makeHostFolders(m.deep); }},
      {"host remove", [](const Mapped& m) { return kes::fs::removeHostPath(m.victim, false); }},
      {"host list", [](const Mapped& m) {
         std::vector<kes::fs::MappedEntry> entries;
         return kes::fs::listHostFolder(m.folder, entries);
       }},
      {"replace", [](const Mapped& m) { return kes::fs::replaceHostFile(m.victim, "replaced"); }},
  };
  for (const auto& c : cases) {
    reset();
    const Mapped mapped = mapAll();
    swap();
    EXPECT_EQ(c.operation(mapped), ERROR_BAD_PATHNAME) << c.kind;
    EXPECT_EQ(readFile(outside_ / "victim.txt"), "victim") << c.kind;
    EXPECT_TRUE(stdfs::is_directory(outside_ / "Folder/Inner")) << c.kind;
    EXPECT_FALSE(stdfs::exists(outside_ / "Made")) << c.kind;
    EXPECT_FALSE(stdfs::exists(outside_ / "Folder/Inner/Made")) << c.kind;
  }
}

TEST_F(FsTest, AReplacedFileIsTheOldOrTheNewAndLeavesNothingBeside) {
  const stdfs::path host = root_ / "host";
  stdfs::create_directories(drive_ / "Data/Folder");
  stdfs::create_directories(host);
  std::ofstream(drive_ / "Data/old.txt") << "old";
  stdfs::permissions(drive_ / "Data/old.txt", stdfs::perms::owner_read | stdfs::perms::owner_write);
  using kes::fs::FileReplacement;
  struct Case {
    const char* what;
    stdfs::path target;
    bool replace;
    DWORD result;
    std::string content;  // what the target holds afterwards; empty for nothing
  } cases[] = {
      {"a new file", drive_ / "Data/new.txt", true, ERROR_SUCCESS, "written"},
      {"over an old one", drive_ / "Data/old.txt", true, ERROR_SUCCESS, "written"},
      {"kept without replace", drive_ / "Data/new.txt", false, ERROR_FILE_EXISTS, "written"},
      {"a folder in the way", drive_ / "Data/Folder", true, ERROR_ACCESS_DENIED, ""},
      {"a missing folder", drive_ / "Data/None/x.txt", true, ERROR_PATH_NOT_FOUND, ""},
      {"off every drive", host / "file.txt", true, ERROR_SUCCESS, "written"},
  };
  for (const auto& c : cases) {
    FileReplacement file;
    DWORD rc = file.open(c.target);
    if (rc == ERROR_SUCCESS) {
      EXPECT_EQ(file.write("writ"), ERROR_SUCCESS) << c.what;
      EXPECT_EQ(file.write("ten"), ERROR_SUCCESS) << c.what;
      // Until it is put in place, the target is as it was.
      if (c.replace && stdfs::is_regular_file(c.target)) {
        EXPECT_NE(readFile(c.target), "written") << c.what;
      }
      rc = file.commit(c.replace);
    }
    EXPECT_EQ(rc, c.result) << c.what;
    if (!c.content.empty()) {
      EXPECT_EQ(readFile(c.target), c.content) << c.what;
    }
  }
  // The old file's permissions stay; a file dropped before its commit leaves the target alone.
  EXPECT_EQ(stdfs::status(drive_ / "Data/old.txt").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  {
    FileReplacement dropped;
    ASSERT_EQ(dropped.open(drive_ / "Data/old.txt"), ERROR_SUCCESS);
    dropped.write("dropped");
  }
  EXPECT_EQ(readFile(drive_ / "Data/old.txt"), "written");
  std::vector<std::string> left;
  for (const stdfs::path& folder : {drive_ / "Data", host})
    for (const auto& entry : stdfs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Folder", "file.txt", "new.txt", "old.txt"}));
}

TEST_F(FsTest, AFileNameIsOneComponentWindowsCanHold) {
  for (const std::u16string_view name : {u"a.txt", u"name with blanks", u"~$Budget.xlsx", u"\u00e9t\u00e9.doc", u"100%"})
    EXPECT_TRUE(kes::fs::isFileName(name)) << kes::text::toUtf8(name);
  for (const std::u16string_view name : {u"", u".", u"..", u"..\\victim.txt", u"..\\Users\\Public\\report.docx",
                                         u"a/b", u"C:x", u"*.tmp", u"a?", u"bell\x01", u"a|b",
                                         u"\xD800", u"x\xDC00", u"NUL", u"com3.log", u"Prn. .txt"})
    EXPECT_FALSE(kes::fs::isFileName(name)) << kes::text::toUtf8(name);
}

// A walk holds a folder open at each level: a tree deeper than it walks is refused as a whole rather than
// walked until the descriptors run out and its deepest part is left out unseen.
TEST_F(FsTest, AWalkSeesEveryEntryOfATreeUpToItsDepthAndRefusesADeeperOne) {
  struct Case {
    int depth;  // folders below the first
    DWORD code;
  } cases[] = {{0, ERROR_SUCCESS}, {3, ERROR_SUCCESS}, {256, ERROR_SUCCESS}, {257, ERROR_FILENAME_EXCED_RANGE}};
  for (const Case& c : cases) {
    const stdfs::path top = root_ / ("tree" + std::to_string(c.depth));
    stdfs::path bottom = top;
    for (int i = 0; i < c.depth; ++i) bottom /= "d";
    stdfs::create_directories(bottom);
    std::ofstream(bottom / "f") << "12345";
    std::ofstream(top / "g") << "67";
    stdfs::create_directory_symlink(root_, top / "up");  // neither followed nor walked into
    int folders = 0, files = 0, links = 0;
    off_t bytes = 0;
    const DWORD rc = kes::fs::walkHostFolder(top, [&](const struct stat& st) {
      folders += S_ISDIR(st.st_mode) ? 1 : 0;
      links += S_ISLNK(st.st_mode) ? 1 : 0;
      if (S_ISREG(st.st_mode)) {
        ++files;
        bytes += st.st_size;
      }
    });
    EXPECT_EQ(rc, c.code) << c.depth;
    if (c.code != ERROR_SUCCESS) continue;
    EXPECT_EQ(folders, c.depth) << c.depth;
    EXPECT_EQ(files, 2) << c.depth;
    EXPECT_EQ(bytes, 7) << c.depth;
    EXPECT_EQ(links, 1) << c.depth;
  }
}

// Walks run side by side: one holds a few descriptors however deep its tree, and a folder left unopened
// for want of them would leave the rest of its tree out unseen, so the walk says so.
TEST_F(FsTest, AWalkHoldsAFewDescriptorsAndSaysWhenItRunsOut) {
  const stdfs::path top = root_ / "tree";
  stdfs::path bottom = top;
  for (int i = 0; i < 256; ++i) bottom /= "d";
  stdfs::create_directories(bottom);
  std::ofstream(bottom / "f") << "x";
  struct Case {
    int spare;  // descriptors the walk may open
    bool whole;
  } cases[] = {{5, true}, {2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spare);
    // The limit is the whole process's: a child of its own holds it.
    const pid_t child = ::fork();
    if (child == 0) {
      // A descriptor takes the lowest free number: the limit leaves the walk that many free below it,
      // whatever earlier tests of this process left open among them.
      int limit = 0;
      for (int free = 0; free < c.spare; ++limit)
        if (::fcntl(limit, F_GETFD) < 0) ++free;
      rlimit few{};
      if (::getrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(2);
      few.rlim_cur = static_cast<rlim_t>(limit);
      if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(2);
      int seen = 0;
      const DWORD rc = kes::fs::walkHostFolder(top, [&](const struct stat&) { ++seen; });
      const bool answered = c.whole ? rc == ERROR_SUCCESS && seen == 257
                                    : rc == ERROR_TOO_MANY_OPEN_FILES && seen > 0 && seen < 257;
      ::_exit(answered ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    const int status = kes::testing::WaitForChild(child, std::chrono::seconds(10));
    ASSERT_NE(status, -1) << "hang guard, ten times a busy machine's moment: the walk never ended";
    EXPECT_EQ(status, 0) << "1: the walk did not see the whole tree or say it ran out, 2: no limit set";
  }
}

// A database's folder that could not be held for want of a descriptor is not held at all: the open says so,
// and a later open of a file there names the folder as any other would.
TEST_F(FsTest, ADatabaseFolderNotHeldForWantOfADescriptorIsHeldByTheNextOpen) {
  stdfs::create_directories(outside_);
  const stdfs::path file = outside_ / "store.db";
  std::ofstream(file) << "x";
  // The limit is the whole process's: a child of its own holds it.
  const pid_t child = ::fork();
  if (child == 0) {
    // One free descriptor below the limit: enough to find the folder, none to hold it.
    int limit = 0;
    for (int free = 0; free < 1; ++limit)
      if (::fcntl(limit, F_GETFD) < 0) ++free;
    rlimit was{};
    if (::getrlimit(RLIMIT_NOFILE, &was) != 0) ::_exit(2);
    rlimit few = was;
    few.rlim_cur = static_cast<rlim_t>(limit);
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(2);
    kes::fs::SqliteFile starved;
    const DWORD refused = starved.open(file);
    if (::setrlimit(RLIMIT_NOFILE, &was) != 0) ::_exit(2);
    if (refused != ERROR_TOO_MANY_OPEN_FILES) ::_exit(3);
    kes::fs::SqliteFile later;
    struct stat st {};
    if (later.open(file) != ERROR_SUCCESS || later.status(st) != ERROR_SUCCESS) ::_exit(4);
    ::_exit(S_ISREG(st.st_mode) ? 0 : 4);
  }
  ASSERT_GT(child, 0);
  const int status = kes::testing::WaitForChild(child, std::chrono::seconds(10));
  ASSERT_NE(status, -1) << "hang guard, ten times a busy machine's moment: the open never ended";
  EXPECT_EQ(status, 0) << "2: no limit set, 3: the starved open was not refused, 4: the later open holds no folder";
}

// Coming back up from a folder moved away meanwhile, the walk finds the one above it again by its name;
// when that is gone too, the folders still to walk there are out of reach and the walk says so.
TEST_F(FsTest, AWalkComesBackUpPastAFolderMovedAway) {
  struct Case {
    bool renameAbove;
    DWORD code;
  } cases[] = {{false, ERROR_SUCCESS}, {true, ERROR_PATH_NOT_FOUND}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.renameAbove);
    const stdfs::path top = root_ / "tree";
    stdfs::remove_all(top);
    stdfs::remove_all(root_ / "moved");
    stdfs::create_directories(top / "A" / "B" / "B1");
    stdfs::create_directories(top / "A" / "C");
    std::ofstream(top / "A" / "B" / "mark") << "marker!";
    std::ofstream(top / "A" / "B" / "B1" / "f") << "1";
    std::ofstream(top / "A" / "C" / "f") << "2";
    int files = 0, folders = 0;
    bool moved = false;
    const DWORD rc = kes::fs::walkHostFolder(top, [&](const struct stat& st) {
      folders += S_ISDIR(st.st_mode) ? 1 : 0;
      if (!S_ISREG(st.st_mode)) return;
      ++files;
      // The mark is seen while the walk is in B: B goes elsewhere, and A with it out of its name.
      if (st.st_size == 7 && !moved) {
        moved = true;
        stdfs::rename(top / "A" / "B", root_ / "moved");
        if (c.renameAbove) stdfs::rename(top / "A", top / "Z");
      }
    });
    EXPECT_TRUE(moved);
    EXPECT_EQ(rc, c.code);
    if (c.code != ERROR_SUCCESS) continue;
    EXPECT_EQ(files, 3);
    EXPECT_EQ(folders, 4);
  }
  stdfs::remove_all(root_ / "moved");
}

TEST_F(FsTest, PathsMapBackToWindowsForm) {
  const stdfs::path hosts = root_ / "hosts";
  struct Case {
    stdfs::path in;
    DWORD error;
    std::u16string out;
  } cases[] = {
      {hosts / "TESTHOST/drive_c/A/B", ERROR_SUCCESS, u"C:\\A\\B"},
      {hosts / "TESTHOST/drive_c", ERROR_SUCCESS, u"C:\\"},
      {hosts / "TESTHOST/drive_d/x/", ERROR_SUCCESS, u"D:\\x"},
      {hosts / "PC1/drive_c/Windows", ERROR_SUCCESS, u"\\\\PC1\\C$\\Windows"},
      {"a/b/c.txt", ERROR_SUCCESS, u"a\\b\\c.txt"},
      {hosts / "TESTHOST", ERROR_BAD_PATHNAME, u""},
      {hosts / "TESTHOST/registry.db", ERROR_BAD_PATHNAME, u""},
      {hosts / "TESTHOST/drive_c/../../../x", ERROR_BAD_PATHNAME, u""},
      {"/etc/passwd", ERROR_BAD_PATHNAME, u""},
  };
  for (const auto& c : cases) {
    const auto r = kes::fs::toWindowsPath(c.in);
    EXPECT_EQ(r.error, c.error) << c.in;
    if (c.error != ERROR_SUCCESS) continue;
    EXPECT_EQ(r.path, c.out) << c.in;
    if (c.out.starts_with(u"C:")) {
      EXPECT_EQ(kes::fs::fromWindowsPath(r.path).path, c.in) << c.in;
    }
  }
}

TEST_F(FsTest, AFileMadeAnewUnderItsPathHasAnotherIdentity) {
  const stdfs::path file = root_ / "db";
  EXPECT_FALSE(kes::fs::fileIdentity(file));
  std::ofstream(file) << "first";
  const auto first = kes::fs::fileIdentity(file);
  ASSERT_TRUE(first);
  std::ofstream(file, std::ios::app) << " and more";
  EXPECT_EQ(kes::fs::fileIdentity(file), first);

  std::ofstream(root_ / "other") << "second";
  stdfs::rename(root_ / "other", file);
  const auto second = kes::fs::fileIdentity(file);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
}

// A move keeps whatever stands at the new name, whether or not the file system knows RENAME_NOREPLACE, and
// also what another puts into a folder's claimed name before the folder is moved onto it.
TEST_F(FsTest, AMoveNeverReplacesWhatStandsAtTheNewName) {
  const stdfs::path from = root_ / "mine", to = root_ / "theirs";
  struct Case {
    const char* what;
    bool folder, taken, noReplaceRefused, claimFilled;
    int error;
  };
  const Case cases[] = {
      {"a file to a free name", false, false, false, false, 0},
      {"a file onto a taken name", false, true, false, false, EEXIST},
      {"a file to a free name, no flag known", false, false, true, false, 0},
      {"a file onto a taken name, no flag known", false, true, true, false, EEXIST},
      {"a folder to a free name", true, false, false, false, 0},
      {"a folder onto an empty folder", true, true, false, false, EEXIST},
      {"a folder to a free name, no flag known", true, false, true, false, 0},
      {"a folder onto an empty folder, no flag known", true, true, true, false, EEXIST},
      {"a folder whose claimed name is filled meanwhile", true, false, true, true, EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeAll({from, to});
    const stdfs::path mine = c.folder ? from / "index.html" : from;
    if (c.folder) stdfs::create_directories(from);
    std::ofstream(mine) << "mine";
    if (c.taken && c.folder) stdfs::create_directories(to);
    if (c.taken && !c.folder) std::ofstream(to) << "theirs";
    const kes::fs::RenameCall rename = [&](const stdfs::path& a, const stdfs::path& b, unsigned flags) {
      if (flags == RENAME_NOREPLACE && c.noReplaceRefused) return EINVAL;
      if (flags == 0 && c.claimFilled) std::ofstream(to / "index.html") << "theirs";
      return kes::fs::systemRename(a, b, flags);
    };

    EXPECT_EQ(kes::fs::moveWithoutReplacing(from, to, rename), c.error);

    EXPECT_EQ(readFile(mine), c.error ? "mine" : "");
    if (c.error && c.folder)
      EXPECT_EQ(readFile(to / "index.html"), c.claimFilled ? "theirs" : "");
    else if (c.error)
      EXPECT_EQ(readFile(to), "theirs");
    else
      EXPECT_EQ(readFile(c.folder ? to / "index.html" : to), "mine");
    EXPECT_EQ(stdfs::exists(from), c.error != 0);
  }
  removeAll({from, to});
}

// A folder put in place of another: in one step where the file system swaps two names, in two where it
// refuses to (as NFS does), the old folder back in place when the new one cannot go in.
TEST_F(FsTest, AFolderIsSwappedIntoPlaceWhetherOrNotTheFileSystemSwapsNames) {
  const stdfs::path from = root_ / "report.writing.1-1", to = root_ / "report", spare = root_ / "report.writing.1-1.replaced";
  // Refuses what a file system without the flag refuses, and fails the move of the new folder in when asked.
  struct Case {
    const char* what;
    bool placeTaken, exchangeRefused, noReplaceRefused, moveInFails;
    int error;
  };
  const Case cases[] = {
      {"swapped in one step", true, false, false, false, 0},
      {"moved into a free place", false, false, false, false, 0},
      {"swapped in two steps", true, true, false, false, 0},
      {"moved where no flag is known", false, true, true, false, 0},
      {"the old folder kept when the new cannot go in", true, true, false, true, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeAll({from, to, spare});
    stdfs::create_directories(from);
    std::ofstream(from / "index.html") << "new";
    if (c.placeTaken) {
      stdfs::create_directories(to);
      std::ofstream(to / "index.html") << "old";
    }
    const kes::fs::RenameCall rename = [&](const stdfs::path& a, const stdfs::path& b, unsigned flags) {
      if ((flags == RENAME_EXCHANGE && c.exchangeRefused) || (flags == RENAME_NOREPLACE && c.noReplaceRefused))
        return EINVAL;
      if (c.moveInFails && a == from && b == to) return EIO;
      return kes::fs::systemRename(a, b, flags);
    };
    EXPECT_EQ(kes::fs::swapFolderIntoPlace(from, to, spare, rename), c.error);
    EXPECT_FALSE(stdfs::exists(spare));
    if (c.error) {
      EXPECT_EQ(readFile(to / "index.html"), "old");
      EXPECT_EQ(readFile(from / "index.html"), "new");
      continue;
    }
    EXPECT_EQ(readFile(to / "index.html"), "new");
    if (c.placeTaken)
      EXPECT_EQ(readFile(from / "index.html"), "old");
    else
      EXPECT_FALSE(stdfs::exists(from));
  }
}
