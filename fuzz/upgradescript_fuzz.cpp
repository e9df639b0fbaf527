// Feeds arbitrary bytes to the upgrade-script reader: the first line is the stored version, the rest the
// script. Whatever the text, a version without a major number reads as 0, the check answers one of its
// three codes, an older major only from an exact version text, and an upgrade either collects only non-empty statement lines of the script or collects
// nothing and fails.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/inventory/schemaupgrade.h"

using namespace Services::KCoS::Datastore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::u16string> lines =
      UpgradeScript::SplitLines(std::string_view(reinterpret_cast<const char*>(data), size));
  if (lines.empty()) return 0;
  const SchemaVersionNumber stored = ParseSchemaVersion(lines.front());
  // A major part without a number reads as 0; one with a number is what atoi reads.
  if (!HasMajorNumber(lines.front()) && stored.major != 0) std::abort();
  // An older major, whose database is dropped, is told only by a text that reads exactly.
  SchemaVersionNumber read;
  const SchemaVersionNumber program{2, 1, 0};
  if (CompareStoredSchemaVersion(lines.front(), program, read) == kSchemaOtherMajor &&
      (read.major < 1 || read.major >= program.major || lines.front().find_first_not_of(u"0123456789.") != std::u16string::npos))
    std::abort();
  const std::vector<std::u16string> script(lines.begin() + 1, lines.end());
  const UpgradeScript upgrade(u"InventoryService", script);

  const int code = upgrade.Check(stored, program);
  if (code != kSchemaMatching && code != kSchemaOlderMinor && code != kSchemaOlderBuild) std::abort();

  std::vector<std::u16string> statements{u"sentinel"};
  const retcode rc = upgrade.CollectUpgrade(stored, program, statements);
  if (!rc.IsSuccess()) {
    if (rc.GetCode() != kSchemaUpdateFailed || statements.size() != 1 || statements[0] != u"sentinel") std::abort();
    return 0;
  }
  if (statements.size() > script.size()) std::abort();
  for (const std::u16string& statement : statements)
    if (statement.empty()) std::abort();
  return 0;
}
