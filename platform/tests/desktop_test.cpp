// The Linux host's program icons as its desktop finds them: desktop entries under the XDG data folders,
// the icon theme's folders and sizes, its parents and hicolor, and bad entries, pictures and link loops in
// a fixture tree made for each test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/live/desktop.h"
#include "platform/testing/temp_root.h"
#include "platform/tests/png_writer.h"

namespace {

namespace stdfs = std::filesystem;
namespace png = kes::testing::png;
using kes::live::XdgDirs;
using kes::testing::ScopedEnv;

TEST(DesktopEntryTest, ProgramAndIconAsTheEntrySaysThem) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> program, icon;
    bool hidden = false;
  } cases[] = {
      {"plain", "[Desktop Entry]\nType=Application\nExec=/usr/bin/kestrel --new %U\nIcon=kestrel\n", "/usr/bin/kestrel", "kestrel"},
      {"quoted path with blanks", "[Desktop Entry]\nType=Application\nExec=\"/opt/My App/run\" %f\nIcon=/opt/My App/icon.png\n",
       "/opt/My App/run", "/opt/My App/icon.png"},
      {"string escapes, then Exec's", "[Desktop Entry]\nType=Application\nExec=\"/opt/cost\\\\$/run\"\nIcon=my\\sicon\n",
       "/opt/cost$/run", "my icon"},
      {"env prefix", "[Desktop Entry]\nType=Application\nExec=env LANG=C GDK_BACKEND=x11 kestrel-clock %u\nIcon=c\n",
       "kestrel-clock", "c"},
      {"localised icon beside the plain one", "[Desktop Entry]\nType=Application\nIcon[de]=other\nIcon=kestrel\nExec=k\n",
       "k", "kestrel"},
      {"an action's group first", "[Desktop Action new]\nExec=other\nIcon=no\n[Desktop Entry]\nType=Application\nExec=k\n",
       "k", ""},
      {"blanks, comments and CRLF", "# made by hand\r\n[Desktop Entry]\r\nType = Application\r\n  Exec = k  \r\nIcon=i\r\n", "k",
       "i"},
      {"hidden", "[Desktop Entry]\nType=Application\nExec=k\nIcon=i\nHidden=true\n", "k", "i", true},
      {"unterminated quote", "[Desktop Entry]\nType=Application\nExec=\"/opt/k\nIcon=i\n", "", "i"},
      {"repeated key: the first counts", "[Desktop Entry]\nType=Application\nExec=first\nExec=second\n", "first", ""},
      {"a link, not an application", "[Desktop Entry]\nType=Link\nURL=http://x\nIcon=i\n", std::nullopt, std::nullopt},
      {"no entry group", "[Something]\nType=Application\nExec=k\n", std::nullopt, std::nullopt},
      {"not a key file", std::string("\x89PNG\r\n\x1a\n\0\0", 10), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto entry = kes::live::parseDesktopEntry(c.text);
    ASSERT_EQ(entry.has_value(), c.program.has_value()) << c.name;
    if (!entry) continue;
    EXPECT_EQ(entry->program, *c.program) << c.name;
    EXPECT_EQ(entry->icon, *c.icon) << c.name;
    EXPECT_EQ(entry->hidden, c.hidden) << c.name;
  }
}

TEST(IconThemeIndexTest, FoldersWithTheirSizesAndKinds) {
  const auto index = kes::live::parseIconTheme(
      "[Icon Theme]\nName=Kestrel\nInherits=Parent, hicolor\nDirectories=16x16/apps,scalable/apps,broken,missing\n"
      "ScaledDirectories=16x16@2/apps\n"
      "[16x16/apps]\nSize=16\nType=Fixed\n"
      "[scalable/apps]\nSize=48\nMinSize=8\nMaxSize=512\nType=Scalable\n"
      "[broken]\nSize=big\n"
      "[16x16@2/apps]\nSize=16\nScale=2\n");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->inherits, (std::vector<std::string>{"Parent", "hicolor"}));
  ASSERT_EQ(index->directories.size(), 3u);
  EXPECT_EQ(index->directories[0].path, "16x16/apps");
  EXPECT_EQ(index->directories[0].kind, kes::live::IconDirectory::Kind::Fixed);
  EXPECT_EQ(index->directories[1].minSize, 8);
  EXPECT_EQ(index->directories[1].maxSize, 512);
  EXPECT_EQ(index->directories[2].scale, 2);
  EXPECT_EQ(index->directories[2].kind, kes::live::IconDirectory::Kind::Threshold);
  EXPECT_EQ(index->directories[2].threshold, 2);
  EXPECT_FALSE(kes::live::parseIconTheme("[Desktop Entry]\nType=Application\n"));
}

// A fixture desktop: the user's data folder, one system data folder, a config folder and a home, all under
// one temporary folder the environment points at.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.emplace("kes-desktop");
    base_ = folder_->path();
    ASSERT_FALSE(base_.empty());
    env_.emplace_back(std::make_unique<ScopedEnv>("HOME", (base_ / "home").string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (base_ / "home/.local/share").string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (base_ / "home/.config").string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_DATA_DIRS", (base_ / "system").string()));
    Write("system/icons/hicolor/index.theme",
          "[Icon Theme]\nName=Hicolor\nDirectories=16x16/apps,48x48/apps,scalable/apps\n"
          "[16x16/apps]\nSize=16\nType=Threshold\n[48x48/apps]\nSize=48\nType=Fixed\n"
          "[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n");
  }
  void TearDown() override {
    env_.clear();
    folder_.reset();
  }
  void Write(const std::string& relative, const std::string& content) {
    const stdfs::path file = base_ / relative;
    stdfs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }
  void Entry(const std::string& folder, const std::string& id, const std::string& exec, const std::string& icon) {
    std::string text = "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + exec + "\n";
    if (!icon.empty()) text += "Icon=" + icon + "\n";
    Write(folder + "/applications/" + id, text);
  }
  std::string IconOf(const std::string& program) {
    return kes::live::findProgramIconName(program, XdgDirs::fromEnvironment()).value_or("(none)");
  }
  std::string FileOf(const std::string& icon, const std::string& theme = "hicolor") {
    const auto file = kes::live::findIconFile(icon, XdgDirs::fromEnvironment(), theme, 16);
    return file ? file->lexically_relative(base_).string() : "(none)";
  }

  std::optional<kes::testing::TempFolder> folder_;
  stdfs::path base_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(DesktopTest, TheEntryNamingTheProgramGivesItsIcon) {
  Entry("system", "a-clock.desktop", "kestrel-clock --tray", "clock-any");
  Entry("system", "b-clock.desktop", "/opt/kestrel/bin/kestrel-clock", "clock-exact");
  Entry("system", "kestrel-mail.desktop", "kestrel-mail", "mail-system");
  Entry("home/.local/share", "kestrel-mail.desktop", "kestrel-mail", "mail-user");
  Entry("system", "kestrel-notes.desktop", "kestrel-notes", "notes");
  Write("home/.local/share/applications/kestrel-notes.desktop", "[Desktop Entry]\nType=Application\nHidden=true\n");
  Entry("system", "kestrel/tray.desktop", "/usr/libexec/tray-helper", "tray");
  Entry("system", "kestrel-bare.desktop", "kestrel-bare", "");
  Entry("system", "kestrel-shell.desktop", "/bin/kestrel-shell", "shell");
  const struct {
    const char* program;
    const char* icon;
  } cases[] = {
      {"/opt/kestrel/bin/kestrel-clock", "clock-exact"},  // the same path beats the same name
      {"kestrel-clock", "clock-any"},
      {"/usr/local/bin/kestrel-clock", "clock-any"},
      {"kestrel-mail", "mail-user"},     // the user's entry hides the system's of the same id
      {"kestrel-notes", "(none)"},       // deleted by the user
      {"kestrel-tray", "tray"},          // found by its id, "kestrel-tray.desktop"
      {"kestrel-bare", "(none)"},        // an entry without Icon
      {"-kestrel-shell", "shell"},  // a login shell's first argument
      {"unknown", "(none)"},
      {"", "(none)"},
      {"/", "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(IconOf(c.program), c.icon) << c.program;
}

TEST_F(DesktopTest, LinkLoopsAndBadEntriesEndTheSearchWithoutHarm) {
  Entry("system", "kestrel-clock.desktop", "kestrel-clock", "clock");
  const stdfs::path applications = base_ / "system/applications";
  stdfs::create_directory_symlink(applications, applications / "again");
  stdfs::create_symlink(applications / "loop-b.desktop", applications / "loop-a.desktop");
  stdfs::create_symlink(applications / "loop-a.desktop", applications / "loop-b.desktop");
  Write("system/applications/garbage.desktop", std::string(4096, '\xff'));
  Write("system/applications/truncated.desktop", "[Desktop Entry]\nType=Applica");
  ASSERT_EQ(::mkfifo((applications / "fifo.desktop").c_str(), 0600), 0);
  EXPECT_EQ(IconOf("kestrel-clock"), "clock");
  EXPECT_EQ(IconOf("loop-a"), "(none)");
}

TEST_F(DesktopTest, TheThemeGivesTheNearestSizeItCanRead) {
  const std::string red = png::solid(16, 0xFFFF0000u);
  Write("system/icons/hicolor/48x48/apps/both.png", red);
  Write("system/icons/hicolor/16x16/apps/both.png", red);
  Write("system/icons/hicolor/48x48/apps/large.png", red);
  Write("system/icons/hicolor/scalable/apps/vector.svg", "<svg/>");
  Write("system/icons/hicolor/scalable/apps/mixed.svg", "<svg/>");
  Write("system/icons/hicolor/48x48/apps/mixed.png", red);
  Write("home/.local/share/icons/hicolor/16x16/apps/mine.xpm", "/* XPM */");
  Write("system/icons/loose.png", red);
  const struct {
    const char* icon;
    const char* file;
  } cases[] = {
      {"both", "system/icons/hicolor/16x16/apps/both.png"},
      {"large", "system/icons/hicolor/48x48/apps/large.png"},
      {"both.png", "system/icons/hicolor/16x16/apps/both.png"},  // a file name where an icon name belongs
      {"vector", "(none)"},                                     // only a picture we cannot draw
      {"mixed", "system/icons/hicolor/48x48/apps/mixed.png"},
      {"mine", "home/.local/share/icons/hicolor/16x16/apps/mine.xpm"},  // the same theme in the user's folder
      {"loose", "system/icons/loose.png"},                      // no theme has it: the base folders
      {"../icons/loose", "(none)"},
      {"", "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileOf(c.icon), c.file) << c.icon;
  EXPECT_EQ(FileOf((base_ / "system/icons/loose.png").string()), "system/icons/loose.png");
  EXPECT_EQ(FileOf((base_ / "system/icons/missing.png").string()), "(none)");
}

TEST_F(DesktopTest, TheUsersThemeAndItsParentsComeBeforeHicolor) {
  const std::string red = png::solid(16, 0xFFFF0000u);
  Write("home/.config/gtk-3.0/settings.ini", "[Settings]\ngtk-icon-theme-name=Kestrel\n");
  Write("home/.icons/Kestrel/index.theme", "[Icon Theme]\nInherits=Parent\nDirectories=apps/16\n[apps/16]\nSize=16\n");
  Write("system/icons/Parent/index.theme",
        "[Icon Theme]\nInherits=Kestrel,Parent\nDirectories=apps/16\n[apps/16]\nSize=16\n");
  Write("system/icons/Parent/apps/16/clock.png", red);
  Write("system/icons/hicolor/16x16/apps/clock.png", red);
  Write("system/icons/hicolor/16x16/apps/mail.png", red);
  const XdgDirs dirs = XdgDirs::fromEnvironment();
  ASSERT_EQ(kes::live::userIconTheme(dirs), "Kestrel");
  EXPECT_EQ(FileOf("clock", "Kestrel"), "system/icons/Parent/apps/16/clock.png");
  // The parents name each other: each is looked in once, then hicolor.
  EXPECT_EQ(FileOf("mail", "Kestrel"), "system/icons/hicolor/16x16/apps/mail.png");
  EXPECT_EQ(FileOf("clock", "../hicolor"), "system/icons/hicolor/16x16/apps/clock.png");
}

TEST_F(DesktopTest, ProgramIconsAreReadOnceAndAgainWhenTheyChange) {
  Entry("system", "kestrel-clock.desktop", "kestrel-clock", "clock");
  Entry("system", "kestrel-alarm.desktop", "kestrel-alarm", "clock");
  Entry("system", "kestrel-broken.desktop", "kestrel-broken", "broken");
  Entry("system", "kestrel-looped.desktop", "kestrel-looped", "looped");
  const stdfs::path apps = base_ / "system/icons/hicolor/16x16/apps";
  Write("system/icons/hicolor/16x16/apps/clock.png", png::solid(16, 0xFFFF0000u));
  Write("system/icons/hicolor/16x16/apps/broken.png", png::solid(16, 0xFFFF0000u).substr(0, 50));
  stdfs::create_symlink(apps / "looped.png", apps / "looped.png");

  const auto clock = kes::live::programIcon("/usr/bin/kestrel-clock");
  ASSERT_TRUE(clock);
  EXPECT_EQ(clock->color.info[14], 32);
  EXPECT_EQ(kes::live::programIcon("kestrel-alarm"), clock) << "one icon file, one picture";
  EXPECT_FALSE(kes::live::programIcon("kestrel-broken"));
  EXPECT_FALSE(kes::live::programIcon("kestrel-looped"));
  EXPECT_FALSE(kes::live::programIcon("kestrel-new"));

  // A picture replaced and an entry added are seen at the next look.
  Write("system/icons/hicolor/16x16/apps/clock.next", png::solid(16, 0xFF0000FFu));
  stdfs::rename(apps / "clock.next", apps / "clock.png");
  const stdfs::path applications = base_ / "system/applications";
  const auto before = stdfs::last_write_time(applications);
  Entry("system", "kestrel-new.desktop", "kestrel-new", "clock");
  stdfs::last_write_time(applications, before + std::chrono::seconds(1));
  const auto blue = kes::live::programIcon("kestrel-new");
  ASSERT_TRUE(blue);
  EXPECT_NE(*blue, *clock);
  EXPECT_EQ(kes::live::programIcon("kestrel-clock"), blue);
}

}  // namespace
