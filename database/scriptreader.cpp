#include "database/scriptreader.h"

#include <QStringDecoder>
#include <algorithm>

#include "database/schema.h"
#include "platform/text/qstring.h"

namespace KestravaDL {

bool ScriptText(const QByteArray& bytes, QString& text) {
  const auto encoding = QStringConverter::encodingForData(bytes).value_or(QStringConverter::Utf8);
  QStringDecoder decoder(encoding, QStringConverter::Flag::Stateless);
  text = decoder.decode(bytes);
  if (decoder.hasError() || !text.isValidUtf16() || text.contains(QChar(u'\0'))) {
    text.clear();
    return false;
  }
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return true;
}

bool ScriptReader::Next(QString& statement) {
  QString buffer;
  while (position_ < text_.size()) {
    qsizetype end = text_.indexOf(u'\n', position_);
    if (end < 0) end = text_.size();
    QStringView line = QStringView(text_).mid(position_, end - position_);
    position_ = end + 1;
    if (line.endsWith(u'\r')) line.chop(1);
    lastLine_ = line.toString();

    if (line.trimmed().isEmpty() || line.startsWith(u'#')) continue;
    if (!buffer.isEmpty()) buffer += u'\n';
    buffer += line;
    if (QStringView(buffer).trimmed().endsWith(u';')) {
      statement = buffer;
      return true;
    }
  }
  unfinished_ = buffer;
  return false;
}

namespace {

// Where a character of a statement stands.
enum class Place { Code, Text, QuotedName, BracketName, LineComment, BlockComment };

bool IsPlainName(const QString& name) {
  if (name.isEmpty() || name.front().isDigit()) return false;
  return std::all_of(name.begin(), name.end(), [](QChar c) { return c.isLetterOrNumber() || c == u'_'; });
}

QString Doubled(const QString& text, QChar quote) {
  QString out = text;
  return out.replace(quote, QString(2, quote));
}

// The piece with every "?" filled; false when one stands where the parameter cannot be quoted.
bool FillPiece(const QString& piece, const QString& parameter, QString& out) {
  const QString asText = kes::text::toQString(EscapeTextForProvider(parameter.toStdU16String()));
  const bool plain = IsPlainName(parameter);
  Place place = Place::Code;
  int depth = 0;  // of nested block comments
  out.clear();
  for (qsizetype i = 0; i < piece.size(); ++i) {
    const QChar c = piece[i];
    const QChar next = i + 1 < piece.size() ? piece[i + 1] : QChar();
    if (c == u'?') {
      switch (place) {
        case Place::Text: out += asText; break;
        case Place::QuotedName: out += Doubled(parameter, u'"'); break;
        case Place::BracketName: out += Doubled(parameter, u']'); break;
        default:
          if (!plain) return false;
          out += parameter;
      }
      continue;
    }
    out += c;
    const auto pair = [&] {  // a two-character mark or an escaped quote: both characters go out
      out += next;
      ++i;
    };
    switch (place) {
      case Place::Code:
        if (c == u'\'') {
          place = Place::Text;
        } else if (c == u'"') {
          place = Place::QuotedName;
        } else if (c == u'[') {
          place = Place::BracketName;
        } else if (c == u'-' && next == u'-') {
          place = Place::LineComment;
          pair();
        } else if (c == u'/' && next == u'*') {
          place = Place::BlockComment;
          depth = 1;
          pair();
        }
        break;
      case Place::Text:
      case Place::QuotedName:
      case Place::BracketName: {
        const QChar close = place == Place::Text ? u'\'' : place == Place::QuotedName ? u'"' : u']';
        if (c != close) break;
        if (next == close) pair();
        else place = Place::Code;
        break;
      }
      case Place::LineComment:
        if (c == u'\n') place = Place::Code;
        break;
      case Place::BlockComment:
        if (c == u'/' && next == u'*') {
          ++depth;
          pair();
        } else if (c == u'*' && next == u'/') {
          pair();
          if (--depth == 0) place = Place::Code;
        }
        break;
    }
  }
  return true;
}

}  // namespace

bool CreateScriptStatements(const QString& text, const QString& parameter, QStringList& statements, QString& error) {
  statements.clear();
  error.clear();
  for (const QString& piece : text.split(u';')) {
    if (piece.trimmed().isEmpty()) continue;
    QString statement;
    if (!FillPiece(piece, parameter, statement)) {
      statements.clear();
      error = QStringLiteral("The name \"%1\" is not a plain name and cannot stand unquoted in the statement: %2")
                  .arg(parameter, piece.trimmed());
      return false;
    }
    statements.push_back(statement);
  }
  return true;
}

}  // namespace KestravaDL
