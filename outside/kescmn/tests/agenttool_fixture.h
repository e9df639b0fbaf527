// Test support for the agent tools: a copy of the fixture network with real agents (the agent test
// harness), the host's own root with an administrator, the alternate credential a tool connects as,
// child processes stopped by their pid, and a wait that runs the event loop until a condition holds.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/host/testing/agent_harness.h"
#include "agent/protocol/ntlmusers.h"
#include "outside/kesbase/objects/credentials.h"
#include "outside/kescmn/agenttool.h"
#include "outside/kesuiext/tests/qtapp.h"
#include "platform/testing/temp_root.h"
#include "platform/text/utf.h"

extern char** environ;

namespace kes::testing {

class AgentToolTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    testApplication();
    harness_ = std::make_unique<agent::testing::AgentHarness>(root_);
  }
  void TearDown() override {
    for (pid_t child : children_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    for (const QString& name : credentials_) KesCredentials::CKesAlternateCredentials::DelCredentialsForName(name);
    harness_.reset();
    TempRootTest::TearDown();
  }

  // The host's own root with an administrator the tools can log on as.
  std::u16string HostName() {
    DWORD error = 0;
    const std::u16string name = agent::testing::SeedHostAdministrator(root_, error);
    EXPECT_EQ(error, 0u);
    return name;
  }

  // The account the tools use for the computer (the alternate credentials' registered one).
  void UseAccount(const std::u16string& computer, agent::testing::Account account) {
    UseAccountAt(QString::fromUtf16(computer.data(), static_cast<qsizetype>(computer.size())), computer, account);
  }
  // The same for a host the tools are given by another name (its address).
  void UseAccountAt(const QString& host, const std::u16string& computer, agent::testing::Account account) {
    const agent::AgentLogon logon = agent::testing::LogonFor(computer, account);
    const QString user = QString::fromUtf16(logon.user.data(), static_cast<qsizetype>(logon.user.size()));
    KesCredentials::KESCRED_REALM realm;
    realm.csComputer = host;
    KesCredentials::KESCREDENTIALS credential;
    credential.csDomain = user.section(QLatin1Char('\\'), 0, 0);
    credential.csUser = user.section(QLatin1Char('\\'), 1);
    credential.csPassword = QString::fromUtf16(logon.password.data(), static_cast<qsizetype>(logon.password.size()));
    ASSERT_EQ(KesCredentials::CKesAlternateCredentials::AddCredential(realm, credential, 0), 0);
    credentials_.push_back(realm.csComputer);
  }

  Kescmn::AgentToolTarget Target(const std::u16string& computer, QString secondPart = {}) {
    Kescmn::AgentToolTarget target;
    target.host = QString::fromUtf16(computer.data(), static_cast<qsizetype>(computer.size())).toLower();
    target.secondPart = std::move(secondPart);
    return target;
  }

  pid_t Spawn(const char* program, const char* argument) {
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, program, nullptr, nullptr, argv, environ), 0);
    children_.push_back(pid);
    return pid;
  }
  void Reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::erase(children_, pid);
  }

  // Runs the event loop until the condition holds (at most limitMs).
  static bool WaitFor(const std::function<bool()>& condition, int limitMs = 30000) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
      if (clock.elapsed() > limitMs) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(5);
    }
    return true;
  }

  // Starts the computer's agent with its administrator as the tools' account.
  void StartAgent(const std::u16string& computer) {
    ASSERT_EQ(harness_->Start(computer), 0u);
    UseAccount(computer, agent::testing::Account::Administrator);
  }

  // A tool's dialog comes to the front once, counted by its model, and tells its target.
  template <typename Dialog>
  static void ExpectFrontAndTarget(Dialog& dialog, const QString& host, const QString& secondPart) {
    dialog.SetForegroundFocus();
    EXPECT_EQ(dialog.ModelJson().value("foreground").toInt(), 1);
    QString gotHost, gotSecond;
    dialog.GetTargetFocus(gotHost, gotSecond);
    EXPECT_EQ(gotHost, host);
    EXPECT_EQ(gotSecond, secondPart);
  }

  std::unique_ptr<agent::testing::AgentHarness> harness_;
  std::vector<pid_t> children_;
  std::vector<QString> credentials_;
};

}  // namespace kes::testing
