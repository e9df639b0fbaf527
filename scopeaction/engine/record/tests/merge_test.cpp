// Re-runs over an earlier run: which nodes, data objects and metadata survive, one row per case.
#include <map>

#include "core/console.h"
#include "scopeaction/engine/record/tests/record_fixture.h"

namespace {

using namespace nsScopeActionData;
using kes::testing::kOneDay;
using kes::testing::kRunTime;
using kes::testing::Member;
using kes::testing::RecordTest;
using kes::testing::S;

enum Outcome { kGood, kPartial, kFailed };

struct NodeRun {
  const char* name;
  Outcome outcome;
};

struct RunSpec {
  KSAS_DATAMODE mode = KSAS_NORMAL;
  BOOL conditions = 1;
  BOOL variable = 0;
  std::vector<NodeRun> nodes;
  std::vector<std::pair<const char16_t*, SAO_DATATYPE>> props{{u"Value", SDT_TEXT}};
  bool shareClass = false;
  bool metadata = true;
  bool someNodes = false;  // a run of some nodes of the scope
};

struct Scenario {
  const char* name;
  RunSpec first, second;
  std::vector<std::string> good;    // name@run, "p" for partial
  std::vector<std::string> errors;  // name, "*" when marked as good before
  std::vector<std::string> data;    // name=run of each top-level object
  std::string metadata;             // Class(prop:type,...)[children]
  int processed = -1;               // the last entry's processed nodes, when checked
};

class MergeTest : public RecordTest {
 protected:
  static constexpr const char* kName = "Merge";

  // Writes one run on day `run` (1, 2); each good or partial node stores "Value" = the run's number. The
  // record's completion is to succeed unless `completed` takes its answer.
  void WriteRun(const RunSpec& spec, int run, retcode* completed = nullptr) {
    clock_->setFileTime(kRunTime + static_cast<ULONGLONG>(run - 1) * kOneDay);
    const QString label = QString::number(run);
    CKesSA_Database db;
    ASSERT_TRUE(db.initializeWrite(Folder(), kName, "", "", ST_COMPUTERS, spec.mode, spec.conditions, spec.variable)
                    .IsSuccess());
    db.set_MergeOfSomeNodes(spec.someNodes);
    LONG computerClass = 0;
    if (spec.metadata) {
      computerClass = db.metadata_AddNode("Computer", 0);
      for (const auto& [prop, type] : spec.props) db.metadata_AddProperty(computerClass, Member(prop, type, u"", u"", true));
      if (spec.shareClass)
        db.metadata_AddProperty(db.metadata_AddNode("Share", computerClass), Member(u"Path", SDT_TEXT, u"", u"", true));
    }
    SA_EXEC_RUNSTAT stat;
    stat.execMode = spec.mode;
    for (const NodeRun& node : spec.nodes) {
      if (node.outcome == kFailed) {
        const LONG failed = db.log_AddErrorNode(ST_COMPUTERS, node.name, 0);
        db.log_RegisterError(failed, EDO_CRITICAL, nullptr, u"down");
        db.CloseHandleLog(failed);
        ++stat.dwBadNodesCount;
        continue;
      }
      const LONG object = db.data_AddNode("Computer", node.name, 0);
      db.data_RegisterProperty(object, Member(u"Value", SDT_TEXT, u"", reinterpret_cast<const char16_t*>(label.utf16()), true));
      db.CloseHandleReport(object);
      db.log_RegisterGoodNode(ST_COMPUTERS, node.name, node.outcome == kPartial);
      ++(node.outcome == kPartial ? stat.dwPartialNodesCount : stat.dwGoodNodesCount);
    }
    db.add_RunStatistics(stat);
    const retcode answer = db.complete();
    if (completed) {
      *completed = answer;
    } else {
      ASSERT_TRUE(answer.IsSuccess());
    }
  }

  static std::string RunOf(const KESTIMESTAMP& stamp) {
    return stamp.GetString() == u"20130107100000.000000+060" ? "1" : stamp.GetString() == u"20130108100000.000000+060" ? "2" : "?";
  }

  std::string Metadata(KesDOG* document, LONG element) {
    QString name;
    document->GetObjectValues(element, &name, nullptr, nullptr, nullptr);
    std::string out = S(name) + "(";
    std::string children;
    std::vector<LONG> handles;
    document->GetObjects(&handles, nullptr, element, 0);
    bool first = true;
    for (LONG child : handles) {
      QString childName, text, type;
      document->GetObjectValues(child, &childName, &text, nullptr, nullptr);
      if (document->GetObjectHasChild(child)) {
        children += "[" + Metadata(document, child) + "]";
      } else {
        document->GetAttribute(child, u"data_type", &type);
        out += (first ? "" : ",") + S(text) + ":" + S(type);
        first = false;
      }
    }
    document->CloseHandles(handles);
    return out + ")" + children;
  }

  void Check(const Scenario& s) {
    SCOPED_TRACE(s.name);
    std::filesystem::remove_all(FolderPath());
    WriteRun(s.first, 1);
    WriteRun(s.second, 2);

    CKesSA_Database db;
    ASSERT_TRUE(db.initializeRead(Folder(), kName, nullptr).IsSuccess());
    DATA_SCOPE_OBJECTS nodes;
    db.read_GoodNodes(nodes, GNQ_ALL);
    std::vector<std::string> good;
    for (const DATA_SCOPE_OBJECT& node : nodes) good.push_back(S(node.sName) + "@" + RunOf(node.tsTimestamp) + (node.bPartial ? "p" : ""));
    EXPECT_EQ(good, s.good);

    db.read_ErrorNodes(nodes, 0);
    std::vector<std::string> errors;
    for (const DATA_SCOPE_OBJECT& node : nodes) errors.push_back(S(node.sName) + (node.bPartial ? "*" : ""));
    EXPECT_EQ(errors, s.errors);

    db.read_ScopeObjects(nodes, 0);
    std::vector<std::string> data;
    for (const DATA_SCOPE_OBJECT& object : nodes) {
      QString value;
      db.GetDataDocument()->GetProperty(object.hObject, u"Value", &value);
      data.push_back(S(object.sName) + "=" + S(value));
    }
    db.CloseHandleReport(nodes);
    EXPECT_EQ(data, s.data);

    const HMETADATAOBJ root = db.metadata_GetRootObject();
    EXPECT_EQ(root.GetHandle() ? Metadata(db.GetDataDocument(), root.GetHandle()) : std::string(), s.metadata);

    SA_EXEC_RUNSTATS history;
    db.get_RunStatistics(history);
    EXPECT_EQ(history.size(), 2u);
    if (s.processed >= 0 && !history.empty()) {
      EXPECT_EQ(history.back().dwScopeProcessedNodes, static_cast<DWORD>(s.processed));
    }
    EXPECT_EQ(Names(FolderPath()), (std::set<std::string>{"Merge.xml", "Merge_log.xml"}));
  }
};

RunSpec Spec(KSAS_DATAMODE mode, std::vector<NodeRun> nodes, BOOL conditions = 1, BOOL variable = 0) {
  RunSpec spec;
  spec.mode = mode;
  spec.nodes = std::move(nodes);
  spec.conditions = conditions;
  spec.variable = variable;
  return spec;
}

TEST_F(MergeTest, NodesAndDataOfEachReRunCase) {
  const RunSpec ab = Spec(KSAS_NORMAL, {{"A", kGood}, {"B", kGood}});
  const Scenario scenarios[] = {
      {"merge re-run where every node succeeds again carries nothing over", ab,
       Spec(KSAS_RERUN_MERGE, {{"A", kGood}, {"B", kGood}}), {"A@2", "B@2"}, {}, {"A=2", "B=2"}, "Computer(Value:8)", 2},
      {"merge re-run where a good node now fails keeps its earlier data and marks it", ab,
       Spec(KSAS_RERUN_MERGE, {{"A", kGood}, {"B", kFailed}}), {"A@2", "B@1"}, {"B*"}, {"A=2", "B=1"},
       "Computer(Value:8)", 2},
      {"merge re-run with conditions and a fixed scope drops an untouched node's data", ab,
       Spec(KSAS_RERUN_MERGE, {{"A", kGood}}), {"A@2", "B@1"}, {}, {"A=2"}, "Computer(Value:8)", 2},
      {"the same with a variable scope keeps it", ab, Spec(KSAS_RERUN_MERGE, {{"A", kGood}}, 1, 1), {"A@2", "B@1"}, {},
       {"A=2", "B=1"}, "Computer(Value:8)", 2},
      {"the same without conditions keeps it", ab, Spec(KSAS_RERUN_MERGE, {{"A", kGood}}, 0, 0), {"A@2", "B@1"}, {},
       {"A=2", "B=1"}, "Computer(Value:8)", 2},
      {"failed-nodes re-run keeps every earlier object it did not renew",
       Spec(KSAS_NORMAL, {{"A", kGood}, {"B", kFailed}, {"C", kGood}}), Spec(KSAS_RERUN_FAILED, {{"B", kGood}}),
       {"B@2", "A@1", "C@1"}, {}, {"B=2", "A=1", "C=1"}, "Computer(Value:8)", 3},
      {"earlier partial nodes are never carried over", Spec(KSAS_NORMAL, {{"A", kPartial}, {"B", kGood}}),
       Spec(KSAS_RERUN_MERGE, {{"C", kGood}}), {"C@2", "B@1"}, {}, {"C=2"}, "Computer(Value:8)", 2},
      {"a normal run keeps only the statistics", ab, Spec(KSAS_NORMAL, {{"C", kFailed}}), {}, {"C"}, {}, "Computer(Value:8)",
       0},
  };
  for (const Scenario& s : scenarios) Check(s);
}

TEST_F(MergeTest, MetadataOfEachReRunCase) {
  RunSpec sizeText = Spec(KSAS_NORMAL, {{"A", kGood}});
  sizeText.props = {{u"Value", SDT_TEXT}, {u"Size", SDT_UINT64}};
  RunSpec sizeLong = Spec(KSAS_RERUN_MERGE, {}, 1, 1);
  sizeLong.props = {{u"Value", SDT_TEXT}, {u"Size", SDT_INT32}};
  RunSpec withShare = Spec(KSAS_NORMAL, {{"A", kGood}});
  withShare.shareClass = true;
  RunSpec bare = Spec(KSAS_RERUN_MERGE, {}, 1, 1);
  bare.metadata = false;
  // U+FFFE is no XML character: the record holds U+FFFD in its place.
  RunSpec marked = Spec(KSAS_NORMAL, {{"A", kGood}});
  marked.props = {{u"Value", SDT_TEXT}, {u"\uFEFFab", SDT_TEXT}, {u"\uFEFF\uFEFFx", SDT_TEXT}, {u"a\uFEFF", SDT_TEXT},
                  {u"\uFFFEab", SDT_TEXT}};
  const Scenario scenarios[] = {
      {"the same class and properties add nothing", Spec(KSAS_NORMAL, {{"A", kGood}}), Spec(KSAS_RERUN_MERGE, {}, 1, 1),
       {"A@1"}, {}, {"A=1"}, "Computer(Value:8)"},
      {"a property that differs only in its type is added once more", sizeText, sizeLong, {"A@1"}, {}, {"A=1"},
       "Computer(Value:8,Size:2,Size:5)"},
      {"a class only the earlier run has is copied whole", withShare, Spec(KSAS_RERUN_MERGE, {}, 1, 1), {"A@1"}, {},
       {"A=1"}, "Computer(Value:8)[Share(Path:8)]"},
      {"an empty new metadata takes the earlier one whole", withShare, bare, {"A@1"}, {}, {"A=1"},
       "Computer(Value:8)[Share(Path:8)]"},
      {"properties named from a byte-order mark on are carried over as they are", marked,
       Spec(KSAS_RERUN_MERGE, {}, 1, 1), {"A@1"}, {}, {"A=1"},
       "Computer(Value:8,\uFEFFab:8,\uFEFF\uFEFFx:8,a\uFEFF:8,\uFFFDab:8)"},
  };
  for (const Scenario& s : scenarios) Check(s);
}

TEST_F(MergeTest, AFailedMergeKeepsBothBackupsAndNamesThem) {
  WriteRun(Spec(KSAS_NORMAL, {{"A", kGood}}), 1);
  // The earlier log is no run record: the log merge fails.
  WriteAll(FolderPath() / "Merge_log.xml", "<?xml version=\"1.0\"?><KesDOG><Header/></KesDOG>");
  std::vector<std::pair<UINT, std::string>> messages;
  SetConsoleReceiver([&](UINT level, const std::string& text) { messages.push_back({level, text}); });
  retcode completed;
  WriteRun(Spec(KSAS_RERUN_MERGE, {{"B", kGood}}, 0, 0), 2, &completed);
  SetConsoleReceiver(nullptr);
  // The new record lacks the earlier run's results: it was not kept whole.
  EXPECT_FALSE(completed.IsSuccess());
  EXPECT_EQ(Names(FolderPath()),
            (std::set<std::string>{"Merge.xml", "Merge_log.xml", "Merge.xml.odat", "Merge_log.xml.odat"}));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].first, MB_ICONERROR);
  EXPECT_EQ(messages[0].second.rfind("Failed to merge 'Merge' data with prior database. ", 0), 0u) << messages[0].second;
  EXPECT_EQ(messages[1].second, "The prior database is kept in 'C:\\Output\\Disk Audit\\Merge_log.xml.odat' and "
                                "'C:\\Output\\Disk Audit\\Merge.xml.odat'.");
  // The earlier data document is still whole in its copy.
  EXPECT_NE(ReadAll(FolderPath() / "Merge.xml.odat").find("<Computer Name=\"A\""), std::string::npos);
}

// A merge that could not carry everything over fails, and the earlier run's copies stay beside the record.
TEST_F(MergeTest, AMergeWhoseCopiesFailKeepsBothBackups) {
  RunSpec someNodes = Spec(KSAS_RERUN_MERGE, {{"B", kGood}});
  someNodes.someNodes = true;
  const std::tuple<const char*, RunSpec, RunSpec> cases[] = {
      {"an earlier node's data", Spec(KSAS_NORMAL, {{"A", kGood}}), Spec(KSAS_RERUN_MERGE, {{"B", kGood}}, 0, 0)},
      {"an error node the run did not run", Spec(KSAS_NORMAL, {{"A", kFailed}, {"B", kGood}}), someNodes},
  };
  for (const auto& [name, first, second] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(FolderPath());
    WriteRun(first, 1);
    SetConsoleReceiver([](UINT, const std::string&) {});
    KesDOGTesting::FailCopies(true);
    retcode completed;
    WriteRun(second, 2, &completed);
    KesDOGTesting::FailCopies(false);
    SetConsoleReceiver(nullptr);
    EXPECT_FALSE(completed.IsSuccess());
    EXPECT_EQ(Names(FolderPath()),
              (std::set<std::string>{"Merge.xml", "Merge_log.xml", "Merge.xml.odat", "Merge_log.xml.odat"}));
    EXPECT_NE(ReadAll(FolderPath() / "Merge_log.xml.odat").find("Name=\"A\""), std::string::npos);
  }
}

TEST_F(MergeTest, ALargeReRunIsMatchedThroughTheIndex) {
  // 3,000 nodes, every other one failing now: the marking and the carrying stay linear.
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) names.push_back("N" + std::to_string(i));
  RunSpec before = Spec(KSAS_NORMAL, {});
  for (const std::string& n : names) before.nodes.push_back({n.c_str(), kGood});
  RunSpec after = Spec(KSAS_RERUN_MERGE, {});
  for (std::size_t i = 0; i < names.size(); ++i) after.nodes.push_back({names[i].c_str(), i % 2 ? kFailed : kGood});
  std::filesystem::remove_all(FolderPath());
  WriteRun(before, 1);
  WriteRun(after, 2);
  CKesSA_Database db;
  ASSERT_TRUE(db.initializeRead(Folder(), kName, nullptr).IsSuccess());
  DATA_SCOPE_OBJECTS nodes;
  EXPECT_EQ(db.read_GoodNodes(nodes, GNQ_ALL), 3000);
  db.read_ErrorNodes(nodes, 0);
  ASSERT_EQ(nodes.size(), 1500u);
  for (const DATA_SCOPE_OBJECT& node : nodes) EXPECT_TRUE(node.bPartial) << S(node.sName);
  db.read_ScopeObjects(nodes, 0);
  EXPECT_EQ(nodes.size(), 3000u);
  db.CloseHandleReport(nodes);
}

}  // namespace
