#include "services/inventory/schemaupgrade.h"

#include <climits>
#include <cstdio>

#include <QByteArray>
#include <QString>

#include "database/scriptreader.h"
#include "platform/fs/beneath.h"
#include "platform/text/utf.h"

namespace Services::KCoS::Datastore {

namespace {

bool IsBlank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

int AtoI(std::u16string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  long long value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + (text[i] - u'0');
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) return value > INT_MAX ? INT_MIN : -static_cast<int>(value);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

std::u16string_view Trimmed(std::u16string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

retcode UpdateFailure(const char16_t* text) { return retcode::Make(RCK_DATABASE, kSchemaUpdateFailed, text); }

}  // namespace

SchemaVersionNumber ParseSchemaVersion(std::u16string_view text) {
  int parts[3] = {0, 0, 0};
  for (int& part : parts) {
    const std::size_t dot = text.find(u'.');
    part = AtoI(text.substr(0, dot));
    if (dot == std::u16string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

bool HasMajorNumber(std::u16string_view text) {
  text = text.substr(0, text.find(u'.'));
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
  return i < text.size() && text[i] >= u'0' && text[i] <= u'9';
}

std::u16string FormatSchemaVersion(const SchemaVersionNumber& version) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%02d.%02d.%02d", version.major, version.minor, version.build);
  return kes::text::toUtf16(buffer);
}

std::u16string UpgradeStartTag(std::u16string_view service, const SchemaVersionNumber& from) {
  return u"<" + std::u16string(service) + u" = " + FormatSchemaVersion(from);
}

SchemaVersionNumber SectionTarget(std::u16string_view line) {
  const std::size_t dash = line.find(u'-');
  if (dash == std::u16string_view::npos) return {};
  std::u16string_view target = line.substr(dash + 1);
  target = target.substr(0, target.find(u'-'));
  return ParseSchemaVersion(target.substr(0, target.find(u'>')));
}

int CompareSchemaVersions(const SchemaVersionNumber& stored, const SchemaVersionNumber& program) {
  if (program.major < stored.major) return kSchemaNewer;
  if (stored.major < program.major) return kSchemaOtherMajor;
  if (stored.minor == program.minor && stored.build == program.build) return kSchemaMatching;
  if (program.minor < stored.minor) return kSchemaNewer;
  if (program.build < stored.build && stored.minor == program.minor) return kSchemaNewerBuild;
  return 0;
}

int CompareStoredSchemaVersion(std::u16string_view text, const SchemaVersionNumber& program,
                               SchemaVersionNumber& stored) {
  if (!HasMajorNumber(text)) return kSchemaUpdateFailed;
  stored = ParseSchemaVersion(text);
  const int code = CompareSchemaVersions(stored, program);
  if (code != kSchemaOtherMajor) return code;
  std::size_t parts = 0;
  for (std::u16string_view rest = text;; ++parts) {
    const std::u16string_view part = rest.substr(0, rest.find(u'.'));
    if (part.empty() || part.find_first_not_of(u"0123456789") != std::u16string_view::npos) return kSchemaUpdateFailed;
    if (part.size() == rest.size()) break;
    rest.remove_prefix(part.size() + 1);
  }
  return parts == 2 && stored.major >= 1 ? code : kSchemaUpdateFailed;
}

UpgradeScript::UpgradeScript(std::u16string service, std::vector<std::u16string> lines)
    : service_(std::move(service)), lines_(std::move(lines)) {}

std::vector<std::u16string> UpgradeScript::SplitLines(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::u16string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(kes::text::toUtf16(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool ReadUpgradeScriptLines(const std::filesystem::path& file, std::vector<std::u16string>& lines) {
  lines.clear();
  std::string bytes;
  QString text;
  if (kes::fs::readMappedFile(file, bytes, kMaxUpgradeScriptBytes) != ERROR_SUCCESS ||
      !KestravaDL::ScriptText(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())), text))
    return false;
  const QByteArray utf8 = text.toUtf8();
  lines = UpgradeScript::SplitLines(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  return true;
}

long UpgradeScript::FindSection(const SchemaVersionNumber& from) const {
  const std::u16string tag = UpgradeStartTag(service_, from);
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].find(tag) != std::u16string::npos) return static_cast<long>(i);
  return -1;
}

int UpgradeScript::Check(const SchemaVersionNumber& stored, const SchemaVersionNumber& program) const {
  const std::u16string tag = UpgradeStartTag(service_, stored);
  for (const std::u16string& line : lines_) {
    if (line.find(tag) == std::u16string::npos) continue;
    const SchemaVersionNumber target = SectionTarget(line);
    if (target.major != program.major) continue;
    if (stored.minor < target.minor) return kSchemaOlderMinor;
    if (stored.build < target.build) return kSchemaOlderBuild;
  }
  return kSchemaMatching;
}

retcode UpgradeScript::CollectUpgrade(const SchemaVersionNumber& stored, const SchemaVersionNumber& program,
                                      std::vector<std::u16string>& statements) const {
  std::vector<std::u16string> collected;
  const std::u16string endTag = u"</" + service_;
  const std::u16string startPrefix = u"<" + service_ + u" = ";
  for (SchemaVersionNumber current = stored; current < program;) {
    const long start = FindSection(current);
    if (start < 0) break;
    const SchemaVersionNumber target = SectionTarget(lines_[start]);
    if (!(current < target) || program < target)
      return UpdateFailure(u"An upgrade section does not lead to a later version within the program's.");
    // A section that reaches another section's start has lost its end line.
    std::size_t end = start + 1;
    while (end < lines_.size() && lines_[end].find(endTag) == std::u16string::npos) {
      if (lines_[end].find(startPrefix) != std::u16string::npos) break;
      ++end;
    }
    if (end == lines_.size() || lines_[end].find(endTag) == std::u16string::npos)
      return UpdateFailure(u"An upgrade section has no end line.");
    for (std::size_t i = start + 1; i < end; ++i) {
      const std::u16string_view statement = Trimmed(lines_[i]);
      if (!statement.empty()) collected.emplace_back(statement);
    }
    current = target;
  }
  statements = std::move(collected);
  return retcode::FromHRESULT(0);
}

}  // namespace Services::KCoS::Datastore
