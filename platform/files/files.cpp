#include "platform/files/files.h"

#include <vector>

#include "platform/fs/winpath.h"
#include "platform/machine/facilities.h"

namespace kes::files {
namespace {

using machine::Column;
using machine::ColumnType;
using machine::Statement;
using machine::Table;
using machine::Transaction;

constexpr Column kFileColumns[] = {
    {"path", ColumnType::Text, true, true},
    {"attributes", ColumnType::Integer, false, false, "0"},
    {"created", ColumnType::Time},
    {"owner", ColumnType::Text, false, false, "\"\""},
    {"fileVersion", ColumnType::Text, false, false, "\"\""},
    {"productVersion", ColumnType::Text, false, false, "\"\""},
    {"company", ColumnType::Text, false, false, "\"\""},
    {"product", ColumnType::Text, false, false, "\"\""},
    {"description", ColumnType::Text, false, false, "\"\""},
    {"target", ColumnType::Text, false, false, "\"\""},
    {"arguments", ColumnType::Text, false, false, "\"\""},
    {"icon", ColumnType::Text, false, false, "\"\""},
};

constexpr Table kTables[] = {{"file", kFileColumns}};

DWORD upgradeFiles(Transaction& tx, int storedVersion) {
  if (storedVersion != 1) return ERROR_REVISION_MISMATCH;
  return tx.exec("ALTER TABLE file ADD COLUMN icon TEXT DEFAULT ''");
}

constexpr machine::Facility kFacility{"files", 2, kTables, {}, nullptr, upgradeFiles};

constexpr const char* kColumns =
    "path, attributes, created, owner, fileVersion, productVersion, company, product, description, target, arguments, "
    "icon";

FileFacts readRow(const Statement& q) {
  FileFacts f;
  f.attributes = static_cast<DWORD>(q.integer(1));
  f.created = q.isNull(2) ? 0 : static_cast<ULONGLONG>(q.integer(2));
  f.owner = q.text(3);
  f.fileVersion = q.text(4);
  f.productVersion = q.text(5);
  f.company = q.text(6);
  f.product = q.text(7);
  f.description = q.text(8);
  f.target = q.text(9);
  f.arguments = q.text(10);
  f.icon = q.text(11);
  return f;
}

// What lies below a folder starts with this text.
std::u16string childPrefix(const std::u16string& path) { return path.ends_with(u'\\') ? path : path + u"\\"; }

}  // namespace

const machine::Facility& filesFacility() { return kFacility; }
[[maybe_unused]] const bool filesFacilityRegistered = machine::registerFacility(filesFacility);

std::u16string canonicalFilePath(std::u16string_view windowsPath) {
  std::u16string path = fs::expandSystemVariables(windowsPath);
  for (char16_t& c : path)
    if (c == u'/') c = u'\\';
  const std::size_t keep = path.size() >= 2 && path[1] == u':' ? 3 : 1;
  while (path.size() > keep && path.ends_with(u'\\')) path.pop_back();
  if (path.size() == 2 && path[1] == u':') path += u'\\';
  return path;
}

DWORD readFileFacts(Transaction& tx, std::u16string_view path, FileFacts& out, bool& found) {
  out = {};
  found = false;
  Statement q = tx.prepare(std::string("SELECT ") + kColumns + " FROM file WHERE path = ?");
  q.bind(1, canonicalFilePath(path));
  if (q.next()) {
    out = readRow(q);
    found = true;
    return ERROR_SUCCESS;
  }
  return q.error();
}

DWORD readFileFacts(const machine::Machine& computer, std::u16string_view windowsPath, FileFacts& out, bool& found) {
  out = {};
  found = false;
  return computer.read(kFacility, "read", canonicalFilePath(windowsPath),
                       [&](Transaction& tx) { return readFileFacts(tx, windowsPath, out, found); });
}

DWORD writeFileFacts(Transaction& tx, std::u16string_view path, const FileFacts& f) {
  Statement q = tx.prepare(std::string("INSERT OR REPLACE INTO file(") + kColumns +
                           ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  q.bind(1, canonicalFilePath(path))
      .bind(2, static_cast<std::int64_t>(f.attributes))
      .bind(3, static_cast<std::int64_t>(f.created))
      .bind(4, f.owner)
      .bind(5, f.fileVersion)
      .bind(6, f.productVersion)
      .bind(7, f.company)
      .bind(8, f.product)
      .bind(9, f.description)
      .bind(10, f.target)
      .bind(11, f.arguments)
      .bind(12, f.icon);
  return q.run();
}

DWORD removeFileFacts(Transaction& tx, std::u16string_view path) {
  const std::u16string root = canonicalFilePath(path);
  const std::u16string prefix = childPrefix(root);
  Statement q = tx.prepare(
      "DELETE FROM file WHERE path = ?1 OR "
      "(length(path) > length(?2) AND substr(path, 1, length(?2)) = ?2 COLLATE WIN)");
  q.bind(1, root).bind(2, prefix);
  return q.run();
}

DWORD copyFileFacts(Transaction& tx, std::u16string_view from, std::u16string_view to, bool move) {
  const std::u16string source = canonicalFilePath(from);
  const std::u16string target = canonicalFilePath(to);
  const std::u16string prefix = childPrefix(source);
  std::vector<std::pair<std::u16string, FileFacts>> rows;
  {
    Statement q = tx.prepare(std::string("SELECT ") + kColumns +
                             " FROM file WHERE path = ?1 OR "
                             "(length(path) > length(?2) AND substr(path, 1, length(?2)) = ?2 COLLATE WIN)");
    q.bind(1, source).bind(2, prefix);
    while (q.next()) {
      const std::u16string path = q.text(0);
      const std::u16string rest = path.size() > source.size() ? path.substr(prefix.size()) : std::u16string();
      rows.emplace_back(rest.empty() ? target : childPrefix(target) + rest, readRow(q));
    }
    if (q.error()) return q.error();
  }
  if (move)
    if (const DWORD rc = removeFileFacts(tx, source)) return rc;
  Statement drop = tx.prepare("DELETE FROM file WHERE path = ?");
  drop.bind(1, target);
  if (const DWORD rc = drop.run()) return rc;
  for (const auto& [path, facts] : rows)
    if (const DWORD rc = writeFileFacts(tx, path, facts)) return rc;
  return ERROR_SUCCESS;
}

}  // namespace kes::files
