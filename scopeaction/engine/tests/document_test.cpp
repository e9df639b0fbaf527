// The scope action as a document: naming, scope type, copy, rename and the legacy conversion.
#include <gtest/gtest.h>

#include "outside/kesbase/scheduletaskmanager.h"
#include "outside/kesbase/uxfiles.h"
#include "scopeaction/engine/tests/engine_fixture.h"

namespace kes::testing {
namespace {

class DocumentTest : public EngineTest {
 protected:
  static bool TaskExists(const QString& name) {
    CScheduleTaskManager manager;
    EXPECT_EQ(manager.SetTargetName(QString()), S_OK);
    ITask* task = nullptr;
    const bool found = SUCCEEDED(manager.GetActiveTask(name, &task)) && task;
    if (task) task->Release();
    return found;
  }
};

TEST_F(DocumentTest, NameDerivesTheDefinitionPathAndSkipsTakenFiles) {
  KesScopeAction first;
  first.setSAO_DefinitionDir(u"C:\\Definitions");
  first.setSAO_Name(u"Disk Audit");
  EXPECT_EQ(S(first.getSAO_DefinitionFilePath()), "C:\\Definitions\\Disk Audit.ksa");
  ASSERT_TRUE(Uxfiles::MakeDirectory(QStringLiteral("C:\\Definitions")));
  ASSERT_EQ(first.SaveReportObject(), 0u);

  KesScopeAction second;
  second.setSAO_DefinitionDir(u"C:\\Definitions");
  second.setSAO_Name(u"Disk Audit");
  EXPECT_EQ(S(second.getSAO_DefinitionFilePath()), "C:\\Definitions\\Disk Audit (1).ksa");

  // The same name in another case is no change: the path stays.
  first.setSAO_Name(u"DISK AUDIT");
  EXPECT_EQ(S(first.getSAO_DefinitionFilePath()), "C:\\Definitions\\Disk Audit.ksa");
}

TEST_F(DocumentTest, AnotherScopeTypeEmptiesScopeAndModules) {
  KesScopeAction action;
  MakeAction(action, {QStringLiteral("PC01")});
  action.SetScopeType(ST_COMPUTERS);
  EXPECT_EQ(action.GetScope()->GetModules().size(), 1u);
  EXPECT_EQ(action.GetActionModules()->GetCount(), 1);

  action.SetScopeType(ST_USERS);
  EXPECT_EQ(action.GetScopeType(), ST_USERS);
  EXPECT_TRUE(action.GetScope()->GetModules().empty());
  EXPECT_EQ(action.GetActionModules()->GetCount(), 0);
}

TEST_F(DocumentTest, CopyTakesTheDefinitionButNotRunStateOrStressSettings) {
  KesScopeAction source;
  MakeAction(source, {QStringLiteral("PC01"), QStringLiteral("PC02")});
  source.setSAO_Description(u"Checks");
  source.EnableStressLoadTest(1, 40);
  ASSERT_EQ(RunToEnd(source), 0u);

  KesScopeAction copy(&source);
  EXPECT_EQ(copy.getSAO_Name(), source.getSAO_Name());
  EXPECT_EQ(copy.getSAO_Description(), QStringLiteral("Checks"));
  EXPECT_EQ(copy.getSAO_DefinitionFilePath(), source.getSAO_DefinitionFilePath());
  EXPECT_EQ(copy.GetActionModules()->GetCount(), 1);
  EXPECT_EQ(copy.GetHistory()->GetLastTotalNodeCount(), source.GetHistory()->GetLastTotalNodeCount());
  EXPECT_EQ(copy.IsStressLoadTest(), 0);
  EXPECT_EQ(copy.GetStressLoadCount(), 0u);
  EXPECT_FALSE(copy.HasRunThread());
  EXPECT_EQ(copy.IsExecutionComplete(), 1);

  KesScopeAction stressed;
  stressed.EnableStressLoadTest(1, 7);
  stressed = source;
  EXPECT_EQ(stressed.GetStressLoadCount(), 7u);
}

TEST_F(DocumentTest, RenameMovesEverythingNamedAfterTheScopeAction) {
  ASSERT_TRUE(Uxfiles::MakeDirectory(QStringLiteral("C:\\Definitions")));
  KesScopeAction action;
  MakeAction(action, {QStringLiteral("PC01")}, QStringLiteral("Disk Audit"));
  action.GetOutput()->SetConvertType(SCVT_TEXT);
  ASSERT_EQ(RunToEnd(action), 0u);
  const std::filesystem::path oldOut = Drive() / "Output" / "Disk Audit";
  ASSERT_TRUE(std::filesystem::exists(oldOut / "Text_Format" / "Disk Audit.txt"));
  WriteAll(oldOut / "Console - Disk Audit.txt", "Name   \t\t>\tDisk Audit\r\n");
  action.GetHistory()->SetConsoleFilePath(u"C:\\Output\\Disk Audit\\Console - Disk Audit.txt");
  ASSERT_NE(action.getSAO_ScheduleTask(), nullptr);
  ASSERT_EQ(action.updateSAO_ScheduleTask(), S_OK);
  ASSERT_EQ(action.SaveReportObject(), 0u);

  EXPECT_EQ(action.updateSAO_Rename(u"Space Check"), 0u);

  const std::filesystem::path newOut = Drive() / "Output" / "Space Check";
  EXPECT_FALSE(std::filesystem::exists(oldOut));
  EXPECT_FALSE(std::filesystem::exists(Drive() / "Definitions" / "Disk Audit.ksa"));
  const std::string definition = ReadAll(Drive() / "Definitions" / "Space Check.ksa");
  EXPECT_NE(definition.find("Name=\"Space Check\""), std::string::npos);
  EXPECT_NE(definition.find("\\Space Check\\Console - Space Check.txt<"), std::string::npos);
  EXPECT_EQ(definition.find("Disk Audit"), std::string::npos);
  EXPECT_EQ(ReadAll(newOut / "Console - Space Check.txt"), "Name   \t\t>\tSpace Check\r\n");
  for (const char* file : {"Space Check.xml", "Space Check_log.xml"}) {
    const std::string text = ReadAll(newOut / file);
    EXPECT_NE(text.find("Name=\"Space Check\""), std::string::npos) << file;
    EXPECT_EQ(text.find("Name=\"Disk Audit\""), std::string::npos) << file;
  }
  EXPECT_FALSE(std::filesystem::exists(newOut / "Text_Format"));

  // The history in memory names the new paths, so a later save keeps them.
  EXPECT_EQ(S(action.GetHistory()->GetLastOutputFolder()), "C:\\Output\\Space Check");
  EXPECT_EQ(S(action.GetHistory()->GetConsoleFilePath()), "C:\\Output\\Space Check\\Console - Space Check.txt");
  EXPECT_EQ(S(action.GetHistory()->GetGeneratedReportFilePath(SCVT_TEXT)), "C:\\Output\\Space Check\\Text_Format\\Space Check.txt");

  EXPECT_TRUE(TaskExists(QStringLiteral("Kestrava Scope Action - Space Check")));
  EXPECT_FALSE(TaskExists(QStringLiteral("Kestrava Scope Action - Disk Audit")));

  // Another case of the same name changes nothing.
  EXPECT_EQ(action.updateSAO_Rename(u"SPACE CHECK"), 0u);
  EXPECT_EQ(action.getSAO_Name(), QStringLiteral("Space Check"));
}

// The run record's prolog and header carry the scope action's name; a node or value that happens to have the
// same text is what the run found, and a rename leaves it as it was.
TEST_F(DocumentTest, RenameLeavesARecordedNodeOfTheSameNameAlone) {
  KesScopeAction action;
  MakeAction(action, {QStringLiteral("PC01"), QStringLiteral("PC02")}, QStringLiteral("PC01"));
  ASSERT_EQ(RunToEnd(action), 0u);

  EXPECT_EQ(action.updateSAO_Rename(u"Audit"), 0u);

  nsScopeActionData::CKesSA_Database record;
  ASSERT_TRUE(record.initializeRead(QStringLiteral("C:\\Output\\Audit"), QStringLiteral("Audit"), nullptr).IsSuccess());
  nsScopeActionData::CKesSA_Database::REPORT_HEADER header;
  record.read_Header(header);
  EXPECT_EQ(S(header.sName), "Audit");
  nsScopeActionData::DATA_SCOPE_OBJECTS nodes;
  record.read_GoodNodes(nodes, nsScopeActionData::GNQ_ALL);
  QStringList good;
  for (const auto& node : nodes) good << node.sName;
  good.sort();
  EXPECT_EQ(good, (QStringList{QStringLiteral("PC01"), QStringLiteral("PC02")}));
  record.read_ScopeObjects(nodes, 0);
  QStringList stored;
  for (const auto& node : nodes) stored << node.sName;
  record.CloseHandleReport(nodes);
  stored.sort();
  EXPECT_EQ(stored, (QStringList{QStringLiteral("PC01"), QStringLiteral("PC02")}));
  for (const char* file : {"Audit.xml", "Audit_log.xml"}) {
    const std::string text = ReadAll(Drive() / "Output" / "Audit" / file);
    EXPECT_NE(text.find("<KesDOG Name=\"Audit\""), std::string::npos) << file;
  }
}

// A definition or output folder of the new name is another scope action's: the rename is refused before
// anything changes, so this one's next run cannot write over that one's record.
TEST_F(DocumentTest, RenameOntoAnotherOutputFolderLeavesItsReportsAlone) {
  ASSERT_TRUE(Uxfiles::MakeDirectory(QStringLiteral("C:\\Definitions")));
  const struct {
    const char* other;
    const char* action;
    bool otherRuns, otherSaved;
  } cases[] = {
      {"Space Check", "Disk Audit", true, false},
      {"Port Check", "Share Audit", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const QString otherName = QString::fromUtf8(c.other), name = QString::fromUtf8(c.action);
    KesScopeAction other, action;
    MakeAction(other, {QStringLiteral("PC01")}, otherName);
    MakeAction(action, {QStringLiteral("PC02")}, name);
    other.GetOutput()->SetConvertType(SCVT_TEXT);
    action.GetOutput()->SetConvertType(SCVT_TEXT);
    if (c.otherRuns) { ASSERT_EQ(RunToEnd(other), 0u); }
    if (c.otherSaved) { ASSERT_EQ(other.SaveReportObject(), 0u); }
    ASSERT_EQ(RunToEnd(action), 0u);
    ASSERT_NE(action.getSAO_ScheduleTask(), nullptr);
    ASSERT_EQ(action.updateSAO_ScheduleTask(), S_OK);
    ASSERT_EQ(action.SaveReportObject(), 0u);
    const QString definition = action.getSAO_DefinitionFilePath();
    const std::string history = S(action.GetHistory()->GetLastOutputFolder());
    const std::filesystem::path otherOut = Drive() / "Output" / c.other, out = Drive() / "Output" / c.action;

    EXPECT_EQ(action.updateSAO_Rename(W(otherName)), DWORD(ERROR_ALREADY_EXISTS));

    EXPECT_EQ(action.getSAO_Name(), name);
    EXPECT_EQ(action.getSAO_DefinitionFilePath(), definition);
    EXPECT_EQ(S(action.GetHistory()->GetLastOutputFolder()), history);
    EXPECT_EQ(std::filesystem::exists(otherOut / "Text_Format" / (std::string(c.other) + ".txt")), c.otherRuns);
    EXPECT_TRUE(std::filesystem::exists(out / "Text_Format" / (std::string(c.action) + ".txt")));
    EXPECT_TRUE(std::filesystem::exists(out / (std::string(c.action) + ".xml")));
    const std::string text = ReadAll(Drive() / "Definitions" / (std::string(c.action) + ".ksa"));
    EXPECT_NE(text.find("Name=\"" + std::string(c.action) + "\""), std::string::npos);
    EXPECT_TRUE(TaskExists(QStringLiteral("Kestrava Scope Action - ") + name));
    EXPECT_FALSE(TaskExists(QStringLiteral("Kestrava Scope Action - ") + otherName));
  }
}

// A definition or output folder of the new name that appears after the rename looked is kept as it is, and
// the rename is refused with this one's files back where they were.
TEST_F(DocumentTest, RenameOntoANameTakenMeanwhileLeavesBothAlone) {
  ASSERT_TRUE(Uxfiles::MakeDirectory(QStringLiteral("C:\\Definitions")));
  const std::filesystem::path definition = Drive() / "Definitions" / "Disk Audit.ksa",
                              out = Drive() / "Output" / "Disk Audit",
                              theirDefinition = Drive() / "Definitions" / "Space Check.ksa",
                              theirOut = Drive() / "Output" / "Space Check";
  const struct {
    const char* what;
    QString at;
    bool folder, filled;
  } cases[] = {
      {"another's definition", QStringLiteral("C:\\Definitions\\Space Check.ksa"), false, true},
      {"another's output folder", QStringLiteral("C:\\Output\\Space Check"), true, true},
      {"another's output folder, still empty", QStringLiteral("C:\\Output\\Space Check"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    for (const std::filesystem::path& p : {definition, out, theirDefinition, theirOut})
      std::filesystem::remove_all(p, ignored);
    KesScopeAction action;
    MakeAction(action, {QStringLiteral("PC01")}, QStringLiteral("Disk Audit"));
    ASSERT_EQ(RunToEnd(action), 0u);
    ASSERT_EQ(action.SaveReportObject(), 0u);
    const std::string saved = ReadAll(definition);
    action.SetBeforeRenameMove([&](const QString& target) {
      if (target.compare(c.at, Qt::CaseInsensitive) != 0) return;
      if (c.folder) std::filesystem::create_directories(theirOut);
      if (c.filled) WriteAll(c.folder ? theirOut / "Space Check_log.xml" : theirDefinition, "theirs");
    });

    EXPECT_EQ(action.updateSAO_Rename(u"Space Check"), DWORD(ERROR_ALREADY_EXISTS));

    if (c.filled) {
      EXPECT_EQ(ReadAll(c.folder ? theirOut / "Space Check_log.xml" : theirDefinition), "theirs");
    }
    EXPECT_EQ(std::filesystem::is_directory(theirOut), c.folder);
    EXPECT_FALSE(std::filesystem::exists(theirOut / "Disk Audit_log.xml"));
    EXPECT_EQ(S(action.getSAO_Name()), "Disk Audit");
    EXPECT_EQ(S(action.getSAO_DefinitionFilePath()), "C:\\Definitions\\Disk Audit.ksa");
    EXPECT_EQ(ReadAll(definition), saved);
    EXPECT_TRUE(std::filesystem::exists(out / "Disk Audit_log.xml"));
    EXPECT_EQ(S(action.GetHistory()->GetLastOutputFolder()), "C:\\Output\\Disk Audit");
  }
}

// A computer method item "Shutdown" with eight arguments, the first of the given kind.
const char16_t* W(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

SAO_ACTION_ITEM ShutdownItem(int kind, int arguments = 8) {
  SAO_ACTION_ITEM item;
  item.SetAsMethod(u"Computer", u"Shutdown", u"", 0, 0, 1, u"Power", 1);
  item.locator = QStringLiteral("Computer.Power.Shutdown");
  item.actionType = SAIT_EXECUTE;
  for (int i = 0; i < arguments; ++i)
    item.AddMethodArgument(W(QStringLiteral("A%1").arg(i + 1)), u"", SDT_INT32, SDST_NONE, 0, 0, 1,
                           W(QString::number(i == 0 ? kind : i + 1)));
  return item;
}

SAO_ACTION_ITEM NamedItem(const char16_t* owner, const char16_t* name, SAO_ACTION_ITEM_TYPE type) {
  SAO_ACTION_ITEM item;
  if (type == SAIT_EXECUTE) item.SetAsMethod(owner, name, u"", 0, 0, 1, u"Agents", 1);
  else item.SetAsAttribute(owner, name, u"", SDT_TEXT, SDST_NONE, 0, 1, 0, 0, 0, 0, u"Agents", 1);
  item.locator = QStringLiteral("Computer.Agents.") + QString::fromUtf16(name);
  item.actionType = type;
  return item;
}

QStringList ArgumentNames(const SAO_ACTION_ITEM& item) {
  QStringList names;
  for (const METHOD_ARGUMENT& argument : item.arguments) names << argument.name;
  return names;
}

TEST_F(DocumentTest, LegacyConversionRowByRow) {
  struct Case {
    SAO_ACTION_ITEM item;
    const char* name;     // "" when the item is removed
    const char* locator;
    QStringList arguments;
  } cases[] = {
      {ShutdownItem(0), "Power OFF (via Kestrava)", "Computer.Power.Computer Power Actions.Power OFF (via Kestrava)",
       {"A2", "A3", "A4", "A5", "A6"}},
      {ShutdownItem(1), "Power OFF (via Kestrava)", "Computer.Power.Computer Power Actions.Power OFF (via Kestrava)",
       {"A2", "A3", "A4", "A5", "A6"}},
      {ShutdownItem(3), "Stand By (via Kestrava)", "Computer.Power.Computer Power Actions.Stand By (via Kestrava)",
       {"A2", "A3", "A4", "A5", "A6"}},
      {ShutdownItem(2), "Restart (via Kestrava)", "Computer.Power.Computer Power Actions.Restart (via Kestrava)",
       {"A2", "A3", "A4", "A5", "A6", "A7", "A8"}},
      {ShutdownItem(4), "Restart (via Kestrava)", "Computer.Power.Computer Power Actions.Restart (via Kestrava)",
       {"A2", "A3", "A4", "A5", "A6", "A7", "A8"}},
      {NamedItem(u"Computer", u"Uninstall Agents", SAIT_EXECUTE), "Uninstall Agents", "Computer.Agents.Uninstall Agents",
       {"Remove Legacy Agents"}},
      {NamedItem(u"Computer", u"Unjoin a Domain or Workgroup", SAIT_EXECUTE), "Join a Domain or Workgroup",
       "Computer.Agents.Join a Domain or Workgroup",
       {"Domain or Workgroup Name", "Is Domain", "Create Domain Account", "Active Directory OU"}},
      {NamedItem(u"Computer", u"Start a new process", SAIT_EXECUTE), "Run a new process", "Computer.Agents.Run a new process",
       {}},
      {NamedItem(u"Computer", u"Agents Client Version", SAIT_REPORT), "Agents Version", "Computer.Agents.Agents Version", {}},
      {NamedItem(u"Computer", u"Agents Local Version", SAIT_REPORT), "", "", {}},
      {NamedItem(u"User", u"Agents Client Version", SAIT_REPORT), "Agents Client Version",
       "Computer.Agents.Agents Client Version", {}},
  };
  for (const Case& c : cases) {
    KesScopeAction action;
    auto module = std::make_unique<SAO_ActionModule>();
    module->GetActions()->AddAction(&c.item);
    action.GetActionModules()->AddModule(std::move(module));
    SCOPED_TRACE(S(c.item.name));
    ASSERT_TRUE(action.PerformLegacyConvertion());
    const SAO_ACTION_LIST& items = action.GetActionModules()->GetAt(0)->GetActions()->GetItems();
    if (!*c.name) {
      EXPECT_TRUE(items.empty());
      continue;
    }
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(S(items[0].name), c.name);
    EXPECT_EQ(S(items[0].locator), c.locator);
    EXPECT_EQ(ArgumentNames(items[0]), c.arguments);
  }
}

TEST_F(DocumentTest, LegacyConversionAddsTheJoinArgumentsWithTheirValues) {
  KesScopeAction action;
  auto module = std::make_unique<SAO_ActionModule>();
  const SAO_ACTION_ITEM unjoin = NamedItem(u"Computer", u"Unjoin a Domain or Workgroup", SAIT_EXECUTE);
  module->GetActions()->AddAction(&unjoin);
  action.GetActionModules()->AddModule(std::move(module));
  ASSERT_TRUE(action.PerformLegacyConvertion());
  const SAO_ACTION_ITEM& item = action.GetActionModules()->GetAt(0)->GetActions()->GetItems()[0];
  ASSERT_EQ(item.arguments.size(), 4u);
  EXPECT_EQ(S(item.arguments[0].GetValueAsString()), "WORKGROUP");
  EXPECT_EQ(item.arguments[0].GetType(), SDT_TEXT);
  EXPECT_EQ(item.arguments[0].uiDisplay, 1);
  EXPECT_EQ(item.arguments[1].GetType(), SDT_BOOLEAN);
  EXPECT_EQ(item.arguments[3].Required, 0);
  EXPECT_EQ(item.arguments[3].propSubType, SDST_AD_OU);
}

TEST_F(DocumentTest, AnUnconvertibleShutdownStopsTheConversionLeavingItsModule) {
  for (const SAO_ACTION_ITEM& bad : {ShutdownItem(5), ShutdownItem(0, 7)}) {
    KesScopeAction action;
    auto first = std::make_unique<SAO_ActionModule>();
    const SAO_ACTION_ITEM start = NamedItem(u"Computer", u"Start a new process", SAIT_EXECUTE);
    first->GetActions()->AddAction(&start);
    action.GetActionModules()->AddModule(std::move(first));
    auto second = std::make_unique<SAO_ActionModule>();
    const SAO_ACTION_ITEM version = NamedItem(u"Computer", u"Agents Client Version", SAIT_REPORT);
    second->GetActions()->AddAction(&version);
    second->GetActions()->AddAction(&bad);
    action.GetActionModules()->AddModule(std::move(second));

    EXPECT_FALSE(action.PerformLegacyConvertion());
    EXPECT_EQ(S(action.GetActionModules()->GetAt(0)->GetActions()->GetItems()[0].name), "Run a new process");
    const SAO_ACTION_LIST& left = action.GetActionModules()->GetAt(1)->GetActions()->GetItems();
    EXPECT_EQ(S(left[0].name), "Agents Client Version");
    EXPECT_EQ(left[1].arguments.size(), bad.arguments.size());
  }
}

// Modules that did not read are saved as read, legacy cipher and all: converting the others in place would
// write a current file that is not converted.
TEST_F(DocumentTest, ModulesWithLoadFaultsAreNotConverted) {
  const QString sound = QStringLiteral(
      "<ActionModule><name>A</name><Actions><Action><Type>2</Type><KSAObjectMember><Type>4</Type>"
      "<Name>Start a new process</Name><RootOwner>Computer</RootOwner>"
      "<Locator>Computer.Agents.Start a new process</Locator></KSAObjectMember></Action></Actions><Conditions />"
      "</ActionModule>");
  const QString faulty = QStringLiteral(
      "<ActionModule><name>B</name><Actions><Action><Type>1 </Type><KSAObjectMember><Type>2</Type><Name>X</Name>"
      "<propType>8</propType></KSAObjectMember></Action></Actions><Conditions /></ActionModule>");
  for (const bool withFault : {false, true}) {
    SCOPED_TRACE(withFault);
    KesDOG document;
    const QString xml = QStringLiteral("<KesDOG><actionModules>%1%2</actionModules></KesDOG>")
                            .arg(sound, withFault ? faulty : QString());
    ASSERT_EQ(document.InitializeReadXMLstring(reinterpret_cast<const char16_t*>(xml.utf16())), 0u);
    KesScopeAction action;
    ASSERT_EQ(action.GetActionModules()->Load(&document, 1), 0u);
    ASSERT_EQ(action.GetActionModules()->LoadFaults().isEmpty(), !withFault);
    EXPECT_EQ(action.PerformLegacyConvertion(), !withFault);
    EXPECT_EQ(S(action.GetActionModules()->GetAt(0)->GetActions()->GetItems()[0].name),
              withFault ? "Start a new process" : "Run a new process");
  }
}

}  // namespace
}  // namespace kes::testing
