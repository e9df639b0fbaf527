#include <gtest/gtest.h>

#include <thread>

#include "outside/kesbase/uxwin32.h"
#include "platform/mfc/exception.h"
#include "scopeaction/objects/tests/exec_fixture.h"

namespace {

using kes::testing::ExecutionTest;
using kes::testing::ScriptedChild;
using kes::testing::ScriptedObject;

std::string S(const QStringList& lines) { return lines.join(u'\n').toStdString(); }

constexpr HRESULT kDenied = static_cast<HRESULT>(0x80070005);
constexpr HRESULT kBadPath = static_cast<HRESULT>(0x80070035);

TEST_F(ExecutionTest, ModuleResultsAggregateIntoTheObjectsResult) {
  // Per object: the modules to run and which one (-1 all), the result and how the good node reads.
  enum Kind { kGood, kPartial, kFailed, kRejected, kSets, kNothing };
  struct Case {
    const char16_t* bind;
    std::vector<Kind> modules;
    int index;
    SAEXEC_RESULT result;
    const char* goodNode;  // "" when none
  } cases[] = {
      {u"PC-A", {kGood, kPartial}, -1, 2, "Partial=1"},
      {u"PC-B", {kPartial, kPartial}, -1, 0, ""},
      {u"PC-C", {kPartial}, -1, 2, "Partial=1"},
      {u"PC-D", {kRejected, kGood}, -1, 1, "Partial=0"},
      {u"PC-E", {kGood}, 5, 1, ""},  // out of range, and not all modules: no node
      {u"PC-F", {kSets}, -1, 2, "Partial=1"},
      {u"PC-G", {kNothing}, -1, 1, "Partial=0"},
      {u"PC-H", {}, -1, 1, "Partial=0"},
      {u"PC-I", {kFailed, kGood}, -1, 2, "Partial=1"},
      {u"PC-J", {kFailed}, -1, 0, ""},
  };
  for (const Case& c : cases) {
    const QString bind = QString::fromUtf16(c.bind);
    script().values[bind + QStringLiteral("|System Computer Name")] = bind;
    script().values[bind + QStringLiteral("|Is Pingable")] = QStringLiteral("0");
    script().failures[bind + QStringLiteral("|Domain Role")] = kDenied;
    script().applyResults[bind] = E_FAIL;
    SAO_ActionModules modules;
    for (const Kind kind : c.modules) {
      switch (kind) {
        case kGood: AddModule(modules, QStringLiteral("good"), {Item(u"System Computer Name", SAIT_REPORT)}); break;
        case kPartial:
          AddModule(modules, QStringLiteral("partial"),
                    {Item(u"System Computer Name", SAIT_REPORT), Item(u"Domain Role", SAIT_REPORT)});
          break;
        case kFailed: AddModule(modules, QStringLiteral("failed"), {Item(u"Domain Role", SAIT_REPORT)}); break;
        case kRejected:
          AddCondition(AddModule(modules, QStringLiteral("rejected"), {Item(u"Domain Role", SAIT_REPORT)}),
                       u"Is Pingable", u"1");
          break;
        case kSets:
          AddModule(modules, QStringLiteral("sets"),
                    {Item(u"Description", SAIT_SET, u"Lab"), Item(u"Location", SAIT_SET, u"Room 2")});
          break;
        case kNothing: AddModule(modules, QStringLiteral("nothing")); break;
      }
    }
    auto object = Object(bind);
    EXPECT_EQ(Run(*object, modules, c.index), c.result) << S(QStringList(bind));
  }
  // The rejected module ran nothing.
  EXPECT_FALSE(script().calls.contains(QStringLiteral("query PC-D|Domain Role")));
  EXPECT_TRUE(script().calls.contains(QStringLiteral("apply PC-F")));

  QStringList expected;
  for (const Case& c : cases)
    if (*c.goodNode)
      expected << QStringLiteral("Computer Name=%1 Bindstring=%1 %2").arg(QString::fromUtf16(c.bind), c.goodNode);
  EXPECT_EQ(S(Section(u"Good_Nodes")), S(expected));
}

TEST_F(ExecutionTest, EveryFailureIsAnErrorRecordOfTheObjectsNode) {
  const QString pc = QStringLiteral("PC-E");
  script().failures[pc + QStringLiteral("|Domain Role")] = kDenied;
  script().failures[pc + QStringLiteral("|Send popup message")] = E_FAIL;
  script().methodErrors[pc + QStringLiteral("|Send popup message")] = QStringLiteral("The message service is stopped.");
  script().failures[pc + QStringLiteral("|Lock workstation")] = kBadPath;
  script().failures[pc + QStringLiteral("|Description")] = kDenied;
  script().applyResults[pc] = E_FAIL;
  script().children[pc + QStringLiteral("|Shares")] = {{u"SA_ComputerShare", QStringLiteral("ADMIN$"), QString()}};
  script().failures[QStringLiteral("ADMIN$|Comment")] = kDenied;
  script().listingFailures[pc + QStringLiteral("|Local Users")] = kBadPath;

  SAO_ActionModules modules;
  SAO_ACTION_ITEM popup = Item(u"Send popup message", SAIT_EXECUTE);
  for (METHOD_ARGUMENT& argument : popup.arguments) argument.SetValueAsString(argument.IsTypeText() ? u"Back at noon" : u"1");
  SAO_ActionModule* module = AddModule(
      modules, QStringLiteral("Audit"),
      {Item(u"Domain Role", SAIT_REPORT), Item(u"Description", SAIT_SET, u"Lab"), popup, Item(u"Lock workstation", SAIT_EXECUTE),
       Item(u"Shares.Comment", SAIT_REPORT), Item(u"Location", SAIT_SET)});
  // A set value computed from a child kind that cannot be listed.
  SAO_ACTION_ITEM location = module->GetActions()->GetItems().back();
  SAO_MEMBER fullName = Find(u"SA_ComputerObject", u"Local Users.Display Name", SAIT_REPORT);
  location.GetDynaCtrl()->AddSAOMember(&fullName, nullptr);
  module->GetActions()->RemoveAction(&module->GetActions()->GetItems().back());
  module->GetActions()->AddAction(&location);

  auto computer = Object(pc);
  EXPECT_EQ(Run(*computer, modules), SAEXEC_FAILED);

  const QString listing = ErrorText(kBadPath);
  const QStringList expected = {
      QStringLiteral("Computer Name=PC-E Bindstring=PC-E"),
      QStringLiteral("  Query_Objects Property=Local Users Error=%1").arg(listing),
      QStringLiteral("  Critical Property= Error=One or more dynamic values failed to be queried in module Audit. %1")
          .arg(listing),
      QStringLiteral("  Report Property=Domain Role Error=%1").arg(ErrorText(kDenied)),
      QStringLiteral("  Set Property=Description Error=%1").arg(ErrorText(kDenied)),
      QStringLiteral("  Query_Objects Property=Local Users Error=%1").arg(listing),
      QStringLiteral("  Set Property=Location Error=Failed to compile dynamic value - %1").arg(listing),
      QStringLiteral("  Set Error=%1").arg(ErrorText(E_FAIL)),
      QStringLiteral("  Execute Property=Send popup message Error=The message service is stopped."),
      QStringLiteral("  Execute Property=Lock workstation Error=%1").arg(ErrorText(kBadPath)),
      // A share is no root type: its node carries the computer's names, its records its own.
      QStringLiteral("  Computer Name=PC-E Bindstring=PC-E"),
      QStringLiteral("    Report Property=Comment [Share > ADMIN$] Error=%1").arg(ErrorText(kDenied)),
  };
  EXPECT_EQ(S(Section(u"Error_Nodes")), S(expected));
}

TEST_F(ExecutionTest, AnItemOfTheWrongKindReachesNoClassAndFailsAsUnknown) {
  // From a hand-edited file: an execute item naming an attribute, a set item naming a method, report items
  // naming a set the class does not declare and a method.
  SAO_ACTION_ITEM attribute = Item(u"Description", SAIT_REPORT);
  attribute.actionType = SAIT_EXECUTE;
  SAO_ACTION_ITEM method = Item(u"Lock workstation", SAIT_EXECUTE);
  method.actionType = SAIT_SET;
  method.SetValueAsString(u"1");
  // A report of a set the class does not declare, and of a method.
  SAO_ACTION_ITEM set;
  set.SetAsAttributeSet(u"Computer", u"Hardwre", u"", 0);
  set.locator = QStringLiteral("Computer.Hardwre");
  set.actionType = SAIT_REPORT;
  SAO_ACTION_ITEM reportMethod = Item(u"Lock workstation", SAIT_EXECUTE);
  reportMethod.actionType = SAIT_REPORT;
  SAO_ActionModules modules;
  AddModule(modules, QStringLiteral("Audit"), {attribute, method, set, reportMethod});

  auto computer = Object(QStringLiteral("PC-K"));
  EXPECT_EQ(Run(*computer, modules), SAEXEC_FAILED);
  EXPECT_TRUE(script().calls.filter(QStringLiteral("exec ")).isEmpty()) << S(script().calls);
  EXPECT_TRUE(script().calls.filter(QStringLiteral("set ")).isEmpty()) << S(script().calls);
  const QString unknown = ErrorText(SA_E_UNKNOWN_MEMBER);
  const QStringList expected = {
      QStringLiteral("Computer Name=PC-K Bindstring=PC-K"),
      QStringLiteral("  Report Property=Hardwre Error=%1").arg(unknown),
      QStringLiteral("  Report Property=Lock workstation Error=%1").arg(unknown),
      QStringLiteral("  Set Property=Lock workstation Error=%1").arg(unknown),
      QStringLiteral("  Execute Property=Description Error=%1").arg(unknown),
  };
  EXPECT_EQ(S(Section(u"Error_Nodes")), S(expected));
}

TEST_F(ExecutionTest, ConditionFailuresNameTheMembersWhoseQueryFailed) {
  script().failures[QStringLiteral("PC-C|Domain Role")] = kDenied;
  script().values[QStringLiteral("PC-C|Is Pingable")] = QStringLiteral("1");
  SAO_ActionModules modules;
  SAO_ActionModule* module = AddModule(modules, QStringLiteral("m"), {Item(u"Is Pingable", SAIT_REPORT)});
  AddCondition(module, u"Is Pingable", u"1");
  AddCondition(module, u"Domain Role", u"x");
  auto computer = Object(QStringLiteral("PC-C"));
  EXPECT_EQ(Run(*computer, modules), SAEXEC_FAILED);
  // Both members were asked, and the failed test ran no action.
  EXPECT_EQ(script().calls.count(QStringLiteral("query PC-C|Is Pingable")), 1);
  EXPECT_EQ(script().calls.count(QStringLiteral("query PC-C|Domain Role")), 1);
  const QStringList expected = {
      QStringLiteral("Computer Name=PC-C Bindstring=PC-C"),
      QStringLiteral("  Condition Error=One or more conditions could not be asserted. The object has been rejected."),
      QStringLiteral("  Condition Property=Domain Role Error=%1").arg(
          QString::fromUtf16(RetcodeMessage(retcode::FromHRESULT(kDenied)).GetText())),
  };
  EXPECT_EQ(S(Section(u"Error_Nodes")), S(expected));
}

TEST_F(ExecutionTest, AConditionThatCouldNotBeQueriedRunsNothingWhateverItsCode) {
  // Codes a managed computer's answer may carry, the last two with nothing in their low word.
  for (const HRESULT code : {kDenied, static_cast<HRESULT>(0x80070000), static_cast<HRESULT>(0x80040000)}) {
    SCOPED_TRACE(code);
    const QString bind = QStringLiteral("PC-%1").arg(static_cast<unsigned>(code), 8, 16, QChar(u'0'));
    script().failures[bind + QStringLiteral("|Domain Role")] = code;
    SAO_ActionModules modules;
    AddCondition(AddModule(modules, QStringLiteral("m"), {Item(u"Description", SAIT_SET, u"retired")}),
                 u"Domain Role", u"Member Workstation");
    auto computer = Object(bind);
    EXPECT_EQ(Run(*computer, modules), SAEXEC_FAILED);
    EXPECT_FALSE(script().setValues.contains(bind + QStringLiteral("|Description")));
  }
}

// "Domain Role" CONTAINS the object's own "Location": a location that has no value is no text to look
// for, so the test cannot be made and the object is rejected rather than passed.
TEST_F(ExecutionTest, ATextComputedFromAMemberWithoutValuePassesNoCondition) {
  struct Case {
    const char16_t* bind;
    const char16_t* location;  // null: no value
    SAEXEC_RESULT result;
    bool passes;
  } cases[] = {
      {u"PC-T1", u"Lab", SAEXEC_GOOD, true},
      {u"PC-T2", u"Office", SAEXEC_GOOD, false},
      {u"PC-T3", nullptr, SAEXEC_FAILED, false},
  };
  for (const Case& c : cases) {
    const QString bind = QString::fromUtf16(c.bind);
    SCOPED_TRACE(bind.toStdString());
    script().values[bind + QStringLiteral("|Domain Role")] = QStringLiteral("Lab Member Workstation");
    if (c.location) script().values[bind + QStringLiteral("|Location")] = QString::fromUtf16(c.location);
    SAO_ActionModules modules;
    SAO_ActionModule* module = AddModule(modules, QStringLiteral("m"), {Item(u"Description", SAIT_SET, u"checked")});
    SAO_MEMBER role = Find(u"SA_ComputerObject", u"Domain Role", SAIT_REPORT);
    SAO_MEMBER location = Find(u"SA_ComputerObject", u"Location", SAIT_REPORT);
    role.GetDynaCtrl()->AddSAOMember(&location, nullptr);
    module->GetConditions()->Add(role, SCT_CONTAINS, CS_ANY_INSTANCE);
    auto computer = Object(bind);
    EXPECT_EQ(Run(*computer, modules), c.result);
    EXPECT_EQ(script().setValues.contains(bind + QStringLiteral("|Description")), c.passes);
  }
}

// A child that stands for its class and has no values of its own satisfies no condition on the instances;
// an instance beside it that matches still does.
TEST_F(ExecutionTest, AClassObjectAmongTheChildrenSatisfiesNoAnyInstanceCondition) {
  const struct Case {
    const char* pc;
    const char* user;
    const char* disabled;  // the instance's "Account Disabled"
    bool reported;
  } cases[] = {
      {"PC-W1", "u1", "0", false},
      {"PC-W2", "u2", "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pc);
    const QString pc = QString::fromLatin1(c.pc), user = QString::fromLatin1(c.user);
    script().children[pc + QStringLiteral("|Local Users")] = {
        {u"SA_UserLocalObject", user, QString()}, {u"SA_UserLocalObject", QStringLiteral("class"), QString(), 0, 1}};
    script().values[user + QStringLiteral("|Account Disabled")] = QString::fromLatin1(c.disabled);
    SAO_ActionModules modules;
    AddCondition(AddModule(modules, QStringLiteral("m"), {Item(u"System Computer Name", SAIT_REPORT)}),
                 u"Local Users.Account Disabled", u"1", CS_ANY_INSTANCE);
    auto computer = Object(pc);
    EXPECT_EQ(Run(*computer, modules), SAEXEC_GOOD);
    EXPECT_EQ(script().calls.contains(QStringLiteral("query ") + pc + QStringLiteral("|System Computer Name")),
              c.reported);
  }
}

TEST_F(ExecutionTest, ChildConditionsHoldForEveryOrForAnyChild) {
  const std::vector<ScriptedChild> users = {{u"SA_UserLocalObject", QStringLiteral("u1"), QString()},
                                            {u"SA_UserLocalObject", QStringLiteral("u2"), QString()}};
  script().values[QStringLiteral("u1|Account Disabled")] = QStringLiteral("1");
  script().values[QStringLiteral("u2|Account Disabled")] = QStringLiteral("0");
  struct Case {
    const char16_t* bind;
    bool hasUsers;
    CONDITION_SCOPE scope;
    bool passes;
  } cases[] = {
      {u"PC-1", true, CS_ALL_INSTANCES, false}, {u"PC-2", true, CS_ANY_INSTANCE, true},
      {u"PC-3", false, CS_ALL_INSTANCES, true}, {u"PC-4", false, CS_ANY_INSTANCE, false},
  };
  for (const Case& c : cases) {
    const QString bind = QString::fromUtf16(c.bind);
    if (c.hasUsers) script().children[bind + QStringLiteral("|Local Users")] = users;
    SAO_ActionModules modules;
    AddCondition(AddModule(modules, QStringLiteral("m"), {Item(u"System Computer Name", SAIT_REPORT)}),
                 u"Local Users.Account Disabled", u"1", c.scope);
    auto computer = Object(bind);
    EXPECT_EQ(Run(*computer, modules), SAEXEC_GOOD);  // a rejected object is no failure
    EXPECT_EQ(script().calls.contains(QStringLiteral("query ") + bind + QStringLiteral("|System Computer Name")), c.passes)
        << bind.toStdString();
  }
}

TEST_F(ExecutionTest, APassThroughChildWritesIntoItsParentsNodes) {
  const QString pc = QStringLiteral("PC-P");
  script().children[pc + QStringLiteral("|Local Users")] = {
      {u"SA_UserLocalObject", QStringLiteral("u1"), QStringLiteral("u1"), 1},
      {u"SA_UserLocalObject", QStringLiteral("u2"), QStringLiteral("u2"), 1},
  };
  script().children[QStringLiteral("u1|Groups")] = {{u"SA_GroupLocalObject", QStringLiteral("G1"), QString()}};
  script().values[QStringLiteral("G1|Description")] = QStringLiteral("Bench");
  script().listingFailures[QStringLiteral("u2|Groups")] = kBadPath;
  SAO_ActionModules modules;
  AddModule(modules, QStringLiteral("m"), {Item(u"Local Users.Groups.Description", SAIT_REPORT)});
  auto computer = Object(pc);
  EXPECT_EQ(Run(*computer, modules), SAEXEC_PARTIAL);

  EXPECT_EQ(S(Section(u"Error_Nodes")), S({QStringLiteral("Computer Name=PC-P Bindstring=PC-P"),
                                           QStringLiteral("  Query_Objects Property=Groups Error=%1")
                                               .arg(ErrorText(kBadPath))}));
  EXPECT_EQ(S(Section(u"Data")), S({QStringLiteral("Computer Name=PC-P"), QStringLiteral("  Local_Group Name=G1"),
                                    QStringLiteral("    Description Category=Group Account Information = Bench")}));
  const QStringList metadata = Section(u"Metadata");
  ASSERT_EQ(metadata.size(), 3) << S(metadata);
  EXPECT_EQ(metadata[0], QStringLiteral("Computer"));
  EXPECT_EQ(metadata[1], QStringLiteral("  Local_Group"));
}

TEST_F(ExecutionTest, EachPropertyIsDescribedOncePerPathAcrossNodeThreads) {
  constexpr int kThreads = 8;
  SAO_ActionModules modules;
  AddModule(modules, QStringLiteral("m"),
            {Item(u"System Computer Name", SAIT_REPORT), Item(u"Domain Role", SAIT_REPORT),
             Item(u"Memory Information", SAIT_REPORT), Item(u"Shares.Path", SAIT_REPORT)});
  std::vector<std::unique_ptr<ScriptedObject>> computers;
  for (int i = 0; i < kThreads; ++i) {
    const QString bind = QStringLiteral("PC-%1").arg(i);
    script().values[bind + QStringLiteral("|System Computer Name")] = bind;
    script().values[bind + QStringLiteral("|Domain Role")] = QStringLiteral("Member");
    script().values[bind + QStringLiteral("|Total Physical RAM (KB)")] = QStringLiteral("4096");
    const QString share = bind + QStringLiteral("-C$");
    script().children[bind + QStringLiteral("|Shares")] = {{u"SA_ComputerShare", share, QString()}};
    script().values[share + QStringLiteral("|Path")] = QStringLiteral("C:\\");
    computers.push_back(Object(bind));
  }
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (auto& computer : computers)
    threads.emplace_back([&, object = computer.get()] { good += Run(*object, modules) == SAEXEC_GOOD; });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kThreads);

  const QStringList metadata = Section(u"Metadata");
  EXPECT_EQ(S(metadata), S({QStringLiteral("Computer"),
                            QStringLiteral("  Property data_type=8 Category= atr_dataname=System_Computer_Name = "
                                           "System Computer Name"),
                            QStringLiteral("  Property data_type=8 Category= atr_dataname=Domain_Role = Domain Role"),
                            QStringLiteral("  Property data_type=5 Category=Memory Information "
                                           "atr_dataname=Total_Physical_RAM__KB_ = Total Physical RAM (KB)"),
                            QStringLiteral("  Share"),
                            QStringLiteral("    Property data_type=8 Category=Share Information atr_dataname=Path = Path")}))
      ;
  EXPECT_EQ(Section(u"Data").filter(QStringLiteral("Share Name=")).size(), kThreads);
}

TEST_F(ExecutionTest, AChildListIsAskedOncePerExecution) {
  const QString pc = QStringLiteral("PC-L");
  script().children[pc + QStringLiteral("|Local Users")] = {{u"SA_UserLocalObject", QStringLiteral("u1"), QString()}};
  script().values[QStringLiteral("u1|Account Disabled")] = QStringLiteral("1");
  script().values[QStringLiteral("u1|Display Name")] = QStringLiteral("Lab");
  SAO_ActionModules modules;
  AddCondition(AddModule(modules, QStringLiteral("one"), {Item(u"Local Users.Display Name", SAIT_REPORT)}),
               u"Local Users.Account Disabled", u"1");
  SAO_ACTION_ITEM description = Item(u"Description", SAIT_SET);
  SAO_MEMBER name = Find(u"SA_ComputerObject", u"Local Users.Display Name", SAIT_REPORT);
  description.GetDynaCtrl()->AddSAOMember(&name, nullptr);
  AddModule(modules, QStringLiteral("two"), {description, Item(u"Local Users.Account Disabled", SAIT_REPORT)});

  auto computer = Object(pc);
  EXPECT_EQ(Run(*computer, modules), SAEXEC_GOOD);
  EXPECT_EQ(script().listings.load(), 1);
  EXPECT_EQ(script().setValues[pc + QStringLiteral("|Description")], QStringLiteral("Lab"));
  EXPECT_EQ(Run(*computer, modules), SAEXEC_GOOD);  // a new execution asks again
  EXPECT_EQ(script().listings.load(), 2);
}

TEST_F(ExecutionTest, EachChildComputesDynamicValuesFromItsOwnMembers) {
  // The computer's own look at the users' members answers through the first user; every user then sets
  // its own description from its own name and its own first group, and a second computer module still
  // sees the first user.
  const QString pc = QStringLiteral("PC-V");
  script().children[pc + QStringLiteral("|Local Users")] = {
      {u"SA_UserLocalObject", QStringLiteral("u1"), QStringLiteral("u1")},
      {u"SA_UserLocalObject", QStringLiteral("u2"), QStringLiteral("u2")}};
  script().children[QStringLiteral("u1|Groups")] = {{u"SA_GroupLocalObject", QStringLiteral("G1"), QString()}};
  script().children[QStringLiteral("u2|Groups")] = {{u"SA_GroupLocalObject", QStringLiteral("G2"), QString()}};
  script().values[QStringLiteral("u1|NT Account Name")] = QStringLiteral("anna");
  script().values[QStringLiteral("u2|NT Account Name")] = QStringLiteral("bert");
  script().values[QStringLiteral("G1|Description")] = QStringLiteral("Bench");
  script().values[QStringLiteral("G2|Description")] = QStringLiteral("Lab");
  const auto computed = [](const char16_t* target, std::initializer_list<const char16_t*> paths) {
    SAO_ACTION_ITEM item = Item(target, SAIT_SET);
    for (const char16_t* path : paths) {
      SAO_MEMBER member = Find(u"SA_ComputerObject", path, SAIT_REPORT);
      item.GetDynaCtrl()->AddSAOMember(&member, nullptr);
    }
    return item;
  };
  SAO_ActionModules modules;
  AddModule(modules, QStringLiteral("users"),
            {computed(u"Local Users.Description", {u"Local Users.NT Account Name", u"Local Users.Groups.Description"}),
             computed(u"Description", {u"Local Users.NT Account Name"})});
  AddModule(modules, QStringLiteral("again"), {computed(u"Location", {u"Local Users.NT Account Name"})});

  auto computer = Object(pc);
  EXPECT_EQ(Run(*computer, modules), SAEXEC_GOOD);
  EXPECT_EQ(script().setValues[QStringLiteral("u1|Description")], QStringLiteral("annaBench"));
  EXPECT_EQ(script().setValues[QStringLiteral("u2|Description")], QStringLiteral("bertLab"));
  EXPECT_EQ(script().setValues[pc + QStringLiteral("|Description")], QStringLiteral("anna"));
  EXPECT_EQ(script().setValues[pc + QStringLiteral("|Location")], QStringLiteral("anna"));
}

TEST_F(ExecutionTest, RunPlansAreKeptPerModuleAndObjectType) {
  // One set of modules for users and computers, run by objects sharing the run's plans and by one working
  // its own out: each child gets its own module's actions, and a computer never the user's children. (The
  // user's item names a computer attribute, which a computer reports as its own.)
  SAO_ActionModules modules;
  AddModule(modules, QStringLiteral("one"),
            {Item(u"Shares.Path", SAIT_REPORT),
             Item(u"Logged-In Computers.System Computer Name", SAIT_REPORT, nullptr, u"SA_UserDomainObject")});
  AddModule(modules, QStringLiteral("two"), {Item(u"Shares.Comment", SAIT_REPORT)});
  SAO_RunPlans plans;
  struct Case {
    const char16_t* bind;
    const char16_t* className;
    bool shared;
    QStringList calls;
  } cases[] = {
      {u"jo", u"SA_UserDomainObject", true, {"list jo|Logged-In Computers", "query PC-J|System Computer Name"}},
      {u"PC-0", u"SA_ComputerObject", true,
       {"query PC-0|System Computer Name", "list PC-0|Shares", "query PC-0-C$|Path", "query PC-0-C$|Comment"}},
      {u"PC-1", u"SA_ComputerObject", true,
       {"query PC-1|System Computer Name", "list PC-1|Shares", "query PC-1-C$|Path", "query PC-1-C$|Comment"}},
      {u"PC-2", u"SA_ComputerObject", false,
       {"query PC-2|System Computer Name", "list PC-2|Shares", "query PC-2-C$|Path", "query PC-2-C$|Comment"}},
  };
  script().children[QStringLiteral("jo|Logged-In Computers")] = {{u"SA_ComputerObject", QStringLiteral("PC-J"), QString()}};
  for (const Case& c : cases) {
    const QString bind = QString::fromUtf16(c.bind);
    script().children[bind + QStringLiteral("|Shares")] = {{u"SA_ComputerShare", bind + QStringLiteral("-C$"), QString()}};
    script().calls.clear();
    auto object = Object(bind, c.className);
    EXPECT_EQ(Run(*object, modules, -1, c.shared ? &plans : nullptr), SAEXEC_GOOD) << S(QStringList(bind));
    EXPECT_EQ(S(script().calls), S(c.calls));
  }
}

TEST_F(ExecutionTest, AShortArgumentListThrowsOutAndTheExecutionStillCleansUp) {
  const QString pc = QStringLiteral("PC-T");
  script().children[pc + QStringLiteral("|Shares")] = {{u"SA_ComputerShare", QStringLiteral("D$"), QString()}};
  script().failures[pc + QStringLiteral("|Domain Role")] = kDenied;
  SAO_ActionModules modules;
  AddModule(modules, QStringLiteral("one"), {Item(u"Shares.Comment", SAIT_REPORT), Item(u"Domain Role", SAIT_REPORT)});
  AddModule(modules, QStringLiteral("two"), {Item(u"Lock workstation", SAIT_EXECUTE)});
  auto computer = Object(pc);
  computer->requiredArguments = 1;  // "Lock workstation" has none
  EXPECT_THROW(Run(*computer, modules), CInvalidArgException);
  EXPECT_EQ(computer->m_LogContext.hError, 0);
  EXPECT_EQ(computer->m_LogContext.hData, 0);
  // The records written before the throw are in the run record.
  EXPECT_EQ(Section(u"Error_Nodes").size(), 2);
}

}  // namespace
