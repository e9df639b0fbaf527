// Test support for the computer scope object: the scope-object fixture with a session record whose
// Operator service is the real one (its requests logged by name and parameters) and whose inventory
// service is the real one on a fresh SQLite database. Its result cache never answers.
#pragma once

#include <QTemporaryDir>

#include "core/centralservices.h"
#include "scopeaction/objects/computerobject.h"
#include "scopeaction/objects/tests/scope_fixture.h"
#include "services/operator/tests/operator_fixture.h"

namespace kes::testing {

inline Services::KCoS::Operator::testing::RequestLog* gComputerRequests = nullptr;

class ComputerObjectsTest : public ScopeObjectsTest {
 protected:
  void SetUp() override {
    ScopeObjectsTest::SetUp();
    using namespace Services::KCoS;
    KestravaDL::SetScriptFolder(QStringLiteral(KES_DBSCRIPTS_FOLDER));
    const KestravaDL::DBConnectionSettings settings((dir_.path() + "/central.db3").toStdU16String(), u"", u"", u"",
                                                    static_cast<std::int32_t>(KestravaDL::DBProvider::Sqlite3));
    ASSERT_TRUE(pool_.Initialize(settings, true).IsSuccess());
    Operator::testing::gTestPool = &pool_;
    Datastore::RegisterInventoryStores();
    RegisterServiceFactory(ServiceKind::Inventory, Operator::testing::MakeTestInventory);
    gComputerRequests = &requests_;
    RegisterServiceFactory(ServiceKind::Operator, []() -> CProxyService* {
      Operator::OperatorServiceHooks hooks;
      // Every answer is past its cache life by the next request, so each request reaches the computer.
      hooks.cacheClock = [] {
        static std::atomic<std::int64_t> now{1'800'000'000};
        return now += 86400;
      };
      hooks.requestTap = [](const char* name, const CoreObjects::ODataObject& params) {
        if (gComputerRequests) (*gComputerRequests)(name, params);
      };
      return new Operator::IOperatorImpl(hooks);
    });
    record_ = std::make_unique<IKCoS>();
    SetGlobalIKCoS(record_.get());
  }

  void TearDown() override {
    using namespace Services::KCoS;
    SetGlobalIKCoS(nullptr);
    record_.reset();
    RegisterServiceFactory(ServiceKind::Operator, nullptr);
    RegisterServiceFactory(ServiceKind::Inventory, nullptr);
    gComputerRequests = nullptr;
    Operator::testing::gTestPool = nullptr;
    ScopeObjectsTest::TearDown();
  }

  static Services::KCoS::Operator::IOperatorImpl& Service() {
    return *static_cast<Services::KCoS::Operator::IOperatorImpl*>(Services::KCoS::GetOperatorService());
  }

  // A run instance bound to the name; the bind must succeed.
  static std::unique_ptr<SA_ComputerObject> Bound(const char16_t* name) {
    auto computer = std::make_unique<SA_ComputerObject>(1);
    EXPECT_EQ(computer->Bind(name), S_OK) << QString::fromUtf16(name).toStdString();
    return computer;
  }

  // The member's value as text, "(none)" when it has none; dates as "@<seconds since 1970>".
  static QString ValueText(const SAO_MEMBER& member) {
    if (!member.IsValueInitialized()) return QStringLiteral("(none)");
    return member.IsTypeDateTime() ? DateText(member) : member.GetValueAsString();
  }

  Services::KCoS::Operator::testing::RequestLog requests_;

 private:
  QTemporaryDir dir_;
  KestravaDL::DBAdapterPool pool_;
  std::unique_ptr<Services::KCoS::IKCoS> record_;
};

}  // namespace kes::testing
