// The scope objects' row tables kept as data: which row of the domain class a local user's or local
// group's row runs as, and where each attribute row of the computer reads its value (request, key and
// conversion). The table text is built into the library; the "scope objects" start-up step parses it and
// checks every row against the descriptors by its row number and name. Read-only after start-up; any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scopeaction/objects/objectdef.h"

struct SA_ROW_TRANSLATION {
  std::u16string className;   // the class whose row it is
  std::u16string targetClass; // the class whose code runs it
  bool method = false;        // a method row, else an attribute row
  int row = 0;
  std::u16string name;
  int targetRow = 0;
};

struct SA_COMPUTER_ROW {
  int row = 0;
  std::u16string name;
  std::u16string request;     // "acct", "os", ... ; "none" for a separator
  std::string key;            // the answer's key, "" when the conversion needs none
  std::u16string conversion;  // how the value is computed
};

class SA_RowTables {
 public:
  // Parses a table text (UTF-8) and checks it against the descriptors given. False and a message naming
  // the line when a row is malformed or does not match its descriptor.
  bool Parse(std::string_view text, const std::vector<SAO_ObjectDefTable::Entry>& descriptors, std::string* error);

  // The row of the target class that a row runs as; -1 when the table has none.
  int Translate(std::u16string_view className, bool method, int row) const;
  const std::vector<SA_COMPUTER_ROW>& ComputerRows() const { return computer_; }
  const std::vector<SA_ROW_TRANSLATION>& Translations() const { return translations_; }

 private:
  std::vector<SA_ROW_TRANSLATION> translations_;
  std::vector<SA_COMPUTER_ROW> computer_;
};

// Splits a table line into bare words and double-quoted texts (\" and \\ inside); false for an
// unterminated quote.
bool SA_TokenizeRowLine(std::string_view line, std::vector<std::string>* tokens, std::vector<bool>* quoted);

// Reads a table text line by line, passing over blank lines and "#" comments.
class SA_RowLineReader {
 public:
  explicit SA_RowLineReader(std::string_view text) : text_(text) {}
  // The next line's tokens; false at the end, or with *unterminated set for a line whose quote is open.
  bool Next(std::vector<std::string>* tokens, std::vector<bool>* quoted, bool* unterminated);
  // The line Next read last, from 1; 0 once the text has ended, for checks of the table as a whole.
  int LineNumber() const { return lineNumber_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  int lineNumber_ = 0;
};

// The tables built at start-up; empty outside it.
const SA_RowTables& SA_GetRowTables();
// The built-in table text.
std::string_view SA_BuiltInRowTableText();
// Parses the built-in text against the start-up descriptors; throws std::runtime_error naming the row.
void SA_LoadRowTables();
void SA_UnloadRowTables();
