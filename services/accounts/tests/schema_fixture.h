// A temporary SQLite central database in the process's adapter pool, with the installed DBScripts, and
// small readers for checking what the operations stored.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/pool.h"
#include "database/tests/fixture.h"
#include "platform/text/utf.h"

namespace Services::KCoS::KesActManagement::testing {

inline std::string Utf8(const std::u16string& text) { return kes::text::toUtf8(text); }

class CentralDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(KestravaDL::testing::OpenCentralDatabase(folder_));
    guard_ = std::make_unique<KestravaDL::DBAdapterGuard>();
    ASSERT_TRUE(*guard_);
  }
  void TearDown() override {
    guard_.reset();
    KestravaDL::DBAdapterPool::Instance().SetWaiter(nullptr);
  }

  KestravaDL::DBAdapter* Adapter() const { return guard_->GetAdapter(); }

  void Exec(const std::u16string& statement) {
    const retcode rc = Adapter()->ExecuteScalar(statement);
    ASSERT_TRUE(rc.IsSuccess()) << Utf8(statement) << ": " << Utf8(rc.GetText());
  }

  // Every row of a query, its columns read as text and joined by "|".
  std::vector<std::string> Rows(const std::u16string& statement, int columns) {
    std::vector<std::unique_ptr<KestravaDL::ColumnDef>> defs;
    std::vector<const KestravaDL::ColumnDef*> list;
    for (int i = 0; i < columns; ++i) {
      defs.push_back(std::make_unique<KestravaDL::ColumnDef>(u"C" + kes::text::toUtf16(std::to_string(i)),
                                                             KestravaDL::ColumnType::Text));
      list.push_back(defs.back().get());
    }
    CoreObjects::ODataObject result;
    const retcode rc = Adapter()->ExecuteQuery(statement, list, result);
    EXPECT_TRUE(rc.IsSuccess()) << Utf8(statement) << ": " << Utf8(rc.GetText());
    std::vector<std::string> rows;
    const CoreObjects::ODataObjectList found = result.GetList("Rows");
    for (int position = found.GetHeadPosition(); position != 0;) {
      const CoreObjects::ODataObject row = found.GetNext(position);
      std::string text;
      for (int i = 0; i < columns; ++i)
        text += (i ? "|" : "") + Utf8(row.GetStringW(("C" + std::to_string(i)).c_str()));
      rows.push_back(text);
    }
    return rows;
  }
  std::string Single(const std::u16string& statement) {
    const std::vector<std::string> rows = Rows(statement, 1);
    return rows.empty() ? std::string("<none>") : rows.front();
  }

  KestravaDL::testing::TempScripts folder_;
  std::unique_ptr<KestravaDL::DBAdapterGuard> guard_;
};

}  // namespace Services::KCoS::KesActManagement::testing
