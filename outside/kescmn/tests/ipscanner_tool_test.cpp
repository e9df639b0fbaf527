#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <semaphore>
#include <thread>
#include <vector>

#include "outside/kescmn/ipscannerdlg.h"
#include "outside/kesuiext/screenshotcheck.h"
#include "outside/kesuiext/tests/qtapp.h"
#include "platform/testing/temp_root.h"

namespace {

// A network root whose address table lists one agent that listens on loopback and one that does not.
class IpScannerToolTest : public kes::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    kes::testing::testApplication();
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    std::ofstream(root_ / "addresses") << "AGENT1 127.0.0.1:" << ntohs(a.sin_port) << "\nSILENT 127.0.0.1:1\n";
  }
  void TearDown() override {
    ::close(listener_);
    TempRootTest::TearDown();
  }
  // Asks the silent agent again every second for ever: a scan of its range ends only when aborted.
  static IPS_INI Endless() {
    IPS_INI ini;
    ini.dwProbeCount = 1000000;
    ini.dwProbeIntervalMs = 1000;
    return ini;
  }
  int listener_ = -1;
};

TEST_F(IpScannerToolTest, TheModelListsTheAgentThatAnswers) {
  CIPScannerModel model(IPS_INI{});
  EXPECT_EQ(model.First(), "");
  EXPECT_EQ(model.GetState(), CIPScannerModel::State::Idle);
  QString host = "x", second = "y";
  model.GetTargetFocus(host, second);
  EXPECT_TRUE(host.isEmpty() && second.isEmpty());

  model.SetRange("127.0.0.1", " 127.0.0.1 ");
  ASSERT_TRUE(model.StartScan());
  model.Wait();
  ASSERT_EQ(model.GetState(), CIPScannerModel::State::Done) << model.Error().toStdString();
  const std::vector<CIPScanner::FOUND> found = model.Results();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].address, "127.0.0.1");
  EXPECT_EQ(found[0].name, "AGENT1");
  EXPECT_TRUE(found[0].agentAnswers);

  for (const auto& [first, last] : {std::pair("127.0.0.2", "127.0.0.1"), std::pair("127.0.0", "127.0.0.1"),
                                    std::pair("", "")}) {
    model.SetRange(first, last);
    EXPECT_FALSE(model.StartScan()) << first;
    EXPECT_EQ(model.GetState(), CIPScannerModel::State::Failed);
    EXPECT_TRUE(model.Results().empty());
    EXPECT_FALSE(model.Error().isEmpty());
  }

  IPS_INI listAll;
  listAll.dwFirstAddress = 0x7f000001;
  listAll.dwLastAddress = 0x7f000001;
  listAll.dwFlags = IPS_INI::kIpsListAll;
  CIPScannerModel all(listAll);
  EXPECT_EQ(all.First(), "127.0.0.1");
  ASSERT_TRUE(all.StartScan());
  all.Wait();
  EXPECT_EQ(all.Results().size(), 2u);  // every computer the table names there, probed or not

  CIPScannerModel big(Endless());
  big.SetRange("127.0.0.0", "127.255.255.255");
  ASSERT_TRUE(big.StartScan());
  big.Abort();
  big.Wait();
  EXPECT_EQ(big.GetState(), CIPScannerModel::State::Aborted);
  EXPECT_TRUE(big.Results().empty());
}

// A change callback may start a scan again or wait for it, on the starter's thread and on the scan's.
TEST_F(IpScannerToolTest, ACallbackThatStartsOrWaitsDoesNotHang) {
  for (const auto& [first, last] : {std::pair("127.0.0.1", "127.0.0.1"), std::pair("127.0.0.2", "127.0.0.1")}) {
    SCOPED_TRACE(first);
    CIPScannerModel model(IPS_INI{});
    model.SetRange(first, last);
    std::atomic<int> calls{0};
    model.SetChangeCallback([&] {
      if (++calls > 6) return;
      model.StartScan();
      model.Wait();
    });
    std::binary_semaphore done(0);
    std::thread starter([&] {
      model.StartScan();
      model.Wait();
      done.release();
    });
    EXPECT_TRUE(done.try_acquire_for(std::chrono::seconds(60)));  // a hang guard only
    starter.join();
    EXPECT_GT(calls.load(), 6);
    EXPECT_NE(model.GetState(), CIPScannerModel::State::Scanning);
  }
}

// Starts from two threads at once start one scan; waits from two threads at once each return once the
// scan has ended.
TEST_F(IpScannerToolTest, StartsAndWaitsFromManyThreadsShareOneScan) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    CIPScannerModel model(Endless());
    model.SetRange("127.0.0.0", "127.255.255.255");
    std::latch together(2);
    std::atomic<int> started{0};
    std::vector<std::thread> starters;
    for (int t = 0; t < 2; ++t)
      starters.emplace_back([&] {
        together.arrive_and_wait();
        if (model.StartScan()) ++started;
      });
    for (std::thread& t : starters) t.join();
    EXPECT_EQ(started.load(), 1);
    std::vector<std::thread> waiters;
    for (int t = 0; t < 2; ++t) waiters.emplace_back([&] { model.Wait(); });
    model.Abort();
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(model.GetState(), CIPScannerModel::State::Aborted);
  }
}

TEST_F(IpScannerToolTest, ClicksDriveTheModelAndTheDialogShowsIt) {
  CIPScannerDlg dialog{IPS_INI{}};
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  auto* first = dialog.findChild<QLineEdit*>("first");
  auto* last = dialog.findChild<QLineEdit*>("last");
  QTest::keyClicks(first, "127.0.0.1");
  QTest::keyClicks(last, "127.0.0.1");
  QTest::mouseClick(dialog.findChild<QPushButton*>("scan"), Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(dialog.ModelJson().value("state").toString(), QString("done"), 20000);
  auto* results = dialog.findChild<QTreeWidget*>("results");
  QTRY_COMPARE(results->topLevelItemCount(), 1);
  EXPECT_EQ(results->topLevelItem(0)->text(0), "127.0.0.1");
  EXPECT_EQ(results->topLevelItem(0)->text(1), "AGENT1");
  EXPECT_EQ(results->topLevelItem(0)->text(2), "answers");
  EXPECT_TRUE(dialog.findChild<QPushButton*>("scan")->isEnabled());
  EXPECT_FALSE(dialog.findChild<QPushButton*>("stop")->isEnabled());

  dialog.SetForegroundFocus();
  EXPECT_EQ(dialog.ModelJson().value("foreground").toInt(), 1);

  QString why;
  EXPECT_TRUE(UiHooks::CheckScreenshot(&dialog,
                                       {"Kestrava IP Scanner", "First address:", "127.0.0.1", "Last address:",
                                        "127.0.0.1", "Scan", "Stop", "Address", "Computer", "Agent", "127.0.0.1",
                                        "AGENT1", "answers", "1 computer(s) found.", "Close"},
                                       &why))
      << why.toStdString();

  // A reversed range shows the model's error.
  first->setText("127.0.0.9");
  QTest::mouseClick(dialog.findChild<QPushButton*>("scan"), Qt::LeftButton);
  QTRY_COMPARE(dialog.findChild<QLabel*>("status")->text(), dialog.Model().Error());
  EXPECT_EQ(results->topLevelItemCount(), 0);
}

}  // namespace
