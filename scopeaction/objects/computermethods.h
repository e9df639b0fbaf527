// The computer's methods kept as data: each row names the KesBase operation (or the method's own code)
// and how every value it is given comes from the member's arguments. The table text is built into the
// library; the "scope objects" start-up step parses it and checks every row against the "Computer"
// descriptor by its row number, name and argument types. Read-only after start-up; any thread. A row
// runs on the caller's thread and blocks it for as long as its operation does.
#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scopeaction/model/member.h"
#include "scopeaction/objects/objectdef.h"

class CKesComputer;

struct SA_COMPUTER_METHOD_VALUE {
  enum class Source { Argument, Null, Number };
  enum class Conversion { None, Minutes, StartType, UpdateType, RegType, IPv4, Strings, When, Optional };
  Source source = Source::Null;
  int argument = -1;      // Source::Argument
  std::int64_t number = 0;  // Source::Number
  Conversion conversion = Conversion::None;
  int whenArgument = -1;  // Conversion::When
};

struct SA_COMPUTER_METHOD_ROW {
  int row = 0;
  std::u16string name;  // empty for a separator
  std::string operation;
  std::vector<SA_COMPUTER_METHOD_VALUE> values;
};

class SA_ComputerMethodTable {
 public:
  // Parses a table text (UTF-8) and checks it against the "Computer" descriptor of those given. False and a
  // message naming the line when a row is malformed, does not match its descriptor row, names an unknown
  // operation or gives it values of the wrong number or kind.
  bool Parse(std::string_view text, const std::vector<SAO_ObjectDefTable::Entry>& descriptors, std::string* error);

  // The row; null for a separator or a row the table does not have.
  const SA_COMPUTER_METHOD_ROW* Row(int row) const;
  const std::vector<SA_COMPUTER_METHOD_ROW>& Rows() const { return rows_; }

 private:
  std::vector<SA_COMPUTER_METHOD_ROW> rows_;
};

// The table built at start-up; empty outside it.
const SA_ComputerMethodTable& SA_GetComputerMethodTable();
std::string_view SA_BuiltInComputerMethodText();
// Parses the built-in text against the start-up descriptors; throws std::runtime_error naming the row.
void SA_LoadComputerMethodTable();
void SA_UnloadComputerMethodTable();

// The configuration object's id in the first "[...]" of a package text: decimal digits only, blanks around
// them allowed, at most 2^31 - 1. False for anything else, an unclosed "[" too.
bool SA_ReadPackageId(const QString& text, std::int32_t* id);

// A wait of that many minutes as a timer delay: minutes × 60 000 ms, at most the longest finite wait.
DWORD SA_MinutesToTimerMs(std::uint64_t minutes);

// Runs method row `row` on a bound computer with the member's arguments; objectName names the computer in
// console messages, errorText (emptied first) explains some failures. A member with fewer arguments than
// the row reads throws CInvalidArgException before anything is called; a row the table does not have gives
// 0x80070648.
HRESULT SA_RunComputerMethod(CKesComputer& computer, const QString& objectName, int row, const SAO_MEMBER& member,
                             QString* errorText);
