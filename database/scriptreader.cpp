#include "database/scriptreader.h"

#include "database/schema.h"

namespace KestravaDL {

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
  return false;
}

QStringList CreateScriptStatements(const QString& text, const QString& parameter) {
  const QString escaped = QString::fromStdU16String(EscapeTextForProvider(parameter.toStdU16String()));
  QStringList statements;
  for (const QString& piece : text.split(u';')) {
    if (piece.trimmed().isEmpty()) continue;
    statements.push_back(QString(piece).replace(u'?', escaped));
  }
  return statements;
}

}  // namespace KestravaDL
