#include <algorithm>
#include <map>

#include <QStringList>

#include "core/console.h"
#include "outside/kesbase/uxfiles.h"
#include "scopeaction/engine/record/tests/record_fixture.h"

namespace {

using namespace nsScopeActionData;
using kes::testing::kRunTime;
using kes::testing::Member;
using kes::testing::Q;
using kes::testing::RecordTest;
using kes::testing::S;

// A document of our own making, as a file of this computer.
class DatabaseTest : public RecordTest {
 protected:
  QString WriteDocument(const char* relative, const std::string& body) {
    WriteAll(Drive() / relative, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KesDOG Name=\"t\">" + body + "</KesDOG>");
    return "C:\\" + QString(relative).replace('/', '\\');
  }
  // The error entries of a log whose error nodes are `nodes`, read into db.
  EDO_NODE_ERRORS ErrorsOf(CKesSA_Database& db, const char* relative, const std::string& nodes) {
    const QString log = WriteDocument(relative, "<Header/><Good_Nodes/><Error_Nodes>" + nodes + "</Error_Nodes>");
    EXPECT_TRUE(db._initializeReadLog(log, "errors").IsSuccess());
    EDO_NODE_ERRORS errors;
    db.read_Errors(errors, 0);
    return errors;
  }
};

struct Messages {
  Messages() {
    SetConsoleReceiver([this](UINT level, const std::string& text) { got.push_back({level, text}); });
  }
  ~Messages() { SetConsoleReceiver(nullptr); }
  std::vector<std::pair<UINT, std::string>> got;
};

TEST(DatabaseStatics, ObjectTypeTextsBothWays) {
  const struct {
    int type;
    const char* text;
  } toText[] = {{0, "User"}, {1, "Computer"}, {2, "Group"}, {3, "unknown"}, {-1, "unknown"}};
  for (const auto& c : toText) EXPECT_EQ(CKesSA_Database::_objType(c.type), QString(c.text)) << c.type;
  const struct {
    const char* text;
    SCOPE_TYPE type;
  } toType[] = {{"user", ST_USERS},      {"USER", ST_USERS},          {"Group", ST_GROUPS},
                {"computer", ST_COMPUTERS}, {"unknown", ST_COMPUTERS}, {"", ST_COMPUTERS}, {"Users", ST_COMPUTERS}};
  for (const auto& c : toType) EXPECT_EQ(CKesSA_Database::_objType(QString(c.text)), c.type) << c.text;
}

TEST(DatabaseStatics, DisplayFormsRootTypesAndErrorSources) {
  const struct {
    const char* text;
    int capitalise;
    const char* out;
  } names[] = {{"logical_disk_drive", 1, "Logical Disk Drive"}, {"logical_disk_drive", 0, "logical disk drive"},
               {"NETWORK_adapter", 1, "Network Adapter"},       {"a-b_c", 1, "A-b C"},
               {"_lead", 1, " Lead"},                           {"", 1, ""}};
  for (const auto& c : names)
    EXPECT_EQ(CKesSA_Database::normalize_NodeNameToString(c.text, c.capitalise), QString(c.out)) << c.text;

  for (const char* root : {"Scope_Container", "scope container", "COMPUTER", "User", "local_user", "Local User", "Group",
                           "Local_Group", "local group"})
    EXPECT_TRUE(CKesSA_Database::SA_IsRootObject(root)) << root;
  for (const char* other : {"Share", "Computers", "Local", "", "Scope"})
    EXPECT_FALSE(CKesSA_Database::SA_IsRootObject(other)) << other;

  const struct {
    EDO_ACTION_TYPE type;
    const char* path;
    const char* property;
    const char* out;
  } sources[] = {
      {EDO_CRITICAL, "", "", "Critical Error"},
      {EDO_CRITICAL, "Computer: lab\\PC9", "", "Computer: lab\\PC9 > Critical Error"},
      {EDO_CONDITION, "", "Free Space", "Condition Error on: Free Space"},
      {EDO_REPORT, "Share: x\\y", "Path", "Share: x\\y > Report Error on: Path"},
      {EDO_SET, "", "", "Set Error"},
      {EDO_EXECUTE, "", "Stop", "Execute Error on: Stop"},
      {EDO_QUERY_OBJECTS, "", "", "Object Query Error"},
      {EDO_NONE, "", "", ""},
  };
  for (const auto& c : sources) {
    EDO_NODE_ERROR e;
    e.actionType = c.type;
    e.sObjectPath = c.path;
    e.sProperty = c.property;
    EXPECT_EQ(CKesSA_Database::_getErrorSourceString(e), QString(c.out)) << c.out;
  }
}

TEST_F(DatabaseTest, ReduceBindStringOnDirectoryNtAndPlainTexts) {
  const struct {
    const char16_t* bind;
    const char* name;
    const char* source;
    const char* withSource;
  } cases[] = {
      {kes::testing::kWS01, "WS01", "kestrava.test/Workstations", "WS01 from kestrava.test/Workstations"},
      {u"LDAP://CN=Nobody,OU=Gone,DC=kestrava,DC=test", "Nobody", "OU=Gone,DC=kestrava,DC=test",
       "Nobody from OU=Gone,DC=kestrava,DC=test"},
      {u"WinNT://KESTRAVA/WS02,computer", "WS02", "KESTRAVA", "WS02 from KESTRAVA"},
      {u"WinNT://ws01,computer/LABTECH", "labtech", "KESTRAVA/WS01", "labtech from KESTRAVA/WS01"},
      {u"LAB-PC9", "LAB-PC9", "", "LAB-PC9"},
      {u"LDAP://", "LDAP://", "", "LDAP://"},
      {u"", "", "", ""},
  };
  for (const auto& c : cases) {
    QString source = "stale";
    EXPECT_EQ(S(CKesSA_Database::ReduceBindString(Q(c.bind), &source, 0)), c.name);
    EXPECT_EQ(S(source), c.source) << c.name;
    EXPECT_EQ(S(CKesSA_Database::ReduceBindString(Q(c.bind), nullptr, 1)), c.withSource);
  }
}

// A name kept from one node's bind string names only that bind string's good node.
TEST_F(DatabaseTest, AKeptNameAndSourceServeOnlyTheirOwnBindString) {
  {
    CKesSA_Database db;
    ASSERT_TRUE(db.initializeWrite(Folder(), "Disk Audit", "", "", ST_COMPUTERS, KSAS_NORMAL, 1, 0).IsSuccess());
    REDUCED_BINDSTRING kept;
    db.CloseHandleReport(db.data_AddNode("Computer", Q(kes::testing::kWS01), 0, &kept));
    EXPECT_EQ(S(kept.name), "WS01");
    db.log_RegisterGoodNode(ST_COMPUTERS, Q(kes::testing::kWS02), 0, &kept);
    db.log_RegisterGoodNode(ST_COMPUTERS, Q(kes::testing::kWS01), 0, &kept);
    ASSERT_TRUE(db.complete().IsSuccess());
  }
  CKesSA_Database db;
  ASSERT_TRUE(db.initializeRead(Folder(), "Disk Audit", nullptr).IsSuccess());
  DATA_SCOPE_OBJECTS list;
  ASSERT_EQ(db.read_GoodNodes(list, GNQ_ALL), 2);
  EXPECT_EQ(S(list[0].sName), "WS02");
  EXPECT_EQ(S(list[0].sSource), "kestrava.test/Workstations/Lab");
  EXPECT_EQ(S(list[1].sName), "WS01");
  EXPECT_EQ(S(list[1].sSource), "kestrava.test/Workstations");
}

TEST_F(DatabaseTest, GoodNodeFiltersAndErrorNodeReaders) {
  {
    CKesSA_Database db;
    ASSERT_TRUE(WriteFixtureRun(db).IsSuccess());
  }
  CKesSA_Database db;
  ASSERT_TRUE(db.initializeRead(Folder(), "Disk Audit", nullptr).IsSuccess());
  const struct {
    GNODE_QRY_TYPE filter;
    std::vector<std::string> names;
  } filters[] = {{GNQ_ALL, {"WS01", "SRV01"}}, {GNQ_NOT_PARTIAL, {"WS01"}}, {GNQ_PARTIAL, {"SRV01"}}};
  for (const auto& f : filters) {
    DATA_SCOPE_OBJECTS list;
    list.emplace_back();  // emptied first
    EXPECT_EQ(db.read_GoodNodes(list, f.filter), static_cast<int>(f.names.size()));
    std::vector<std::string> names;
    for (const DATA_SCOPE_OBJECT& node : list) {
      names.push_back(S(node.sName));
      EXPECT_EQ(node.hObject, 0);
      EXPECT_EQ(node.sType, "Computer");
      EXPECT_EQ(node.tsTimestamp.GetString(), u"20130107100000.000000+060");
    }
    EXPECT_EQ(names, f.names) << f.filter;
  }

  DATA_SCOPE_OBJECTS errors;
  ASSERT_TRUE(db.read_ErrorNodes(errors, 1));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].hObject, 0);
  EXPECT_EQ(errors[0].sSource, "kestrava.test/Workstations/Lab");
  db.CloseHandleLog(errors[0].hObject);
  ASSERT_TRUE(db.read_ErrorNodes(errors, 0));
  EXPECT_EQ(errors[0].hObject, 0);
  QStringList binds;
  ASSERT_TRUE(db.read_ErrorNodesBindString(binds));
  EXPECT_EQ(binds, QStringList{Q(kes::testing::kWS02)});
  EXPECT_EQ(db.read_GetFailedNodesCount(), 1u);
  EXPECT_TRUE(db.read_HasError());
  EXPECT_TRUE(db.read_HasReportData());

  CKesSA_Database::REPORT_HEADER header;
  db.read_Header(header);
  EXPECT_EQ(header.sName, "Disk Audit");
  EXPECT_EQ(header.sCreatorOwner, "Anna Berg [KESTRAVA\\anna]");
  EXPECT_EQ(header.scopeType, ST_COMPUTERS);
  EXPECT_EQ(header.tsTimeStamp.GetString(), u"20130107100000.000000+060");
  EXPECT_FALSE(db.read_headerIsMergeMode(-1));
  EXPECT_TRUE(db.read_headerIsMergeMode(2));
}

TEST_F(DatabaseTest, ErrorEntriesWithNestedPaths) {
  {
    CKesSA_Database db;
    ASSERT_TRUE(WriteFixtureRun(db).IsSuccess());
  }
  CKesSA_Database db;
  ASSERT_TRUE(db.initializeReadLog(Folder(), "Disk Audit", nullptr).IsSuccess());
  EDO_NODE_ERRORS errors;
  ASSERT_TRUE(db.read_Errors(errors, 0));
  std::vector<std::string> lines;
  for (const EDO_NODE_ERROR& e : errors) {
    EXPECT_EQ(e.node.sName, "WS02");
    lines.push_back(S(CKesSA_Database::_getErrorSourceString(e) + " | " + e.sError));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Critical Error | The computer did not answer.",
                       "Condition Error on: Free Space | The value could not be read.",
                       "Object Query Error on: Share | Access is denied.",
                       "Computer: \\Spooler > Report Error on: Start Mode | Not found.",
                       "Computer: \\Spooler > Set Error on: Start Mode | Access is denied.",
                       "Computer: \\Spooler > Execute Error | The service did not start.",
                   }));
}

TEST_F(DatabaseTest, TwoLevelsDeepPathAndEntriesOfOneNode) {
  CKesSA_Database db;
  const EDO_NODE_ERRORS errors = ErrorsOf(db, "Deep/deep_log.xml", R"(
    <Computer Name="WS02" Source="lab">
      <Computer Name="Spooler" Source="WS02">
        <Computer Name="Dep" Source="svc"><Set Error="e2" Property="p"/></Computer>
        <Report Error="e1"/>
      </Computer>
      <Bogus Error="not an entry"/>
      <Critical Property="only a property"/>
    </Computer>
    <Computer Source="nameless"><Critical Error="skipped"/></Computer>)");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].sObjectPath, "Computer: WS02\\Spooler > Computer: svc\\Dep");
  EXPECT_EQ(errors[0].node.sName, "WS02");
  EXPECT_EQ(errors[0].actionType, EDO_SET);
  EXPECT_EQ(errors[1].sObjectPath, "Computer: WS02\\Spooler");
  EXPECT_EQ(errors[1].sError, "e1");

  DATA_SCOPE_OBJECTS nodes;
  ASSERT_TRUE(db.read_ErrorNodes(nodes, 1));
  EDO_NODE_ERRORS own;
  EXPECT_TRUE(db.read_Errors(own, nodes[0].hObject));
  EXPECT_EQ(own.size(), 2u);
}

// A nested object's name is the target's text: however many " > " it holds, the entries below it are listed.
TEST_F(DatabaseTest, ANestedNameLikeAPathHidesNoEntry) {
  std::string name;
  for (int i = 0; i < 70; ++i) name += "a &gt; ";
  CKesSA_Database db;
  const EDO_NODE_ERRORS errors = ErrorsOf(db, "Deep/named_log.xml", R"(
    <Computer Name="WS02" Source="lab">
      <Computer Name=")" + name + R"(" Source="WS02">
        <Computer Name="Dep" Source="svc"><Set Error="e1" Property="p"/></Computer>
      </Computer>
    </Computer>)");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].sError, "e1");
  EXPECT_EQ(errors[0].node.sName, "WS02");
}

void Progress(DWORD status, const char16_t* text, std::uintptr_t user) {
  auto* seen = reinterpret_cast<std::vector<DWORD>*>(user);
  seen->push_back(status);
  EXPECT_EQ(QString::fromUtf16(text), "Importing log, please wait...");
}

TEST_F(DatabaseTest, ReadErrorsReportsTruncatedSinglePrecisionProgress) {
  const struct {
    int nodes;
    std::vector<DWORD> reported;
  } cases[] = {{3, {33, 66, 100}}, {6, {16, 33, 50, 66, 83, 99}}, {1, {100}}, {0, {}}};
  for (const auto& c : cases) {
    std::string body = "<Header/><Good_Nodes/><Error_Nodes>";
    for (int i = 0; i < c.nodes; ++i)
      body += "<Computer Name=\"N" + std::to_string(i) + "\"><Critical Error=\"x\"/></Computer>";
    const QString log = WriteDocument("Progress/p_log.xml", body + "</Error_Nodes>");
    std::vector<DWORD> seen;
    EDO_FEEDBACK feedback;
    feedback.callback = &Progress;
    feedback.userData = reinterpret_cast<std::uintptr_t>(&seen);
    CKesSA_Database db;
    ASSERT_TRUE(db.initializeReadLog("C:\\Progress", "p", &feedback).IsSuccess());
    EDO_NODE_ERRORS errors;
    EXPECT_EQ(db.read_Errors(errors, 0), c.nodes > 0);
    EXPECT_EQ(errors.size(), static_cast<std::size_t>(c.nodes));
    EXPECT_EQ(seen, c.reported) << c.nodes;
  }
}

TEST_F(DatabaseTest, AbortStopsTheNodeReadersBetweenElements) {
  {
    CKesSA_Database db;
    ASSERT_TRUE(WriteFixtureRun(db).IsSuccess());
  }
  EDO_FEEDBACK feedback;
  LONG abort = 1;
  feedback.abortFlag = &abort;
  CKesSA_Database db;
  ASSERT_TRUE(db.initializeRead(Folder(), "Disk Audit", &feedback).IsSuccess());
  DATA_SCOPE_OBJECTS list;
  EXPECT_EQ(db.read_GoodNodes(list, GNQ_ALL), 0);
  abort = 0;
  EXPECT_EQ(db.read_GoodNodes(list, GNQ_ALL), 2);
  feedback.abortSignal.Set();  // shared with the store's copy
  EXPECT_FALSE(db.read_ErrorNodes(list, 0));
}

TEST_F(DatabaseTest, ObjectPropertiesInfoAndText) {
  {
    CKesSA_Database db;
    ASSERT_TRUE(WriteFixtureRun(db).IsSuccess());
  }
  CKesSA_Database db;
  ASSERT_TRUE(db.initializeRead(Folder(), "Disk Audit", nullptr).IsSuccess());
  DATA_SCOPE_OBJECTS objects;
  ASSERT_TRUE(db.read_ScopeObjects(objects, 0));
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].sOwnerName, "WS01");
  EXPECT_NE(objects[0].hObject, 0);

  OReportObjInfo info;
  DATA_SCOPE_OBJECTS children;
  QStringList childTypes;
  db.read_ObjectInfo(objects[0], info, &children, childTypes, nullptr);
  EXPECT_EQ(info.GetType().GetWString(), u"Computer");
  EXPECT_EQ(info.IsRoot(), 1);
  EXPECT_EQ(info.HasChilds(), 1);
  EXPECT_EQ(info.GetIn().GetWString(), u"WS01");
  EXPECT_EQ(childTypes, QStringList{"Share"});
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].sOwnerName, "WS01");
  std::vector<std::string> values;
  const OReportObjPropertyList props = info.GetHProps();
  for (int position = props.GetHeadPosition(); position;) {
    const OReportObjProperty p(props.GetNext(position));
    values.push_back(S(QString::fromStdU16String(p.GetName().GetWString() + u"=" + p.GetVal().GetWString() + u"|" +
                                                 p.GetCat().GetWString() + u"|" + p.GetHDTS().GetString() + u"|" +
                                                 p.GetOwn().GetWString())));
    EXPECT_EQ(p.GetIQTS().GetString(), u"20130107100000.000000+060");
  }
  EXPECT_EQ(values, (std::vector<std::string>{"Free Space=1024|Disk||WS01",
                                              "Operating System=Windows 7|System|20130106100000.000000+060|WS01",
                                              "Owner=Anna & <Berg>|||WS01"}));

  OReportObjInfo childInfo;
  db.read_ObjectInfo(children[0], childInfo, nullptr, childTypes, nullptr);
  EXPECT_EQ(childInfo.IsRoot(), 0);
  EXPECT_EQ(childInfo.HasChilds(), 0);
  EXPECT_EQ(OReportObjProperty(childInfo.GetHProps().GetHead()).GetOwn().GetWString(), u"WS01");

  // Both computers read with the first one's properties, sorted by category.
  OReportObjPropertyList shared, out;
  db.read_ObjectsProperties(objects, shared, out, nullptr);
  EXPECT_EQ(shared.GetCount(), 3);
  EXPECT_EQ(out.GetCount(), 4);
  EXPECT_EQ(OReportObjProperty(out.GetHead()).GetCat().GetWString(), u"");
  EXPECT_EQ(OReportObjProperty(out.GetTail()).GetCat().GetWString(), u"System");

  EXPECT_EQ(S(db.read_ObjectInfoAsString(objects[1], 1)),
            "Computer > kestrava.test/Computers/SRV01 :\r\nDisk > Free_Space : 1024\r\n");
  const QString text = db.read_ObjectInfoAsString(objects[0], 0);
  EXPECT_TRUE(text.contains("\tSystem > Operating_System (data from: ")) << S(text);
  db.CloseHandleReport(children);
  db.CloseHandleReport(objects);
}

TEST_F(DatabaseTest, HistoryStampLengthsAndMissingClasses) {
  const QString data = WriteDocument("Hist/h.xml", R"(<Header/><Metadata><Computer>
      <Property data_type="8" Category="A" atr_dataname="V">V</Property></Computer></Metadata><Data>
    <Computer Name="PC1">
      <V Category="A" Historica_Data="20130106100000">fourteen</V>
      <V Category="B" Historica_Data="20130106100000.000000+060">twenty-five</V>
      <V Historica_Data="2013010610">other</V>
    </Computer>
    <Printer Name="P1"><V>x</V></Printer></Data>)");
  CKesSA_Database db;
  ASSERT_TRUE(db._initializeReadReport(data, "h").IsSuccess());
  DATA_SCOPE_OBJECTS objects;
  ASSERT_TRUE(db.read_ScopeObjects(objects, 0));
  OReportObjPropertyList props, out;
  db.read_ObjectProperties(objects[0], props, out, nullptr);
  ASSERT_EQ(out.GetCount(), 3);
  const struct {
    const char16_t* value;
    const char16_t* category;
    const char16_t* stamp;
  } expected[] = {{u"fourteen", u"A", u"20130106100000.000000+000"},
                  {u"twenty-five", u"B", u"20130106100000.000000+060"},
                  {u"other", u"", u""}};
  int position = out.GetHeadPosition();
  for (const auto& e : expected) {
    const OReportObjProperty p(out.GetNext(position));
    EXPECT_EQ(p.GetVal().GetWString(), e.value);
    EXPECT_EQ(p.GetCat().GetWString(), e.category);
    EXPECT_EQ(p.GetHDTS().GetString(), e.stamp) << QString::fromUtf16(e.value).toStdString();
  }
  // A class the metadata does not describe yields nothing.
  OReportObjPropertyList none;
  db.read_ObjectProperties(objects[1], none, out, nullptr);
  EXPECT_EQ(out.GetCount(), 0);
}

// A node is answered from history when a value without children, at any depth the reader looks, carries a
// history stamp that is not empty; attributes of values with children, and empty stamps, do not count.
TEST_F(DatabaseTest, HistoricalObjectsAreThoseWithAStampedLeafValue) {
  const QString data = WriteDocument("Old/o.xml", R"(<Header/><Metadata/><Data>
    <Computer Name="TOP"><A Category="x">1</A><B Historica_Data="20130106100000">2</B></Computer>
    <Computer Name="DEEP"><Disk Name="C"><Part Name="1"><Size Historica_Data="20130106100000">9</Size></Part></Disk></Computer>
    <Computer Name="EMPTY"><V Historica_Data="">1</V></Computer>
    <Computer Name="PARENT"><Disk Historica_Data="20130106100000"><Size>9</Size></Disk></Computer>
    <Computer Name="NONE"><V Category="y">1</V></Computer>
    <Computer Name="SPELT"><V historica_data="20130106100000">1</V></Computer></Data>)");
  CKesSA_Database db;
  ASSERT_TRUE(db._initializeReadReport(data, "o").IsSuccess());
  DATA_SCOPE_OBJECTS historical;
  EXPECT_TRUE(db.read_HistoricalObjects(historical));
  QStringList names;
  for (const DATA_SCOPE_OBJECT& object : historical) names << object.sName;
  EXPECT_EQ(names.join(u' '), "TOP DEEP");
}

TEST_F(DatabaseTest, MetadataLookupIsCachedPerExactTypeText) {
  {
    CKesSA_Database db;
    ASSERT_TRUE(WriteFixtureRun(db).IsSuccess());
  }
  CKesSA_Database db;
  ASSERT_TRUE(db.initializeReadReport(Folder(), "Disk Audit", nullptr).IsSuccess());
  const HMETADATAOBJ root = db.metadata_GetRootObject();
  const CoreObjects::ODataObjectList childClasses = db.metadata_GetChildObjects(root);
  ASSERT_EQ(childClasses.GetCount(), 1);
  const HMETADATAOBJ share(childClasses.GetHead());
  QString name;
  BOOL hasChildren = 0;
  db.metadata_GetObjectInfo(share, name, hasChildren);
  EXPECT_EQ(name, "Share");

  OReportObjPropertyList props;
  ASSERT_TRUE(db.metadata_GetFindObject("computer", name, hasChildren, props, HMETADATAOBJ(0)));
  EXPECT_EQ(name, "Computer");
  EXPECT_EQ(hasChildren, 1);
  EXPECT_EQ(props.GetCount(), 3);
  EXPECT_EQ(OReportObjProperty(props.GetHead()).GetType(), 5);
  EXPECT_EQ(OReportObjProperty(props.GetHead()).GetAtrName().GetWString(), u"Free_Space");
  // Searching from the share class cannot find the computer: only the cache answers.
  OReportObjPropertyList again;
  EXPECT_TRUE(db.metadata_GetFindObject("computer", name, hasChildren, again, share));
  EXPECT_EQ(again.GetCount(), 3);
  EXPECT_FALSE(db.metadata_GetFindObject("COMPUTER", name, hasChildren, again, share));
  EXPECT_TRUE(db.metadata_GetFindObject("SHARE", name, hasChildren, again, HMETADATAOBJ(0)));
  EXPECT_EQ(name, "Share");
  EXPECT_EQ(hasChildren, 0);
}

// The second lookup of a class is answered from the cache, and must name it as the document does.
TEST_F(DatabaseTest, AClassNameStartingWithAByteOrderMarkReadsAlikeFromTheCache) {
  for (const char16_t* name : {u"\uFEFFComputer", u"\uFEFF\uFEFFComputer"}) {
    SCOPED_TRACE(S(Q(name)));
    {
      CKesSA_Database db;
      ASSERT_TRUE(db.initializeWrite(Folder(), "Marks", "", "", ST_COMPUTERS, KSAS_NORMAL, 0, 0).IsSuccess());
      db.metadata_AddProperty(db.metadata_AddNode(Q(name), 0), Member(u"Owner", SDT_TEXT, u"", u"", true));
      ASSERT_TRUE(db.complete().IsSuccess());
    }
    CKesSA_Database db;
    ASSERT_TRUE(db.initializeReadReport(Folder(), "Marks", nullptr).IsSuccess());
    for (int lookup = 0; lookup < 2; ++lookup) {
      QString found;
      BOOL hasChildren = 1;
      OReportObjPropertyList props;
      ASSERT_TRUE(db.metadata_GetFindObject(Q(name), found, hasChildren, props, HMETADATAOBJ(0)));
      EXPECT_EQ(found.toStdU16String(), name) << lookup;
    }
  }
}

TEST_F(DatabaseTest, WritersMetadataAndValueRules) {
  CKesSA_Database db;
  ASSERT_TRUE(db.initializeWrite(Folder(), "Rules", "", "", ST_COMPUTERS, KSAS_NORMAL, 0, 0).IsSuccess());
  const LONG a = db.metadata_AddNode("Computer", 0);
  EXPECT_EQ(db.GetDataDocument()->GetXMLstring(db.metadata_AddNode("Computer", 0), 0),
            db.GetDataDocument()->GetXMLstring(a, 0));
  const SAO_MEMBER plain = Member(u"Owner", SDT_TEXT, u"", u"x", true);
  db.metadata_AddProperty(a, plain);
  db.metadata_AddProperty(a, plain);
  const SAO_MEMBER noStatus = [] {
    SAO_MEMBER m;
    m.SetAsAttribute(u"Computer", u"Bare", u"", SDT_INT32, SDST_NONE, 0, 1, 0, 0, 0, 0, u"", 1);
    m.SetValueAsString(u"7");
    return m;
  }();
  const LONG node = db.data_AddNode("Computer", "PC9", 0);
  db.data_RegisterProperty(node, plain);
  db.data_RegisterProperty(node, noStatus);
  EXPECT_EQ(S(db.GetDataDocument()->GetXMLstring(a, 0)),
            "<Computer><Property data_type=\"8\" Category=\"\" atr_dataname=\"Owner\">Owner</Property>"
            "<Property data_type=\"8\" Category=\"\" atr_dataname=\"Owner\">Owner</Property></Computer>");
  EXPECT_EQ(S(db.GetDataDocument()->GetXMLstring(node, 0)),
            "<Computer Name=\"PC9\" Source=\"\" Timestamp=\"20130107100000.000000+060\"><Owner>x</Owner>"
            "<Bare Historica_Data=\"\">7</Bare></Computer>");
  // An entry of an unknown kind writes nothing; an error node's handle 0 is never the top level.
  const LONG failed = db.log_AddErrorNode(ST_USERS, "anna", 0);
  db.log_RegisterError(failed, static_cast<EDO_ACTION_TYPE>(7), u"p", u"e");
  db.log_RegisterError(0, EDO_CRITICAL, nullptr, u"e");
  EXPECT_EQ(S(db.GetLogDocument()->GetXMLstring(failed, 0)),
            "<User Name=\"anna\" Source=\"\" Bindstring=\"anna\" Timestamp=\"20130107100000.000000+060\"/>");
  EXPECT_TRUE(db.complete().IsSuccess());
  EXPECT_EQ(db.GetLogDocument(), nullptr);
}

// A node's failure joins the last top-level error node of its bind string, else one made for it: not a
// nested one, nor one whose bind string the log carries in another form.
TEST_F(DatabaseTest, ANodeFailureJoinsTheLastErrorNodeOfItsBindString) {
  CKesSA_Database db;
  ASSERT_TRUE(db.initializeWrite(Folder(), "Failures", "", "", ST_COMPUTERS, KSAS_NORMAL, 0, 0).IsSuccess());
  const QString odd = QStringLiteral("PC\x01" "9");
  const LONG first = db.log_AddErrorNode(ST_COMPUTERS, "PC01", 0);
  const LONG last = db.log_AddErrorNode(ST_COMPUTERS, "PC01", 0);
  db.CloseHandleLog(db.log_AddErrorNode(ST_COMPUTERS, "PC02", last));
  db.CloseHandleLog(db.log_AddErrorNode(ST_COMPUTERS, odd, 0));
  db.CloseHandleLog(first);
  db.CloseHandleLog(last);
  for (const QString& node : {QStringLiteral("PC01"), QStringLiteral("PC02"), QStringLiteral("PC03"), odd,
                              QStringLiteral("PC03"), QStringLiteral("PC01")})
    db.log_RegisterNodeFailure(ST_COMPUTERS, node, "down: " + node);

  LONG section = 0;
  ASSERT_TRUE(db.GetLogDocument()->GetObjectW(&section, u"Error_Nodes", 0, 0));
  const QString stamp = QStringLiteral(" Timestamp=\"20130107100000.000000+060\"");
  const QString pc = QStringLiteral("<Computer Name=\"%1\" Source=\"\" Bindstring=\"%1\"") + stamp;
  const QString carried = QStringLiteral("<Computer Name=\"PC\uFFFD9\" Source=\"\" Bindstring=\"PC\uFFFD9\"") + stamp;
  const auto entry = [](const QString& text) {
    return QStringLiteral("<Critical Property=\"\" Error=\"down: %1\"/>").arg(text);
  };
  const QString oddEntry = QStringLiteral("<Critical Property=\"\" Error=\"down: PC\uFFFD9\"/>");
  EXPECT_EQ(S(db.GetLogDocument()->GetXMLstring(section, 0)),
            S(QStringLiteral("<Error_Nodes>") + pc.arg("PC01") + "/>" +                               //
              pc.arg("PC01") + ">" + pc.arg("PC02") + "/>" + entry("PC01") + entry("PC01") + "</Computer>" +
              carried + "/>" + pc.arg("PC02") + ">" + entry("PC02") + "</Computer>" +                  //
              pc.arg("PC03") + ">" + entry("PC03") + entry("PC03") + "</Computer>" +                  //
              carried + ">" + oddEntry + "</Computer>" + "</Error_Nodes>"));
  db.CloseHandleLog(section);
  EXPECT_TRUE(db.complete().IsSuccess());
}

// Of the error nodes of one bind string the store holds a handle of the last one only: one that a later one
// replaced is let go at once, not at the end of the run.
TEST_F(DatabaseTest, AReplacedErrorNodeIsNoLongerHeldOpen) {
  CKesSA_Database db;
  ASSERT_TRUE(db.initializeWrite(Folder(), "Replaced", "", "", ST_COMPUTERS, KSAS_NORMAL, 0, 0).IsSuccess());
  for (int i = 0; i < 3; ++i) db.CloseHandleLog(db.log_AddErrorNode(ST_COMPUTERS, "PC01", 0));
  db.CloseHandleLog(db.log_AddErrorNode(ST_COMPUTERS, "PC02", 0));
  // Every handle the log still answers with an error node; handles are numbered from 1, a few runs of them.
  QStringList open;
  for (LONG handle = 1; handle < 64 * KesDOG::kReservedRun; ++handle) {
    KesDOGAttributes attributes;
    QString name;
    if (db.GetLogDocument()->GetObjectValues(handle, &name, nullptr, &attributes, nullptr) == ERROR_SUCCESS &&
        name == u"Computer")
      open << QString::number(handle);
  }
  EXPECT_EQ(open.size(), 2) << S(open.join(u' '));
  db.log_RegisterNodeFailure(ST_COMPUTERS, "PC01", "down");
  LONG section = 0;
  ASSERT_TRUE(db.GetLogDocument()->GetObjectW(&section, u"Error_Nodes", 0, 0));
  std::vector<LONG> nodes;
  ASSERT_TRUE(db.GetLogDocument()->GetObjects(&nodes, nullptr, section, 0));
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_TRUE(db.GetLogDocument()->GetObjectHasChild(nodes[2]));
  EXPECT_FALSE(db.GetLogDocument()->GetObjectHasChild(nodes[1]));
  db.GetLogDocument()->CloseHandles(nodes);
  db.CloseHandleLog(section);
  EXPECT_TRUE(db.complete().IsSuccess());
}

// Output not written after a node ended makes its good node partly processed; the reason joins the last
// top-level error node of its bind string, else one made for it, once for all its reasons.
TEST_F(DatabaseTest, UnwrittenOutputJoinsTheLastErrorNodeOfItsBindString) {
  CKesSA_Database db;
  ASSERT_TRUE(db.initializeWrite(Folder(), "Unwritten", "", "", ST_COMPUTERS, KSAS_NORMAL, 0, 0).IsSuccess());
  for (const char* node : {"PC01", "PC02", "PC03"}) db.log_RegisterGoodNode(ST_COMPUTERS, node, 0);
  db.CloseHandleLog(db.log_AddErrorNode(ST_COMPUTERS, "PC01", 0));
  db.CloseHandleLog(db.log_AddErrorNode(ST_COMPUTERS, "PC01", 0));
  db.log_RegisterUnwritten({{ST_COMPUTERS, "PC01", "lost: a"}, {ST_COMPUTERS, "PC02", "lost: b"},
                            {ST_COMPUTERS, "PC02", "lost: c"}});

  LONG section = 0;
  ASSERT_TRUE(db.GetLogDocument()->GetObjectW(&section, u"Error_Nodes", 0, 0));
  const QString pc = QStringLiteral("<Computer Name=\"%1\" Source=\"\" Bindstring=\"%1\" "
                                    "Timestamp=\"20130107100000.000000+060\"");
  const auto entry = [](const char* text) { return QStringLiteral("<Critical Property=\"\" Error=\"lost: %1\"/>").arg(text); };
  EXPECT_EQ(S(db.GetLogDocument()->GetXMLstring(section, 0)),
            S(QStringLiteral("<Error_Nodes>") + pc.arg("PC01") + "/>" +                                  //
              pc.arg("PC01") + " Partial=\"1\">" + entry("a") + "</Computer>" +                            //
              pc.arg("PC02") + " Partial=\"1\">" + entry("b") + entry("c") + "</Computer></Error_Nodes>"));
  db.CloseHandleLog(section);
  ASSERT_TRUE(db.complete().IsSuccess());
  CKesSA_Database reader;
  ASSERT_TRUE(reader.initializeReadLog(Folder(), "Unwritten", nullptr).IsSuccess());
  DATA_SCOPE_OBJECTS good;
  reader.read_GoodNodes(good, GNQ_ALL);
  QStringList partial;
  for (const DATA_SCOPE_OBJECT& node : good) partial << node.sBindstring + (node.bPartial ? "=1" : "=0");
  EXPECT_EQ(partial, (QStringList{"PC01=1", "PC02=1", "PC03=0"}));
}

// Values the store holds for a node reach the document in call order, around the node's child objects,
// whichever way they are put in: a child, a release, the document handed out, or completion.
TEST_F(DatabaseTest, HeldValuesKeepTheirPlaceAmongChildObjects) {
  CKesSA_Database db;
  ASSERT_TRUE(db.initializeWrite(Folder(), "Held", "", "", ST_COMPUTERS, KSAS_NORMAL, 0, 0).IsSuccess());
  const auto value = [](const char16_t* name, const char16_t* text) {
    return Member(name, SDT_TEXT, u"", text, true);
  };
  const LONG pc = db.data_AddNode("Computer", "PC1", 0);
  db.data_RegisterProperty(pc, value(u"First", u"1"));
  db.data_RegisterProperty(pc, value(u"Replaced", u"\x0001"));
  const LONG share = db.data_AddNode("Share", "S1", pc);
  db.data_RegisterProperty(share, value(u"Path", u"C:\\S1"));
  db.data_RegisterProperty(pc, value(u"Second", u"2"));
  db.CloseHandleReport(share);
  db.data_RegisterProperty(pc, value(u"Third", u"3"));
  const LONG other = db.data_AddNode("Computer", "PC2", 0);
  db.data_RegisterProperty(other, value(u"Only", u"x"));
  const QString stamp = "Timestamp=\"20130107100000.000000+060\"";
  EXPECT_EQ(S(db.GetDataDocument()->GetXMLstring(pc, 0)),
            S("<Computer Name=\"PC1\" Source=\"\" " + stamp + "><First>1</First><Replaced>\uFFFD</Replaced>" +
              "<Share Name=\"S1\" Source=\"\" " +
                stamp + "><Path>C:\\S1</Path></Share><Second>2</Second><Third>3</Third></Computer>"));
  db.data_RegisterProperty(other, value(u"Late", u"y"));
  ASSERT_TRUE(db.complete().IsSuccess());
  EXPECT_NE(ReadAll(FolderPath() / "Held.xml")
                .find("<Computer Name=\"PC2\" Source=\"\" Timestamp=\"20130107100000.000000+060\">\n"
                      "\t\t\t<Only>x</Only>\n\t\t\t<Late>y</Late>\n\t\t</Computer>"),
            std::string::npos);
}

// A top-level node goes in with its values when it is released; nodes still held when the document is
// handed out go in together, in the order they were added, and their handles work on.
TEST_F(DatabaseTest, TopLevelNodesGoInWhenReleasedAndHeldOnesInTheOrderAdded) {
  CKesSA_Database db;
  ASSERT_TRUE(db.initializeWrite(Folder(), "Order", "", "", ST_COMPUTERS, KSAS_NORMAL, 0, 0).IsSuccess());
  const SAO_MEMBER early = Member(u"Early", SDT_TEXT, u"", u"1", true);
  const SAO_MEMBER late = Member(u"Late", SDT_TEXT, u"", u"2", true);
  std::map<std::string, LONG> nodes;
  for (const char* name : {"A", "B", "C", "D"}) {
    nodes[name] = db.data_AddNode("Computer", name, 0);
    db.data_RegisterProperty(nodes[name], early);
  }
  db.CloseHandleReport(nodes["A"]);
  ASSERT_NE(db.GetDataDocument(), nullptr);
  db.data_RegisterProperty(nodes["C"], late);
  const LONG e = db.data_AddNode("Computer", "E", 0);
  db.CloseHandleReport(e);
  for (const char* name : {"B", "C", "D"}) db.CloseHandleReport(nodes[name]);
  ASSERT_TRUE(db.complete().IsSuccess());

  const std::string text = ReadAll(FolderPath() / "Order.xml");
  std::vector<std::size_t> at;
  for (const char* name : {"A", "B", "C", "D", "E"})
    at.push_back(text.find("<Computer Name=\"" + std::string(name) + "\""));
  EXPECT_NE(at.front(), std::string::npos);
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
  EXPECT_NE(text.find("<Early>1</Early>\n\t\t\t<Late>2</Late>"), std::string::npos) << text;
}

// A value is written as its display text, trimmed of white space at both ends (also of white space
// outside ASCII), whatever kind of value it is.
TEST_F(DatabaseTest, ValuesAreWrittenAsTheirTrimmedDisplayTexts) {
  struct Case {
    const char16_t* name;
    SAO_DATATYPE type;
    const char16_t* value;
    const char16_t* written;
  };
  const Case cases[] = {
      {u"Plain", SDT_TEXT, u"a value", u"a value"},
      {u"Padded", SDT_TEXT, u"  a b \t", u"a b"},
      {u"Wide", SDT_TEXT, u"\u00A0\u3000x y\u2029\u0085", u"x y"},
      {u"Inner", SDT_TEXT, u"a\tb\nc", u"a\tb\nc"},
      {u"Blank", SDT_TEXT, u" \t ", u""},
      {u"Empty", SDT_TEXT, u"", u""},
      {u"Number", SDT_INT32, u" 42 ", u"42"},
      {u"Big", SDT_UINT64, u"1024", u"1024"},
  };
  CKesSA_Database db;
  ASSERT_TRUE(db.initializeWrite(Folder(), "Shown", "", "", ST_COMPUTERS, KSAS_NORMAL, 0, 0).IsSuccess());
  const LONG pc = db.data_AddNode("Computer", "PC1", 0);
  std::vector<SAO_MEMBER> members;
  for (const Case& c : cases) members.push_back(Member(c.name, c.type, u"", c.value, true));
  for (const SAO_MEMBER& m : members) db.data_RegisterProperty(pc, m);
  KesDOG* document = db.GetDataDocument();
  for (std::size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(Q(cases[i].name).toStdString());
    QString text;
    EXPECT_TRUE(document->GetProperty(pc, cases[i].name, &text));
    EXPECT_EQ(text, Q(cases[i].written));
    EXPECT_EQ(text, members[i].GetValueAsString());
  }
  EXPECT_TRUE(db.complete().IsSuccess());
}

// A member that changes between its values writes each value by what it is at that moment.
TEST_F(DatabaseTest, AMemberChangedBetweenValuesWritesEachAsItIsThen) {
  CKesSA_Database db;
  ASSERT_TRUE(db.initializeWrite(Folder(), "Changed", "", "", ST_COMPUTERS, KSAS_NORMAL, 0, 0).IsSuccess());
  const LONG pc = db.data_AddNode("Computer", "PC1", 0);
  SAO_MEMBER member = Member(u"Size", SDT_TEXT, u"Disk", u"1", true);
  db.data_RegisterProperty(pc, member);
  member.parentSet = QStringLiteral("Volume");
  db.data_RegisterProperty(pc, member);
  member.parentSet.clear();
  db.data_RegisterProperty(pc, member);
  member.name[0] = u'Z';
  db.data_RegisterProperty(pc, member);
  member.name = QStringLiteral("Free Space");
  member.parentSet = QStringLiteral("Bad\x0001");
  db.data_RegisterProperty(pc, member);
  member.parentSet = QStringLiteral("Disk");
  db.data_RegisterProperty(pc, member);
  EXPECT_EQ(S(db.GetDataDocument()->GetXMLstring(pc, 0)),
            "<Computer Name=\"PC1\" Source=\"\" Timestamp=\"20130107100000.000000+060\">"
            "<Size Category=\"Disk\">1</Size><Size Category=\"Volume\">1</Size><Size>1</Size><Zize>1</Zize>"
            "<Free_Space Category=\"Bad\uFFFD\">1</Free_Space><Free_Space Category=\"Disk\">1</Free_Space></Computer>");
}

// Characters XML 1.0 cannot carry become U+FFFD wherever the record writes a text: the node keeps its
// name and value instead of losing them.
TEST_F(DatabaseTest, TextsXmlCannotCarryAreKeptWithReplacementCharacters) {
  const QString bad = QString::fromUtf16(u"CPU\x01X");
  CKesSA_Database db;
  ASSERT_TRUE(db.initializeWrite(Folder(), QString::fromUtf16(u"Audit\x02"), QString::fromUtf16(u"d\x1F"), "",
                                 ST_COMPUTERS, KSAS_NORMAL, 0, 0)
                  .IsSuccess());
  const LONG pc = db.data_AddNode("Computer", bad, 0);
  SAO_MEMBER member = Member(u"Model", SDT_TEXT, u"Board\x03", u"", true);
  member.SetValueAsString(u"A\x01" u"B\xFFFF" u"C\xD800" u"D\tE");
  db.data_RegisterProperty(pc, member);
  db.CloseHandleReport(pc);
  db.metadata_AddProperty(db.metadata_AddNode("Computer", 0), Member(u"Mo\x04" u"del", SDT_TEXT, u"Board\x03", u"", true));
  db.log_RegisterGoodNode(ST_COMPUTERS, bad, 0);
  const LONG failed = db.log_AddErrorNode(ST_COMPUTERS, QString::fromUtf16(u"WS\x05"), 0);
  db.log_RegisterError(failed, EDO_CRITICAL, u"P\x06", u"E\x07");
  db.CloseHandleLog(failed);
  SA_EXEC_RUNSTAT stat;
  stat.sRunOperator = QString::fromUtf16(u"anna\x08");
  stat.rcError = retcode(DWORD{0});
  db.add_RunStatistics(stat);
  ASSERT_TRUE(db.complete().IsSuccess());

  const std::string data = ReadAll(FolderPath() / "Audit_.xml");
  const std::string log = ReadAll(FolderPath() / "Audit__log.xml");
  EXPECT_NE(data.find("<Computer Name=\"CPU\uFFFDX\""), std::string::npos) << data;
  EXPECT_NE(data.find("<Model Category=\"Board\uFFFD\">A\uFFFDB\uFFFDC\uFFFDD\tE</Model>"), std::string::npos) << data;
  EXPECT_NE(data.find("<Property data_type=\"8\" Category=\"Board\uFFFD\" atr_dataname=\"Mo_del\">Mo\uFFFDdel</Property>"),
            std::string::npos)
      << data;
  EXPECT_NE(data.find("<Name>Audit\uFFFD</Name>"), std::string::npos) << data;
  EXPECT_NE(data.find("<Description>d\uFFFD</Description>"), std::string::npos) << data;
  EXPECT_NE(log.find("<Computer Name=\"CPU\uFFFDX\" Source=\"\" Bindstring=\"CPU\uFFFDX\" Partial=\"0\""), std::string::npos)
      << log;
  EXPECT_NE(log.find("<Computer Name=\"WS\uFFFD\" Source=\"\" Bindstring=\"WS\uFFFD\""), std::string::npos) << log;
  EXPECT_NE(log.find("<Critical Property=\"P\uFFFD\" Error=\"E\uFFFD\" />"), std::string::npos) << log;
  EXPECT_NE(log.find("<RunOperator>anna\uFFFD</RunOperator>"), std::string::npos) << log;

  // The readers give the texts back as written.
  CKesSA_Database read;
  ASSERT_TRUE(read.initializeRead(Folder(), QString::fromUtf16(u"Audit\x02"), nullptr).IsSuccess());
  DATA_SCOPE_OBJECTS good;
  ASSERT_TRUE(read.read_GoodNodes(good, GNQ_ALL));
  ASSERT_EQ(good.size(), 1u);
  EXPECT_EQ(good[0].sName, QString::fromUtf16(u"CPU\xFFFDX"));
}

// The thread that wrote a node goes on writing its values after the run completed the store: they are
// dropped, also once the store writes a new run whose node has the same handle.
TEST_F(DatabaseTest, ValuesAfterCompletionAreDroppedAlsoFromTheNodesOwnThread) {
  const SAO_MEMBER early = Member(u"Early", SDT_TEXT, u"", u"1", true);
  const SAO_MEMBER late = Member(u"Late", SDT_TEXT, u"", u"2", true);
  CKesSA_Database db;
  ASSERT_TRUE(db.initializeWrite(Folder(), "First", "", "", ST_COMPUTERS, KSAS_NORMAL, 0, 0).IsSuccess());
  const LONG pc = db.data_AddNode("Computer", "PC1", 0);
  db.data_RegisterProperty(pc, early);
  ASSERT_TRUE(db.complete().IsSuccess());
  db.data_RegisterProperty(pc, late);

  ASSERT_TRUE(db.initializeWrite(Folder(), "Second", "", "", ST_COMPUTERS, KSAS_NORMAL, 0, 0).IsSuccess());
  db.data_RegisterProperty(pc, late);
  const LONG again = db.data_AddNode("Computer", "PC1", 0);
  EXPECT_EQ(again, pc);
  db.data_RegisterProperty(again, early);
  ASSERT_TRUE(db.complete().IsSuccess());
  db.data_RegisterProperty(again, late);

  for (const char* file : {"First.xml", "Second.xml"}) {
    const std::string text = ReadAll(FolderPath() / file);
    EXPECT_NE(text.find("\t\t\t<Early>1</Early>\n\t\t</Computer>"), std::string::npos) << file;
    EXPECT_EQ(text.find("Late"), std::string::npos) << file;
  }
}

// Child objects are held with their parent and go in with it, nested as written; a handle of a held child
// object works on after the parent went in, and a released one takes nothing more.
TEST_F(DatabaseTest, HeldChildObjectsGoInWithTheirParentAndTheirHandlesWorkOn) {
  CKesSA_Database db;
  ASSERT_TRUE(db.initializeWrite(Folder(), "Tree", "", "", ST_COMPUTERS, KSAS_NORMAL, 0, 0).IsSuccess());
  const auto value = [](const char16_t* name, const char16_t* text) {
    return Member(name, SDT_TEXT, u"", text, true);
  };
  const auto xml = [&db](const char16_t* name) {
    KesDOG* document = db.GetDataDocument();
    LONG data = 0, object = 0;
    document->GetObjectW(&data, u"Data", 0, 0);
    std::vector<LONG> objects;
    document->GetObjects(&objects, u"Computer", data, 0);
    for (LONG handle : objects) {
      QString attribute;
      document->GetAttribute(handle, u"Name", &attribute);
      if (attribute == QString::fromStdU16String(name)) object = handle;
    }
    return S(document->GetXMLstring(object, 0));
  };
  const std::string stamp = "Source=\"\" Timestamp=\"20130107100000.000000+060\"";

  const LONG pc = db.data_AddNode("Computer", "PC1", 0);
  const LONG share = db.data_AddNode("Share", "S1", pc);
  const LONG session = db.data_AddNode("Session", "anna", share);
  ASSERT_TRUE(pc && share && session);
  EXPECT_TRUE(pc != share && share != session && session != pc);
  db.data_RegisterProperty(session, value(u"User", u"anna"));
  db.data_RegisterProperty(share, value(u"Path", u"C:\\S1"));
  db.data_RegisterProperty(pc, value(u"First", u"1"));
  const LONG gone = db.data_AddNode("Share", "S2", pc);
  db.data_RegisterProperty(gone, value(u"Path", u"C:\\S2"));
  db.CloseHandleReport(gone);
  db.data_RegisterProperty(gone, value(u"Lost", u"x"));
  EXPECT_EQ(db.data_AddNode("Session", "bert", gone), 0);
  // Released before its child objects: they go in with it and stay open.
  db.CloseHandleReport(pc);
  db.data_RegisterProperty(share, value(u"Late", u"y"));
  const LONG printer = db.data_AddNode("Printer", "P1", share);
  db.CloseHandleReport(session);
  db.data_RegisterProperty(session, value(u"Closed", u"z"));
  db.CloseHandleReport(share);
  db.CloseHandleReport(printer);
  EXPECT_EQ(xml(u"PC1"), "<Computer Name=\"PC1\" " + stamp + "><Share Name=\"S1\" " + stamp + "><Session Name=\"anna\" " +
                             stamp + "><User>anna</User></Session><Path>C:\\S1</Path><Late>y</Late><Printer Name=\"P1\" " +
                             stamp + "/></Share><First>1</First><Share Name=\"S2\" " + stamp +
                             "><Path>C:\\S2</Path></Share></Computer>");

  // Handing out the document puts held child objects in, open, and their handles answer there.
  const LONG pc2 = db.data_AddNode("Computer", "PC2", 0);
  const LONG disk = db.data_AddNode("Disk", "D", pc2);
  db.data_RegisterProperty(disk, value(u"Size", u"1"));
  EXPECT_EQ(S(db.GetDataDocument()->GetXMLstring(disk, 0)), "<Disk Name=\"D\" " + stamp + "><Size>1</Size></Disk>");
  db.data_RegisterProperty(disk, value(u"Free", u"0"));
  db.data_RegisterProperty(pc2, value(u"After", u"2"));
  db.CloseHandleReport(disk);
  db.CloseHandleReport(pc2);
  EXPECT_EQ(db.GetDataDocument()->CloseHandle(disk), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(xml(u"PC2"), "<Computer Name=\"PC2\" " + stamp + "><Disk Name=\"D\" " + stamp +
                             "><Size>1</Size><Free>0</Free></Disk><After>2</After></Computer>");
  ASSERT_TRUE(db.complete().IsSuccess());
}

TEST_F(DatabaseTest, OnlyConstructedStoreCompletesWithSuccessAndWritesNothing) {
  CKesSA_Database db;
  const retcode rc = db.complete();
  EXPECT_TRUE(rc.IsSuccess());
  EXPECT_EQ(rc.GetKind(), RCK_NONE);
  EXPECT_FALSE(std::filesystem::exists(Drive() / "Output"));
}

TEST_F(DatabaseTest, OutputFolderBlockedByAFileFailsAndTouchesNothing) {
  WriteAll(Drive() / "Output", "a file");
  CKesSA_Database db;
  const retcode rc = db.initializeWrite(Folder(), "Disk Audit", "", "", ST_COMPUTERS, KSAS_NORMAL, 1, 0);
  EXPECT_EQ(rc.GetKind(), RCK_WIN32);
  EXPECT_NE(rc.GetCode(), 0);
  // Writers on that store write nothing and answer no handle.
  EXPECT_EQ(db.data_AddNode("Computer", "PC9", 0), 0);
  EXPECT_EQ(db.log_AddErrorNode(ST_COMPUTERS, "PC9", 0), 0);
  EXPECT_EQ(db.metadata_AddNode("Computer", 0), 0);
  db.log_RegisterGoodNode(ST_COMPUTERS, "PC9", 0);
  SA_EXEC_RUNSTAT stat;
  db.add_RunStatistics(stat);
  EXPECT_EQ(db.complete(), rc);
  EXPECT_EQ(ReadAll(Drive() / "Output"), "a file");
}

TEST_F(DatabaseTest, FailedDocumentOpeningIsAnsweredByCompleteAndKeepsThePreviousRun) {
  {
    CKesSA_Database db;
    ASSERT_TRUE(WriteFixtureRun(db).IsSuccess());
  }
  const std::string before = ReadAll(FolderPath() / "Disk Audit_log.xml");
  // The data document's path is a folder: its opening fails after the log's succeeded.
  std::filesystem::rename(FolderPath() / "Disk Audit.xml", FolderPath() / "moved.xml");
  std::filesystem::create_directories(FolderPath() / "Disk Audit.xml");
  CKesSA_Database db;
  const retcode rc = db.initializeWrite(Folder(), "Disk Audit", "", "", ST_COMPUTERS, KSAS_RERUN_MERGE, 1, 0);
  EXPECT_EQ(rc, retcode(DWORD{ERROR_ACCESS_DENIED}));
  EXPECT_EQ(db.GetLogDocument(), nullptr);
  db.log_RegisterGoodNode(ST_COMPUTERS, "PC9", 0);
  EXPECT_EQ(db.complete(), rc);
  EXPECT_EQ(ReadAll(FolderPath() / "Disk Audit_log.xml"), before);
  EXPECT_FALSE(std::filesystem::exists(FolderPath() / "Disk Audit_log.xml.odat"));
}

TEST_F(DatabaseTest, MissingSectionsFailTheOpeningAndAreNeverReadAsTheRoot) {
  const QString noMetadata = WriteDocument("Bad/a.xml", "<Header/><Data><Computer Name=\"PC1\"/></Data>");
  CKesSA_Database data;
  EXPECT_EQ(data._initializeReadReport(noMetadata, "a"), retcode::FromHRESULT(13));
  DATA_SCOPE_OBJECTS objects;
  EXPECT_TRUE(data.read_ScopeObjects(objects, 0));  // Data was found
  EXPECT_FALSE(data.metadata_GetRootObject().GetHandle());

  // Nodes straight under the root: a log without Good_Nodes reads none of them.
  const QString noGood = WriteDocument("Bad/b_log.xml",
                                       "<Header><Name>b</Name></Header><Error_Nodes/><Computer Name=\"PC1\" Partial=\"0\"/>");
  CKesSA_Database log;
  EXPECT_EQ(log._initializeReadLog(noGood, "b"), retcode::FromHRESULT(13));
  DATA_SCOPE_OBJECTS nodes;
  EXPECT_EQ(log.read_GoodNodes(nodes, GNQ_ALL), 0);
  EXPECT_FALSE(log.read_HasError());

  const QString noStats = WriteDocument("Bad/c_log.xml", "<Header/><Good_Nodes/><Error_Nodes/>");
  CKesSA_Database stats;
  EXPECT_TRUE(stats._initializeReadLog(noStats, "c").IsSuccess());
  SA_EXEC_RUNSTATS list;
  stats.get_RunStatistics(list);
  EXPECT_TRUE(list.empty());
  SA_EXEC_RUNSTAT last;
  EXPECT_FALSE(stats.get_RunStatisticsLast(last));

  const QString notXml = WriteDocument("Bad/d.xml", "<unclosed");
  CKesSA_Database broken;
  EXPECT_EQ(broken._initializeReadReport(notXml, "d").GetKind(), RCK_WIN32);
  EXPECT_FALSE(broken.read_ScopeObjects(objects, 0));
  EXPECT_FALSE(broken.read_HasReportData());
  CKesSA_Database missing;
  EXPECT_EQ(missing.initializeRead("C:\\Nowhere", "x", nullptr), retcode(DWORD{ERROR_FILE_NOT_FOUND}));
}

// A header's scope type is read only from a text the writer gives a type: a damaged one refuses the
// document rather than read as some type a re-run or a report would then act on.
TEST_F(DatabaseTest, AHeadersScopeTypeIsReadExactlyOrTheDocumentIsRefused) {
  const struct {
    const char* text;
    std::optional<SCOPE_TYPE> type;
  } cases[] = {{"User", ST_USERS},        {"GROUP", ST_GROUPS},      {"computer", ST_COMPUTERS},
               {"unknown", ST_COMPUTERS}, {"Grup", std::nullopt},    {"Users", std::nullopt},
               {"", std::nullopt},        {"1", std::nullopt},       {"Computers", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string header = std::string("<Header><Name>t</Name><ScopeType>") + c.text +
                               "</ScopeType><TimeStamp>20130107100000.000000+060</TimeStamp></Header>";
    const QString log = WriteDocument("Type/t_log.xml", header + "<Good_Nodes/><Error_Nodes/>");
    const QString data = WriteDocument("Type/t.xml", header + "<Metadata/><Data/>");
    const retcode expected = c.type ? retcode(DWORD{ERROR_SUCCESS}) : retcode::FromHRESULT(ERROR_INVALID_DATA);
    CKesSA_Database fromLog, fromData;
    EXPECT_EQ(fromLog._initializeReadLog(log, "t"), expected);
    EXPECT_EQ(fromData._initializeReadReport(data, "t"), expected);
    if (!c.type) continue;
    EXPECT_EQ(fromLog.read_headerScopeObjectType(), *c.type);
    EXPECT_EQ(fromData.read_headerScopeObjectType(), *c.type);
  }
}

TEST_F(DatabaseTest, NamesThatCannotBeFileNamesStayInsideTheFolder) {
  for (const char16_t* name : {u"a/b\\c:d*e?", u"..", u"../../escape", u"CON", u"x.."}) {
    CKesSA_Database db;
    ASSERT_TRUE(db.initializeWrite(Folder(), Q(name), "", "", ST_COMPUTERS, KSAS_NORMAL, 0, 0).IsSuccess());
    db.log_RegisterGoodNode(ST_COMPUTERS, "PC1", 0);
    ASSERT_TRUE(db.complete().IsSuccess());
    EXPECT_TRUE(CKesSA_Database::IsDataAvailable(Folder(), Q(name))) << S(Q(name));
    CKesSA_Database reader;
    ASSERT_TRUE(reader.initializeRead(Folder(), Q(name), nullptr).IsSuccess());
    DATA_SCOPE_OBJECTS nodes;
    EXPECT_EQ(reader.read_GoodNodes(nodes, GNQ_ALL), 1);
    CKesSA_Database::REPORT_HEADER header;
    reader.read_Header(header);
    EXPECT_EQ(header.sName, Q(name));
    CKesSA_Database::ResetAllData(Folder(), Q(name));
    EXPECT_FALSE(CKesSA_Database::IsDataAvailable(Folder(), Q(name)));
  }
  // Everything stayed in the folder, and nothing is left.
  EXPECT_TRUE(std::filesystem::is_empty(FolderPath()));
  EXPECT_EQ(Names(Drive() / "Output"), (std::set<std::string>{"Disk Audit"}));
}

TEST_F(DatabaseTest, ResetAllDataWarnsWhenADocumentCannotBeDeleted) {
  {
    CKesSA_Database db;
    ASSERT_TRUE(WriteFixtureRun(db).IsSuccess());
  }
  std::filesystem::remove(FolderPath() / "Disk Audit.xml");
  std::filesystem::create_directories(FolderPath() / "Disk Audit.xml");
  Messages messages;
  CKesSA_Database::ResetAllData(Folder(), "Disk Audit");
  EXPECT_FALSE(std::filesystem::exists(FolderPath() / "Disk Audit_log.xml"));
  ASSERT_EQ(messages.got.size(), 1u);
  EXPECT_EQ(messages.got[0].first, MB_ICONWARNING);
  EXPECT_EQ(messages.got[0].second.rfind("Failed to delete 'C:\\Output\\Disk Audit\\Disk Audit.xml'.\n", 0), 0u)
      << messages.got[0].second;
}

}  // namespace
