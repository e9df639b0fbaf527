// Rows inserted through prepared statements. An inventory inserts many rows of a few shapes: a statement
// prepared once per shape, its values bound, spares the database parsing a text per row. The database
// stores what the row's INSERT text (DBTableRow::BuildInsertSQL) would store, with the same results and
// codes, except that a text the database cannot carry is stored in a form it can where the text would be
// refused: no value from a row is ever made into statement text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/dataobject.h"
#include "core/retcode.h"

namespace KestravaDL {

class ColumnDef;
class DBTableSchema;
class DBTableRow;
class QtSqlConnection;
class SelectQuery;
class WhereClause;

// What a text literal, an integer literal or a real literal stands for; a text may come in the UTF-8 form the
// database keeps it in (its carried form, CarriedText, already).
using BoundValue = std::variant<std::int64_t, std::u16string, double, std::string>;

// BuildInsertSQL's statement with "?" in place of each literal, and the values the literals stand for. False
// when a literal has no such value (digits no number reads), when no column is set, or when the provider
// writes text literals unlike SQLite's.
bool BuildBoundInsert(const DBTableRow& row, std::u16string& statement, std::vector<BoundValue>& values);

// DBTableRow::BuildUpdateWhereSQL's statement with "?" in place of each literal, and the values: those set,
// then those of the condition. False, as BuildBoundInsert, or when nothing is set or nothing compared.
bool BuildBoundUpdateWhere(const DBTableRow& row, const CoreObjects::ODataObject& condition, std::u16string& statement,
                           std::vector<BoundValue>& values);

// DBTableBase::BuildMatchQuery's look-up of the selected column with a "?" for each value it compares, and
// the values. False when one has no bound form, when a LIKE compares an empty value, or nothing is compared.
bool BuildBoundMatch(const DBTableSchema& schema, const ColumnDef& selected, const CoreObjects::ODataObject& row,
                     std::u16string& statement, std::vector<BoundValue>& values);

// Statement texts kept by their shape: whatever alone makes a text (a kind, and names each appended by
// AddToShape), the text made by `make` when the calling thread first meets the shape. Rows are written and
// looked up in few shapes, each many times: a thread keeps the texts of its recent shapes. The text stays
// valid until the thread's next call.
const std::u16string& TextOfShape(const std::u16string& shape, const std::function<std::u16string()>& make);
// Appends a name to a shape, its length ahead of it, so that no two shapes run together.
void AddToShape(std::u16string& shape, std::u16string_view name);

// A text in the form the database carries: SQLite keeps a text as valid Unicode, so half of a surrogate pair
// becomes U+FFFD, as the run record keeps it; and a text ends at a NUL, as every reader of a row's text
// (ReadStringW) takes it, so that a look-up by a text meets the row stored with it.
std::u16string CarriedText(std::u16string text);

// The bound forms of a text (every text has one: half of a surrogate pair, which the database cannot carry,
// becomes U+FFFD, and the text ends at a NUL as a row's text does) and of a number's digits (an integer, else
// a finite real); false when there is none.
bool TextBoundForm(std::u16string value, BoundValue& out);
bool IntegerBoundForm(std::u16string_view digits, BoundValue& out);

// The query's text with a "?" for each value its WHERE compares: false, and nothing built, unless every
// comparison is an "=" of a number or a text, or a LIKE of a pattern, that has a bound form (EqualText's
// and LIKE's literal and its value). Every look-up that binds its values is built here.
bool BuildBoundSelect(const SelectQuery& query, std::u16string& statement, std::vector<BoundValue>& values);
// The clause with a "?" for each value it compares, on the same terms.
bool BuildBoundWhere(const WhereClause& where, WhereClause& placed, std::vector<BoundValue>& values);

// Inserts the row through a statement prepared on the connection and kept while it stays open; `result`
// is ExecuteScalar's answer to the row's INSERT text. False, and nothing done, when the connection is not
// SQLite's or the row has no bound form.
bool InsertBound(QtSqlConnection& connection, const DBTableRow& row, retcode& result);

// An INSERT text in BuildInsertSQL's form read back: its statement with a "?" for each literal, and the values
// the literals stand for. False for a text in any other form, and for one holding a literal a bound value
// might not match exactly (a real, digits beyond 64 bits, a text with a NUL or half of a surrogate pair):
// such a text runs as it stands.
bool ReadInsertText(std::u16string_view text, std::u16string& statement, std::vector<BoundValue>& values);

// Runs an INSERT text that ReadInsertText reads through a statement prepared on the connection and kept while
// it stays open; `result` is ExecuteScalar's answer to the text. False, and nothing done, for any other text
// or a connection that is not SQLite's.
bool ExecuteInsertText(QtSqlConnection& connection, std::u16string_view text, retcode& result);

// Runs an INSERT, UPDATE or DELETE with a "?" for each value through a statement prepared on the connection
// and kept while it stays open; `result` is ExecuteScalar's answer to the statement with its literals in
// place. False, and nothing done, when the connection is not SQLite's.
bool ExecuteBound(QtSqlConnection& connection, const std::u16string& statement, const std::vector<BoundValue>& values,
                  retcode& result);

// Runs a SELECT with a "?" for each value through a statement prepared on the connection and kept while it
// stays open: the rows as QtSqlConnection::ExecuteNonScalar gives them (named as the columns, same-named
// values replaced), and in `result` its answer. False, and nothing done, when the connection is not SQLite's.
bool SelectBound(QtSqlConnection& connection, const std::u16string& statement, const std::vector<BoundValue>& values,
                 const std::vector<const ColumnDef*>& columns, std::vector<CoreObjects::ODataObject>& rows,
                 retcode& result);

// Ids kept with a connection across its transactions, by table and a key of the values a row was looked up or
// inserted with: a catalogue's rows are met again by computer after computer. An id is found only inside the
// connection's own transaction on SQLite, and only while its row can have changed in no way: SQLite reports every
// row the connection deletes or updates (which ends the table's ids) and every rollback (which ends them all);
// statements the layer did not build, and row changes left unreported, end them all; a begin ends them when
// another connection or process committed since. Elsewhere nothing is found and nothing kept.
bool FindKeptId(QtSqlConnection& connection, const std::u16string& table, const std::string& key, std::int32_t& id);
void KeepId(QtSqlConnection& connection, const std::u16string& table, const std::string& key, std::int32_t id);

}  // namespace KestravaDL
