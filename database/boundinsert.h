// Rows inserted through prepared statements. An inventory inserts many rows of a few shapes: a statement
// prepared once per shape, its values bound, spares the database parsing a text per row. The database
// stores what the row's INSERT text (DBTableRow::BuildInsertSQL) would store, with the same results and
// codes; rows whose literals have no exact bound form take the text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/retcode.h"

namespace KestravaDL {

class DBTableRow;
class QtSqlConnection;

// What a text literal or an integer literal stands for.
using BoundValue = std::variant<std::int64_t, std::u16string>;

// BuildInsertSQL's statement with "?" in place of each literal, and the values the literals stand for. False
// when a literal has no such value (a fraction, a number beyond 64 bits, a text holding NUL or half of a
// surrogate pair), when no column is set, or when the provider writes text literals unlike SQLite's.
bool BuildBoundInsert(const DBTableRow& row, std::u16string& statement, std::vector<BoundValue>& values);

// Inserts the row through a statement prepared on the connection and kept while it stays open; `result`
// is ExecuteScalar's answer to the row's INSERT text. False, and nothing done, when the connection is not
// SQLite's or the row has no bound form.
bool InsertBound(QtSqlConnection& connection, const DBTableRow& row, retcode& result);

}  // namespace KestravaDL
