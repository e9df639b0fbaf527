#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/fs/root.h"
#include "platform/startup/startcheck.h"
#include "platform/testing/temp_root.h"
#include "platform/text/utf.h"

namespace stdfs = std::filesystem;
using kes::testing::ScopedEnv;

namespace {

// This host's own computer, as a program names it without KESTRAVA_COMPUTERNAME.
std::string hostComputer() {
  ScopedEnv unset("KESTRAVA_COMPUTERNAME", std::nullopt);
  return kes::text::toUtf8(kes::fs::computerName());
}

class StartCheckTest : public kes::testing::TempRootTest {
 protected:
  ScopedEnv computer_{"KESTRAVA_COMPUTERNAME", "TestHost"};
  ScopedEnv clock_{"KESTRAVA_NOW", std::nullopt};
};

}  // namespace

// A program that acts as KESTRAVA_USER takes an account of this computer only when it has one (the Linux
// user's own is made on first use), and a link choice only when it is one of the three. A program that
// serves a computer reads the account too, which it acts as when run by hand, but not the link choice.
// Every program refuses a clock it cannot read.
TEST_F(StartCheckTest, AProgramsAccountAndLinkChoiceMustExist) {
  stdfs::create_directories(root_ / "hosts" / "TESTHOST");
  const std::string self = ::getpwuid(::geteuid())->pw_name;
  const struct {
    const char* variable;
    std::string value;
    DWORD expected;
    const char* said;
    bool served = false;  // refused by a program that serves a computer too
  } cases[] = {
      {"KESTRAVA_USER", "rooot", ERROR_NO_SUCH_USER, "KESTRAVA_USER names no user of this computer TESTHOST: rooot (",
       true},
      {"KESTRAVA_USER", ".\\rooot", ERROR_NO_SUCH_USER, "KESTRAVA_USER names no user of this computer TESTHOST: ", true},
      {"KESTRAVA_USER", "TestHost\\rooot", ERROR_NO_SUCH_USER, "KESTRAVA_USER names no user of this computer ", true},
      {"KESTRAVA_USER", "OTHERDOM\\rooot", ERROR_NO_SUCH_DOMAIN, "KESTRAVA_USER names a domain the network does not have",
       true},
      {"KESTRAVA_USER", "Administrator", ERROR_SUCCESS, ""},
      {"KESTRAVA_USER", "TESTHOST\\Administrator", ERROR_SUCCESS, ""},
      {"KESTRAVA_USER", self, ERROR_SUCCESS, ""},
      {"KESTRAVA_KESBASE_LINK", "agnt", ERROR_INVALID_PARAMETER,
       "KESTRAVA_KESBASE_LINK is not \"auto\", \"direct\" or \"agent\": agnt"},
      {"KESTRAVA_KESBASE_LINK", "Agent", ERROR_SUCCESS, ""},
      {"KESTRAVA_KESBASE_LINK", "direct", ERROR_SUCCESS, ""},
      {"KESTRAVA_NOW", "garbage", ERROR_INVALID_PARAMETER,
       "KESTRAVA_NOW is not a time \"YYYY-MM-DD HH:MM[:SS][ frozen]\": garbage", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    ScopedEnv given(c.variable, c.value);
    std::string error;
    EXPECT_EQ(kes::startup::checkEnvironment(error), c.expected) << error;
    EXPECT_TRUE(error.starts_with(c.said)) << error;
    EXPECT_EQ(kes::startup::checkEnvironment(error, kes::startup::Acts::kAsServedComputer),
              c.served ? c.expected : ERROR_SUCCESS)
        << error;
  }
  // Nothing was made for the account that does not exist.
  for (const stdfs::directory_entry& entry : stdfs::recursive_directory_iterator(root_))
    EXPECT_EQ(entry.path().filename().string().find("rooot"), std::string::npos) << entry.path();
}

TEST_F(StartCheckTest, AProgramsNetworkPlaceMustExistAndARelativeRootBecomesAbsolute) {
  std::string error;
  // A root without computers takes the one named as its first.
  EXPECT_EQ(kes::startup::checkEnvironment(error, kes::startup::Acts::kAsServedComputer), ERROR_SUCCESS) << error;
  // Once it has computers, one it has no folder for is refused, and nothing is made for it.
  stdfs::create_directories(root_ / "hosts" / "PC01");
  EXPECT_EQ(kes::startup::checkEnvironment(error, kes::startup::Acts::kAsServedComputer), ERROR_BAD_NETPATH);
  EXPECT_NE(error.find("KESTRAVA_COMPUTERNAME names no computer of the network root " + root_.string() + ": TestHost"),
            std::string::npos)
      << error;
  EXPECT_FALSE(stdfs::exists(root_ / "hosts" / "TESTHOST"));
  // The console and the tools alike: only the user's own computer is made on first use.
  EXPECT_EQ(kes::startup::checkEnvironment(error), ERROR_BAD_NETPATH);
  EXPECT_FALSE(stdfs::exists(root_ / "hosts" / "TESTHOST"));
  stdfs::create_directories(root_ / "hosts" / "TESTHOST");
  EXPECT_EQ(kes::startup::checkEnvironment(error, kes::startup::Acts::kAsServedComputer), ERROR_SUCCESS) << error;
  {
    // This host's own computer is made on first use.
    ScopedEnv self("KESTRAVA_COMPUTERNAME", hostComputer());
    EXPECT_EQ(kes::startup::checkEnvironment(error, kes::startup::Acts::kAsServedComputer), ERROR_SUCCESS) << error;
    EXPECT_EQ(kes::startup::checkEnvironment(error), ERROR_SUCCESS) << error;
  }

  // A relative root (and NTLM user file) is made absolute from the working folder.
  const stdfs::path before = stdfs::current_path();
  stdfs::current_path(root_.parent_path());
  {
    ScopedEnv relative("KESTRAVA_ROOT", root_.filename().string() + "/");
    ScopedEnv users("NTLM_USER_FILE", "ntlm-users");
    EXPECT_EQ(kes::startup::checkEnvironment(error, kes::startup::Acts::kAsServedComputer), ERROR_SUCCESS) << error;
    EXPECT_EQ(std::string(std::getenv("KESTRAVA_ROOT")), root_.string());
    EXPECT_EQ(std::string(std::getenv("NTLM_USER_FILE")), (root_.parent_path() / "ntlm-users").string());
  }
  {
    ScopedEnv typo("KESTRAVA_ROOT", root_.filename().string() + "-typo");
    EXPECT_EQ(kes::startup::checkEnvironment(error, kes::startup::Acts::kAsServedComputer), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(error, "KESTRAVA_ROOT names no folder: " + root_.filename().string() +
                         "-typo (make the network there first, or unset KESTRAVA_ROOT for the default network root)");
    EXPECT_FALSE(stdfs::exists(root_.parent_path() / (root_.filename().string() + "-typo")));
  }
  stdfs::current_path(before);
}

// A program's own values and the programs' folder are read by the check as the common ones are: a value
// its reader cannot take is refused in the reader's words, a folder that is not there is refused, and a
// relative one is made absolute for the children.
TEST_F(StartCheckTest, AProgramsOwnSettingsAndItsProgramFolderAreChecked) {
  stdfs::create_directories(root_ / "hosts" / "TESTHOST");
  const kes::startup::Setting flag{"KESTRAVA_TEST_SWITCH", [](const std::string& text, std::string& why) {
                                     why = "is not \"1\"";
                                     return text == "1";
                                   }};
  std::string error;
  for (const char* text : {"", "1"}) {
    ScopedEnv set("KESTRAVA_TEST_SWITCH", text);
    EXPECT_EQ(kes::startup::checkEnvironment(error, kes::startup::Acts::kAsServedComputer, {}, {flag}), ERROR_SUCCESS)
        << text << error;
  }
  {
    ScopedEnv set("KESTRAVA_TEST_SWITCH", "yes");
    EXPECT_EQ(kes::startup::checkEnvironment(error, kes::startup::Acts::kForTheNetwork, {}, {flag}),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(error, "KESTRAVA_TEST_SWITCH is not \"1\": yes");
  }

  const stdfs::path before = stdfs::current_path();
  stdfs::current_path(root_);
  stdfs::create_directories(root_ / "bin");
  {
    ScopedEnv programs("KESTRAVA_PROGRAM_DIR", "bin/");
    EXPECT_EQ(kes::startup::checkEnvironment(error, kes::startup::Acts::kForTheNetwork), ERROR_SUCCESS) << error;
    EXPECT_EQ(std::string(std::getenv("KESTRAVA_PROGRAM_DIR")), (root_ / "bin").string());
  }
  {
    ScopedEnv programs("KESTRAVA_PROGRAM_DIR", "bni");
    EXPECT_EQ(kes::startup::checkEnvironment(error, kes::startup::Acts::kForTheNetwork), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(error, "KESTRAVA_PROGRAM_DIR names no folder: bni (the folder of the programs and their templates; "
                     "unset it for the program's own folder)");
  }
  stdfs::current_path(before);
}
