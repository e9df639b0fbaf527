#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "outside/kesbase/kesbaseapp.h"
#include "outside/kesbase/objects/credentials.h"
#include "outside/kesbase/objects/tests/objects_fixture.h"
#include "outside/kesbase/uxwin32.h"
#include "outside/kesbase/varianthelper.h"
#include "outside/kesbase/wmi/wmi.h"
#include "platform/machine/machine.h"
#include "platform/power/power.h"

namespace {

using kes::testing::Q;
using kes::testing::Utf8;

// A class of the network's schema with a key, writable, read-only, hidden and array properties, and
// static and instance methods; two instances on WS01 whose Stop answers 0 and 5.
constexpr std::string_view kSchema = R"({
  "namespace": "root\\cimv2",
  "classes": [
    {"name": "Kes_Widget", "description": "A widget of the test network.",
     "properties": [
       {"name": "Name", "type": "string", "key": true, "caption": "Widget name"},
       {"name": "Level", "type": "uint32", "write": true, "caption": "Fill level", "units": "percent",
        "description": "How full the widget is."},
       {"name": "Tags", "type": "string", "array": true, "write": true},
       {"name": "Serial", "type": "string"},
       {"name": "Secret", "type": "string", "read": false},
       {"name": "Weight", "type": "real64", "write": true}],
     "methods": [
       {"name": "Create", "static": true, "description": "Makes a widget.",
        "in": [{"name": "Name", "type": "string", "required": true},
               {"name": "Level", "type": "uint32", "default": 50}],
        "returnCodes": [{"value": 0, "text": "Success"}, {"value": 8, "text": "The widget exists"}]},
       {"name": "Purge", "static": true},
       {"name": "StopService", "description": "Stops the widget.",
        "returnCodes": [{"value": 0, "text": "Success"}, {"value": 5, "text": "Access denied"}]},
       {"name": "Inspect", "out": [{"name": "Report", "type": "string"}]}]}
  ]
})";

constexpr std::string_view kRows = R"({
  "wmi_value": [
    {"class": "Kes_Widget", "instance": "a", "property": "Name", "value": "Alpha"},
    {"class": "Kes_Widget", "instance": "a", "property": "Level", "value": "10"},
    {"class": "Kes_Widget", "instance": "a", "property": "Tags", "value": "[\"red\", \"round\"]"},
    {"class": "Kes_Widget", "instance": "a", "property": "Serial", "value": "S-1"},
    {"class": "Kes_Widget", "instance": "b", "property": "Name", "value": "Beta"},
    {"class": "Kes_Widget", "instance": "b", "property": "Level", "value": "20"}
  ],
  "wmi_method": [
    {"class": "Kes_Widget", "instance": "", "method": "Create", "returnValue": 0},
    {"class": "Kes_Widget", "instance": "", "method": "Purge", "returnValue": 0},
    {"class": "Kes_Widget", "instance": "a", "method": "StopService", "returnValue": 0},
    {"class": "Kes_Widget", "instance": "b", "method": "StopService", "returnValue": 5},
    {"class": "Kes_Widget", "instance": "a", "method": "Inspect", "returnValue": 0}
  ]
})";

constexpr const char16_t* kWidgets = u"\\\\WS01\\root\\cimv2:Kes_Widget";
constexpr const char16_t* kAlpha = u"\\\\WS01\\root\\cimv2:Kes_Widget.Name=\"Alpha\"";
constexpr const char16_t* kBeta = u"\\\\WS01\\root\\cimv2:Kes_Widget.Name=\"Beta\"";

void WriteFile(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::int64_t JournalSeq(const char16_t* computer) {
  kes::machine::Machine m;
  EXPECT_EQ(kes::machine::Machine::open(computer, m), ERROR_SUCCESS);
  std::int64_t seq = 0;
  EXPECT_EQ(m.journal().lastSeq(seq), ERROR_SUCCESS);
  return seq;
}

CComVariant Number(std::int32_t v) {
  CComVariant out;
  out.vt = VT_I4;
  out.lVal = v;
  return out;
}

class WmiTest : public kes::testing::ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    WriteFile(root_ / "wmi" / "schema" / "widgets.json", kSchema);
    WriteFile(root_ / "hosts" / "WS01" / "seed" / "wmi.json", kRows);
  }

  static void Bound(CWMI_Class& object, const char16_t* path) {
    ASSERT_EQ(object.Bind(Q(path), 0), WBEM_S_NO_ERROR) << Utf8(Q(path));
  }

  static QString Text(const CWMI_Class& object, const char* property) {
    CWMI_Property p;
    EXPECT_EQ(object.getProperty(QString::fromUtf8(property), p), WBEM_S_NO_ERROR) << property;
    QString text;
    p.GetValueAsString(text);
    return text;
  }

  static const CWMI_Method* Find(const CWMI_MethodList& methods, const char* name) {
    for (const auto& m : methods)
      if (m.getName() == QLatin1String(name)) return &m;
    return nullptr;
  }
};

// --- paths, queries, names and texts ----------------------------------------------------------------

TEST(WmiPathTest, ParsePathSplitsComputerNamespaceAndClass) {
  struct Case {
    const char16_t* path;
    HRESULT hr;
    const char* server;
    const char* nameSpace;
    const char* className;
  };
  const Case cases[] = {
      {u"\\\\WS01\\root\\cimv2:Win32_Service", S_OK, "WS01", "root\\cimv2", "Win32_Service"},
      {u"root\\cimv2:Win32_Service.Name=\"Spooler\"", S_OK, "", "root\\cimv2", "Win32_Service"},
      {u"//srv01/root/cimv2:Win32_BIOS=@", S_OK, "srv01", "root\\cimv2", "Win32_BIOS"},
      {u"Win32_Bus", S_OK, "", "", "Win32_Bus"},
      {u"root\\cimv2:Kes_Widget.Name=\"a:b\"", S_OK, "", "root\\cimv2", "Kes_Widget"},
      {u"", WBEM_E_INVALID_OBJECT_PATH, "", "", ""},
      {u"root\\cimv2:", WBEM_E_INVALID_OBJECT_PATH, "", "", ""},
      {u":Win32_Bus", WBEM_E_INVALID_OBJECT_PATH, "", "", ""},
      {u"\\\\\\root:Win32_Bus", WBEM_E_INVALID_OBJECT_PATH, "", "", ""},
      {u"root\\cimv2:Win32_Service.Name=", WBEM_E_INVALID_OBJECT_PATH, "", "", ""},
      {u"root\\cimv2:Win32_Service.Name=\"open", WBEM_E_INVALID_OBJECT_PATH, "", "", ""},
      {u"root\\cimv2:9Class", WBEM_E_INVALID_OBJECT_PATH, "", "", ""},
      {u"root\\cimv2:Win32 Service", WBEM_E_INVALID_OBJECT_PATH, "", "", ""},
      {u"\\\\WS01\\root\\ci'mv2:Win32_Bus", WBEM_E_INVALID_OBJECT_PATH, "", "", ""},
      {u"\\\\WS 01\\root\\cimv2:Win32_Bus", WBEM_E_INVALID_OBJECT_PATH, "", "", ""},
      {u"\\\\W'S\\root\\cimv2:Win32_Bus", WBEM_E_INVALID_OBJECT_PATH, "", "", ""},
      {u"root\\\\cimv2:Win32_Bus", WBEM_E_INVALID_OBJECT_PATH, "", "", ""},
      {u"root\\cimv2\\:Win32_Bus", WBEM_E_INVALID_OBJECT_PATH, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(Q(c.path)));
    QString server = QStringLiteral("stale"), nameSpace = QStringLiteral("stale"), className = QStringLiteral("stale");
    EXPECT_EQ(CWMI_Base::ParsePath(Q(c.path), nameSpace, className, &server), c.hr);
    EXPECT_EQ(Utf8(server), c.server);
    EXPECT_EQ(Utf8(nameSpace), c.nameSpace);
    EXPECT_EQ(Utf8(className), c.className);
  }
}

TEST(WmiPathTest, SetPathStrFocusPutsTheComputerIntoThePath) {
  struct Case {
    const char16_t* path;
    const char16_t* computer;
    HRESULT hr;
    const char16_t* result;
  };
  const Case cases[] = {
      {u"root\\cimv2:Win32_Service", u"WS01", S_OK, u"\\\\WS01\\root\\cimv2:Win32_Service"},
      {u"\\\\PC01\\root\\cimv2:Win32_Service", u".", S_OK, u"\\\\.\\root\\cimv2:Win32_Service"},
      {u"Win32_Bus", u"SRV01", S_OK, u"\\\\SRV01\\root\\cimv2:Win32_Bus"},
      {u"root/Intel_ME:ME_System", u"PC01", S_OK, u"\\\\PC01\\root\\Intel_ME:ME_System"},
      {u"root\\cimv2:Kes_Widget.Name='O\\'Neil'", u"WS01", S_OK, u"\\\\WS01\\root\\cimv2:Kes_Widget.Name=\"O'Neil\""},
      {u"root\\cimv2:Win32_BIOS=@", u"WS01", S_OK, u"\\\\WS01\\root\\cimv2:Win32_BIOS=@"},
      {u"root\\cimv2:Win32_Service", u"", E_INVALIDARG, nullptr},
      {u"root\\cimv2:Win32_Service", u"A\\B", E_INVALIDARG, nullptr},
      {u"root\\cimv2:Win32_Service", u"WS01:1", E_INVALIDARG, nullptr},
      {u"root\\cimv2:Win32_Service", u" WS01", E_INVALIDARG, nullptr},
      {u"root\\cimv2:Win32_Service", u"W'S", E_INVALIDARG, nullptr},
      {u"\\\\WS01\\root\\ci'mv2:Win32_Bus", u"PC01", WBEM_E_INVALID_OBJECT_PATH, nullptr},
      {u"root\\cimv2:", u"WS01", WBEM_E_INVALID_OBJECT_PATH, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(Q(c.path)) + " @ " + Utf8(Q(c.computer)));
    QString path = Q(c.path);
    EXPECT_EQ(CWMI_Base::SetPathStrFocus(path, Q(c.computer)), c.hr);
    EXPECT_EQ(Utf8(path), Utf8(Q(c.result ? c.result : c.path)));
  }
}

TEST(WmiPathTest, ParseQueryStringGivesTheClassAndTheSelectedNamesInLowerCase) {
  struct Case {
    const char16_t* query;
    HRESULT hr;
    const char* className;
    const char* selected;
  };
  const Case cases[] = {
      {u"SELECT * FROM Win32_Service", S_OK, "Win32_Service", "*"},
      {u"select Name, StartMode from Win32_Service where State = 'Running'", S_OK, "Win32_Service", "name,startmode"},
      {u"SELECT DeviceID FROM Win32_PnPEntity WHERE NOT (ConfigManagerErrorCode = 0)", S_OK, "Win32_PnPEntity",
       "deviceid"},
      {u"", WBEM_E_INVALID_QUERY, "", ""},
      {u"SELECT FROM Win32_Service", WBEM_E_INVALID_QUERY, "", ""},
      {u"DELETE FROM Win32_Service", WBEM_E_INVALID_QUERY, "", ""},
      {u"SELECT * FROM Win32_Service WHERE", WBEM_E_INVALID_QUERY, "", ""},
      {u"SELECT * FROM A, B", WBEM_E_INVALID_QUERY, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(Q(c.query)));
    QString className = QStringLiteral("stale");
    QStringList selected{QStringLiteral("stale")};
    EXPECT_EQ(CWMI_Base::ParseQueryString(Q(c.query), className, selected), c.hr);
    EXPECT_EQ(Utf8(className), c.className);
    EXPECT_EQ(Utf8(selected.join(QLatin1Char(','))), c.selected);
  }
}

TEST(WmiPathTest, FriendlyNamesSplitTheWordsOfAName) {
  const std::pair<const char*, const char*> classes[] = {
      {"Win32_NetworkAdapterConfiguration", "Network Adapter Configuration"},
      {"Win32_BIOS", "BIOS"},
      {"Win32_PnPEntity", "Pn P Entity"},
      {"SoftwareLicensingProduct", "Software Licensing Product"},
      {"MSFT_Disk_Partition", "Disk Partition"},
      {"Win32_", "Win32_"},
      {"__Namespace", "__Namespace"},
  };
  for (const auto& [name, friendly] : classes)
    EXPECT_EQ(Utf8(CWMI_Base::GetClassFriendlyName(QString::fromUtf8(name))), friendly) << name;
}

TEST(WmiPathTest, ErrorTextsComeFromTheTableElseFromTheSystem) {
  EXPECT_EQ(Utf8(CWMI_Base::GetErrorString(WBEM_E_INVALID_CLASS)), "Invalid class");
  EXPECT_EQ(Utf8(CWMI_Base::GetErrorString(WBEM_E_INVALID_OBJECT_PATH)), "Invalid object path");
  EXPECT_EQ(Utf8(CWMI_Base::GetErrorString(static_cast<HRESULT>(0x80041056u))), "Method disabled");
  EXPECT_EQ(CWMI_Base::GetErrorString(E_ACCESSDENIED), Uxwin32::GetErrorString(E_ACCESSDENIED));
  EXPECT_FALSE(CWMI_Base::GetErrorString(static_cast<HRESULT>(0x800410FFu)).isEmpty());
}

// --- binding, listing and queries -------------------------------------------------------------------

TEST_F(WmiTest, AListingGivesTheInstancesAndThenTheClass) {
  CWMI_Class cls;
  cls.m_AutoRefresh = 1;
  Bound(cls, kWidgets);
  EXPECT_EQ(cls.getGenus(), WBEM_GENUS_CLASS);
  EXPECT_EQ(Utf8(cls.getName()), "Kes_Widget");
  EXPECT_EQ(Utf8(cls.getDescription()), "A widget of the test network.");
  EXPECT_EQ(Utf8(cls.getPath()), "\\\\WS01\\root\\cimv2:Kes_Widget");
  EXPECT_EQ(Utf8(cls.getComputer()), "WS01");

  CWMI_ClassList items;
  ULONG count = 99;
  ASSERT_EQ(cls.GetInstances(&count, 0xFFFFFFFF, items), WBEM_S_NO_ERROR);
  EXPECT_EQ(count, 2u);
  auto itself = std::make_unique<CWMI_Class>();
  ASSERT_EQ(itself->Bind(cls.getPath(), 0), WBEM_S_NO_ERROR);
  items.push_back(std::move(itself));

  const struct {
    LONG genus;
    const char* friendly;
    const char* path;
  } expected[] = {
      {WBEM_GENUS_INSTANCE, "Alpha", "\\\\WS01\\root\\cimv2:Kes_Widget.Name=\"Alpha\""},
      {WBEM_GENUS_INSTANCE, "Beta", "\\\\WS01\\root\\cimv2:Kes_Widget.Name=\"Beta\""},
      {WBEM_GENUS_CLASS, "Widget", "\\\\WS01\\root\\cimv2:Kes_Widget"},
  };
  ASSERT_EQ(items.size(), std::size(expected));
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i]->getGenus(), expected[i].genus);
    EXPECT_EQ(Utf8(items[i]->getFriendlyName()), expected[i].friendly);
    EXPECT_EQ(Utf8(items[i]->getPath()), expected[i].path);
  }
  EXPECT_EQ(items[0]->m_AutoRefresh, 1);
  EXPECT_EQ(Utf8(Text(*items[0], "Level")), "10");
  EXPECT_EQ(Utf8(Text(*items[1], "Level")), "20");
  EXPECT_EQ(Utf8(Text(*items[0], "__GENUS")), "2");
  EXPECT_EQ(Utf8(Text(*items[2], "__GENUS")), "1");
  EXPECT_TRUE(Text(*items[2], "Level").isEmpty());

  // A copy is a working object of its own.
  CWMI_Class copy = *items[1];
  items.clear();
  EXPECT_EQ(Utf8(Text(copy, "Name")), "Beta");

  ASSERT_EQ(cls.GetInstances(nullptr, 1, items), WBEM_S_NO_ERROR);
  EXPECT_EQ(items.size(), 1u);
}

TEST_F(WmiTest, TheQueryFormRunsThroughTheNamespace) {
  CWMI_Namespace ns;
  ASSERT_EQ(ns.Bind(QStringLiteral("\\\\ws01\\root\\cimv2")), WBEM_S_NO_ERROR);
  EXPECT_EQ(Utf8(ns.getComputer()), "WS01");
  EXPECT_EQ(Utf8(ns.getNamespace()), "root\\cimv2");

  CWMI_ClassList items;
  ULONG count = 0;
  ASSERT_EQ(ns.ExecuteQuery(QStringLiteral("SELECT Name, Level FROM Kes_Widget WHERE Level > 15"), &count, 0xFFFFFFFF,
                            items),
            WBEM_S_NO_ERROR);
  ASSERT_EQ(count, 1u);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->getGenus(), WBEM_GENUS_INSTANCE);
  EXPECT_EQ(Utf8(items[0]->getFriendlyName()), "Beta");
  EXPECT_EQ(Utf8(Text(*items[0], "Level")), "20");

  ASSERT_EQ(ns.ExecuteQuery(QStringLiteral("select * from kes_widget where Name like 'a%'"), nullptr, 10, items),
            WBEM_S_NO_ERROR);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(Utf8(Text(*items[0], "Serial")), "S-1");
  // Properties the query did not select are read as empty.
  ASSERT_EQ(ns.ExecuteQuery(QStringLiteral("SELECT Level FROM Kes_Widget"), nullptr, 10, items), WBEM_S_NO_ERROR);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(Text(*items[0], "Serial").isEmpty());

  const struct {
    const char* query;
    HRESULT hr;
  } errors[] = {
      {"SELECT * FROM", WBEM_E_INVALID_QUERY},
      {"SELECT * FROM Kes_Widget WHERE Nothing = 1", WBEM_E_INVALID_QUERY},
      {"SELECT * FROM Kes_Nothing", WBEM_E_INVALID_CLASS},
      {"", WBEM_E_INVALID_QUERY},
  };
  for (const auto& e : errors) {
    count = 7;
    EXPECT_EQ(ns.ExecuteQuery(QString::fromUtf8(e.query), &count, 10, items), e.hr) << e.query;
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(count, 0u);
  }
}

TEST_F(WmiTest, PropertiesCarryTheirTypeFlavorAndFlags) {
  CWMI_Class alpha;
  Bound(alpha, kAlpha);
  CWMI_PropertyList all;
  ASSERT_EQ(alpha.getProperties(all, 0, 1, 0), WBEM_S_NO_ERROR);
  ASSERT_EQ(all.size(), 13u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(all[i].getFlavor(), WBEM_FLAVOR_ORIGIN_SYSTEM) << Utf8(all[i].getName());
    EXPECT_TRUE(all[i].getName().startsWith(QLatin1String("__")));
  }
  const struct {
    const char* name;
    std::uint16_t type;
    bool array, read, write, excluded, key;
    const char* caption;
    const char* units;
    const char* value;
  } rows[] = {
      {"Name", CIM_STRING, false, true, false, false, true, "Widget name", "", "Alpha"},
      {"Level", CIM_UINT32, false, true, true, false, false, "Fill level", "percent", "10"},
      {"Tags", CIM_STRING | CIM_FLAG_ARRAY, true, true, true, false, false, "Tags", "", ""},
      {"Serial", CIM_STRING, false, true, false, false, false, "Serial", "", "S-1"},
      {"Secret", CIM_STRING, false, false, false, true, false, "Secret", "", ""},
      {"Weight", CIM_REAL64, false, true, true, false, false, "Weight", "", ""},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const CWMI_Property& p = all[7 + i];
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(Utf8(p.getName()), rows[i].name);
    EXPECT_EQ(p.getFlavor(), 0);
    EXPECT_EQ(p.getType(), rows[i].type);
    EXPECT_EQ(p.IsArray(), rows[i].array);
    EXPECT_EQ(p.CanRead(), rows[i].read);
    EXPECT_EQ(p.CanWrite(), rows[i].write);
    EXPECT_EQ(p.IsExcluded(), rows[i].excluded);
    EXPECT_EQ(p.IsKey(), rows[i].key);
    EXPECT_EQ(Utf8(p.getCaption()), rows[i].caption);
    EXPECT_EQ(Utf8(p.getUnits()), rows[i].units);
    QString text;
    p.GetValueAsString(text);
    EXPECT_EQ(Utf8(text), rows[i].value);
  }
  EXPECT_EQ(Utf8(all[8].getDescription()), "How full the widget is.");

  // An array's value as COM hands it over, and its text refused.
  CComVariant tags;
  ASSERT_EQ(all[9].GetValue(&tags), S_OK);
  EXPECT_EQ(tags.vt, VT_ARRAY | VT_BSTR);
  QString text;
  EXPECT_EQ(all[9].GetValueAsString(text), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(all[11].GetValueAsString(text), WBEM_S_FALSE);
  CComVariant none;
  ASSERT_EQ(all[12].GetValue(&none), S_OK);
  EXPECT_EQ(none.vt, VT_NULL);

  CWMI_PropertyList own;
  ASSERT_EQ(alpha.getProperties(own, 1, 0, 0), WBEM_S_NO_ERROR);
  ASSERT_EQ(own.size(), 6u);
  EXPECT_FALSE(own[0].HasValue());
  ASSERT_EQ(alpha.getProperties(own, 0, 1, 1), WBEM_S_NO_ERROR);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(Utf8(own[0].getName()), "Name");

  CWMI_Property p;
  ASSERT_EQ(alpha.getProperty(QStringLiteral("__path"), p), WBEM_S_NO_ERROR);
  EXPECT_EQ(p.getFlavor(), WBEM_FLAVOR_ORIGIN_SYSTEM);
  EXPECT_EQ(alpha.getProperty(QStringLiteral("Colour"), p), WBEM_E_NOT_FOUND);
  EXPECT_TRUE(p.getName().isEmpty());
}

// --- writes --------------------------------------------------------------------------------------------

TEST_F(WmiTest, AnUpdateIsStagedThenWrittenAndReadBack) {
  CWMI_Class alpha;
  Bound(alpha, kAlpha);
  CWMI_Property level, tags;
  ASSERT_EQ(alpha.getProperty(QStringLiteral("level"), level), WBEM_S_NO_ERROR);
  ASSERT_EQ(alpha.getProperty(QStringLiteral("Tags"), tags), WBEM_S_NO_ERROR);
  CComVariant seventySeven = Number(77);
  ASSERT_EQ(level.SetValue(&seventySeven), WBEM_S_NO_ERROR);
  CComVariant word(u"square");
  EXPECT_EQ(tags.SetValue(&word), WBEM_E_TYPE_MISMATCH);
  CComVariant words;
  const QStringList shapes{QStringLiteral("square"), QStringLiteral("blue")};
  ASSERT_EQ(CVariantHelper::CreateVariantArray(&words, shapes, VT_BSTR), S_OK);
  ASSERT_EQ(tags.SetValue(&words), WBEM_S_NO_ERROR);
  const std::int64_t before = JournalSeq(u"WS01");

  ASSERT_EQ(alpha.updateProperties({level}, nullptr, 1), WBEM_S_NO_ERROR);
  ASSERT_EQ(alpha.updateProperties({tags}, nullptr, 1), WBEM_S_NO_ERROR);
  EXPECT_EQ(Utf8(Text(alpha, "Level")), "77");
  EXPECT_EQ(JournalSeq(u"WS01"), before);
  {
    CWMI_Class other;
    Bound(other, kAlpha);
    EXPECT_EQ(Utf8(Text(other, "Level")), "10");
  }

  CWMI_PropertyList written;
  ASSERT_EQ(alpha.updateProperties({}, &written, 0), WBEM_S_NO_ERROR);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(JournalSeq(u"WS01"), before + 1);

  CWMI_Class again;
  Bound(again, kAlpha);
  EXPECT_EQ(Utf8(Text(again, "Level")), "77");
  CWMI_Property readTags;
  ASSERT_EQ(again.getProperty(QStringLiteral("Tags"), readTags), WBEM_S_NO_ERROR);
  EXPECT_EQ(Utf8(QString::fromStdU16String(readTags.cimValue().text())), "{square, blue}");
  EXPECT_EQ(Utf8(Text(again, "Serial")), "S-1");
  // Nothing is left staged.
  ASSERT_EQ(alpha.updateProperties({}, &written, 0), WBEM_S_NO_ERROR);
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(JournalSeq(u"WS01"), before + 1);
}

TEST_F(WmiTest, AStaleObjectWritesOnlyWhatItStaged) {
  CWMI_Class first, second;
  Bound(first, kAlpha);
  Bound(second, kAlpha);
  CWMI_Property level, weight;
  ASSERT_EQ(first.getProperty(QStringLiteral("Level"), level), WBEM_S_NO_ERROR);
  CComVariant five = Number(5);
  ASSERT_EQ(level.SetValue(&five), WBEM_S_NO_ERROR);
  ASSERT_EQ(first.updateProperties({level}, nullptr, 0), WBEM_S_NO_ERROR);

  ASSERT_EQ(second.getProperty(QStringLiteral("Weight"), weight), WBEM_S_NO_ERROR);
  CComVariant kilos;
  kilos.vt = VT_R8;
  kilos.dblVal = 2.5;
  ASSERT_EQ(weight.SetValue(&kilos), WBEM_S_NO_ERROR);
  ASSERT_EQ(second.updateProperties({weight}, nullptr, 0), WBEM_S_NO_ERROR);

  CWMI_Class check;
  Bound(check, kAlpha);
  EXPECT_EQ(Utf8(Text(check, "Level")), "5");
  EXPECT_EQ(Utf8(Text(check, "Weight")), "2.5");
  EXPECT_EQ(Utf8(Text(second, "Level")), "5");
}

TEST_F(WmiTest, ARefusedUpdateStagesAndWritesNothing) {
  CWMI_Class alpha, widgets;
  Bound(alpha, kAlpha);
  Bound(widgets, kWidgets);
  CWMI_Property level, serial, ghost;
  ASSERT_EQ(alpha.getProperty(QStringLiteral("Level"), level), WBEM_S_NO_ERROR);
  ASSERT_EQ(alpha.getProperty(QStringLiteral("Serial"), serial), WBEM_S_NO_ERROR);
  ASSERT_EQ(alpha.getProperty(QStringLiteral("__CLASS"), ghost), WBEM_S_NO_ERROR);
  CComVariant text(u"not a number");
  EXPECT_EQ(level.SetValue(&text), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(Utf8(QString::fromStdU16String(level.cimValue().text())), "10");
  CComVariant ninety = Number(90);
  ASSERT_EQ(level.SetValue(&ninety), WBEM_S_NO_ERROR);
  const std::int64_t before = JournalSeq(u"WS01");

  const struct {
    const char* what;
    CWMI_Class* target;
    CWMI_PropertyList list;
    HRESULT hr;
  } cases[] = {
      {"read-only property", &alpha, {level, serial}, WBEM_E_INVALID_PARAMETER},
      {"system property", &alpha, {ghost}, WBEM_E_NOT_FOUND},
      {"on the class", &widgets, {level}, WBEM_E_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.target->updateProperties(c.list, nullptr, 0), c.hr);
  }
  EXPECT_EQ(Utf8(Text(alpha, "Level")), "10");
  ASSERT_EQ(alpha.updateProperties({}, nullptr, 0), WBEM_S_NO_ERROR);
  EXPECT_EQ(JournalSeq(u"WS01"), before);

  CWMI_Class unbound;
  EXPECT_EQ(unbound.updateProperties({level}, nullptr, 0), E_HANDLE);
}

TEST_F(WmiTest, ANonAdministratorsWritesAreRefusedAndChangeNothing) {
  KesCredentials::KESCREDENTIALS lena;
  lena.csDomain = QStringLiteral("KESTRAVA");
  lena.csUser = QStringLiteral("lholm");
  lena.csPassword = QStringLiteral("Lena#2013");
  ASSERT_EQ(KesCredentials::CKesAlternateCredentials::AddCredential({QStringLiteral("WS01"), {}, {}}, lena, 0), S_OK);

  CWMI_Class alpha, widgets;
  Bound(alpha, kAlpha);
  Bound(widgets, kWidgets);
  const std::int64_t before = JournalSeq(u"WS01");
  CWMI_Property level;
  ASSERT_EQ(alpha.getProperty(QStringLiteral("Level"), level), WBEM_S_NO_ERROR);
  CComVariant ninety = Number(90);
  ASSERT_EQ(level.SetValue(&ninety), WBEM_S_NO_ERROR);
  EXPECT_EQ(alpha.updateProperties({level}, nullptr, 0), E_ACCESSDENIED);
  EXPECT_EQ(Utf8(Text(alpha, "Level")), "10");

  CWMI_MethodList methods;
  ASSERT_EQ(widgets.getMethods(methods, 28), WBEM_S_NO_ERROR);
  CWMI_Method create = *Find(methods, "Create");
  CComVariant name(u"Gamma");
  ASSERT_EQ(create.InParameters()[0].SetValue(&name), WBEM_S_NO_ERROR);
  EXPECT_EQ(widgets.executeMethod(create), E_ACCESSDENIED);
  EXPECT_FALSE(create.GetReturnCode()->HasValue());
  EXPECT_EQ(JournalSeq(u"WS01"), before);

  KesCredentials::CKesAlternateCredentials::DelCredentialsForName(QStringLiteral("WS01"));
  CWMI_Class check;
  Bound(check, kAlpha);
  EXPECT_EQ(Utf8(Text(check, "Level")), "10");
  EXPECT_EQ(alpha.updateProperties({level}, nullptr, 0), WBEM_S_NO_ERROR);
}

// --- methods -------------------------------------------------------------------------------------------

TEST_F(WmiTest, MethodsCarryTheirParametersFlagsAndReturnTexts) {
  CWMI_Class widgets;
  Bound(widgets, kWidgets);
  CWMI_MethodList methods;
  ASSERT_EQ(widgets.getMethods(methods, 28), WBEM_S_NO_ERROR);
  const struct {
    const char* name;
    const char* display;
    bool isStatic, create, returnsValues, parameterless;
    std::size_t in;
  } rows[] = {
      {"Create", "Create", true, true, false, false, 2},
      {"Purge", "Purge", true, false, false, true, 0},
      {"StopService", "Stop Service", false, false, false, true, 0},
      {"Inspect", "Inspect", false, false, true, true, 0},
  };
  ASSERT_EQ(methods.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const CWMI_Method& m = methods[i];
    EXPECT_EQ(Utf8(m.getName()), rows[i].name);
    EXPECT_EQ(Utf8(m.getDisplayName()), rows[i].display);
    EXPECT_EQ(m.IsStatic(), rows[i].isStatic);
    EXPECT_EQ(m.IsProviderCreate(), rows[i].create);
    EXPECT_EQ(m.HasReturnValues(), rows[i].returnsValues);
    EXPECT_EQ(m.IsParameterless(), rows[i].parameterless);
    EXPECT_EQ(m.InParameters().size(), rows[i].in);
    ASSERT_NE(m.GetReturnCode(), nullptr);
    EXPECT_FALSE(m.GetReturnCode()->HasValue());
  }
  const CWMI_Method& create = methods[0];
  EXPECT_EQ(Utf8(create.getDescription()), "Makes a widget.");
  EXPECT_TRUE(create.InParameters()[0].IsRequired());
  EXPECT_TRUE(create.InParameters()[0].IsKeyRequired());
  EXPECT_FALSE(create.InParameters()[1].IsRequired());
  EXPECT_FALSE(create.InParameters()[1].IsKeyRequired());
  QString text;
  ASSERT_EQ(create.InParameters()[1].GetValueAsString(text), WBEM_S_NO_ERROR);
  EXPECT_EQ(Utf8(text), "50");
  EXPECT_EQ(Utf8(create.GetReturnCodeText(8)), "The widget exists");
  EXPECT_EQ(Utf8(create.GetReturnCodeText(1603)), "The method returned 1603.");

  // Without the selector's bits, no parameters and no texts.
  ASSERT_EQ(widgets.getMethods(methods, 0), WBEM_S_NO_ERROR);
  EXPECT_TRUE(methods[0].InParameters().empty());
  EXPECT_EQ(methods[0].GetReturnCode(), nullptr);
  EXPECT_EQ(Utf8(methods[0].GetReturnCodeText(8)), "The method returned 8.");
}

TEST_F(WmiTest, AReturnValueOfFiveGivesAccessDeniedWithTheMethodsText) {
  CWMI_Class beta;
  Bound(beta, kBeta);
  CWMI_MethodList methods;
  ASSERT_EQ(beta.getMethods(methods, 28), WBEM_S_NO_ERROR);
  CWMI_Method stop = *Find(methods, "StopService");
  const std::int64_t before = JournalSeq(u"WS01");
  ASSERT_EQ(beta.executeMethod(stop), WBEM_S_NO_ERROR);
  EXPECT_EQ(JournalSeq(u"WS01"), before + 1);
  const CWMI_Property* code = stop.GetReturnCode();
  ASSERT_NE(code, nullptr);
  ASSERT_TRUE(code->HasValue());
  const auto value = code->cimValue().toInt64();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 5);
  EXPECT_EQ(static_cast<HRESULT>(0x80070000u | static_cast<std::uint32_t>(*value)), E_ACCESSDENIED);
  EXPECT_EQ(Utf8(stop.GetReturnCodeText(*value)), "Access denied");

  CWMI_Class alpha;
  Bound(alpha, kAlpha);
  CWMI_Method inspect = *Find(methods, "Inspect");
  ASSERT_EQ(alpha.executeMethod(inspect), WBEM_S_NO_ERROR);
  ASSERT_EQ(inspect.OutParameters().size(), 2u);
  EXPECT_EQ(inspect.GetReturnCode()->cimValue().toInt64(), 0);
  EXPECT_FALSE(inspect.OutParameters()[1].HasValue());
}

TEST_F(WmiTest, StaticMethodsRunOnTheClassAndTheOthersOnInstances) {
  CWMI_Class widgets, alpha;
  Bound(widgets, kWidgets);
  Bound(alpha, kAlpha);
  CWMI_MethodList methods;
  ASSERT_EQ(widgets.getMethods(methods, 28), WBEM_S_NO_ERROR);
  const struct {
    const char* method;
    CWMI_Class* target;
    HRESULT hr;
  } cases[] = {
      {"Purge", &widgets, WBEM_S_NO_ERROR},
      {"Purge", &alpha, WBEM_E_INVALID_METHOD},
      {"StopService", &alpha, WBEM_S_NO_ERROR},
      {"StopService", &widgets, WBEM_E_INVALID_METHOD},
      {"Inspect", &widgets, WBEM_E_INVALID_METHOD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.target == &widgets ? " on the class" : " on Alpha"));
    CWMI_Method m = *Find(methods, c.method);
    const std::int64_t before = JournalSeq(u"WS01");
    EXPECT_EQ(c.target->executeMethod(m), c.hr);
    EXPECT_EQ(m.GetReturnCode()->HasValue(), c.hr == WBEM_S_NO_ERROR);
    EXPECT_EQ(JournalSeq(u"WS01"), before + (c.hr == WBEM_S_NO_ERROR ? 1 : 0));
  }

  // Inputs go with the call: a value the parameter's type refuses fails before anything runs.
  CWMI_Method create = *Find(methods, "Create");
  CComVariant name(u"Gamma");
  ASSERT_EQ(create.InParameters()[0].SetValue(&name), WBEM_S_NO_ERROR);
  EXPECT_EQ(widgets.executeMethod(create), WBEM_S_NO_ERROR);
  EXPECT_EQ(create.GetReturnCode()->cimValue().toInt64(), 0);

  CWMI_Method unknown;
  EXPECT_EQ(widgets.executeMethod(unknown), WBEM_E_INVALID_METHOD);
  CWMI_Class unbound;
  EXPECT_EQ(unbound.executeMethod(create), E_HANDLE);
}

// --- errors and the target -------------------------------------------------------------------------

TEST_F(WmiTest, BindFailuresNameWhatIsWrong) {
  const struct {
    const char16_t* path;
    HRESULT hr;
  } cases[] = {
      {u"\\\\WS01\\root\\nothing:Kes_Widget", WBEM_E_INVALID_NAMESPACE},
      {u"\\\\WS01\\root\\cimv2:Kes_Nothing", WBEM_E_INVALID_CLASS},
      {u"\\\\WS01\\root\\cimv2:Kes_Widget.Name=\"Omega\"", WBEM_E_NOT_FOUND},
      {u"\\\\WS01\\root\\cimv2:Kes_Widget.Serial=\"S-1\"", WBEM_E_INVALID_OBJECT_PATH},
      {u"\\\\WS01\\root\\cimv2:Kes_Widget.Name=", WBEM_E_INVALID_OBJECT_PATH},
      {u"\\\\WS01\\root\\cimv2:", WBEM_E_INVALID_OBJECT_PATH},
      {u"", WBEM_E_INVALID_OBJECT_PATH},
      {u"\\\\NOBODY\\root\\cimv2:Kes_Widget", static_cast<HRESULT>(0x80070035u)},
      {u"\\\\WS02\\root\\cimv2:Win32_BIOS", static_cast<HRESULT>(0x80070035u)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(Q(c.path)));
    CWMI_Class object;
    EXPECT_EQ(object.Bind(Q(c.path), 0), c.hr);
    EXPECT_FALSE(object.IsBound());
    EXPECT_EQ(object.getGenus(), 0);
    CWMI_PropertyList properties;
    EXPECT_EQ(object.getProperties(properties, 0, 1, 0), E_HANDLE);
  }
  const struct {
    const char16_t* path;
    HRESULT hr;
  } namespaces[] = {
      {u"\\\\WS01\\root\\nothing", WBEM_E_INVALID_NAMESPACE},
      {u"\\\\WS01\\", WBEM_E_INVALID_NAMESPACE},
      {u"", WBEM_E_INVALID_NAMESPACE},
      {u"\\\\WS02\\root\\cimv2", static_cast<HRESULT>(0x80070035u)},
  };
  for (const auto& c : namespaces) {
    CWMI_Namespace ns;
    EXPECT_EQ(ns.Bind(Q(c.path)), c.hr) << Utf8(Q(c.path));
    CWMI_ClassList items;
    EXPECT_EQ(ns.ExecuteQuery(QStringLiteral("SELECT * FROM Win32_BIOS"), nullptr, 1, items), E_HANDLE);
  }
  // This computer, with and without a name.
  CWMI_Class local;
  EXPECT_EQ(local.Bind(QStringLiteral("Win32_OperatingSystem"), 0), WBEM_S_NO_ERROR);
  EXPECT_EQ(Utf8(local.getComputer()), "TESTHOST");
  EXPECT_EQ(local.Bind(QStringLiteral("\\\\.\\root\\cimv2:Win32_OperatingSystem"), 0), WBEM_S_NO_ERROR);
  EXPECT_EQ(CWMI_Namespace::testOpenRootnamespace(), WBEM_S_NO_ERROR);
}

TEST_F(WmiTest, ATargetThatGoesOffAnswers80070035UntilItIsBack) {
  CWMI_Class widgets, alpha;
  Bound(widgets, kWidgets);
  Bound(alpha, kAlpha);
  CWMI_Namespace ns;
  ASSERT_EQ(ns.Bind(QStringLiteral("\\\\WS01\\root\\cimv2")), WBEM_S_NO_ERROR);
  CWMI_MethodList methods;
  ASSERT_EQ(widgets.getMethods(methods, 28), WBEM_S_NO_ERROR);
  CWMI_Property level;
  ASSERT_EQ(alpha.getProperty(QStringLiteral("Level"), level), WBEM_S_NO_ERROR);

  kes::power::Power ws01;
  ASSERT_EQ(kes::power::Power::open(u"WS01", ws01), ERROR_SUCCESS);
  ASSERT_EQ(ws01.powerOff(u"test"), ERROR_SUCCESS);
  const std::int64_t before = JournalSeq(u"WS01");
  constexpr HRESULT kOff = static_cast<HRESULT>(0x80070035u);
  CWMI_ClassList items;
  EXPECT_EQ(widgets.GetInstances(nullptr, 10, items), kOff);
  EXPECT_EQ(ns.ExecuteQuery(QStringLiteral("SELECT * FROM Kes_Widget"), nullptr, 10, items), kOff);
  CWMI_Method purge = *Find(methods, "Purge");
  EXPECT_EQ(widgets.executeMethod(purge), kOff);
  EXPECT_EQ(alpha.updateProperties({level}, nullptr, 0), kOff);
  EXPECT_EQ(JournalSeq(u"WS01"), before);

  ASSERT_EQ(ws01.powerOn(u"test"), ERROR_SUCCESS);
  EXPECT_EQ(widgets.GetInstances(nullptr, 10, items), WBEM_S_NO_ERROR);
  EXPECT_EQ(items.size(), 2u);
}

// --- chosen objects -------------------------------------------------------------------------------------

TEST_F(WmiTest, TheChosenObjectListsAreReadByName) {
  QStringList list{QStringLiteral("stale")};
  ASSERT_EQ(CWMI_Base::LoadListOfRootobjects(list), S_OK);
  EXPECT_TRUE(list.isEmpty());

  const QStringList shared{QStringLiteral("root\\cimv2:Win32_Service"),
                           QStringLiteral("[QUERY_Running?root\\cimv2?SELECT * FROM Win32_Service]")};
  const QStringList sao{QStringLiteral("root\\cimv2:Win32_BIOS")};
  ASSERT_EQ(CWMI_Base::SaveListOfRootobjects(shared), S_OK);
  ASSERT_EQ(CWMI_Base::SaveListOfRootobjects(sao, QStringLiteral("sao")), S_OK);
  ASSERT_EQ(CWMI_Base::LoadListOfRootobjects(list), S_OK);
  EXPECT_EQ(list, shared);
  ASSERT_EQ(CWMI_Base::LoadListOfRootobjects(list, QStringLiteral("sao")), S_OK);
  EXPECT_EQ(list, sao);

  // The list the element customisations keep: a text list in "wmiPrefObjs_sao", value "RootObjects".
  const kes::registry::Key app = CKesBaseApp::GetAppRegKey();
  ASSERT_TRUE(app);
  kes::registry::Key key;
  ASSERT_EQ(app.openKey(u"wmiPrefObjs_sao", KEY_READ | KEY_SET_VALUE, key), ERROR_SUCCESS);
  QStringList raw;
  ASSERT_EQ(Uxwin32::KesRegQueryValue(key, QStringLiteral("RootObjects"), raw), ERROR_SUCCESS);
  EXPECT_EQ(raw, sao);
  ASSERT_EQ(Uxwin32::KesRegSetValue(key, QStringLiteral("RootObjects"),
                                    QStringList{QStringLiteral("  "), QStringLiteral("Win32_Bus")}),
            ERROR_SUCCESS);
  ASSERT_EQ(CWMI_Base::LoadListOfRootobjects(list, QStringLiteral("sao")), S_OK);
  EXPECT_EQ(list, QStringList{QStringLiteral("Win32_Bus")});
}

}  // namespace
