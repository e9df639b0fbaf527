#include "services/inventory/schemaupgrade.h"

#include <gtest/gtest.h>

#include <climits>

#include "platform/text/utf.h"

namespace Services::KCoS::Datastore {
namespace {

using kes::text::toUtf16;
using kes::text::toUtf8;

SchemaVersionNumber V(const char* text) { return ParseSchemaVersion(toUtf16(text)); }

const SchemaVersionNumber kProgram{2, 1, 0};

TEST(SchemaVersionTest, PartsAreReadLikeAtoi) {
  struct Case {
    const char* text;
    SchemaVersionNumber expected;
  } const cases[] = {
      {"02.01.00", {2, 1, 0}},  {"2.0.5", {2, 0, 5}},           {"3", {3, 0, 0}},
      {"", {0, 0, 0}},          {"x.y", {0, 0, 0}},             {" 7.-1.9z", {7, -1, 9}},
      {"1.2.3.4", {1, 2, 3}},   {"99999999999.1", {INT_MAX, 1, 0}}, {"-99999999999", {INT_MIN, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(V(c.text), c.expected) << c.text;
  EXPECT_EQ(toUtf8(FormatSchemaVersion({2, 0, 5})), "02.00.05");

  // Only a major part with digits is a number: the others read as 0 without being one.
  for (const char* number : {"02.01.00", "3", " 7.-1.9z", "-1.0", "+2", "0.0.0"})
    EXPECT_TRUE(HasMajorNumber(toUtf16(number))) << number;
  for (const char* none : {"", "x.y", "v2.01.00", " .02", "-", "+.5", ".2.0"})
    EXPECT_FALSE(HasMajorNumber(toUtf16(none))) << none;
  EXPECT_EQ(toUtf8(UpgradeStartTag(u"InventoryService", {2, 0, 5})), "<InventoryService = 02.00.05");
}

TEST(SchemaVersionTest, VersionsAloneDecideAllButAnOlderSchema) {
  struct Case {
    const char* stored;
    int code;
  } const cases[] = {
      {"02.01.00", kSchemaMatching}, {"03.00.00", kSchemaNewer},      {"02.02.00", kSchemaNewer},
      {"01.05.00", kSchemaOtherMajor}, {"02.01.07", kSchemaNewerBuild}, {"02.00.05", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CompareSchemaVersions(V(c.stored), kProgram), c.code) << c.stored;
}

// An older major leads to the database being dropped: only a text that reads exactly as versions are
// written may say so; anything else is no version.
TEST(SchemaVersionTest, OnlyAnExactTextTellsAnOlderMajor) {
  struct Case {
    const char* stored;
    int code;
  } const cases[] = {
      {"01.05.00", kSchemaOtherMajor}, {"1.5.0", kSchemaOtherMajor},   {"02.01.00", kSchemaMatching},
      {"2", 0},                        {"03.x", kSchemaNewer},         {"0.0.0", kSchemaUpdateFailed},
      {"00.00.00", kSchemaUpdateFailed}, {"-1.00.00", kSchemaUpdateFailed}, {"01.05", kSchemaUpdateFailed},
      {"1", kSchemaUpdateFailed},      {" 01.05.00", kSchemaUpdateFailed}, {"01.05.00 ", kSchemaUpdateFailed},
      {"01.05.00.1", kSchemaUpdateFailed}, {"01..00", kSchemaUpdateFailed}, {"1e0.00.00", kSchemaUpdateFailed},
      {"", kSchemaUpdateFailed},       {"unknown", kSchemaUpdateFailed},
  };
  for (const Case& c : cases) {
    SchemaVersionNumber stored;
    EXPECT_EQ(CompareStoredSchemaVersion(toUtf16(c.stored), kProgram, stored), c.code) << c.stored;
  }
}

TEST(SchemaVersionTest, SectionTargetFollowsTheFirstDash) {
  EXPECT_EQ(SectionTarget(u"x<InventoryService = 02.00.05-02.01.00>"), (SchemaVersionNumber{2, 1, 0}));
  EXPECT_EQ(SectionTarget(u"<InventoryService = 02.00.05-02.00.09>-comment"), (SchemaVersionNumber{2, 0, 9}));
  EXPECT_EQ(SectionTarget(u"<InventoryService = 02.00.05>"), SchemaVersionNumber{});
}

UpgradeScript Script(const char* text) {
  return UpgradeScript(u"InventoryService", UpgradeScript::SplitLines(text));
}

TEST(UpgradeScriptTest, CheckFindsTheSectionOfTheStoredVersionAnywhereInItsLine) {
  struct Case {
    const char* name;
    const char* script;
    const char* stored;
    SchemaVersionNumber program;
    int code;
  } const cases[] = {
      {"minor", "x<InventoryService = 02.00.05-02.01.00>\nA;\n</InventoryService>\n", "02.00.05", kProgram,
       kSchemaOlderMinor},
      {"first column", "<InventoryService = 02.00.05-02.01.00>\nA;\n</InventoryService>\n", "02.00.05", kProgram,
       kSchemaOlderMinor},
      {"build", "<InventoryService = 02.01.01-02.01.03>\nA;\n</InventoryService>\n", "02.01.01", {2, 1, 3},
       kSchemaOlderBuild},
      {"no section", "<InventoryService = 02.00.04-02.01.00>\n</InventoryService>\n", "02.00.05", kProgram,
       kSchemaMatching},
      {"other major", "<InventoryService = 02.00.05-03.00.00>\n</InventoryService>\n", "02.00.05", kProgram,
       kSchemaMatching},
      {"other service", "<AccountService = 02.00.05-02.01.00>\n</AccountService>\n", "02.00.05", kProgram,
       kSchemaMatching},
  };
  for (const Case& c : cases) EXPECT_EQ(Script(c.script).Check(V(c.stored), c.program), c.code) << c.name;
}

std::vector<std::string> Collect(const UpgradeScript& script, const char* stored, retcode& rc,
                                 SchemaVersionNumber program = kProgram) {
  std::vector<std::u16string> statements{u"left over"};
  rc = script.CollectUpgrade(V(stored), program, statements);
  std::vector<std::string> out;
  for (const auto& s : statements) out.push_back(toUtf8(s));
  return out;
}

TEST(UpgradeScriptTest, UpgradeFollowsTheChainOfSectionsBuildsIncluded) {
  const UpgradeScript script = Script(
      "# comment outside any section\r\n"
      "<InventoryService = 02.00.09-02.01.00>\r\n"
      "  C;  \r\n"
      "</InventoryService>\r\n"
      "<InventoryService = 02.00.05-02.00.09>\r\n"
      "A;\r\n"
      "\r\n"
      "B;\r\n"
      "</InventoryService>\r\n");
  retcode rc;
  EXPECT_EQ(Collect(script, "02.00.05", rc), (std::vector<std::string>{"A;", "B;", "C;"}));
  EXPECT_TRUE(rc.IsSuccess());
  EXPECT_EQ(Collect(script, "02.00.09", rc), (std::vector<std::string>{"C;"}));
  // A version without a section of its own ends the chain: what was found runs.
  EXPECT_EQ(Collect(script, "02.00.07", rc), std::vector<std::string>{});
  EXPECT_TRUE(rc.IsSuccess());
}

TEST(UpgradeScriptTest, MalformedSectionsCollectNothing) {
  struct Case {
    const char* name;
    const char* script;
  } const cases[] = {
      {"no end line", "<InventoryService = 02.00.05-02.01.00>\nA;\nB;\n"},
      {"end line lost before the next section",
       "<InventoryService = 02.00.05-02.00.09>\nA;\n<InventoryService = 02.00.09-02.01.00>\nB;\n</InventoryService>\n"},
      {"end of another service", "<InventoryService = 02.00.05-02.01.00>\nA;\n</AccountService>\n"},
      {"leads back", "<InventoryService = 02.00.05-02.00.01>\nA;\n</InventoryService>\n"},
      {"leads to itself", "<InventoryService = 02.00.05-02.00.05>\nA;\n</InventoryService>\n"},
      {"beyond the program", "<InventoryService = 02.00.05-02.02.00>\nA;\n</InventoryService>\n"},
      {"second section broken",
       "<InventoryService = 02.00.05-02.00.09>\nA;\n</InventoryService>\n<InventoryService = 02.00.09-02.01.00>\nB;\n"},
  };
  for (const Case& c : cases) {
    retcode rc;
    EXPECT_EQ(Collect(Script(c.script), "02.00.05", rc), std::vector<std::string>{"left over"}) << c.name;
    EXPECT_EQ(rc.GetKind(), RCK_DATABASE) << c.name;
    EXPECT_EQ(rc.GetCode(), kSchemaUpdateFailed) << c.name;
  }
}

TEST(UpgradeScriptTest, LinesOfAFile) {
  EXPECT_EQ(UpgradeScript::SplitLines("\xEF\xBB\xBF" "a\r\nb\n\nc"),
            (std::vector<std::u16string>{u"a", u"b", u"", u"c"}));
  EXPECT_TRUE(UpgradeScript::SplitLines("").empty());
}

}  // namespace
}  // namespace Services::KCoS::Datastore
