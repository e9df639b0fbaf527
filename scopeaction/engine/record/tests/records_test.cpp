#include <gtest/gtest.h>

#include <memory>

#include "platform/machine/clock.h"
#include "scopeaction/engine/record/reportobjects.h"
#include "scopeaction/engine/record/runrecords.h"

namespace {

using namespace nsScopeActionData;
using CoreObjects::OString;

OReportObjProperty Property(const char16_t* name, const char16_t* category) {
  OReportObjProperty p;
  p.SetStringW("_Name", name);
  if (category) p.SetStringW("_Cat", category);
  return p;
}

std::vector<std::u16string> Texts(const CoreObjects::OStringList& list) {
  std::vector<std::u16string> out;
  for (int position = list.GetHeadPosition(); position;) out.push_back(list.GetNext(position).GetWString());
  return out;
}

std::vector<std::u16string> Names(const OReportObjPropertyList& list) {
  std::vector<std::u16string> out;
  for (int position = list.GetHeadPosition(); position;)
    out.push_back(OReportObjProperty(list.GetNext(position)).GetName().GetWString());
  return out;
}

TEST(RunRecords, ExecutionModeNames) {
  const struct {
    int mode;
    const char* name;
  } cases[] = {{0, "Normal Run"}, {1, "Re-Run - Merge Data"}, {2, "Re-Run on Failed Nodes"}, {3, "Unknown"}, {-1, "Unknown"}};
  for (const auto& c : cases) {
    SA_EXEC_RUNSTAT stat;
    stat.execMode = static_cast<KSAS_DATAMODE>(c.mode);
    EXPECT_EQ(stat.GetExecutionModeName(), QString(c.name)) << c.mode;
  }
}

TEST(RunRecords, RunStatResetKeepsModeAndErrorAndCopiesAreIndependent) {
  SA_EXEC_RUNSTAT fresh;
  EXPECT_EQ(fresh.rcError.GetKind(), RCK_NONE);
  EXPECT_EQ(fresh.rcError.GetCode(), 0);
  EXPECT_FALSE(fresh.tsRunTime.IsValid());

  SA_EXEC_RUNSTAT stat;
  stat.sRunOperator = "Anna Berg [anna]";
  stat.sAltCredentials = "KESTRAVA\\admin";
  stat.execMode = KSAS_RERUN_FAILED;
  stat.bScheduled = 1;
  stat.tsRunTime.SetTime(1357549200);
  stat.tsDuration.SetTimeSpan(61);
  stat.rcError = retcode(DWORD{5}, u"denied");
  stat.dwScopeNodeGrandCount = 9;
  stat.dwScopeProcessedNodes = 8;
  stat.dwGoodNodesCount = 7;
  stat.dwPartialNodesCount = 1;
  stat.dwBadNodesCount = 1;

  SA_EXEC_RUNSTAT copy = stat;
  copy.sRunOperator += "x";
  copy.rcError.SetText(u"other");
  EXPECT_EQ(stat.sRunOperator, "Anna Berg [anna]");
  EXPECT_EQ(stat.rcError.GetText(), u"denied");

  stat.Reset();
  EXPECT_TRUE(stat.sRunOperator.isEmpty());
  EXPECT_TRUE(stat.sAltCredentials.isEmpty());
  EXPECT_EQ(stat.bScheduled, 0);
  EXPECT_FALSE(stat.tsRunTime.IsValid());
  EXPECT_FALSE(stat.tsDuration.IsValid());
  EXPECT_EQ(stat.dwScopeNodeGrandCount + stat.dwScopeProcessedNodes + stat.dwGoodNodesCount +
                stat.dwPartialNodesCount + stat.dwBadNodesCount,
            0u);
  EXPECT_EQ(stat.execMode, KSAS_RERUN_FAILED);
  EXPECT_EQ(stat.rcError, retcode(DWORD{5}, u"denied"));
}

TEST(RunRecords, NodeRecordsCopyDeeplyAndListSearchKeepsCase) {
  DATA_SCOPE_OBJECT node;
  EXPECT_EQ(node.hObject, 0);
  EXPECT_FALSE(node.tsTimestamp.IsValid());
  EXPECT_FALSE(node.bPartial);
  node.sName = "WS01";
  node.sSource = "kestrava.test/Computers";
  node.hObject = 7;

  EDO_NODE_ERROR error;
  error.node = node;
  error.actionType = EDO_SET;
  error.sError = "failed";
  EDO_NODE_ERROR copy = error;
  copy.node.sName[0] = u'X';
  copy.sError += "!";
  EXPECT_EQ(error.node.sName, "WS01");
  EXPECT_EQ(error.sError, "failed");

  DATA_SCOPE_OBJECTS list;
  list.push_back(node);
  node.sName = "ws02";
  list.push_back(node);
  node.sName = "WS02";
  node.hObject = 9;
  list.push_back(node);
  ASSERT_NE(list.Find("WS02", "kestrava.test/Computers"), nullptr);
  EXPECT_EQ(list.Find("WS02", "kestrava.test/Computers")->hObject, 9);
  EXPECT_EQ(list.Find("ws01", "kestrava.test/Computers"), nullptr);
  EXPECT_EQ(list.Find("WS01", "KESTRAVA.TEST/Computers"), nullptr);
  list.Remove(list.Find("ws02", "kestrava.test/Computers"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].sName, "WS02");

  node.Reset();
  EXPECT_TRUE(node.sName.isEmpty());
  EXPECT_EQ(node.hObject, 0);
}

TEST(RunRecords, NewHeaderCarriesTheClocksTime) {
  auto clock = std::make_shared<kes::machine::ManualClock>(130020228000000000ULL);  // 2013-01-07 09:00 UTC
  kes::machine::setClock(clock);
  REPORT_HEADER_RECORD header;
  kes::machine::setClock(nullptr);
  EXPECT_TRUE(header.tsTimeStamp.IsValid());
  EXPECT_EQ(header.tsTimeStamp.GetString(), u"20130107100000.000000+060");
  EXPECT_EQ(header.bVariableScope, 0);
  EXPECT_EQ(header.scopeType, ST_USERS);
  EXPECT_EQ(header.execMode, KSAS_NORMAL);
  REPORT_HEADER_RECORD copy = header;
  copy.sName = "changed";
  EXPECT_TRUE(header.sName.isEmpty());
}

TEST(ReportObjects, PropertyGettersAndHistoryStamps) {
  const struct {
    const char16_t* text;  // null: key absent
    bool valid;
    const char16_t* stamp;
  } cases[] = {
      {u"20130107100000", true, u"20130107100000.000000+000"},
      {u"20130107100000.000000+060", true, u"20130107100000.000000+060"},
      {u"2013010710", false, u""},
      {u"", false, u""},
      {nullptr, false, u""},
  };
  for (const auto& c : cases) {
    OReportObjProperty p;
    if (c.text) {
      p.SetStringW("_HDTS", c.text);
      p.SetStringW("_IQTS", c.text);
    }
    EXPECT_EQ(p.GetHDTS().IsValid(), c.valid) << (c.text ? QString::fromStdU16String(c.text).toStdString() : "absent");
    EXPECT_EQ(p.GetHDTS().GetString(), c.stamp);
    EXPECT_EQ(p.GetIQTS().GetString(), c.stamp);
  }

  OReportObjProperty p;
  EXPECT_TRUE(p.GetName().GetWString().empty());
  EXPECT_EQ(p.GetType(), 0);
  p.SetStringW("_AtrName", u"Free_Space");
  p.SetStringW("_Name", u"Free Space");
  p.SetStringW("_Cat", u"Disk");
  p.SetInt32("_Type", 5);
  p.SetStringW("_Val", u"12");
  EXPECT_EQ(p.GetAtrName().GetWString(), u"Free_Space");
  EXPECT_EQ(p.GetName().GetWString(), u"Free Space");
  EXPECT_EQ(p.GetCat().GetWString(), u"Disk");
  EXPECT_EQ(p.GetType(), 5);
  EXPECT_EQ(p.GetVal().GetWString(), u"12");

  // A view shares the bag.
  CoreObjects::ODataObject plain = p;
  OReportObjProperty view(plain);
  view.SetStringW("_Val", u"13");
  EXPECT_EQ(p.GetVal().GetWString(), u"13");
}

TEST(ReportObjects, CategoryGrouping) {
  OReportObjPropertyList list;
  list.AddTail(Property(u"a", u"Disk"));
  list.AddTail(Property(u"b", u"disk"));
  list.AddTail(Property(u"c", u"Disk"));
  list.AddTail(Property(u"d", nullptr));
  list.AddTail(Property(u"e", u""));

  EXPECT_EQ(Texts(OReportObjPropertyList::GetCategories(list)), (std::vector<std::u16string>{u"Disk", u"disk", u""}));
  EXPECT_EQ(Names(OReportObjPropertyList::GetCategoryProperties(list, OString(u"Disk"))),
            (std::vector<std::u16string>{u"a", u"c"}));
  EXPECT_EQ(Names(OReportObjPropertyList::GetCategoryProperties(list, OString(u""))),
            (std::vector<std::u16string>{u"d", u"e"}));
  EXPECT_EQ(OReportObjPropertyList::GetCategoryProperties(list, OString(u"Memory")).GetCount(), 0);
  EXPECT_EQ(OReportObjPropertyList::GetCategories(OReportObjPropertyList()).GetCount(), 0);

  // The grouping hands out copies: changing one leaves the list as it was.
  OReportObjProperty first(OReportObjPropertyList::GetCategoryProperties(list, OString(u"Disk")).GetHead());
  first.SetStringW("_Name", u"changed");
  EXPECT_EQ(OReportObjProperty(list.GetHead()).GetName().GetWString(), u"a");
}

TEST(ReportObjects, ObjectInfoGetters) {
  OReportObjInfo info;
  EXPECT_EQ(info.IsRoot(), 0);
  EXPECT_EQ(info.GetHProps().GetCount(), 0);
  info.SetStringW("_type", u"Computer");
  info.SetStringW("_in", u"WS01");
  info.SetStringW("_sn", u"kestrava.test/Computers");
  info.SetInt32("_root", 1);
  info.SetStringW("_OFile", u"ws01.html");
  OReportObjPropertyList props;
  props.AddTail(Property(u"Free Space", u"Disk"));
  info.SetList("_hProps", props);
  EXPECT_EQ(info.GetType().GetWString(), u"Computer");
  EXPECT_EQ(info.GetIn().GetWString(), u"WS01");
  EXPECT_EQ(info.GetSn().GetWString(), u"kestrava.test/Computers");
  EXPECT_EQ(info.IsRoot(), 1);
  EXPECT_EQ(info.GetOFile().GetWString(), u"ws01.html");
  ASSERT_EQ(info.GetHProps().GetCount(), 1);
  EXPECT_EQ(OReportObjProperty(info.GetHProps().GetHead()).GetName().GetWString(), u"Free Space");

  HMETADATAOBJ reference;
  EXPECT_EQ(reference.GetHandle(), 0);
  reference.SetHandle(42);
  EXPECT_EQ(HMETADATAOBJ(CoreObjects::ODataObject(reference)).GetHandle(), 42);
}

}  // namespace
