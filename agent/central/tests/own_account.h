// Test support for central-server clients, which log on as the account their process runs as: an NTLM
// user file named by NTLM_USER_FILE while the environment lives, holding this process's account with a
// password of its own. AddOwnAccount adds the account a program started on another root or computer
// with this environment runs as (the same user's local account there), made first as the program would
// make it, so that making it then changes nothing in the file. Servers in this process, or started with
// its environment, know them all. A gtest environment: one file serves a whole test program and goes at
// the end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/accounts/token.h"
#include "platform/fs/ntlmusers.h"
#include "platform/testing/temp_root.h"

namespace kes::agent::central::testing {

inline constexpr char16_t kOwnPassword[] = u"Own#2013";

// The account this process runs as on that root and computer, made, and its line in the user file that
// NTLM_USER_FILE names (made when missing).
inline void AddOwnAccount(const std::filesystem::path& root, const std::string& computer) {
  const char* file = std::getenv("NTLM_USER_FILE");
  ASSERT_TRUE(file);
  if (!std::filesystem::exists(file)) {
    ASSERT_EQ(fs::writeNtlmUserText(file, ""), 0u);
  }
  kes::testing::ScopedEnv rootName("KESTRAVA_ROOT", root.string()), computerName("KESTRAVA_COMPUTERNAME", computer);
  const accounts::TokenPtr token = accounts::processToken();
  ASSERT_TRUE(token) << root << " " << computer;
  ASSERT_EQ(fs::updateNtlmUser(fs::NtlmUserChange{token->domain(), token->name(), std::nullopt, kOwnPassword, token->user().rid()}), 0u);
}

class OwnAccountUserFile : public ::testing::Environment {
 public:
  void SetUp() override {
    file_ = std::filesystem::temp_directory_path() / ("kes-own-accounts-" + std::to_string(::getpid()));
    ASSERT_EQ(fs::writeNtlmUserText(file_, ""), 0u);
    variable_.emplace("NTLM_USER_FILE", file_.string());
    const accounts::TokenPtr token = accounts::processToken();
    ASSERT_TRUE(token);
    ASSERT_EQ(fs::updateNtlmUser(fs::NtlmUserChange{token->domain(), token->name(), std::nullopt, kOwnPassword, token->user().rid()}), 0u);
  }
  void TearDown() override {
    variable_.reset();
    std::error_code ec;
    std::filesystem::remove(file_, ec);
    // Its writers' lock stays beside it by design; this file is the test's alone.
    std::filesystem::remove(file_.string() + ".lock", ec);
  }

 private:
  std::filesystem::path file_;
  std::optional<kes::testing::ScopedEnv> variable_;
};

}  // namespace kes::agent::central::testing
