// A file-system root object running a scope action's module: its accessible path listed on the
// workstation and the listed entries' attributes in the run record.
#include <gtest/gtest.h>

#include "outside/kesbase/objects/childobjects.h"
#include "scopeaction/objects/fsobjects.h"
#include "scopeaction/objects/tests/exec_fixture.h"

namespace kes::testing {
namespace {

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

}  // namespace
}  // namespace kes::testing
