// Live status between processes: forked publishers against a watching parent, a forked control
// receiver, owners that ended, uninitialised objects and files of other users.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fs/winpath.h"
#include "platform/testing/temp_root.h"
#include "platform/tests/await.h"
#include "scopeaction/engine/livestatus.h"

namespace kes::testing {
namespace {

using LIVE_STATUS_IMPL::CScopeAction_LiveStatus;
using LIVE_STATUS_IMPL::OSAO_Control;
using LIVE_STATUS_IMPL::OSAO_Event;
namespace fs = std::filesystem;

constexpr char16_t kRoot[] = u"C:\\ProgramData\\Kestrava";

// What the watcher's consumer was given, in order.
struct Received {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<OSAO_Event> events;

  static Received& Get() {
    static Received received;
    return received;
  }
  static void Consume(OSAO_Event event, long userValue) {
    Received& self = Get();
    EXPECT_EQ(userValue, 42);
    std::lock_guard guard(self.lock);
    self.events.push_back(event);
    self.changed.notify_all();
  }
  // The first `count` events, once they have come (fewer after 5 s).
  std::vector<OSAO_Event> WaitFor(std::size_t count) {
    std::unique_lock guard(lock);
    changed.wait_for(guard, std::chrono::seconds(5), [&] { return events.size() >= count; });
    return events;
  }
  void Clear() {
    std::lock_guard guard(lock);
    events.clear();
  }
};

std::string Id(const OSAO_Event& event) {
  return QString::fromStdU16String(event.GetStringW("_id")).toStdString();
}

// A child that runs each step when the parent writes a byte, and ends after the last.
class ForkedSteps {
 public:
  explicit ForkedSteps(std::vector<std::function<void()>> steps) {
    EXPECT_EQ(::pipe(go_), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go_[1]);
      for (const auto& step : steps) {
        char byte = 0;
        if (::read(go_[0], &byte, 1) != 1) ::_exit(1);
        step();
      }
      ::_exit(0);
    }
    ::close(go_[0]);
  }
  ~ForkedSteps() {
    ::close(go_[1]);
    Join();
  }
  void Next() { EXPECT_EQ(::write(go_[1], "x", 1), 1); }
  void Join() {
    if (pid_ <= 0) return;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
};

class LiveStatusTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    Received::Get().Clear();
    ASSERT_TRUE(watcher_.Initialize(kRoot).IsSuccess());
  }
  void TearDown() override {
    watcher_.DeRegisterEventConsumer();
    TempRootTest::TearDown();
  }

  static fs::path Folder() { return kes::fs::fromWindowsPath(u"C:\\ProgramData\\Kestrava\\LiveStatus").path; }

  static std::function<void()> Publish(const char16_t* definition, OSAO_Event::SAO_STATE state) {
    return [definition, state] {
      CScopeAction_LiveStatus publisher;
      publisher.Initialize(kRoot);
      OSAO_Event event;
      event.setState(state);
      event.setCompletionPercent(50);
      if (!publisher.PublishEvent(definition, event).IsSuccess()) ::_exit(2);
    };
  }

  CScopeAction_LiveStatus watcher_;
};

TEST_F(LiveStatusTest, VersionsCountUpAndStartAgainAfterTheFileIsDeleted) {
  watcher_.RegisterEventConsumer(&Received::Consume, 42);
  const char16_t* audit = u"C:\\Definitions\\Audit.ksa";
  ForkedSteps child({Publish(audit, OSAO_Event::STATE_READY), Publish(audit, OSAO_Event::STATE_EXECUTING),
                     Publish(audit, OSAO_Event::STATE_COMPLETED), Publish(audit, OSAO_Event::STATE_READY)});
  for (std::size_t i = 1; i <= 3; ++i) {
    child.Next();
    ASSERT_EQ(Received::Get().WaitFor(i).size(), i);
  }
  fs::remove(Folder() / "Audit.sle");
  ASSERT_EQ(Received::Get().WaitFor(4).size(), 4u);
  child.Next();
  const std::vector<OSAO_Event> events = Received::Get().WaitFor(5);
  ASSERT_EQ(events.size(), 5u);

  std::vector<long> versions;
  std::vector<int> states;
  for (const OSAO_Event& event : events) {
    versions.push_back(event.getMsgVersionId());
    states.push_back(event.getState());
    EXPECT_EQ(Id(event), "C:\\Definitions\\Audit.ksa");
  }
  EXPECT_EQ(versions, (std::vector<long>{1, 2, 3, 3, 1}));
  EXPECT_EQ(states, (std::vector<int>{2, 4, 7, 10, 2}));
  EXPECT_EQ(events[0].getOwnerPID(), child.pid());
  EXPECT_EQ(events[0].getCompletionPercent(), 50);
  EXPECT_GT(events[0].getEventTimestamp(), 0);
  EXPECT_EQ(QString::fromStdU16String(events[0]._getEventFilePath().GetString()).toStdString(),
            "C:\\ProgramData\\Kestrava\\LiveStatus\\Audit.sle");
}

TEST_F(LiveStatusTest, AClosedEventDeletesItsFileAndAnUnchangedVersionIsNotReported) {
  watcher_.RegisterEventConsumer(&Received::Consume, 42);
  ForkedSteps child({Publish(u"C:\\Definitions\\Audit.ksa", OSAO_Event::STATE_EXECUTING),
                     Publish(u"C:\\Definitions\\Other.ksa", OSAO_Event::STATE_READY),
                     Publish(u"C:\\Definitions\\Audit.ksa", OSAO_Event::STATE_CLOSED)});
  child.Next();
  ASSERT_EQ(Received::Get().WaitFor(1).size(), 1u);

  // The same record written again changes nothing a watcher sees; the next event is the other run's.
  std::ifstream in(Folder() / "Audit.sle", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(Folder() / "Audit.sle", std::ios::binary | std::ios::trunc) << bytes;
  child.Next();
  std::vector<OSAO_Event> events = Received::Get().WaitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Id(events[1]), "C:\\Definitions\\Other.ksa");

  child.Next();
  events = Received::Get().WaitFor(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(Id(events[2]), "C:\\Definitions\\Audit.ksa");
  EXPECT_EQ(events[2].getState(), OSAO_Event::STATE_CLOSED);
  EXPECT_EQ(QString::fromStdU16String(events[2].getStateString().GetString()).toStdString(), "STATE_CLOSED");
  EXPECT_FALSE(fs::exists(Folder() / "Audit.sle"));
  EXPECT_TRUE(fs::exists(Folder() / "Other.sle"));
}

TEST_F(LiveStatusTest, TwoDefinitionsOfOneFileNameGiveOneClosedAndOneNewEvent) {
  watcher_.RegisterEventConsumer(&Received::Consume, 42);
  ForkedSteps child({Publish(u"C:\\A\\Audit.ksa", OSAO_Event::STATE_EXECUTING),
                     Publish(u"C:\\B\\audit.ksa", OSAO_Event::STATE_EXECUTING)});
  child.Next();
  ASSERT_EQ(Received::Get().WaitFor(1).size(), 1u);
  child.Next();
  const std::vector<OSAO_Event> events = Received::Get().WaitFor(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(Id(events[1]), "C:\\A\\Audit.ksa");
  EXPECT_EQ(events[1].getState(), OSAO_Event::STATE_CLOSED);
  EXPECT_EQ(Id(events[2]), "C:\\B\\audit.ksa");
  EXPECT_EQ(events[2].getMsgVersionId(), 2);
}

TEST_F(LiveStatusTest, AControlReachesItsRecipientOnceAndOthersStay) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  static int reportFd = -1;
  reportFd = report[1];
  ForkedSteps receiver({[] {
                          static CScopeAction_LiveStatus own;
                          own.Initialize(kRoot);
                          own.RegisterControlConsumer(
                              [](OSAO_Control control, long value) {
                                const char byte = static_cast<char>(control.getControl() * 10 + value);
                                if (::write(reportFd, &byte, 1) != 1) ::_exit(3);
                              },
                              1);
                          const char ready = 'r';
                          if (::write(reportFd, &ready, 1) != 1) ::_exit(3);
                        },
                        [] { ::_exit(0); }});
  ::close(report[1]);
  const auto readByte = [&](int timeoutMs) -> int {
    pollfd fd{report[0], POLLIN, 0};
    if (::poll(&fd, 1, timeoutMs) <= 0) return -1;
    char byte = 0;
    return ::read(report[0], &byte, 1) == 1 ? byte : -1;
  };
  receiver.Next();
  ASSERT_EQ(readByte(5000), 'r');

  const long other = receiver.pid() + 100000;
  OSAO_Control pause;
  pause.setControl(1);
  ASSERT_TRUE(watcher_.PublishControl(other, pause).IsSuccess());
  OSAO_Control cancel;
  cancel.setControl(3);
  ASSERT_TRUE(watcher_.PublishControl(receiver.pid(), cancel).IsSuccess());
  EXPECT_EQ(readByte(5000), 31);
  // Another change makes the receiver look again: nothing more arrives.
  ASSERT_TRUE(watcher_.PublishControl(other + 1, pause).IsSuccess());
  EXPECT_EQ(readByte(300), -1);
  EXPECT_FALSE(fs::exists(Folder() / ("control" + std::to_string(receiver.pid()) + ".slc")));
  EXPECT_TRUE(fs::exists(Folder() / ("control" + std::to_string(other) + ".slc")));
  receiver.Next();
  ::close(report[0]);
}

// A process gets the id of an ended one whose control was never taken: the leftover is not its own.
TEST_F(LiveStatusTest, AControlWrittenBeforeTheRecipientTookControlsIsDroppedUndelivered) {
  static std::atomic<int> delivered{0};
  delivered = 0;
  const fs::path file = Folder() / ("control" + std::to_string(::getpid()) + ".slc");
  OSAO_Control cancel;
  cancel.setControl(3);
  ASSERT_TRUE(watcher_.PublishControl(::getpid(), cancel).IsSuccess());
  // Written by the earlier process, ten seconds before this one starts taking controls.
  const auto written = fs::last_write_time(file);
  fs::last_write_time(file, written - std::chrono::seconds(10));

  CScopeAction_LiveStatus own;
  ASSERT_TRUE(own.Initialize(kRoot).IsSuccess());
  own.RegisterControlConsumer([](OSAO_Control control, long) { delivered += control.getControl(); }, 0);
  // Any change makes the monitor look.
  ForkedSteps({Publish(u"C:\\Definitions\\Audit.ksa", OSAO_Event::STATE_EXECUTING)}).Next();
  EXPECT_TRUE(kes::testing::Await([&] { return !fs::exists(file); }, std::chrono::seconds(30))) << "awaited 30 s";
  EXPECT_EQ(delivered.load(), 0);

  OSAO_Control pause;
  pause.setControl(1);
  ASSERT_TRUE(watcher_.PublishControl(::getpid(), pause).IsSuccess());
  EXPECT_TRUE(kes::testing::Await([&] { return delivered.load() != 0; }, std::chrono::seconds(30))) << "awaited 30 s";
  EXPECT_EQ(delivered.load(), 1);
  own.DeRegisterEventConsumer();
}

TEST_F(LiveStatusTest, TheOwnerCheckDeletesTheFilesOfEndedProcessesAndOfPidZero) {
  {
    ForkedSteps child({Publish(u"C:\\Definitions\\Ended.ksa", OSAO_Event::STATE_EXECUTING)});
    child.Next();
  }
  ASSERT_TRUE(watcher_.PublishEvent(u"C:\\Definitions\\Mine.ksa", OSAO_Event()).IsSuccess());
  OSAO_Event orphan;
  orphan.setState(OSAO_Event::STATE_EXECUTING);
  orphan.SetStringW("_id", u"C:\\Definitions\\Zero.ksa");
  orphan.SetInt32("_pid", 0);
  ASSERT_TRUE(orphan.SaveToFile((Folder() / "Zero.sle").u16string()).IsSuccess());

  EXPECT_EQ(watcher_.QueryAvailableEvents(0).GetCount(), 3);
  const CoreObjects::ODataObjectList alive = watcher_.QueryAvailableEvents(1);
  ASSERT_EQ(alive.GetCount(), 1);
  EXPECT_EQ(Id(alive.GetHead()), "C:\\Definitions\\Mine.ksa");
  EXPECT_FALSE(fs::exists(Folder() / "Ended.sle"));
  EXPECT_FALSE(fs::exists(Folder() / "Zero.sle"));
  EXPECT_TRUE(fs::exists(Folder() / "Mine.sle"));

  EXPECT_FALSE(CScopeAction_LiveStatus::_isProcessAlive(0));
  EXPECT_FALSE(CScopeAction_LiveStatus::_isProcessAlive(-1));
  EXPECT_FALSE(CScopeAction_LiveStatus::_isProcessAlive(0x100000001L));  // not process 1
  EXPECT_TRUE(CScopeAction_LiveStatus::_isProcessAlive(::getpid()));
  EXPECT_TRUE(CScopeAction_LiveStatus::_isProcessAlive(1));  // init: alive even when kill answers EPERM
}

TEST_F(LiveStatusTest, AnUninitialisedObjectWritesNothing) {
  CScopeAction_LiveStatus idle;
  EXPECT_EQ(idle.IsInitialized(), 0);
  const retcode published = idle.PublishEvent(u"C:\\Definitions\\Audit.ksa", OSAO_Event());
  EXPECT_TRUE(published.IsSuccess());
  EXPECT_EQ(published.GetKind(), 3);
  const retcode control = idle.PublishControl(1234, OSAO_Control());
  EXPECT_EQ(control.GetKind(), 2);
  EXPECT_EQ(control.GetCode(), 87);
  EXPECT_EQ(idle.QueryAvailableEvents(1).GetCount(), 0);
  EXPECT_TRUE(fs::is_empty(Folder()));

  // Deregistering leaves an object uninitialised.
  watcher_.RegisterEventConsumer(&Received::Consume, 42);
  watcher_.DeRegisterEventConsumer();
  EXPECT_EQ(watcher_.IsInitialized(), 0);
}

TEST_F(LiveStatusTest, TheFolderIsThisUsersAndFilesOfOthersAreIgnored) {
  struct stat info {};
  ASSERT_EQ(::stat(Folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A folder removed meanwhile comes back the same way with the next publication.
  fs::remove_all(Folder());
  ASSERT_TRUE(watcher_.PublishEvent(u"C:\\Definitions\\Again.ksa", OSAO_Event()).IsSuccess());
  ASSERT_EQ(::stat(Folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  fs::remove(Folder() / "Again.sle");
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";

  ASSERT_TRUE(watcher_.PublishEvent(u"C:\\Definitions\\Foreign.ksa", OSAO_Event()).IsSuccess());
  OSAO_Control control;
  control.setControl(3);
  ASSERT_TRUE(watcher_.PublishControl(::getpid(), control).IsSuccess());
  const fs::path foreignControl = Folder() / ("control" + std::to_string(::getpid()) + ".slc");
  ASSERT_EQ(::chown((Folder() / "Foreign.sle").c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown(foreignControl.c_str(), 4242, 4242), 0);
  EXPECT_EQ(watcher_.QueryAvailableEvents(0).GetCount(), 0);

  // A control consumer of this process neither takes nor deletes the foreign control; the event of the
  // pass after the one that saw it shows that pass has ended.
  watcher_.RegisterEventConsumer(&Received::Consume, 42);
  watcher_.RegisterControlConsumer([](OSAO_Control, long) { ADD_FAILURE() << "a foreign control was delivered"; }, 0);
  ASSERT_TRUE(watcher_.PublishEvent(u"C:\\Definitions\\Mine.ksa", OSAO_Event()).IsSuccess());
  ASSERT_EQ(Received::Get().WaitFor(1).size(), 1u);
  ASSERT_TRUE(watcher_.PublishEvent(u"C:\\Definitions\\Later.ksa", OSAO_Event()).IsSuccess());
  ASSERT_EQ(Received::Get().WaitFor(2).size(), 2u);
  for (const OSAO_Event& event : Received::Get().WaitFor(2)) EXPECT_NE(Id(event), "C:\\Definitions\\Foreign.ksa");
  EXPECT_TRUE(fs::exists(foreignControl));
}

// A consumer that stops its watcher from the callback, as a consumer may.
CScopeAction_LiveStatus* gStoppedFromCallback = nullptr;
void ConsumeAndStop(OSAO_Event event, long userValue) {
  gStoppedFromCallback->DeRegisterEventConsumer();
  Received::Consume(event, userValue);
}

TEST_F(LiveStatusTest, AMonitorStoppedFromItsCallbackStartsAgainWithAnEmptyCache) {
  CScopeAction_LiveStatus publisher;
  ASSERT_TRUE(publisher.Initialize(kRoot).IsSuccess());
  gStoppedFromCallback = &watcher_;
  watcher_.RegisterEventConsumer(&ConsumeAndStop, 42);
  ASSERT_TRUE(publisher.PublishEvent(u"C:\\Definitions\\Audit.ksa", OSAO_Event()).IsSuccess());
  ASSERT_EQ(Received::Get().WaitFor(1).size(), 1u);
  EXPECT_EQ(watcher_.IsInitialized(), 0);

  ASSERT_TRUE(watcher_.Initialize(kRoot).IsSuccess());
  watcher_.RegisterEventConsumer(&Received::Consume, 42);
  ASSERT_TRUE(publisher.PublishEvent(u"C:\\Definitions\\Other.ksa", OSAO_Event()).IsSuccess());
  const std::vector<OSAO_Event> events = Received::Get().WaitFor(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(Id(events[1]), "C:\\Definitions\\Audit.ksa");
  EXPECT_EQ(Id(events[2]), "C:\\Definitions\\Other.ksa");
}

TEST_F(LiveStatusTest, PublishersWithObjectsOfTheirOwnWriteOneWholeRecordAtOnce) {
  // Separate objects share no publish lock: only the files keep the writers apart.
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&failed] {
      CScopeAction_LiveStatus publisher;
      publisher.Initialize(kRoot);
      for (int i = 0; i < 40; ++i) {
        OSAO_Event event;
        event.setState(OSAO_Event::STATE_EXECUTING);
        if (!publisher.PublishEvent(u"C:\\Definitions\\Audit.ksa", event).IsSuccess()) ++failed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  const CoreObjects::ODataObjectList events = watcher_.QueryAvailableEvents(0);
  ASSERT_EQ(events.GetCount(), 1);
  EXPECT_EQ(OSAO_Event(events.GetHead()).getState(), OSAO_Event::STATE_EXECUTING);
  for (const fs::directory_entry& entry : fs::directory_iterator(Folder())) EXPECT_EQ(entry.path().filename(), "Audit.sle");
}

TEST_F(LiveStatusTest, AFileNamedWithBackslashesReachesNoFileOutsideTheFolder) {
  OSAO_Event orphan;
  orphan.setState(OSAO_Event::STATE_EXECUTING);
  orphan.SetInt32("_pid", 0);
  // "LiveStatus\x\..\..\Victim.sle" would be "C:\ProgramData\Kestrava\Victim.sle".
  const fs::path outside = Folder().parent_path() / "Victim.sle";
  ASSERT_TRUE(orphan.SaveToFile(outside.u16string()).IsSuccess());
  ASSERT_TRUE(orphan.SaveToFile((Folder() / "x\\..\\..\\Victim.sle").u16string()).IsSuccess());
  EXPECT_EQ(watcher_.QueryAvailableEvents(1).GetCount(), 0);
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(LiveStatusTest, TheRecordReaderTakesOnlyWholeRecords) {
  OSAO_Event event;
  event.setState(OSAO_Event::STATE_PAUSED);
  const std::string text = event.ToStringA();
  const struct {
    std::string bytes;
    bool read;
  } cases[] = {
      {"\xEF\xBB\xBF" + text, true},
      {text + "\r\n", true},
      {"", false},
      {"\xEF\xBB\xBF", false},
      {text.substr(0, text.size() - 1), false},
      {"ZZ" + text, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    CoreObjects::ODataObject record;
    EXPECT_EQ(LIVE_STATUS_IMPL::ReadLiveStatusRecord(c.bytes, record), c.read);
    if (c.read) {
      EXPECT_EQ(OSAO_Event(record).getState(), OSAO_Event::STATE_PAUSED);
    }
  }
}

}  // namespace
}  // namespace kes::testing
