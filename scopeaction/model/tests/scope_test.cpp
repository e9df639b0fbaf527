#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs/winpath.h"
#include "platform/testing/network_root.h"
#include "platform/testing/temp_root.h"
#include "platform/win32/errors.h"
#include "scopeaction/model/scope.h"
#include "scopeaction/model/tests/fixtures.h"

namespace {

using kes::testing::NewDocument;
using kes::testing::Parse;
using kes::testing::Reread;
using kes::testing::W;

SAO_SCP_OBJECT Container(const QString& bind, const QString& name = "Sales") {
  SAO_SCP_OBJECT record;
  record.Type = SOT_CONTAINER;
  record.Name = name;
  record.Source = "example.local/Sales";
  record.container.BindString = bind;
  record.container.Filter = "(description=lab*)";
  record.container.RecurseSubDirectory = 1;
  return record;
}

// One record of every kind, each field away from its default.
SAO_SCP_OBJECT_LIST EveryKind() {
  SAO_SCP_OBJECT_LIST records;
  records.push_back(Container("LDAP://OU=Sales,DC=example,DC=local"));
  SAO_SCP_OBJECT site;
  site.Type = SOT_AD_SITE;
  site.Name = "Berlin";
  site.site = {"Berlin", "Head office", "Floor 3", "example.local/Sites/Berlin",
               "CN=Berlin,CN=Sites,CN=Configuration,DC=example,DC=local", 750, 0, 1};
  records.push_back(site);
  SAO_SCP_OBJECT range;
  range.Type = SOT_IP_RANGE;
  range.Name = "Lab";
  range.Source = "10.0.0.1 - 10.0.0.40";
  range.ipRange = {"10.0.0.1", "10.0.0.40", 120, 0, 1};
  records.push_back(range);
  SAO_SCP_OBJECT file;
  file.Type = SOT_INPUT_FILE;
  file.Name = "List";
  file.inputFile.FilePath = "C:\\Lists\\computers.txt";
  records.push_back(file);
  SAO_SCP_OBJECT group;
  group.Type = SOT_BINDSTRING;
  group.Name = "Admins";
  group.Source = "EXAMPLE";
  group.object = {"Admins", "LDAP://CN=Admins,CN=Users,DC=example,DC=local", 1};
  records.push_back(group);
  return records;
}

TEST(ScopeTest, SectionRoundTripsEveryKind) {
  SAO_Scope scope;
  scope.SetScopeType(ST_COMPUTERS);
  scope.SetScopeADGC(u"dc01.example.local");
  for (const SAO_SCP_OBJECT& record : EveryKind()) EXPECT_TRUE(scope.AddScopeObject(record, u"Main"));
  EXPECT_TRUE(scope.AddScopeSecPrincipal(u"WinNT://EXAMPLE/PC7,computer", 0, u"Third"));

  auto document = NewDocument();
  ASSERT_EQ(scope.Save(document.get()), 0u);
  auto reread = Reread(*document);
  SAO_Scope loaded;
  ASSERT_EQ(loaded.Load(reread.get(), 1), 0u);
  EXPECT_TRUE(loaded.LoadFaults().isEmpty());
  EXPECT_EQ(loaded.GetScopeType(), ST_COMPUTERS);
  EXPECT_EQ(loaded.GetScopeADGC(), "dc01.example.local");
  ASSERT_EQ(loaded.GetModules().size(), 2u);
  EXPECT_EQ(loaded.GetModules()[0]->name, "Main");
  EXPECT_EQ(loaded.GetModules()[0]->modType, ST_COMPUTERS);
  EXPECT_EQ(loaded.GetModules()[0]->objects, EveryKind());
  ASSERT_EQ(loaded.GetModules()[1]->objects.size(), 1u);
  EXPECT_TRUE(loaded.GetModules()[1]->objects[0].Name.isEmpty());
  EXPECT_EQ(loaded.IsObjectListVariable(), 1);

  SAO_Scope headerOnly;
  headerOnly.AddScopeObject(Container("LDAP://OU=Y"), u"Stale");
  ASSERT_EQ(headerOnly.Load(reread.get(), 0), 0u);
  EXPECT_EQ(headerOnly.GetScopeType(), ST_COMPUTERS);
  EXPECT_EQ(headerOnly.GetScopeADGC(), "dc01.example.local");
  EXPECT_EQ(headerOnly.IsInitialized(), 0);

  SAO_Scope none;
  none.SetScopeType(ST_GROUPS);
  EXPECT_EQ(none.Load(NewDocument().get(), 1), 0u);
  EXPECT_EQ(none.GetScopeType(), ST_USERS);
}

// A record that names no source would be a load fault refusing every run once saved: the writers refuse it.
TEST(ScopeTest, RecordsThatWouldNotReadBackAreNotWritten) {
  SAO_SCP_OBJECT unnamed;  // no kind at all
  unnamed.Name = "placeholder";
  SAO_SCP_OBJECT halfRange;
  halfRange.Type = SOT_IP_RANGE;
  halfRange.ipRange.IP_StartStr = "10.1.0.1";
  SAO_SCP_OBJECT unknown = Container("LDAP://OU=X");
  unknown.Type = 9;
  SAO_SCP_OBJECT noBind = Container("");
  SAO_SCP_OBJECT noFile;
  noFile.Type = SOT_INPUT_FILE;
  const SAO_SCP_OBJECT invalid[] = {unnamed, halfRange, unknown, noBind, noFile};

  SAO_Scope scope;
  scope.SetScopeType(ST_COMPUTERS);
  for (const SAO_SCP_OBJECT& record : invalid) EXPECT_FALSE(scope.AddScopeObject(record, u"Refused"));
  for (int derive : {0, 1}) EXPECT_FALSE(scope.AddScopeSecPrincipal(u"", derive, u"Refused"));
  EXPECT_EQ(scope.FindModule(u"Refused"), nullptr);

  // Records given in a module of their own are written only when valid.
  auto module = std::make_unique<SCOPE_MODULE>();
  module->name = "Given";
  module->objects.assign(std::begin(invalid), std::end(invalid));
  module->objects.push_back(Container("LDAP://OU=Kept"));
  scope.AddModule(std::move(module));
  auto document = NewDocument();
  ASSERT_EQ(scope.Save(document.get()), 0u);
  SAO_Scope loaded;
  ASSERT_EQ(loaded.Load(Reread(*document).get(), 1), 0u);
  EXPECT_TRUE(loaded.LoadFaults().isEmpty()) << loaded.LoadFaults().join(u'\n').toStdString();
  ASSERT_EQ(loaded.GetModules().size(), 1u);
  EXPECT_EQ(loaded.GetModules()[0]->objects, SAO_SCP_OBJECT_LIST{Container("LDAP://OU=Kept")});
  SCOPE_MODULE template_;
  CoreObjects::ODataObject object;
  ASSERT_TRUE(SAO_Scope::SaveModuleObject(scope.GetModules()[0].get(), object).IsSuccess());
  ASSERT_TRUE(SAO_Scope::LoadModuleObject(object, &template_).IsSuccess());
  EXPECT_EQ(template_.objects, SAO_SCP_OBJECT_LIST{Container("LDAP://OU=Kept")});
}

// Names are the user's text: a "%1" in them is shown, not filled in.
TEST(ScopeTest, LoadFaultsShowNamesAsWritten) {
  auto reread = Parse(QStringLiteral(
      "<KesDOG><Scope><Type>1</Type><scopeModules><scopeModule><name>Lab %1 %2</name><modType>1</modType>"
      "<scopeObjects><scopeObject><Type>9</Type><Name>PC %1</Name><Source /></scopeObject></scopeObjects>"
      "</scopeModule></scopeModules></Scope></KesDOG>"));
  SAO_Scope loaded;
  ASSERT_EQ(loaded.Load(reread.get(), 1), 0u);
  EXPECT_EQ(loaded.LoadFaults(),
            QStringList{"Scope module \"Lab %1 %2\", source 1 \"PC %1\": its Type \"9\" is no kind of source (1 to 5)."});
}

TEST(ScopeTest, RecordsThatDoNotReadAreLoadFaultsKeptAsRead) {
  auto reread = Parse(QStringLiteral(
      "<KesDOG><Scope><Type>1</Type><ADGC>dc01.example.local</ADGC><scopeModules>"
      "<scopeModule><name>Main</name><modType>1</modType><scopeObjects><scopeObject><Type>5</Type><Name>PC7</Name>"
      "<Source /><FO_TYPEPARAM><BindString>WinNT://EXAMPLE/PC7,computer</BindString></FO_TYPEPARAM></scopeObject>"
      "</scopeObjects></scopeModule>"
      "<scopeModule><name>Second</name><modType>1</modType><scopeObjects>"
      "<scopeObject><Type>3</Type><Name /><Source /><FO_TYPEPARAM><IP_StartStr>10.1.0.1</IP_StartStr>"
      "</FO_TYPEPARAM></scopeObject>"
      "<scopeObject><Type>9</Type><Name>Sales</Name><Source>example.local/Sales</Source></scopeObject>"
      "</scopeObjects></scopeModule></scopeModules></Scope></KesDOG>"));
  SAO_Scope loaded;
  ASSERT_EQ(loaded.Load(reread.get(), 1), 0u);
  // The half range and the unknown kind are left out, each named; their module stays, empty.
  ASSERT_EQ(loaded.GetModules().size(), 2u);
  EXPECT_EQ(loaded.GetModules()[1]->name, "Second");
  EXPECT_TRUE(loaded.GetModules()[1]->objects.empty());
  EXPECT_EQ(loaded.LoadFaults(),
            QStringList({"Scope module \"Second\", source 1 \"\": its IP_StartStr and IP_EndStr is missing or empty.",
                         "Scope module \"Second\", source 2 \"Sales\": its Type \"9\" is no kind of source "
                         "(1 to 5)."}));
  // Saved again, the section is the one read: the sources it left out are not lost.
  auto again = NewDocument();
  ASSERT_EQ(loaded.Save(again.get()), 0u);
  EXPECT_EQ(again->GetXMLstring(kes::testing::Child(*again, u"Scope"), 0),
            reread->GetXMLstring(kes::testing::Child(*reread, u"Scope"), 0));
  // A record added is an edit: the scope is written as it is held.
  SAO_Scope edited;
  edited.Copy(&loaded);
  edited.AddScopeObject(Container("LDAP://OU=Z"), u"Second");
  auto third = NewDocument();
  ASSERT_EQ(edited.Save(third.get()), 0u);
  EXPECT_TRUE(third->GetXMLstring(0, 0).contains(QStringLiteral("OU=Z")));
  EXPECT_FALSE(third->GetXMLstring(0, 0).contains(QStringLiteral("<Type>9</Type>")));
  // So is a catalog changed; the catalog it has, given again, is none.
  for (const char16_t* catalog : {u"dc01.example.local", u"dc02.example.local"}) {
    SAO_Scope moved;
    moved.Copy(&loaded);
    moved.SetScopeADGC(catalog);
    auto fourth = NewDocument();
    ASSERT_EQ(moved.Save(fourth.get()), 0u);
    EXPECT_TRUE(fourth->GetXMLstring(0, 0).contains(QString::fromUtf16(catalog)));
    EXPECT_EQ(fourth->GetXMLstring(0, 0).contains(QStringLiteral("<Type>9</Type>")), catalog[3] == u'1');
  }
}

TEST(ScopeTest, EditingModules) {
  SAO_Scope scope;
  scope.SetScopeType(ST_COMPUTERS);
  scope.AddScopeObject(Container("LDAP://OU=A"), u"Servers");
  scope.AddScopeObject(Container("LDAP://OU=B"), u"SERVERS");
  ASSERT_EQ(scope.GetModules().size(), 1u);
  EXPECT_EQ(scope.GetModules()[0]->objects.size(), 2u);
  EXPECT_EQ(scope.FindModule(u"servers"), scope.GetModules()[0].get());

  scope.ResetModule(u"SERVERS");
  EXPECT_EQ(scope.GetModules()[0]->objects.size(), 2u);
  scope.ResetModule(u"Servers");
  EXPECT_TRUE(scope.GetModules()[0]->objects.empty());

  scope.AddScopeObject(Container("LDAP://OU=C"), u"Servers");
  scope.AddScopeSecPrincipal(u"LDAP://CN=PC1", 0, u"Desktops");
  SAO_SCP_OBJECT_LIST list;
  scope.GetScopeObjectList(&list, nullptr);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].object.BindString, "LDAP://CN=PC1");
  scope.GetScopeObjectList(&list, u"desktops");
  EXPECT_EQ(list.size(), 1u);
  scope.GetScopeObjectList(&list, u"Nowhere");
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(scope.IsObjectListVariable(), 0);

  SAO_Scope copy;
  copy.Copy(&scope);
  EXPECT_EQ(copy.GetModules().size(), 2u);
  EXPECT_EQ(copy.GetModules()[1]->objects, scope.GetModules()[1]->objects);

  scope.SetScopeType(ST_COMPUTERS);
  EXPECT_EQ(scope.GetModules().size(), 2u);
  scope.SetScopeType(ST_USERS);
  EXPECT_EQ(scope.IsInitialized(), 0);
  EXPECT_EQ(copy.GetModules().size(), 2u);

  copy.DelModule(copy.GetModules()[0].get());
  ASSERT_EQ(copy.GetModules().size(), 1u);
  EXPECT_EQ(copy.GetModules()[0]->name, "Desktops");
  EXPECT_EQ(SAO_Scope::GetScopeTypeString(ST_GROUPS), "Groups");
  EXPECT_EQ(SAO_Scope::GetScopeTypeString(static_cast<SCOPE_TYPE>(7)), "");
}

TEST(ScopeTest, CredentialsAreHeldCopiedAndClearedButNeverSaved) {
  const KesCredentials::KESCREDENTIALS alternate{"EXAMPLE", "EXAMPLE", "scoper", "Cred#5", "for the lab", "EXAMPLE\\scoper", 0, 0, ""};
  SAO_Scope scope;
  scope.SetScopeCredentials(alternate);
  EXPECT_EQ(scope.GetScopeCredentials(), alternate);
  scope.ResetScopeCredentials();
  EXPECT_EQ(scope.GetScopeCredentials(), KesCredentials::KESCREDENTIALS());

  scope.SetScopeCredentials(alternate);
  scope.AddScopeObject(Container("LDAP://OU=A"), u"Main");
  SAO_Scope copy;
  copy.Copy(&scope);
  EXPECT_EQ(copy.GetScopeCredentials(), alternate);

  auto document = NewDocument();
  ASSERT_EQ(scope.Save(document.get()), 0u);
  const QString text = document->GetXMLstring(0, 1);
  EXPECT_TRUE(text.contains("LDAP://OU=A"));
  for (const char* field : {"scoper", "Cred#5", "for the lab"}) EXPECT_FALSE(text.contains(field)) << field;
  // A loaded scope starts afresh, credentials included.
  ASSERT_EQ(copy.Load(Reread(*document).get(), 1), 0u);
  EXPECT_EQ(copy.GetScopeCredentials(), KesCredentials::KESCREDENTIALS());

  scope.Reset();
  EXPECT_EQ(scope.GetScopeCredentials(), KesCredentials::KESCREDENTIALS());
}

class ScopeNamesTest : public kes::testing::NetworkRootTest {};

TEST_F(ScopeNamesTest, AddedRecordsWithoutANameAreNamedFromTheirBindString) {
  struct Case {
    LONG type;
    const char* bindString;
    const char* name;  // given with the record
    const char* source;
    const char* expectedName;
    const char* expectedSource;
  };
  const Case cases[] = {
      {SOT_CONTAINER, "LDAP://OU=Staff,DC=kestrava,DC=test", "", "", "Staff", "kestrava.test"},
      {SOT_BINDSTRING, "LDAP://CN=Anna Berg,OU=Staff,DC=kestrava,DC=test", "", "", "Anna Berg", "kestrava.test/Staff"},
      {SOT_BINDSTRING, "WinNT://WS01,computer/labtech", "", "", "labtech", "KESTRAVA/WS01"},
      {SOT_BINDSTRING, "LDAP://CN=Gone,OU=Sales,DC=kestrava,DC=test", "", "", "Gone", "OU=Sales,DC=kestrava,DC=test"},
      {SOT_CONTAINER, "LDAP://OU=Staff,DC=kestrava,DC=test", "", "Picked", "Staff", "Picked"},
      {SOT_CONTAINER, "LDAP://OU=Staff,DC=kestrava,DC=test", "Mine", "", "Mine", ""},
      {SOT_INPUT_FILE, "", "", "", "", ""},
  };
  SAO_Scope scope;
  for (const Case& c : cases) {
    SAO_SCP_OBJECT record;
    record.Type = c.type;
    record.Name = c.name;
    record.Source = c.source;
    (c.type == SOT_CONTAINER ? record.container.BindString : record.object.BindString) = c.bindString;
    record.inputFile.FilePath = "C:\\list.txt";
    scope.AddScopeObject(record, u"Main");
  }
  ASSERT_EQ(scope.GetModules()[0]->objects.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].bindString);
    EXPECT_EQ(scope.GetModules()[0]->objects[i].Name, cases[i].expectedName);
    EXPECT_EQ(scope.GetModules()[0]->objects[i].Source, cases[i].expectedSource);
  }

  scope.AddScopeSecPrincipal(u"LDAP://CN=Helpdesk,CN=Groups,DC=kestrava,DC=test", 1, u"Groups");
  scope.AddScopeSecPrincipal(u"LDAP://CN=Helpdesk,CN=Groups,DC=kestrava,DC=test", 0, u"Groups");
  const SCOPE_MODULE* groups = scope.FindModule(u"Groups");
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->objects[0].Name, "Helpdesk");
  EXPECT_EQ(groups->objects[0].Source, "kestrava.test/Groups");
  EXPECT_TRUE(groups->objects[1].Name.isEmpty());
}

TEST(ScopeTest, SerializationTexts) {
  struct Case {
    const char* text;
    LONG type;  // 0: skipped
    const char* name;
    const char* source;
    const char* bind;
    int recurse;
  };
  const Case cases[] = {
      {"<Sales (includes sub-containers)><example.local/Sales><LDAP://OU=Sales,DC=example><1><1>", SOT_CONTAINER, "Sales",
       "example.local/Sales", "LDAP://OU=Sales,DC=example", 1},
      {"<Sales (includes sub-containers)><example.local/Sales><LDAP://OU=Sales,DC=example><0><1>", SOT_BINDSTRING,
       "Sales (includes sub-containers)", "example.local/Sales", "LDAP://OU=Sales,DC=example", 0},
      {"<Desk><EX><LDAP://OU=Desk><2><0>", SOT_CONTAINER, "Desk", "EX", "LDAP://OU=Desk", 0},
      {"<PC1><EX><WinNT://EX/PC1,computer><no><1>", SOT_BINDSTRING, "PC1", "EX", "WinNT://EX/PC1,computer", 0},
      {"<PC1><EX><><1><1>", 0, "", "", "", 0},
      {"<PC1><EX><LDAP://CN=PC1><1>", 0, "", "", "", 0},
      {"<PC1><EX><LDAP://CN=PC1><1><1><x>", 0, "", "", "", 0},
      {"<PC1><EX><LDAP://CN=PC1><1><1", 0, "", "", "", 0},
      {"", 0, "", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SAO_SCP_OBJECT record;
    const bool parsed = SAO_Scope::ParseSerialization(QString::fromUtf8(c.text), &record);
    ASSERT_EQ(parsed, c.type != 0);
    if (!parsed) continue;
    EXPECT_EQ(record.Type, c.type);
    EXPECT_EQ(record.Name, c.name);
    EXPECT_EQ(record.Source, c.source);
    EXPECT_EQ(c.type == SOT_CONTAINER ? record.container.BindString : record.object.BindString, c.bind);
    EXPECT_EQ(record.container.RecurseSubDirectory, c.recurse);
    EXPECT_TRUE(record.container.Filter.isEmpty());
    EXPECT_TRUE(record.object.Name.isEmpty());
    EXPECT_EQ(record.object.IsGroup, 0);
  }

  auto document = Parse(
      "<KesDOG Name=\"Old\"><Scope><Type>1</Type><ADGC>gc</ADGC><scopeObjects>"
      "<scopeObject><serialization>&lt;Desk&gt;&lt;EX&gt;&lt;LDAP://OU=Desk&gt;&lt;1&gt;&lt;1&gt;</serialization></scopeObject>"
      "<scopeObject><serialization>&lt;Bad&gt;&lt;EX&gt;&lt;&gt;&lt;1&gt;&lt;1&gt;</serialization></scopeObject>"
      "<scopeObject/>"
      "<scopeObject><serialization>&lt;PC1&gt;&lt;EX&gt;&lt;LDAP://CN=PC1&gt;&lt;0&gt;&lt;0&gt;</serialization></scopeObject>"
      "</scopeObjects></Scope></KesDOG>");
  SAO_Scope scope;
  ASSERT_EQ(scope.Load_v2(document.get(), 1, u"Old Scope"), 0u);
  EXPECT_EQ(scope.GetScopeType(), ST_COMPUTERS);
  EXPECT_EQ(scope.GetScopeADGC(), "gc");
  ASSERT_EQ(scope.GetModules().size(), 1u);
  EXPECT_EQ(scope.GetModules()[0]->name, "Old Scope");
  EXPECT_EQ(scope.GetModules()[0]->modType, ST_COMPUTERS);
  ASSERT_EQ(scope.GetModules()[0]->objects.size(), 2u);
  EXPECT_EQ(scope.GetModules()[0]->objects[0].container.BindString, "LDAP://OU=Desk");
  EXPECT_EQ(scope.GetModules()[0]->objects[1].object.BindString, "LDAP://CN=PC1");

  ASSERT_EQ(scope.Load_v2(document.get(), 1, nullptr), 0u);
  EXPECT_EQ(scope.GetModules()[0]->name, "Current Scope");
  ASSERT_EQ(scope.Load_v2(document.get(), 0, nullptr), 0u);
  EXPECT_EQ(scope.IsInitialized(), 0);
}

class ScopeModuleTest : public kes::testing::TempRootTest {};

TEST_F(ScopeModuleTest, TemplateFilesAndObjects) {
  SCOPE_MODULE module;
  module.name = "Labs";
  module.modType = ST_COMPUTERS;
  module.objects = EveryKind();

  CoreObjects::ODataObject object;
  object.SetStringW("stale", u"x");
  ASSERT_TRUE(SAO_Scope::SaveModuleObject(&module, object).IsSuccess());
  EXPECT_TRUE(object.GetStringW("stale").empty());
  SCOPE_MODULE read;
  read.modType = 7;
  ASSERT_TRUE(SAO_Scope::LoadModuleObject(object, &read).IsSuccess());
  EXPECT_EQ(read.name, "Labs");
  EXPECT_EQ(read.modType, ST_COMPUTERS);
  EXPECT_EQ(read.objects, module.objects);

  const retcode empty = SAO_Scope::LoadModuleObject(CoreObjects::ODataObject(), &read);
  EXPECT_EQ(empty, retcode::FromHRESULT(87));
  EXPECT_TRUE(read.name.isEmpty());
  EXPECT_TRUE(read.objects.empty());
  CoreObjects::ODataObject broken;
  broken.SetStringW("xmldef", u"<KesDOG><scopeModule>");
  EXPECT_FALSE(SAO_Scope::LoadModuleObject(broken, &read).IsSuccess());

  const std::u16string path = u"C:\\Templates\\labs.xml";
  std::filesystem::create_directories(kes::fs::fromWindowsPath(path).path.parent_path());
  ASSERT_EQ(SAO_Scope::SaveModule(path.c_str(), &module), 0u);
  SCOPE_MODULE fromFile;
  fromFile.modType = 9;
  ASSERT_EQ(SAO_Scope::LoadModule(path.c_str(), &fromFile), 0u);
  EXPECT_EQ(fromFile.name, "Labs");
  EXPECT_EQ(fromFile.modType, ST_COMPUTERS);
  EXPECT_EQ(fromFile.objects, module.objects);
  EXPECT_EQ(SAO_Scope::LoadModule(u"C:\\Templates\\none.xml", &fromFile), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(SAO_Scope::SaveModule(u"C:\\NoSuchFolder\\x.xml", &module), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

SA_baseObject* const kFirst = reinterpret_cast<SA_baseObject*>(0x10);

HRESULT RecordingResolver(SAO_Scope& scope, SAO_SCOPE_OBJECT_LIST& out, KesScopeActionStatus*) {
  // The abort signal is reset before the resolver runs.
  if (scope.GetAbortSignal().IsSet()) return E_FAIL;
  out.push_back(kFirst);
  // A source that cannot be read fails the resolution, with the objects of the others listed.
  return scope.GetScopeType() == ST_GROUPS ? E_FAIL : S_OK;
}

TEST(ScopeTest, ResolutionGoesToTheRegisteredResolver) {
  SAO_Scope scope;
  SAO_SCOPE_OBJECT_LIST out{kFirst, kFirst};
  EXPECT_EQ(scope.GetScopeObjects(out, nullptr), 0);
  EXPECT_TRUE(out.empty());

  SAO_Scope::SetScopeResolver(&RecordingResolver);
  scope.GetScopeObjectsAbort();
  EXPECT_TRUE(scope.GetAbortSignal().IsSet());
  EXPECT_EQ(scope.GetScopeObjects(out, nullptr), 0);
  EXPECT_EQ(out, SAO_SCOPE_OBJECT_LIST{kFirst});
  scope.SetScopeType(ST_GROUPS);
  EXPECT_EQ(scope.GetScopeObjects(out, nullptr), E_FAIL);
  EXPECT_EQ(out, SAO_SCOPE_OBJECT_LIST{kFirst});

  // A scope that left a source out when it was read resolves nothing.
  auto document = Parse(QStringLiteral(
      "<KesDOG><Scope><Type>1</Type><scopeModules><scopeModule><name>M</name><scopeObjects>"
      "<scopeObject><Type>5</Type><Name>PC1</Name><FO_TYPEPARAM><BindString>PC1</BindString></FO_TYPEPARAM></scopeObject>"
      "<scopeObject><Type>five</Type><Name>PC2</Name></scopeObject>"
      "</scopeObjects></scopeModule></scopeModules></Scope></KesDOG>"));
  SAO_Scope loaded;
  ASSERT_EQ(loaded.Load(document.get(), 1), 0u);
  out = {kFirst};
  EXPECT_EQ(loaded.GetScopeObjects(out, nullptr), static_cast<HRESULT>(0x8007000Du));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(loaded.GetScopeFaults(),
            QStringList{"Scope module \"M\", source 2 \"PC2\": its Type \"five\" is no kind of source (1 to 5)."});
  // A scope built anew has none of them.
  loaded.RemoveAllScopeObject();
  EXPECT_EQ(loaded.GetScopeObjects(out, nullptr), 0);
  SAO_Scope::SetScopeResolver(nullptr);
  EXPECT_EQ(SAO_Scope::hrVal(0), 0);
  EXPECT_EQ(SAO_Scope::hrVal(5), static_cast<HRESULT>(0x80070005u));
}

}  // namespace
