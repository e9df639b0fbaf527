// The records added for the agent's collectors: paths that never leave on the wire, share flags, the
// services' dependency bag, and the printer the golden files are written with.
#include <gtest/gtest.h>

#include "records/configpayloads.h"
#include "records/inventoryrecords.h"
#include "records/recordprinter.h"

using namespace CoreObjects;
using namespace Services::KCoS::Operator;

namespace {

TEST(PathRecords, SerialiseTheirPathEmptyAndKeepIt) {
  ORegistryObject key;
  key.SetName(u"Run");
  key.SetPath(u"HKEY_LOCAL_MACHINE\\SOFTWARE");
  ODataObject wire;
  ASSERT_TRUE(wire.Deserialize(key.Serialize()));
  EXPECT_EQ(wire.GetPropertyType("Path"), DT_STRINGW);
  EXPECT_EQ(wire.GetStringW("Path"), u"");
  EXPECT_EQ(wire.GetStringW("Name"), u"Run");
  EXPECT_EQ(key.GetPath().GetWString(), u"HKEY_LOCAL_MACHINE\\SOFTWARE");

  OFileSystemObject entry;
  entry.SetObjPath(u"C:\\Windows\\notepad.exe");
  ASSERT_TRUE(wire.Deserialize(entry.Serialize()));
  EXPECT_EQ(wire.GetStringW("ObjPath"), u"");
  EXPECT_EQ(wire.CountProperty("ObjPath"), 1);
  EXPECT_EQ(entry.GetObjPath().GetWString(), u"C:\\Windows\\notepad.exe");
}

TEST(ShareRecord, TypeFlags) {
  struct Case {
    std::uint32_t flags;
    std::int32_t type;
    bool special;
  } const cases[] = {{0x80000000u, 0, true}, {0xC0000000u, 0, false}, {0x80000003u, 3, true}, {1, 1, false}};
  for (const Case& c : cases) {
    OMacShare share;
    share.SetShareTypeFlags(c.flags);
    EXPECT_EQ(share.GetType(), c.type) << std::hex << c.flags;
    EXPECT_EQ(share.GetIsSpecl(), c.special) << std::hex << c.flags;
    EXPECT_EQ(static_cast<std::uint32_t>(share.GetTFlags()), c.flags);
  }
  OMacShare share;
  share.SetShareType(0, true);
  share.SetShareType(3, true);
  EXPECT_EQ(share.CountProperty("TFlags"), 1);
  EXPECT_EQ(static_cast<std::uint32_t>(share.GetTFlags()), 0x80000003u);
}

TEST(ServiceRecord, DependsKeepsItsNamesInOrder) {
  OMacService service;
  service.SetDependsNames({u"RpcSs", u"Tcpip"});
  EXPECT_EQ(service.GetDepends().CountProperty("depends"), 2);
  ODataObject wire;
  ASSERT_TRUE(wire.Deserialize(service.Serialize()));
  EXPECT_EQ(OMacService(wire).GetDependsNames(), (std::vector<std::u16string>{u"RpcSs", u"Tcpip"}));
  EXPECT_TRUE(OMacService().GetDependsNames().empty());
}

TEST(CustomAction, IsConfigurationKindTwo) {
  OCustomAction action;
  EXPECT_EQ(action.GetInt32("Type"), 2);
  EXPECT_EQ(action.GetInt32("ID"), 0);
}

TEST(RecordPrinter, PrintsValuesNestedBagsAndLists) {
  OMacService service;
  service.SetName(u"Spooler \u00e9");
  service.SetStatus(4);
  service.SetDependsNames({u"RPCSS"});
  ODataObjectList list;
  OEnvVariable variable;
  variable.SetIsSystemVar(true);
  variable.SetTime("t", 20);
  list.AddTail(variable);
  service.SetList("vars", list);
  EXPECT_EQ(PrintRecord(service),
            "Name (17): \"Spooler \xc3\xa9\"\n"
            "Status (9): 4\n"
            "Depends (1):\n"
            "  depends (17): \"RPCSS\"\n"
            "vars (2):\n"
            "  [1]\n"
            "    IsSystemVar (4): true\n"
            "    t (20): 20\n");
}

TEST(RecordPrinter, ShowsMisfitValuesAsHex) {
  ODataObject bag;
  const std::uint8_t three[] = {1, 2, 3};
  bag.AddProperty("odd", three, sizeof three, DT_INT32);
  EXPECT_EQ(PrintRecord(bag), "odd (9): 0x010203\n");
}

}  // namespace
