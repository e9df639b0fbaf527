// Schema versions and the sections of an upgrade script, as text. A section starts at a line holding
// the start tag "<Service = MM.mm.bb" (the version it upgrades from) and names the version it upgrades
// to after the line's first "-"; it ends at the next line holding "</Service"; the lines between are
// its statements, one a line. Scripts come from files, so every reader here takes any text and answers
// with a result instead of failing. Pure functions; thread-safe.
#pragma once

#include <compare>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/retcode.h"

namespace Services::KCoS::Datastore {

struct SchemaVersionNumber {
  int major = 0;
  int minor = 0;
  int build = 0;
  auto operator<=>(const SchemaVersionNumber&) const = default;
};

// Split at "."; each part read as C's atoi reads (leading blanks and sign, then digits, 0 when none,
// held at the int range); missing parts are 0.
SchemaVersionNumber ParseSchemaVersion(std::u16string_view text);
// Whether the text's major part (up to its first ".") holds digits where atoi reads them. A text without
// (empty, a word, a format of another kind) reads as major 0, which would count as an unsupported older
// schema, and such a schema's database is dropped and made anew.
bool HasMajorNumber(std::u16string_view text);
// Two digits a part, joined by ".".
std::u16string FormatSchemaVersion(const SchemaVersionNumber& version);
std::u16string UpgradeStartTag(std::u16string_view service, const SchemaVersionNumber& from);
// The version a start line upgrades to: the text after its first "-", up to a second "-" or the end,
// cut at the first ">"; 0.0.0 when the line has no "-".
SchemaVersionNumber SectionTarget(std::u16string_view line);

// Kind-5 codes of the version check.
enum SchemaCheckCode : int {
  kSchemaMatching = 18,
  kSchemaNewer = 19,
  kSchemaOlderMinor = 20,
  kSchemaNewerBuild = 21,
  kSchemaOlderBuild = 22,
  kSchemaOtherMajor = 23,
  kSchemaUpdateFailed = 24,
};

// What the versions alone decide: 18, 19, 21 or 23; 0 when the stored version is older and the upgrade
// script must be read.
int CompareSchemaVersions(const SchemaVersionNumber& stored, const SchemaVersionNumber& program);
// CompareSchemaVersions for a stored text, read into stored: 24 for a text whose major holds no number,
// and 24 too for an older major unless the text reads exactly as programs write versions (three parts of
// digits, major 1 or more); an older major is answered by dropping the database, and a corrupt text
// ("0.0.0", " 1.x") must not lose a good one.
int CompareStoredSchemaVersion(std::u16string_view text, const SchemaVersionNumber& program,
                               SchemaVersionNumber& stored);

// The most an upgrade script may hold: the largest shipped is some 16 KB, and a file past this is no
// script of the program's, whatever else has been put in its place.
inline constexpr std::size_t kMaxUpgradeScriptBytes = std::size_t{1} << 20;

// The lines of an upgrade script file of this host, read whole and decoded exactly as the database's scripts
// are (KestravaDL::ScriptText). False, with no lines, for a file that cannot be read so, holds a NUL or
// passes kMaxUpgradeScriptBytes: a script that does not read whole upgrades nothing.
bool ReadUpgradeScriptLines(const std::filesystem::path& file, std::vector<std::u16string>& lines);

class UpgradeScript {
 public:
  UpgradeScript(std::u16string service, std::vector<std::u16string> lines);
  // The lines of a UTF-8 text (a leading byte-order mark dropped, line ends "\n" or "\r\n").
  static std::vector<std::u16string> SplitLines(std::string_view text);

  // For a stored version older than the program's: 20 when a section from the stored version leads to a
  // later minor version of the program's major, 22 when it leads to a later build, 18 when no section
  // does (nothing to run).
  int Check(const SchemaVersionNumber& stored, const SchemaVersionNumber& program) const;

  // The statements that bring the stored version to the program's: the section from the stored version,
  // then the section from the version that one leads to, and so on until the program's version or a
  // version without a section. Kind 5 code 24, with nothing collected, when a section has no end line
  // before the next start tag or the script's end, or leads to a version that is not later than its own or beyond the program's.
  retcode CollectUpgrade(const SchemaVersionNumber& stored, const SchemaVersionNumber& program,
                         std::vector<std::u16string>& statements) const;

 private:
  // The line of the first start tag of that version, or -1.
  long FindSection(const SchemaVersionNumber& from) const;

  std::u16string service_;
  std::vector<std::u16string> lines_;
};

}  // namespace Services::KCoS::Datastore
