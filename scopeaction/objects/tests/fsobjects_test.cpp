// The file-system and registry scope objects over the workstation's "C:\Reports" folder and its
// "Kestrava Lab" key: the editor's definition instances, listings with and without recursion, the
// attribute bits, values against keys, the delete methods and their arguments, and the answers of
// objects that hold nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <new>

#include "outside/kesbase/objects/childobjects.h"
#include "platform/machine/machine.h"
#include "platform/mfc/exception.h"
#include "scopeaction/objects/fsobjects.h"
#include "scopeaction/objects/tests/scope_fixture.h"

namespace kes::testing {
namespace {

namespace op = Services::KCoS::Operator;

constexpr const char16_t* kFileClass = u"SA_ComputerFileSys";
constexpr const char16_t* kRegistryClass = u"SA_ComputerRegistry";
const QString kReports = QStringLiteral("C:\\\\Reports|Reports|0");
const QString kReportsDeep = QStringLiteral("C:\\\\Reports|Reports|1");
const QString kLab = QStringLiteral("HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Kestrava Lab|Lab|1");

class PathObjectsTest : public ScopeObjectsTest {
 protected:
  // The root object of the workstation, listing one definition string.
  template <typename T>
  static HRESULT List(const QString& definition, SA_OBJECT_LIST* out) {
    T root(1);
    root.Bind(u"WS01");
    return root.InstanciateObjectChildMembers(W(definition), out);
  }
  // The value of one attribute as text ("<none>" when not set).
  static QString Read(SA_baseObject& object, const char16_t* className, const char* name) {
    SAO_MEMBER member = Member(className, QString::fromUtf8(name));
    const HRESULT hr = object.QueryObjectProperty(&member);
    EXPECT_EQ(hr, S_OK) << name;
    EXPECT_EQ(Status(member), 0u) << name;
    if (!member.IsValueInitialized()) return QStringLiteral("<none>");
    return member.IsTypeDateTime() ? DateText(member) : member.GetValueAsString();
  }
  static SA_baseObject* Named(const SA_OBJECT_LIST& list, const QString& bind) {
    for (const auto& object : list)
      if (object->GetBindstring() == bind) return object.get();
    ADD_FAILURE() << "no object " << bind.toStdString();
    return nullptr;
  }
  std::filesystem::path Ws01(const char* relative) const { return root_ / "hosts" / "WS01" / "drive_c" / relative; }
};

TEST_F(PathObjectsTest, DefinitionInstancesOfferThePathsOrThePathsAttributes) {
  ASSERT_EQ(CKesComputerFileObject::SaveAccessiblePaths({kReports, kReportsDeep}), 0u);
  SA_ComputerFileSys editor(0);
  editor.SetRuntimeParams(u"");
  ASSERT_EQ(editor.m_Members.size(), 3u);
  const SAO_MEMBER& manage = editor.m_Members[0];
  EXPECT_EQ(manage.type, SMT_MANAGEMENT_FUNCTION);
  EXPECT_EQ(manage.name, QStringLiteral("Manage Accessible Directories..."));
  EXPECT_EQ(manage.uID, 87u);
  EXPECT_EQ(std::tuple(manage.mgmtReport, manage.mgmtSet, manage.mgmtExecute), std::tuple(1, 0, 0));
  const QString names[] = {QStringLiteral("Reports"), QStringLiteral("Reports [and sub-dir]")};
  const QString entries[] = {kReports, kReportsDeep};
  for (int i = 0; i < 2; ++i) {
    const SAO_MEMBER& path = editor.m_Members[static_cast<std::size_t>(i + 1)];
    EXPECT_EQ(path.type, SMT_CHILD_OBJECT);
    EXPECT_EQ(path.name, names[i]);
    EXPECT_EQ(path.uID, static_cast<unsigned>(i + 1));
    EXPECT_EQ(path.runtimeParams, entries[i]);
    EXPECT_EQ(path.param, QStringLiteral("C:\\Reports"));
    EXPECT_EQ(path.valueClass, SAO_GetObjectClass(kFileClass));
    EXPECT_EQ(path.rootOwner, QStringLiteral("File & Directory Object"));
  }

  editor.SetRuntimeParams(W(kReportsDeep));
  EXPECT_EQ(editor.m_csObjectType, QStringLiteral("Reports [and sub-dir]"));
  EXPECT_EQ(editor.m_csObjectTypeDescription, QStringLiteral("C:\\Reports"));
  int sets = 0, attributes = 0, methods = 0;
  for (const SAO_MEMBER& member : editor.m_Members) {
    sets += member.type == SMT_ATTRIBUTE_SET;
    attributes += member.type == SMT_ATTRIBUTE;
    methods += member.type == SMT_METHOD;
    EXPECT_EQ(member.runtimeParams, kReportsDeep) << member.name.toStdString();
    EXPECT_EQ(member.rootOwner, QStringLiteral("Reports [and sub-dir]"));
  }
  EXPECT_EQ(std::tuple(sets, attributes, methods), std::tuple(1, 18, 2));

  // The registry's twin, with an empty list: the management function alone.
  ASSERT_EQ(CKesComputerRegistryObject::SaveAccessibleRegKeys({}), 0u);
  SA_ComputerRegistry registry(0);
  registry.SetRuntimeParams(u"");
  ASSERT_EQ(registry.m_Members.size(), 1u);
  EXPECT_EQ(registry.m_Members[0].name, QStringLiteral("Manage Accessible Key Paths..."));
  EXPECT_EQ(registry.m_Members[0].uID, 86u);
  EXPECT_EQ(registry.m_csTypeQualifier, QStringLiteral("REGISTRY KEY"));
}

TEST_F(PathObjectsTest, AFolderListsItsEntriesOrEverythingBelowIt) {
  struct Case {
    QString definition;
    QStringList binds;
    QString typeName;
  };
  const Case cases[] = {
      {kReports, {"Archive", "secret.dat", "summary.txt"}, "Reports"},
      {kReportsDeep, {"2012.txt", "Archive", "secret.dat", "summary.txt"}, "Reports [and sub-dir]"},
  };
  for (const Case& c : cases) {
    SA_OBJECT_LIST listed;
    ASSERT_EQ(List<SA_ComputerFileSys>(c.definition, &listed), S_OK);
    QStringList binds;
    for (const auto& object : listed) {
      binds << object->GetBindstring();
      EXPECT_EQ(object->m_csObjectType, c.typeName);
      EXPECT_TRUE(object->m_csObjectName.isEmpty());
      EXPECT_EQ(object->m_csTypeQualifier, QStringLiteral("FILE SYSTEM OBJECT"));
    }
    binds.sort();
    EXPECT_EQ(binds, c.binds);
  }
  SA_OBJECT_LIST deep;
  ASSERT_EQ(List<SA_ComputerFileSys>(kReportsDeep, &deep), S_OK);
  SA_baseObject* old = Named(deep, QStringLiteral("2012.txt"));
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(Read(*old, kFileClass, "Parent Directory Path"), QStringLiteral("C:\\Reports\\Archive"));
  EXPECT_EQ(Read(*old, kFileClass, "Object Type"), QStringLiteral("File"));
  EXPECT_EQ(Read(*old, kFileClass, "Size in Bytes"), QStringLiteral("17"));
  EXPECT_EQ(Read(*old, kFileClass, "File Version"), QStringLiteral("1.2.3.4"));
  EXPECT_EQ(Read(*old, kFileClass, "Owner"), QStringLiteral("KESTRAVA\\anna"));
  EXPECT_EQ(Read(*old, kFileClass, "Date Created"), QStringLiteral("@1325493000"));  // 2012-01-02 08:30 UTC
  EXPECT_EQ(Read(*Named(deep, QStringLiteral("Archive")), kFileClass, "Object Type"), QStringLiteral("Directory"));
}

TEST_F(PathObjectsTest, EachFlagReadsItsAttributeBit) {
  SA_OBJECT_LIST listed;
  ASSERT_EQ(List<SA_ComputerFileSys>(kReportsDeep, &listed), S_OK);
  const char* flags[] = {"Is Compressed", "Is Encrypted", "Is Read Only", "Is System File",
                         "Is Hidden",     "Is Archived",  "Is Off-Line",  "Is Indexed"};
  // Attributes 0x21, 0x4806, 0x3000 and a directory's 0x10.
  const std::pair<const char*, const char*> cases[] = {
      {"summary.txt", "FFTFFTFT"},
      {"secret.dat", "TTFTTFFT"},
      {"2012.txt", "FFFFFFTF"},
      {"Archive", "FFFFFFFT"},
  };
  for (const auto& [name, expected] : cases) {
    SA_baseObject* object = Named(listed, QString::fromUtf8(name));
    ASSERT_NE(object, nullptr);
    QString seen;
    for (const char* flag : flags) seen += Read(*object, kFileClass, flag) == QStringLiteral("True") ? u'T' : u'F';
    EXPECT_EQ(seen, QString::fromUtf8(expected)) << name;
  }
}

TEST_F(PathObjectsTest, RegistryEntriesAreValuesOrKeys) {
  SA_OBJECT_LIST listed;
  ASSERT_EQ(List<SA_ComputerRegistry>(kLab, &listed), S_OK);
  struct Row {
    const char* name;
    const char* type;
    const char* parent;
    const char* typeName;
    const char* data;
    const char* number;
  };
  const Row rows[] = {
      {"Rooms", "Key", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Lab", "", "", "0"},
      {"Owner", "Value", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Lab", "REG_SZ", "Lab Operators", "0"},
      {"Seats", "Value", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Lab", "REG_DWORD", nullptr, "12"},
      {"Count", "Value", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrava Lab\\Rooms", "REG_DWORD", nullptr, "2147483650"},
  };
  ASSERT_EQ(listed.size(), std::size(rows));
  for (const Row& row : rows) {
    SA_baseObject* entry = Named(listed, QString::fromUtf8(row.name));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->m_csObjectType, QStringLiteral("Lab [and sub-keys]"));
    EXPECT_EQ(Read(*entry, kRegistryClass, "Name"), QString::fromUtf8(row.name));
    EXPECT_EQ(Read(*entry, kRegistryClass, "Object Type"), QString::fromUtf8(row.type));
    EXPECT_EQ(Read(*entry, kRegistryClass, "Parent Key Path"), QString::fromUtf8(row.parent));
    EXPECT_EQ(Read(*entry, kRegistryClass, "Type Name"), QString::fromUtf8(row.typeName));
    if (row.data) { EXPECT_EQ(Read(*entry, kRegistryClass, "Data as a String"), QString::fromUtf8(row.data)); }
    EXPECT_EQ(Read(*entry, kRegistryClass, "Data as a Number"), QString::fromUtf8(row.number));
  }
}

TEST_F(PathObjectsTest, IsValIsAFlagWhateverItsWidth) {
  struct Case {
    std::vector<unsigned char> bytes;
    const char* type;
  };
  const Case cases[] = {
      {{1}, "Value"},
      {{0, 1}, "Value"},
      {{0, 0, 0, 0, 1, 0, 0, 0}, "Value"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "Key"},
      {{}, "Key"},
  };
  for (const Case& c : cases) {
    op::ORegistryObject record;
    record.SetName(u"Entry");
    record.AddProperty("IsVal", c.bytes.data(), c.bytes.size(), 9);
    auto child = std::make_unique<CKesComputerRegistryObject>(QStringLiteral("WS01"));
    child->FromHandle(record);
    SA_ComputerRegistry entry(1);
    entry.FromHandle(std::move(child));
    EXPECT_EQ(Read(entry, kRegistryClass, "Object Type"), QString::fromUtf8(c.type)) << c.bytes.size();
  }
}

TEST_F(PathObjectsTest, DeleteDirectoryPassesItsFlagsInOrder) {
  SA_OBJECT_LIST listed;
  ASSERT_EQ(List<SA_ComputerFileSys>(kReports, &listed), S_OK);
  SA_baseObject* archive = Named(listed, QStringLiteral("Archive"));
  ASSERT_NE(archive, nullptr);
  QString message = QStringLiteral("stale");
  // Fail if not empty, system folders not allowed: the full folder stays.
  SAO_MEMBER refused = Method(kFileClass, QStringLiteral("Delete Directory Instance"), {"2", "1", "0", "", ""});
  EXPECT_EQ(archive->ExecObjectMethod(&refused, &message), HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY));
  EXPECT_TRUE(message.isEmpty());
  EXPECT_TRUE(std::filesystem::exists(Ws01("Reports/Archive/2012.txt")));
  SAO_MEMBER allowed = Method(kFileClass, QStringLiteral("Delete Directory Instance"), {"2", "0", "1", "", ""});
  EXPECT_EQ(archive->ExecObjectMethod(&allowed, &message), S_OK);
  EXPECT_FALSE(std::filesystem::exists(Ws01("Reports/Archive")));

  SAO_MEMBER deleteFile = Method(kFileClass, QStringLiteral("Delete File Instance"), {"2", "", ""});
  EXPECT_EQ(Named(listed, QStringLiteral("secret.dat"))->ExecObjectMethod(&deleteFile, &message), S_OK);
  EXPECT_FALSE(std::filesystem::exists(Ws01("Reports/secret.dat")));

  // An argument list shorter than the row's throws before anything is deleted.
  SAO_MEMBER shortList = Method(kFileClass, QStringLiteral("Delete File Instance"), {});
  shortList.arguments.resize(2);
  EXPECT_THROW(Named(listed, QStringLiteral("summary.txt"))->ExecObjectMethod(&shortList, &message),
               CInvalidArgException);
  EXPECT_TRUE(std::filesystem::exists(Ws01("Reports/summary.txt")));
}

TEST_F(PathObjectsTest, ABadDefinitionStringIsRefusedAndLeavesTheNames) {
  for (const char16_t* className : {kFileClass, kRegistryClass}) {
    ClearConsole();
    std::unique_ptr<SAO_RuntimeObject> created = SAO_GetObjectClass(className)->CreateObject();
    auto* root = dynamic_cast<SA_AccessiblePathObject*>(created.get());
    ASSERT_NE(root, nullptr);
    root->SetRuntimeParams(W(kReports));
    root->SetRuntimeParams(u"C:\\Reports|Reports");
    EXPECT_EQ(root->m_csObjectType, QStringLiteral("Reports"));
    EXPECT_EQ(root->m_csObjectTypeDescription, QStringLiteral("C:\\Reports"));
    root->Bind(u"WS01");
    SA_OBJECT_LIST listed;
    EXPECT_EQ(root->InstanciateObjectChildMembers(u"C:\\Reports|Reports", &listed),
              static_cast<HRESULT>(0x8007000Du));
    EXPECT_TRUE(listed.empty());
    const QString what = className == kFileClass ? QStringLiteral("File Object") : QStringLiteral("Registry");
    EXPECT_EQ(Console(), QStringList{QStringLiteral("48 Invalid Scope Action %1 Definition String: C:\\Reports|Reports")
                                         .arg(what)});
  }
}

TEST_F(PathObjectsTest, AFailedListingNamesThePathAndTheComputer) {
  SA_OBJECT_LIST listed;
  const HRESULT hr = List<SA_ComputerFileSys>(QStringLiteral("C:\\\\Nowhere|Nowhere|0"), &listed);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_TRUE(listed.empty());
  const QStringList console = Console();
  ASSERT_EQ(console.size(), 1);
  EXPECT_TRUE(console[0].startsWith(QStringLiteral("48 Failed to query content of directory 'C:\\Nowhere' on WS01.\n")))
      << console[0].toStdString();
}

// A root whose third run instance cannot be allocated.
class StarvedFileSys : public SA_ComputerFileSys {
 public:
  StarvedFileSys() : SA_ComputerFileSys(1) {}
  mutable int made = 0;

 protected:
  std::unique_ptr<SA_AccessiblePathObject> NewRunInstance() const override {
    if (++made == 3) throw std::bad_alloc();
    return SA_ComputerFileSys::NewRunInstance();
  }
};

TEST_F(PathObjectsTest, AListingOutOfMemoryHandsOutNothing) {
  StarvedFileSys root;
  root.Bind(u"WS01");
  SA_OBJECT_LIST listed;
  EXPECT_EQ(root.InstanciateObjectChildMembers(W(kReportsDeep), &listed), HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(root.made, 3);
  EXPECT_TRUE(listed.empty());
}

TEST_F(PathObjectsTest, AnObjectHoldingNothingAnswersUnknownMember) {
  SA_ComputerFileSys root(1);
  root.Bind(u"WS01");
  EXPECT_EQ(root.m_bPassThrough, 1);
  EXPECT_EQ(root.m_csObjectName, QStringLiteral("WS01"));
  SAO_MEMBER name = Member(kFileClass, QStringLiteral("Name"));
  EXPECT_EQ(root.QueryObjectProperty(&name), SA_E_UNKNOWN_MEMBER);
  EXPECT_FALSE(name.IsValueInitialized());
  EXPECT_EQ(Status(name), static_cast<std::uint32_t>(SA_E_UNKNOWN_MEMBER));
  QString message;
  SAO_MEMBER deleteFile = Method(kFileClass, QStringLiteral("Delete File Instance"), {"2", "", ""});
  EXPECT_EQ(root.ExecObjectMethod(&deleteFile, &message), SA_E_UNKNOWN_MEMBER);
  SA_ComputerRegistry registry(1);
  EXPECT_EQ(registry.ExecObjectMethod(&deleteFile, &message), SA_E_UNKNOWN_MEMBER);
}

TEST_F(PathObjectsTest, AttributeSetPropertiesComeOnceEachTime) {
  SA_OBJECT_LIST listed;
  ASSERT_EQ(List<SA_ComputerFileSys>(kReports, &listed), S_OK);
  ASSERT_FALSE(listed.empty());
  for (int call = 0; call < 2; ++call) {
    SAO_MEMBER_LIST out;
    EXPECT_EQ(listed[0]->GetAttributeSetProperties(u"Object Value Information", &out), 18);
    EXPECT_EQ(out.size(), 18u);
  }
  SA_ComputerFileSys editor(0);
  editor.SetRuntimeParams(W(kReports));
  SAO_MEMBER_LIST out;
  EXPECT_EQ(editor.GetAttributeSetProperties(nullptr, &out), static_cast<int>(editor.m_Members.size()));
  EXPECT_EQ(out.size(), 21u);
}

}  // namespace
}  // namespace kes::testing
