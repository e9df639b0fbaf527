// The seed-file reader: a facility's seed JSON ({"table": [{"column": value, ...}, ...], ...}) checked
// against its declared tables and turned into typed rows. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/facility.h"

namespace kes::machine {

struct SeedValue {
  enum class Kind { Null, Integer, Text, Blob };
  Kind kind = Kind::Null;
  std::int64_t integer = 0;
  std::u16string text;
  std::vector<BYTE> blob;
};

// The rows a seed gives one table, each with one value per declared column, in declaration order.
struct SeedRows {
  const Table* table = nullptr;
  std::vector<std::vector<SeedValue>> rows;
};

// Why a seed was refused: ERROR_FILE_CORRUPT, the file, the line (0 when no line is to blame), the
// field (a column, or the table for an unknown table) and a message naming them.
struct SeedError {
  DWORD code = ERROR_SUCCESS;
  std::u16string file;
  std::size_t line = 0;
  std::u16string field;
  std::u16string message;
};

// Malformed JSON, an unknown table or field, a value of the wrong type, a missing or repeated key, or a
// field named twice give ERROR_FILE_CORRUPT; out is then empty. Tables come in the facility's order.
DWORD parseSeed(const Facility& facility, std::string_view json, std::u16string_view file, std::vector<SeedRows>& out,
                SeedError* error = nullptr);

// One column's default (Column::fallback) as a value.
DWORD fallbackValue(const Column& column, SeedValue& out);

// "2011-02-22T18:00:00Z" (fractions of a second allowed, "Z" required) as FILETIME.
bool parseIsoTime(std::string_view text, ULONGLONG& fileTime);
// Canonical SID text ("S-1-5-21-1-2-3") of SID text in any case; false when it is no SID.
bool canonicalSid(std::string_view text, std::u16string& out);

}  // namespace kes::machine
