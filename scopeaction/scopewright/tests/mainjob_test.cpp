// The main job's writes, held against a record of them made before its work per computer was cut: on a
// ten-computer network from the demo's generator, the demo's inventory definition run one node at a time
// (so that IDs are given in one order) must leave the same rows in every table of the central database
// and the same run record (log and data documents), times aside. KES_MAINJOB_RECORD=1 writes the record
// anew instead of comparing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "database/connection.h"
#include "platform/testing/temp_root.h"
#include "scopeaction/scopewright/testing/mainjob.h"

namespace {

namespace fs = std::filesystem;

// Columns whose values are the clock's when the job ran.
bool TimeColumn(std::string_view name) {
  for (std::string_view clock : {"LastUpdatedOn", "LocalDateTime"})
    if (name == clock) return true;
  return false;
}

std::string Text(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL: return "NULL";
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
      std::string hex = "x'";
      static const char digits[] = "0123456789abcdef";
      for (int i = 0; i < sqlite3_column_bytes(statement, column); ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
      }
      return hex + "'";
    }
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      return text ? text : "";
    }
  }
}

// Every table of the database, by name, each with its rows sorted: "table|column=value|...".
std::string DumpDatabase(const fs::path& file) {
  std::ostringstream out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open " + file.string() + "\n";
  }
  std::vector<std::string> tables;
  sqlite3_stmt* list = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name", -1, &list, nullptr);
  while (list && sqlite3_step(list) == SQLITE_ROW) tables.push_back(Text(list, 0));
  sqlite3_finalize(list);
  for (const std::string& table : tables) {
    sqlite3_stmt* rows = nullptr;
    if (sqlite3_prepare_v2(db, ("SELECT * FROM \"" + table + "\"").c_str(), -1, &rows, nullptr) != SQLITE_OK) {
      out << table << ": " << sqlite3_errmsg(db) << "\n";
      continue;
    }
    std::vector<std::string> lines;
    while (sqlite3_step(rows) == SQLITE_ROW) {
      std::string line = table;
      for (int i = 0; i < sqlite3_column_count(rows); ++i) {
        const std::string name = sqlite3_column_name(rows, i);
        line += "|" + name + "=" + (TimeColumn(name) ? "<time>" : Text(rows, i));
      }
      lines.push_back(std::move(line));
    }
    sqlite3_finalize(rows);
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) out << line << "\n";
  }
  sqlite3_close(db);
  return out.str();
}

// The run record's documents, their dates and times masked.
std::string DumpRecord(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec))
    if (entry.path().extension() == ".xml") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  static const std::regex kTimes(
      R"(\d{14}\.\d{6}([+-]|:)\d{3}|\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?|\d{1,2}/\d{1,2}/\d{4}( \d{1,2}:\d{2}(:\d{2})?( [AP]M)?)?|\d{1,2}:\d{2}:\d{2})");
  std::ostringstream out;
  for (const fs::path& file : files) {
    out << "== " << file.filename().string() << "\n";
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out << std::regex_replace(line, kTimes, "<time>") << "\n";
  }
  return out.str();
}

class MainJobRecord : public kes::testing::TempRootTest {};

TEST_F(MainJobRecord, TheJobWritesTheRowsAndTheRunRecordItWroteBefore) {
  kes::testing::ScopedEnv computer("KESTRAVA_COMPUTERNAME", "BENCHHOST");
  kes::testing::ScopedEnv user("KESTRAVA_USER", "KESDEMO\\benchadmin");
  kes::testing::ScopedEnv programs("KESTRAVA_PROGRAM_DIR", KES_PROGRAM_FOLDER);
  KestravaDL::SetScriptFolder(QStringLiteral(KES_PROGRAM_FOLDER));
  kes::demo::NetworkOptions options;
  options.description = KES_DEMO_DESCRIPTION;
  options.root = root_;
  options.computers = 10;
  options.adminComputer = "BENCHHOST";
  options.adminUser = "benchadmin";
  options.specials = false;
  options.tempFiles = false;
  kes::demo::Network network;
  std::string message;
  ASSERT_EQ(kes::demo::makeNetwork(options, network, message), 0u) << message;
  const fs::path demo = root_ / "hosts" / "BENCHHOST" / "drive_c" / "Demo";
  fs::create_directories(demo);
  fs::copy_file(fs::path(KES_DEMO_DEFINITIONS) / kes::mainjob::kDefinition, demo / kes::mainjob::kDefinition);

  DWORD nodes = 0;
  kes::mainjob::Phases phases;
  ASSERT_TRUE(kes::mainjob::RunJob(root_, "BENCHHOST", 1, nodes, phases));
  EXPECT_EQ(nodes, kes::mainjob::Reached(network).size());

  std::vector<fs::path> databases;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root_))
    if (entry.path().extension() == ".db3") databases.push_back(entry.path());
  ASSERT_EQ(databases.size(), 1u);
  std::string dump = DumpDatabase(databases.front());
  dump += DumpRecord(demo / "Reports" / "Demo Inventory");

  const fs::path record = fs::path(KES_MAINJOB_RECORD);
  if (const char* write = std::getenv("KES_MAINJOB_RECORD"); write && std::string(write) == "1") {
    std::ofstream(record) << dump;
    GTEST_SKIP() << "wrote " << record;
  }
  std::ifstream in(record);
  std::stringstream expected;
  expected << in.rdbuf();
  ASSERT_FALSE(expected.str().empty()) << "no record at " << record;
  // Line by line, so that a difference names its table or element.
  std::istringstream was(expected.str()), now(dump);
  std::string before, after;
  for (int line = 1;; ++line) {
    const bool more = static_cast<bool>(std::getline(was, before));
    if (!std::getline(now, after) && !more) break;
    ASSERT_EQ(after, before) << "line " << line;
    before.clear();
    after.clear();
  }
}

}  // namespace
