#include <gtest/gtest.h>

#include <QRegularExpression>

#include <functional>
#include <vector>

#include "outside/kesdog/kesdog.h"
#include "scopeaction/model/definition.h"
#include "scopeaction/model/tests/fixtures.h"
#include "scopeaction/model/tests/root_fixture.h"

namespace {

using kes::testing::W;

SAO_SCP_OBJECT Record(LONG type, const QString& key) {
  SAO_SCP_OBJECT record;
  record.Type = type;
  record.Name = "Source " + key;
  record.Source = "example.local";
  switch (type) {
    case SOT_CONTAINER: record.container = {key, "(cn=*)", 1}; break;
    case SOT_AD_SITE: record.site = {"Berlin", "Head office", "3rd floor", "example.local/Berlin", key, 500, 0, 1}; break;
    case SOT_IP_RANGE: record.ipRange = {key, "10.0.0.9", 200, 1, 1}; break;
    case SOT_INPUT_FILE: record.inputFile.FilePath = key; break;
    default: record.object = {"PC1", key, 1}; break;
  }
  return record;
}

// A module that sets a password through a method argument.
std::unique_ptr<SAO_ActionModule> PasswordModule(const char16_t* name, const char16_t* password) {
  auto module = std::make_unique<SAO_ActionModule>();
  module->SetName(name);
  module->SetDescription(u"Resets the local administrator");
  module->SetScopeType(ST_COMPUTERS);
  SAO_ACTION_ITEM item;
  item.SetAsMethod(u"Computer", u"Set Password", u"", 1, 0, 7, u"", 12);
  item.locator = "Computer.Set Password";
  item.AddMethodArgument(u"Account", u"", SDT_TEXT, SDST_NONE, 0, 1, 1, u"Administrator");
  item.AddMethodArgument(u"New Password", u"", SDT_TEXT, SDST_NONE, 0, 1, 1, password);
  item.actionType = SAIT_EXECUTE;
  module->GetActions()->AddAction(&item);
  return module;
}

class DefinitionTest : public kes::testing::DefinitionRootTest {
 protected:
  void SetUp() override {
    DefinitionRootTest::SetUp();
    std::filesystem::create_directories(Drive() / "Actions");
    WriteAll(Drive() / "Reports" / "Daily.xls", "xls");
  }

  // A definition with every section filled.
  void Fill(KesScopeActionDefinition& definition) {
    definition.setSAO_DefinitionDir(u"C:\\Actions");
    definition.setSAO_Name(u"Daily");
    definition.setSAO_Description(u"Everything, every day");
    SAO_Scope* scope = definition.GetScope();
    scope->SetScopeType(ST_COMPUTERS);
    scope->SetScopeADGC(u"dc01.example.local");
    scope->SetScopeCredentials({"EXAMPLE", "EXAMPLE", "scoper", "Cred#5", "", "EXAMPLE\\scoper", 0, 0, ""});
    scope->AddScopeObject(Record(SOT_CONTAINER, "LDAP://OU=Desk,DC=example,DC=local"), u"Main");
    scope->AddScopeObject(Record(SOT_AD_SITE, "CN=Berlin,CN=Sites,DC=example,DC=local"), u"Main");
    scope->AddScopeObject(Record(SOT_IP_RANGE, "10.0.0.1"), u"Main");
    scope->AddScopeObject(Record(SOT_INPUT_FILE, "C:\\Lists\\pcs.txt"), u"Other");
    scope->AddScopeObject(Record(SOT_BINDSTRING, "LDAP://CN=Admins,DC=example,DC=local"), u"Other");
    definition.GetActionModules()->AddModule(PasswordModule(u"First", u"Secret#1"));
    definition.GetActionModules()->AddModule(PasswordModule(u"Second", u"Secret#2"));
    SAO_Output* output = definition.GetOutput();
    output->SetOutputFolder(u"C:\\Reports");
    output->SetConvertType(SCVT_EXCEL);
    output->SetPostExecCmd(u"after.cmd");
    SAO_History* history = definition.GetHistory();
    KESTIMESTAMP when;
    when.SetString(u"20130107101500");
    history->SetLastExecuted(when);
    history->SetLastRunExecStatus(5, nullptr);
    history->SetLastExecutionAccount(u"EXAMPLE\\alice");
    history->SetExecCredentialUsed(u"EXAMPLE\\admin");
    history->SetNodeCounts(12, 11, 1);
    history->SetLastExecMode(KSAS_RERUN_MERGE);
    history->SetConsoleFilePath(u"C:\\Reports\\Console - Daily.txt");
    history->SetLastOutputFolder(u"C:\\Reports");
    history->SetGeneratedReportFilePath(SCVT_EXCEL, u"C:\\Reports\\Daily.xls");
    history->SetLastDuration(u"00:01:02");
    SAO_Schedule* schedule = definition.GetSchedule();
    schedule->setTaskName(u"Kestrava Scope Action - Daily");
    schedule->SetRunAsAct(u"EXAMPLE\\svc");
    schedule->SetRunAsActPwd(u"Run#3");
    schedule->setSMTPSettings({1, "mail.example.local", 587, 1, "mailer", "Smtp#4"});
  }

  // The "xmldef" text of a definition: every section as written.
  static QString Text(KesScopeActionDefinition& definition) {
    CoreObjects::ODataObject object;
    EXPECT_TRUE(definition.SaveScopeActionObject(object).IsSuccess());
    return QString::fromStdU16String(object.GetStringW("xmldef"));
  }

  void WriteDefinition(const char* name, const QString& xml) {
    WriteAll(Drive() / "Actions" / name, xml.toStdString());
  }
};

TEST_F(DefinitionTest, FileRoundTripInSectionOrder) {
  KesScopeActionDefinition definition;
  Fill(definition);
  EXPECT_EQ(definition.getSAO_DefinitionFilePath(), "C:\\Actions\\Daily.ksa");
  ASSERT_EQ(definition.SaveReportObject(), 0u);

  const std::string file = ReadAll(Drive() / "Actions" / "Daily.ksa");
  ASSERT_NE(file.find("dc01.example.local"), std::string::npos);
  for (const char* secret : {"Secret#1", "Secret#2", "Run#3", "Smtp#4", "Cred#5"})
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;

  KesDOG document;
  ASSERT_EQ(document.InitializeReadXML(u"C:\\Actions\\Daily.ksa", 1), 0u);
  std::vector<LONG> sections;
  ASSERT_TRUE(document.GetObjects(&sections, nullptr, 0, 0));
  QStringList names;
  for (LONG section : sections) {
    QString name;
    document.GetObjectValues(section, &name, nullptr, nullptr, nullptr);
    names << name;
  }
  EXPECT_EQ(names, QStringList({"saoVersion", "Scope", "actionModules", "Output", "History", "Schedule"}));

  KesScopeActionDefinition loaded;
  ASSERT_EQ(loaded.LoadReportObject(u"C:\\Actions\\Daily.ksa", 1, 1, 0), 0u);
  EXPECT_EQ(loaded.getSAO_Name(), "Daily");
  EXPECT_EQ(loaded.getSAO_Description(), "Everything, every day");
  EXPECT_EQ(loaded.getSAO_DefinitionDir(), "C:\\Actions");
  EXPECT_EQ(Text(loaded), Text(definition));
  EXPECT_EQ(loaded.GetScope()->GetModules()[0]->objects.size(), 3u);
  EXPECT_EQ(loaded.GetActionModules()->GetAt(1)->GetActions()->GetItems()[0].arguments[1].GetValueAsString(),
            "Secret#2");
  EXPECT_EQ(loaded.GetSchedule()->getSMTPSettings().password, "Smtp#4");
  EXPECT_EQ(loaded.GetScope()->GetScopeCredentials(), KesCredentials::KESCREDENTIALS());
  EXPECT_TRUE(loaded.GetHistory()->GetGeneratedReportFileTime(SCVT_EXCEL).IsValid());
}

TEST_F(DefinitionTest, ReaderResults) {
  const QString sections = "<Output/><History/>";
  struct Case {
    const char* file;
    QString xml;
    DWORD result;
  };
  const Case cases[] = {
      {"NoName.ksa", "<KesDOG Description=\"x\"><saoVersion fileFormat=\"3.00\"/>" + sections + "</KesDOG>", 0x80090005u},
      {"One.ksa", "<KesDOG Name=\"One\"><saoVersion fileFormat=\"1.00\"/>" + sections + "</KesDOG>", 50},
      {"None.ksa", "<KesDOG Name=\"None\">" + sections + "</KesDOG>", 50},
      {"Lower.ksa", "<KesDOG Name=\"Lower\"><saoVersion fileFormat=\"3.0\"/>" + sections + "</KesDOG>", 50},
      {"NoOutput.ksa", "<KesDOG Name=\"NoOutput\"><saoVersion fileFormat=\"3.00\"/><History/></KesDOG>", 0x80090005u},
      {"Broken.ksa", "<KesDOG Name=\"Broken\"><saoVersion", ERROR_XML_PARSE_ERROR},
      {"Missing.ksa", {}, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    if (!c.xml.isNull()) WriteDefinition(c.file, c.xml);
    KesScopeActionDefinition definition;
    EXPECT_EQ(definition.LoadReportObject(W("C:\\Actions\\" + QString(c.file)), 1, 1, 0), c.result);
    EXPECT_EQ(definition.getSAO_DefinitionFilePath(), "C:\\Actions\\" + QString(c.file));
  }
}

TEST_F(DefinitionTest, SecondGenerationFile) {
  WriteDefinition("Old.ksa",
                  "<KesDOG Name=\"Old\" Description=\"From before\"><saoVersion fileFormat=\"2.00\"/>"
                  "<Scope><Type>1</Type><ADGC>gc</ADGC><scopeObjects><scopeObject><serialization>"
                  "&lt;Desk&gt;&lt;EX&gt;&lt;LDAP://OU=Desk&gt;&lt;1&gt;&lt;1&gt;</serialization></scopeObject>"
                  "</scopeObjects></Scope><Actions><Action><Type>0</Type><KSAObjectMember><Type>2</Type>"
                  "<Name>Name</Name><Locator>Computer.Name</Locator><propType>8</propType></KSAObjectMember>"
                  "</Action></Actions><Conditions/><Output><convertType>3</convertType></Output><History/>"
                  "</KesDOG>");
  KesScopeActionDefinition definition;
  ASSERT_EQ(definition.LoadReportObject(u"C:\\Actions\\Old.ksa", 1, 0, 0), 0u);
  EXPECT_EQ(definition.getSAO_Description(), "From before");
  ASSERT_EQ(definition.GetScope()->GetModules().size(), 1u);
  EXPECT_EQ(definition.GetScope()->GetModules()[0]->name, "Old Scope");
  EXPECT_EQ(definition.GetScope()->GetModules()[0]->objects.size(), 1u);
  ASSERT_EQ(definition.GetActionModules()->GetCount(), 1);
  EXPECT_EQ(definition.GetActionModules()->GetAt(0)->GetName(), "Old Actions");
  EXPECT_EQ(definition.GetActionModules()->GetAt(0)->GetReportCount(), 1);
  EXPECT_EQ(definition.GetOutput()->GetConvertType(), SCVT_TEXT);

  CoreObjects::ODataObject object;
  object.SetStringW("xmldef", QString::fromStdString(ReadAll(Drive() / "Actions" / "Old.ksa")).toStdU16String());
  EXPECT_EQ(definition.LoadScopeActionObject(object, 1, 1), retcode(static_cast<DWORD>(1828)));
}

TEST_F(DefinitionTest, LoadFlagsAndAFailureLeaveLaterSections) {
  KesScopeActionDefinition source;
  Fill(source);
  ASSERT_EQ(source.SaveReportObject(), 0u);

  KesScopeActionDefinition partial;
  partial.GetActionModules()->AddModule(PasswordModule(u"Kept", u"x"));
  ASSERT_EQ(partial.LoadReportObject(u"C:\\Actions\\Daily.ksa", 0, 0, 0), 0u);
  EXPECT_EQ(partial.GetScope()->GetScopeType(), ST_COMPUTERS);
  EXPECT_EQ(partial.GetScope()->GetScopeADGC(), "dc01.example.local");
  EXPECT_EQ(partial.GetScope()->IsInitialized(), 0);
  ASSERT_EQ(partial.GetActionModules()->GetCount(), 1);
  EXPECT_EQ(partial.GetActionModules()->GetAt(0)->GetName(), "Kept");

  WriteDefinition("NoOutput.ksa", "<KesDOG Name=\"NoOutput\"><saoVersion fileFormat=\"3.00\"/>"
                                  "<Scope><Type>2</Type></Scope><History><LastStatus>7</LastStatus></History>"
                                  "<Schedule><csScheduleTaskName>New</csScheduleTaskName></Schedule></KesDOG>");
  KesScopeActionDefinition failing;
  Fill(failing);
  ASSERT_EQ(failing.LoadReportObject(u"C:\\Actions\\NoOutput.ksa", 1, 1, 0), 0x80090005u);
  EXPECT_EQ(failing.GetScope()->GetScopeType(), ST_GROUPS);
  EXPECT_EQ(failing.GetActionModules()->GetCount(), 0);
  EXPECT_EQ(failing.GetHistory()->GetLastStatus(), 5);
  EXPECT_EQ(failing.GetSchedule()->getTaskName(), "Kestrava Scope Action - Daily");
}

TEST_F(DefinitionTest, LegacyCipherFile) {
  KesScopeActionDefinition source;
  Fill(source);
  CoreObjects::ODataObject object;
  ASSERT_TRUE(source.SaveScopeActionObject(object).IsSuccess());
  QString xml = QString::fromStdU16String(object.GetStringW("xmldef"));
  // The same definition as the previous generation stored it: its passwords under the legacy cipher.
  KesDOG document;
  ASSERT_EQ(document.InitializeReadXMLstring(W(xml)), 0u);
  LONG schedule = kes::testing::Child(document, u"Schedule");
  QString stored;
  ASSERT_TRUE(document.GetProperty(schedule, u"csRunAsAcctPwd", &stored));
  // "Pa55word!" as the previous generation enciphered it: narrow text under RC4 with the pass-phrase key.
  xml.replace(stored, "1C 22 92 30 04 7F 1B AF CF");
  WriteDefinition("Legacy.ksa", xml);

  KesScopeActionDefinition loaded;
  ASSERT_EQ(loaded.LoadReportObject(u"C:\\Actions\\Legacy.ksa", 1, 1, 1), 0u);
  EXPECT_EQ(loaded.GetSchedule()->getRunAsActPwd(), "Pa55word!");
  EXPECT_EQ(loaded.GetSchedule()->getSMTPSettings().userId, "mailer");
}

TEST_F(DefinitionTest, ObjectFormRoundTrip) {
  KesScopeActionDefinition definition;
  Fill(definition);
  CoreObjects::ODataObject object;
  object.SetStringW("stale", u"x");
  ASSERT_TRUE(definition.SaveScopeActionObject(object).IsSuccess());
  EXPECT_TRUE(object.GetStringW("stale").empty());

  KesScopeActionDefinition loaded;
  ASSERT_TRUE(loaded.LoadScopeActionObject(object, 1, 1).IsSuccess());
  EXPECT_EQ(loaded.getSAO_Name(), "Daily");
  EXPECT_EQ(Text(loaded), Text(definition));
  EXPECT_EQ(loaded.LoadScopeActionObject(CoreObjects::ODataObject(), 1, 1), retcode::FromHRESULT(87));
}

// A value XML cannot carry is refused by the document; a save that lost it would report success and the
// next load would drop what held it (an IP range without its start), so the save fails and the file stays.
TEST_F(DefinitionTest, AValueADocumentCannotHoldFailsTheSaveAndLeavesTheFile) {
  const struct {
    const char* where;
    std::function<void(KesScopeActionDefinition&)> spoil;
  } cases[] = {
      {"scope object", [](KesScopeActionDefinition& d) {
         d.GetScope()->AddScopeObject(Record(SOT_IP_RANGE, QString::fromUtf16(u"10.0.0.\x19")), u"Main");
       }},
      {"output", [](KesScopeActionDefinition& d) { d.GetOutput()->SetPostExecCmd(u"after\x01.cmd"); }},
      {"action module", [](KesScopeActionDefinition& d) { d.GetActionModules()->AddModule(PasswordModule(u"Bad\xFFFF", u"x")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    KesScopeActionDefinition definition;
    Fill(definition);
    ASSERT_EQ(definition.SaveReportObject(), 0u);
    const std::string saved = ReadAll(Drive() / "Actions" / "Daily.ksa");
    c.spoil(definition);
    CoreObjects::ODataObject object;
    EXPECT_EQ(definition.SaveScopeActionObject(object), retcode(static_cast<DWORD>(ERROR_INVALID_DATA)));
    EXPECT_TRUE(object.GetStringW("xmldef").empty());
    EXPECT_EQ(definition.SaveReportObject(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(ReadAll(Drive() / "Actions" / "Daily.ksa"), saved);
  }
}

TEST_F(DefinitionTest, ModulesThatDidNotReadAsWrittenAreWrittenBackAsRead) {
  KesScopeActionDefinition definition;
  Fill(definition);
  ASSERT_EQ(definition.SaveReportObject(), 0u);
  const QRegularExpression type(QStringLiteral("(<Action>\\s*<Type>)\\d+(</Type>)"));
  QString text = QString::fromStdString(ReadAll(Drive() / "Actions" / "Daily.ksa"));
  ASSERT_TRUE(text.contains(type));
  // An execute item whose type is a word: read as a report, which the run refuses.
  text.replace(type, QStringLiteral("\\1execute\\2"));
  WriteAll(Drive() / "Actions" / "Daily.ksa", text.toStdString());

  KesScopeActionDefinition loaded;
  ASSERT_EQ(loaded.LoadReportObject(u"C:\\Actions\\Daily.ksa", 1, 1, 0), 0u);
  const QStringList faults = loaded.GetActionModules()->LoadFaults();
  ASSERT_FALSE(faults.isEmpty());
  // Saved with the refused run's history, as a run does, the modules stay as they were written, not as
  // they were read: the next load refuses them again.
  loaded.GetHistory()->SetLastRunExecStatus(static_cast<LONG>(0x8007000D), u"refused");
  ASSERT_EQ(loaded.SaveReportObject(), 0u);
  const std::string saved = ReadAll(Drive() / "Actions" / "Daily.ksa");
  EXPECT_NE(saved.find("<Type>execute</Type>"), std::string::npos);
  EXPECT_NE(saved.find("refused"), std::string::npos);
  KesScopeActionDefinition again;
  ASSERT_EQ(again.LoadReportObject(u"C:\\Actions\\Daily.ksa", 1, 1, 0), 0u);
  EXPECT_EQ(again.GetActionModules()->LoadFaults(), faults);
  EXPECT_EQ(Text(again), Text(loaded));

  // A module added is an edit: the modules are written as they are held.
  again.GetActionModules()->GetDefaultModule();
  ASSERT_EQ(again.SaveReportObject(), 0u);
  const std::string edited = ReadAll(Drive() / "Actions" / "Daily.ksa");
  EXPECT_EQ(edited.find("<Type>execute</Type>"), std::string::npos);
  EXPECT_NE(edited.find("Current Actions"), std::string::npos);
}

TEST_F(DefinitionTest, NewFilesAreNumbered) {
  const char* const expected[] = {"C:\\Actions\\X.ksa", "C:\\Actions\\X (1).ksa", "C:\\Actions\\X (2).ksa"};
  for (const char* path : expected) {
    KesScopeActionDefinition definition;
    definition.setSAO_DefinitionDir(u"C:\\Actions");
    definition.setSAO_Name(u"X");
    EXPECT_EQ(definition.getSAO_DefinitionFilePath(), path);
    ASSERT_EQ(definition.SaveReportObject(), 0u);
  }
  KesScopeActionDefinition renamed;
  renamed.setSAO_DefinitionFilePath(u"C:\\Actions\\X.ksa");
  renamed.setSAO_Name(u"x");
  EXPECT_EQ(renamed.getSAO_DefinitionFilePath(), "C:\\Actions\\X.ksa");
  renamed.setSAO_Name(u"Y/..\\Z");
  EXPECT_EQ(renamed.getSAO_DefinitionFilePath(), "C:\\Actions\\Y_.._Z.ksa");

  KesScopeActionDefinition stress;
  stress.EnableStressLoadTest(1, 40);
  EXPECT_EQ(stress.IsStressLoadTest(), 1);
  EXPECT_EQ(stress.GetStressLoadCount(), 40u);
  stress.ClearStressLoadTest();
  EXPECT_EQ(stress.IsStressLoadTest(), 0);
}

}  // namespace
