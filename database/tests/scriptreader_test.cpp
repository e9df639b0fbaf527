#include "database/scriptreader.h"

#include <gtest/gtest.h>

#include "database/tests/provider_scope.h"

namespace KestravaDL {
namespace {

QStringList Statements(const QString& script, QString* unfinished = nullptr) {
  ScriptReader reader(script);
  QStringList out;
  QString statement;
  while (reader.Next(statement)) out.push_back(statement);
  if (unfinished) *unfinished = reader.Unfinished();
  return out;
}

TEST(ScriptReaderTest, GathersLinesIntoStatements) {
  struct Case {
    const char* script;
    QStringList statements;
    QString unfinished = {};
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
      {"A;\nB", {"A;"}, "B"},
      {"", {}},
      {"no end", {}, "no end"},
      {"A;\nCREATE TABLE B\n(y INTEGER)\n\n# done\n", {"A;"}, "CREATE TABLE B\n(y INTEGER)"},
      {"A;\n  \n# done\n", {"A;"}},
  };
  for (const Case& c : cases) {
    QString unfinished = QStringLiteral("stale");
    EXPECT_EQ(Statements(QString::fromUtf8(c.script), &unfinished), c.statements) << c.script;
    EXPECT_EQ(unfinished, c.unfinished) << c.script;
  }
}

QByteArray Utf16Le(const QString& text, bool mark) {
  QByteArray bytes = mark ? QByteArray("\xFF\xFE", 2) : QByteArray();
  for (const QChar c : text) bytes.append(static_cast<char>(c.unicode() & 0xFF)).append(static_cast<char>(c.unicode() >> 8));
  return bytes;
}

// A script's bytes read exactly, or not at all.
TEST(ScriptTextTest, ReadsTheBytesExactlyOrNotAtAll) {
  const QString accents = QStringLiteral("INSERT INTO T VALUES ('caf\u00E9 \U0001F600');\n");
  struct Case {
    const char* name;
    QByteArray bytes;
    bool reads;
    QString text;
  };
  const Case cases[] = {
      {"UTF-8", accents.toUtf8(), true, accents},
      {"UTF-8 behind its mark", "\xEF\xBB\xBF" + accents.toUtf8(), true, accents},
      {"UTF-16 behind its mark, lines ended by CR LF", Utf16Le(QStringLiteral("A;\r\nB;\r\n"), true), true,
       QStringLiteral("A;\nB;\n")},
      {"a lone CR stays", QByteArray("A;\rB;\n"), true, QStringLiteral("A;\rB;\n")},
      {"empty", QByteArray(), true, QString()},
      {"a byte no character starts with", QByteArray("INSERT INTO T VALUES ('caf\xE9');\n"), false, {}},
      {"a character cut at the end", QByteArray("A;\n\xC3"), false, {}},
      {"a NUL", QByteArray("DELETE FROM T\0 WHERE ID = 1;\n", 30), false, {}},
      {"half of a surrogate pair in UTF-16", Utf16Le(QStringLiteral("A;") + QChar(0xD800) + QStringLiteral("\n"), true), false, {}},
  };
  for (const Case& c : cases) {
    QString text = QStringLiteral("stale");
    EXPECT_EQ(ScriptText(c.bytes, text), c.reads) << c.name;
    EXPECT_EQ(text, c.reads ? c.text : QString()) << c.name;
  }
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

QStringList Filled(const QString& script, const QString& parameter) {
  QStringList statements;
  QString error;
  EXPECT_TRUE(CreateScriptStatements(script, parameter, statements, error)) << error.toStdString();
  EXPECT_TRUE(error.isEmpty());
  return statements;
}

TEST(CreateScriptStatementsTest, SplitsAtSemicolonsAndFillsTheParameter) {
  testing::ProviderScope provider(DBProvider::SqlServer);
  EXPECT_EQ(Filled(QStringLiteral("CREATE DATABASE [?];\n\n;-- note\nUSE [?];  "), QStringLiteral("Kes")),
            QStringList({"CREATE DATABASE [Kes]", "-- note\nUSE [Kes]"}));
  EXPECT_TRUE(Filled(QStringLiteral(" ;\n;"), QStringLiteral("x")).isEmpty());
}

// The parameter is quoted as SQL Server quotes where it stands, so that it never ends its name or text.
TEST(CreateScriptStatementsTest, TheParameterStaysInsideItsQuotes) {
  testing::ProviderScope provider(DBProvider::SqlServer);
  struct Case {
    const char* script;
    const char* parameter;
    const char* statement;
  } const cases[] = {
      {"CREATE DATABASE [?]", "x]; DROP DATABASE [prod", "CREATE DATABASE [x]]; DROP DATABASE [prod]"},
      {"CREATE DATABASE [?]", "Kes DB", "CREATE DATABASE [Kes DB]"},
      {"SELECT DB_ID(N'?')", "O'Brien", "SELECT DB_ID(N'O''Brien')"},
      {"SELECT \"?\"", "a\"b", "SELECT \"a\"\"b\""},
      {"SELECT [a]]?]", "]", "SELECT [a]]]]]"},
      {"SELECT 'it''s [?]'", "x'", "SELECT 'it''s [x'']'"},
      {"SELECT '--', [?]", "x]", "SELECT '--', [x]]]"},
      {"-- [?\nUSE [?]", "K", "-- [K\nUSE [K]"},
      {"/* /* */ [?] */ USE [?]", "K", "/* /* */ [K] */ USE [K]"},
      {"USE ?", "Kes_2", "USE Kes_2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(Filled(QString::fromUtf8(c.script), QString::fromUtf8(c.parameter)),
              QStringList{QString::fromUtf8(c.statement)});
  }
}

// Outside quotes and in comments nothing could quote it: a parameter that is not a plain name is refused.
TEST(CreateScriptStatementsTest, AnUnquotableParameterIsRefused) {
  testing::ProviderScope provider(DBProvider::SqlServer);
  struct Case {
    const char* script;
    const char* parameter;
  } const cases[] = {
      {"CREATE DATABASE [x];\nUSE ?", "x; DROP DATABASE prod"},
      {"USE ?", "2x"},
      {"USE ?", ""},
      {"-- ?\nUSE [x]", "x\nDROP DATABASE prod"},
      {"/* ? */ USE [x]", "x*/ DROP DATABASE prod /*"},
      {"USE [x] -- ?", "x y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    QStringList statements{"stale"};
    QString error;
    EXPECT_FALSE(CreateScriptStatements(QString::fromUtf8(c.script), QString::fromUtf8(c.parameter), statements, error));
    EXPECT_TRUE(statements.isEmpty());
    EXPECT_TRUE(error.contains(QString::fromUtf8(c.parameter))) << error.toStdString();
  }
}

}  // namespace
}  // namespace KestravaDL
