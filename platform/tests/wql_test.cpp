#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/text/utf.h"
#include "platform/wmi/json.h"
#include "platform/wmi/path.h"
#include "platform/wmi/schema.h"
#include "platform/wmi/value.h"
#include "platform/wmi/wql.h"

using namespace kes::wmi;
using kes::text::toUtf8;

namespace {

TEST(WqlTest, MalformedQueriesAreInvalid) {
  const std::u16string_view cases[] = {
      u"",
      u"SELECT",
      u"SELECT * FROM",
      u"SELECT * Win32_BIOS",
      u"SELECT *, Name FROM Win32_BIOS",
      u"SELECT Name, FROM Win32_BIOS",
      u"SELECT * FROM Win32_BIOS WHERE",
      u"SELECT * FROM Win32_BIOS WHERE Name",
      u"SELECT * FROM Win32_BIOS WHERE Name =",
      u"SELECT * FROM Win32_BIOS WHERE (Name = 'a'",
      u"SELECT * FROM Win32_BIOS WHERE Name = 'a')",
      u"SELECT * FROM Win32_BIOS WHERE Name = 'a' Name",
      u"SELECT * FROM Win32_BIOS WHERE Name == 'a'",
      u"SELECT * FROM Win32_BIOS WHERE Name = NULL",
      u"SELECT * FROM Win32_BIOS WHERE Name IS 'a'",
      u"SELECT * FROM Win32_BIOS WHERE Name IS NOT",
      u"SELECT * FROM Win32_BIOS WHERE Name LIKE 5",
      u"SELECT * FROM Win32_BIOS WHERE 'a' LIKE Name",
      u"SELECT * FROM Win32_BIOS WHERE 'a' = 'a'",
      u"SELECT * FROM Win32_BIOS WHERE Name = 'unterminated",
      u"SELECT * FROM Win32_BIOS WHERE Name = 'a\\'",
      u"SELECT * FROM Win32_BIOS WHERE Name = 'C:\\Windows'",
      u"SELECT * FROM Win32_BIOS WHERE Name = 12abc",
      u"SELECT * FROM Win32_BIOS WHERE Name = 1.",
      u"SELECT * FROM Win32_BIOS WHERE Name = 99999999999999999999",
      u"SELECT * FROM Win32_BIOS WHERE Name AND Version",
      u"SELECT * FROM Win32_BIOS WHERE NOT",
      u"SELECT * FROM Win32_BIOS GROUP BY Name",
      u"SELECT * FROM Win32_BIOS; DROP TABLE wmi_value",
      u"SELECT * FROM WHERE",
      u"SELECT FROM FROM Win32_BIOS",
      u"ASSOCIATORS OF {Win32_BIOS}",
      u"SELECT * FROM __InstanceCreationEvent WITHIN 5",
      // A connection name with a quote pasted into the literal.
      u"select Index from Win32_NetworkAdapter where NetConnectionID='Bob's LAN'",
  };
  for (const auto text : cases) {
    WqlQuery q;
    EXPECT_EQ(parseWql(text, q), WBEM_E_INVALID_QUERY) << toUtf8(text);
    EXPECT_TRUE(q.className.empty());
  }
}

TEST(WqlTest, ParsesListsLiteralsAndPrecedence) {
  WqlQuery q;
  ASSERT_EQ(parseWql(u"select Name, __RELPATH from win32_bios where not a = 1 or b = \"x\\\"y\" and c is not null", q),
            WBEM_S_NO_ERROR);
  EXPECT_EQ(q.className, u"win32_bios");
  EXPECT_EQ(q.properties, (std::vector<std::u16string>{u"Name", u"__RELPATH"}));
  ASSERT_TRUE(q.where);
  // OR binds loosest, NOT tightest.
  EXPECT_EQ(q.where->kind, WqlCondition::Kind::Or);
  EXPECT_EQ(q.where->left->kind, WqlCondition::Kind::Not);
  EXPECT_EQ(q.where->right->kind, WqlCondition::Kind::And);
  EXPECT_EQ(q.where->right->left->literal.text(), u"x\"y");
  EXPECT_TRUE(q.where->right->right->negate);

  ASSERT_EQ(parseWql(u"SELECT * FROM A WHERE 3 < B", q), WBEM_S_NO_ERROR);
  EXPECT_TRUE(q.properties.empty());
  EXPECT_EQ(q.where->op, WqlCondition::Op::Greater);
  EXPECT_EQ(q.where->property, u"B");
  ASSERT_EQ(parseWql(u"SELECT * FROM A WHERE B = -2.5e1 AND C <> TRUE AND D != 'it\\'s' AND E LIKE \"%\\\\%\"", q),
            WBEM_S_NO_ERROR);
}

TEST(WqlTest, LikeMatchesPercentAndUnderscoreWithoutCase) {
  struct Case {
    std::u16string_view value, pattern;
    bool match;
  };
  const Case cases[] = {
      {u"Intel(R) 82579LM", u"%intel%", true}, {u"Intel", u"intel", true},     {u"Intel", u"intel_", false},
      {u"HID Keyboard", u"HID_Keyboard", true}, {u"", u"%", true},             {u"", u"_", false},
      {u"abc", u"a%c", true},                   {u"abc", u"a%b", false},       {u"aXbXc", u"%x%x%", true},
      {u"100%", u"100%", true},                 {u"mississippi", u"%s_s%i", true},
  };
  for (const Case& c : cases) EXPECT_EQ(likeMatch(c.value, c.pattern), c.match) << toUtf8(c.value) << " " << toUtf8(c.pattern);
}

TEST(WqlTest, BindingChecksNamesAndLiteralTypes) {
  const ClassDef* cls = Schema::base()->find(u"root\\cimv2", u"Win32_SystemEnclosure");
  ASSERT_NE(cls, nullptr);
  struct Case {
    std::u16string_view text;
    HRESULT result;
  };
  const Case cases[] = {
      {u"SELECT Tag FROM Win32_SystemEnclosure", WBEM_S_NO_ERROR},
      {u"SELECT tag, __CLASS FROM Win32_SystemEnclosure WHERE __GENUS = 2", WBEM_S_NO_ERROR},
      {u"SELECT Nothing FROM Win32_SystemEnclosure", WBEM_E_INVALID_QUERY},
      {u"SELECT * FROM Win32_SystemEnclosure WHERE Nothing = 1", WBEM_E_INVALID_QUERY},
      {u"SELECT * FROM Win32_SystemEnclosure WHERE ChassisTypes = 3", WBEM_E_INVALID_QUERY},
      {u"SELECT * FROM Win32_SystemEnclosure WHERE ChassisTypes IS NULL", WBEM_S_NO_ERROR},
      {u"SELECT * FROM Win32_SystemEnclosure WHERE Tag = 5", WBEM_S_NO_ERROR},
      {u"SELECT * FROM Win32_SystemEnclosure WHERE Tag LIKE 'a%'", WBEM_S_NO_ERROR},
  };
  for (const Case& c : cases) {
    WqlQuery q;
    ASSERT_EQ(parseWql(c.text, q), WBEM_S_NO_ERROR) << toUtf8(c.text);
    BoundQuery b;
    EXPECT_EQ(BoundQuery::bind(q, *cls, b), c.result) << toUtf8(c.text);
  }
}

// A class of its own for the cache's checks: a key, two plain properties and an array.
std::shared_ptr<const ClassDef> sampleClass() {
  auto cls = std::make_shared<ClassDef>();
  cls->nameSpace = u"root\\cimv2";
  cls->name = u"Kes_Sample";
  const std::pair<std::u16string_view, CimType> properties[] = {
      {u"Name", CIM_STRING}, {u"Level", CIM_UINT32}, {u"Note", CIM_STRING}, {u"Tags", CIM_STRING}};
  for (const auto& [name, type] : properties) {
    PropertyDef p;
    p.name = name;
    p.type = type;
    p.key = name == u"Name";
    p.array = name == u"Tags";
    cls->properties.push_back(p);
  }
  cls->indexProperties();
  return cls;
}

// A query keeps the selected properties and the keys, and reads those and what its WHERE names.
TEST(QueryCacheTest, APreparedQueryKeepsAndReadsWhatItNames) {
  const auto cls = sampleClass();
  struct Case {
    std::u16string_view text;
    std::vector<bool> kept, wanted;  // Name, Level, Note, Tags
  };
  const Case cases[] = {
      {u"SELECT * FROM Kes_Sample", {true, true, true, true}, {true, true, true, true}},
      {u"SELECT note FROM Kes_Sample", {true, false, true, false}, {true, false, true, false}},
      {u"SELECT Note FROM Kes_Sample WHERE LEVEL > 1", {true, false, true, false}, {true, true, true, false}},
      {u"SELECT Level FROM Kes_Sample WHERE NOT (Tags IS NULL) OR __CLASS = 'x'", {true, true, false, false},
       {true, true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toUtf8(c.text));
    QueryCache cache(4);
    std::shared_ptr<const PreparedQuery> prepared;
    ASSERT_EQ(cache.prepare(c.text, [&](std::u16string_view) { return cls; }, prepared), WBEM_S_NO_ERROR);
    EXPECT_EQ(prepared->cls, cls);
    EXPECT_EQ(prepared->kept, c.kept);
    EXPECT_EQ(prepared->wanted, c.wanted);
  }
}

// The cache holds at most its capacity, dropping the query least recently used; what it gives again is
// what it prepared, and a failure is answered as without it and never kept.
TEST(QueryCacheTest, HoldsItsCapacityAndKeepsNoFailure) {
  const auto cls = sampleClass();
  const QueryCache::ClassOf classOf = [&](std::u16string_view name) {
    return kes::text::equalsNoCase(name, u"Kes_Sample") ? cls : nullptr;
  };
  QueryCache cache(3);
  const auto text = [](int n) { return u"SELECT * FROM Kes_Sample WHERE Level = " + kes::text::toUtf16(std::to_string(n)); };
  std::vector<std::shared_ptr<const PreparedQuery>> first(5);
  for (int n = 0; n < 5; ++n) {
    ASSERT_EQ(cache.prepare(text(n), classOf, first[n]), WBEM_S_NO_ERROR);
    std::shared_ptr<const PreparedQuery> again;
    ASSERT_EQ(cache.prepare(text(0), classOf, again), WBEM_S_NO_ERROR);  // the first stays the most used
    EXPECT_LE(cache.size(), 3u);
  }
  EXPECT_EQ(cache.size(), 3u);
  std::shared_ptr<const PreparedQuery> p;
  ASSERT_EQ(cache.prepare(text(4), classOf, p), WBEM_S_NO_ERROR);
  EXPECT_EQ(p, first[4]) << "kept";
  ASSERT_EQ(cache.prepare(text(0), classOf, p), WBEM_S_NO_ERROR);
  EXPECT_EQ(p, first[0]) << "kept while used";
  ASSERT_EQ(cache.prepare(text(1), classOf, p), WBEM_S_NO_ERROR);
  EXPECT_NE(p, first[1]) << "dropped as the least recently used, prepared anew";
  EXPECT_EQ(p->kept, first[1]->kept);

  struct Failure {
    std::u16string_view text;
    HRESULT result;
  };
  const Failure failures[] = {
      {u"SELECT * FROM", WBEM_E_INVALID_QUERY},
      {u"SELECT * FROM Kes_Nothing", WBEM_E_INVALID_CLASS},
      {u"SELECT Colour FROM Kes_Sample", WBEM_E_INVALID_QUERY},
      {u"SELECT * FROM Kes_Sample WHERE Level = 'high'", WBEM_E_INVALID_QUERY},
  };
  for (const Failure& f : failures) {
    QueryCache empty(3);
    for (int twice = 0; twice < 2; ++twice) {
      EXPECT_EQ(empty.prepare(f.text, classOf, p), f.result) << toUtf8(f.text);
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(empty.size(), 0u);
    }
  }
}

// A class defined anew (a schema read again) gets the query bound to the new definition, never the old.
TEST(QueryCacheTest, AQueryIsBoundAnewToAClassDefinedAnew) {
  QueryCache cache(3);
  auto cls = sampleClass();
  std::shared_ptr<const PreparedQuery> p;
  const std::u16string_view text = u"SELECT Note FROM Kes_Sample";
  ASSERT_EQ(cache.prepare(text, [&](std::u16string_view) { return cls; }, p), WBEM_S_NO_ERROR);
  EXPECT_EQ(p->cls, cls);
  auto renamed = std::make_shared<ClassDef>(*cls);
  renamed->properties[2].name = u"Remark";
  renamed->indexProperties();
  std::shared_ptr<const ClassDef> now = renamed;
  EXPECT_EQ(cache.prepare(text, [&](std::u16string_view) { return now; }, p), WBEM_E_INVALID_QUERY);
  auto moved = std::make_shared<ClassDef>(*cls);
  std::swap(moved->properties[1], moved->properties[2]);
  moved->indexProperties();
  now = moved;
  ASSERT_EQ(cache.prepare(text, [&](std::u16string_view) { return now; }, p), WBEM_S_NO_ERROR);
  EXPECT_EQ(p->cls, now);
  EXPECT_EQ(p->kept, (std::vector<bool>{true, true, false, false})) << "Note is now second";
}

TEST(ObjectPathTest, ParsesKeysQuotesAndNamespaces) {
  ObjectPath p;
  ASSERT_EQ(parseObjectPath(u"\\\\PC01\\root\\cimv2:Win32_X.Name=\"a:b\\\"c\\\\d\",N=3,B=TRUE,S='it\\'s'", p),
            WBEM_S_NO_ERROR);
  EXPECT_EQ(p.server, u"PC01");
  EXPECT_EQ(p.nameSpace, u"root\\cimv2");
  EXPECT_EQ(p.className, u"Win32_X");
  ASSERT_EQ(p.keys.size(), 4u);
  EXPECT_EQ(p.keys[0].value.text(), u"a:b\"c\\d");
  EXPECT_EQ(p.keys[1].value.toUInt64(), 3u);
  EXPECT_EQ(p.keys[2].value.toBool(), true);
  EXPECT_EQ(p.keys[3].value.text(), u"it's");

  // A colon inside a quoted key does not end a namespace that is not there.
  ASSERT_EQ(parseObjectPath(u"Win32_X.Name='C:\\\\'", p), WBEM_S_NO_ERROR);
  EXPECT_TRUE(p.nameSpace.empty());
  EXPECT_EQ(p.keys[0].value.text(), u"C:\\");
  ASSERT_EQ(parseObjectPath(u"Win32_X=@", p), WBEM_S_NO_ERROR);
  EXPECT_TRUE(p.singleton);
  ASSERT_EQ(parseObjectPath(u"Win32_X=-7", p), WBEM_S_NO_ERROR);
  EXPECT_EQ(p.keys[0].value.toInt64(), -7);
  ASSERT_EQ(parseObjectPath(u"//./root/cimv2:Win32_X", p), WBEM_S_NO_ERROR);
  EXPECT_EQ(p.server, u".");
  EXPECT_TRUE(p.isClass());

  for (const auto bad : {u"", u".X=1", u"Win32_X.", u"Win32_X.Name", u"Win32_X.Name=", u"Win32_X.Name='a", u"Win32_X=@1",
                         u"Win32_X.A=1,A=2", u"Win32_X.A=1,", u"Win32_X.A=x", u"Win32_X.A='\\x'", u":Win32_X",
                         u"\\\\\\root:Win32_X", u"Win32 X"}) {
    EXPECT_EQ(parseObjectPath(bad, p), WBEM_E_INVALID_OBJECT_PATH) << toUtf8(bad);
  }
}

TEST(ObjectPathTest, SplitsAtTheFirstColonOutsideDoubleQuotes) {
  std::u16string ns, object;
  EXPECT_TRUE(splitPath(u"root\\CIMV2:Win32_X.Name=\"a:b\"", ns, object));
  EXPECT_EQ(ns, u"root\\CIMV2");
  EXPECT_EQ(object, u"Win32_X.Name=\"a:b\"");
  EXPECT_FALSE(splitPath(u"Win32_X.Name=\"a:b\"", ns, object));
  EXPECT_EQ(object, u"Win32_X.Name=\"a:b\"");
  EXPECT_TRUE(splitPath(u"root\\CIMV2:", ns, object));
  EXPECT_TRUE(object.empty());
  EXPECT_EQ(relativePath(u"Win32_X", {{u"A", CimValue::string(u"x\"\\y")}, {u"B", CimValue::uint(2)}}),
            u"Win32_X.A=\"x\\\"\\\\y\",B=2");
}

TEST(CimValueTest, ConvertsBetweenTypesWithinRange) {
  struct Case {
    CimValue in;
    CimType type;
    bool ok;
    std::u16string_view text;
  };
  const Case cases[] = {
      {CimValue::string(u"123"), CIM_UINT32, true, u"123"},
      {CimValue::string(u"0x1A"), CIM_UINT8, true, u"26"},
      {CimValue::string(u"256"), CIM_UINT8, false, u""},
      {CimValue::sint(-1, CIM_SINT64), CIM_UINT32, false, u""},
      {CimValue::sint(-128, CIM_SINT64), CIM_SINT8, true, u"-128"},
      {CimValue::string(u"18446744073709551615"), CIM_UINT64, true, u"18446744073709551615"},
      {CimValue::uint(1), CIM_BOOLEAN, true, u"TRUE"},
      {CimValue::string(u"False"), CIM_BOOLEAN, true, u"FALSE"},
      {CimValue::string(u"yes"), CIM_BOOLEAN, false, u""},
      {CimValue::real(2.0), CIM_SINT32, true, u"2"},
      {CimValue::real(2.5), CIM_SINT32, false, u""},
      {CimValue::boolean(true), CIM_STRING, true, u"TRUE"},
      {CimValue::string(u"2013-01-07T07:30:00Z"), CIM_DATETIME, true, u"20130107073000.000000+000"},
      {CimValue::string(u"20130107083000.000000+060"), CIM_DATETIME, true, u"20130107083000.000000+060"},
      {CimValue::string(u"2013-13-07"), CIM_DATETIME, false, u""},
      {CimValue::string(u"1e40"), CIM_REAL32, false, u""},
  };
  for (const Case& c : cases) {
    CimValue out;
    EXPECT_EQ(SUCCEEDED(coerce(c.in, c.type, false, out)), c.ok) << toUtf8(c.in.text());
    if (c.ok) {
      EXPECT_EQ(out.text(), c.text);
    }
  }
  CimValue arr;
  ASSERT_EQ(parseCimValue(u"[3, \"10\"]", CIM_UINT16, true, arr), WBEM_S_NO_ERROR);
  EXPECT_EQ(arr.text(), u"{3, 10}");
  EXPECT_EQ(parseCimValue(u"3", CIM_UINT16, true, arr), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(parseCimValue(u"[[3]]", CIM_UINT16, true, arr), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(parseCimDateTime(u"20130107083000.000000+060"), parseCimDateTime(u"20130107073000.000000+000"));
}

// Scalars, nulls and arrays give their elements and compare alike however they were made, and a copy's
// elements are its own once the original is gone.
TEST(CimValueTest, ElementsAndEqualityDoNotDependOnHowAValueWasMade) {
  struct Case {
    CimValue made;
    CimValue direct;
    std::size_t elements;
  };
  auto parsed = [](std::u16string_view text, CimType type, bool array) {
    CimValue out = CimValue::string(u"left over");
    EXPECT_EQ(parseCimValue(text, type, array, out), WBEM_S_NO_ERROR) << toUtf8(text);
    return out;
  };
  auto coerced = [](const CimValue& in, CimType type) {
    CimValue out = CimValue::uint(99);
    EXPECT_EQ(coerce(in, type, false, out), WBEM_S_NO_ERROR);
    return out;
  };
  const Case cases[] = {
      {parsed(u"7", CIM_UINT32, false), CimValue::uint(7), 1},
      {coerced(CimValue::string(u"-3"), CIM_SINT16), CimValue::sint(-3, CIM_SINT16), 1},
      {parsed(u"a longer text than any small string", CIM_STRING, false),
       CimValue::string(u"a longer text than any small string"), 1},
      {coerced(CimValue::null(CIM_STRING), CIM_UINT8), CimValue::null(CIM_UINT8), 0},
      {parsed(u"[1, 2, 3]", CIM_UINT8, true),
       CimValue::array(CIM_UINT8, {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}}), 3},
      {CimValue::array(CIM_STRING, {}), CimValue::array(CIM_STRING, {}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toUtf8(c.direct.text()));
    EXPECT_EQ(c.made, c.direct);
    EXPECT_EQ(c.made.elements().size(), c.elements);
    auto original = std::make_unique<CimValue>(c.made);
    const CimValue copy = *original;
    original.reset();
    EXPECT_EQ(copy, c.direct);
    EXPECT_EQ(copy.text(), c.direct.text());
    if (c.elements > 0) {
      EXPECT_EQ(copy.elements().front(), c.direct.elements().front());
    }
  }
  EXPECT_NE(CimValue::null(CIM_UINT32), CimValue::uint(0));
  EXPECT_NE(CimValue::null(CIM_UINT32, true), CimValue::array(CIM_UINT32, {}));
}

TEST(WmiSchemaTest, TheBaseHoldsTheClassesTheSystemReads) {
  const auto base = Schema::base();
  for (const auto name : {u"Win32_OperatingSystem", u"Win32_ComputerSystem", u"Win32_Processor", u"Win32_PnPEntity",
                          u"Win32_DeviceBus", u"Win32_Bus", u"Win32_BIOS", u"Win32_BaseBoard", u"Win32_OnBoardDevice",
                          u"Win32_PortConnector", u"Win32_SystemSlot", u"Win32_PhysicalMemory",
                          u"Win32_PhysicalMemoryArray", u"Win32_PhysicalMemoryLocation", u"Win32_SystemEnclosure",
                          u"Win32_ComputerSystemProduct", u"Win32_VideoController", u"Win32_NetworkAdapter",
                          u"Win32_NetworkAdapterConfiguration", u"Win32_Product"})
    EXPECT_NE(base->find(u"ROOT\\CIMV2", name), nullptr) << toUtf8(name);
  EXPECT_NE(base->find(u"root\\Intel_ME", u"ME_System"), nullptr);
  EXPECT_TRUE(base->hasNamespace(u"root"));
  EXPECT_FALSE(base->hasNamespace(u"roo"));
  const ClassDef* product = base->find(u"root\\cimv2", u"Win32_Product");
  const MethodDef* install = product->method(u"install");
  ASSERT_NE(install, nullptr);
  EXPECT_TRUE(install->isStatic);
  EXPECT_EQ(install->out.at(0).name, u"ReturnValue");
  EXPECT_EQ(install->returnTexts.at(1603), u"Fatal error during installation.");
  const auto keys = product->keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0]->name, u"IdentifyingNumber");
  EXPECT_EQ(keys[2]->name, u"Version");
  const ClassDef* cpu = base->find(u"root\\cimv2", u"Win32_Processor");
  EXPECT_EQ(cpu->property(u"MaxClockSpeed")->units, u"megahertz");
}

TEST(WmiSchemaTest, MalformedFilesNameTheLineAndField) {
  struct Case {
    const char* json;
    std::size_t line;
    std::u16string_view field;
  };
  const Case cases[] = {
      {"{\"classes\": [\n{\"name\": \"A\", \"namespace\": \"root\\\\x\",\n \"colour\": 1}]}", 3, u"colour"},
      {"{\"classes\": [{\"name\": \"A\", \"namespace\": \"root\",\n\"properties\": [{\"name\": \"P\", \"type\": \"strang\"}]}]}", 2,
       u"type"},
      {"{\"namespace\": \"root\", \"classes\": [{\"name\": \"A\"},\n{\"name\": \"A\"}]}", 2, u"name"},
      {"{\"classes\": [{\"name\": \"A\"}]}", 1, u"namespace"},
      {"{\"namespace\": \"root\", \"classes\": [{\"name\": \"A\", \"properties\": [{\"name\": \"P\", \"type\": \"uint8\", "
       "\"key\": true, \"array\": true}]}]}",
       1, u"key"},
      {"{\"namespace\": \"root\", \"classes\": [{\"name\": \"A\", \"methods\": [{\"name\": \"M\",\n\"in\": [{\"name\": "
       "\"P\", \"type\": \"uint8\", \"default\": 300}]}]}]}",
       2, u"default"},
      {"{\"namespace\": \"root\", \"classes\": [{\"name\": \"A\", \"methods\": [{\"name\": \"M\", \"returnCodes\": "
       "[{\"value\": 1, \"text\": \"a\"},\n{\"value\": 1, \"text\": \"b\"}]}]}]}",
       2, u"value"},
      {"{\"namespace\": \"root\",\n\"classes\": [{\"name\": \"A\",\n\"properties\": [{\"name\": \"__P\", \"type\": \"uint8\"}]}]}", 3,
       u"name"},
      {"{\"namespace\": \"root\", \"classes\": {}}", 1, u"classes"},
      {"{\"namespace\": \"root\",\n\"classes\": [\n", 3, u""},
      {"[1, 2]", 1, u""},
  };
  for (const Case& c : cases) {
    Schema schema;
    SchemaError error;
    EXPECT_EQ(schema.addFile(c.json, u"test.json", &error), ERROR_FILE_CORRUPT) << c.json;
    EXPECT_EQ(error.line, c.line) << c.json;
    EXPECT_EQ(error.field, c.field) << c.json;
    EXPECT_NE(error.message.find(u"test.json"), std::u16string::npos);
    EXPECT_TRUE(schema.classes().empty());
  }
}

TEST(JsonTest, KeepsLinesAndRefusesWhatIsNotJson) {
  JsonValue v;
  JsonError e;
  ASSERT_TRUE(parseJson("{\n \"a\": [1,\n \"\\u00e9\"]\n}", v, e));
  EXPECT_EQ(v.member(u"a")->items[1].line, 3u);
  EXPECT_EQ(v.member(u"a")->items[1].text, u"\u00e9");
  for (const char* bad : {"", "{", "{\"a\" 1}", "{\"a\": 1, \"a\": 2}", "[1,]", "01x", "\"\\q\"", "\"a\nb\"", "tru",
                          "[1] 2", "-", "1.", "1e"})
    EXPECT_FALSE(parseJson(bad, v, e)) << bad;
  EXPECT_FALSE(parseJson(std::string(100, '['), v, e));
}

// Each member's name is looked up, not compared with every one before it: compared, this object took
// minutes. The bound only guards against that hang.
TEST(JsonTest, AnObjectOfManyMembersIsReadInTimeOfItsSize) {
  constexpr int kMany = 300000;
  const auto started = std::chrono::steady_clock::now();
  std::string text = "{";
  for (int i = 0; i < kMany; ++i) text += (i ? ",\n\"m" : "\"m") + std::to_string(i) + "\": 1";
  JsonValue v;
  JsonError e;
  ASSERT_TRUE(parseJson(text + "}", v, e)) << e.message;
  EXPECT_EQ(v.memberNames.size(), static_cast<std::size_t>(kMany));
  EXPECT_FALSE(parseJson(text + ",\n\"m17\": 2}", v, e));
  EXPECT_EQ(e.line, static_cast<std::size_t>(kMany + 1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60))
      << "a hang guard, over twenty times the typical 2.5 s; the old reader took minutes";
}

}  // namespace
