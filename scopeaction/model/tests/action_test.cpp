#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/fs/winpath.h"
#include "platform/testing/temp_root.h"
#include "scopeaction/model/action.h"
#include "scopeaction/model/tests/fixtures.h"

namespace {

using kes::testing::Child;
using kes::testing::NewDocument;
using kes::testing::Parse;
using kes::testing::Reread;
using kes::testing::W;

SAO_MEMBER Attribute(const char16_t* locator, SAO_DATATYPE type, const char16_t* owner = u"Computer") {
  SAO_MEMBER member;
  const QString path = QString::fromUtf16(locator);
  member.SetAsAttribute(owner, W(path.section(u'.', -1)), u"", type, SDST_NONE, 0, 1, 1, 0, 0, 0, u"", 1);
  member.locator = path;
  return member;
}

SAO_ACTION_ITEM Action(const SAO_MEMBER& member, SAO_ACTION_ITEM_TYPE type) {
  SAO_ACTION_ITEM item;
  static_cast<SAO_MEMBER&>(item) = member;
  item.actionType = type;
  return item;
}

SAO_ACTION_ITEM Execute(const char16_t* message, const char16_t* owner = u"Computer",
                        const char16_t* locator = u"Computer.Send Message") {
  SAO_MEMBER method;
  method.SetAsMethod(owner, u"Send Message", u"", 1, 0, 7, u"", 12);
  method.locator = QString::fromUtf16(locator);
  method.AddMethodArgument(u"Text", u"", SDT_TEXT, SDST_NONE, 0, 1, 1, message);
  method.AddMethodArgument(u"Seconds", u"", SDT_UINT32, SDST_NONE, 0, 1, 1, u"30");
  return Action(method, SAIT_EXECUTE);
}

// A module with a condition, two report items, a set item with a dynamic value and an execute item.
std::unique_ptr<SAO_ActionModule> SampleModule(const char16_t* name = u"Inventory") {
  auto module = std::make_unique<SAO_ActionModule>();
  module->SetName(name);
  module->SetDescription(u"Reports & fixes");
  module->SetScopeType(ST_COMPUTERS);
  SAO_MEMBER os = Attribute(u"Computer.OS", SDT_TEXT);
  os.SetValue(u"Windows");
  module->GetConditions()->Add(os, SCT_CONTAINS, CS_ANY_INSTANCE);
  const SAO_ACTION_ITEM first = Action(Attribute(u"Computer.Name", SDT_TEXT), SAIT_REPORT);
  const SAO_ACTION_ITEM second = Action(Attribute(u"Computer.Shares.Share.Path", SDT_TEXT, u"Share"), SAIT_REPORT);
  SAO_ACTION_ITEM set = Action(Attribute(u"Computer.Description", SDT_TEXT), SAIT_SET);
  LONG at = 0;
  set.GetDynaCtrl()->AddSAOMember(&first, &at);
  const SAO_ACTION_ITEM execute = Execute(u"Hello");
  module->GetActions()->AddAction(&first);
  module->GetActions()->AddAction(&second);
  module->GetActions()->AddAction(&set);
  module->GetActions()->AddAction(&execute);
  return module;
}

void ExpectSameModule(const SAO_ActionModule& a, const SAO_ActionModule& b) {
  EXPECT_EQ(a.GetName(), b.GetName());
  EXPECT_EQ(a.GetDescription(), b.GetDescription());
  EXPECT_EQ(a.GetScopeType(), b.GetScopeType());
  ASSERT_EQ(a.GetConditions()->GetConditionCount(), b.GetConditions()->GetConditionCount());
  for (int i = 0; i < a.GetConditions()->GetConditionCount(); ++i) {
    EXPECT_TRUE(static_cast<const SAO_MEMBER&>(a.GetConditions()->GetItems()[i]) == b.GetConditions()->GetItems()[i]);
    EXPECT_EQ(a.GetConditions()->GetItems()[i].conditionType, b.GetConditions()->GetItems()[i].conditionType);
  }
  const SAO_ACTION_LIST& x = a.GetActions()->GetItems();
  const SAO_ACTION_LIST& y = b.GetActions()->GetItems();
  ASSERT_EQ(x.size(), y.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(SAO_Action::AreActionsEqual(&x[i], &y[i], 1), 1) << i;
    EXPECT_EQ(x[i].GetMethodArgCount(), y[i].GetMethodArgCount());
    EXPECT_EQ(x[i].IsDynamic(), y[i].IsDynamic());
  }
}

TEST(Actions, AreActionsEqual) {
  const SAO_ACTION_ITEM a = Execute(u"Hello"), same = Execute(u"Hello"), other = Execute(u"Bye");
  EXPECT_EQ(SAO_Action::AreActionsEqual(&a, &same, 1), 1);
  EXPECT_EQ(SAO_Action::AreActionsEqual(&a, &other, 1), 0);
  EXPECT_EQ(SAO_Action::AreActionsEqual(&a, &other, 0), 1);

  SAO_ACTION_ITEM set1 = Action(Attribute(u"Computer.Description", SDT_TEXT), SAIT_SET), set2 = set1;
  set1.SetValue(u"Lab");
  set2.SetValue(u"lab");
  EXPECT_EQ(SAO_Action::AreActionsEqual(&set1, &set2, 1), 0);
  set2.SetValue(u"Lab");
  EXPECT_EQ(SAO_Action::AreActionsEqual(&set1, &set2, 1), 1);
  const SAO_ACTION_ITEM report = Action(Attribute(u"Computer.Description", SDT_TEXT), SAIT_REPORT);
  EXPECT_EQ(SAO_Action::AreActionsEqual(&set1, &report, 0), 0);
  SAO_ACTION_ITEM moved = set1;
  moved.locator = QStringLiteral("computer.description");
  EXPECT_EQ(SAO_Action::AreActionsEqual(&set1, &moved, 0), 0);
}

TEST(Actions, CountsAndSelectors) {
  const auto module = SampleModule();
  const SAO_Action& actions = *module->GetActions();
  EXPECT_EQ(actions.GetReportCount(), 2);
  EXPECT_EQ(actions.GetSetCount(), 1);
  EXPECT_EQ(actions.GetExecuteCount(), 1);
  SAO_ACTION_LIST items;
  EXPECT_EQ(actions.GetObjectRootReportActions(u"Computer", &items), 1);
  EXPECT_EQ(actions.GetObjectRootReportActions(u"Share", &items), 1);
  EXPECT_EQ(actions.GetObjectRootSetActions(u"Computer", &items), 1);
  EXPECT_EQ(actions.GetObjectRootExecuteActions(u"computer", &items), 0);
  EXPECT_EQ(actions.GetReportActions(&items), 2);

  SAO_MEMBER_LIST members;
  EXPECT_EQ(actions.GetObjectRootChildDependencies(u"Computer", &members), 1);
  EXPECT_EQ(members[0].locator, QStringLiteral("Computer.Shares.Share.Path"));
  SAO_Action child;
  EXPECT_EQ(actions.GetChildObjectsSAO_Action(u"Share", &child), 1);
  EXPECT_EQ(actions.GetChildObjectsSAO_Action(u"Computer", &child), 0);

  EXPECT_EQ(module->GetRootDynamicMembers(u"Computer", &members), 1);
  EXPECT_EQ(members[0].locator, QStringLiteral("Computer.Name"));

  SAO_ACTION_ITEM remove = Action(Attribute(u"Computer.Name", SDT_TEXT), SAIT_SET);
  module->GetActions()->RemoveAction(&remove);
  EXPECT_EQ(module->GetActions()->GetItems().size(), 4u);
  remove.actionType = SAIT_REPORT;
  module->GetActions()->RemoveAction(&remove);
  EXPECT_EQ(module->GetActions()->GetItems().size(), 3u);
}

TEST(Actions, ExecuteArgumentsWithDynamicValues) {
  SAO_ACTION_ITEM execute = Execute(u"Hello");
  const SAO_MEMBER name = Attribute(u"Computer.Name", SDT_TEXT);
  LONG at = 0;
  execute.arguments[0].GetDynaCtrl()->AddSAOMember(&name, &at);
  SAO_Action actions;
  actions.AddAction(&execute);
  const SAO_ACTION_ITEM report = Action(Attribute(u"Computer.Site", SDT_TEXT), SAIT_REPORT);
  actions.AddAction(&report);
  SAO_MEMBER_LIST members;
  EXPECT_EQ(actions.GetObjectRootDynamicMembers(nullptr, &members), 1);
  EXPECT_EQ(members[0].locator, QStringLiteral("Computer.Name"));
}

TEST(Modules, DefaultAndFind) {
  SAO_ActionModules modules;
  SAO_ActionModule* first = modules.GetDefaultModule();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetName(), QStringLiteral("Current Actions"));
  EXPECT_EQ(modules.GetDefaultModule(), first);
  EXPECT_EQ(modules.GetCount(), 1);

  modules.AddModule(SampleModule(u"Inventory"));
  EXPECT_NE(modules.FindModule(u"Inventory"), nullptr);
  EXPECT_EQ(modules.FindModule(u"INVENTORY"), nullptr);
  EXPECT_EQ(modules.FindModule(u"current actions"), nullptr);
  EXPECT_TRUE(modules.HasConditions());
  EXPECT_EQ(modules.GetReportCount(), 2);

  SAO_ActionModule stranger;
  modules.DelModule(&stranger);
  EXPECT_EQ(modules.GetCount(), 2);
  modules.DelModule(first);
  EXPECT_EQ(modules.GetCount(), 1);
  EXPECT_EQ(modules.GetAt(0)->GetName(), QStringLiteral("Inventory"));
  EXPECT_EQ(modules.GetAt(1), nullptr);

  SAO_ActionModules copy;
  copy.Copy(&modules);
  ASSERT_EQ(copy.GetCount(), 1);
  EXPECT_NE(copy.GetAt(0), modules.GetAt(0));
  ExpectSameModule(*copy.GetAt(0), *modules.GetAt(0));
}

TEST(Modules, ChildObjectModules) {
  SAO_ActionModules modules;
  modules.AddModule(SampleModule(u"First"));
  auto second = SampleModule(u"Second");
  SAO_MEMBER shareName = Attribute(u"Computer.Shares.Share.Name", SDT_TEXT, u"Share");
  second->GetConditions()->Add(shareName, SCT_DEFINED, CS_ALL_INSTANCES);
  modules.AddModule(std::move(second));

  SAO_ActionModules out;
  EXPECT_EQ(modules.GetChildObjectsSAO_Actions(u"Share", 1, &out), 1);
  ASSERT_EQ(out.GetCount(), 2);
  EXPECT_EQ(out.GetAt(0)->GetName(), QStringLiteral("First"));
  EXPECT_EQ(out.GetAt(0)->GetActions()->GetItems().size(), 0u);
  EXPECT_EQ(out.GetAt(1)->GetActions()->GetItems().size(), 1u);
  EXPECT_EQ(out.GetAt(1)->GetConditions()->GetConditionCount(), 1);

  EXPECT_EQ(modules.GetChildObjectsSAO_Actions(u"Share", 5, &out), 0);
  ASSERT_EQ(out.GetCount(), 2);
  EXPECT_EQ(out.GetAt(1)->GetName(), QStringLiteral("Second"));
  EXPECT_FALSE(out.HasConditions());
  EXPECT_EQ(out.GetReportCount(), 0);
}

TEST(Modules, SectionRoundTrip) {
  SAO_ActionModules modules;
  modules.AddModule(SampleModule(u"One"));
  modules.AddModule(SampleModule(u"Two"));
  auto document = NewDocument();
  EXPECT_EQ(modules.Save(document.get()), 0u);
  auto again = Reread(*document);
  SAO_ActionModules loaded;
  EXPECT_EQ(loaded.Load(again.get(), 0), 0u);
  ASSERT_EQ(loaded.GetCount(), 2);
  ExpectSameModule(*loaded.GetAt(0), *modules.GetAt(0));
  ExpectSameModule(*loaded.GetAt(1), *modules.GetAt(1));
  EXPECT_EQ(loaded.GetAt(0)->GetActions()->GetItems()[3].arguments[0].GetValueAsString(), QStringLiteral("Hello"));

  auto empty = NewDocument();
  EXPECT_EQ(loaded.Load(empty.get(), 0), 0u);
  EXPECT_EQ(loaded.GetCount(), 0);
}

TEST(Modules, ModuleWithoutAListIsDropped) {
  auto document = Parse(QStringLiteral(
      "<KesDOG><actionModules>"
      "<ActionModule><name>A</name><modType>1</modType><Actions /><Conditions /></ActionModule>"
      "<ActionModule><name>B</name><Actions /></ActionModule>"
      "<ActionModule><name>C</name><Conditions /></ActionModule>"
      "<ActionModule><name>D</name><Actions><Action><Type>1</Type></Action><Action /></Actions><Conditions />"
      "</ActionModule>"
      "</actionModules></KesDOG>"));
  SAO_ActionModules modules;
  EXPECT_EQ(modules.Load(document.get(), 0), 0u);
  ASSERT_EQ(modules.GetCount(), 2);
  EXPECT_EQ(modules.GetAt(0)->GetName(), QStringLiteral("A"));
  EXPECT_EQ(modules.GetAt(0)->GetScopeType(), ST_COMPUTERS);
  EXPECT_EQ(modules.GetAt(1)->GetName(), QStringLiteral("D"));
  ASSERT_EQ(modules.GetAt(1)->GetActions()->GetItems().size(), 2u);
  EXPECT_EQ(modules.GetAt(1)->GetActions()->GetItems()[0].actionType, SAIT_SET);
  EXPECT_EQ(modules.GetAt(1)->GetActions()->GetItems()[1].actionType, SAIT_REPORT);

  SAO_ActionModule single;
  EXPECT_EQ(single.Load(document.get(), 0, 0, 0), 0x80090005u);
}

TEST(Modules, ItemsTheReaderWouldTakeOtherwiseThanWrittenAreLoadFaults) {
  // A condition on every instance, a set item with an array value and a method with one argument; each case
  // changes one property of it.
  const QString sound = QStringLiteral(
      "<Conditions><Condition><Type>3</Type><ObjectScope>0</ObjectScope><KSAObjectMember><Type>2</Type>"
      "<Name>Free</Name><propType>4</propType></KSAObjectMember></Condition></Conditions>"
      "<Actions><Action><Type>1</Type><KSAObjectMember><Type>2</Type><Name>Tags</Name><propType>8</propType>"
      "<bIsArray>1</bIsArray></KSAObjectMember></Action>"
      "<Action><Type>2</Type><KSAObjectMember><Type>4</Type><Name>Run</Name><KSAObjectMethodArgument>"
      "<Name>Line</Name><Required>1</Required><propType>8</propType></KSAObjectMethodArgument></KSAObjectMember>"
      "</Action></Actions>");
  const struct Case {
    const char* what;
    const char* from;
    const char* to;
    const char* fault;  // null: none
  } cases[] = {
      {"as written", "", "", nullptr},
      {"a scope in words", "<ObjectScope>0<", "<ObjectScope>all<", "condition 1: its \"ObjectScope\" is no number: \"all\""},
      {"a scope with a blank", "<ObjectScope>0<", "<ObjectScope> 0<", "condition 1: its \"ObjectScope\" is no number"},
      {"an operator in hex", "<Type>3</Type><ObjectScope>", "<Type>0x3</Type><ObjectScope>",
       "condition 1: its \"Type\" is no number"},
      {"an action type with a blank", "<Action><Type>1<", "<Action><Type>1 <", "action 1: its \"Type\" is no number"},
      {"an array flag in words", "<bIsArray>1<", "<bIsArray>true<", "action 1: its \"bIsArray\" is no number"},
      {"a member data type in words", "<propType>4<", "<propType>int<", "condition 1: its \"propType\" is no number"},
      {"an argument flag in words", "<Required>1<", "<Required>yes<", "action 2: its \"Required\" is no number"},
      {"a scope given twice", "<ObjectScope>0</ObjectScope>", "<ObjectScope>0</ObjectScope><ObjectScope>1</ObjectScope>",
       "condition 1: it holds \"ObjectScope\" more than once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QString module = sound;
    if (*c.from) {
      ASSERT_TRUE(module.contains(QString::fromUtf8(c.from)));
      module.replace(module.indexOf(QString::fromUtf8(c.from)), qsizetype(std::strlen(c.from)), QString::fromUtf8(c.to));
    }
    auto document = Parse(QStringLiteral("<KesDOG><actionModules><ActionModule><name>M</name>%1</ActionModule>"
                                         "</actionModules></KesDOG>")
                              .arg(module));
    SAO_ActionModules modules;
    EXPECT_EQ(modules.Load(document.get(), 0), 0u);
    if (!c.fault) {
      EXPECT_TRUE(modules.LoadFaults().isEmpty()) << modules.LoadFaults().join(u'\n').toStdString();
      continue;
    }
    ASSERT_EQ(modules.LoadFaults().size(), 1);
    EXPECT_TRUE(modules.LoadFaults()[0].startsWith(QStringLiteral("Module \"M\", ") + QString::fromUtf8(c.fault)))
        << modules.LoadFaults()[0].toStdString();
  }
}

// A dynamic value that did not read is refused at run time and kept as read: saving the definition, as a
// refused run does, must write it back, not leave the item with its plain stored value.
TEST(Modules, UnreadableDynamicValuesAreSavedAsRead) {
  const QString unread = QStringLiteral(
      "<DynaValueDef><displayStr>{A(0)}</displayStr><dynaMember><Type>2</Type><Name>A</Name></dynaMember>"
      "</DynaValueDef>");
  auto document = Parse(
      QStringLiteral("<KesDOG><actionModules><ActionModule><name>M</name>"
                     "<Conditions><Condition><Type>3</Type><ObjectScope>0</ObjectScope><KSAObjectMember><Type>2</Type>"
                     "<Name>OS</Name><propType>8</propType>%1</KSAObjectMember></Condition></Conditions>"
                     "<Actions><Action><Type>1</Type><KSAObjectMember><Type>2</Type><Name>Description</Name>"
                     "<propType>8</propType><valueInitialized>1</valueInitialized>"
                     "<saoMember_value><data>plain</data></saoMember_value>%1</KSAObjectMember></Action>"
                     "<Action><Type>2</Type><KSAObjectMember><Type>4</Type><Name>Run</Name><KSAObjectMethodArgument>"
                     "<Name>Line</Name><Required>1</Required><propType>8</propType>%1</KSAObjectMethodArgument>"
                     "</KSAObjectMember></Action></Actions></ActionModule></actionModules></KesDOG>")
          .arg(unread));
  SAO_ActionModules modules;
  ASSERT_EQ(modules.Load(document.get(), 0), 0u);
  ASSERT_TRUE(modules.LoadFaults().isEmpty()) << modules.LoadFaults().join(u'\n').toStdString();

  auto saved = NewDocument();
  ASSERT_EQ(modules.Save(saved.get()), 0u);
  auto again = Reread(*saved);
  SAO_ActionModules reloaded;
  ASSERT_EQ(reloaded.Load(again.get(), 0), 0u);
  ASSERT_EQ(reloaded.GetCount(), 1);
  const SAO_ActionModule& module = *reloaded.GetAt(0);
  ASSERT_EQ(module.GetConditions()->GetConditionCount(), 1);
  ASSERT_EQ(module.GetActions()->GetItems().size(), 2u);
  const SAO_ACTION_ITEM& set = module.GetActions()->GetItems()[0];
  const SAO_ACTION_ITEM& execute = module.GetActions()->GetItems()[1];
  ASSERT_EQ(execute.arguments.size(), 1u);
  for (const SAO_DATATYPE_BASE* value : {static_cast<const SAO_DATATYPE_BASE*>(&module.GetConditions()->GetItems()[0]),
                                         static_cast<const SAO_DATATYPE_BASE*>(&set),
                                         static_cast<const SAO_DATATYPE_BASE*>(&execute.arguments[0])}) {
    EXPECT_TRUE(value->GetDynaCtrl()->IsUnreadable());
    EXPECT_FALSE(value->IsDynamic());
  }
  EXPECT_EQ(set.GetValueAsString(), QStringLiteral("plain"));
  auto original = Parse(QStringLiteral("<KesDOG>%1</KesDOG>").arg(unread));
  EXPECT_EQ(again->GetXMLstring(0, 0).count(original->GetXMLstring(Child(*original, u"DynaValueDef"), 0)), 3);
}

TEST(Modules, SecondGenerationDocument) {
  auto document =
      Parse(QStringLiteral("<KesDOG><Actions><Action><Type>0</Type><KSAObjectMember><Type>2</Type><Name>Name</Name>"
                           "<Locator>Computer.Name</Locator><propType>8</propType></KSAObjectMember></Action></Actions>"
                           "<Conditions /></KesDOG>"));
  SAO_ActionModules modules;
  modules.GetDefaultModule();
  EXPECT_EQ(modules.Load_v2(document.get(), u"Daily check Actions"), 0u);
  ASSERT_EQ(modules.GetCount(), 1);
  EXPECT_EQ(modules.GetAt(0)->GetName(), QStringLiteral("Daily check Actions"));
  EXPECT_EQ(modules.GetAt(0)->GetReportCount(), 1);

  auto bare = Parse(QStringLiteral("<KesDOG />"));
  EXPECT_EQ(modules.Load_v2(bare.get(), nullptr), 0u);
  ASSERT_EQ(modules.GetCount(), 1);
  EXPECT_EQ(modules.GetAt(0)->GetName(), QStringLiteral("Current Actions"));
}

TEST(Modules, SecondGenerationListsThatDoNotReadAsWrittenAreLoadFaults) {
  // The lists lie under the root; a fault keeps the module, is named, and is written back as read, so a
  // definition saved after a refused run reads with the same faults.
  const QString conditions = QStringLiteral(
      "<Conditions><Condition><Type>3</Type><ObjectScope>0</ObjectScope><KSAObjectMember><Type>2</Type>"
      "<Name>Free</Name><propType>4</propType></KSAObjectMember></Condition></Conditions>");
  const QString actions = QStringLiteral(
      "<Actions><Action><Type>1</Type><KSAObjectMember><Type>2</Type><Name>Note</Name><propType>8</propType>"
      "</KSAObjectMember></Action></Actions>");
  const QString scopeInWords = QString(conditions).replace(QStringLiteral("<ObjectScope>0<"),
                                                           QStringLiteral("<ObjectScope>x<"));
  const QString typeTwice =
      QString(actions).replace(QStringLiteral("<propType>8</propType>"),
                               QStringLiteral("<propType>8</propType><propType>4</propType>"));
  const struct Case {
    const char* what;
    QString lists;
    const char* fault;  // null: none
  } cases[] = {
      {"as written", actions + conditions, nullptr},
      {"a second conditions list", actions + conditions + conditions,
       "Module \"Old Actions\": it has more than one \"Conditions\" element"},
      {"a scope that is no number", actions + scopeInWords,
       "Module \"Old Actions\", condition 1: its \"ObjectScope\" is no number: \"x\""},
      {"a member property twice", typeTwice + conditions,
       "Module \"Old Actions\", action 1: it holds \"propType\" more than once"},
      {"no conditions list", actions, "Module \"Old Actions\": its \"Conditions\" element is missing or cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto document = Parse(QStringLiteral("<KesDOG>%1</KesDOG>").arg(c.lists));
    SAO_ActionModules modules;
    ASSERT_EQ(modules.Load_v2(document.get(), u"Old Actions"), 0u);
    ASSERT_EQ(modules.GetCount(), 1);
    EXPECT_EQ(modules.GetAt(0)->GetSetCount(), 1);
    const QStringList expected = c.fault ? QStringList{QString::fromUtf8(c.fault)} : QStringList{};
    EXPECT_EQ(modules.LoadFaults(), expected);

    auto saved = NewDocument();
    ASSERT_EQ(modules.Save(saved.get()), 0u);
    auto again = Reread(*saved);
    SAO_ActionModules reloaded;
    ASSERT_EQ(reloaded.Load(again.get(), 0), 0u);
    EXPECT_EQ(reloaded.LoadFaults(), expected);
  }
}

TEST(Modules, ObjectForm) {
  const auto module = SampleModule();
  CoreObjects::ODataObject object;
  object.SetStringW("other", u"dropped");
  const retcode saved = SAO_ActionModules::SaveModuleObject(module.get(), object);
  EXPECT_EQ(saved.GetKind(), RCK_WIN32);
  EXPECT_EQ(saved.GetCode(), 0);
  EXPECT_EQ(object.CountProperty("other"), 0);
  EXPECT_NE(object.GetStringW("xmldef").find(u"<ActionModule>"), std::u16string::npos);

  SAO_ActionModule loaded;
  const retcode read = SAO_ActionModules::LoadModuleObject(object, &loaded);
  EXPECT_EQ(read.GetKind(), RCK_WIN32);
  EXPECT_EQ(read.GetCode(), 0);
  ExpectSameModule(loaded, *module);

  CoreObjects::ODataObject empty;
  const retcode none = SAO_ActionModules::LoadModuleObject(empty, &loaded);
  EXPECT_EQ(none.GetKind(), RCK_HRESULT);
  EXPECT_EQ(none.GetCode(), 87);

  CoreObjects::ODataObject bare;
  bare.SetStringW("xmldef", u"<KesDOG />");
  EXPECT_EQ(SAO_ActionModules::LoadModuleObject(bare, &loaded).GetCode(), 0x80090005);
  CoreObjects::ODataObject broken;
  broken.SetStringW("xmldef", u"<KesDOG><ActionModule>");
  EXPECT_EQ(SAO_ActionModules::LoadModuleObject(broken, &loaded).GetCode(), ERROR_XML_PARSE_ERROR);
}

class ModuleTemplates : public kes::testing::TempRootTest {};

TEST_F(ModuleTemplates, FileRoundTrip) {
  const std::u16string path = u"C:\\Templates\\inventory.xml";
  std::filesystem::create_directories(kes::fs::fromWindowsPath(path).path.parent_path());
  const auto module = SampleModule();
  EXPECT_EQ(SAO_ActionModules::SaveModule(path.c_str(), module.get()), 0u);
  KesDOG document;
  ASSERT_EQ(document.InitializeReadXML(path.c_str(), 1), 0u);
  QString prolog;
  EXPECT_TRUE(document.GetPrologName(&prolog));
  EXPECT_EQ(prolog, QStringLiteral("Scope Action Template Object"));

  SAO_ActionModule loaded;
  EXPECT_EQ(SAO_ActionModules::LoadModule(path.c_str(), &loaded), 0u);
  ExpectSameModule(loaded, *module);

  EXPECT_EQ(SAO_ActionModules::LoadModule(u"C:\\Templates\\missing.xml", &loaded), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(SAO_ActionModules::SaveModule(u"C:\\NoSuchFolder\\x.xml", module.get()), ERROR_PATH_NOT_FOUND);
}

}  // namespace
