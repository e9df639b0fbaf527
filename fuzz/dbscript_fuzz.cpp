// Feeds arbitrary bytes to the schema-script readers as a script file: its decoding, the line reader of
// schema scripts and the splitter of creation scripts. Every statement the line reader gives ends, once
// trimmed, with ";". A creation script is filled with hostile names (and with the text after the input's
// last NUL byte, when it has one): each statement keeps the quotes, names and comments of its template,
// so that no name ends the quoting it stands in; a refusal is only ever for a name that is not plain.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "database/scriptreader.h"

namespace {

// Where each stretch of a statement stands, as T-SQL reads it: code 'c', text 't', a "..." name 'q', a
// [...] name 'b', a line comment 'l', a block comment kBlock plus its depth.
constexpr int kBlock = 1000;

std::vector<int> Shape(const QString& statement) {
  std::vector<int> shape{'c'};
  int depth = 0;
  const auto enter = [&](int place) { shape.push_back(place); };
  for (qsizetype i = 0; i < statement.size(); ++i) {
    const QChar c = statement[i];
    const QChar next = i + 1 < statement.size() ? statement[i + 1] : QChar();
    const int place = shape.back();
    if (place == 'c') {
      if (c == u'\'') enter('t');
      else if (c == u'"') enter('q');
      else if (c == u'[') enter('b');
      else if (c == u'-' && next == u'-') enter('l'), ++i;
      else if (c == u'/' && next == u'*') enter(kBlock + ++depth), ++i;
    } else if (place == 't' || place == 'q' || place == 'b') {
      const QChar close = place == 't' ? u'\'' : place == 'q' ? u'"' : u']';
      if (c == close && next == close) ++i;
      else if (c == close) enter('c');
    } else if (place == 'l') {
      if (c == u'\n') enter('c');
    } else if (c == u'/' && next == u'*') {
      enter(kBlock + ++depth), ++i;
    } else if (c == u'*' && next == u'/') {
      --depth, ++i;
      enter(depth == 0 ? 'c' : kBlock + depth);
    }
  }
  return shape;
}

bool Plain(const QString& name) {
  if (name.isEmpty() || name.front().isDigit()) return false;
  for (const QChar c : name)
    if (!c.isLetterOrNumber() && c != u'_') return false;
  return true;
}

void CheckCreateScript(const QString& text, const QString& name) {
  QStringList templates;
  for (const QString& piece : text.split(u';'))
    if (!piece.trimmed().isEmpty()) templates.push_back(QString(piece).replace(u'?', u'x'));
  QStringList statements;
  QString error;
  if (!KestravaDL::CreateScriptStatements(text, name, statements, error)) {
    if (Plain(name) || error.isEmpty() || !statements.isEmpty()) std::abort();
    return;
  }
  if (statements.size() != templates.size()) std::abort();
  for (qsizetype i = 0; i < statements.size(); ++i)
    if (Shape(statements[i]) != Shape(templates[i])) std::abort();
}

// A script file's bytes read whole or not at all: what reads is Unicode without NUL, and UTF-8 without a mark
// reads as its characters are, only "\r\n" becoming "\n".
void CheckScriptText(const QByteArray& bytes) {
  QString text;
  if (!KestravaDL::ScriptText(bytes, text)) {
    if (!text.isEmpty()) std::abort();
    return;
  }
  if (!text.isValidUtf16() || text.contains(QChar(u'\0'))) std::abort();
  if (bytes.startsWith("\xEF\xBB\xBF") || bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF") ||
      bytes.startsWith(QByteArray("\0\0\xFE\xFF", 4)))
    return;
  if (text != QString::fromUtf8(bytes).replace(QStringLiteral("\r\n"), QStringLiteral("\n"))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  CheckScriptText(bytes);
  const QString text = QString::fromUtf8(bytes);
  KestravaDL::ScriptReader reader(text);
  QString statement;
  qsizetype total = 0;
  while (reader.Next(statement)) {
    if (!QStringView(statement).trimmed().endsWith(u';')) std::abort();
    total += statement.size();
    if (total > text.size()) std::abort();
  }
  if (const QStringView rest = QStringView(reader.Unfinished()).trimmed();
      rest.endsWith(u';') || total + reader.Unfinished().size() > text.size())
    std::abort();

  QStringList names = {QStringLiteral("Kes'DB?"), QStringLiteral("x]; DROP DATABASE [p"), QStringLiteral("a\"b--"),
                       QStringLiteral("x\n/*"), QStringLiteral("x*/"), QStringLiteral("Kes_1")};
  QString script = text;
  if (const qsizetype nul = text.lastIndexOf(QChar(u'\0')); nul >= 0) {
    names.push_back(text.mid(nul + 1));
    script = text.left(nul);
  }
  for (const QString& name : names) CheckCreateScript(script, name);
  return 0;
}
