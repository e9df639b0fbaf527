// Test support for the Operator service's database side: the process's pool on a new SQLite central
// database (root schema only, waits for an adapter taking no time), the service on it, and plain reads
// of the database behind the service's back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/pool.h"
#include "database/tests/fixture.h"
#include "platform/text/utf.h"
#include "services/operator/operatorservice.h"

namespace Services::KCoS::Operator::testing {

class OperatorDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(KestravaDL::testing::OpenCentralDatabase(scripts_));
    service_ = std::make_unique<IOperatorImpl>();
  }
  void TearDown() override {
    service_.reset();
    KestravaDL::DBAdapterPool::Instance().SetWaiter(nullptr);
  }

  void Exec(const std::u16string& statement) {
    KestravaDL::DBAdapterGuard guard;
    ASSERT_TRUE(guard);
    const retcode rc = guard->ExecuteScalar(statement);
    ASSERT_TRUE(rc.IsSuccess()) << kes::text::toUtf8(statement) << ": " << kes::text::toUtf8(rc.GetText());
  }

  // The first column of every row, as text; a failed statement gives {"<failed>"}.
  std::vector<std::string> Texts(const std::u16string& statement) {
    KestravaDL::DBAdapterGuard guard;
    const KestravaDL::ColumnDef column(u"V", KestravaDL::ColumnType::Text);
    CoreObjects::ODataObject result;
    if (!guard || !guard->ExecuteQuery(statement, {&column}, result).IsSuccess()) return {"<failed>"};
    std::vector<std::string> values;
    const CoreObjects::ODataObjectList rows = result.GetList("Rows");
    for (int position = rows.GetHeadPosition(); position != 0;)
      values.push_back(kes::text::toUtf8(rows.GetNext(position).GetStringW("V")));
    return values;
  }

  std::vector<std::string> StoredVersions() {
    return Texts(u"SELECT Version FROM ServiceDBVersion WHERE ServiceName = 'Operator Service'");
  }
  bool HasWOLCache() {
    return Texts(u"SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'WOLCache'") ==
           std::vector<std::string>{"WOLCache"};
  }

  IOperatorImpl& Service() { return *service_; }

  KestravaDL::testing::TempScripts scripts_;
  std::unique_ptr<IOperatorImpl> service_;
};

}  // namespace Services::KCoS::Operator::testing
