// A file-system root object running a scope action's module: its accessible path listed on the
// workstation and the listed entries' attributes in the run record.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "outside/kesbase/objects/childobjects.h"
#include "scopeaction/objects/fsobjects.h"
#include "scopeaction/objects/tests/exec_fixture.h"

namespace kes::testing {
namespace {

namespace op = Services::KCoS::Operator;

// The real file-system class over the scripted ones, so that executions list the workstation's folder.
std::unique_ptr<SAO_RuntimeObject> CreateFileSys() { return std::make_unique<SA_ComputerFileSys>(0); }
const SAO_RUNTIME_CLASS kRealFileSys = {u"SA_ComputerFileSys", &CreateFileSys};

class PathObjectsExecutionTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    SAO_RegisterObjectClass(&kRealFileSys);
  }
  static SAO_ACTION_ITEM PathItem(const char16_t* path, SAO_ACTION_ITEM_TYPE type) {
    SA_ComputerFileSys definition(0);
    definition.SetRuntimeParams(u"");
    SAO_ACTION_ITEM item;
    EXPECT_EQ(definition.Find_Property(path, type, &item), 1) << QString::fromUtf16(path).toStdString();
    item.actionType = type;
    return item;
  }
};

TEST_F(PathObjectsExecutionTest, ARootReportsTheEntriesOfItsAccessiblePath) {
  ASSERT_EQ(CKesComputerFileObject::SaveAccessiblePaths({QStringLiteral("C:\\\\Reports|Reports|1")}), 0u);
  SAO_ActionModules modules;
  AddModule(modules, QStringLiteral("m"),
            {PathItem(u"Reports [and sub-dir].Name", SAIT_REPORT),
             PathItem(u"Reports [and sub-dir].Is Hidden", SAIT_REPORT)});
  SA_ComputerFileSys root(1);
  root.Bind(u"WS01");
  EXPECT_EQ(Run(root, modules), SAEXEC_GOOD);
  QStringList expected{QStringLiteral("File___Directory_Object Name=WS01")};
  for (const auto& [name, hidden] : {std::pair("Archive", "False"), std::pair("2012.txt", "False"),
                                     std::pair("secret.dat", "True"), std::pair("summary.txt", "False")})
    expected << QStringLiteral("  Reports__and_sub-dir__FILE_SYSTEM_OBJECT Name=%1").arg(name)
             << QStringLiteral("    Name Category=Object Value Information Historica_Data= = %1").arg(name)
             << QStringLiteral("    Is_Hidden Category=Object Value Information Historica_Data= = %1").arg(hidden);
  EXPECT_EQ(Section(u"Data").join(u'\n').toStdString(), expected.join(u'\n').toStdString());
}

// A root whose listing of "Reports [and sub-dir]" hands out entries made from the given records.
class RecordsFileSys : public SA_ComputerFileSys {
 public:
  explicit RecordsFileSys(std::vector<op::OFileSystemObject> records)
      : SA_ComputerFileSys(1), records_(std::move(records)) {}

  HRESULT InstanciateObjectChildMembers(const char16_t*, SA_OBJECT_LIST* list) override {
    list->clear();
    for (const op::OFileSystemObject& record : records_) {
      auto child = std::make_unique<CKesComputerFileObject>(QStringLiteral("WS01"));
      child->FromHandle(record);
      std::unique_ptr<SA_AccessiblePathObject> entry = NewRunInstance();
      entry->FromHandle(std::move(child));
      entry->m_csObjectType = QStringLiteral("Reports [and sub-dir]");
      list->push_back(std::move(entry));
    }
    return S_OK;
  }

 private:
  std::vector<op::OFileSystemObject> records_;
};

TEST_F(PathObjectsExecutionTest, AnEntryWhoseFactsWereNotReadPassesNoConditionAndIsNotDeleted) {
  ASSERT_EQ(CKesComputerFileObject::SaveAccessiblePaths({QStringLiteral("C:\\\\Reports|Reports|1")}), 0u);
  op::OFileSystemObject read;
  read.SetName(u"2012.txt");
  read.SetIsDir(false);
  read.SetAtr(0x20);
  read.SetDateC(1325493000);
  read.SetDateM(1325493000);
  read.SetDateA(1325493000);
  read.SetSize(12);
  read.SetObjPath(u"C:\\Reports\\Archive");
  // What a listing keeps of an entry it could not look at.
  op::OFileSystemObject unread;
  unread.SetName(u"secret.dat");
  unread.SetIsDir(false);
  unread.SetObjPath(u"C:\\Reports");

  SAO_ActionModules modules;
  SAO_ACTION_ITEM remove = PathItem(u"Reports [and sub-dir].Delete File Instance", SAIT_EXECUTE);
  remove.SetArgValueAsString(0, u"2");
  SAO_ActionModule* module = AddModule(modules, QStringLiteral("m"), {remove});
  SAO_MEMBER modified = PathItem(u"Reports [and sub-dir].Date Modified", SAIT_REPORT);
  modified.SetValue(static_cast<long long>(std::time(nullptr)));
  module->GetConditions()->Add(modified, SCT_LESS, CS_ANY_INSTANCE);
  RecordsFileSys root({read, unread});
  root.Bind(u"WS01");
  Run(root, modules);

  EXPECT_FALSE(std::filesystem::exists(Drive("WS01") / "Reports" / "Archive" / "2012.txt"));
  EXPECT_TRUE(std::filesystem::exists(Drive("WS01") / "Reports" / "secret.dat"));
  // The unread entry is rejected for the date nobody read, a property it has; nothing was tried on it.
  const QString errors = Section(u"Error_Nodes").join(u'\n');
  EXPECT_TRUE(errors.contains(QStringLiteral("Condition Property=Date Modified Error=The data is invalid.")))
      << errors.toStdString();
  EXPECT_FALSE(errors.contains(QStringLiteral("Unknown property"))) << errors.toStdString();
  EXPECT_FALSE(errors.contains(QStringLiteral("Execute"))) << errors.toStdString();
}

}  // namespace
}  // namespace kes::testing
