// Feeds arbitrary UTF-16 text to the reading of rows' INSERT texts: whenever a text is read back, its
// statement with the values bound must store exactly what SQLite stores running the text itself.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "database/boundinsert.h"
#include "database/provider.h"
#include "platform/text/utf.h"

using namespace KestravaDL;

namespace {

constexpr char kCreate[] = "CREATE TABLE T(A, B TEXT, C INTEGER, D NUMERIC, E REAL, F BLOB)";
constexpr char kDump[] =
    "SELECT group_concat(quote(A)||typeof(A)||quote(B)||typeof(B)||quote(C)||typeof(C)||quote(D)||typeof(D)||"
    "quote(E)||typeof(E)||quote(F)||typeof(F), '|') FROM T";

// What the database holds after the statement ran, and whether it ran.
std::string Stored(const std::u16string& text, const std::vector<BoundValue>* values) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK || sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr) != SQLITE_OK)
    std::abort();
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare16_v2(db, text.data(), static_cast<int>(text.size() * sizeof(char16_t)), &statement, nullptr);
  for (std::size_t i = 0; rc == SQLITE_OK && values && i < values->size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    if (const auto* number = std::get_if<std::int64_t>(&(*values)[i])) rc = sqlite3_bind_int64(statement, at, *number);
    else if (const auto* text16 = std::get_if<std::u16string>(&(*values)[i])) {
      // As the layer binds a text it read: its UTF-8 (as UTF-16, SQLite would take a leading U+FFFE for a mark).
      const std::string utf8 = kes::text::toUtf8(*text16);
      rc = sqlite3_bind_text(statement, at, utf8.data(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
    } else {
      std::abort();  // reading a text makes only integers and texts
    }
  }
  if (rc == SQLITE_OK) rc = sqlite3_step(statement);
  sqlite3_finalize(statement);
  std::string out = rc == SQLITE_DONE ? "ran:" : "refused:";
  sqlite3_stmt* dump = nullptr;
  if (sqlite3_prepare_v2(db, kDump, -1, &dump, nullptr) == SQLITE_OK && sqlite3_step(dump) == SQLITE_ROW &&
      sqlite3_column_text(dump, 0))
    out += reinterpret_cast<const char*>(sqlite3_column_text(dump, 0));
  sqlite3_finalize(dump);
  sqlite3_close(db);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CurrentProviderKind = static_cast<std::int32_t>(DBProvider::Sqlite3);
  std::u16string text(size / 2, u'\0');
  std::memcpy(text.data(), data, text.size() * sizeof(char16_t));
  std::u16string statement;
  std::vector<BoundValue> values;
  if (!ReadInsertText(text, statement, values)) return 0;
  if (Stored(text, nullptr) != Stored(statement, &values)) std::abort();
  return 0;
}
