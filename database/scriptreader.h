// Splits the text of a schema script into the statements the connection runs. Pure text work on a
// script held in memory; one reader per script and thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace KestravaDL {

// The text of a script file's bytes: UTF-8, or the Unicode form a byte-order mark names, the mark dropped,
// and "\r\n" read as "\n". False, with no text, for bytes that do not decode exactly (a byte no character
// starts with, a character cut at the end, half of a surrogate pair) or hold a NUL, which the database would
// take for the end of its statement: a script that does not read whole runs nothing.
bool ScriptText(const QByteArray& bytes, QString& text);

// A schema script: lines whose trimmed text is empty, and lines whose first character is "#", are
// skipped; the other lines gather, joined by line breaks, until the gathered text, trimmed, ends with
// ";". That text, ";" and white space included, is one statement. Text after the last ";" is no
// statement: a script that ends in it was cut short or miswritten, and is left unfinished.
class ScriptReader {
 public:
  explicit ScriptReader(QString text) : text_(std::move(text)) {}

  // The next statement; false once the script has none left.
  bool Next(QString& statement);
  // Once Next has answered false: the text gathered after the last statement, empty when there is none.
  const QString& Unfinished() const { return unfinished_; }
  // The last line read, for diagnostics.
  const QString& LastLine() const { return lastLine_; }

 private:
  QString text_;
  qsizetype position_ = 0;
  QString lastLine_;
  QString unfinished_;
};

// A creation script: the text split at every ";", pieces that are blank dropped, and every "?" of the
// others replaced by the parameter, quoted for where it stands as SQL Server reads it: in '...' its "'"
// doubled (and "\" on MySQL), in [...] its "]" doubled, in "..." its '"' doubled. Outside quotes and in
// comments no quoting holds it: there a parameter that is not a plain name (letters, digits and "_", not
// led by a digit) is refused, with false, no statements and the reason in error. Comments stay.
bool CreateScriptStatements(const QString& text, const QString& parameter, QStringList& statements, QString& error);

}  // namespace KestravaDL
