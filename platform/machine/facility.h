// What a simulated facility keeps in machine.db, declared as data: its tables and their typed columns, its
// schema version, its base seed and the seeder that fills the Linux host's root from live facts. The
// store makes the tables and the seed reader checks seed files against these declarations. Constant data;
// thread-safe.
#pragma once

#include <span>
#include <string_view>

#include "platform/win32/types.h"

namespace kes::machine {

class Transaction;

// How a column is written in a seed file and kept in SQLite.
enum class ColumnType {
  Integer,  // a JSON number or a "0x1A" / "26" string; INTEGER
  Boolean,  // true or false; INTEGER 0 or 1
  Text,     // a string; TEXT
  Time,     // an ISO-8601 UTC string, "2011-02-22T18:00:00Z"; INTEGER FILETIME
  Bytes,    // a string of hex digit pairs; BLOB
  Sid,      // SID text, "S-1-5-21-1-2-3"; TEXT in its canonical form
  Order,    // never in a seed file: the store numbers rows as they are written (1, 2, 3 ...); INTEGER
};

struct Column {
  std::string_view name;
  ColumnType type = ColumnType::Text;
  // Key columns make the row's identity: a seed row replaces the base row of its key.
  bool key = false;
  // Compared without case, as Windows compares names.
  bool nocase = false;
  // A JSON literal taken when a row omits the column ("0", "\"WORKGROUP\""); empty: NULL.
  std::string_view fallback = {};
};

// A table without key columns holds one row set: a seed file's rows replace the base rows whole.
struct Table {
  std::string_view name;
  std::span<const Column> columns;
  // Kept in its key's order alone, without a row id and an index beside it: half the pages of a small
  // table. Only for rows that stay within about a hundred bytes (a longer one spills into a page of its
  // own), and rows are not read back in the order they were written unless an Order column keeps it.
  bool byKey = false;
};

struct Facility {
  // Also the seed file's name (seed/<name>.json) and the journal's facility.
  std::string_view name;
  int version = 1;
  std::span<const Table> tables;
  // The base rows as seed-file JSON, compiled in from the source tree.
  std::string_view baseSeed = {};
  // Run after the seeds on the Linux host's own root only; may be null.
  DWORD (*hostSeeder)(Transaction& tx) = nullptr;
  // Brings tables of an older stored version up to `version`; null refuses older stores (1306).
  DWORD (*upgrade)(Transaction& tx, int storedVersion) = nullptr;
  // Run last on every root, once all rows are in: writes what the rows imply outside machine.db (registry
  // keys of seeded devices, say); may be null.
  DWORD (*seeded)(Transaction& tx) = nullptr;
};

}  // namespace kes::machine
