// Test support for the monitor's handlers: PC01 of the fixture network (or the host's own root) served by
// an in-process dispatcher with the handlers registered, the machines' clock held still, connections as
// request contexts of their own, and a fake of the session helpers' fan-out that answers 59 with the
// window titles a test sets.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/operations/monitorhandlers.h"
#include "platform/accounts/token.h"
#include "platform/machine/clock.h"
#include "platform/machine/machine.h"
#include "platform/processes/processes.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"

namespace kes::agent::operations::testing {

class MonitorTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    clock_ = std::make_shared<machine::ManualClock>(130020000000000000ULL, 1000);
    machine::setClock(clock_);
    accounts::setServiceProcess(true);
    ASSERT_EQ(machine::Machine::open(computerName_, computer_), 0u);
    dispatcher_ = std::make_unique<MonitorDispatcher>(computer_);
    priority_ = RegisterProcessHandlers(*dispatcher_, computer_, static_cast<DWORD>(::getpid()));
    RegisterServiceHandlers(*dispatcher_, computer_);
    RegisterSystemActionHandlers(*dispatcher_, computer_);
    dispatcher_->SetAllSessionsForwarder([this](KesCSFrame& frame, MonitorDispatcher::Context&, const host::CommandRow& row) {
      std::lock_guard hold(lock_);
      asked_.push_back({frame.ID, row.allSessionsWait});
      frame.RemoveAllData();
      if (frame.ID == kWindowListRequest)
        for (const auto& title : windows_) frame.AddDataString(title);
      frame.frameType = 1;
      frame.resultCode = 0;
    });
  }
  void TearDown() override {
    dispatcher_.reset();
    priority_.reset();
    accounts::setServiceProcess(false);
    machine::setClock(nullptr);
    NetworkRootTest::TearDown();
  }

  // A connection of the administrator (or of pat, a plain user).
  MonitorDispatcher::Context Connection(bool admin = true) {
    MonitorDispatcher::Context context;
    context.state = std::make_shared<host::ConnectionState>();
    context.clientIsAdmin = admin;
    accounts::TokenPtr token;
    const DWORD rc = admin ? accounts::logonUser(computer_, u"Administrator", u".", u"Admin#PC01",
                                                 LOGON32_LOGON_NETWORK, token, kes::accounts::LogonOrigin::Local)
                           : accounts::logonUser(computer_, u"pat", u".", u"Pat#2012", LOGON32_LOGON_NETWORK, token,
                                                 kes::accounts::LogonOrigin::Local);
    EXPECT_EQ(rc, 0u);
    context.clientToken = token;
    return context;
  }

  KesCSFrame Ask(MonitorDispatcher::Context& context, std::int32_t id, const std::vector<std::u16string>& items = {}) {
    KesCSFrame frame;
    frame.ID = id;
    for (const auto& item : items) frame.AddDataString(item);
    EXPECT_EQ(dispatcher_->Dispatch(frame, context), 0);
    return frame;
  }

  static std::vector<std::uint8_t> Blob(const KesCSFrame& frame) {
    if (frame.Items().size() != 2) return {};
    const auto size = static_cast<std::size_t>(frame.GetDataInt(0));
    std::vector<std::uint8_t> blob(size);
    EXPECT_EQ(frame.GetDataBinary(1, blob.data(), blob.size()), size);
    return blob;
  }
  ProcessSnapshotBlob Snapshot(MonitorDispatcher::Context& context, bool light = false) {
    const KesCSFrame answer = Ask(context, 6, {light ? u"1" : u"0"});
    EXPECT_EQ(answer.resultCode, 0u);
    const std::vector<std::uint8_t> blob = Blob(answer);
    ProcessSnapshotBlob out;
    EXPECT_TRUE(ReadSnapshotBlob(blob.data(), blob.size(), out));
    return out;
  }
  ProcessRefreshBlob Refresh(MonitorDispatcher::Context& context) {
    const KesCSFrame answer = Ask(context, 8);
    EXPECT_EQ(answer.resultCode, 0u);
    const std::vector<std::uint8_t> blob = Blob(answer);
    ProcessRefreshBlob out;
    EXPECT_TRUE(ReadRefreshBlob(blob.data(), blob.size(), out));
    return out;
  }

  processes::Processes Table() const { return processes::Processes(computer_); }
  DWORD Start(const char16_t* image, const char16_t* commandLine, DWORD parent, DWORD session = 0) {
    processes::StartRequest request;
    request.imagePath = image;
    request.commandLine = commandLine;
    request.parentPid = parent;
    request.sessionId = session;
    DWORD pid = 0;
    EXPECT_EQ(Table().start(request, pid), 0u);
    return pid;
  }
  // Changes a simulated row as the computer's own activity would.
  void Update(const std::string& set, DWORD pid) {
    ASSERT_EQ(computer_.write(processes::processesFacility(), "test", u"", {},
                              [&](machine::Transaction& tx) {
                                return tx.exec("UPDATE process SET " + set + " WHERE pid = " + std::to_string(pid));
                              }),
              0u);
  }
  DWORD AgentRowPriority() const {
    processes::ProcessRecord own;
    return Table().query(static_cast<DWORD>(::getpid()), own) == 0 ? own.priority : 0;
  }
  void SetWindows(std::vector<std::u16string> windows) {
    std::lock_guard hold(lock_);
    windows_ = std::move(windows);
  }

  std::u16string computerName_ = u"PC01";
  std::shared_ptr<machine::ManualClock> clock_;
  machine::Machine computer_;
  std::unique_ptr<MonitorDispatcher> dispatcher_;
  std::shared_ptr<MonitorPriority> priority_;
  std::mutex lock_;
  std::vector<std::u16string> windows_;
  std::vector<std::pair<std::int32_t, bool>> asked_;
};

inline const ProcessItemData* FindItem(const std::vector<ProcessItemData>& items, DWORD pid) {
  for (const auto& item : items)
    if (item.processId == pid) return &item;
  return nullptr;
}

inline const ProcessChanges* FindChanges(const ProcessRefreshBlob& blob, DWORD pid) {
  for (const auto& change : blob.changed)
    if (change.processId == pid) return &change;
  return nullptr;
}

}  // namespace kes::agent::operations::testing
