// The demo's scope actions: the files in demo/definitions are what the definition writer makes of them
// today (so they never go stale), and they load back with their scopes, conditions and actions.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "core/startup.h"
#include "demo/definitions.h"
#include "outside/kesbase/objects/childobjects.h"
#include "platform/fs/root.h"
#include "platform/testing/temp_root.h"
#include "scopeaction/model/definition.h"
#include "scopeaction/model/objectclass.h"
#include "scopeaction/objects/classes.h"
#include "scopeaction/objects/objectdef.h"

namespace {

namespace fs = std::filesystem;

std::string definitionsReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const char16_t* W(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

class DemoDefinitionsTest : public kes::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    startup_.emplace();
    startup_->Add(SAO_DescriptorsStep());
    startup_->Add(SAO_ScopeObjectsStep());
    startup_->Start();
    for (const char16_t* name : {u"SA_ComputerObject", u"SA_ComputerDrive", u"SA_ComputerProcessor", u"SA_ComputerProgram",
                                 u"SA_ComputerServiceSrv", u"SA_ComputerFileSys"})
      ASSERT_NE(SAO_GetObjectClass(name), nullptr) << "no scope-object class " << QString::fromUtf16(name).toStdString();
    ASSERT_EQ(CKesComputerFileObject::SaveAccessiblePaths(kes::demo::temporaryFolderPaths()), 0u);
  }
  void TearDown() override {
    startup_.reset();
    TempRootTest::TearDown();
  }
  fs::path Drive() const { return root_ / "hosts" / "TESTHOST" / "drive_c"; }

  std::optional<LibraryStartup> startup_;
};

TEST_F(DemoDefinitionsTest, TheCommittedFilesAreWhatTheWriterMakesToday) {
  QString error;
  ASSERT_EQ(kes::demo::writeDefinitions(QStringLiteral("C:\\Demo"), QStringLiteral("C:\\Demo\\Reports"),
                                        QStringLiteral("DC=kesdemo,DC=test"), error),
            0ul)
      << error.toStdString();
  for (const QString& file : kes::demo::definitionFiles()) {
    const std::string name = file.toStdString();
    EXPECT_EQ(definitionsReadAll(Drive() / "Demo" / name), definitionsReadAll(fs::path(KES_DEMO_DEFINITIONS) / name))
        << name << " is stale: run make-definitions and copy the files into demo/definitions";
  }
}

TEST_F(DemoDefinitionsTest, EachDefinitionLoadsWithItsScopeConditionsAndActions) {
  fs::create_directories(Drive() / "Demo");
  struct Counts {
    int conditions, reports, executes;
    bool operator==(const Counts&) const = default;
  };
  const struct {
    const char* file;
    std::vector<QString> bindStrings;
    std::vector<Counts> modules;
  } cases[] = {
      {"Demo Inventory.ksa",
       {QStringLiteral("LDAP://OU=Workstations,DC=kesdemo,DC=test"), QStringLiteral("LDAP://OU=Laptops,DC=kesdemo,DC=test")},
       {{0, 10, 0}}},
      {"Demo Low Disk.ksa",
       {QStringLiteral("LDAP://OU=Workstations,DC=kesdemo,DC=test"), QStringLiteral("LDAP://OU=Laptops,DC=kesdemo,DC=test"),
        QStringLiteral("LDAP://OU=Servers,DC=kesdemo,DC=test")},
       {{2, 3, 1}, {2, 3, 1}}},
      {"Demo Spooler.ksa", {QStringLiteral("LDAP://CN=Office Printing,CN=Groups,DC=kesdemo,DC=test")}, {{2, 2, 1}}},
  };
  for (const auto& c : cases) {
    fs::copy_file(fs::path(KES_DEMO_DEFINITIONS) / c.file, Drive() / "Demo" / c.file, fs::copy_options::overwrite_existing);
    KesScopeActionDefinition definition;
    ASSERT_EQ(definition.LoadReportObject(W(QStringLiteral("C:\\Demo\\") + QString::fromLatin1(c.file)), 1, 1, 0), 0u) << c.file;
    EXPECT_EQ(definition.GetScope()->GetScopeType(), ST_COMPUTERS) << c.file;
    SAO_SCP_OBJECT_LIST records;
    definition.GetScope()->GetScopeObjectList(&records, nullptr);
    std::vector<QString> bindStrings;
    for (const SAO_SCP_OBJECT& r : records)
      bindStrings.push_back(r.Type == SOT_CONTAINER ? r.container.BindString : r.object.BindString);
    EXPECT_EQ(bindStrings, c.bindStrings) << c.file;
    std::vector<Counts> modules;
    for (int m = 0; m < definition.GetActionModules()->GetCount(); ++m) {
      const SAO_ActionModule* module = definition.GetActionModules()->GetAt(m);
      modules.push_back({module->GetConditions()->GetConditionCount(), module->GetReportCount(), module->GetExecuteCount()});
    }
    EXPECT_EQ(modules, c.modules) << c.file;
    EXPECT_EQ(definition.GetOutput()->GetOutputFolder(0, nullptr), QStringLiteral("C:\\Demo\\Reports")) << c.file;
  }
}

TEST_F(DemoDefinitionsTest, AMemberTheClassesDoNotOfferIsNamedInTheError) {
  ASSERT_EQ(CKesComputerFileObject::SaveAccessiblePaths({}), 0u);
  QString error;
  EXPECT_NE(kes::demo::writeDefinitions(QStringLiteral("C:\\Demo"), QStringLiteral("C:\\Demo\\Reports"),
                                        QStringLiteral("DC=kesdemo,DC=test"), error),
            0ul);
  EXPECT_TRUE(error.contains(QStringLiteral("Temporary files (C:)"))) << error.toStdString();
}

}  // namespace
