// Feeds arbitrary bytes to the schema-script readers as the text of a script file: the line reader of
// schema scripts and the splitter of creation scripts. Every statement the line reader gives ends, once
// trimmed, with ";".
#include <QString>
#include <cstdint>
#include <cstdlib>

#include "database/scriptreader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  KestravaDL::ScriptReader reader(text);
  QString statement;
  qsizetype total = 0;
  while (reader.Next(statement)) {
    if (!QStringView(statement).trimmed().endsWith(u';')) std::abort();
    total += statement.size();
    if (total > text.size()) std::abort();
  }
  for (const QString& piece : KestravaDL::CreateScriptStatements(text, QStringLiteral("Kes'DB?")))
    if (piece.trimmed().isEmpty()) std::abort();
  return 0;
}
