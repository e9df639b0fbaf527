// Feeds arbitrary bytes to the reader of the account and configuration services' upgrade scripts: the
// bytes are split into lines as the file reader does, the first line is the stored version and the rest
// the script. The check answers one of its three codes; the collection either succeeds with no more
// statements per section walk than the script has lines, or fails with code 24 and adds nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "outside/kesbase/pbfiles.h"
#include "services/accounts/schemaversion.h"

using namespace Services::KCoS::Datastore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::u16string> lines =
      PBfiles::SplitTextLines(std::string_view(reinterpret_cast<const char*>(data), size));
  if (lines.empty()) return 0;
  const SchemaVersionNumber stored = ParseSchemaVersion(lines.front());
  const std::vector<std::u16string> script(lines.begin() + 1, lines.end());
  const SchemaVersionNumber program{2, 3, 0};
  constexpr char16_t kService[] = u"Account Management Service";

  const int code = CheckUpgradeLines(kService, script, stored, program);
  if (code != kSchemaMatching && code != kSchemaOlderMinor && code != kSchemaOlderBuild) std::abort();

  std::vector<std::u16string> statements;
  const retcode rc = CollectUpgradeStatements(kService, script, stored, program, statements);
  if (!rc.IsSuccess() && rc.GetCode() != kSchemaUpdateFailed) std::abort();
  if (statements.size() > script.size() * static_cast<std::size_t>(program.minor)) std::abort();
  for (const std::u16string& statement : statements)
    if (statement.find(kService) != std::u16string::npos) std::abort();
  return 0;
}
