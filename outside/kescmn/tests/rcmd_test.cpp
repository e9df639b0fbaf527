// The remote command tool against real agents: a command's output, Ctrl+C during a long command, "exit"
// ending the session, closing the window ending the shell, two windows side by side, a wrong password, a
// link stripped of its cipher, the history kept per target (and never through a link swapped in off the
// drive), and the window driven by clicks.
#include <signal.h>

#include <QComboBox>
#include <QRegularExpression>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "agent/protocol/tests/link_relay.h"
#include "outside/kescmn/rcmdwnd.h"
#include "outside/kescmn/tests/agenttool_fixture.h"
#include "outside/kesuiext/screenshotcheck.h"
#include "platform/fs/winpath.h"
#include "platform/tests/swap_after_check.h"

using kes::agent::testing::Account;

namespace {

class RemoteCommandTest : public kes::testing::AgentToolTest {
 protected:
  // Waits until the output after `from` holds the text.
  static bool Shows(CRCMD_Model& model, const QString& text, qsizetype from = 0) {
    return WaitFor([&] { return model.Output().indexOf(text, from) >= 0; });
  }
  // The shell's process id, asked of the shell itself.
  static pid_t ShellPid(CRCMD_Model& model) {
    const qsizetype from = model.Output().size();
    if (!model.SendLine("echo pid=$$=")) return -1;
    if (!Shows(model, "pid=", from)) return -1;
    if (!WaitFor([&] { return model.Output().indexOf(QRegularExpression("pid=\\d+="), from) >= 0; })) return -1;
    const auto match = QRegularExpression("pid=(\\d+)=").match(model.Output(), from);
    return match.hasMatch() ? static_cast<pid_t>(match.captured(1).toInt()) : -1;
  }
  // Whether a child of the process runs the program (its /proc entry).
  static bool HasChild(pid_t parent, const std::string& program) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string pid, name, state, ppid;
      if (stat >> pid >> name >> state >> ppid && ppid == std::to_string(parent) && name == "(" + program + ")") return true;
    }
    return false;
  }
  static bool Gone(pid_t pid) {
    return WaitFor([&] { return ::kill(pid, 0) != 0; });
  }
};

TEST_F(RemoteCommandTest, EchoBreakExitAndCloseOnTheHostsRoot) {
  const std::u16string host = HostName();
  ASSERT_EQ(harness_->Start(host), 0u);
  UseAccount(host, Account::Administrator);
  CRCMD_Model model(Target(host), QString(), QString());
  ASSERT_EQ(model.Start(), 0) << model.Error().toStdString();
  EXPECT_EQ(model.GetState(), CRCMD_Model::State::Running);
  ASSERT_TRUE(model.SendLine("echo hello"));
  // The transcript shows the command after the prompt, which names the computer, then what it printed.
  ASSERT_TRUE(Shows(model, QString::fromStdU16String(host) + "> echo hello\nhello\n")) << model.Output().toStdString();
  EXPECT_FALSE(model.Output().contains("tty")) << model.Output().toStdString();

  // Ctrl+C during a long command: the break shows, the rest of its line is abandoned, and the next command
  // runs at once.
  const pid_t shell = ShellPid(model);
  ASSERT_GT(shell, 0);
  ASSERT_TRUE(model.SendLine("sleep 30; echo not-broken"));
  ASSERT_TRUE(WaitFor([&] { return HasChild(shell, "sleep"); }));
  ASSERT_TRUE(model.SendBreak());
  ASSERT_TRUE(Shows(model, "Control+C")) << model.Output().toStdString();
  const qsizetype broken = model.Output().indexOf("Control+C");
  ASSERT_TRUE(model.SendLine("echo after"));
  ASSERT_TRUE(Shows(model, "\nafter\n", broken)) << model.Output().toStdString();
  EXPECT_FALSE(model.Output().contains("\nnot-broken")) << model.Output().toStdString();

  EXPECT_FALSE(HasChild(shell, "sleep"));
  // "exit" ends the session and the model says so.
  ASSERT_TRUE(model.SendLine("exit"));
  ASSERT_TRUE(WaitFor([&] { return model.GetState() == CRCMD_Model::State::Ended; }));
  EXPECT_TRUE(model.Error().isEmpty()) << model.Error().toStdString();
  EXPECT_FALSE(model.SendLine("echo too late"));
  EXPECT_TRUE(Gone(shell));

  // A new session on the same model; closing it ends its shell.
  ASSERT_EQ(model.Start(), 0) << model.Error().toStdString();
  const pid_t second = ShellPid(model);
  ASSERT_GT(second, 0);
  model.Close();
  EXPECT_EQ(model.GetState(), CRCMD_Model::State::Ended);
  EXPECT_TRUE(Gone(second));
  EXPECT_EQ(harness_->Stop(host), 0u);
}

TEST_F(RemoteCommandTest, TwoWindowsRunSideBySide) {
  StartAgent(u"PC01");
  CRCMD_Model first(Target(u"PC01"), QString(), QString()), second(Target(u"PC01"), QString(), QString());
  ASSERT_EQ(first.Start(), 0) << first.Error().toStdString();
  ASSERT_EQ(second.Start(), 0) << second.Error().toStdString();
  ASSERT_TRUE(first.SendLine("echo one-$((40+1))"));
  ASSERT_TRUE(second.SendLine("echo two-$((40+2))"));
  ASSERT_TRUE(Shows(first, "one-41"));
  ASSERT_TRUE(Shows(second, "two-42"));
  EXPECT_EQ(first.Output().indexOf("two-42"), -1);
  first.Close();
  ASSERT_TRUE(second.SendLine("echo still-$((1+2))"));
  EXPECT_TRUE(Shows(second, "still-3"));
  second.Close();
}

TEST_F(RemoteCommandTest, AnAccountWithAWrongPasswordShowsTheLogonErrorAndARightOneRuns) {
  StartAgent(u"PC01");
  CRCMD_Model model(Target(u"PC01", QStringLiteral("Administrator")), QString(), QString());
  EXPECT_EQ(model.Account(), "Administrator");
  EXPECT_EQ(model.Start(QStringLiteral("wrong")), static_cast<HRESULT>(0x8007052Eu));
  EXPECT_TRUE(model.Error().contains("0x8007052E", Qt::CaseInsensitive)) << model.Error().toStdString();
  EXPECT_EQ(model.GetState(), CRCMD_Model::State::Idle);
  // The connection served on: the right password starts the console.
  ASSERT_EQ(model.Start(QStringLiteral("Admin#PC01")), 0) << model.Error().toStdString();
  ASSERT_TRUE(model.SendLine("echo as-$((6*7))"));
  EXPECT_TRUE(Shows(model, "as-42"));
  model.Close();
}

// Through a relay that strips the link's cipher, neither the tool's logon as its alternate credentials
// nor the console's password goes anywhere: the window says the link is not secret, and nothing past the
// header reaches the agent.
TEST_F(RemoteCommandTest, OverALinkStrippedOfItsCipherNeitherTheLogonNorThePasswordGoes) {
  using kes::agent::testing::LinkRelay;
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  LinkRelay relay(harness_->Port(u"PC01"));
  relay.StripCipher();
  UseAccountAt(QStringLiteral("127.0.0.1"), u"PC01", kes::agent::testing::Account::Administrator);
  Kescmn::AgentToolTarget target;
  target.host = QStringLiteral("127.0.0.1");
  target.port = relay.Port();
  target.secondPart = QStringLiteral("Administrator");
  CRCMD_Model model(target, QString(), QString());
  EXPECT_EQ(model.Start(QStringLiteral("Run#As-Pa55")), kes::agent::kLinkNotSecret);
  EXPECT_TRUE(model.Error().startsWith(QStringLiteral("the link to 127.0.0.1 is not secret"))) << model.Error().toStdString();
  EXPECT_EQ(model.GetState(), CRCMD_Model::State::Idle);
  ASSERT_TRUE(relay.Ended(LinkRelay::kToAgent));
  const std::string sent = relay.Recorded(LinkRelay::kToAgent);
  EXPECT_EQ(sent.size(), 8u * static_cast<std::size_t>(relay.Connections())) << "nothing but headers reached the agent";
  EXPECT_FALSE(LinkRelay::Holds(sent, u"Run#As-Pa55"));
}

TEST_F(RemoteCommandTest, TheHistoryIsKeptPerTargetInTheDataFolder) {
  StartAgent(u"PC01");
  {
    CRCMD_Model model(Target(u"PC01"), QStringLiteral("C:\\Data"), QString());
    ASSERT_EQ(model.Start(), 0) << model.Error().toStdString();
    for (const char* line : {"echo a", "echo b", "echo a"}) ASSERT_TRUE(model.SendLine(line));
    EXPECT_EQ(model.History(), QStringList({"echo a", "echo b"}));
    model.Close();
  }
  CRCMD_Model again(Target(u"PC01"), QStringLiteral("C:\\Data"), QString());
  EXPECT_EQ(again.History(), QStringList({"echo a", "echo b"}));
  CRCMD_Model other(Target(u"SRV01"), QStringLiteral("C:\\Data"), QString());
  EXPECT_TRUE(other.History().isEmpty());
}

TEST_F(RemoteCommandTest, TheHistoryIsNeitherReadNorWrittenThroughALinkSwappedInAfterItsCheck) {
  StartAgent(u"PC01");
  const std::filesystem::path folder = kes::fs::fromWindowsPath(u"C:\\").path / "Data" / "RCmdHistory";
  const std::filesystem::path outside = root_ / "outside";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(outside);
  std::ofstream(folder / "pc01.txt") << "echo kept\n";
  std::ofstream(outside / "pc01.txt") << "echo outside\n";
  {
    kes::testing::SwapAfterCheck swap(folder, outside);
    CRCMD_Model model(Target(u"PC01"), QStringLiteral("C:\\Data"), QString());
    EXPECT_TRUE(model.History().isEmpty()) << model.History().join(',').toStdString();
    ASSERT_EQ(model.Start(), 0) << model.Error().toStdString();
    ASSERT_TRUE(model.SendLine("echo new"));
    model.Close();
    EXPECT_GT(kes::testing::SwapAfterCheck::swaps(), 0);
  }
  std::ifstream in(outside / "pc01.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "echo outside\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 1);
  CRCMD_Model back(Target(u"PC01"), QStringLiteral("C:\\Data"), QString());
  EXPECT_EQ(back.History(), QStringList({"echo kept"}));
}

TEST_F(RemoteCommandTest, ADeadAgentEndsTheSessionWithAMessageAndABackAgentServesAgain) {
  StartAgent(u"PC01");
  CRCMD_Model model(Target(u"PC01"), QString(), QString());
  ASSERT_EQ(model.Start(), 0);
  ASSERT_TRUE(model.SendLine("echo up"));
  ASSERT_TRUE(Shows(model, "up\n"));
  const QString before = model.Output();
  ASSERT_TRUE(harness_->Signal(u"PC01", SIGKILL));
  ASSERT_TRUE(WaitFor([&] { return model.GetState() == CRCMD_Model::State::Failed; }));
  EXPECT_FALSE(model.Error().isEmpty());
  EXPECT_TRUE(model.Output().startsWith(before));
  harness_->WaitExit(u"PC01", 10000);
  ASSERT_EQ(harness_->Start(u"PC01"), 0u);
  ASSERT_EQ(model.Start(), 0) << model.Error().toStdString();
  ASSERT_TRUE(model.SendLine("echo back"));
  EXPECT_TRUE(Shows(model, "back\n"));
  model.Close();
}

TEST_F(RemoteCommandTest, TheWindowDrivenByClicksAgreesWithItsModel) {
  StartAgent(u"PC01");
  CRCMD_Wnd window(QString(), QString(), Target(u"PC01"));
  window.show();
  ASSERT_TRUE(WaitFor([&] { return window.Model().GetState() == CRCMD_Model::State::Running; }));
  auto* command = window.findChild<QComboBox*>("command");
  command->setEditText("echo clicked-$((2+3))");
  QTest::mouseClick(window.findChild<QPushButton*>("send"), Qt::LeftButton);
  auto* output = window.findChild<QPlainTextEdit*>("output");
  ASSERT_TRUE(WaitFor([&] { return output->toPlainText().contains("clicked-5"); }));
  EXPECT_EQ(output->toPlainText(), window.Model().Output());
  EXPECT_TRUE(command->currentText().isEmpty());
  ExpectFrontAndTarget(window, "pc01", QString());
  QString why;
  EXPECT_TRUE(UiHooks::CheckScreenshot(&window, {"Kestrava Remote Command - pc01", "Send", "Ctrl+C", "Connected to pc01.", "Close"}, &why))
      << why.toStdString();
  QTest::mouseClick(window.findChild<QPushButton*>("close"), Qt::LeftButton);
  EXPECT_EQ(window.Model().GetState(), CRCMD_Model::State::Ended);
}

}  // namespace
