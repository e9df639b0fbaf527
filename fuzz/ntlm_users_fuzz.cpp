// Feeds arbitrary bytes to the user file's writer and to the model of gss-ntlmssp's reading of it: the
// bytes as the file's content, its first line as a password set for PC01\pat, its second as a new name for
// the account. Whatever the content and the password, what is written reads back, under the package's
// rules, as hash lines only, one an account, each a line of its own; the account holds the new password's
// hash (or is left out), and every other account the old file held keeps its hash and its order.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/ntlmusers.h"
#include "platform/text/utf.h"

namespace {

using kes::fs::NtlmFileEntry;

// In memory where the system has it: every write syncs the file and its folder.
std::filesystem::path MemoryFolder() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                       : std::filesystem::temp_directory_path();
}

struct Folder {
  std::filesystem::path path = MemoryFolder() / ("kes-fuzz-ntlm-" + std::to_string(::getpid()));
  Folder() { std::filesystem::create_directories(path); }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::string Read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string_view Line(std::string_view text, int index, std::size_t longest) {
  for (; index > 0 && text.find('\n') != std::string_view::npos; --index) text.remove_prefix(text.find('\n') + 1);
  if (index > 0) return {};
  return text.substr(0, std::min(text.find('\n'), longest));
}

// The written text reads back as hash lines only, one an account, each read whole: its accounts.
std::vector<NtlmFileEntry> WellFormed(const std::string& text) {
  const kes::fs::NtlmFileReading reading = kes::fs::readNtlmUserText(text);
  if (reading.unclear != 0 || kes::fs::ntlmUserText(reading.entries) != text) std::abort();
  for (std::size_t i = 0; i < reading.entries.size(); ++i) {
    const NtlmFileEntry& e = reading.entries[i];
    if (e.ntHash.size() != 32 || !e.password.empty()) std::abort();
    if (kes::fs::ntlmUserText({e}).size() > 1023) std::abort();
    for (std::size_t j = 0; j < i; ++j)
      if (kes::fs::sameNtlmAccount(reading.entries[j], e)) std::abort();
  }
  return reading.entries;
}

bool IsPat(const NtlmFileEntry& e) { return kes::fs::sameNtlmAccount(e, {"PC01", "pat", {}, {}}); }

// Sets the account's password (or renames it) over `before`, and checks what was written.
void Check(const std::filesystem::path& file, const std::string& before, const kes::fs::NtlmUserChange& change) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << before;
  if (kes::fs::updateNtlmUser(file, change) != 0) std::abort();
  const std::string after = Read(file);
  std::vector<NtlmFileEntry> now = WellFormed(after);
  std::vector<NtlmFileEntry> old = kes::fs::ntlmAccounts(before);
  const std::optional<NtlmFileEntry> renamed =
      change.newName ? std::optional<NtlmFileEntry>({"PC01", kes::text::toUtf8(*change.newName), {}, {}}) : std::nullopt;
  const auto account = std::find_if(now.begin(), now.end(), [&](const NtlmFileEntry& e) {
    return renamed ? kes::fs::sameNtlmAccount(e, *renamed) : IsPat(e);
  });
  if (change.password) {
    const std::optional<NtlmFileEntry> carried = kes::fs::ntlmAccount(u"PC01", u"pat", *change.password);
    if (carried.has_value() != (account != now.end())) std::abort();
    if (carried && account->ntHash != carried->ntHash) std::abort();
  }
  if (account != now.end()) now.erase(account);
  // Every other account as it was, in its order.
  std::erase_if(old, [&](const NtlmFileEntry& e) { return IsPat(e) || (renamed && kes::fs::sameNtlmAccount(e, *renamed)); });
  if (now != old) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Folder folder;
  const std::filesystem::path file = folder.path / "ntlm-users";
  const std::string before(reinterpret_cast<const char*>(data), size);
  WellFormed(kes::fs::ntlmUserText(kes::fs::ntlmAccounts(before)));
  Check(file, before, {u"PC01", u"pat", std::nullopt, u"New#1"});
  Check(file, before, {u"PC01", u"pat", std::nullopt, kes::text::toUtf16(Line(before, 0, 300))});
  if (const std::u16string name = kes::text::toUtf16(Line(before, 1, 40)); !name.empty())
    Check(file, before, {u"PC01", u"pat", name, std::nullopt});
  return 0;
}
