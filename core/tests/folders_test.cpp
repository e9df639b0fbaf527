#include <gtest/gtest.h>

#include <filesystem>

#include "core/folders.h"
#include "platform/fs/root.h"
#include "platform/fs/winpath.h"
#include "platform/registry/environment.h"
#include "platform/testing/temp_root.h"
#include "platform/win32/errors.h"

namespace {

using kes::testing::ScopedEnv;

class FoldersTest : public kes::testing::TempRootTest {
 protected:
  bool Exists(const std::u16string& windowsPath) {
    const auto mapped = kes::fs::fromWindowsPath(windowsPath);
    return mapped && std::filesystem::is_directory(mapped.path);
  }
};

}  // namespace

TEST_F(FoldersTest, CreatesMissingParentsInOrder) {
  EXPECT_TRUE(CreateDirectoryPath(u"C:\\a\\b\\c"));
  EXPECT_TRUE(Exists(u"C:\\a\\b\\c"));
  EXPECT_TRUE(CreateDirectoryPath(u"C:\\a\\b\\c"));  // already there
  EXPECT_TRUE(CreateDirectoryPath(u"C:\\t\\"));
  EXPECT_TRUE(Exists(u"C:\\t"));
  EXPECT_TRUE(CreateDirectoryPath(u"C:/slashes/too"));
  EXPECT_TRUE(Exists(u"C:\\slashes\\too"));
  // The share root of this computer, whatever its name, is taken as existing.
  EXPECT_TRUE(CreateDirectoryPath(u"\\\\" + kes::fs::computerName() + u"\\C$\\x"));
  EXPECT_TRUE(Exists(u"C:\\x"));
}

TEST_F(FoldersTest, RejectsPathsItCannotCreate) {
  struct Case {
    const char16_t* path;
    DWORD error;
  } cases[] = {
      {u"C:", ERROR_INVALID_PARAMETER},
      {u"abc", ERROR_INVALID_PARAMETER},
      {u"abcdef", ERROR_INVALID_PARAMETER},      // no separator
      {u"\\abcdef", ERROR_INVALID_PARAMETER},    // separator at position 0 only
      {u"C:\\bad|name", ERROR_INVALID_NAME},
      {u"C:\\..\\..\\up", ERROR_BAD_PATHNAME},
  };
  for (const auto& c : cases) {
    kes::win32::setLastError(0);
    EXPECT_FALSE(CreateDirectoryPath(c.path));
    EXPECT_EQ(kes::win32::getLastError(), c.error);
  }
}

TEST_F(FoldersTest, TempAndSpecialFolders) {
  {
    ScopedEnv temp("TEMP", std::nullopt), tmp("TMP", std::nullopt);
    EXPECT_EQ(GetTempFolder(), u"C:\\tmp");
    EXPECT_EQ(GetTempFolder(u"sub", true), u"C:\\tmp\\sub");
  }
  {
    ScopedEnv temp("TEMP", std::nullopt), tmp("TMP", "C:\\Temp");
    EXPECT_TRUE(CreateDirectoryPath(u"C:\\Temp"));
    EXPECT_EQ(GetTempFolder(u"one", true), u"C:\\Temp\\one");
    EXPECT_TRUE(Exists(u"C:\\Temp\\one"));
  }
  // One layout: the folders the environment's APPDATA and ALLUSERSPROFILE name.
  ScopedEnv user("KESTRAVA_USER", "alice");
  EXPECT_EQ(GetSpecialFolder(u"Kestrava", true),
            u"C:\\Documents and Settings\\All Users\\Application Data\\Kestrava");
  EXPECT_EQ(GetSpecialFolder(u"Kestrava", true),
            kes::registry::expandEnvironmentStrings(u"%ALLUSERSPROFILE%\\Application Data\\Kestrava"));
  EXPECT_TRUE(Exists(u"C:\\Documents and Settings\\All Users\\Application Data\\Kestrava"));
  EXPECT_EQ(GetSpecialFolder(), u"C:\\Documents and Settings\\alice\\Application Data");
  EXPECT_EQ(GetSpecialFolder(), kes::registry::expandEnvironmentStrings(u"%APPDATA%"));
  EXPECT_TRUE(Exists(u"C:\\Documents and Settings\\alice\\Application Data"));
}

// A path of many separators, as a file may name one, is no deeper a climb than its folders: each empty
// step names the folder before it, so the run neither exhausts the stack nor maps the path per step.
TEST_F(FoldersTest, APathOfManySeparatorsIsMadeWithoutAClimbPerCharacter) {
  const std::u16string path = u"C:\\deep" + std::u16string(200000, u'\\') + u"leaf";
  EXPECT_TRUE(CreateDirectoryPath(path));
  EXPECT_TRUE(Exists(u"C:\\deep\\leaf"));
}
