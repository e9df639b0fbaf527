// The WMI scope object over the workstation's lab stations (class Kes_LabStation of the network schema,
// two instances, a static and an instance method): listings of a class and of a query, property
// queries and sets, where methods run and what their return codes give, the members a definition
// offers, the query-form reader, the chosen-object lists and the WMI-member test.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/profile.h"
#include "outside/kesbase/wmi/wmi.h"
#include "platform/machine/machine.h"
#include "scopeaction/objects/wmiobjects.h"
#include "scopeaction/objects/tests/scope_fixture.h"

namespace kes::testing {
namespace {

const QString kStations = QStringLiteral("root\\cimv2:Kes_LabStation");
const QString kBusyQuery =
    QStringLiteral("[QUERY_Lab.Busy?root\\cimv2?SELECT Name FROM Kes_LabStation WHERE Seats > 3\r\n]");

class WmiObjectsTest : public ScopeObjectsTest {
 protected:
  static HRESULT List(const QString& definition, SA_OBJECT_LIST* out, const char16_t* computer = u"WS01") {
    SA_ComputerWMI root(1);
    root.Bind(computer);
    return root.InstanciateObjectChildMembers(W(definition), out);
  }
  // A member of a definition instance for the class, by name.
  static SAO_MEMBER Declared(const QString& definition, const QString& name, SAO_MEMBER_TYPE type) {
    SA_ComputerWMI editor(0);
    editor.SetRuntimeParams(W(definition));
    for (const SAO_MEMBER& member : editor.m_Members)
      if (member.type == type && member.name == name) return member;
    ADD_FAILURE() << "no member " << name.toStdString();
    return {};
  }
  static QStringList Names(const SAO_MEMBER_LIST& members, SAO_MEMBER_TYPE type) {
    QStringList names;
    for (const SAO_MEMBER& member : members)
      if (member.type == type) names << member.name;
    return names;
  }
  // The methods the workstation's WMI ran since `from`, as "path method".
  static QStringList MethodsRun(std::int64_t from) {
    machine::Machine ws01;
    EXPECT_EQ(machine::Machine::open(u"WS01", ws01), 0u);
    std::vector<machine::JournalEntry> entries;
    EXPECT_EQ(ws01.journal().entries(from, entries), 0u);
    QStringList out;
    for (const machine::JournalEntry& entry : entries)
      if (entry.op == u"ExecMethod") out << QString::fromStdU16String(entry.args);
    return out;
  }
  static std::int64_t JournalEnd() {
    machine::Machine ws01;
    EXPECT_EQ(machine::Machine::open(u"WS01", ws01), 0u);
    std::int64_t seq = 0;
    EXPECT_EQ(ws01.journal().lastSeq(seq), 0u);
    return seq;
  }
};

TEST_F(WmiObjectsTest, AClassListsItsInstancesAndLastItself) {
  SA_OBJECT_LIST listed;
  ASSERT_EQ(List(kStations, &listed), S_OK);
  ASSERT_EQ(listed.size(), 3u);
  QStringList instances{listed[0]->m_csObjectName, listed[1]->m_csObjectName};
  instances.sort();
  EXPECT_EQ(instances, (QStringList{"Back", "Front"}));
  EXPECT_EQ(listed[2]->m_csObjectName, QStringLiteral("Lab Station"));
  for (std::size_t i = 0; i < listed.size(); ++i) {
    auto* object = dynamic_cast<SA_ComputerWMI*>(listed[i].get());
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->m_bNoOwnValues, i == 2 ? 1 : 0);
    EXPECT_EQ(object->GetBindstring(), object->m_csObjectName);
    EXPECT_EQ(object->m_csObjectType, QStringLiteral("Lab Station"));
    EXPECT_EQ(object->m_csTypeQualifier, QStringLiteral("WMI"));
    EXPECT_EQ(object->runtimeParams(), QStringLiteral("\\\\WS01\\root\\cimv2:Kes_LabStation"));
  }
}

TEST_F(WmiObjectsTest, PropertiesAreReadAndWrittenByTheirWmiNames) {
  SA_OBJECT_LIST listed;
  ASSERT_EQ(List(kStations, &listed), S_OK);
  SA_baseObject* front = listed[0]->m_csObjectName == QStringLiteral("Front") ? listed[0].get() : listed[1].get();
  SAO_MEMBER seats = Declared(kStations, QStringLiteral("Seats in seats"), SMT_ATTRIBUTE);
  EXPECT_EQ(seats.param, QStringLiteral("Seats"));
  EXPECT_EQ(front->QueryObjectProperty(&seats), S_OK);
  EXPECT_EQ(seats.GetValueAsString(), QStringLiteral("6"));
  EXPECT_EQ(Status(seats), 0u);

  seats.SetValueAsString(u"9");
  EXPECT_EQ(front->SetObjectProperty(&seats), S_OK);
  EXPECT_EQ(front->SetObjectPropertiesApply(), S_OK);
  SA_OBJECT_LIST again;
  ASSERT_EQ(List(kStations, &again), S_OK);
  SA_baseObject* stored = again[0]->m_csObjectName == QStringLiteral("Front") ? again[0].get() : again[1].get();
  SAO_MEMBER read = Declared(kStations, QStringLiteral("Seats in seats"), SMT_ATTRIBUTE);
  EXPECT_EQ(stored->QueryObjectProperty(&read), S_OK);
  EXPECT_EQ(read.GetValueAsString(), QStringLiteral("9"));

  SAO_MEMBER missing = seats;
  missing.param = QStringLiteral("Colour");
  EXPECT_EQ(front->QueryObjectProperty(&missing), WBEM_E_NOT_FOUND);
  EXPECT_FALSE(missing.IsValueInitialized());
  EXPECT_EQ(Status(missing), static_cast<std::uint32_t>(WBEM_E_NOT_FOUND));
}

// WMI hands an unsigned 32-bit value out with its bits in a signed one: above 2^31 it must still read
// as written, never as a value left unset with a good status.
TEST_F(WmiObjectsTest, AnUnsignedValueAboveTheSignedRangeReadsAsWritten) {
  SA_OBJECT_LIST listed;
  ASSERT_EQ(List(kStations, &listed), S_OK);
  SAO_MEMBER seats = Declared(kStations, QStringLiteral("Seats in seats"), SMT_ATTRIBUTE);
  ASSERT_EQ(seats.SetValueAsString(u"3000000000"), S_OK);
  ASSERT_EQ(listed[0]->SetObjectProperty(&seats), S_OK);
  ASSERT_EQ(listed[0]->SetObjectPropertiesApply(), S_OK);
  SA_OBJECT_LIST again;
  ASSERT_EQ(List(kStations, &again), S_OK);
  auto stored = std::find_if(again.begin(), again.end(),
                             [&](const auto& object) { return object->m_csObjectName == listed[0]->m_csObjectName; });
  ASSERT_NE(stored, again.end());
  SAO_MEMBER read = Declared(kStations, QStringLiteral("Seats in seats"), SMT_ATTRIBUTE);
  EXPECT_EQ((*stored)->QueryObjectProperty(&read), S_OK);
  EXPECT_TRUE(read.IsValueInitialized());
  EXPECT_EQ(read.GetValueAsString(), QStringLiteral("3000000000"));
  EXPECT_EQ(Status(read), 0u);
}

TEST_F(WmiObjectsTest, StaticMethodsRunOnTheClassAndInstanceMethodsOnEachInstance) {
  SA_OBJECT_LIST listed;
  ASSERT_EQ(List(kStations, &listed), S_OK);
  SAO_MEMBER create = Declared(kStations, QStringLiteral("Create"), SMT_METHOD);
  ASSERT_EQ(create.GetMethodArgCount(), 2);
  create.SetArgValueAsString(0, u"Side");
  SAO_MEMBER reset = Declared(kStations, QStringLiteral("Reset Seats"), SMT_METHOD);
  reset.SetArgValueAsString(0, u"3");

  const std::int64_t start = JournalEnd();
  QStringList results;
  for (const auto& object : listed) {
    QString message = QStringLiteral("stale");
    const HRESULT created = object->ExecObjectMethod(&create, &message);
    EXPECT_TRUE(message.isEmpty());
    const HRESULT resetDone = object->ExecObjectMethod(&reset, &message);
    results << QStringLiteral("%1 %2 %3 %4")
                   .arg(object->m_csObjectName)
                   .arg(static_cast<std::uint32_t>(created), 0, 16)
                   .arg(static_cast<std::uint32_t>(resetDone), 0, 16)
                   .arg(message);
  }
  results.sort();
  EXPECT_EQ(results, (QStringList{"Back 0 80070005 The station is in use.", "Front 0 0 ", "Lab Station 0 0 "}));
  QStringList run = MethodsRun(start);
  run.sort();
  EXPECT_EQ(run.size(), 3);
  EXPECT_EQ(run.filter(QStringLiteral("\"method\":\"Create\"")).size(), 1);
  EXPECT_EQ(run.filter(QStringLiteral("\"method\":\"ResetSeats\"")).size(), 2);
  EXPECT_EQ(run.filter(QStringLiteral("\"Name\":\"Side\"")).size(), 1);
}

TEST_F(WmiObjectsTest, AnArgumentNamingNoParameterOfTheMethodStopsIt) {
  SA_OBJECT_LIST listed;
  ASSERT_EQ(List(kStations, &listed), S_OK);
  SAO_MEMBER reset = Declared(kStations, QStringLiteral("Reset Seats"), SMT_METHOD);
  reset.SetArgValueAsString(0, u"3");
  reset.AddMethodArgument(u"Colour", u"", SDT_TEXT, SDST_NONE, 0, 1, 0, u"red", u"Colour");
  // Without a value it passes nothing, as an optional parameter left out does.
  SAO_MEMBER unset = Declared(kStations, QStringLiteral("Reset Seats"), SMT_METHOD);
  unset.SetArgValueAsString(0, u"3");
  unset.AddMethodArgument(u"Colour", u"", SDT_TEXT, SDST_NONE, 0, 1, 0, nullptr, u"Colour");

  const std::int64_t start = JournalEnd();
  for (const auto& object : listed) {
    if (object->m_csObjectName == QStringLiteral("Lab Station")) continue;  // the class: no instance method
    SCOPED_TRACE(object->m_csObjectName.toStdString());
    QString message;
    EXPECT_EQ(object->ExecObjectMethod(&reset, &message), WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(message, QStringLiteral("The method Reset Seats has no parameter \"Colour\" here; it did not run."));
  }
  EXPECT_TRUE(MethodsRun(start).isEmpty());
  QString message;
  EXPECT_NE(listed[0]->ExecObjectMethod(&unset, &message), WBEM_E_INVALID_PARAMETER) << message.toStdString();
  EXPECT_EQ(MethodsRun(start).size(), 1);
}

TEST_F(WmiObjectsTest, AMethodTheObjectLacksOrAnEmptyObjectIsAnUnknownMember) {
  SA_OBJECT_LIST listed;
  ASSERT_EQ(List(kStations, &listed), S_OK);
  SAO_MEMBER reset = Declared(kStations, QStringLiteral("Reset Seats"), SMT_METHOD);
  reset.param = QStringLiteral("resetseats");  // names are matched exactly
  QString message;
  EXPECT_EQ(listed[0]->ExecObjectMethod(&reset, &message), SA_E_UNKNOWN_MEMBER);

  SA_ComputerWMI root(1);
  root.Bind(u"WS01");
  SAO_MEMBER seats = Declared(kStations, QStringLiteral("Seats in seats"), SMT_ATTRIBUTE);
  EXPECT_EQ(root.QueryObjectProperty(&seats), SA_E_UNKNOWN_MEMBER);
  EXPECT_FALSE(seats.IsValueInitialized());
  EXPECT_EQ(root.ExecObjectMethod(&reset, &message), SA_E_UNKNOWN_MEMBER);
}

TEST_F(WmiObjectsTest, AClassDefinitionOffersItsPropertiesAndChosenMethods) {
  SA_ComputerWMI editor(0);
  ASSERT_EQ(editor.SetRuntimeParams(W(kStations)), S_OK);
  EXPECT_EQ(editor.m_csObjectType, QStringLiteral("Lab Station"));
  EXPECT_EQ(editor.m_csObjectTypeDescription, QStringLiteral("A seat of the test lab."));
  EXPECT_EQ(Names(editor.m_Members, SMT_ATTRIBUTE_SET), QStringList{QStringLiteral("Lab Station Information")});
  // System properties and the reference are left out; units follow the caption.
  EXPECT_EQ(Names(editor.m_Members, SMT_ATTRIBUTE), (QStringList{"Station Name", "Seats in seats", "Room"}));
  // ReadLog hands back values of its own, so it is not offered.
  EXPECT_EQ(Names(editor.m_Members, SMT_METHOD), (QStringList{"Create", "Reset Seats"}));
  const SAO_MEMBER seats = Declared(kStations, QStringLiteral("Seats in seats"), SMT_ATTRIBUTE);
  EXPECT_EQ(std::tuple(seats.propType, seats.readable, seats.settable, seats.uID), std::tuple(SDT_UINT32, 1, 1, 2u));
  EXPECT_EQ(seats.parentSet, QStringLiteral("Lab Station Information"));
  const SAO_MEMBER create = Declared(kStations, QStringLiteral("Create"), SMT_METHOD);
  ASSERT_EQ(create.GetMethodArgCount(), 2);
  EXPECT_EQ(create.arguments[0].param, QStringLiteral("Name"));
  EXPECT_EQ(create.arguments[0].Required, 1);
  EXPECT_EQ(create.arguments[1].Required, 0);
  EXPECT_EQ(create.arguments[1].GetValueAsString(), QStringLiteral("4"));

  // Listed objects answer the same properties, once however often asked.
  SA_OBJECT_LIST listed;
  ASSERT_EQ(List(kStations, &listed), S_OK);
  for (int call = 0; call < 2; ++call) {
    SAO_MEMBER_LIST out;
    EXPECT_EQ(listed[0]->GetAttributeSetProperties(nullptr, &out), 3);
    EXPECT_EQ(Names(out, SMT_ATTRIBUTE), (QStringList{"Station Name", "Seats in seats", "Room"}));
  }
}

// A query definition that does not read whole is not run: without its name its objects would have no
// type for the run record to file them under, and the listing would pass for a good one.
TEST_F(WmiObjectsTest, AQueryDefinitionThatDoesNotReadIsNotRun) {
  for (const char* definition : {"[QUERY_?root\\cimv2?SELECT * FROM Kes_LabStation]",
                                 "[QUERY_All??SELECT * FROM Kes_LabStation]", "[QUERY_All?root\\cimv2?]"}) {
    SCOPED_TRACE(definition);
    SA_OBJECT_LIST listed;
    EXPECT_EQ(List(QString::fromUtf8(definition), &listed), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    EXPECT_TRUE(listed.empty());
  }
}

TEST_F(WmiObjectsTest, AQueryListsWhatItSelects) {
  SA_OBJECT_LIST listed;
  ASSERT_EQ(List(kBusyQuery, &listed), S_OK);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->m_csObjectName, QStringLiteral("Front"));
  EXPECT_EQ(listed[0]->m_csObjectType, QStringLiteral("[QUERY] Lab_Busy"));
  EXPECT_EQ(listed[0]->m_bNoOwnValues, 0);

  SA_ComputerWMI editor(0);
  editor.SetRuntimeParams(W(kBusyQuery));
  EXPECT_EQ(editor.m_csObjectType, QStringLiteral("[QUERY] Lab_Busy"));
  EXPECT_EQ(Names(editor.m_Members, SMT_ATTRIBUTE), QStringList{QStringLiteral("Station Name")});
  EXPECT_TRUE(Names(editor.m_Members, SMT_METHOD).isEmpty());
  editor.SetRuntimeParams(u"[QUERY_All?root\\cimv2?SELECT * FROM Kes_LabStation]");
  EXPECT_EQ(Names(editor.m_Members, SMT_ATTRIBUTE), (QStringList{"Station Name", "Seats in seats", "Room"}));
  // Without a namespace, or with a query that does not split, the definition offers its set alone.
  for (const char16_t* definition :
       {u"[QUERY_All??SELECT * FROM Kes_LabStation]", u"[QUERY_All?root\\cimv2?SELECT FROM Kes_LabStation]"}) {
    editor.SetRuntimeParams(definition);
    ASSERT_EQ(editor.m_Members.size(), 1u);
    EXPECT_EQ(editor.m_Members[0].type, SMT_ATTRIBUTE_SET);
  }
}

// The computer's name goes into a path: one the path cannot carry as a name would reach another computer
// or namespace than the object's, for the query as for the class.
TEST_F(WmiObjectsTest, AComputerNameThePathCannotCarryListsNothing) {
  for (const char16_t* computer : {u"WS01\\", u"WS01\\root", u"WS01/", u"WS01:x", u"WS 01", u"\"WS01\"", u""}) {
    SCOPED_TRACE(QString::fromUtf16(computer).toStdString());
    for (const QString& definition : {kStations, kBusyQuery}) {
      SA_OBJECT_LIST listed;
      EXPECT_EQ(List(definition, &listed, computer), E_INVALIDARG) << definition.toStdString();
      EXPECT_TRUE(listed.empty());
    }
  }
}

TEST_F(WmiObjectsTest, TheQueryFormIsReadField) {
  struct Case {
    const char* definition;
    const char* name;
    const char* server;
    const char* nameSpace;
    const char* query;
    bool valid;
  };
  const Case cases[] = {
      {"[QUERY_Busy.Lab.Stations?root\\cimv2?SELECT * FROM Kes_LabStation]", "[QUERY] Busy_Lab_Stations", "",
       "root\\cimv2", "SELECT * FROM Kes_LabStation", true},
      {"[QUERY_Svc?\\\\SRV01\\Root\\CIMV2 ?\r\n  SELECT Name FROM Win32_Service \n]", "[QUERY] Svc", "SRV01",
       "Root\\CIMV2", "SELECT Name FROM Win32_Service", true},
      {"[QUERY_Svc?\\\\root?SELECT * FROM X]", "[QUERY] Svc", "root", "root", "SELECT * FROM X", true},
      {"[QUERY_Svc?\\\\ROOTSRV\\root\\cimv2?SELECT * FROM X]", "[QUERY] Svc", "ROOTSRV", "root\\cimv2",
       "SELECT * FROM X", true},
      {"[QUERY_?root\\cimv2?SELECT * FROM X]", "", "", "root\\cimv2", "SELECT * FROM X", false},
      {"[QUERY_Name? ?SELECT * FROM X]", "[QUERY] Name", "", "", "SELECT * FROM X", false},
      {"[QUERY_Name?root\\cimv2?\r\n]", "[QUERY] Name", "", "root\\cimv2", "", false},
      {"[QUERY_Name?root\\cimv2]", "[QUERY] Name", "", "root\\cimv2", "", false},
      {"[QUERY_]", "", "", "", "", false},
  };
  for (const Case& c : cases) {
    const SA_WMI_QUERY_DEFINITION read = SA_ReadWMIQueryDefinition(QString::fromUtf8(c.definition));
    EXPECT_EQ(read.name, QString::fromUtf8(c.name)) << c.definition;
    EXPECT_EQ(read.server, QString::fromUtf8(c.server)) << c.definition;
    EXPECT_EQ(read.nameSpace, QString::fromUtf8(c.nameSpace)) << c.definition;
    EXPECT_EQ(read.query, QString::fromUtf8(c.query)) << c.definition;
    EXPECT_EQ(read.valid, c.valid) << c.definition;
  }
  EXPECT_TRUE(SA_IsWMIQueryDefinition(QStringLiteral("[QUERY_x")));
  EXPECT_FALSE(SA_IsWMIQueryDefinition(QStringLiteral("[Query_x")));
}

TEST_F(WmiObjectsTest, TheChosenObjectsComeFromTheListTheProfileNames) {
  ASSERT_EQ(CWMI_Base::SaveListOfRootobjects({kStations, kBusyQuery, QStringLiteral("[QUERY_??]")}), S_OK);
  ASSERT_EQ(CWMI_Base::SaveListOfRootobjects({QStringLiteral("root\\cimv2:Win32_Service")}, QStringLiteral("sao")),
            S_OK);
  SA_ComputerWMI editor(0);
  editor.SetRuntimeParams(u"");
  ASSERT_FALSE(editor.m_Members.empty());
  EXPECT_EQ(editor.m_Members[0].type, SMT_MANAGEMENT_FUNCTION);
  EXPECT_EQ(editor.m_Members[0].name, QStringLiteral("Manage WMI Objects...  "));
  EXPECT_EQ(std::tuple(editor.m_Members[0].uID, editor.m_Members[0].mgmtExecute), std::tuple(85u, 1));
  EXPECT_EQ(Names(editor.m_Members, SMT_CHILD_OBJECT), (QStringList{"Lab Station", "[QUERY] Lab_Busy"}));
  EXPECT_EQ(editor.m_Members[1].param, QStringLiteral("Kes_LabStation"));
  EXPECT_EQ(editor.m_Members[1].runtimeParams, kStations);
  EXPECT_EQ(editor.m_Members[2].param, QStringLiteral("[QUERY] Lab_Busy"));

  const kes::registry::Key settings = OpenProfileKey(u"Settings", false, false);
  ASSERT_TRUE(settings);
  const DWORD off = 0;
  ASSERT_EQ(settings.setValue(u"saoWMIobjects", REG_DWORD, {reinterpret_cast<const BYTE*>(&off), sizeof off}), 0u);
  editor.SetRuntimeParams(u"");
  EXPECT_EQ(Names(editor.m_Members, SMT_CHILD_OBJECT), QStringList{QStringLiteral("Service")});
}

TEST_F(WmiObjectsTest, AnUnreadableLocalRepositoryOffersNoChosenObjects) {
  ASSERT_EQ(CWMI_Base::SaveListOfRootobjects({kStations}), S_OK);
  std::ofstream(root_ / "wmi" / "schema" / "broken.json", std::ios::binary) << "{\"namespace\": ";
  SA_ComputerWMI editor(0);
  editor.SetRuntimeParams(u"");
  ASSERT_EQ(editor.m_Members.size(), 1u);
  EXPECT_EQ(editor.m_Members[0].type, SMT_MANAGEMENT_FUNCTION);
  const QStringList console = Console();
  ASSERT_EQ(console.size(), 1);
  EXPECT_TRUE(console[0].startsWith(QStringLiteral("16 Failed to query information on the local WMI Repository. ")));
  EXPECT_TRUE(console[0].endsWith(QStringLiteral(".\nWMI Objects information will not be available")));
}

TEST_F(WmiObjectsTest, MembersOfWmiObjectsGroupByTheirObject) {
  const SAO_MEMBER seats = Declared(kStations, QStringLiteral("Seats in seats"), SMT_ATTRIBUTE);
  QString key, value;
  EXPECT_EQ(seats.IsWMI_Object(&key, &value), 1);
  EXPECT_EQ(key, QStringLiteral("\\\\.\\root\\cimv2:Kes_LabStation"));
  EXPECT_EQ(value, QStringLiteral("Seats"));
  const SAO_MEMBER name = Declared(kBusyQuery, QStringLiteral("Station Name"), SMT_ATTRIBUTE);
  EXPECT_EQ(name.IsWMI_Object(&key, &value), 1);
  EXPECT_EQ(key, QStringLiteral("root\\cimv2:Kes_LabStation"));
  EXPECT_EQ(value, QStringLiteral("Name"));

  SAO_MEMBER plain;
  plain.SetAsAttribute(u"Computer", u"Name", u"", SDT_TEXT, SDST_NONE, 0, 1, 0, 1, 1, 0, u"", 0);
  EXPECT_EQ(plain.IsWMI_Object(&key, &value), 0);
  plain.SetRuntimeParams(u"[QUERY_Bad?root\\cimv2?SELECT FROM]");
  EXPECT_EQ(plain.IsWMI_Object(&key, &value), 0);
}

}  // namespace
}  // namespace kes::testing
