#include "outside/kesbase/objects/childobjects.h"
#include "outside/kesbase/kesbaseapp.h"
#include "outside/kesbase/objects/tests/objects_fixture.h"
#include "platform/tests/outside_connection.h"

namespace kes::testing {
namespace {

namespace op = Services::KCoS::Operator;

using ChildObjectsTest = ObjectsTest;

TEST_F(ChildObjectsTest, DataIsAFreshIndependentCopy) {
  op::OMacService service;
  service.SetName(u"Spooler");
  service.SetStatus(4);
  CKesComputerService child(QStringLiteral("PC01"));
  child.FromHandle(service);
  service.SetName(u"changed by the caller");
  EXPECT_EQ(child.get_Name(), "Spooler");

  op::OMacService copy(child.data());
  copy.SetName(u"changed through a copy");
  copy.SetStatus(1);
  EXPECT_EQ(child.get_Name(), "Spooler");
  EXPECT_EQ(op::OMacService(child.data()).GetStatus(), 4);
  EXPECT_EQ(child.computer(), "PC01");
  EXPECT_EQ(child.kind(), KES_CHILD_SERVICE);
}

TEST_F(ChildObjectsTest, EachChildIsNamedByItsRecordsKey) {
  op::OMacDrive map;
  map.SetDevName(u"S:");
  CKesComputerNetworkMap mapChild(QStringLiteral("PC01"));
  mapChild.FromHandle(map);
  EXPECT_EQ(mapChild.get_Name(), "S:");

  op::OMacWUS_Update update;
  update.SetTitle(u"Security Update for Windows 7 (KB2758857)");
  CKesWusUpdate updateChild(QStringLiteral("PC01"));
  updateChild.FromHandle(update);
  EXPECT_EQ(updateChild.get_Name(), "Security Update for Windows 7 (KB2758857)");

  op::OFileSystemObject folder;
  folder.SetName(u"Logs");
  folder.SetIsDir(true);
  CKesComputerFileObject folderChild(QStringLiteral("PC01"));
  folderChild.FromHandle(folder);
  EXPECT_EQ(folderChild.get_OType(), "Directory");
}

TEST_F(ChildObjectsTest, RegistryValuesNameTheirTypeAndNumber) {
  struct Case {
    bool isValue;
    DWORD type;
    const char16_t* data;
    const char* typeName;
    DWORD number;
  } cases[] = {
      {true, REG_DWORD, u"4096", "REG_DWORD", 4096},
      {true, REG_DWORD, u"0x1000", "REG_DWORD", 4096},
      {true, REG_QWORD, u"4294967297", "REG_QWORD", 1},
      {true, REG_SZ, u"42", "REG_SZ", 0},
      {true, REG_DWORD, u"not a number", "REG_DWORD", 0},
      {false, REG_NONE, u"", "", 0},
  };
  for (const Case& c : cases) {
    op::ORegistryObject record;
    record.SetName(u"Value");
    record.SetIsVal(c.isValue);
    record.SetType(static_cast<std::int32_t>(c.type));
    record.SetDataStr(c.data);
    CKesComputerRegistryObject child(QStringLiteral("PC01"));
    child.FromHandle(record);
    EXPECT_EQ(Utf8(child.get_TypeName()), c.typeName) << Utf8(Q(c.data));
    EXPECT_EQ(child.get_dataNum(), c.number) << Utf8(Q(c.data));
  }
}

TEST_F(ChildObjectsTest, ProcessesAnswerThroughGettersAndFields) {
  collectors::CKesProcessItem item;
  item.processId = 4242;
  item.parentProcessId = 1;
  item.name = u"notepad.exe";
  item.owner = u"PC01\\pat";
  item.arguments = u"C:\\notes.txt";
  item.workingSetKB = 2048;
  item.creationTime = kNow;
  CKesComputerProcess process(QStringLiteral("PC01"));
  process.FromHandle(item);
  QString text;
  EXPECT_EQ(process.get_UserID(text), S_OK);
  EXPECT_EQ(text, "PC01\\pat");
  EXPECT_EQ(process.get_CmdLineParams(text), S_OK);
  EXPECT_EQ(text, "C:\\notes.txt");
  EXPECT_EQ(process.get_Name(), "notepad.exe");
  EXPECT_EQ(process.m_dwPID, 4242u);
  EXPECT_EQ(process.m_dwWorkingSetKB, 2048u);
  KESTIMESTAMP created;
  EXPECT_EQ(process.get_CreationTime(created), S_OK);
  EXPECT_EQ(created.GetTime64(), 1357819200);
}

TEST_F(ChildObjectsTest, DefinitionStringsRoundTrip) {
  const KesPathDefinition definitions[] = {
      {"C:\\Windows\\Logs", "Windows logs", true},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava", "Kestrava | settings", false},
      {"D:\\", "D:\\", false},
      {"\\\\SRV01\\Public\\|odd", "pipe \\| and slash \\\\", true},
  };
  for (const KesPathDefinition& d : definitions) {
    const QString text = MakePathDefinition(d);
    KesPathDefinition back;
    ASSERT_TRUE(ParsePathDefinition(text, back)) << Utf8(text);
    EXPECT_EQ(back, d) << Utf8(text);
  }
  EXPECT_EQ(MakePathDefinition({"C:\\Logs", "Logs", true}), "C:\\\\Logs|Logs|1");
  QString path, display;
  bool recurse = false;
  ASSERT_TRUE(CKesComputerFileObject::ParseObjpathDefString("C:\\\\Temp||0", path, display, recurse));
  EXPECT_EQ(path, "C:\\Temp");
  EXPECT_EQ(display, "C:\\Temp");  // an empty display reads as the path
  EXPECT_FALSE(recurse);
}

TEST_F(ChildObjectsTest, MalformedDefinitionStringsAreRefused) {
  const char* malformed[] = {
      "",                    // no fields
      "C:\\\\Logs|Logs",     // two fields
      "C:\\\\Logs|Logs|1|x", // four fields
      "|Logs|1",             // no path
      "C:\\\\Logs|Logs|2",   // recurse not 0 or 1
      "C:\\\\Logs|Logs|",    // recurse missing
      "C:\\Logs|Logs|1",     // "\" before "L"
      "C:\\\\Logs|Logs|1\\", // "\" at the end
  };
  for (const char* text : malformed) {
    KesPathDefinition out{"x", "y", true};
    EXPECT_FALSE(ParsePathDefinition(QString::fromUtf8(text), out)) << text;
    EXPECT_EQ(out, KesPathDefinition{}) << text;
  }
}

TEST_F(ChildObjectsTest, AccessibleListsLiveUnderTheApplicationKey) {
  EXPECT_TRUE(CKesComputerFileObject::LoadAccessiblePaths().isEmpty());
  const QStringList files{"C:\\\\Logs|Logs|1", "D:\\\\Data|Data|0"};
  ASSERT_EQ(CKesComputerFileObject::SaveAccessiblePaths(files), 0u);
  EXPECT_EQ(CKesComputerFileObject::LoadAccessiblePaths(), files);
  const QStringList keys{"HKEY_LOCAL_MACHINE\\\\SOFTWARE|Software|0"};
  ASSERT_EQ(CKesComputerRegistryObject::SaveAccessibleRegKeys(keys), 0u);
  EXPECT_EQ(CKesComputerRegistryObject::LoadAccessibleRegKeys(), keys);
  EXPECT_EQ(CKesComputerFileObject::LoadAccessiblePaths(), files);
  ASSERT_EQ(CKesComputerFileObject::SaveAccessiblePaths({"E:\\\\Only|Only|0"}), 0u);
  EXPECT_EQ(CKesComputerFileObject::LoadAccessiblePaths(), QStringList{"E:\\\\Only|Only|0"});
}

// A list is stored whole or not at all: a value the store refuses part-way leaves the list saved before.
TEST_F(ChildObjectsTest, AnAccessibleListIsSavedWholeOrNotAtAll) {
  const QStringList files{"C:\\\\Logs|Logs|1", "D:\\\\Data|Data|0"};
  ASSERT_EQ(CKesComputerFileObject::SaveAccessiblePaths(files), 0u);
  const std::filesystem::path store = CKesBaseApp::GetAppRegKey().registry().file();
  // The third value, named "3" (UTF-16LE), is refused.
  ASSERT_EQ(changeOutside(store, "CREATE TRIGGER refuse BEFORE INSERT ON vals WHEN hex(NEW.name) = '3300' "
                                 "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            0);
  EXPECT_NE(CKesComputerFileObject::SaveAccessiblePaths({"E:\\\\A|A|0", "E:\\\\B|B|0", "E:\\\\C|C|0"}), 0u);
  EXPECT_NE(CKesComputerRegistryObject::SaveAccessibleRegKeys({"HKEY_USERS|1|0", "HKEY_USERS|2|0", "HKEY_USERS|3|0"}),
            0u);
  ASSERT_EQ(changeOutside(store, "DROP TRIGGER refuse"), 0);
  EXPECT_EQ(CKesComputerFileObject::LoadAccessiblePaths(), files);
  EXPECT_TRUE(CKesComputerRegistryObject::LoadAccessibleRegKeys().isEmpty());
}

}  // namespace
}  // namespace kes::testing
