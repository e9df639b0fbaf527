// Test support for the Operator service: the fixture network (directory, PC01, SRV01, ...) plus PC02, a
// copy of PC01 whose faults the tests script; a session record whose inventory service is the real one
// on a fresh SQLite database with the category stores registered; the service under test with a cache
// clock the test moves, and a tap that records every request the dispatcher runs.
#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/centralservices.h"
#include "database/pool.h"
#include "database/provider.h"
#include "outside/kesbase/widetext.h"
#include "platform/machine/machine.h"
#include "platform/testing/network_root.h"
#include "platform/text/utf.h"
#include "services/inventorystores/stores.h"
#include "services/operator/operatorservice.h"

namespace Services::KCoS::Operator::testing {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;
using CoreObjects::OSignal;
using CoreObjects::OSrvRequest;
using Datastore::IInventoryDataImpl;
using Datastore::NETOBJ_INFO;

inline constexpr HRESULT kOffline = static_cast<HRESULT>(0x80070035u);  // the computer does not answer

// The inventory service the session record makes: the real one, on the running test's database.
inline KestravaDL::DBAdapterPool* gTestPool = nullptr;
inline std::atomic<std::int64_t> gInventoryClock{1'700'000'000};

inline CProxyService* MakeTestInventory() {
  Datastore::InventoryServiceHooks hooks;
  hooks.hasInventoryRight = [] { return true; };
  // Every update finds the last one long past, so none is held back.
  hooks.now = [] { return gInventoryClock += 1000; };
  auto* service = new IInventoryDataImpl(*gTestPool, hooks);
  const retcode rc = service->Initialize(true);
  EXPECT_TRUE(rc.IsSuccess()) << kes::text::toUtf8(rc.GetText());
  return service;
}

// The requests a dispatcher ran, by name as sent, and how many server halves are still running.
struct Tap {
  std::mutex lock;
  std::vector<std::string> entered;
  std::vector<std::string> left;
  using Hold = std::function<void(const std::string& name, bool entering)>;
  Hold hold;

  // Runs on every later tap, outside the lock: a test holds a request in flight there.
  void SetHold(Hold set) {
    std::lock_guard guard(lock);
    hold = std::move(set);
  }
  void operator()(const char* name, bool entering) {
    Hold run;
    {
      std::lock_guard guard(lock);
      (entering ? entered : left).emplace_back(name ? name : "");
      run = hold;
    }
    if (run) run(name ? name : "", entering);
  }
  std::size_t Count() {
    std::lock_guard guard(lock);
    return entered.size();
  }
  std::size_t Left() {
    std::lock_guard guard(lock);
    return left.size();
  }
};

// The parameters of every request a dispatcher ran, by name as sent, in order.
struct RequestLog {
  std::mutex lock;
  std::vector<std::pair<std::string, ODataObject>> requests;

  void operator()(const char* name, const ODataObject& params) {
    std::lock_guard guard(lock);
    requests.emplace_back(name ? name : "", params.Clone());
  }
  // The parameters of the last request of that name; empty when there was none.
  ODataObject Last(const std::string& name) {
    std::lock_guard guard(lock);
    for (auto it = requests.rbegin(); it != requests.rend(); ++it)
      if (it->first == name) return it->second;
    return {};
  }
  std::size_t Count(const std::string& name) {
    std::lock_guard guard(lock);
    std::size_t n = 0;
    for (const auto& request : requests) n += request.first == name ? 1 : 0;
    return n;
  }
};

class OperatorTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    std::filesystem::copy(root_ / "hosts" / "PC01", root_ / "hosts" / "PC02", std::filesystem::copy_options::recursive);

    KestravaDL::SetScriptFolder(QStringLiteral(KES_DBSCRIPTS_FOLDER));
    const KestravaDL::DBConnectionSettings settings((dir_.path() + "/central.db3").toStdU16String(), u"", u"", u"",
                                                    static_cast<std::int32_t>(KestravaDL::DBProvider::Sqlite3));
    ASSERT_TRUE(pool_.Initialize(settings, true).IsSuccess());
    gTestPool = &pool_;
    Datastore::RegisterInventoryStores();
    RegisterServiceFactory(ServiceKind::Inventory, MakeTestInventory);
    record_ = std::make_unique<IKCoS>();
    SetGlobalIKCoS(record_.get());
  }

  void TearDown() override {
    service_.reset();
    SetGlobalIKCoS(nullptr);
    record_.reset();
    RegisterServiceFactory(ServiceKind::Inventory, nullptr);
    gTestPool = nullptr;
    NetworkRootTest::TearDown();
  }

  // The service under test, made on first use with the test's cache clock and tap.
  IOperatorImpl& Service() {
    if (!service_) {
      OperatorServiceHooks hooks;
      hooks.cacheClock = [this] { return cacheNow_.load(); };
      hooks.dispatchTap = [this](const char* name, bool entering) { tap_(name, entering); };
      hooks.requestTap = [this](const char* name, const ODataObject& params) { requests_(name, params); };
      service_ = std::make_unique<IOperatorImpl>(hooks);
    }
    return *service_;
  }

  ONetworkObjectHandle Open(const char16_t* name, int type = ONetworkObjectHandle::kComputer, bool disableCaching = false) {
    ONetworkObjectHandle handle;
    const retcode rc = Service().getNetworkObjectHandle(type, name, handle, disableCaching, false, -1);
    EXPECT_TRUE(rc.IsSuccess()) << kes::text::toUtf8(name) << " " << rc.GetCode();
    return handle;
  }

  kes::machine::Machine Root(const char16_t* name) {
    kes::machine::Machine machine;
    EXPECT_EQ(kes::machine::Machine::open(name, machine), ERROR_SUCCESS);
    return machine;
  }
  // Every read that needs the computer on fails with kOffline; after delayMs when given.
  void Fault(const char16_t* computer, DWORD delayMs = 0, LONG remaining = -1) {
    ASSERT_EQ(Root(computer).faults().add({u"power", u"", u"", ERROR_GEN_FAILURE, remaining, delayMs}), ERROR_SUCCESS);
  }
  void ClearFaults(const char16_t* computer) { ASSERT_EQ(Root(computer).faults().clear(), ERROR_SUCCESS); }

  // The inventory node the service uses for a computer.
  static NETOBJ_INFO Node(const char16_t* computer) {
    CKesComputer object;
    EXPECT_EQ(object.BindResolve(computer), S_OK);
    return {ONetworkObjectHandle::kComputer, kesbase::ToWide(object.get_Bindstring()),
            kesbase::ToWide(object.get_DisplayName())};
  }
  IInventoryDataImpl& Inventory() { return *Datastore::GetInventoryService(); }

  // Waits (bounded) until the inventory holds the type for the node; its time stamp, 0 when it never came.
  std::int64_t WaitForInventory(const NETOBJ_INFO& node, std::int32_t type) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::int64_t stamp = 0;
      ODataObjectList rows;
      Inventory().QueryInventory(node, type, rows, &stamp);
      if (stamp != 0 || std::chrono::steady_clock::now() > deadline) return stamp;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  QTemporaryDir dir_;
  KestravaDL::DBAdapterPool pool_;
  std::unique_ptr<IKCoS> record_;
  std::atomic<std::int64_t> cacheNow_{1'800'000'000};
  Tap tap_;
  RequestLog requests_;
  std::unique_ptr<IOperatorImpl> service_;
};

inline retcode HR(std::uint32_t code) { return retcode::FromHRESULT(static_cast<HRESULT>(code)); }

}  // namespace Services::KCoS::Operator::testing
