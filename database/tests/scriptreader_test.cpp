#include "database/scriptreader.h"

#include <gtest/gtest.h>

#include "database/tests/provider_scope.h"

namespace KestravaDL {
namespace {

QStringList Statements(const QString& script) {
  ScriptReader reader(script);
  QStringList out;
  QString statement;
  while (reader.Next(statement)) out.push_back(statement);
  return out;
}

TEST(ScriptReaderTest, GathersLinesIntoStatements) {
  struct Case {
    const char* script;
    QStringList statements;
  };
  const Case cases[] = {
      {"CREATE TABLE A (x);\nCREATE TABLE B (y);\n", {"CREATE TABLE A (x);", "CREATE TABLE B (y);"}},
      // Lines are joined by a line break, so a line comment ends where its line ends.
      {"CREATE TABLE Roles\n(ID INTEGER);", {"CREATE TABLE Roles\n(ID INTEGER);"}},
      {"-- the roles\nCREATE TABLE Roles (ID INTEGER);", {"-- the roles\nCREATE TABLE Roles (ID INTEGER);"}},
      {"# comment\n\n   \nA;\n", {"A;"}},
      // "#" after blanks is no comment.
      {"  # not skipped\nA;", {"  # not skipped\nA;"}},
      {"A;  \t\r\nB;", {"A;  \t", "B;"}},
      {"A;\nB", {"A;"}},
      {"", {}},
      {"no end", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Statements(QString::fromUtf8(c.script)), c.statements) << c.script;
}

TEST(ScriptReaderTest, KeepsTheLastLineRead) {
  ScriptReader reader(QStringLiteral("A\nB;\nC;\n# end"));
  QString statement;
  ASSERT_TRUE(reader.Next(statement));
  EXPECT_EQ(reader.LastLine(), QStringLiteral("B;"));
  ASSERT_TRUE(reader.Next(statement));
  EXPECT_FALSE(reader.Next(statement));
  EXPECT_EQ(reader.LastLine(), QStringLiteral("# end"));
}

TEST(CreateScriptStatementsTest, SplitsAtSemicolonsAndFillsTheParameter) {
  testing::ProviderScope provider(DBProvider::SqlServer);
  EXPECT_EQ(CreateScriptStatements(QStringLiteral("CREATE DATABASE [?];\n\n;-- note\nUSE [?];  "), QStringLiteral("Kes")),
            QStringList({"CREATE DATABASE [Kes]", "-- note\nUSE [Kes]"}));
  EXPECT_EQ(CreateScriptStatements(QStringLiteral("INSERT INTO T VALUES ('?')"), QStringLiteral("O'Brien")),
            QStringList({"INSERT INTO T VALUES ('O''Brien')"}));
  EXPECT_TRUE(CreateScriptStatements(QStringLiteral(" ;\n;"), QStringLiteral("x")).isEmpty());
}

}  // namespace
}  // namespace KestravaDL
