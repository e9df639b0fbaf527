#include "scopeaction/objects/objectdef.h"

#include <gtest/gtest.h>

#include <QString>
#include <set>
#include <stdexcept>
#include <string>

namespace {

std::string S(const char16_t* text) { return text ? QString::fromUtf16(text).toStdString() : std::string("<null>"); }

class DescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    startup_.Add(SAO_DescriptorsStep());
    startup_.Start();
  }
  LibraryStartup startup_;
};

TEST_F(DescriptorTest, EveryDescriptorHasItsNameDescriptionAndCounts) {
  struct Row {
    const char16_t* className;
    const char16_t* name;
    const char16_t* description;
    int sets, attributes, methods, children;
  };
  // In start-up order.
  const Row rows[] = {
      {u"SA_ComputerDevice", u"Device", u"Computer Device", 1, 13, 0, 0},
      {u"SA_ComputerBoardDevice", u"Board Device", u"Computer Board Device", 1, 3, 0, 0},
      {u"SA_ComputerDrive", u"Local Drive", u"Computer local drive object", 1, 12, 0, 0},
      {u"SA_ComputerEnvVariableSys", u"System Environment Variable", u"System environment variable object", 1, 2, 1, 0},
      {u"SA_ComputerEnvVariableUsr", u"User Environment Variable", u"User environment variable object", 1, 3, 1, 0},
      {u"SA_ComputerFileSys", u"File & Directory Object", u"Computer file system object information", 1, 18, 2, 0},
      {u"SA_ComputerNetAdapter", u"Network Adapter", u"Network adapter object", 6, 18, 0, 0},
      {u"SA_ComputerNetworkMap", u"Network Map", u"User network map object", 1, 5, 3, 0},
      {u"SA_ComputerObject", u"Computer", u"Computer Object", 24, 81, 96, 26},
      {u"SA_ComputerPrinter", u"Printer", u"Computer printer", 1, 16, 3, 0},
      {u"SA_ComputerProcess", u"Process", u"Computer running process", 1, 21, 1, 0},
      {u"SA_ComputerStartupProgram", u"Startup Program", u"Configured Startup Programs", 1, 12, 3, 0},
      {u"SA_ComputerProcessor", u"Processor", u"Computer processor information", 1, 14, 0, 0},
      {u"SA_ComputerProgram", u"Program", u"Computer installed application (registered)", 1, 23, 2, 0},
      {u"SA_ComputerRegistry", u"Registry", u"Computer registry information", 1, 6, 0, 0},
      {u"SA_ComputerServiceSrv", u"Service", u"Computer service object", 1, 13, 4, 0},
      {u"SA_ComputerServiceDvc", u"Device Driver Service", u"Computer device object", 1, 13, 4, 0},
      {u"SA_ComputerShare", u"Share", u"Computer share object", 1, 7, 1, 0},
      {u"SA_ComputerVideoOutput", u"Video Output", u"Computer video output information", 1, 22, 0, 0},
      {u"SA_ComputerWMI", u"WMI Properties", u"WMI Properties available for the selected objects", 0, 0, 0, 0},
      {u"SA_ComputerWusHistory", u"Update History", u"Computer Windows Update History", 1, 10, 0, 0},
      {u"SA_ComputerWusUpdate", u"Available Update", u"Computer Windows Update", 1, 20, 0, 0},
      {u"SA_GroupMemberObject", u"Group Member", u"Group Member Object", 0, 6, 1, 0},
      {u"SA_GroupDomainObject", u"Group", u"Group Object", 2, 12, 4, 1},
      {u"SA_GroupLocalObject", u"Local Group", u"Local Group Object", 1, 4, 3, 1},
      {u"SA_LoginHistoryUser", u"User Login Event", u"Used to trace login events for users and computers", 1, 8, 0, 0},
      {u"SA_LoginHistoryComp", u"Computer Login Event", u"Used to trace login events for users and computers", 1, 8, 0, 0},
      {u"SA_RMCSessionsHistory", u"Remote Control Session", u"Remote Control Session Information", 1, 7, 0, 0},
      {u"SA_UserDomainObject", u"User", u"User Object", 6, 45, 7, 3},
      {u"SA_UserLocalObject", u"Local User", u"Local User Object", 3, 19, 4, 1},
  };
  const auto& defs = SAO_ObjectDefs();
  ASSERT_EQ(defs.size(), std::size(rows));
  int attributes = 0, methods = 0, parameters = 0, children = 0;
  for (std::size_t i = 0; i < defs.size(); ++i) {
    const Row& row = rows[i];
    const OBJECT_DEF& def = defs[i].def;
    SCOPED_TRACE(S(row.className));
    EXPECT_EQ(defs[i].className, row.className);
    EXPECT_EQ(SAO_GetObjectDef(row.className), &def);
    EXPECT_EQ(S(def.name), S(row.name));
    EXPECT_EQ(S(def.description), S(row.description));
    EXPECT_EQ(def.attributeSetCount, row.sets);
    EXPECT_EQ(def.attributeCount, row.attributes);
    EXPECT_EQ(def.methodCount, row.methods);
    EXPECT_EQ(def.childObjectCount, row.children);
    // A count of 0 goes with a null table; every text is set, "" standing for none.
    EXPECT_EQ(def.attributeSets == nullptr, row.sets == 0);
    EXPECT_EQ(def.methods == nullptr, row.methods == 0);
    for (int a = 0; a < def.attributeCount; ++a) {
      EXPECT_NE(def.attributes[a].name, nullptr);
      EXPECT_NE(def.attributes[a].parentSet, nullptr);
      EXPECT_NE(def.attributes[a].description, nullptr);
      EXPECT_EQ(def.attributes[a].subType, SDST_NONE);
    }
    for (int m = 0; m < def.methodCount; ++m) {
      EXPECT_EQ(def.methods[m].methodNumber, 0u);
      EXPECT_EQ(def.methods[m].arguments == nullptr, def.methods[m].argumentCount == 0);
      parameters += def.methods[m].argumentCount;
    }
    attributes += def.attributeCount;
    methods += def.methodCount;
    children += def.childObjectCount;
  }
  EXPECT_EQ(attributes, 441);
  EXPECT_EQ(methods, 140);
  EXPECT_EQ(parameters, 325);
  EXPECT_EQ(children, 32);
  EXPECT_EQ(SAO_GetObjectDef(u"sa_computerobject"), nullptr);
  EXPECT_EQ(SAO_GetObjectDef(u"SA_UserObject"), nullptr);
}

TEST_F(DescriptorTest, FlagsDifferFromTheDefaultsExactlyWhereMarked) {
  // "row:flags" of every row whose flags are not the kind's default (attributes 10110, methods 010,
  // children 11).
  const std::map<std::u16string, std::string> attributes = {
      {u"SA_ComputerObject", "0:10111 1:10111 2:10101 3:10101 4:10101 5:10100 6:10100 7:10100 13:10100 16:11110 "
                             "19:11110 20:11100"},
      {u"SA_ComputerProcess", "13:10100"},
      {u"SA_ComputerStartupProgram", "5:10010 6:10010 7:10010 8:10010 9:10010 10:10010 11:10010"},
      {u"SA_ComputerProgram", "2:10010 3:10010"},
      {u"SA_GroupMemberObject", "0:10111 1:10111 2:10101 4:10010"},
      {u"SA_GroupDomainObject", "0:10111 1:10111 2:10101 3:10100 4:10100 7:11110 8:11100 9:11100 11:10100"},
      {u"SA_GroupLocalObject", "0:10111 1:10111 3:11110"},
      {u"SA_UserDomainObject", "0:10111 1:10111 2:10101 3:11101 4:10100 5:10100 6:11101 7:11101 8:11110 9:11110 "
                               "10:11100 11:11100 12:11100 13:11100 14:11100 15:11100 16:11110 17:11110 18:10010 "
                               "19:11111 22:11111 23:11101 24:11111 25:11111 26:11111 27:10111 28:01010 29:11110"},
      {u"SA_UserLocalObject", "0:10111 1:10111 2:11110 3:11110 4:11110 5:11110 6:10010 7:11111 8:11111 9:11111 "
                              "10:11111 11:11111 12:01010"},
  };
  std::string computerMethods;
  for (int m = 14; m <= 89; ++m) {
    if ((m >= 23 && m <= 37) || m == 64) continue;
    computerMethods += (computerMethods.empty() ? "" : " ") + std::to_string(m) + (m >= 79 && m <= 83 ? ":000" : ":110");
  }
  const std::map<std::u16string, std::string> methods = {
      {u"SA_ComputerObject", computerMethods},
      {u"SA_GroupDomainObject", "2:110 3:110"},
      {u"SA_GroupLocalObject", "1:110 2:110"},
      {u"SA_UserDomainObject", "2:100 5:110 6:110"},
      {u"SA_UserLocalObject", "2:110 3:110"},
  };
  const std::map<std::u16string, std::string> children = {{u"SA_ComputerObject", "11:10 12:10"}};
  auto find = [](const std::map<std::u16string, std::string>& table, const std::u16string& name) {
    const auto found = table.find(name);
    return found == table.end() ? std::string() : found->second;
  };
  auto add = [](std::string& out, int row, std::initializer_list<int> flags) {
    out += (out.empty() ? "" : " ") + std::to_string(row) + ':';
    for (const int flag : flags) out += static_cast<char>('0' + flag);
  };
  for (const auto& [className, def] : SAO_ObjectDefs()) {
    SCOPED_TRACE(QString::fromStdU16String(className).toStdString());
    std::string a, m, c;
    for (int i = 0; i < def.attributeCount; ++i) {
      const OBJECT_ATTRIBUTE_DEF& r = def.attributes[i];
      if (r.readable != 1 || r.settable != 0 || r.filterA != 1 || r.filterB != 1 || r.filterC != 0)
        add(a, i, {r.readable, r.settable, r.filterA, r.filterB, r.filterC});
    }
    for (int i = 0; i < def.methodCount; ++i) {
      const OBJECT_METHOD_DEF& r = def.methods[i];
      if (r.methodFlag != 0 || r.filterB != 1 || r.methodNumber != 0)
        add(m, i, {r.methodFlag, r.filterB, static_cast<int>(r.methodNumber)});
    }
    for (int i = 0; i < def.childObjectCount; ++i) {
      const OBJECT_CHILD_DEF& r = def.childObjects[i];
      if (r.childObjectFlag != 1 || r.filterB != 1) add(c, i, {r.childObjectFlag, r.filterB});
    }
    EXPECT_EQ(a, find(attributes, className));
    EXPECT_EQ(m, find(methods, className));
    EXPECT_EQ(c, find(children, className));
  }
}

TEST_F(DescriptorTest, TheComputerKeepsItsUnnamedRowsInPlace) {
  const OBJECT_DEF* computer = SAO_GetObjectDef(u"SA_ComputerObject");
  ASSERT_NE(computer, nullptr);
  for (int i = 0; i < computer->attributeCount; ++i) {
    const bool unnamed = i == 7 || i == 13;
    EXPECT_EQ(computer->attributes[i].name[0] == u'\0', unnamed) << i;
    if (!unnamed) continue;
    EXPECT_EQ(S(computer->attributes[i].parentSet), "");
    EXPECT_EQ(computer->attributes[i].type, SDT_TEXT);
  }
  for (int i = 0; i < computer->methodCount; ++i) {
    const bool unnamed = i == 4 || i == 9;
    EXPECT_EQ(computer->methods[i].name[0] == u'\0', unnamed) << i;
    if (unnamed) { EXPECT_EQ(computer->methods[i].argumentCount, 0); }
  }
  EXPECT_EQ(S(computer->attributes[8].name), "Is Pingable");
  EXPECT_EQ(S(computer->methods[10].name), "Send popup message");
  EXPECT_EQ(S(computer->childObjects[25].name), "File System");
  EXPECT_EQ(S(computer->childObjects[25].className), "SA_ComputerFileSys");

  // Parameters keep their types, lists, hints, flags and defaults.
  const OBJECT_METHOD_DEF& gateways = computer->methods[33];
  ASSERT_EQ(S(gateways.name), "Set Default Gateways");
  ASSERT_EQ(gateways.argumentCount, 2);
  EXPECT_EQ(S(gateways.arguments[0].defaultValue), "PRIMARY");
  EXPECT_EQ(gateways.arguments[1].isArray, 1);
  EXPECT_EQ(gateways.arguments[1].defaultValue, nullptr);
  const OBJECT_METHOD_DEF& copy = computer->methods[48];
  ASSERT_EQ(S(copy.name), "Copy Move or Rename a File");
  EXPECT_EQ(copy.arguments[0].subType, SDST_TARGET_PATH);
  EXPECT_EQ(S(copy.arguments[5].defaultValue), "");  // an empty default, not none
  EXPECT_EQ(copy.arguments[5].uiDisplay, 0);
  EXPECT_EQ(copy.arguments[5].Required, 0);
}

TEST_F(DescriptorTest, SharedTablesAreOneTableAndQuotedTextsAreVerbatim) {
  auto def = [](const char16_t* name) { return SAO_GetObjectDef(name); };
  EXPECT_EQ(def(u"SA_ComputerServiceDvc")->attributeSets, def(u"SA_ComputerServiceSrv")->attributeSets);
  EXPECT_EQ(def(u"SA_ComputerServiceDvc")->attributes, def(u"SA_ComputerServiceSrv")->attributes);
  EXPECT_EQ(def(u"SA_ComputerServiceDvc")->methods, def(u"SA_ComputerServiceSrv")->methods);
  EXPECT_EQ(def(u"SA_LoginHistoryComp")->attributeSets, def(u"SA_LoginHistoryUser")->attributeSets);
  EXPECT_EQ(def(u"SA_LoginHistoryComp")->attributes, def(u"SA_LoginHistoryUser")->attributes);
  EXPECT_EQ(def(u"SA_ComputerEnvVariableUsr")->attributeSets, def(u"SA_ComputerEnvVariableSys")->attributeSets);
  EXPECT_EQ(def(u"SA_ComputerEnvVariableUsr")->methods, def(u"SA_ComputerEnvVariableSys")->methods);
  EXPECT_NE(def(u"SA_ComputerEnvVariableUsr")->attributes, def(u"SA_ComputerEnvVariableSys")->attributes);
  EXPECT_EQ(def(u"SA_ComputerBoardDevice")->attributeSets, def(u"SA_ComputerDevice")->attributeSets);
  EXPECT_NE(def(u"SA_ComputerBoardDevice")->attributes, def(u"SA_ComputerDevice")->attributes);
  EXPECT_EQ(def(u"SA_GroupLocalObject")->childObjects, def(u"SA_GroupDomainObject")->childObjects);

  const OBJECT_DEF* share = def(u"SA_ComputerShare");
  EXPECT_EQ(S(share->attributes[3].description),
            "Type:\n\t0 => Disk drive\n\t1 => Print queue\n\t2 => Communication device\n\t3 => Interprocess "
            "communication (IPC)");
  EXPECT_EQ(S(share->methods[0].description),
            "Delete the Share instance on the computer.\n\nWARNING:   This action must be used with a condition. If "
            "no condition is configured, this action will be executed on all instances.");
  EXPECT_EQ(S(def(u"SA_UserDomainObject")->attributes[1].description),
            "Pre-Windows 2000 Account Name UNC format. i.e.: DOMAIN\\ACCOUNT or \\\\MACHINE\\ACCOUNT");
  for (const auto& [name, d] : SAO_ObjectDefs())
    for (int i = 0; i < d.attributeCount; ++i) EXPECT_NE(d.attributes[i].description[0], u'\0');
}

TEST(DescriptorTable, AMalformedRowIsRefusedByItsLine) {
  const char* const kObject = "object SA_X \"X\" \"An X\"\n";
  struct Case {
    std::string text;
    const char* message;  // part of the error
  } cases[] = {
      {"set \"A\" \"B\"\n", "line 1: row before the first object"},
      {std::string(kObject) + "attr \"A\" \"\" T 1011 \"d\"\n", "line 2: expected: attr"},
      {std::string(kObject) + "attr \"A\" \"\" Q 10110 \"d\"\n", "line 2: expected: attr"},
      {std::string(kObject) + "attr \"A\" \"\" T[] 10110 \"d\"\n", "line 2: expected: attr"},
      {std::string(kObject) + "attr \"A\" \"\" T 10210 \"d\"\n", "line 2"},
      {std::string(kObject) + "attr \"A \"\" T 10110 \"d\"\n", "line 2: text not followed by a space"},
      {std::string(kObject) + "attr \"A\" \"\" T 10110 \"d\n", "line 2: unterminated text"},
      {std::string(kObject) + "attr \"A\\q\" \"\" T 10110 \"d\"\n", "line 2: unknown escape"},
      {std::string(kObject) + "param \"P\" T 11 - \"d\"\n", "line 2: parameter without its method"},
      {std::string(kObject) + "method \"M\" \"\" 010 \"d\"\nparam \"P\" T/9 11 - \"d\"\n", "line 3: expected: param"},
      {std::string(kObject) + "method \"M\" \"\" 010 \"d\"\nparam \"P\" T 11 x \"d\"\n", "line 3: expected: param"},
      {std::string(kObject) + "child \"C\" \"\" \"SA_Y\" 11 \"d\"\n", "line 2: expected: child"},
      {std::string(kObject) + "same sets SA_Z\n", "line 2: no earlier object with that table"},
      {std::string(kObject) + "same things SA_X\n", "line 2: unknown table kind"},
      {std::string(kObject) + kObject, "line 2: class described twice"},
      {std::string(kObject) + "object SA_Y \"Y\" \"Y\"\nsame sets SA_X\n", "line 3: no earlier object with that table"},
      {std::string(kObject) + "set \"S\" \"s\"\nobject SA_Y \"Y\" \"Y\"\nsame sets SA_X\nset \"T\" \"t\"\n",
       "line 5: rows after a shared table"},
      {std::string(kObject) + "frobnicate\n", "line 2: unknown keyword"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SAO_ObjectDefTable table;
    std::string error;
    EXPECT_FALSE(table.Parse(c.text, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_TRUE(table.Entries().empty());
  }

  SAO_ObjectDefTable table;
  std::string error;
  ASSERT_TRUE(table.Parse("# a comment\n\nobject SA_X \"X\" \"say \\\"hi\\\"\\\\\"\r\nset \"S\" \"\"\n", &error)) << error;
  ASSERT_EQ(table.Entries().size(), 1u);
  EXPECT_EQ(S(table.Entries()[0].def.description), "say \"hi\"\\");
  EXPECT_EQ(table.Entries()[0].def.attributeSetCount, 1);
  EXPECT_EQ(table.Entries()[0].def.attributes, nullptr);
}

TEST(DescriptorTable, ABrokenBuiltInTableFailsTheStartUp) {
  SAO_ObjectDefTable table;
  std::string error;
  EXPECT_TRUE(table.Parse(SAO_BuiltInDescriptorText(), &error)) << error;

  // The step throws for the start-up to fail; a start-up that ran no step leaves no descriptor behind.
  LibraryStartup startup;
  startup.Add(SAO_DescriptorsStep());
  startup.Add({"failing", [] { throw std::runtime_error("later step"); }, nullptr});
  EXPECT_THROW(startup.Start(), std::runtime_error);
  EXPECT_TRUE(SAO_ObjectDefs().empty());
  EXPECT_EQ(SAO_GetObjectDef(u"SA_ComputerShare"), nullptr);
}

}  // namespace
